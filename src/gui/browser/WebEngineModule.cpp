#include "gui/browser/WebEngineModule.h"

#include "core/common/ProgramModule.h"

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
    // Kept open for the rest of the run: the engine cannot be unloaded.
    const ProgramModule::Opened opened = ProgramModule::open(
        {"TESSARON_WEB_MODULE", QStringLiteral("libtessaron-web.so"),
#ifdef TESSARON_WEB_MODULE_BUILD_PATH
            QStringLiteral(TESSARON_WEB_MODULE_BUILD_PATH),
#else
            QString(),
#endif
            QStringLiteral("web"), QStringLiteral("The web engine module libtessaron-web.so was not found.")},
        [&](QLibrary &library) {
            auto abi = reinterpret_cast<TessaronWebAbiFunction>(library.resolve("tessaron_web_abi"));
            auto create = reinterpret_cast<TessaronWebCreateFunction>(library.resolve("tessaron_web_create"));
            if (!abi || !create || abi() != TESSARON_WEB_MODULE_ABI)
                return false;
            loaded.create = create;
            return true;
        });
    if (!opened.library) {
        loaded.error = opened.error;
        qCWarning(lcWebEngine).noquote() << "no web engine:" << loaded.error;
        return loaded;
    }
    loaded.path = opened.path;
    loaded.library = opened.library;
    qCInfo(lcWebEngine) << "web engine module loaded from" << opened.path;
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
