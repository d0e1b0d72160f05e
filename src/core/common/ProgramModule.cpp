/*
 * Tries each candidate path in order, loading it and handing it to the caller's check; the first
 * that loads and passes is returned still loaded, otherwise every failure reason becomes the
 * error.
 */
#include "core/common/ProgramModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

namespace ProgramModule {

Opened open(const Where &where, const std::function<bool(QLibrary &)> &accept)
{
    QStringList candidates;
    // A test or a packager may point at the module directly.
    if (const QString named = qEnvironmentVariable(where.environmentVariable); !named.isEmpty())
        candidates << named;
    // The application folder is asked for only when an application object exists; otherwise this
    // candidate is skipped.
    if (QCoreApplication::instance())
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(where.fileName);
    if (!where.buildPath.isEmpty())
        candidates << where.buildPath;

    QStringList reasons;
    for (const QString &path : std::as_const(candidates)) {
        if (!QFileInfo(path).isFile())
            continue;
        auto *library = new QLibrary(path);
        if (!library->load()) {
            reasons << library->errorString();
            delete library;
            continue;
        }
        if (!accept(*library)) {
            reasons << QStringLiteral("%1 is not a %2 module of this version").arg(path, where.kind);
            library->unload();
            delete library;
            continue;
        }
        return Opened {library, path, {}};
    }
    // notFound is used only when no candidate was an existing file.
    return Opened {nullptr, {}, reasons.isEmpty() ? where.notFound : reasons.join(QLatin1Char('\n'))};
}

} // namespace ProgramModule
