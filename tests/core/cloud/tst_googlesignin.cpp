/*
 * Drives NativeGoogleSignInService against a local FakeCloudBackend, which plays the authorization
 * and token endpoints, while FakeBrowser stands in for the system browser. service() puts the
 * endpoints, the listener time-out and the browser hook into GoogleSignInOptions and collects
 * debug lines in m_log. init() resets the backend, the browser and the log before each case, so
 * requests and log lines belong to one case only. The browser fetches the authorization address,
 * follows it to the service's loopback listener and records the page it ends on, so the cases can
 * check both the returned token and what the user would see.
 */
#include "FakeCloudBackend.h"
#include "core/cloud/NativeGoogleSignInService.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

// The browser: follows the authorization address and its redirect to the
// loopback listener.
class FakeBrowser
{
public:
    // Records every address, then fetches it unless follow is off. It reports success either way,
    // so with follow off the service keeps waiting until its listener times out.
    bool open(const QUrl &url)
    {
        opened.append(url);
        if (!follow)
            return true;
        QNetworkReply *reply = m_network.get(QNetworkRequest(url));
        // The reply is the context object, so the connection goes away when deleteLater destroys
        // the reply.
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            pages.append(reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll())
                                                                  : QStringLiteral("error: ") + reply->errorString());
            reply->deleteLater();
        });
        return true;
    }
    QList<QUrl> opened;
    // What the browser showed at the end of each address it opened.
    QStringList pages;
    // Cleared only by the time-out row of failures, so the listener never gets its answer.
    bool follow = true;

private:
    // Its redirect handling carries the request from the fake authorization endpoint to the
    // loopback redirect_uri, whose page ends up in pages.
    QNetworkAccessManager m_network;
};

class TestGoogleSignIn : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeCloudBackend> m_backend;
    FakeBrowser m_browser;
    QStringList m_log;

    // Builds a fresh service for each case, pointed at the backend's origin. The 20 s default is
    // only a ceiling for cases where the browser answers.
    std::unique_ptr<NativeGoogleSignInService> service(int listenerTimeoutMs = 20000)
    {
        GoogleSignInOptions options;
        options.authorizationEndpoint = m_backend->origin() + QStringLiteral("/oauth/authorize");
        options.tokenEndpoint = m_backend->origin() + QStringLiteral("/oauth/token");
        options.listenerTimeoutMs = listenerTimeoutMs;
        options.openBrowser = [this](const QUrl &url) { return m_browser.open(url); };
        auto signIn = std::make_unique<NativeGoogleSignInService>(options);
        signIn->setDebugLogger([this](const QString &line) { m_log.append(line); });
        return signIn;
    }

private slots:
    void initTestCase()
    {
        m_backend = std::make_unique<FakeCloudBackend>();
        QVERIFY(m_backend->isRunning());
    }
    // Without this reset, recorded requests, forced backend state, pages, the follow flag and log
    // lines would leak from one row into the next.
    void init()
    {
        m_backend->reset();
        m_browser.opened.clear();
        m_browser.pages.clear();
        m_browser.follow = true;
        m_log.clear();
    }

    // The client ID arrives padded with spaces and a newline and must reach the authorization URL
    // trimmed. The third argument, the client secret, is absent, so the token request must not
    // carry one.
    void pkceFlowReturnsTheIDToken()
    {
        auto signIn = service();
        const auto result
            = awaitTask(signIn->signIn(QStringLiteral("  client-1.apps \n"), QStringLiteral(" "), std::nullopt));
        QVERIFY(result);
        QVERIFY2(result->ok(), qPrintable(result->errorMessage()));
        QCOMPARE(result->value().idToken, QStringLiteral("google-id-token"));

        QCOMPARE(m_browser.opened.size(), 1);
        const QUrlQuery query(m_browser.opened.first());
        QCOMPARE(query.queryItemValue("client_id"), QStringLiteral("client-1.apps"));
        QCOMPARE(query.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
        QVERIFY(query.queryItemValue("redirect_uri").startsWith(QStringLiteral("http://127.0.0.1:")));
        const auto requests = m_backend->requests();
        // Searches all recorded requests for the token exchange instead of assuming where it sits.
        const auto token
            = std::find_if(requests.begin(), requests.end(), [](const auto &r) { return r.path == "/oauth/token"; });
        QVERIFY(token != requests.end());
        QVERIFY(!QUrlQuery(QString::fromUtf8(token->body)).hasQueryItem("client_secret"));
        QCOMPARE(m_log,
            (QStringList {
                "Google sign-in configured; waiting for the browser.", "Google sign-in returned an ID token."}));

        // The browser shows the listener's whole page, though the sign-in went
        // on (and the listener went away) as soon as the answer was in.
        QVERIFY(TestSupport::waitUntil([&] { return !m_browser.pages.isEmpty(); }));
        QVERIFY2(
            m_browser.pages.first().contains(QStringLiteral("Sign-in received")), qPrintable(m_browser.pages.first()));

        // The listener answered once and is gone.
        QTcpSocket probe;
        probe.connectToHost(
            QUrl(query.queryItemValue("redirect_uri")).host(), QUrl(query.queryItemValue("redirect_uri")).port());
        // The connection must fail within 500 ms, which shows the listener closed after its single
        // answer.
        QVERIFY(!probe.waitForConnected(500));
    }

    void clientSecretOnlyWhenSet()
    {
        auto signIn = service();
        // Here the last recorded request is taken to be the token exchange, and it must carry the
        // secret unchanged.
        QVERIFY(awaitTask(signIn->signIn(QStringLiteral("c"), std::nullopt, QStringLiteral("s3cret")))->ok());
        const auto requests = m_backend->requests();
        QCOMPARE(QUrlQuery(QString::fromUtf8(requests.last().body)).queryItemValue("client_secret"),
            QStringLiteral("s3cret"));
    }

    void failures_data()
    {
        QTest::addColumn<QJsonObject>("backendState");
        QTest::addColumn<bool>("browserFollows");
        QTest::addColumn<QString>("message");
        // Each row forces one backend or browser behaviour and gives the whole message the caller
        // sees: the service's reason after a common "Google SDK sign-in failed: " prefix.
        QTest::newRow("wrong state")
            << QJsonObject {{"force_state", "forged"}} << true
            << "Google SDK sign-in failed: The sign-in answer did not belong to this sign-in (state mismatch).";
        QTest::newRow("refused") << QJsonObject {{"oauth_error", "access_denied"}} << true
                                 << "Google SDK sign-in failed: Google refused the sign-in: access_denied";
        QTest::newRow("no id_token") << QJsonObject {{"omit_id_token", true}} << true
                                     << "Google SDK sign-in failed: Google token response did not include id_token.";
        QTest::newRow("time-out") << QJsonObject {} << false
                                  << "Google SDK sign-in failed: Timed out waiting for the browser sign-in.";
    }
    void failures()
    {
        QFETCH(QJsonObject, backendState);
        QFETCH(bool, browserFollows);
        QFETCH(QString, message);
        m_backend->setState(backendState);
        m_browser.follow = browserFollows;
        // Only the time-out row waits briefly; the others get their answer.
        auto signIn = service(browserFollows ? 20000 : 400);
        const auto result = awaitTask(signIn->signIn(QStringLiteral("client"), std::nullopt));
        QVERIFY(result && !result->ok());
        QCOMPARE(result->errorMessage(), message);
        // Every failing row reports the same signInFailed code, so only the message tells the
        // causes apart.
        QCOMPARE(result->error().code, int(NativeGoogleSignInService::signInFailed));
        // The debug log uses a shorter prefix than the returned message, and its last line is the
        // failure.
        QVERIFY(m_log.last().startsWith(QStringLiteral("Google sign-in failed: ")));
    }

    // These checks run before any browser opens or any log line is written. A blank ID fails with
    // the missing-ID message. With hasWindow false, a blank ID still gets invalidClientID, so the
    // ID is checked first. A non-blank ID then fails on the window check.
    void checksBeforeTheBrowser()
    {
        auto signIn = service();
        const auto blank = awaitTask(signIn->signIn(QStringLiteral(" \n "), std::nullopt));
        QCOMPARE(blank->errorMessage(), QStringLiteral("Google OAuth client ID is missing."));
        signIn->options().hasWindow = [] { return false; };
        QCOMPARE(awaitTask(signIn->signIn(QStringLiteral(" "), std::nullopt))->error().code,
            int(NativeGoogleSignInService::invalidClientID));
        QCOMPARE(awaitTask(signIn->signIn(QStringLiteral("c"), std::nullopt))->errorMessage(),
            QStringLiteral("No active app window found for Google sign-in."));
        QVERIFY(m_browser.opened.isEmpty());
        QVERIFY(m_log.isEmpty());
        // signOut logs its line even though no sign-in took place.
        signIn->signOut();
        QCOMPARE(m_log, QStringList {"Google sign-in local session cleared."});
    }

    void challengeIsS256()
    {
        // RFC 7636 appendix B.
        QCOMPARE(
            NativeGoogleSignInService::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // Each generated verifier is 64 characters long.
        QCOMPARE(NativeGoogleSignInService::makeCodeVerifier().size(), 64);
    }
};

QTEST_GUILESS_MAIN(TestGoogleSignIn)
#include "tst_googlesignin.moc"
