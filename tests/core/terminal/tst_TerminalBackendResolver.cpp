// Choosing the terminal back end: the library path from the environment, the
// probe's answer, and the reason the command line is used instead. The bridge
// keeps the first library that loads, so the loading case runs last.
#include "core/terminal/EmbeddedTerminalBackendResolver.h"

#include <QRegularExpression>
#include <QTest>

using Backend = EmbeddedTerminalBackendResolver::Backend;

namespace {

// Gives the resolver a fixed probe answer and records every path override it is asked about, so a
// test can check both what the resolver asked and what it did with the answer.
struct RecordingChecker final : GhosttyAvailabilityChecking
{
    GhosttyAvailabilityResult answer;
    // Mutable because check is const yet has to append each request it receives.
    mutable QList<std::optional<QString>> asked;
    GhosttyAvailabilityResult check(const std::optional<QString> &libraryPathOverride) const override
    {
        asked.append(libraryPathOverride);
        return answer;
    }
};

// Builds the path of a built test library in the fakes folder; for example, fake("fake_ghostty")
// gives "<fakes dir>/libfake_ghostty.so".
QString fake(const char *name)
{
    return QStringLiteral(TESSARON_TERMINAL_FAKES_DIR "/lib%1.so").arg(QLatin1String(name));
}

} // namespace

class TerminalBackendResolverTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a raw environment value with the override the resolver should pass on.
    // Surrounding whitespace is trimmed, and a value that is all whitespace counts as unset.
    void thePathComesFromTheEnvironment_data()
    {
        QTest::addColumn<std::optional<QString>>("environment");
        QTest::addColumn<std::optional<QString>>("path");
        QTest::newRow("unset") << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("blank") << std::optional<QString>(" \n\t") << std::optional<QString>();
        QTest::newRow("padded") << std::optional<QString>("  /opt/term/libghostty.so \n")
                                << std::optional<QString>("/opt/term/libghostty.so");
    }
    // The probe always says yes here, so only the path handling decides the outcome. The asked
    // list must hold exactly one entry: the resolver probes once, with the cleaned value.
    void thePathComesFromTheEnvironment()
    {
        QFETCH(std::optional<QString>, environment);
        QFETCH(std::optional<QString>, path);
        RecordingChecker checker;
        checker.answer = {true, std::nullopt};
        const auto resolver = EmbeddedTerminalBackendResolver::resolve(environment, checker);
        QCOMPARE(checker.asked, QList<std::optional<QString>> {path});
        QCOMPARE(resolver.backend(), Backend::embeddedLibrary);
        QCOMPARE(resolver.libraryPathOverride(), path);
        QCOMPARE(resolver.fallbackReason(), QString());
    }

    // A library that cannot be used gives the command line, with the reason
    // the bridge wrote and a log line saying so.
    void aLibraryThatCannotLoadGivesTheCommandLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason"); // a pattern
        // With no override there is no path to report, so the reason names the environment
        // variable to set.
        QTest::newRow("nothing beside the program")
            << QString() << "^libghostty\\.so not found\\. Set TESSARON_LIBGHOSTTY_PATH to a valid path\\.$";
        QTest::newRow("missing file") << "/nonexistent/libghostty.so"
                                      << "^Failed to load libghostty at /nonexistent/libghostty\\.so \\(.+\\)$";
        // A file that exists but is not a loadable library fails the same way as a missing file,
        // with the loader's detail in the parentheses.
        QTest::newRow("not a library") << TESSARON_FIXTURES_DIR "/terminal/not-a-library.so"
                                       << "^Failed to load libghostty at .*not-a-library\\.so \\(.+\\)$";
        QTest::newRow("a function missing")
            << fake("fake_ghostty_nofree") << "^Missing libghostty symbol: ghostty_surface_free_text$";
        // A library that has every function but lacks the layout marker symbol is still refused.
        QTest::newRow("no layout marker")
            << fake("fake_ghostty_nomarker") << "^Missing libghostty symbol: tessaron_term_abi_version$";
    }
    void aLibraryThatCannotLoadGivesTheCommandLine()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        // Both expects the warning and keeps it out of the output; the test fails if the warning
        // is never logged.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^embedded terminal library not loaded, using the command line: ")));
        // An empty row becomes no override, so the bridge runs its own search.
        const auto resolver = EmbeddedTerminalBackendResolver::resolve(
            path.isEmpty() ? std::nullopt : std::optional<QString>(path), GhosttyBridgeAvailabilityChecker());
        QCOMPARE(resolver.backend(), Backend::processFallback);
        // On a mismatch, prints the actual reason.
        QVERIFY2(resolver.fallbackReason().contains(QRegularExpression(reason)), qPrintable(resolver.fallbackReason()));
    }

    // When the probe refuses but gives no message, the resolver writes its own reason and logs
    // that same text.
    void aProbeWithoutWordsStillSaysWhy()
    {
        RecordingChecker checker;
        checker.answer = {false, std::nullopt};
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("libghostty was not detected\\.")));
        const auto resolver = EmbeddedTerminalBackendResolver::resolve(std::nullopt, checker);
        QCOMPARE(resolver.backend(), Backend::processFallback);
        QCOMPARE(resolver.fallbackReason(), QStringLiteral("libghostty was not detected."));
    }

    void aLibraryWithItsLayoutMarkerIsUsed()
    {
        const auto resolver
            = EmbeddedTerminalBackendResolver::resolve(fake("fake_ghostty"), GhosttyBridgeAvailabilityChecker());
        QCOMPARE(resolver.backend(), Backend::embeddedLibrary);
        QCOMPARE(resolver.libraryPathOverride(), std::optional<QString>(fake("fake_ghostty")));
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TerminalBackendResolverTest)
#include "tst_TerminalBackendResolver.moc"
