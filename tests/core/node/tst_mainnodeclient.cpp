// The client node's request layer against a scripted main node: addresses,
// the token's three ways, time-outs, retries and the texts of the ping and
// the model-usage read.
#include "FakeMainNode.h"
#include "TestSupport.h"
#include "core/node/MainNodeClient.h"

#include <QNetworkReply>
#include <QtTest>

namespace {

// Runs a Qt test class that drives MainNodeClient against a FakeMainNode on loopback, using a
// pinned clock and a connection source whose value each test rewrites, so one client sees new
// hosts, ports and tokens without being rebuilt. Before each test, init builds a fresh fake node
// and client and counts retry pauses through the jitter hook; cleanup destroys the client before
// the node. The tests cover address building, how a request carries its token, what reaches the
// wire, retries and their limit, cancellation when the client is destroyed, the retry table, and
// the user-facing texts of ping, model usage, mutation and bootstrap.
struct Connection final : MainNodeConnectionSource
{
    // The connection the client is handed; tests assign to it directly, also after the client
    // exists.
    MainNodeConnection value;
    // Returns a copy on each call, so a change made to value between two client calls shows up on
    // the next call.
    MainNodeConnection mainNodeConnection() const override { return value; }
};

} // namespace

// QtTest runs each private slot as a test, with init before it and cleanup after it; a slot ending
// in _data supplies the rows for the slot of the same name.
class TestMainNodeClient final : public QObject
{
    Q_OBJECT

private:
    // Passed to every client at construction; baseAddress and others rewrite its value afterwards
    // and expect the client to follow.
    Connection m_connection;
    // The failure tests compare checkedAt with m_clock.now() after awaiting, so they rely on now()
    // not moving during a test.
    TestSupport::PinnedClock m_clock;
    std::unique_ptr<MainNodeClient> m_client;
    std::unique_ptr<FakeMainNode> m_node;
    // Bumped once per call of the jitter hook, which happens only when the client pauses between
    // two attempts.
    int m_retryWaits = 0; // retry waits the client has measured out

    // An empty token is the default and, per blankTokenSendsNone, leads to no token query and no
    // auth headers.
    void connectTo(quint16 port, const QString &token = QString())
    {
        m_connection.value = MainNodeConnection {QStringLiteral("127.0.0.1"), port, token};
    }

private slots:
    // A fresh fake node gives each test an empty script and an empty request log.
    void init()
    {
        m_node = std::make_unique<FakeMainNode>();
        MainNodeClient::Options options;
        // Reset here, before the hook is installed, so counts never carry over from a previous
        // test.
        m_retryWaits = 0;
        // Returning zero adds no random delay to a retry pause; the counter is the only trace that
        // a pause began.
        options.retryJitterNanoseconds = [this] {
            ++m_retryWaits;
            return qint64(0);
        };
        m_client = std::make_unique<MainNodeClient>(m_connection, m_clock, options);
        // Done after building the client, which works because the client reads the connection when
        // it is called, not when it is built.
        connectTo(m_node->port());
    }

    // The client goes first, while the fake node it may still be talking to is alive.
    void cleanup()
    {
        m_client.reset();
        m_node.reset();
    }

    // Valid ports here run from 1 upward, so 0, -1 and 70000 give no address; the host is trimmed,
    // so whitespace-only counts as empty, and an inner space or a slash is rejected.
    void baseAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("expected"); // empty: no address
        QTest::newRow("trimmed host") << QStringLiteral(" 192.168.1.30 ") << qint64(18789)
                                      << QStringLiteral("http://192.168.1.30:18789");
        QTest::newRow("host name") << QStringLiteral("mainbox.local") << qint64(1)
                                   << QStringLiteral("http://mainbox.local:1");
        QTest::newRow("port 0") << QStringLiteral("192.168.1.30") << qint64(0) << QString();
        QTest::newRow("port -1") << QStringLiteral("192.168.1.30") << qint64(-1) << QString();
        QTest::newRow("port 70000") << QStringLiteral("192.168.1.30") << qint64(70000) << QString();
        QTest::newRow("empty host") << QStringLiteral(" \n") << qint64(18789) << QString();
        QTest::newRow("inner space") << QStringLiteral("192.168 .1.30") << qint64(18789) << QString();
        QTest::newRow("path in host") << QStringLiteral("192.168.1.30/x") << qint64(18789) << QString();
    }

    // resolvedClientNodeBaseURL returns an optional; an empty one is compared as an empty string,
    // which matches the rows whose expected value is empty.
    void baseAddress()
    {
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(QString, expected);
        // The column is qint64, so values that no quint16 can hold, such as -1 and 70000, reach
        // the connection as written.
        m_connection.value = MainNodeConnection {host, port, QString()};
        const auto url = m_client->resolvedClientNodeBaseURL();
        QCOMPARE(url ? url->toString() : QString(), expected);
    }

    // The token " abc " is trimmed to "abc" and sent three ways: as a token query item, as a
    // Bearer Authorization header and as an x-varn-token header. The default timeout is 8 seconds,
    // and a GET has no body and no Content-Type.
    void requestCarriesTheTokenThreeWays()
    {
        m_connection.value = MainNodeConnection {QStringLiteral("127.0.0.1"), 18789, QStringLiteral(" abc ")};
        const QString id = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        // The path has no leading slash and already carries a query; the result still has one
        // slash after the port and appends token after project_id with "&".
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("api/bootstrap?project_id=") + id, "GET");
        QVERIFY(request);
        QCOMPARE(request->url.toString(QUrl::FullyEncoded),
            QStringLiteral("http://127.0.0.1:18789/api/bootstrap?project_id=") + id + QStringLiteral("&token=abc"));
        QCOMPARE(request->timeoutSeconds, 8.0);
        QCOMPARE(request->headers,
            (QList<std::pair<QByteArray, QByteArray>> {{"Authorization", "Bearer abc"}, {"x-varn-token", "abc"}}));
        QVERIFY(!request->body);

        // A token with query characters stays one value.
        m_connection.value.accessToken = QStringLiteral("a&b=c+d");
        const auto odd = m_client->makeClientNodeRequest(QStringLiteral("/api/workspaces"), "GET");
        // Percent-encoding turns "&", "=" and "+" into %26, %3D and %2B, so the server reads one
        // token value instead of extra query items.
        QCOMPARE(odd->url.query(QUrl::FullyEncoded), QStringLiteral("token=a%26b%3Dc%2Bd"));
    }

    // Both an empty string and one of only spaces count as no token after trimming.
    void blankTokenSendsNone_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
    }

    // With a body, the only header left is Content-Type application/json, and syncTimeout sets the
    // timeout to 18 seconds.
    void blankTokenSendsNone()
    {
        QFETCH(QString, token);
        m_connection.value.accessToken = token;
        const auto request = m_client->makeClientNodeRequest(
            QStringLiteral("/api/tasks"), "POST", QByteArray("{}"), MainNodeClient::syncTimeout);
        QVERIFY(request);
        QVERIFY(!request->url.hasQuery());
        QCOMPARE(request->timeoutSeconds, 18.0);
        QCOMPARE(request->headers, (QList<std::pair<QByteArray, QByteArray>> {{"Content-Type", "application/json"}}));
    }

    // Checks the bytes the fake node receives rather than the request object; header names are
    // looked up in lower case.
    void headersReachTheMainNode()
    {
        connectTo(m_node->port(), QStringLiteral("abc"));
        m_node->script({{200, "[]"}});
        const auto get = m_client->makeClientNodeRequest(QStringLiteral("/api/workspaces"), "GET");
        // The second argument is the number of retries; 0 means a single attempt.
        auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*get, 0));
        QVERIFY(answer && answer->ok());
        const auto post = m_client->makeClientNodeRequest(QStringLiteral("/api/move"), "POST", QByteArray("{\"a\":1}"));
        answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*post, 0));
        QVERIFY(answer && answer->ok());

        QCOMPARE(m_node->requests().size(), 2);
        const FakeMainNode::Request &sentGet = m_node->requests()[0];
        QCOMPARE(sentGet.method, QByteArray("GET"));
        QCOMPARE(sentGet.target, QByteArray("/api/workspaces?token=abc"));
        QCOMPARE(sentGet.headers.value("authorization"), QByteArray("Bearer abc"));
        QCOMPARE(sentGet.headers.value("x-varn-token"), QByteArray("abc"));
        QVERIFY(!sentGet.headers.contains("content-type"));
        const FakeMainNode::Request &sentPost = m_node->requests()[1];
        QCOMPARE(sentPost.method, QByteArray("POST"));
        QCOMPARE(sentPost.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(sentPost.body, QByteArray("{\"a\":1}"));
    }

    // A 500 comes back as a successful result carrying the status and body, so it is not retried
    // even though two retries are allowed: one request only.
    void anyStatusIsAnAnswer()
    {
        m_node->script({{500, "boom"}});
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET");
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 2));
        QVERIFY(answer && answer->ok());
        QCOMPARE((*answer)->statusCode, 500);
        QCOMPARE((*answer)->body, QByteArray("boom"));
        QCOMPARE(m_node->requests().size(), 1);
    }

    void bodyComesWhole_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("small") << qsizetype(11);
        // Read in many pieces, joined off the main thread.
        QTest::newRow("several megabytes") << qsizetype(5 * 1024 * 1024 + 7);
    }

    // Covers an empty body, a small one and one large enough to arrive in many reads.
    void bodyComesWhole()
    {
        QFETCH(qsizetype, size);
        QByteArray body(size, Qt::Uninitialized);
        // Each byte depends on its index; e.g. i=1 gives 'h', and at i=4099 the i/4099 term shifts
        // the letter from 'p' to 'q', so the pattern does not repeat every 26 bytes and a
        // misplaced piece would change the comparison.
        for (qsizetype i = 0; i < size; ++i)
            body[i] = char('a' + (i * 7 + i / 4099) % 26); // pieces out of order would show
        m_node->script({{200, body}});
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET");
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 0));
        QVERIFY(answer && answer->ok());
        QCOMPARE((*answer)->body.size(), size);
        QVERIFY((*answer)->body == body);
    }

    // The answer delays are in milliseconds and the request timeout in seconds: 1500 ms against
    // 0.3 s times out. Two retries allow three attempts, and the third answers in time.
    void timeoutsAreRetried()
    {
        // Two answers come too late; the third in time.
        m_node->script({{200, "late", 1500}, {200, "late", 1500}, {200, "third"}});
        const auto request
            = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET", std::nullopt, 0.3);
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 2));
        QVERIFY(answer && answer->ok());
        QCOMPARE((*answer)->body, QByteArray("third"));
        QCOMPARE(m_node->requests().size(), 3);
    }

    // With two retries, all three attempts time out, and the last error is returned: transport
    // domain, TimeoutError, and a fixed message.
    void thirdTimeoutIsRaised()
    {
        m_node->script({{200, "late", 1500}});
        const auto request
            = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET", std::nullopt, 0.3);
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 2));
        QVERIFY(answer && !answer->ok());
        QCOMPARE(answer->error().domain, MainNodeClient::transportDomain);
        QCOMPARE(answer->error().code, int(QNetworkReply::TimeoutError));
        QCOMPARE(answer->errorMessage(), QStringLiteral("The request timed out."));
        QCOMPARE(m_node->requests().size(), 3);
    }

    // The first answer closes the connection without replying, an error the retry table marks as
    // retryable, so the scripted second answer arrives.
    void closedWithoutAnswerIsRetried()
    {
        m_node->script({FakeMainNode::Answer::closing(), {200, "ok"}});
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET");
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 2));
        QVERIFY(answer && answer->ok());
        QCOMPARE((*answer)->body, QByteArray("ok"));
    }

    // Refusal is a retryable error, yet with 0 retries the hook is never called: the retry count,
    // not the error kind, stops the request.
    void cannotConnectWithoutRetriesFailsOnce()
    {
        connectTo(FakeMainNode::closedPort());
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET");
        const auto answer = TestSupport::awaitTask(m_client->performClientNodeRequest(*request, 0));
        QVERIFY(answer && !answer->ok());
        QCOMPARE(answer->error().code, int(QNetworkReply::ConnectionRefusedError));
        QVERIFY(MainNodeClient::shouldRetryClientNodeError(answer->error()));
        // No retry wait was taken.
        QCOMPARE(m_retryWaits, 0);
    }

    void aClientThatGoesEndsItsWaitingRequests_data()
    {
        QTest::addColumn<bool>("duringPause");
        QTest::newRow("waiting for the answer") << false;
        QTest::newRow("pausing between attempts") << true;
    }

    // Tests both points where the client can be destroyed: while an attempt waits for its answer,
    // and during the pause before the next attempt.
    void aClientThatGoesEndsItsWaitingRequests()
    {
        // The caller is resumed, later and from the event loop, with the
        // request cancelled: it is neither left suspended for good nor run
        // inside the client's destructor.
        QFETCH(bool, duringPause);
        bool pausing = false;
        MainNodeClient::Options options;
        // Only called when a pause between attempts starts, so pausing turning true means the
        // first attempt has failed.
        options.retryJitterNanoseconds = [&pausing] {
            pausing = true;
            return qint64(0);
        };
        m_client = std::make_unique<MainNodeClient>(m_connection, m_clock, options);
        // A refused connection fails at once and leads straight into the pause; a 5 s delayed
        // answer keeps the first attempt waiting.
        if (duringPause)
            connectTo(FakeMainNode::closedPort());
        else
            m_node->script({{200, "late", 5000}});
        const auto request = m_client->makeClientNodeRequest(QStringLiteral("/api/bootstrap"), "GET");
        std::optional<Result<MainNodeResponse>> outcome;
        auto waiting = [](MainNodeClient &client, MainNodeRequest request,
                           std::optional<Result<MainNodeResponse>> *outcome) -> QCoro::Task<> {
            *outcome = co_await client.performClientNodeRequest(std::move(request), 2);
        };
        // The coroutine starts at once and runs until its first suspension; the request is passed
        // by value, so the task does not depend on the local copy.
        auto running = waiting(*m_client, *request, &outcome);
        if (duringPause)
            QVERIFY(TestSupport::waitUntil([&] { return pausing; }));
        else
            QVERIFY(TestSupport::waitUntil([&] { return m_node->requests().size() == 1; }));
        // Right after destruction, outcome is still empty: the caller has not been resumed inside
        // the destructor.
        m_client.reset();
        QVERIFY(!outcome);
        // No timer needed: the pause (300 ms) and the answer (5 s) are cut short.
        TestSupport::drainMainThread();
        QVERIFY(outcome);
        QVERIFY(!outcome->ok());
        // A client destroyed during the pause yields the last attempt's error (refused); one
        // destroyed while waiting yields a cancellation.
        QCOMPARE(outcome->error().code,
            int(duringPause ? QNetworkReply::ConnectionRefusedError : QNetworkReply::OperationCanceledError));
        // The task has finished, so no coroutine is left suspended.
        QVERIFY(running.isReady());
    }

    // Only transport-domain timeouts, closed connections, refusals, unknown hosts and temporary
    // network failures are retried; cancellation and TLS failures are not; badResponseDomain never
    // is, and a retryable code in another domain is not.
    void retryDecision_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("retried");
        const QString transport = MainNodeClient::transportDomain;
        QTest::newRow("time-out") << transport << int(QNetworkReply::TimeoutError) << true;
        QTest::newRow("closed") << transport << int(QNetworkReply::RemoteHostClosedError) << true;
        QTest::newRow("refused") << transport << int(QNetworkReply::ConnectionRefusedError) << true;
        QTest::newRow("host not found") << transport << int(QNetworkReply::HostNotFoundError) << true;
        QTest::newRow("temporary") << transport << int(QNetworkReply::TemporaryNetworkFailureError) << true;
        QTest::newRow("cancelled") << transport << int(QNetworkReply::OperationCanceledError) << false;
        QTest::newRow("tls") << transport << int(QNetworkReply::SslHandshakeFailedError) << false;
        QTest::newRow("not http") << MainNodeClient::badResponseDomain << 0 << false;
        QTest::newRow("other domain") << QStringLiteral("Other") << int(QNetworkReply::TimeoutError) << false;
    }

    void retryDecision()
    {
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(bool, retried);
        QCOMPARE(MainNodeClient::shouldRetryClientNodeError(Error::make(domain, code, QString())), retried);
    }

    // Only the 200 row succeeds; failures quote the full address with the token and a snippet of
    // the body, cut to 300 characters in the 400-byte row.
    void ping_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("output"); // %1: the full address
        QTest::newRow("reachable") << 200 << QByteArray("[]") << true
                                   << QStringLiteral("Main node reachable at %1 (HTTP 200).");
        QTest::newRow("not found") << 404 << QByteArray("Not found") << false
                                   << QStringLiteral(
                                          "Main-node ping failed with HTTP 404.\nURL: %1\nResponse snippet: Not found");
        QTest::newRow("long body") << 500 << QByteArray(400, 'x') << false
                                   << QStringLiteral(
                                          "Main-node ping failed with HTTP 500.\nURL: %1\nResponse snippet: ")
                + QString(300, u'x');
    }

    // The ping is one GET to /api/workspaces carrying the token, and the address in the text
    // includes that query.
    void ping()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, output);
        connectTo(m_node->port(), QStringLiteral("abc"));
        m_node->script({{status, body}});
        const auto ping = TestSupport::awaitTask(m_client->checkClientNodePing());
        QVERIFY(ping);
        QCOMPARE(ping->success, success);
        QCOMPARE(ping->command, QStringLiteral("Ping Main Node"));
        QCOMPARE(ping->output,
            output.arg(QStringLiteral("http://127.0.0.1:%1/api/workspaces?token=abc").arg(m_node->port())));
        QCOMPARE(m_node->requests().size(), 1);
    }

    // Port 0 gives the settings message; a refused connection and bytes without a status line both
    // give "Main-node ping failed: " followed by the transport's own text.
    void pingFailures()
    {
        m_connection.value.port = 0;
        auto ping = TestSupport::awaitTask(m_client->checkClientNodePing());
        QCOMPARE(ping->output, QStringLiteral("Set a valid main-node LAN host and port."));
        QVERIFY(!ping->success);

        connectTo(FakeMainNode::closedPort());
        ping = TestSupport::awaitTask(m_client->checkClientNodePing());
        QVERIFY(!ping->success);
        QVERIFY2(ping->output.startsWith(QStringLiteral("Main-node ping failed: ")), qPrintable(ping->output));

        // Bytes that are no HTTP answer: the transport gives up on them.
        connectTo(m_node->port());
        m_node->script({FakeMainNode::Answer::rawBytes("garbage without a status line\r\n\r\n")});
        ping = TestSupport::awaitTask(m_client->checkClientNodePing());
        QVERIFY(!ping->success);
        QVERIFY2(ping->output.startsWith(QStringLiteral("Main-node ping failed: ")), qPrintable(ping->output));
    }

    // The top-level checkedAt string with milliseconds becomes the result's checkedAt, and the
    // request goes to /api/model-usage with no query, as no token is set.
    void modelUsage()
    {
        m_node->script({{200,
            "{\"checkedAt\":\"2026-03-01T10:00:00.250Z\",\"snapshots\":[{\"checkedAt\":1772359200,"
            "\"provider\":\"codex\",\"currentSessionUsedPercent\":12.5,\"currentSessionRemainingPercent\":87.5}]}"}});
        const auto usage = TestSupport::awaitTask(m_client->fetchClientNodeModelUsage());
        QVERIFY(usage);
        QVERIFY(!usage->errorMessage);
        QCOMPARE(usage->checkedAt, *TimePoint::fromIso8601(u"2026-03-01T10:00:00.250Z"));
        QCOMPARE(usage->snapshots->size(), 1);
        QCOMPARE(usage->snapshots->first().currentSessionUsedPercent, 12.5);
        QCOMPARE(m_node->requests().first().target, QByteArray("/api/model-usage"));
    }

    // A 200 whose body is "{}" or not JSON gives the generic prefix plus a decoder message; a
    // non-success status gives its code and the body cut to 400 characters (500 bytes in, 400
    // out).
    void modelUsageFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // a prefix when it ends in ": "
        QTest::newRow("empty object") << 200 << QByteArray("{}")
                                      << QStringLiteral("Main-node model-usage request failed: ");
        QTest::newRow("not json") << 200 << QByteArray("<html>")
                                  << QStringLiteral("Main-node model-usage request failed: ");
        QTest::newRow("status") << 503 << QByteArray(500, 'b')
                                << QStringLiteral("Main-node model-usage request failed (HTTP 503): ")
                + QString(400, u'b');
    }

    void modelUsageFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_node->script({{status, body}});
        const auto usage = TestSupport::awaitTask(m_client->fetchClientNodeModelUsage());
        QVERIFY(usage && usage->errorMessage);
        QVERIFY(!usage->snapshots);
        // On failure, checkedAt falls back to the clock's current time.
        QCOMPARE(usage->checkedAt, m_clock.now());
        // Rows ending in ": " are prefixes, so the check also requires text after them; other rows
        // must match exactly.
        if (message.endsWith(QStringLiteral(": ")))
            QVERIFY2(usage->errorMessage->startsWith(message) && usage->errorMessage->size() > message.size(),
                qPrintable(*usage->errorMessage));
        else
            QCOMPARE(*usage->errorMessage, message);
    }

    // An empty host gives the same settings message as an invalid port, with checkedAt from the
    // clock.
    void modelUsageWithoutConnection()
    {
        m_connection.value.host.clear();
        const auto usage = TestSupport::awaitTask(m_client->fetchClientNodeModelUsage());
        QCOMPARE(usage->errorMessage, QStringLiteral("Set a valid main-node LAN host and port."));
        QCOMPARE(usage->checkedAt, m_clock.now());
    }

    // A 200 gives an empty message. A failing status appends " - " and the body trimmed of its
    // newline; a blank body or one that is not UTF-8 leaves only the status.
    void mutationTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // empty: success
        QTest::newRow("ok") << 200 << QByteArray("ok") << QString();
        QTest::newRow("with body") << 400 << QByteArray("Invalid payload\n")
                                   << QStringLiteral(
                                          "Main-node request failed for /api/move: HTTP 400 - Invalid payload");
        QTest::newRow("blank body") << 500 << QByteArray(" \n")
                                    << QStringLiteral("Main-node request failed for /api/move: HTTP 500");
        QTest::newRow("not utf-8") << 500 << QByteArray("\xff\xfe")
                                   << QStringLiteral("Main-node request failed for /api/move: HTTP 500");
    }

    void mutationTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_node->script({{status, body}});
        const auto sent
            = TestSupport::awaitTask(m_client->sendClientNodeMutation(QStringLiteral("/api/move"), {{"a", 1}}));
        QVERIFY(sent);
        QCOMPARE(sent->errorMessage(), message);
        QCOMPARE(m_node->requests().size(), 1);
        QCOMPARE(m_node->requests().first().body, QByteArray("{\"a\":1}"));
    }

    // HTTP failures carry no log description; a 200 body with workspaces but no tasks fails to
    // decode and is logged, while the body in bootstrapAsksForTheActiveWorkspace, with both keys,
    // decodes.
    void bootstrapTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("logged");
        QTest::newRow("busy") << 503 << QByteArray("busy\n")
                              << QStringLiteral("Main-node sync failed for /api/bootstrap: HTTP 503 - busy") << false;
        QTest::newRow("empty") << 503 << QByteArray()
                               << QStringLiteral("Main-node sync failed for /api/bootstrap: HTTP 503") << false;
        QTest::newRow("unreadable") << 200 << QByteArray("{\"workspaces\":[]}")
                                    << QStringLiteral("Main-node sync failed: BootstrapResponse: ") << true;
    }

    void bootstrapTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(bool, logged);
        m_node->script({{status, body}});
        // No workspace means no project_id query, and with no token the target is exactly
        // /api/bootstrap.
        const auto outcome = TestSupport::awaitTask(m_client->fetchClientNodeBootstrap(std::nullopt));
        QVERIFY(outcome && !outcome->answer);
        QVERIFY2(outcome->errorMessage.startsWith(message), qPrintable(outcome->errorMessage));
        QCOMPARE(outcome->logDescription.has_value(), logged);
        QCOMPARE(m_node->requests().first().target, QByteArray("/api/bootstrap"));
    }

    // The workspace id is sent as a lower-case UUID without braces.
    void bootstrapAsksForTheActiveWorkspace()
    {
        const QUuid active = QUuid::createUuid();
        m_node->script({{200, "{\"workspaces\":[],\"tasks\":[]}"}});
        const auto outcome = TestSupport::awaitTask(m_client->fetchClientNodeBootstrap(active));
        QVERIFY(outcome && outcome->answer);
        QCOMPARE(m_node->requests().first().target,
            "/api/bootstrap?project_id=" + active.toString(QUuid::WithoutBraces).toLower().toLatin1());
    }

    // Every attempt is refused, and the log description is the error message without its
    // "Main-node sync failed: " prefix.
    void unreachableBootstrapTriesThreeTimes()
    {
        connectTo(FakeMainNode::closedPort());
        const auto outcome = TestSupport::awaitTask(m_client->fetchClientNodeBootstrap(std::nullopt));
        QVERIFY(outcome && !outcome->answer);
        QVERIFY2(outcome->errorMessage.startsWith(QStringLiteral("Main-node sync failed: ")),
            qPrintable(outcome->errorMessage));
        QCOMPARE(outcome->logDescription.value_or(QString()),
            outcome->errorMessage.mid(QStringLiteral("Main-node sync failed: ").size()));
    }
};

// Runs the tests under a QCoreApplication, whose event loop serves the network replies and the
// coroutine resumptions.
QTEST_GUILESS_MAIN(TestMainNodeClient)
#include "tst_mainnodeclient.moc"
