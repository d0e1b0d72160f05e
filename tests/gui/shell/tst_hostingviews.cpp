/*
 * Tests the shell's hosting widgets. SimpleWebView is exercised against a local page server that
 * counts requests per path: it loads an address only when it is not already showing it, times out,
 * shows its own failure notice with a retry, and explains a missing web engine through a child run
 * of the same binary. MiddleClickContainer is checked to act once per middle-button release inside
 * its content, including content added later. The server answers each request with a small page
 * titled by its path and closes the connection, so each load counts as one hit.
 */
#include "gui/browser/WebContent.h"
#include "gui/shell/HostingViews.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <unistd.h>

namespace {

// A loopback page server that counts the requests per path.
class PageServer final : public QObject
{
public:
    PageServer()
    {
        // Port 0 lets the system choose a free port. url reads back whichever port was chosen.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    // The path is the second space-separated word of the request line, for example
                    // "/docs" from "GET /docs HTTP/1.1". It falls back to "/" when there is no
                    // second word.
                    const QList<QByteArray> words = request.split(' ');
                    const QByteArray path = words.size() > 1 ? words.at(1) : QByteArray("/");
                    // The key is the raw path, so tests read hits.value("/docs").
                    hits[QString::fromLatin1(path)] += 1;
                    const QByteArray body = "<html><head><title>" + path + "</title></head><body>page</body></html>";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // The client sees the end of the response on disconnect. The socket then
                    // deletes itself.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    QHash<QString, int> hits;

private:
    QTcpServer m_server;
};

} // namespace

// Each slot builds its own widgets and servers, so the tests share no state.
class TestHostingViews final : public QObject
{
    Q_OBJECT

private slots:
    void simpleWebViewLoadsOnlyWhatItDoesNotShow()
    {
        PageServer server;
        SimpleWebView view;
        view.resize(400, 300);
        view.show();

        // Nothing parses: nothing is built or loaded.
        view.setUrlString(QString());
        view.setUrlString(QStringLiteral("not a url"));
        QCOMPARE(view.loadsStarted(), 0);
        QVERIFY(!view.content());

        view.setUrlString(server.url("/docs"));
        // Content exists only when the engine could start. If it could not, engineError becomes
        // the failure message.
        QVERIFY2(view.content(), qPrintable(view.engineError()));
        QTRY_COMPARE_WITH_TIMEOUT(server.hits.value("/docs"), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isLoading(), 20000);
        QCOMPARE(view.currentUrl(), QUrl(server.url("/docs")));

        // The same address while it shows: no reload.
        view.setUrlString(server.url("/docs"));
        QCOMPARE(view.loadsStarted(), 1);
        QTest::qWait(300);
        QCOMPARE(server.hits.value("/docs"), 1);

        // After navigating away inside the view, the address loads again.
        view.content()->load(QUrl(server.url("/elsewhere")));
        QTRY_COMPARE_WITH_TIMEOUT(view.currentUrl(), QUrl(server.url("/elsewhere")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isLoading(), 20000);
        view.setUrlString(server.url("/docs"));
        QCOMPARE(view.loadsStarted(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(server.hits.value("/docs"), 2, 20000);
    }

    void simpleWebViewTimesOut()
    {
        // A server that accepts and never answers.
        QTcpServer silent;
        // No handler is connected, so connections are accepted and never answered.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        SimpleWebView view;
        view.setLoadTimeoutMs(500);
        view.show();
        view.setUrlString(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()));
        QVERIFY2(view.content(), qPrintable(view.engineError()));
        QVERIFY(view.isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(!view.isLoading(), 10000);
        // The per-view setter leaves the class default untouched.
        QCOMPARE(SimpleWebView::loadTimeoutMs, 60000);
        QVERIFY(view.showsLoadFailure());
        // The reason gives the timeout in seconds: 500 ms is shown as 0.5.
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("webPreviewLoadFailureReason"))->text(),
            QStringLiteral("The page did not finish loading within 0.5 seconds."));
    }

    // A page that cannot be reached shows the window's own notice, never the
    // engine's white error page; "Try Again" loads it anew.
    void simpleWebViewShowsItsOwnNoticeForAnUnreachablePage()
    {
        // The server is destroyed at the end of the block, so its port is free and nothing listens
        // there.
        quint16 port = 0;
        {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            port = closed.serverPort();
        }
        const QString address = QStringLiteral("http://127.0.0.1:%1/docs").arg(port);
        SimpleWebView view;
        view.resize(400, 300);
        view.show();
        view.setUrlString(address);
        QVERIFY2(view.content(), qPrintable(view.engineError()));
        QTRY_VERIFY_WITH_TIMEOUT(view.showsLoadFailure(), 20000);
        auto *notice = view.findChild<QWidget *>(QStringLiteral("webPreviewLoadFailure"));
        QVERIFY(notice && notice->isVisible());
        // The engine's own widget is hidden while the notice shows.
        QVERIFY(!view.content()->widget()->isVisible());
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("webPreviewLoadFailureTitle"))->text(),
            QStringLiteral("This page could not be loaded"));
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("webPreviewLoadFailureAddress"))->text(), address);
        QVERIFY(!view.findChild<QLabel *>(QStringLiteral("webPreviewLoadFailureReason"))->text().isEmpty());

        QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("webPreviewRetryButton")), Qt::LeftButton);
        // Retry counts a second load start and hides the notice at once. The notice returns when
        // this load fails too.
        QCOMPARE(view.loadsStarted(), 2);
        QVERIFY(!view.showsLoadFailure());
        QTRY_VERIFY_WITH_TIMEOUT(view.showsLoadFailure(), 20000);
    }

    // Without a web engine (as root without the sandbox variable) the view
    // says why in its notice instead of leaving its place empty. The engine's
    // verdict holds for the whole process, so a child run of this test
    // without the variable looks at it.
    void simpleWebViewSaysWhyWithoutAnEngine()
    {
        // This branch runs only in the child process started below.
        if (qEnvironmentVariableIsSet("TESSARON_TEST_WITHOUT_ENGINE")) {
            SimpleWebView view;
            view.show();
            view.setUrlString(QStringLiteral("https://example.invalid/docs"));
            QVERIFY(!view.content());
            QVERIFY(view.showsLoadFailure());
            QVERIFY(view.findChild<QLabel *>(QStringLiteral("webPreviewLoadFailureReason"))
                        ->text()
                        .contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
            return;
        }
        // Only a root process gets the engine's refusal, so other users skip this test.
        if (geteuid() != 0)
            QSKIP("the web engine refuses to start only for root");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child loses both sandbox settings and receives the marker that sends it into the
        // branch above.
        environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        environment.remove(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
        environment.insert(QStringLiteral("TESSARON_TEST_WITHOUT_ENGINE"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The child runs this one test function alone.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("simpleWebViewSaysWhyWithoutAnEngine")});
        QVERIFY(child.waitForFinished(120000));
        // Output is merged so that a failing child's messages become the failure text.
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }

    void middleClicksActOnceOnRelease()
    {
        QWidget window;
        window.resize(300, 100);
        int calls = 0;
        auto *chip = new QPushButton(QStringLiteral("tab 1"));
        // The container wraps the chip. The action counts middle clicks separately from the chip's
        // own clicked signal.
        auto *container = new MiddleClickContainer(
            chip, [&] { ++calls; }, &window);
        container->setGeometry(0, 0, 200, 40);
        int leftClicks = 0;
        QObject::connect(chip, &QPushButton::clicked, [&] { ++leftClicks; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QPoint middle = chip->rect().center();
        // Pressing alone does nothing. The release is what triggers the action.
        QTest::mousePress(chip, Qt::MiddleButton, {}, middle);
        QCOMPARE(calls, 0); // not on press
        QTest::mouseRelease(chip, Qt::MiddleButton, {}, middle);
        QCOMPARE(calls, 1);
        QTest::mouseClick(chip, Qt::LeftButton, {}, middle);
        QTest::mouseClick(chip, Qt::RightButton, {}, middle);
        QCOMPARE(calls, 1);
        QCOMPARE(leftClicks, 1);

        // A release away from the view is no click.
        QTest::mousePress(chip, Qt::MiddleButton, {}, middle);
        // (260, 80) lies outside the 200 by 40 container, so this release triggers nothing.
        QTest::mouseRelease(chip, Qt::MiddleButton, {}, QPoint(260, 80));
        QCOMPARE(calls, 1);

        // A new action replaces the old one.
        int newer = 0;
        // After the action is replaced, only the new one runs.
        container->setOnMiddleClick([&] { ++newer; });
        QTest::mouseClick(chip, Qt::MiddleButton, {}, middle);
        QCOMPARE(calls, 1);
        QCOMPARE(newer, 1);

        // Content added later is watched as well.
        auto *label = new QLabel(QStringLiteral("x"), chip);
        label->setGeometry(0, 0, 20, 20);
        label->show();
        QTest::mouseClick(label, Qt::MiddleButton, {}, QPoint(5, 5));
        QCOMPARE(newer, 2);
    }
};

// Each test function can be run alone by passing its name, as the child run does.
QTEST_MAIN(TestHostingViews)
#include "tst_hostingviews.moc"
