/*
 * Picks the terminal back end once: the embedded library if the bridge can load it, else the
 * process-backed command line with a reason. GhosttyBridgeAvailabilityChecker asks the bridge's C
 * function, passing the optional path and a fixed error buffer. resolve normalises the raw
 * environment value, runs the given probe, logs the outcome and returns a finished resolver. The
 * shared instance resolves lazily: each accessor calls ensureResolved, which reads
 * TESSARON_LIBGHOSTTY_PATH and copies a resolve result into the mutable fields. overrideForTesting
 * marks the instance resolved, so the probe never runs afterwards.
 */
#include "core/terminal/EmbeddedTerminalBackendResolver.h"

#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/terminal/tessaron_ghostty_bridge.h"

#include <QByteArray>
#include <cstring>

GhosttyAvailabilityResult GhosttyBridgeAvailabilityChecker::check(
    const std::optional<QString> &libraryPathOverride) const
{
    // Zeroed first so a buffer the bridge never writes reads as an empty message.
    char error[512];
    memset(error, 0, sizeof error);
    // The UTF-8 bytes are held in a named array so the pointer stays valid for the whole call.
    const QByteArray path = libraryPathOverride ? libraryPathOverride->toUtf8() : QByteArray();
    // nullptr, not an empty string, tells the bridge there is no override.
    if (tessaron_ghostty_is_available(libraryPathOverride ? path.constData() : nullptr, error, sizeof error))
        return {true, std::nullopt};
    // strnlen stops at the buffer's end even if the bridge left no terminating zero.
    QString message = QString::fromUtf8(error, qsizetype(strnlen(error, sizeof error))).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("libghostty was not detected.");
    return {false, message};
}

EmbeddedTerminalBackendResolver &EmbeddedTerminalBackendResolver::shared()
{
    static EmbeddedTerminalBackendResolver resolver;
    return resolver;
}

std::optional<QString> EmbeddedTerminalBackendResolver::normalizedPath(const std::optional<QString> &text)
{
    return Text::trimmedOrNothing(text);
}

EmbeddedTerminalBackendResolver EmbeddedTerminalBackendResolver::resolve(
    const std::optional<QString> &environmentValue, const GhosttyAvailabilityChecking &checker)
{
    EmbeddedTerminalBackendResolver resolver;
    // A resolver built here is always resolved, so its accessors never probe again.
    resolver.m_resolved = true;
    resolver.m_libraryPathOverride = normalizedPath(environmentValue);
    const GhosttyAvailabilityResult result = checker.check(resolver.m_libraryPathOverride);
    if (result.isAvailable) {
        resolver.m_backend = Backend::embeddedLibrary;
        qCInfo(lcTerminal).noquote() << "embedded terminal library loaded"
                                     << (resolver.m_libraryPathOverride
                                                ? QStringLiteral("from ") + *resolver.m_libraryPathOverride
                                                : QStringLiteral("from beside the program"));
    } else {
        resolver.m_backend = Backend::processFallback;
        // A checker that reports failure without a message still leaves a non-empty reason.
        resolver.m_reason = result.message.value_or(QStringLiteral("libghostty was not detected."));
        qCWarning(lcTerminal).noquote() << "embedded terminal library not loaded, using the command line:"
                                        << resolver.m_reason;
    }
    return resolver;
}

void EmbeddedTerminalBackendResolver::ensureResolved() const
{
    if (m_resolved)
        return;
    // qgetenv gives a null array when the variable is unset; a set but blank value still becomes
    // nullopt through normalizedPath.
    const QByteArray raw = qgetenv("TESSARON_LIBGHOSTTY_PATH");
    const std::optional<QString> value
        = raw.isNull() ? std::nullopt : std::optional<QString>(QString::fromLocal8Bit(raw));
    const EmbeddedTerminalBackendResolver resolved = resolve(value, GhosttyBridgeAvailabilityChecker());
    // The fields are copied one by one because this method is const and the shared instance must
    // be changed in place.
    m_backend = resolved.m_backend;
    m_reason = resolved.m_reason;
    m_libraryPathOverride = resolved.m_libraryPathOverride;
    m_resolved = true;
}

EmbeddedTerminalBackendResolver::Backend EmbeddedTerminalBackendResolver::backend() const
{
    ensureResolved();
    return m_backend;
}

const QString &EmbeddedTerminalBackendResolver::fallbackReason() const
{
    ensureResolved();
    return m_reason;
}

const std::optional<QString> &EmbeddedTerminalBackendResolver::libraryPathOverride() const
{
    ensureResolved();
    return m_libraryPathOverride;
}

void EmbeddedTerminalBackendResolver::overrideForTesting(
    Backend backend, const QString &reason, const std::optional<QString> &libraryPathOverride)
{
    m_resolved = true;
    m_backend = backend;
    // The reason is dropped for the library back end, keeping fallbackReason empty there as the
    // header promises.
    m_reason = backend == Backend::embeddedLibrary ? QString() : reason;
    m_libraryPathOverride = normalizedPath(libraryPathOverride);
}
