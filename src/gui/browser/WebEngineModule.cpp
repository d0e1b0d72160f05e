#include "gui/browser/WebEngineModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>

#include <utility>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcWebEngine, "tessaron.browser", QtInfoMsg)

namespace {

struct LoadedModule
{
    bool tried = false;
    QString path;
    QString error;
    TessaronWebCreateFunction create = nullptr;
    // Open for the rest of the run: the engine cannot be unloaded.
    QLibrary *library = nullptr;
    bool started = false;
};

QStringList candidatePaths()
{
    QStringList paths;
    // A test or a packager may point at the module directly.
    const QString named = qEnvironmentVariable("TESSARON_WEB_MODULE");
    if (!named.isEmpty())
        paths << named;
    paths << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libtessaron-web.so"));
#ifdef TESSARON_WEB_MODULE_BUILD_PATH
    paths << QStringLiteral(TESSARON_WEB_MODULE_BUILD_PATH);
#endif
    return paths;
}

// What is known of the module, without loading it.
LoadedModule &state()
{
    static LoadedModule loaded;
    return loaded;
}

// The module, loaded on the first call.
LoadedModule &module()
{
    LoadedModule &loaded = state();
    if (loaded.tried)
        return loaded;
    loaded.tried = true;
    QStringList reasons;
    for (const QString &path : candidatePaths()) {
        if (!QFileInfo(path).isFile())
            continue;
        // Kept open for the rest of the run: the engine cannot be unloaded.
        auto *library = new QLibrary(path);
        if (!library->load()) {
            reasons << library->errorString();
            delete library;
            continue;
        }
        auto abi = reinterpret_cast<TessaronWebAbiFunction>(library->resolve("tessaron_web_abi"));
        auto create = reinterpret_cast<TessaronWebCreateFunction>(library->resolve("tessaron_web_create"));
        if (!abi || !create || abi() != TESSARON_WEB_MODULE_ABI) {
            reasons << QStringLiteral("%1 is not a web module of this version").arg(path);
            library->unload();
            delete library;
            continue;
        }
        loaded.path = path;
        loaded.create = create;
        loaded.library = library;
        qCInfo(lcWebEngine) << "web engine module loaded from" << path;
        return loaded;
    }
    loaded.error = reasons.isEmpty() ? QStringLiteral("The web engine module libtessaron-web.so was not found.")
                                     : reasons.join(QLatin1Char('\n'));
    qCWarning(lcWebEngine).noquote() << "no web engine:" << loaded.error;
    return loaded;
}

} // namespace

namespace WebEngineModule {

QString startProblem(uint effectiveUserID, const QProcessEnvironment &environment)
{
    if (effectiveUserID != 0)
        return {};
    // The engine takes the variable's presence (any value) as the word.
    if (environment.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
        return {};
    const QStringList flags
        = environment.value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")).split(u' ', Qt::SkipEmptyParts);
    if (flags.contains(QStringLiteral("--no-sandbox")))
        return {};
    return QStringLiteral("Tessaron runs as root, where the web engine's sandbox cannot start. To use the web "
                          "preview as root, start Tessaron with QTWEBENGINE_DISABLE_SANDBOX=1 set.");
}

WebContent *createContent(QWidget *parent, QString *error)
{
    state().started = true;
    // Checked before the engine is loaded: its helper would end the program.
    static const QString problem = startProblem(uint(geteuid()), QProcessEnvironment::systemEnvironment());
    if (!problem.isEmpty()) {
        static bool logged = false;
        if (!std::exchange(logged, true))
            qCWarning(lcWebEngine).noquote() << "no web engine:" << problem;
        if (error)
            *error = problem;
        return nullptr;
    }
    LoadedModule &loaded = module();
    if (!loaded.create) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return loaded.create(parent);
}

bool hasStarted()
{
    return state().started;
}

QString loadedPath()
{
    return module().path;
}

} // namespace WebEngineModule
