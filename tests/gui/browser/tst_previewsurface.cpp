// The web preview in the real main window on a real X display: showing it
// (the web engine starts and draws a page) and hiding it again leave the main
// window's own surface alone. A window that the engine's OpenGL turned into
// an OpenGL surface is destroyed and made again (it blanks for a moment), and
// composes every later repaint through OpenGL. The test starts itself under
// xvfb-run when no display is set.

#include "../shell/ShellFixture.h"
#include "gui/browser/ProjectWebViewRegistry.h"

#include <QPlatformSurfaceEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWindow>

#include <unistd.h>
#include <vector>

namespace {

// Counts what would show a new surface: the window's surface events and new
// native window ids.
class SurfaceWatch final : public QObject
{
public:
    int surfaceEvents = 0;
    int idChanges = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::PlatformSurface)
            ++surfaceEvents;
        if (event->type() == QEvent::WinIdChange)
            ++idChanges;
        return false;
    }
};

// Serves one small page on 127.0.0.1 and counts its requests.
class PageServer final : public QObject
{
public:
    int requests = 0;

    PageServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("GET / "))
                        return socket->disconnectFromHost();
                    ++requests;
                    const QByteArray body = "<html><body style='background:#1d6b4f'><h1>Preview</h1></body></html>";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

} // namespace

class PreviewSurfaceTest : public QObject
{
    Q_OBJECT

private slots:
    void showingThePreviewKeepsTheWindowsSurface()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        ShellFixture::settle();
        QWindow *surface = window.windowHandle();
        QVERIFY(surface);
        const WId before = window.winId();
        QCOMPARE(surface->surfaceType(), QSurface::RasterSurface);
        SurfaceWatch watch;
        surface->installEventFilter(&watch);
        window.installEventFilter(&watch);

        PageServer server;
        AppState &app = *fixture.appState;
        const QUuid id = app.projects().first().id;
        app.setBrowserURL(server.address(), id);
        app.setBrowserSidebarVisible(true, id);
        // The engine starts, asks for the page and shows it in its own window
        // inside the page area.
        QVERIFY(TestSupport::waitUntil([&] { return server.requests > 0; }, 60000));
        QTest::qWait(1000); // the page draws meanwhile
        QCOMPARE(window.windowHandle(), surface);
        QCOMPARE(window.winId(), before);
        QCOMPARE(watch.surfaceEvents, 0);
        QCOMPARE(watch.idChanges, 0);
        QCOMPARE(surface->surfaceType(), QSurface::RasterSurface);
        QWidget *container = nullptr;
        QVERIFY(TestSupport::waitUntil(
            [&] {
                container = window.findChild<QWidget *>(QStringLiteral("webEngineContainer"));
                return container && container->isVisible();
            },
            20000));
        // The page has a native window of its own, inside the main window's.
        const QList<QWindow *> embedded = surface->findChildren<QWindow *>();
        QVERIFY(std::any_of(embedded.begin(), embedded.end(),
            [&](QWindow *child) { return child->isVisible() && child->winId() != before; }));

        // Hidden again, the window is as it was.
        app.setBrowserSidebarVisible(false, id);
        ShellFixture::settle();
        QTest::qWait(300);
        QCOMPARE(window.winId(), before);
        QCOMPARE(watch.surfaceEvents, 0);
        QCOMPARE(surface->surfaceType(), QSurface::RasterSurface);
    }

    // The pages the registry keeps go before the application, as they do at
    // the program's quit.
    void cleanup() { ProjectWebViewRegistry::shared().clear(); }
};

int main(int argc, char **argv)
{
    // Only on a real display is the engine's view a native window of its own.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::vector<char *> arguments {const_cast<char *>("xvfb-run"), const_cast<char *>("-a"),
            const_cast<char *>("-s"), const_cast<char *>("-screen 0 1600x1000x24")};
        for (int i = 0; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execvp("xvfb-run", arguments.data());
        std::perror("xvfb-run");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    PreviewSurfaceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_previewsurface.moc"
