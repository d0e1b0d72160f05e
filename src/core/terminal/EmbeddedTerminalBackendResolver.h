#pragma once

#include <QString>
#include <optional>

// What the availability probe found: the library can be used, or why not.
struct GhosttyAvailabilityResult
{
    bool isAvailable = false;
    std::optional<QString> message; // absent when available
};

// A probe for the terminal library; the resolver asks one once per process.
class GhosttyAvailabilityChecking
{
public:
    virtual ~GhosttyAvailabilityChecking() = default;
    virtual GhosttyAvailabilityResult check(const std::optional<QString> &libraryPathOverride) const = 0;
};

// The probe through the terminal bridge. Finding the library loads it into
// the process, so later sessions open at once.
class GhosttyBridgeAvailabilityChecker final : public GhosttyAvailabilityChecking
{
public:
    GhosttyAvailabilityResult check(const std::optional<QString> &libraryPathOverride) const override;
};

// Which terminal back end this run uses, decided once per process on first
// use: the embedded terminal library when it loads (from
// TESSARON_LIBGHOSTTY_PATH, else beside the program), else the process-backed
// command line together with the reason.
class EmbeddedTerminalBackendResolver final
{
public:
    enum class Backend { embeddedLibrary, processFallback };

    static EmbeddedTerminalBackendResolver &shared();

    // Decides for a raw value of TESSARON_LIBGHOSTTY_PATH with the probe given.
    static EmbeddedTerminalBackendResolver resolve(
        const std::optional<QString> &environmentValue, const GhosttyAvailabilityChecking &checker);
    // Trimmed of white space and line breaks; blank is absent.
    static std::optional<QString> normalizedPath(const std::optional<QString> &text);

    Backend backend() const;
    bool usesEmbeddedLibrary() const { return backend() == Backend::embeddedLibrary; }
    // Why the process-backed command line is used; empty for the library.
    const QString &fallbackReason() const;
    // The library path the terminal views hand to the bridge.
    const std::optional<QString> &libraryPathOverride() const;
    // Whether the library was looked for already (nothing is looked for here).
    bool isResolved() const { return m_resolved; }

    // Overrides the decision; tests use it to stand in for a library that works
    // (or one that fails at the path given).
    void overrideForTesting(Backend backend, const QString &reason = QString(),
        const std::optional<QString> &libraryPathOverride = std::nullopt);

private:
    EmbeddedTerminalBackendResolver() = default;
    void ensureResolved() const;

    mutable bool m_resolved = false;
    mutable Backend m_backend = Backend::processFallback;
    mutable QString m_reason;
    mutable std::optional<QString> m_libraryPathOverride;
};
