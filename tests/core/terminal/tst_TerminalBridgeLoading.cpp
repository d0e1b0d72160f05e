// Finding and opening the terminal library. The bridge keeps the first
// library that loads for the whole process, so the failing cases run first.
#include "core/terminal/tessaron_ghostty_bridge.h"

#include <QTemporaryDir>
#include <QTest>

namespace {
// Builds the path of a fake library in the fakes folder as lib<name>.so; fake("fake_ghostty")
// gives <fakes dir>/libfake_ghostty.so.
QByteArray fake(const char *name)
{
    return QByteArray(TESSARON_TERMINAL_FAKES_DIR) + "/lib" + name + ".so";
}
// Path of a file under the fixtures' terminal folder, used here for a file that exists but is no
// loadable library.
QByteArray fixture(const char *name)
{
    return QByteArray(TESSARON_FIXTURES_DIR) + "/terminal/" + name;
}
// The message for the case where no path is given or found; several rows and the truncation test
// compare against it.
const char kNotFound[] = "libghostty.so not found. Set TESSARON_LIBGHOSTTY_PATH to a valid path.";
} // namespace

class TerminalBridgeLoadingTest : public QObject
{
    Q_OBJECT

private slots:
    // The view check has to come before any load: this call names a good fake library, and if it
    // had loaded it, the failing rows below would succeed instead, as
    // theFirstLibraryServesTheProcess shows.
    void missingViewFailsBeforeLoading()
    {
        // Seeded with text so the check proves the message was written over, not left behind.
        char error[512] = "stale";
        tessaron_ghostty_host host {};
        QVERIFY(
            !tessaron_ghostty_session_create(&host, nullptr, fake("fake_ghostty").constData(), error, sizeof error));
        QCOMPARE(QByteArray(error), QByteArray("Missing NSView pointer for Ghostty surface"));
        // With a null host as well, the same view message comes back.
        QVERIFY(!tessaron_ghostty_session_create(nullptr, nullptr, nullptr, error, sizeof error));
        QCOMPARE(QByteArray(error), QByteArray("Missing NSView pointer for Ghostty surface"));
    }

    void failingLoads_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("allowSystemPaths");
        QTest::addColumn<QByteArray>("expected"); // the message, or its start ending in "("
        // A missing file and a non-library both give the loader's own reason in parentheses, which
        // varies, so only the start is compared.
        QTest::newRow("missing file") << QByteArray("/nonexistent/libghostty.so") << QByteArray()
                                      << QByteArray("Failed to load libghostty at /nonexistent/libghostty.so (");
        QTest::newRow("not a library") << fixture("not-a-library.so") << QByteArray()
                                       << "Failed to load libghostty at " + fixture("not-a-library.so") + " (";
        QTest::newRow("no path") << QByteArray() << QByteArray() << QByteArray(kNotFound);
        // An empty path counts as no path: it gives the not-found message, not a failed load.
        QTest::newRow("empty path") << QByteArray("") << QByteArray() << QByteArray(kNotFound);
        // With no path, each of these values of the system-paths variable, the empty one included,
        // still ends in the not-found message.
        for (const char *value : {"1", "0", "01", "11", "1 ", "true", ""})
            QTest::addRow("system paths '%s'", value) << QByteArray() << QByteArray(value) << QByteArray(kNotFound);
        // Each fake lacks one symbol, and the error names exactly that symbol.
        QTest::newRow("last function missing") << fake("fake_ghostty_nofree") << QByteArray()
                                               << QByteArray("Missing libghostty symbol: ghostty_surface_free_text");
        QTest::newRow("no layout marker") << fake("fake_ghostty_nomarker") << QByteArray()
                                          << QByteArray("Missing libghostty symbol: tessaron_term_abi_version");
    }
    void failingLoads()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, allowSystemPaths);
        QFETCH(QByteArray, expected);
        // A null value unsets the variable; the "" row is empty but not null, so it sets the
        // variable to an empty value.
        if (allowSystemPaths.isNull())
            qunsetenv("TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS");
        else
            qputenv("TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS", allowSystemPaths);
        char error[512];
        // Filling with 'x' makes a missing terminator or an untouched buffer show up as a wrong
        // message.
        memset(error, 'x', sizeof error);
        // The "no path" row passes nullptr, while the "empty path" row passes a pointer to "".
        QVERIFY(!tessaron_ghostty_is_available(path.isNull() ? nullptr : path.constData(), error, sizeof error));
        const QByteArray message(error);
        if (expected.endsWith('(')) {
            QVERIFY2(message.startsWith(expected), message.constData());
            // Requires a non-empty reason: if expected has N characters, the message needs at
            // least N+2, so something sits between "(" and ")".
            QVERIFY2(message.endsWith(')') && message.size() > expected.size() + 1, message.constData());
        } else {
            QCOMPARE(message, expected);
        }
        // Unset again so later slots run without the variable.
        qunsetenv("TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS");
    }

    void messagesAreCutToTheBuffer()
    {
        char error[10];
        QVERIFY(!tessaron_ghostty_is_available(nullptr, error, sizeof error));
        // A 10-byte buffer gets the first 9 characters of the message plus the terminator.
        QCOMPARE(QByteArray(error), QByteArray(kNotFound).left(9));
        QVERIFY(!tessaron_ghostty_is_available(nullptr, nullptr, 0));
        char untouched[4] = "abc";
        // A size of zero means nothing is written, not even the terminator.
        QVERIFY(!tessaron_ghostty_is_available(nullptr, untouched, 0));
        QCOMPARE(QByteArray(untouched), QByteArray("abc"));
    }

    // Runs last: once a library loads, it serves the process whatever path later calls pass.
    void theFirstLibraryServesTheProcess()
    {
        char error[512] = "stale";
        QVERIFY(tessaron_ghostty_is_available(fake("fake_ghostty").constData(), error, sizeof error));
        QCOMPARE(QByteArray(error), QByteArray());
        // A missing path, a fake lacking the layout marker and no path at all now all report
        // success, because the library loaded above is kept.
        QVERIFY(tessaron_ghostty_is_available("/nonexistent/libghostty.so", error, sizeof error));
        QVERIFY(tessaron_ghostty_is_available(fake("fake_ghostty_nomarker").constData(), error, sizeof error));
        QVERIFY(tessaron_ghostty_is_available(nullptr, error, sizeof error));
    }
};

QTEST_GUILESS_MAIN(TerminalBridgeLoadingTest)
#include "tst_TerminalBridgeLoading.moc"
