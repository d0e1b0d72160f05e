// The settings page: the normalising of typed or pasted connections, and the
// page in the real main window over the real application state (mode
// picker, drafts filled on each show, validation through the error alert,
// the sync lines).
#include "../shell/ShellFixture.h"
#include "core/state/AppSettings.h"
#include "core/state/ClientNode.h"
#include "gui/node/NodeSettingsWidgetView.h"

#include <QLineEdit>
#include <QTcpServer>
#include <QtTest>

using Normalized = NodeSettingsWidgetView::NormalizedConnection;
// Registering std::optional<qint64> as a metatype lets it serve as a QTest column type for the
// expected port.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestNodeSettings final : public QObject
{
    Q_OBJECT

    NodeSettingsWidgetView *openSettings(ShellFixture &shell)
    {
        // Opens the window and clicks the settings row, and gives back the page only when it is
        // shown; otherwise it gives nullptr, which callers check.
        shell.open();
        auto *row = shell.find<QWidget>(QStringLiteral("widgetRow_settings"));
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton);
        ShellFixture::settle();
        auto *page = shell.find<NodeSettingsWidgetView>(QStringLiteral("nodeSettingsPage"));
        return page && page->isVisible() ? page : nullptr;
    }

private slots:
    // Each row gives the raw host, port and token text and what normalising must make of them; a
    // missing expected port means no valid number.
    void normalizing_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<std::optional<qint64>>("expectedPort");
        QTest::addColumn<QString>("expectedToken");
        const auto none = std::optional<qint64>();
        const QString link = QStringLiteral("http://192.168.1.30:18789/?token=s3cret");
        QTest::newRow("plain") << "192.168.1.30"
                               << "18789"
                               << ""
                               << "192.168.1.30" << std::optional<qint64>(18789) << "";
        // A link with an empty port and token field gives host, port and token from the link
        // alone.
        QTest::newRow("share link") << link << ""
                                    << ""
                                    << "192.168.1.30" << std::optional<qint64>(18789) << "s3cret";
        // A typed port or token takes precedence over the link's.
        QTest::newRow("typed port and token win") << link << "9000"
                                                  << "mine"
                                                  << "192.168.1.30" << std::optional<qint64>(9000) << "mine";
        QTest::newRow("host with port") << "192.168.1.30:52000"
                                        << ""
                                        << ""
                                        << "192.168.1.30" << std::optional<qint64>(52000) << "";
        // The token is also found in the fragment, and the fragment may be written in query form
        // with a question mark.
        QTest::newRow("token in fragment") << "http://h:1/#token=frag"
                                           << ""
                                           << ""
                                           << "h" << std::optional<qint64>(1) << "frag";
        QTest::newRow("fragment with ?") << "http://h:1/#?a=1&token=frag"
                                         << ""
                                         << ""
                                         << "h" << std::optional<qint64>(1) << "frag";
        // The token key matches in any letter case, and the first match is used.
        QTest::newRow("Token any case, first wins") << "http://h/?Token=A&TOKEN=B"
                                                    << "1"
                                                    << ""
                                                    << "h" << std::optional<qint64>(1) << "A";
        // An empty token item in the query does not count, so the fragment's token is used
        // instead.
        QTest::newRow("empty item falls to the fragment") << "http://h/?token=&x=1#token=F"
                                                          << "1"
                                                          << ""
                                                          << "h" << std::optional<qint64>(1) << "F";
        // Percent escapes are decoded, but a plus sign stays a plus and does not become a space.
        QTest::newRow("encoded token") << "http://h/?token=a%26b%2Bc+d"
                                       << "1"
                                       << ""
                                       << "h" << std::optional<qint64>(1) << "a&b+c+d";
        // An invalid typed port gives no port unless the link has one of its own, which is then
        // used.
        QTest::newRow("bad port, link without") << "192.168.1.30"
                                                << "abc"
                                                << ""
                                                << "192.168.1.30" << none << "";
        QTest::newRow("bad port, link with") << link << "abc"
                                             << ""
                                             << "192.168.1.30" << std::optional<qint64>(18789) << "s3cret";
        // A leading sign and leading zeros are accepted, and negative numbers and zero pass, so no
        // range is checked here.
        QTest::newRow("plus sign") << "h"
                                   << "+08080"
                                   << ""
                                   << "h" << std::optional<qint64>(8080) << "";
        QTest::newRow("negative and zero pass") << "h"
                                                << "-1"
                                                << ""
                                                << "h" << std::optional<qint64>(-1) << "";
        // An inner space, a sign on its own and a number too large to fit all give no port.
        QTest::newRow("inner space") << "h"
                                     << "80 80"
                                     << ""
                                     << "h" << none << "";
        QTest::newRow("lone sign") << "h"
                                   << "+"
                                   << ""
                                   << "h" << none << "";
        QTest::newRow("overflow") << "h"
                                  << "99999999999999999999"
                                  << ""
                                  << "h" << none << "";
        // A host of only spaces becomes empty and the token is trimmed; text that is not a URL
        // stays as typed.
        QTest::newRow("spaces only") << "   "
                                     << "1"
                                     << " t "
                                     << "" << std::optional<qint64>(1) << "t";
        QTest::newRow("not a url") << "a b"
                                   << "1"
                                   << ""
                                   << "a b" << std::optional<qint64>(1) << "";
    }

    void normalizing()
    {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, token);
        QFETCH(QString, expectedHost);
        QFETCH(std::optional<qint64>, expectedPort);
        QFETCH(QString, expectedToken);
        // The normalising is static and runs without a window.
        const Normalized result = NodeSettingsWidgetView::normalizeClientNodeConnectionInput(host, port, token);
        QCOMPARE(result.host, expectedHost);
        QCOMPARE(result.port, expectedPort);
        QCOMPARE(result.token, expectedToken);
    }

    void pageInTheWindow()
    {
        ShellFixture shell;
        // A saved port of 0 is written before the window opens, so the page shows it on its first
        // appearance.
        shell.defaults.setValue(AppSettings::clientNodePortKey, 0);
        NodeSettingsWidgetView *page = openSettings(shell);
        QVERIFY(page);
        AppState &state = *shell.appState;
        auto *mainSegment = page->findChild<QPushButton *>(QStringLiteral("nodeModeMainNode"));
        auto *clientSegment = page->findChild<QPushButton *>(QStringLiteral("nodeModeClientNode"));
        auto *card = page->findChild<QWidget *>(QStringLiteral("clientNodeConnectionCard"));
        auto *host = page->findChild<QLineEdit *>(QStringLiteral("clientNodeHostField"));
        auto *port = page->findChild<QLineEdit *>(QStringLiteral("clientNodePortField"));
        auto *token = page->findChild<QLineEdit *>(QStringLiteral("clientNodeTokenField"));
        auto *save = page->findChild<QPushButton *>(QStringLiteral("saveConnectionButton"));
        QVERIFY(mainSegment && clientSegment && card && host && port && token && save);
        // The page starts in main node mode with the connection card hidden.
        QVERIFY(mainSegment->isChecked());
        QVERIFY(!card->isVisible());

        // Choosing client node switches the state's mode right away, before anything is saved.
        QTest::mouseClick(clientSegment, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(state.isClientNodeMode());
        QVERIFY(card->isVisible());
        QCOMPARE(port->text(), QString()); // a saved port of 0 shows nothing

        // Validation: the alert text, the drafts and the saved connection stay.
        host->setText(QStringLiteral("   "));
        port->setText(QStringLiteral("18789"));
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(state.lastErrorMessage(), std::optional<QString>("Host must not be empty."));
        QCOMPARE(host->text(), QStringLiteral("   "));
        state.setLastErrorMessage(std::nullopt);
        host->setText(QStringLiteral("192.168.1.30"));
        // An invalid port is refused with its own message, and no host has been saved by either
        // attempt.
        port->setText(QStringLiteral("abc"));
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(state.lastErrorMessage(), std::optional<QString>("Port must be a valid number."));
        QCOMPARE(state.clientNode().clientNodeHost(), QString());
        state.setLastErrorMessage(std::nullopt);

        // A pasted link: normalised into the fields and saved; the sync that
        // follows finds nobody and shows the red line.
        const quint16 closed = [] {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            return probe.serverPort();
        }();
        // Spaces around the link are trimmed, and the fields are rewritten with the normalised
        // host, port and token before those are saved.
        host->setText(QStringLiteral(" http://127.0.0.1:%1/?token=abc ").arg(closed));
        port->clear();
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(host->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(port->text(), QString::number(closed));
        QCOMPARE(token->text(), QStringLiteral("abc"));
        QCOMPARE(state.clientNode().clientNodePort(), qint64(closed));
        QCOMPARE(state.clientNode().clientNodeAccessToken(), QStringLiteral("abc"));
        auto *error = page->findChild<QLabel *>(QStringLiteral("clientNodeSyncError"));
        // The failed sync shows the red line, and the last-sync line stays hidden because no sync
        // has succeeded.
        QVERIFY(TestSupport::waitUntil([&] { return error->isVisible(); }, 15000));
        QVERIFY2(error->text().startsWith(QStringLiteral("Main-node sync failed: ")), qPrintable(error->text()));
        QVERIFY(!page->findChild<QLabel *>(QStringLiteral("clientNodeLastSync"))->isVisible());

        // Typed drafts are replaced by the saved values when the page shows again.
        host->setText(QStringLiteral("typed"));
        page->hide();
        page->show();
        QCOMPARE(host->text(), QStringLiteral("127.0.0.1"));

        // Back in main node mode, both the card and the sync error are hidden.
        QTest::mouseClick(mainSegment, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(!state.isClientNodeMode());
        QVERIFY(!card->isVisible());
        QVERIFY(!error->isVisible());
    }
};

QTEST_MAIN(TestNodeSettings)
#include "tst_nodesettings.moc"
