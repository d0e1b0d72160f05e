/*
 * Drives LocalTaskViewerServer over real TCP sockets with hand-built bytes from RawHttpClient,
 * checking request framing, size caps, status lines, token checks, routing to the handler
 * interface, deadlines, the connection limit, and start and stop. init gives each test a fresh
 * server on a system-chosen port, with a FakeBoard as handlers that notes calls under its mutex
 * for later comparison; cleanup deletes that server. Tests needing other handlers or options build
 * their own server from StubHandlers or WorkspacesFrom. Several tests run many clients on threads
 * or as futures, checking that each request is answered once while handler futures finish
 * elsewhere.
 */
#include "RawHttpClient.h"
#include "TestSupport.h"
#include "core/node/LocalTaskViewerServer.h"
#include "core/node/LocalViewerFutures.h"
#include "core/node/LocalViewerListener.h"

#include <QMutex>
#include <QPromise>
#include <QTcpServer>
#include <QtConcurrent>
#include <QtTest>
#include <thread>

using namespace LocalViewer;
using RawHttpClient::Exchange;

namespace {

// The same token appears in kAuth as a header line, so the two must change together or every
// authorised request below turns into a 401.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const QByteArray kAuth = "x-varn-token: 0123456789abcdef0123456789abcdef\r\n";
const QUuid kProject = QUuid::fromString(QStringLiteral("{7c9e6679-7425-40de-944b-e07fc1f90ae7}"));
const QUuid kOther = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));

// Eight clients on threads of their own, each asking for the workspaces
// `perClient` times in a row; the answers by client.
std::vector<QList<Exchange>> workspacesFromEightClients(quint16 port, int perClient)
{
    // There is one list per client, made before the threads start and never resized, so each
    // thread appends only to its own element.
    std::vector<QList<Exchange>> answers(8);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([port, perClient, &answers, c] {
            for (int i = 0; i < perClient; ++i)
                answers[c].append(RawHttpClient::exchange(port, {RawHttpClient::get("/api/workspaces", kAuth)}));
        });
    }
    // Joining before the return keeps the references captured by the threads valid until every
    // client is done.
    for (std::thread &client : clients)
        client.join();
    return answers;
}

// Handlers that answer every route at once with its empty answer; a test
// overrides the routes it looks at.
struct StubHandlers : LocalViewerHandlers
{
    // Gives a ready future holding a value-initialised T: an empty list, nullopt, or false for
    // bool.
    template<typename T> static QFuture<T> none() { return QtFuture::makeReadyFuture(T {}); }

    QFuture<QList<TaskSummary>> fetchTasks(std::optional<QUuid>) override { return none<QList<TaskSummary>>(); }
    QFuture<std::optional<TaskDetailResponse>> fetchTaskDetails(QUuid, QUuid) override
    {
        return none<std::optional<TaskDetailResponse>>();
    }
    QFuture<QList<WorkspaceSummary>> fetchWorkspaces() override { return none<QList<WorkspaceSummary>>(); }
    QFuture<ModelUsageAPIResponse> fetchModelUsage() override { return none<ModelUsageAPIResponse>(); }
    QFuture<std::optional<CreateWorkspaceResponse>> createWorkspace(CreateWorkspaceRequest) override
    {
        return none<std::optional<CreateWorkspaceResponse>>();
    }
    // Gives false, so a server built on these stubs answers task creation as refused.
    QFuture<bool> createTask(CreateTaskRequest) override { return none<bool>(); }
    QFuture<void> moveTask(MoveTaskRequest) override { return QtFuture::makeReadyFuture(); }
    QFuture<void> deleteTask(DeleteTaskRequest) override { return QtFuture::makeReadyFuture(); }
    QFuture<void> cancelTask(CancelTaskRequest) override { return QtFuture::makeReadyFuture(); }
    QFuture<void> clearDoneTasks(ClearDoneTasksRequest) override { return QtFuture::makeReadyFuture(); }
    // Unlike createTask, delegation is accepted here.
    QFuture<bool> delegateTask(DelegateTaskRequest) override { return QtFuture::makeReadyFuture(true); }
    QFuture<QList<OrganizationSummary>> fetchOrganizations() override { return none<QList<OrganizationSummary>>(); }
    QFuture<QList<TeamSummary>> fetchTeams(std::optional<QUuid>) override { return none<QList<TeamSummary>>(); }
    QFuture<QList<MainNodeSummary>> fetchMainNodes(std::optional<QUuid>) override
    {
        return none<QList<MainNodeSummary>>();
    }
    QFuture<std::optional<AuthContextResponse>> fetchAuthContext(
        std::optional<QString>, std::optional<QString>, std::optional<QString>) override
    {
        return none<std::optional<AuthContextResponse>>();
    }
    QFuture<std::optional<OrganizationSummary>> createOrganization(CreateOrganizationRequest) override
    {
        return none<std::optional<OrganizationSummary>>();
    }
    QFuture<std::optional<TeamSummary>> createTeam(CreateTeamRequest) override
    {
        return none<std::optional<TeamSummary>>();
    }
    QFuture<std::optional<BL_Invite>> createInvite(CreateInviteRequest) override
    {
        return none<std::optional<BL_Invite>>();
    }
    QFuture<std::optional<AuthContextResponse>> acceptInvite(AcceptInviteRequest) override
    {
        return none<std::optional<AuthContextResponse>>();
    }
    // No peer gets a MAC from these stubs.
    std::optional<QString> resolveSubmitterMAC(const QString &) override { return std::nullopt; }
};

// Handlers whose workspace list is the answer of `workspaces`.
struct WorkspacesFrom final : StubHandlers
{
    // The function is called anew for each workspace request, so a test can vary the returned
    // future call by call.
    explicit WorkspacesFrom(std::function<QFuture<QList<WorkspaceSummary>>()> answer)
        : workspaces(std::move(answer)) { }
    QFuture<QList<WorkspaceSummary>> fetchWorkspaces() override { return workspaces(); }
    std::function<QFuture<QList<WorkspaceSummary>>()> workspaces;
};

// Handlers that answer at once and remember what they were called with.
struct FakeBoard final : StubHandlers
{
    // Guards calls and created; tests take it before reading either.
    QMutex mutex;
    QStringList calls;
    QList<CreateTaskRequest> created;
    // Read without the mutex; a test sets it before sending the request that reaches createTask.
    bool createResult = true;

    void note(const QString &call)
    {
        QMutexLocker lock(&mutex);
        calls.append(call);
    }

    QFuture<QList<WorkspaceSummary>> fetchWorkspaces() override
    {
        note(QStringLiteral("workspaces"));
        // Two workspaces with kProject first, which bootstrap picks when no project is asked for.
        return QtFuture::makeReadyFuture(QList<WorkspaceSummary> {
            WorkspaceSummary {kProject, "One", 1, 0, 0, 0, 0}, WorkspaceSummary {kOther, "Two", 0, 0, 0, 0, 0}});
    }
    QFuture<QList<TaskSummary>> fetchTasks(std::optional<QUuid> id) override
    {
        // The note text is what routes_data expects in its call column, e.g. "tasks none" when no
        // valid project_id came with the request.
        note(QStringLiteral("tasks ") + (id ? id->toString(QUuid::WithoutBraces) : QStringLiteral("none")));
        return QtFuture::makeReadyFuture(QList<TaskSummary> {});
    }
    QFuture<std::optional<TaskDetailResponse>> fetchTaskDetails(QUuid, QUuid) override
    {
        note(QStringLiteral("details"));
        // Always no task, so every details request that gets this far ends in 404.
        return QtFuture::makeReadyFuture(std::optional<TaskDetailResponse> {});
    }
    // Stores the request without a note, so calls stays empty for task creation while
    // createTaskFillsTheSubmitter can read the stored submitter fields.
    QFuture<bool> createTask(CreateTaskRequest request) override
    {
        QMutexLocker lock(&mutex);
        created.append(request);
        return QtFuture::makeReadyFuture(createResult);
    }
    QFuture<void> moveTask(MoveTaskRequest) override
    {
        note(QStringLiteral("move"));
        return QtFuture::makeReadyFuture();
    }
    // Refused, as a client node's main node that cannot be reached.
    QFuture<bool> delegateTask(DelegateTaskRequest) override
    {
        note(QStringLiteral("delegate"));
        return QtFuture::makeReadyFuture(false);
    }
    QFuture<std::optional<AuthContextResponse>> fetchAuthContext(
        std::optional<QString>, std::optional<QString>, std::optional<QString>) override
    {
        note(QStringLiteral("auth"));
        // Always no context, which gives the 404 row in routes_data.
        return QtFuture::makeReadyFuture(std::optional<AuthContextResponse> {});
    }
    std::optional<QString> resolveSubmitterMAC(const QString &ip) override
    {
        // Only the loopback peer gets a MAC, which createTaskFillsTheSubmitter expects to replace
        // the one sent in the body.
        return ip == QLatin1String("127.0.0.1") ? std::optional<QString>(QStringLiteral("aa:b:cc:d:ee:f"))
                                                : std::nullopt;
    }
};

} // namespace

class TestLocalViewerServer : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeBoard> m_board;
    // Created in init and deleted in cleanup, so every test function gets its own server and port.
    LocalTaskViewerServer *m_server = nullptr;
    quint16 m_port = 0;

    // The pieces go out as separate writes; options can pause between them or half-close the
    // socket after the last.
    Exchange send(const QList<QByteArray> &pieces, RawHttpClient::Options options = {})
    {
        return RawHttpClient::exchange(m_port, pieces, options);
    }

private slots:
    void init()
    {
        // Shared with the server through options.handlers, so the test can read what the server's
        // handler calls left behind.
        m_board = std::make_shared<FakeBoard>();
        LocalTaskViewerServer::Options options;
        options.handlers = m_board;
        options.accessToken = kToken;
        options.page = "<html>page</html>";
        // slowRequestIsClosedUnanswered relies on this: its pieces 250 ms apart leave the request
        // unfinished when 400 ms have passed.
        options.requestDeadlineMs = 400;
        m_server = new LocalTaskViewerServer(std::move(options));
        // Port 0 lets the system choose; boundPort then holds the chosen port.
        QVERIFY(m_server->start(0));
        m_port = *m_server->boundPort();
    }

    void cleanup()
    {
        // The server is deleted first; resetting the board only drops the fixture's own reference.
        delete m_server;
        m_board.reset();
    }

    void responseFramingIsExact()
    {
        // PUT matches no route, so it takes the plain 404. Content-Length 9 is the length of "Not
        // found", and the connection is closed after that one answer.
        const Exchange answer = send({"PUT / HTTP/1.1\r\n\r\n"});
        QCOMPARE(answer.received,
            QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: 9\r\nConnection: close\r\n\r\nNot found"));
        QVERIFY(answer.closedByServer);
    }

    // Every status the server sends carries its own reason phrase.
    void statusLine_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        // The page needs no token; 401 comes from a protected path sent without one, and 404 from
        // an unknown path sent with one.
        QTest::newRow("200") << RawHttpClient::get("/") << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("400") << QByteArray("GET\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("401") << RawHttpClient::get("/api/workspaces") << QByteArray("HTTP/1.1 401 Unauthorized");
        QTest::newRow("404") << RawHttpClient::get("/api/nothing", kAuth) << QByteArray("HTTP/1.1 404 Not Found");
        // The declared length alone is past the request cap, so 413 comes before any body is sent.
        QTest::newRow("413") << QByteArray("POST /api/move HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n")
                             << QByteArray("HTTP/1.1 413 Content Too Large");
        // A valid create body that the board refuses, since statusLine sets createResult to false;
        // status backlog is accepted here.
        QTest::newRow("422") << RawHttpClient::post("/api/tasks", R"({"description":"d","status":"backlog"})", kAuth)
                             << QByteArray("HTTP/1.1 422 Unprocessable Content");
        // One header line longer than the whole header block cap.
        QTest::newRow("431") << "GET / HTTP/1.1\r\nX: " + QByteArray(LocalViewerHttp::kMaxHeaderBlockBytes, 'a')
                + "\r\n\r\n" << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    }

    void statusLine()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        m_board->createResult = false;
        const Exchange answer = send({request});
        // Only the status line, up to the first CRLF, is compared.
        QCOMPARE(answer.received.left(answer.received.indexOf("\r\n")), statusLine);
    }

    void framing_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // A valid move body; with a usable length the board's move gives "ok".
        const QByteArray moveBody
            = R"({"projectID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","taskID":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"queued"})";
        const QByteArray moveHead = "POST /api/move HTTP/1.1\r\n" + kAuth + "Content-Length: ";
        QTest::newRow("page in one piece")
            << QList<QByteArray> {"GET / HTTP/1.1\r\n\r\n"} << 200 << QByteArray("<html>page</html>");
        QTest::newRow("page with query, no version")
            << QList<QByteArray> {"GET /?token=x\r\n\r\n"} << 200 << QByteArray("<html>page</html>");
        // With the 20 ms pauses in framing these pieces arrive as separate reads, splitting even
        // the CRLFs.
        QTest::newRow("byte by byte") << QList<QByteArray> {"G", "ET", " / H", "TTP/1.1\r", "\n\r", "\n"} << 200
                                      << QByteArray("<html>page</html>");
        QTest::newRow("body in second piece")
            << QList<QByteArray> {moveHead + QByteArray::number(moveBody.size()) + "\r\n\r\n", moveBody} << 200
            << QByteArray("ok");
        // Only Content-Length bytes are read as the body; the rest is dropped.
        QTest::newRow("bytes past the length ignored")
            << QList<QByteArray> {moveHead + QByteArray::number(moveBody.size()) + "\r\n\r\n" + moveBody + "garbage"}
            << 200 << QByteArray("ok");
        // A leading plus sign in the length is accepted.
        QTest::newRow("length with plus sign")
            << QList<QByteArray> {moveHead + "+" + QByteArray::number(moveBody.size()) + "\r\n\r\n" + moveBody} << 200
            << QByteArray("ok");
        // Header names are matched without regard to case, the later Content-Length replaces the
        // earlier one, and a line without a colon is passed over.
        QTest::newRow("length in capitals, last wins")
            << QList<QByteArray> {"POST /api/move HTTP/1.1\r\n" + kAuth + "CONTENT-LENGTH: 1\r\ncontent-length: "
                   + QByteArray::number(moveBody.size()) + "\r\nno colon here\r\n\r\n" + moveBody}
            << 200 << QByteArray("ok");
        // A negative length counts as no length at all, and the request is still routed to "ok".
        QTest::newRow("negative length is absent")
            << QList<QByteArray> {moveHead + "-1\r\n\r\n" + moveBody} << 200 << QByteArray("ok");
        // A length of 3 cuts the body to its first three bytes, which are no JSON, so the move
        // route refuses it.
        QTest::newRow("short body cut") << QList<QByteArray> {moveHead + "3\r\n\r\n" + moveBody} << 400
                                        << QByteArray("Invalid payload");
        // Methods are matched case for case and HEAD is not routed; a method no route takes for a
        // path gives 404.
        QTest::newRow("lower-case method")
            << QList<QByteArray> {"get / HTTP/1.1\r\n\r\n"} << 404 << QByteArray("Not found");
        QTest::newRow("HEAD") << QList<QByteArray> {"HEAD / HTTP/1.1\r\n\r\n"} << 404 << QByteArray("Not found");
        QTest::newRow("POST page") << QList<QByteArray> {"POST / HTTP/1.1\r\n\r\n"} << 404 << QByteArray("Not found");
        QTest::newRow("GET move") << QList<QByteArray> {"GET /api/move HTTP/1.1\r\n" + kAuth + "\r\n"} << 404
                                  << QByteArray("Not found");
        QTest::newRow("one word") << QList<QByteArray> {"GET\r\n\r\n"} << 400 << QByteArray("Bad request");
        // Header bytes that are not valid UTF-8 give 400.
        QTest::newRow("header not UTF-8")
            << QList<QByteArray> {"GET / HTTP/1.1\r\nX: \xff\xfe\r\n\r\n"} << 400 << QByteArray("Bad request");
        // The explicit size keeps the bytes after the embedded NUL, where the const char *
        // constructor would stop. A NUL inside a header value does not spoil the request.
        QTest::newRow("NUL in a header") << QList<QByteArray> {QByteArray("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27)}
                                         << 200 << QByteArray("<html>page</html>");
        // A length too large for a 64-bit number is answered as too large, not as malformed.
        QTest::newRow("huge length") << QList<QByteArray> {moveHead + "99999999999999999999999\r\n\r\n"} << 413
                                     << QByteArray("Request too large");
        QTest::newRow("length just past the cap")
            << QList<QByteArray> {moveHead + "2097152\r\n\r\n"} << 413 << QByteArray("Request too large");
    }

    // Every row must also end with the server closing the connection.
    void framing()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        RawHttpClient::Options options;
        options.pauseBetweenPiecesMs = 20;
        const Exchange answer = send(pieces, options);
        QCOMPARE(RawHttpClient::status(answer.received), status);
        QCOMPARE(RawHttpClient::body(answer.received), body);
        QVERIFY(answer.closedByServer);
    }

    // Builds a request of exactly `total` bytes. The head is measured with a seven-digit
    // placeholder, then the real body length is written zero-padded to seven digits so the head
    // keeps that size. The parser must therefore accept leading zeros, and the body length must
    // fit in seven digits.
    void sizeCapIsInclusive()
    {
        const QByteArray head = "POST /api/move HTTP/1.1\r\n" + kAuth + "Content-Length: ";
        auto request = [&](qint64 total) {
            QByteArray start = head + "0000000\r\n\r\n";
            const qint64 bodySize = total - start.size();
            start = head + QByteArray::number(bodySize).rightJustified(7, '0') + "\r\n\r\n";
            return start + QByteArray(bodySize, ' ');
        };
        const Exchange exact = send({request(LocalViewerHttp::kMaxRequestSizeBytes)});
        QCOMPARE(RawHttpClient::status(exact.received), 400); // routed: the body is no JSON
        // One byte more turns the same request into 413.
        const Exchange over = send({request(LocalViewerHttp::kMaxRequestSizeBytes + 1)});
        QCOMPARE(RawHttpClient::status(over.received), 413);
    }

    // The header block has a cap of its own, far below the request's, so a
    // stranger cannot make the server hold and search megabytes of headers.
    void headerBlockCapIsInclusive_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("status");
        const qint64 cap = LocalViewerHttp::kMaxHeaderBlockBytes;
        // `total` counts the whole header block including the closing blank line. Four bytes are
        // kept back for the two closing CRLFs, so head(cap) is exactly cap bytes.
        auto head = [](qint64 total) {
            const QByteArray start = "GET / HTTP/1.1\r\nX-Padding: ";
            return start + QByteArray(total - start.size() - 4, 'p') + "\r\n\r\n";
        };
        QTest::newRow("at the cap") << QList<QByteArray> {head(cap)} << 200;
        QTest::newRow("one byte past") << QList<QByteArray> {head(cap + 1)} << 431;
        // The first piece stops two bytes short of the cap, so the cap is passed only once the
        // second read is added to the first.
        QTest::newRow("past the cap in pieces")
            << QList<QByteArray> {head(cap + 1).first(cap - 2), head(cap + 1).sliced(cap - 2)} << 431;
        // No blank line at all: answered as soon as the cap is passed,
        // whatever follows.
        QTest::newRow("endless header") << QList<QByteArray> {"GET /"
            + QByteArray(LocalViewerHttp::kMaxRequestSizeBytes + 10, 'a')}
                                        << 431;
        // The blank line never comes; the single byte sent after the pause must not change the
        // 431.
        QTest::newRow("endless header, then a slow body")
            << QList<QByteArray> {"POST /api/move HTTP/1.1\r\nContent-Length: 10\r\nX: " + QByteArray(cap, 'a'), "b"}
            << 431;
    }

    void headerBlockCapIsInclusive()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, status);
        RawHttpClient::Options options;
        // These pauses are longer than in framing, so each piece lands in a read of its own.
        options.pauseBetweenPiecesMs = 50;
        const Exchange answer = send(pieces, options);
        QCOMPARE(RawHttpClient::status(answer.received), status);
        // Rows answered 200 carry the page instead, so only refused rows have their body checked.
        if (status == 431)
            QCOMPARE(RawHttpClient::body(answer.received), QByteArray("Request header fields too large"));
        QVERIFY(answer.closedByServer);
    }

    // However a request is cut into reads, the framing comes out the same as
    // for the whole buffer at once.
    void framingCarriesOverBetweenReads()
    {
        // 51 bytes with a five-byte body. Steps 1 to 7 cut it in different patterns, e.g. step 7
        // gives reads ending at 7, 14, and so on up to 49, then 51.
        const QByteArray request = "POST /api/move HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde";
        for (qsizetype step = 1; step <= 7; ++step) {
            // progress carries what earlier calls found over to the next call, so each call must
            // agree with the stateless requestState on the whole buffer.
            LocalViewerHttp::RequestProgress progress;
            QByteArray buffer;
            qsizetype completeAt = -1;
            for (qsizetype at = 0; at < request.size() && completeAt < 0; at += step) {
                buffer += request.mid(at, step);
                const auto state = LocalViewerHttp::requestState(buffer, progress);
                QVERIFY(state == LocalViewerHttp::RequestState::Incomplete
                    || state == LocalViewerHttp::RequestState::Complete);
                QCOMPARE(state, LocalViewerHttp::requestState(buffer));
                if (state == LocalViewerHttp::RequestState::Complete)
                    completeAt = buffer.size();
            }
            // Complete must not appear before the last byte of the body is in.
            QVERIFY2(completeAt >= request.size(), qPrintable(QString::number(step)));
            // headerEnd is the offset where the body starts, just past the blank line: 46 here.
            QCOMPARE(progress.headerEnd, request.indexOf("abcde"));
            QCOMPARE(progress.contentLength, std::optional<qint64>(5));
        }
    }

    void oneRequestPerConnection()
    {
        const QByteArray page = "GET / HTTP/1.1\r\n\r\n";
        // Two pipelined requests in one write still get a single answer.
        const Exchange answer = send({page + page});
        QCOMPARE(answer.received.count("HTTP/1.1"), 1);
    }

    void halfClosedPeerIsAnswered()
    {
        // The peer stops sending mid-request: what arrived is routed and
        // answered while the peer still reads.
        RawHttpClient::Options halfClosed;
        halfClosed.halfCloseAfterSending = true;
        // A request line without the blank line after it is answered as a bad request once the
        // peer half-closes.
        QCOMPARE(
            RawHttpClient::body(send({"GET /api/tasks HTTP/1.1\r\n"}, halfClosed).received), QByteArray("Bad request"));
        // Sending nothing at all before half-closing also gets 400.
        QCOMPARE(RawHttpClient::status(send({QByteArray()}, halfClosed).received), 400);
        // A whole request still gets its normal answer.
        QCOMPARE(RawHttpClient::status(send({RawHttpClient::get("/")}, halfClosed).received), 200);
    }

    void slowRequestIsClosedUnanswered()
    {
        QElapsedTimer timer;
        timer.start();
        // Its header lines come slowly and the blank line never does (however
        // late the server takes the connection, the request is not complete
        // at its deadline).
        RawHttpClient::Options options;
        // The last piece goes out about 500 ms after the first, past the fixture's 400 ms
        // deadline, so the server closes without sending anything.
        options.pauseBetweenPiecesMs = 250;
        const Exchange answer = send({"GET / HTTP/1.1\r\n", "X: 1\r\n", "Y: 2\r\n"}, options);
        QVERIFY(answer.received.isEmpty());
        QVERIFY(answer.closedByServer);
        QVERIFY(timer.elapsed() < 3000);
    }

    // The token may come in the query, in a Bearer header or in the token header, and one valid
    // copy among several is enough; any other length or value is refused. Paths are
    // percent-decoded before the protection check, so encoded /api paths need the token, but dot
    // segments are not resolved. With a token they name no route, and a path that does not start
    // with /api after decoding is unprotected and unknown.
    void token_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QString t = kToken;
        QTest::newRow("query") << RawHttpClient::get("/api/workspaces?token=" + t) << 200;
        QTest::newRow("bearer") << RawHttpClient::get("/api/workspaces", "Authorization: Bearer " + t.toUtf8() + "\r\n")
                                << 200;
        QTest::newRow("x-varn-token") << RawHttpClient::get("/api/workspaces", kAuth) << 200;
        QTest::newRow("one of several") << RawHttpClient::get("/api/workspaces?token=wrong", kAuth) << 200;
        QTest::newRow("missing") << RawHttpClient::get("/api/workspaces") << 401;
        QTest::newRow("wrong") << RawHttpClient::get("/api/workspaces?token=0123456789abcdef0123456789abcdee") << 401;
        QTest::newRow("shorter") << RawHttpClient::get("/api/workspaces?token=0123456789abcdef") << 401;
        QTest::newRow("longer") << RawHttpClient::get("/api/workspaces?token=" + t + "0") << 401;
        QTest::newRow("empty") << RawHttpClient::get("/api/workspaces?token=") << 401;
        // An unknown API path without the token is refused before any route lookup.
        QTest::newRow("unknown api path") << RawHttpClient::get("/api/nothing") << 401;
        QTest::newRow("post without") << RawHttpClient::post("/api/tasks", R"({"description":"x","status":"queued"})")
                                      << 401;
        QTest::newRow("encoded path") << RawHttpClient::get("/%61pi/workspaces") << 401;
        QTest::newRow("encoded dots") << RawHttpClient::get("/api/..%2F..%2Fetc") << 401;
        QTest::newRow("dots with token") << RawHttpClient::get("/api/..%2Fworkspaces", kAuth) << 404;
        QTest::newRow("traversal into api") << RawHttpClient::get("/x/../api/workspaces") << 404;
        QTest::newRow("encoded traversal") << RawHttpClient::get("/%2E%2E/api/workspaces") << 404;
        QTest::newRow("page without token") << RawHttpClient::get("/") << 200;
    }

    void token()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const Exchange answer = send({request});
        QCOMPARE(RawHttpClient::status(answer.received), status);
        // A refused request must not have reached any handler, whether noted or stored.
        if (status == 401) {
            QCOMPARE(RawHttpClient::body(answer.received), QByteArray("Unauthorized"));
            QMutexLocker lock(&m_board->mutex);
            QVERIFY(m_board->calls.isEmpty());
            QVERIFY(m_board->created.isEmpty());
        }
    }

    // Secrets of different lengths are unequal, including an empty secret against a one-character
    // one.
    void sameSecretComparesWhole()
    {
        QVERIFY(LocalViewerRouter::sameSecret("abc", "abc"));
        QVERIFY(!LocalViewerRouter::sameSecret("abc", "abd"));
        QVERIFY(!LocalViewerRouter::sameSecret("abc", "abcd"));
        QVERIFY(!LocalViewerRouter::sameSecret("", "a"));
    }

    // The call column is the single note the board must hold afterwards; an empty string means no
    // noting handler may run.
    void routes_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("call");
        const QString p = kProject.toString(QUuid::WithoutBraces);
        const QString o = kOther.toString(QUuid::WithoutBraces);
        QTest::newRow("tasks without project")
            << RawHttpClient::get("/api/tasks", kAuth) << 200 << QByteArray("[]") << "tasks none";
        // An invalid project_id is dropped rather than refused, so the tasks come unfiltered.
        QTest::newRow("tasks bad project")
            << RawHttpClient::get("/api/tasks?project_id=zzz", kAuth) << 200 << QByteArray("[]") << "tasks none";
        // With a repeated key only the first value counts.
        QTest::newRow("tasks first item wins") << RawHttpClient::get("/api/tasks?project_id=" + o + "&project_id=" + p,
            kAuth) << 200 << QByteArray("[]") << "tasks " + o;
        // A missing task_id is answered before any handler call.
        QTest::newRow("details without task") << RawHttpClient::get("/api/task-details?project_id=" + p, kAuth) << 400
                                              << QByteArray("Missing project_id or task_id") << QString();
        QTest::newRow("details not found")
            << RawHttpClient::get("/api/task-details?project_id=" + p + "&task_id=" + o, kAuth) << 404
            << QByteArray("Task not found") << "details";
        QTest::newRow("auth context not found") << RawHttpClient::get("/api/auth-context?name=x", kAuth) << 404
                                                << QByteArray("User/auth context not found") << "auth";
        // FakeBoard does not override this, so the stub's empty list is written as [].
        QTest::newRow("organizations without handler")
            << RawHttpClient::get("/api/organizations", kAuth) << 200 << QByteArray("[]") << QString();
        // moveTask has no result, so even an unknown task gets "ok".
        QTest::newRow("move of an unknown task") << RawHttpClient::post("/api/move",
            R"({"projectID":")" + p.toUtf8() + R"(","taskID":")" + o.toUtf8() + R"(","status":"failed"})", kAuth)
                                                 << 200 << QByteArray("ok") << "move";
        // The board's false becomes a 422 with this message.
        QTest::newRow("delegate refused")
            << RawHttpClient::post(
                   "/api/delegate", R"({"projectID":")" + p.toUtf8() + R"(","taskID":")" + o.toUtf8() + R"("})", kAuth)
            << 422 << QByteArray("Task could not be delegated on the main node.") << "delegate";
        QTest::newRow("delegate bad body") << RawHttpClient::post("/api/delegate", "{}", kAuth) << 400
                                           << QByteArray("Invalid payload for /api/delegate") << QString();
        QTest::newRow("create bad body") << RawHttpClient::post("/api/tasks", "[]", kAuth) << 400
                                         << QByteArray("Invalid payload for /api/tasks") << QString();
        QTest::newRow("accept bad body") << RawHttpClient::post("/api/invites/accept", "{}", kAuth) << 400
                                         << QByteArray("Invalid payload or invite") << QString();
        // The stub's empty answer gives 400 here, not 422.
        QTest::newRow("workspace create refused")
            << RawHttpClient::post("/api/workspaces/create", R"({"name":"x"})", kAuth) << 400
            << QByteArray("Invalid payload") << QString();
    }

    void routes()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, call);
        const Exchange answer = send({request});
        QCOMPARE(RawHttpClient::status(answer.received), status);
        QCOMPARE(RawHttpClient::body(answer.received), body);
        QMutexLocker lock(&m_board->mutex);
        // Compared whole, so an extra call fails the row as well.
        QCOMPARE(m_board->calls, call.isEmpty() ? QStringList() : QStringList {call});
    }

    void bootstrapTakesTheFirstWorkspace()
    {
        // With no project_id, the first workspace listed becomes the active one.
        const Exchange answer = send({RawHttpClient::get("/api/bootstrap", kAuth)});
        const auto response
            = BootstrapResponse::fromJson(QJsonDocument::fromJson(RawHttpClient::body(answer.received)).object());
        QVERIFY(response);
        QCOMPARE(response->activeWorkspaceID, std::optional<QUuid>(kProject));
        QCOMPARE(response->workspaces.size(), 2);
        // An unknown id is answered as asked.
        const QUuid unknown = QUuid::createUuid();
        // An unknown id is not checked against the list; it comes back written upper-case.
        const Exchange asked
            = send({RawHttpClient::get("/api/bootstrap?project_id=" + unknown.toString(QUuid::WithoutBraces), kAuth)});
        QVERIFY(RawHttpClient::body(asked.received)
                    .contains("\"activeWorkspaceID\":\"" + unknown.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
        QMutexLocker lock(&m_board->mutex);
        // Only the first two notes are compared, since the second request adds notes of its own
        // after them.
        QCOMPARE(
            m_board->calls.mid(0, 2), (QStringList {"workspaces", "tasks " + kProject.toString(QUuid::WithoutBraces)}));
    }

    void createTaskFillsTheSubmitter()
    {
        // The body's submitter IP and MAC must be replaced by what the server sees of the peer,
        // and its username by a non-blank header.
        const QByteArray body
            = R"({"description":"d","status":"backlog","submitterIP":"10.0.0.9","submitterMAC":"x","submitterUsername":"body"})";
        // The header value is trimmed, and the header name is matched without regard to case, as
        // the lower-case name below shows.
        QCOMPARE(
            RawHttpClient::body(
                send({RawHttpClient::post("/api/tasks", body, kAuth + "X-Submitter-Username:  ana \r\n")}).received),
            QByteArray("ok"));
        // A blank header leaves the body's username in place.
        QCOMPARE(RawHttpClient::body(
                     send({RawHttpClient::post("/api/tasks", body, kAuth + "x-submitter-username: \r\n")}).received),
            QByteArray("ok"));
        // The refused request is still stored by the board, making three in all.
        m_board->createResult = false;
        const Exchange refused = send({RawHttpClient::post("/api/tasks", body, kAuth)});
        QCOMPARE(RawHttpClient::status(refused.received), 422);
        QCOMPARE(RawHttpClient::body(refused.received),
            QByteArray("Task could not be created. Check project_id and workspace selection."));
        QMutexLocker lock(&m_board->mutex);
        QCOMPARE(m_board->created.size(), 3);
        QCOMPARE(m_board->created[0].submitterIP, std::optional<QString>("127.0.0.1"));
        QCOMPARE(m_board->created[0].submitterMAC, std::optional<QString>("aa:b:cc:d:ee:f"));
        QCOMPARE(m_board->created[0].submitterUsername, std::optional<QString>("ana"));
        QCOMPARE(m_board->created[1].submitterUsername, std::optional<QString>("body"));
        // The status text from the body is read into the enum.
        QCOMPARE(m_board->created[0].status, BL_TaskStatus::backlog);
    }

    void peerAddressText()
    {
        // An IPv4 address mapped into IPv6 comes out in its plain dotted form; other IPv6 text is
        // kept, and a null address gives nothing.
        QCOMPARE(LocalViewerListener::peerText(QHostAddress(QStringLiteral("::ffff:192.168.1.7"))),
            std::optional<QString>("192.168.1.7"));
        QCOMPARE(
            LocalViewerListener::peerText(QHostAddress(QStringLiteral("fe80::1"))), std::optional<QString>("fe80::1"));
        QCOMPARE(LocalViewerListener::peerText(QHostAddress()), std::nullopt);
    }

    void hostileClientsDoNotStopTheServer()
    {
        RawHttpClient::Options silent;
        silent.readTimeoutMs = 3000;
        QList<QFuture<Exchange>> hostile;
        // Silent and slow peers, more than the connection limit allows at once.
        for (int i = 0; i < 200; ++i)
            hostile.append(RawHttpClient::exchangeAsync(m_port, {"GET / HTTP/1.1\r\n"}, silent));
        RawHttpClient::Options halfClosed;
        halfClosed.halfCloseAfterSending = true;
        // Each round adds three peers in a fixed order: a half-closed partial request, garbage
        // bytes, and an encoded path without a token. The check loop below reads them back in this
        // order.
        for (int i = 0; i < 10; ++i) {
            hostile.append(RawHttpClient::exchangeAsync(m_port, {"GET /api/tasks HTTP/1.1\r\n"}, halfClosed));
            hostile.append(RawHttpClient::exchangeAsync(m_port, {"\x01\x02garbage\r\n\r\n"}));
            hostile.append(RawHttpClient::exchangeAsync(m_port, {RawHttpClient::get("/api/..%2Ftasks")}));
        }
        // Meanwhile a client with the token keeps working.
        for (int i = 0; i < 20; ++i) {
            // Each authorised create must be answered "ok" while the other peers hold their
            // connections.
            const Exchange answer = send({RawHttpClient::post(
                "/api/tasks", R"({"description":"t)" + QByteArray::number(i) + R"(","status":"queued"})", kAuth)});
            QCOMPARE(RawHttpClient::body(answer.received), QByteArray("ok"));
        }
        for (QFuture<Exchange> &future : hostile)
            future.waitForFinished();
        // Starts past the 200 silent peers, whose answers are not checked, and steps by the three
        // peers added per round.
        for (qsizetype i = 200; i < hostile.size(); i += 3) {
            // A peer that stops sending mid-request is answered all the same.
            QCOMPARE(RawHttpClient::status(hostile[i].result().received), 400);
            QCOMPARE(RawHttpClient::status(hostile[i + 1].result().received), 400);
            QCOMPARE(RawHttpClient::status(hostile[i + 2].result().received), 401);
        }
        // After all that, the server still serves the page, and exactly the 20 authorised creates
        // reached the board.
        QCOMPARE(RawHttpClient::status(send({RawHttpClient::get("/")}).received), 200);
        QMutexLocker lock(&m_board->mutex);
        QCOMPARE(m_board->created.size(), 20);
    }

    void connectionLimitHoldsFurtherPeersBack()
    {
        LocalTaskViewerServer::Options options;
        options.handlers = std::make_shared<StubHandlers>();
        options.page = "<html>page</html>";
        options.requestDeadlineMs = 600;
        // With room for only two connections, the two silent peers fill the server.
        options.maxConnections = 2;
        LocalTaskViewerServer server(std::move(options));
        QVERIFY(server.start(0));
        const quint16 port = *server.boundPort();
        // Both idle peers are connected (in the listen queue, ahead of the
        // third) before the third comes.
        std::atomic<int> connected {0};
        RawHttpClient::Options silent;
        silent.connectedCount = &connected;
        QList<QFuture<Exchange>> idle {RawHttpClient::exchangeAsync(port, {"GET / HTTP/1.1\r\n"}, silent),
            RawHttpClient::exchangeAsync(port, {"GET / HTTP/1.1\r\n"}, silent)};
        // Waits until both are connected before the third peer starts.
        QVERIFY(TestSupport::waitUntil([&] { return connected.load() == 2; }));
        QElapsedTimer timer;
        timer.start();
        // Waits in the backlog until the deadline frees a place, then is served.
        const Exchange third = RawHttpClient::exchange(port, {RawHttpClient::get("/")});
        QCOMPARE(RawHttpClient::status(third.received), 200);
        // 300 ms is half the 600 ms deadline, which leaves room for the time spent before the
        // timer started.
        QVERIFY(timer.elapsed() >= 300);
        for (QFuture<Exchange> &future : idle) {
            future.waitForFinished();
            // The idle peers are closed at their deadline with no answer.
            QVERIFY(future.result().received.isEmpty());
        }
    }

    void handlerFuturesFinishingElsewhere()
    {
        // Handlers whose futures finish on other threads, some without a
        // value: every request is answered, with the fallback where needed.
        LocalTaskViewerServer::Options options;
        options.accessToken = kToken;
        std::atomic<int> calls {0};
        options.handlers = std::make_shared<WorkspacesFrom>([&calls] {
            // Every fifth call returns the future of a promise that is started and then destroyed
            // unfinished, which Qt cancels; the other calls run on the global thread pool.
            if (++calls % 5 == 0) {
                // Ends without a value, as when the application state goes away.
                QPromise<QList<WorkspaceSummary>> dropped;
                dropped.start();
                return dropped.future();
            }
            return QtConcurrent::run([] {
                return QList<WorkspaceSummary> {WorkspaceSummary {kProject, "One", 1, 0, 0, 0, 0}};
            });
        });
        LocalTaskViewerServer server(std::move(options));
        QVERIFY(server.start(0));
        const quint16 port = *server.boundPort();
        // Clients on threads of their own: the handlers take the shared pool.
        const std::vector<QList<Exchange>> answers = workspacesFromEightClients(port, 60);
        int full = 0;
        for (const QList<Exchange> &list : answers) {
            for (const Exchange &answer : list) {
                QCOMPARE(RawHttpClient::status(answer.received), 200);
                const QByteArray body = RawHttpClient::body(answer.received);
                // A future that ends without a value is answered with the fallback empty list,
                // still with status 200.
                QVERIFY(body == "[]" || body.contains(kProject.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
                full += body != "[]";
            }
        }
        // 8 clients × 60 requests = 480 calls. Every fifth call, 96 in all, has no value, so 384
        // answers carry the workspace.
        QCOMPARE(calls.load(), 480);
        QCOMPARE(full, 480 - 480 / 5);
    }

    void followedFutureGivesItsValueOnceWhenItEndsMeanwhile()
    {
        // Taken up just as another thread ends it: the value (or the fallback,
        // for a future whose producer went away) arrives once, in order.
        QObject context;
        constexpr int rounds = 3000;
        QList<int> delivered;
        // With the 4 passed here, the check below expects every round with round % 4 == 3 to bring
        // the fallback -1, and every other round its own number.
        TestSupport::takeUpFuturesEndingMeanwhile(rounds, 4, [&](int, QFuture<int> future) {
            LocalViewerFutures::whenDone(future, -1, &context, [&](int value) { delivered.append(value); });
        });
        QVERIFY(TestSupport::waitUntil([&] { return delivered.size() >= rounds; }));
        // Draining lets any second delivery still queued on the main thread reach the count.
        TestSupport::drainMainThread();
        // Exactly `rounds` values in round order, so none came twice or out of turn.
        QCOMPARE(delivered.size(), rounds);
        for (int round = 0; round < rounds; ++round)
            QCOMPARE(delivered.at(round), round % 4 == 3 ? -1 : round);
    }

    void handlerFuturesEndingWhileTheyAreTakenUp()
    {
        // A handler's future is taken up while the thread that ends it may
        // still be at work: every second call returns it once it counts as
        // finished, the others at once. Each request is answered once, with
        // the value of its own call.
        LocalTaskViewerServer::Options options;
        options.accessToken = kToken;
        std::atomic<int> calls {0};
        options.handlers = std::make_shared<WorkspacesFrom>([&calls] {
            const int call = ++calls;
            // Held by a shared_ptr that the detached thread also owns, so the promise lives until
            // that thread has finished it.
            auto promise = std::make_shared<QPromise<QList<WorkspaceSummary>>>();
            QFuture<QList<WorkspaceSummary>> future = promise->future();
            promise->start();
            std::thread([promise, call] {
                // The backlog count carries the call number, so each answer shows which call it
                // came from.
                promise->addResult(QList<WorkspaceSummary> {WorkspaceSummary {kProject, "One", call, 0, 0, 0, 0}});
                promise->finish();
            }).detach();
            // Even calls wait for the other thread and return a finished future; odd calls return
            // at once, while that thread may still be running.
            if (call % 2 == 0)
                future.waitForFinished();
            return future;
        });
        LocalTaskViewerServer server(std::move(options));
        QVERIFY(server.start(0));
        const quint16 port = *server.boundPort();
        const std::vector<QList<Exchange>> answers = workspacesFromEightClients(port, 250);
        // 8 clients × 250 requests = 2000 calls.
        QCOMPARE(calls.load(), 2000);
        QSet<int> backlogs;
        for (const QList<Exchange> &list : answers) {
            for (const Exchange &answer : list) {
                QCOMPARE(RawHttpClient::status(answer.received), 200);
                const QJsonArray body = QJsonDocument::fromJson(RawHttpClient::body(answer.received)).array();
                QCOMPARE(body.size(), 1);
                backlogs.insert(body.at(0).toObject().value(QStringLiteral("backlog")).toInt());
            }
        }
        QCOMPARE(backlogs.size(), 2000); // each call answered its own request
    }

    void largeAnswerReachesAHalfClosedPeerWhole()
    {
        // Larger than a socket takes at once, so the answer goes out in parts.
        QByteArray page(8 * 1024 * 1024, 'x');
        // The first six bytes become "<html>"; the rest of the 8 MiB stays 'x'.
        page.replace(0, 6, "<html>");
        LocalTaskViewerServer::Options options;
        options.handlers = std::make_shared<StubHandlers>();
        options.page = page;
        LocalTaskViewerServer server(std::move(options));
        QVERIFY(server.start(0));
        RawHttpClient::Options halfClosed;
        halfClosed.halfCloseAfterSending = true;
        QList<QFuture<Exchange>> readers;
        // Four readers at once, each half-closing after its request, must each get the whole page
        // and then the close.
        for (int i = 0; i < 4; ++i)
            readers.append(RawHttpClient::exchangeAsync(*server.boundPort(), {"GET / HTTP/1.1\r\n\r\n"}, halfClosed));
        for (QFuture<Exchange> &reader : readers) {
            reader.waitForFinished();
            QCOMPARE(RawHttpClient::status(reader.result().received), 200);
            // Compared whole, so a lost or repeated part fails.
            QVERIFY(RawHttpClient::body(reader.result().received) == page);
            QVERIFY(reader.result().closedByServer);
        }
    }

    void startAndStop()
    {
        int stops = 0;
        LocalTaskViewerServer::Options options;
        options.handlers = std::make_shared<StubHandlers>();
        options.onStopped = [&stops] { ++stops; };
        LocalTaskViewerServer server(std::move(options));
        // There is no listener before the first start.
        QVERIFY(!server.hasListener());
        QVERIFY(!server.start(m_port)); // taken by the fixture's server
        // A failed start leaves no bound port.
        QVERIFY(!server.boundPort());
        QVERIFY(server.start(0));
        const quint16 port = *server.boundPort();
        QVERIFY(server.start(1)); // already running: the port is ignored
        QCOMPARE(*server.boundPort(), port);
        server.stop();
        // The callback must have run by the time stop returns, and the port is cleared.
        QVERIFY(stops >= 1);
        QVERIFY(!server.boundPort());
        // Connections to the old port are retried for up to 30 s, until one fails.
        QTRY_VERIFY_WITH_TIMEOUT(!RawHttpClient::exchange(port, {"GET / HTTP/1.1\r\n\r\n"}).connected, 30000);
        QVERIFY(server.start(0)); // a stopped server starts again
    }
};

QTEST_GUILESS_MAIN(TestLocalViewerServer)
#include "tst_localviewerserver.moc"
