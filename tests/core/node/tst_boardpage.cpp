/*
 * Two tests against a main node started by MainNodeDriver. One reads the raw HTTP answer for "/"
 * and for a query-bearing "/" and checks that it is byte for byte LocalViewerPage::assemble of the
 * three web UI resource files. The other runs a Python Selenium script in headless Chromium
 * against the node's share link and a wrong-token link. It is skipped when Chromium, chromedriver
 * or the selenium module is missing. Both tests wait with TestSupport::waitUntil so this thread's
 * event loop keeps serving the node.
 */
#include "MainNodeDriver.h"
#include "RawHttpClient.h"
#include "core/node/LocalViewerPage.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The board page in a real browser: headless Chromium driven by the Selenium
// script under tests/web against a headless main node.
class TestBoardPage : public QObject
{
    Q_OBJECT

private slots:
    void pageIsOneConstantDocument()
    {
        MainNodeDriver::Options options;
        MainNodeDriver node(options);
        QVERIFY(node.ok());
        // Both requests run at once; comparing their bytes shows the query string changes nothing
        // in the answer.
        QFuture<RawHttpClient::Exchange> first = RawHttpClient::exchangeAsync(node.port(), {RawHttpClient::get("/")});
        QFuture<RawHttpClient::Exchange> second
            = RawHttpClient::exchangeAsync(node.port(), {RawHttpClient::get("/?token=x&y=1")});
        QVERIFY(TestSupport::waitUntil([&] { return first.isFinished() && second.isFinished(); }));
        QCOMPARE(first.result().received, second.result().received);
        // The status line and the first header are checked as exact bytes.
        QVERIFY(first.result().received.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
        QVERIFY(RawHttpClient::body(first.result().received).contains("<title>Tessarex Web UI</title>"));
        // Server texts are set as text only.
        QVERIFY(!RawHttpClient::body(first.result().received).contains("innerHTML"));

        // What is served is the resource's three files, the style sheet and
        // the script inline in place of their links: one document that asks
        // for nothing more.
        const auto file = [](const char *name) {
            QFile resource(QStringLiteral(":/webui/") + QLatin1String(name));
            // A resource that cannot be opened yields an empty array, which the check below
            // rejects.
            return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
        };
        const QByteArray html = file("index.html"), style = file("style.css"), script = file("script.js");
        QVERIFY(!html.isEmpty() && !style.isEmpty() && !script.isEmpty());
        const QByteArray body = RawHttpClient::body(first.result().received);
        QCOMPARE(body, LocalViewerPage::assemble(html, style, script));
        // Everything before the stylesheet link in index.html must reach the body unchanged.
        const qsizetype styleAt = html.indexOf("<link rel=\"stylesheet\" href=\"style.css\">");
        QVERIFY(styleAt > 0);
        QCOMPARE(body.left(styleAt), html.left(styleAt));
        // Both "<style>\n" and "</style>" are 8 bytes, so this slice is exactly the inlined style
        // block.
        QCOMPARE(body.mid(styleAt, 8 + style.size() + 8), "<style>\n" + style + "</style>");
        QVERIFY(body.contains("<script>\n" + script + "</script>\n</body>"));
        // No reference to the two file names may survive inlining.
        QVERIFY(!body.contains("style.css") && !body.contains("script.js"));
    }

    void browserShowsTheBoard()
    {
        const QString script = QStringLiteral(TESSARON_FIXTURES_DIR "/../web/board_check.py");
        // The binaries are looked for only at these fixed paths.
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/chromium"))
            || !QFileInfo::exists(QStringLiteral("/usr/bin/chromedriver")))
            QSKIP("headless Chromium is not installed");
        MainNodeDriver::Options options;
        // A 32-character hex token; the wrong link below uses a different token of the same
        // length.
        options.token = QStringLiteral("0123456789abcdef0123456789abcdef");
        MainNodeDriver node(options);
        QVERIFY(node.ok());
        QTemporaryDir shots;
        const QString wrong
            = QStringLiteral("http://127.0.0.1:%1/?token=ffffffffffffffffffffffffffffffff").arg(node.port());
        // Screenshots go to TESSARON_SCREENSHOT_DIR when it is set, otherwise to a temporary
        // directory removed at the end of the test.
        const QString keep = qEnvironmentVariable("TESSARON_SCREENSHOT_DIR", shots.path());
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        // The script takes, in order: share link, wrong-token link, expected title, task id
        // without braces, screenshot directory.
        check.start(QStringLiteral("/usr/bin/python3"),
            {script, node.shareLink().toString(), wrong, MainNodeDriver::kMarkupTitle,
                node.readyDiffTaskID().toString(QUuid::WithoutBraces), keep});
        // The handlers answer on this thread: keep its loop turning.
        QVERIFY(TestSupport::waitUntil([&] { return check.state() == QProcess::NotRunning; }, 120000));
        const QByteArray output = check.readAll();
        // A missing selenium module is found in the merged output and turns into a skip, not a
        // failure.
        if (output.contains("No module named 'selenium'"))
            QSKIP("python3-selenium is not installed");
        // On failure the script's whole output becomes the message.
        QVERIFY2(check.exitCode() == 0 && output.contains("OK"), output.constData());
    }
};

QTEST_GUILESS_MAIN(TestBoardPage)
#include "tst_boardpage.moc"
