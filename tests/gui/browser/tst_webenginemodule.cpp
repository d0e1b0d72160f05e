// The web engine is opened from its module on first use only, and its views
// load pages and report them through the window's callbacks.

#include "gui/browser/WebEngineModule.h"

#include <QApplication>
#include <QLibrary>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <dlfcn.h>

namespace {

// A handle found this way adds a reference to the library, so it is closed at once and the
// process's count of users stays as it was.
bool engineMapped()
{
    // RTLD_NOLOAD answers whether the library is already in the process.
    void *handle = dlopen("libQt6WebEngineCore.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

class TestWebEngineModule : public QObject
{
    Q_OBJECT

private slots:
    // Only user 0 is refused, and only while neither the sandbox variable is set nor
    // "--no-sandbox" appears in the engine flags; "--foo" alone is still refused.
    void rootWithoutTheSandboxVariableIsRefused_data()
    {
        QTest::addColumn<uint>("user");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("refused");
        QTest::newRow("a user") << 1000u << QString() << QString() << false;
        QTest::newRow("root") << 0u << QString() << QString() << true;
        QTest::newRow("root, sandbox off") << 0u << QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX") << "1" << false;
        QTest::newRow("root, engine flag")
            << 0u << QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS") << "--foo --no-sandbox" << false;
        QTest::newRow("root, other flags") << 0u << QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS") << "--foo" << true;
    }

    void rootWithoutTheSandboxVariableIsRefused()
    {
        QFETCH(uint, user);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(bool, refused);
        // The environment holds only the row's variable, so the variables of the process running
        // the test do not change the answer.
        QProcessEnvironment environment;
        if (!variable.isEmpty())
            environment.insert(variable, value);
        // An empty string means the engine may start; otherwise the text explains the refusal and
        // names the variable that lifts it.
        const QString problem = WebEngineModule::startProblem(user, environment);
        QCOMPARE(!problem.isEmpty(), refused);
        if (refused)
            QVERIFY(problem.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
    }

    // The first check holds only while no earlier slot in the run has built a view; the
    // data-driven slot above only calls startProblem.
    void engineOpensOnFirstViewAndLoadsAPage()
    {
        // Nothing of the engine is in the process before a view is built.
        QVERIFY(!engineMapped());

        QWidget host;
        QString error;
        WebContent *content = WebEngineModule::createContent(&host, &error);
        QVERIFY2(content, qPrintable(error));
        QVERIFY(engineMapped());
        QVERIFY(!WebEngineModule::loadedPath().isEmpty());

        int finished = 0;
        bool lastOk = false;
        QString title;
        WebContentEvents events;
        // The second flag is ignored here; only the count of finishes and the last result are
        // checked.
        events.loadFinished = [&](bool ok, bool) {
            ++finished;
            lastOk = ok;
        };
        events.titleChanged = [&](const QString &text) { title = text; };
        content->setEvents(std::move(events));
        content->setHtml(QStringLiteral("<html><head><title>Hello preview</title></head><body>hi</body></html>"),
            QUrl(QStringLiteral("http://127.0.0.1/")));
        QTRY_VERIFY_WITH_TIMEOUT(finished > 0, 20000);
        QVERIFY(lastOk);
        QTRY_COMPARE_WITH_TIMEOUT(title, QStringLiteral("Hello preview"), 20000);

        // The host owns the view, which draws the page.
        QWidget *view = content->widget();
        QCOMPARE(view->parentWidget(), &host);
        host.resize(320, 200);
        view->resize(320, 200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The colour matches the page's #2060a0 background, component by component.
        const QColor page(0x20, 0x60, 0xa0);
        content->setHtml(QStringLiteral("<html><body style='margin:0;background:#2060a0'></body></html>"),
            QUrl(QStringLiteral("http://127.0.0.1/")));
        // Pixel (160, 100) is the centre of the 320x200 host; the grab includes the child view, so
        // it turns blue only once the engine has drawn the page.
        QTRY_COMPARE_WITH_TIMEOUT(host.grab().toImage().pixelColor(160, 100), page, 20000);
    }
};

int main(int argc, char *argv[])
{
    // Like the program: no OpenGL sharing asked for at start.
    QApplication app(argc, argv);
    TestWebEngineModule test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webenginemodule.moc"
