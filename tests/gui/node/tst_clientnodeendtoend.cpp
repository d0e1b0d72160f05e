// A client node end to end on loopback: a real main node in a process of
// its own (its own HOME and event bus) serves a workspace with tasks; this
// test's application state, through the real main window, becomes its
// client from a pasted share link, mirrors it, sends board actions, rides
// out the main node's outage and switches back to its own workspaces, also
// after a restart in client-node mode.
#include "../shell/ShellFixture.h"
#include "core/common/UuidText.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/ClientNode.h"
#include "core/state/WebBridge.h"
#include "gui/node/NodeSettingsWidgetView.h"

#include "RawHttpClient.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>
#include <functional>
#include <optional>

namespace {

// The main node: the driver program on its own HOME.
class MainNodeProcess
{
public:
    ~MainNodeProcess() { stop(); }

    bool start(quint16 port = 0, const QString &token = QString())
    {
        // HOME and both XDG directories point into the temporary directory, so the main node's
        // settings and data never mix with this test process's own and go away with m_home.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/.local/share"));
        m_process.setProcessEnvironment(environment);
        // The driver's path is a compile-time string macro; the port argument is always passed,
        // and the token only when one is given.
        m_process.setProgram(QStringLiteral(TESSARON_MAIN_NODE_DRIVER));
        QStringList arguments {QStringLiteral("--port"), QString::number(port)};
        // With no token no --token argument is passed, and the token in use is read back from the
        // READY line like the port.
        if (!token.isEmpty())
            arguments << QStringLiteral("--token") << token;
        m_process.setArguments(arguments);
        // Separate channels keep stderr out of the stdout text parsed below; stderr is only read
        // to explain a failed start.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray output;
        // Reads stdout piece by piece until the first newline arrives or the process has exited,
        // for at most 60 seconds; the result is not checked because the parse below rejects
        // anything short of a full READY line.
        TestSupport::waitUntil(
            [&] {
                output += m_process.readAllStandardOutput();
                return output.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            60000);
        // The expected line is four words, "READY <port> <token> <workspace id>", so "READY 40123
        // abc <uuid>" gives port 40123; any other shape, including an early exit with no output,
        // logs both channels and fails the start.
        const QList<QByteArray> words = output.trimmed().split(' ');
        if (words.size() != 4 || words[0] != "READY") {
            qWarning("the main node said: %s %s", output.constData(), m_process.readAllStandardError().constData());
            return false;
        }
        // toUInt yields 0 for text that is not a number, and a port of 0 makes start return false.
        this->port = quint16(words[1].toUInt());
        this->token = QString::fromLatin1(words[2]);
        workspaceID = QUuid(QString::fromLatin1(words[3]));
        return this->port != 0;
    }

    // The process is killed outright, not asked to stop, which is how the outage is staged;
    // waiting for it to finish keeps a later start on the same port from overlapping the old
    // process.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    // The share link carries port and token in the query, which is the pasted form the settings
    // page splits into host, port and token.
    QUrl shareLink() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/?token=%2").arg(port).arg(token)); }

    // The main node's own board, read through its interface.
    std::optional<LocalViewer::BootstrapResponse> board()
    {
        // The workspace id goes lowercased into the query next to the token; a body that does not
        // parse, as from a node that is no longer running, gives nullopt.
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/bootstrap?project_id=%2&token=%3")
                                         .arg(port)
                                         .arg(UuidText::lower(workspaceID), token)));
        QNetworkReply *reply = m_network.get(request);
        TestSupport::waitUntil([&] { return reply->isFinished(); }, 10000);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        Result<LocalViewer::BootstrapResponse> answer = LocalViewer::BootstrapResponse::read(body);
        if (!answer)
            return std::nullopt;
        return std::move(answer).value();
    }

    // Maps each task id on the main node's board to its status word, or is empty when the board
    // cannot be read.
    QHash<QUuid, QString> statuses()
    {
        QHash<QUuid, QString> found;
        if (const auto answer = board())
            for (const LocalViewer::TaskSummary &task : answer->tasks)
                found.insert(task.id, task.status);
        return found;
    }

    // Empty when the board cannot be read, the task is not on it, or it has no conversation data.
    QByteArray conversation(const QUuid &taskID)
    {
        if (const auto answer = board())
            for (const LocalViewer::TaskSummary &task : answer->tasks)
                if (task.id == taskID)
                    return task.taskConversationData.value_or(QByteArray());
        return {};
    }

    // The task in full, as the main node's detail route gives it.
    std::optional<LocalViewer::TaskDetailResponse> detail(const QUuid &taskID)
    {
        // Both ids are lowercased into the query; the reply body is parsed as a JSON object and
        // fromJson decides whether it yields a detail.
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/api/task-details?project_id=%2&task_id=%3&token=%4")
                     .arg(port)
                     .arg(UuidText::lower(workspaceID), UuidText::lower(taskID), token)));
        QNetworkReply *reply = m_network.get(request);
        TestSupport::waitUntil([&] { return reply->isFinished(); }, 10000);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return LocalViewer::TaskDetailResponse::fromJson(QJsonDocument::fromJson(body).object());
    }

    // The first task whose title matches exactly; the tests poll this until a task they asked for
    // appears.
    std::optional<QUuid> taskTitled(const QString &title)
    {
        if (const auto answer = board())
            for (const LocalViewer::TaskSummary &task : answer->tasks)
                if (task.title == title)
                    return task.id;
        return std::nullopt;
    }

    // Filled in by start and kept after stop, so the outage test can restart the node on the same
    // port and token.
    quint16 port = 0;
    QString token;
    QUuid workspaceID;

private:
    // Members are destroyed in reverse order, so the process object goes before its HOME
    // directory.
    QTemporaryDir m_home;
    QProcess m_process;
    QNetworkAccessManager m_network;
};

// The mirrored board of a workspace as id to status word.
QHash<QUuid, QString> mirrored(AppState &state, const QUuid &workspaceID)
{
    // Reads the client's board store for the workspace and is empty while there is no store, as
    // before the first sync; it is compared as a whole hash with the main node's statuses, so the
    // raw status words must match the main node's words.
    QHash<QUuid, QString> found;
    if (const TaskBoardStore *store = state.taskStore(workspaceID))
        for (const BL_Task &task : store->taskByID())
            found.insert(task.blID, rawValue(task.status));
    return found;
}

} // namespace

class TestClientNodeEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void clientNodeOnLoopback()
    {
        // Declared before the shell, so the window and application state are destroyed before the
        // main node is killed.
        MainNodeProcess mainNode;
        QVERIFY2(mainNode.start(), "the main node did not start");

        ShellFixture shell;
        shell.open();
        AppState &firstState = *shell.appState;
        const QList<BL_Workspace> own = firstState.projects();
        // A fresh fixture has exactly one own workspace; its list, id and store pointer are kept
        // to prove that leaving client-node mode brings back the very same objects.
        QCOMPARE(own.size(), 1);
        const QUuid ownID = own.first().id;
        TaskBoardStore *ownBoard = firstState.taskStore(ownID);

        // Settings, client node, the pasted share link, save.
        auto *row = shell.find<QWidget>(QStringLiteral("widgetRow_settings"));
        QVERIFY(row);
        QTest::mouseClick(row, Qt::LeftButton);
        ShellFixture::settle();
        auto *page = shell.find<NodeSettingsWidgetView>(QStringLiteral("nodeSettingsPage"));
        QVERIFY(page && page->isVisible());
        // The whole share link goes into the host field and the port field is emptied, so the save
        // has to take host, port and token from the link itself.
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("nodeModeClientNode")), Qt::LeftButton);
        auto *host = page->findChild<QLineEdit *>(QStringLiteral("clientNodeHostField"));
        host->setText(mainNode.shareLink().toString());
        // A typed port would take precedence over the link's, so the field is emptied.
        page->findChild<QLineEdit *>(QStringLiteral("clientNodePortField"))->clear();
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("saveConnectionButton")), Qt::LeftButton);
        QVERIFY(firstState.isClientNodeMode());
        // The saved token is the one taken from the link's query.
        QCOMPARE(firstState.clientNode().clientNodeAccessToken(), mainNode.token);

        // The mirror matches the main node's board within a few seconds.
        const QUuid remote = mainNode.workspaceID;
        const QHash<QUuid, QString> served = mainNode.statuses();
        // The driver's workspace holds at least six tasks, among them an in-progress and a backlog
        // task that are picked from this snapshot below.
        QVERIFY(served.size() >= 6);
        // On timeout the failure message shows the client's last sync error, if there is one.
        QVERIFY2(TestSupport::waitUntil([&] { return mirrored(firstState, remote) == served; }, 15000),
            qPrintable(firstState.clientNode().clientNodeSyncError().value_or(QStringLiteral("no error"))));
        // In client-node mode the project list holds only the mirrored workspace, whose root path
        // uses the main-node scheme instead of a folder.
        QCOMPARE(firstState.projects().size(), 1);
        QVERIFY(firstState.projects().first().rootPath.startsWith(QStringLiteral("main-node://")));
        auto *lastSync = page->findChild<QLabel *>(QStringLiteral("clientNodeLastSync"));
        QVERIFY(lastSync->isVisible() && lastSync->text().startsWith(QStringLiteral("Last sync: ")));

        // Board actions change the main node's board and come back through
        // the next sync.
        TaskCreationRequest create;
        // A task created against the remote workspace id must appear on the main node first and
        // then come back through a sync into the mirror.
        create.projectID = remote;
        create.title = QStringLiteral("Made on the client");
        create.initialStatus = BL_TaskStatus::backlog;
        firstState.createTask(create);
        std::optional<QUuid> created;
        // The id is assigned inside the lambda so it can be used after the wait.
        QVERIFY(TestSupport::waitUntil([&] { return (created = mainNode.taskTitled(create.title)).has_value(); }));
        auto agree = [&] { return mirrored(firstState, remote) == mainNode.statuses(); };
        QVERIFY(TestSupport::waitUntil(agree, 15000));
        QCOMPARE(mirrored(firstState, remote).value(*created), QStringLiteral("backlog"));

        // Moving the task to completed follows the same path: the main node's status changes
        // first, then the mirror agrees again.
        firstState.moveTask(*created, BL_TaskStatus::completed, remote);
        QVERIFY(TestSupport::waitUntil([&] { return mainNode.statuses().value(*created) == "completed"; }));
        QVERIFY(TestSupport::waitUntil(agree, 15000));

        // Takes an in-progress task from the snapshot, the last one found if there are several.
        QUuid running;
        for (auto it = served.cbegin(); it != served.cend(); ++it)
            if (it.value() == QStringLiteral("in_progress"))
                running = it.key();
        QVERIFY(!running.isNull());
        // The main node has no agent tool to end the session with: its task
        // records the request (and the failed kill) and stays in progress.
        firstState.cancelRunningTask(running, remote, QStringLiteral("task-menu"));
        // The text the main node writes into the conversation on a cancel request; it can take up
        // to 20 seconds to show up there.
        const QByteArray requested = "Cancellation requested by user.";
        QVERIFY(TestSupport::waitUntil([&] { return mainNode.conversation(running).contains(requested); }, 20000));
        // The same text has to reach the mirrored task's conversation data through a sync.
        QVERIFY(TestSupport::waitUntil(
            [&] {
                const TaskBoardStore *store = firstState.taskStore(remote);
                const auto task = store ? store->task(running) : std::nullopt;
                return task && task->taskConversationData.contains(requested);
            },
            15000));
        // Cleared here so that the check after clearing done tasks only sees errors from the
        // delete and the clear.
        firstState.setLastErrorMessage(std::nullopt);

        // A backlog task from the first snapshot, not the one created above, which has since been
        // completed.
        QUuid backlog;
        for (auto it = served.cbegin(); it != served.cend(); ++it)
            if (it.value() == QStringLiteral("backlog"))
                backlog = it.key();
        firstState.deleteTask(backlog, remote);
        QVERIFY(TestSupport::waitUntil([&] { return !mainNode.statuses().contains(backlog); }));
        QVERIFY(TestSupport::waitUntil(agree, 15000));

        // Clearing done tasks must drop every completed and failed task on the main node; the
        // non-empty check keeps an unreadable board from counting as cleared.
        firstState.clearDoneTasks(remote);
        QVERIFY(TestSupport::waitUntil([&] {
            const auto now = mainNode.statuses();
            return !now.isEmpty() && !now.values().contains("completed") && !now.values().contains("failed");
        }));
        QVERIFY(TestSupport::waitUntil(agree, 15000));
        QVERIFY(!firstState.lastErrorMessage());

        // The main node goes away: the red line, and the timer backs off.
        const quint16 port = mainNode.port;
        const QString token = mainNode.token;
        mainNode.stop();
        auto *error = page->findChild<QLabel *>(QStringLiteral("clientNodeSyncError"));
        QVERIFY(TestSupport::waitUntil([&] { return error->isVisible(); }, 20000));
        QVERIFY2(error->text().startsWith(QStringLiteral("Main-node sync failed: ")), qPrintable(error->text()));
        // Two or more failures show that the retries continue, and a next-allowed time later than
        // now shows that the schedule backs off.
        QVERIFY(TestSupport::waitUntil([&] { return firstState.clientNode().schedule().failureCount() >= 2; }, 30000));
        QVERIFY(firstState.clientNode().schedule().nextAllowedAt() > firstState.clock().now());
        QCOMPARE(firstState.projects().size(), 1); // the mirror stays as it was

        // Back on the same port and token: the sync recovers by itself.
        QVERIFY2(mainNode.start(port, token), "the main node did not come back");
        // Recovery means the red line is hidden and the failure count is back to 0; 40 seconds
        // leaves room for the back-off delay.
        QVERIFY(TestSupport::waitUntil(
            [&] { return !error->isVisible() && firstState.clientNode().schedule().failureCount() == 0; }, 40000));
        // The workspace id is the one the restarted node reported, and the mirror must agree with
        // its board again.
        QVERIFY(TestSupport::waitUntil(
            [&] { return firstState.taskStore(mainNode.workspaceID) && agreeWith(firstState, mainNode); }, 15000));

        // Back to the own workspaces: the very same objects.
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("nodeModeMainNode")), Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(!firstState.isClientNodeMode());
        QCOMPARE(firstState.projects(), own);
        QCOMPARE(firstState.taskStore(ownID), ownBoard);
        QVERIFY(firstState.hasWatcher(ownID));

        // Client node again, then a restart in client-node mode, then off.
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("nodeModeClientNode")), Qt::LeftButton);
        // Waits for the mirror to exist, so the restart begins from a running client node.
        QVERIFY(TestSupport::waitUntil([&] { return firstState.taskStore(mainNode.workspaceID) != nullptr; }, 15000));
        // The window goes before the state it was built on, and the main thread is drained before
        // the fixture opens a new pair.
        shell.window.reset();
        shell.appState.reset();
        TestSupport::drainMainThread();
        // The same fixture opens again, so the new state starts in client-node mode without any
        // click and has no store for the own workspace.
        shell.open();
        AppState &restarted = *shell.appState;
        QVERIFY(restarted.isClientNodeMode());
        QVERIFY(TestSupport::waitUntil([&] { return restarted.taskStore(mainNode.workspaceID) != nullptr; }, 15000));
        QVERIFY(!restarted.taskStore(ownID));
        // Leaving the mode directly through the client node must bring back the own workspace with
        // its store and watcher.
        restarted.clientNode().setClientNodeModeEnabled(false);
        ShellFixture::settle();
        QCOMPARE(restarted.projects().size(), 1);
        QCOMPARE(restarted.projects().first().id, ownID);
        QVERIFY(restarted.taskStore(ownID));
        QVERIFY(restarted.hasWatcher(ownID));
    }

    // A peer of the client node's own board server: its new task and its
    // delegation reach the main node, as a move always did. And the
    // composer's title, criteria and description arrive whole.
    void aClientNodesBoardServerAndComposerReachTheMainNode()
    {
        // Needs a running main node and a client node whose own board server is up; the helper
        // below provides the second.
        MainNodeProcess mainNode;
        QVERIFY2(mainNode.start(), "the main node did not start");
        ShellFixture shell;
        MainWindow &window = shell.open();
        AppState &client = *shell.appState;
        const auto post = clientNodeWithBoardServer(client, mainNode);
        QVERIFY(post);
        const QUuid remote = mainNode.workspaceID;
        // A JSON fragment with the remote project id, shared by both posts below.
        const QByteArray ids = "\"projectID\":\"" + UuidText::lower(remote).toUtf8() + "\"";
        // The peer sends only a description, and the test then expects a main-node task titled
        // with that same text.
        const QByteArray created
            = (*post)("/api/tasks", "{" + ids + ",\"description\":\"Sent to the client\",\"status\":\"backlog\"}");
        QCOMPARE(RawHttpClient::status(created), 200);
        std::optional<QUuid> peerTask;
        QVERIFY(TestSupport::waitUntil(
            [&] { return (peerTask = mainNode.taskTitled(QStringLiteral("Sent to the client"))).has_value(); }));
        // The delegation names the peer as its source, and the main node's conversation for that
        // task must record it.
        const QByteArray delegated = (*post)("/api/delegate",
            "{" + ids + ",\"taskID\":\"" + UuidText::lower(*peerTask).toUtf8() + "\",\"source\":\"peer-of-client\"}");
        QCOMPARE(RawHttpClient::status(delegated), 200);
        QVERIFY(TestSupport::waitUntil(
            [&] { return mainNode.conversation(*peerTask).contains("(source: peer-of-client)"); }, 15000));
        // Neither peer request may leave an error in the window.
        QVERIFY(!client.lastErrorMessage());

        // The composer, with and without a description.
        struct Draft
        {
            QString title;
            QString criteria;
            QString description;
        };
        // One draft has a description and one has none, to check that an empty description is left
        // out and not sent empty.
        const Draft drafts[] = {
            {QStringLiteral("Client title with description"), QStringLiteral("Both boards show this title"),
                QStringLiteral("The details for the agent")},
            {QStringLiteral("Client title only"), QStringLiteral("The criteria stay"), QString()},
        };
        for (const Draft &draft : drafts) {
            // Setting a composer context opens the composer sheet for the remote workspace, which
            // shell.dialog then finds.
            window.state().setTaskComposerContext(
                TaskComposerContext {QUuid::createUuid(), remote, QStringLiteral("Remote"), BL_TaskStatus::backlog});
            QWidget *sheet = shell.dialog(QStringLiteral("taskComposerSheet"));
            QVERIFY(sheet);
            QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle")), draft.title);
            sheet->findChild<QPlainTextEdit *>(QStringLiteral("taskComposerAcceptanceCriteria"))
                ->setPlainText(draft.criteria);
            sheet->findChild<QPlainTextEdit *>(QStringLiteral("taskComposerDescription"))
                ->setPlainText(draft.description);
            // Low priority is chosen so that the main node's metadata can be checked for it below.
            shell.click(sheet, QStringLiteral("taskComposerPriorityLow"));
            shell.click(sheet, QStringLiteral("taskComposerCreate"));

            std::optional<QUuid> made;
            QVERIFY2(TestSupport::waitUntil([&] { return (made = mainNode.taskTitled(draft.title)).has_value(); }),
                qPrintable(draft.title));
            // The detail's input JSON holds what the composer sent, field by field.
            const auto detail = mainNode.detail(*made);
            QVERIFY(detail);
            const QJsonObject input = QJsonDocument::fromJson(detail->inputJSON.toUtf8()).object();
            QCOMPARE(input.value("title").toString(), draft.title);
            QCOMPARE(input.value("acceptance_criteria").toString(), draft.criteria);
            QCOMPARE(input.value("description").toString(), draft.description);
            // Without a description the key is absent altogether, not present as an empty string.
            QCOMPARE(input.contains("description"), !draft.description.isEmpty());
            const QJsonObject metadata = QJsonDocument::fromJson(detail->metadataJSON.toUtf8()).object();
            QCOMPARE(metadata.value("priority").toString(), QStringLiteral("low"));
            // The mirror shows the same title once it has synced.
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    const TaskBoardStore *store = client.taskStore(remote);
                    const auto task = store ? store->task(*made) : std::nullopt;
                    return task && WebBridge::extractTitle(*task) == draft.title;
                },
                15000));
        }
        QVERIFY(!client.lastErrorMessage());
    }

    // A peer's create or delegation is answered once the main node answered
    // the client node: "ok" when it took it; with the main node gone the
    // peer hears the refusal, and the window says why.
    void aClientNodesBoardServerAnswersWhatTheMainNodeAnswered_data()
    {
        // Each row gives the route, the JSON fields that follow the project id, and the refusal
        // text expected once the main node is gone.
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("create") << QByteArray("/api/tasks")
                                << QByteArray(",\"description\":\"Peer task\",\"status\":\"backlog\"")
                                << QByteArray("Task could not be created. Check project_id and workspace selection.");
        // The delegation names a freshly made task id, and the first post still expects "ok" from
        // the main node.
        QTest::newRow("delegate") << QByteArray("/api/delegate")
                                  << ",\"taskID\":\"" + UuidText::lower(QUuid::createUuid()).toUtf8() + "\""
                                  << QByteArray("Task could not be delegated on the main node.");
    }

    void aClientNodesBoardServerAnswersWhatTheMainNodeAnswered()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, fields);
        QFETCH(QByteArray, refusal);
        MainNodeProcess mainNode;
        QVERIFY2(mainNode.start(), "the main node did not start");
        ShellFixture shell;
        shell.open();
        AppState &client = *shell.appState;
        const auto post = clientNodeWithBoardServer(client, mainNode);
        QVERIFY(post);
        // The body is the project id followed by the row's fields, for example
        // {"projectID":"<id>","description":"Peer task","status":"backlog"}.
        const QByteArray body
            = "{\"projectID\":\"" + UuidText::lower(mainNode.workspaceID).toUtf8() + "\"" + fields + "}";

        // While the main node runs, the peer gets 200 with the body "ok" and the window shows no
        // error.
        const QByteArray taken = (*post)(path, body);
        QCOMPARE(RawHttpClient::status(taken), 200);
        QCOMPARE(RawHttpClient::body(taken), QByteArray("ok"));
        QVERIFY(!client.lastErrorMessage());

        // With the main node stopped, the same post must get 422 with the row's refusal, and the
        // window error must begin with "Main-node request failed".
        mainNode.stop();
        const QByteArray refused = (*post)(path, body);
        QCOMPARE(RawHttpClient::status(refused), 422);
        QCOMPARE(RawHttpClient::body(refused), refusal);
        QVERIFY(client.lastErrorMessage());
        QVERIFY2(client.lastErrorMessage()->startsWith(QStringLiteral("Main-node request failed")),
            qPrintable(*client.lastErrorMessage()));
    }

private:
    using Post = std::function<QByteArray(const QByteArray &path, const QByteArray &body)>;

    // Starts the state's board server, makes it a client node of the main
    // node and waits for the first sync; gives a peer's POST to that server
    // (the answer in full), or nothing when a step failed.
    static std::optional<Post> clientNodeWithBoardServer(AppState &client, MainNodeProcess &mainNode)
    {
        // The board server must be running before the client-node mode starts; if it is not, the
        // helper gives nothing.
        client.ensureLocalTaskViewerServerStarted();
        if (!client.isLocalTaskViewerRunning())
            return std::nullopt;
        // The bound port and access token are what a peer needs to reach this server.
        const quint16 ownPort = *client.localTaskViewerServer()->boundPort();
        // A raw header line ending in CRLF, handed to RawHttpClient as it stands.
        const QByteArray auth
            = "Authorization: Bearer " + client.localTaskViewerServer()->accessToken().toUtf8() + "\r\n";
        // The connection is set with a plain host, port and token before the mode is enabled, and
        // the first sync has to make the mirror agree within 15 seconds.
        client.clientNode().updateClientNodeConnection(QStringLiteral("127.0.0.1"), mainNode.port, mainNode.token);
        client.clientNode().setClientNodeModeEnabled(true);
        if (!TestSupport::waitUntil([&] { return agreeWith(client, mainNode); }, 15000))
            return std::nullopt;
        // The handlers answer on this thread: its loop turns meanwhile.
        return [ownPort, auth](const QByteArray &path, const QByteArray &body) {
            QFuture<RawHttpClient::Exchange> exchange
                = RawHttpClient::exchangeAsync(ownPort, {RawHttpClient::post(QString::fromLatin1(path), body, auth)});
            TestSupport::waitUntil([&] { return exchange.isFinished(); }, 30000);
            return exchange.isFinished() ? exchange.result().received : QByteArray();
        };
    }

    // True when the client's mirror of the main node's workspace equals the main node's statuses,
    // id for id.
    static bool agreeWith(AppState &state, MainNodeProcess &mainNode)
    {
        return mirrored(state, mainNode.workspaceID) == mainNode.statuses();
    }
};

QTEST_MAIN(TestClientNodeEndToEnd)
#include "tst_clientnodeendtoend.moc"
