/*
 * Builds a headless application state on a temporary HOME, fills its first project with board
 * tasks and artifacts, and starts the local task viewer so tests can reach it over HTTP. The
 * constructor runs bootstrap to its end and makes the first project's root a git repository. It
 * then adds tasks through addTask, which creates each one in backlog and afterwards rewrites its
 * status in the store. Logs, the patch file and diff metadata are written to the paths that the
 * state's own services report. m_ok becomes true only if the viewer is running at the end, and
 * port, token and shareLink read the live server each time.
 */
#include "MainNodeDriver.h"

#include "core/board/TaskBoardStore.h"
#include "core/model/BL_TaskGitDiff.h"
#include "core/model/UserNotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// Grants authorization at once and completes each add with no error, calling each handler
// synchronously inside the call.
class SilentNotificationCenter final : public UserNotificationCenter
{
public:
    void requestAuthorization(AuthorizationHandler done) override { done(true, std::nullopt); }
    void add(const UserNotificationRequest &, AddHandler done) override { done(std::nullopt); }
};

// Wraps the task in a coroutine that sets a flag after the inner task ends, then turns the main
// event loop through waitUntil for up to 30 seconds. It returns false on time-out. `running` holds
// the wrapper task object while the loop turns.
bool runToEnd(QCoro::Task<> task)
{
    bool done = false;
    auto wrapper = [](QCoro::Task<> inner, bool *finished) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
    };
    auto running = wrapper(std::move(task), &done);
    return TestSupport::waitUntil([&] { return done; }, 30000);
}

// Runs git with -C folder and waits at most 20 seconds; the output and the exit status are
// ignored.
void git(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("git"), QStringList {QStringLiteral("-C"), folder} + arguments);
    process.waitForFinished(20000);
}

} // namespace

// A task title with HTML tags, an ampersand and a script element, which tests compare against what
// the viewer serves.
const QString MainNodeDriver::kMarkupTitle = QStringLiteral("<b>Bold</b> & <script>alert(1)</script> title");

MainNodeDriver::MainNodeDriver(Options options)
{
    AppStateOptions stateOptions;
    stateOptions.dataDirectory = m_home.path() + QStringLiteral("/appdata");
    stateOptions.standardDefaults = &m_standardDefaults;
    stateOptions.legacyDefaults = &m_legacy;
    stateOptions.notificationCenter = std::make_unique<SilentNotificationCenter>();
    stateOptions.notificationOutput = [](const QString &) {};
    m_state = std::make_unique<AppState>(
        m_defaults, std::make_unique<BrimlockSessionTerminator>(), std::move(stateOptions));
    // If bootstrap times out or yields no project, the driver stays not ok and every ID stays
    // null.
    if (!runToEnd(m_state->bootstrap()) || m_state->projects().isEmpty())
        return;
    m_workspaceID = m_state->projects().first().id;
    const QString root = m_state->projects().first().rootPath;
    // The workspace root is made a git repository before any task is added.
    git(root, {QStringLiteral("init"), QStringLiteral("-q")});

    m_markupTaskID = addTask(kMarkupTitle, BL_TaskStatus::backlog);
    addTask(QStringLiteral("Queued: write the release notes"), BL_TaskStatus::queued);
    addTask(QStringLiteral("In progress: index the docs"), BL_TaskStatus::inProgress);
    const QUuid withURL = addTask(QStringLiteral("Completed: preview the site"), BL_TaskStatus::completed);
    // The completed task gets output data whose stdout holds a loopback address with a token query
    // item. Its stdout log names the same address without that item.
    m_state->taskStore(m_workspaceID)->updateTask(withURL, [](BL_Task &task) {
        task.outputData = QByteArray("{\"command\":\"serve\",\"exitCode\":0,\"stdout\":\"Serving on "
                                     "http://127.0.0.1:8080/preview?token=s3cret&page=2\",\"stderr\":\"\"}");
    });
    writeLog(withURL, "Build finished.\nServing on http://127.0.0.1:8080/preview\n");

    m_readyDiffTaskID = addTask(QStringLiteral("Completed: fix the parser"), BL_TaskStatus::completed);
    // The patch is written at the path the checkpoint service gives for this task. The summary
    // counts (1 added, 1 removed, 1 file) match its single changed line.
    const TaskGitCheckpointService service = m_state->taskGitCheckpointService();
    const QString patchPath = service.patchFilePath(m_workspaceID, m_readyDiffTaskID);
    QDir().mkpath(QFileInfo(patchPath).path());
    QFile patch(patchPath);
    if (patch.open(QIODevice::WriteOnly))
        patch.write("diff --git a/parser.cpp b/parser.cpp\n--- a/parser.cpp\n+++ b/parser.cpp\n@@ -1,2 +1,2 @@\n"
                    "-int parse();\n+int parse(const char *text);\n");
    patch.close();
    BL_TaskGitDiffArtifact ready;
    ready.state = BL_TaskGitDiffState::ready;
    ready.diffFilePath = patchPath;
    ready.summary = BL_TaskGitDiffSummary {};
    ready.summary->linesAdded = 1;
    ready.summary->linesRemoved = 1;
    ready.summary->filesChanged = 1;
    // encode receives the task's current metadata along with the artifact, and its result replaces
    // that metadata.
    m_state->taskStore(m_workspaceID)->updateTask(m_readyDiffTaskID, [&](BL_Task &task) {
        task.metadata = BL_TaskGitDiffArtifact::encode(ready, task.metadata);
    });

    // This failed task's diff artifact is pending and carries no file path and no summary.
    const QUuid pending = addTask(QStringLiteral("Failed: migrate the store"), BL_TaskStatus::failed);
    BL_TaskGitDiffArtifact pendingDiff;
    pendingDiff.state = BL_TaskGitDiffState::pending;
    m_state->taskStore(m_workspaceID)->updateTask(pending, [&](BL_Task &task) {
        task.metadata = BL_TaskGitDiffArtifact::encode(pendingDiff, task.metadata);
    });

    // Each extra task gets a log of at least extraLogBytes. Lines are appended whole, so the last
    // one can overshoot. Each line holds its starting byte offset and three non-ASCII bytes. For
    // example, extraLogBytes 10 stops after the first line "step 0 ok …\n", which is 14 bytes.
    for (int i = 0; i < options.extraTasks; ++i) {
        const QUuid id = addTask(QStringLiteral("Extra task %1").arg(i + 1), BL_TaskStatus::backlog);
        if (options.extraLogBytes > 0) {
            QByteArray log;
            log.reserve(options.extraLogBytes);
            while (log.size() < options.extraLogBytes)
                log += "step " + QByteArray::number(log.size()) + " ok \xe2\x9c\x93\n";
            writeLog(id, log);
        }
    }

    // Port and token sources are set only when the options give them; otherwise the viewer options
    // keep their default sources.
    LocalViewerOptions viewer;
    if (options.port != 0)
        viewer.portSource = [port = options.port] { return port; };
    if (!options.token.isEmpty())
        viewer.tokenSource = [token = options.token] { return token; };
    m_state->setLocalViewerOptions(viewer);
    m_state->ensureLocalTaskViewerServerStarted();
    // ok is true only if the server reports running once the start call returns.
    m_ok = m_state->isLocalTaskViewerRunning();
    if (m_ok)
        qInfo("main node serving %s", qPrintable(shareLink().toString()));
}

MainNodeDriver::~MainNodeDriver() = default;

// boundPort is optional. The result is 0 when there is no state, no server or no bound port.
quint16 MainNodeDriver::port() const
{
    const LocalTaskViewerServer *server = m_state ? m_state->localTaskViewerServer() : nullptr;
    return server && server->boundPort() ? *server->boundPort() : 0;
}

QString MainNodeDriver::token() const
{
    const LocalTaskViewerServer *server = m_state ? m_state->localTaskViewerServer() : nullptr;
    return server ? server->accessToken() : QString();
}

QUrl MainNodeDriver::shareLink() const
{
    // The token goes into the query unchanged, without percent-encoding.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/?token=%2").arg(port()).arg(token()));
}

// Finds the new task by comparing the store's IDs before and after createTask, so duplicate titles
// cannot be confused. Each task is created in backlog, and the store update then sets the
// requested status. Returns a null QUuid if no new ID appears.
QUuid MainNodeDriver::addTask(const QString &title, BL_TaskStatus status)
{
    TaskCreationRequest request;
    request.projectID = m_workspaceID;
    request.title = title;
    request.acceptanceCriteria = title;
    request.priority = QStringLiteral("medium");
    request.sizeEstimate = QStringLiteral("M");
    request.initialStatus = BL_TaskStatus::backlog;
    const QList<QUuid> before = m_state->taskStore(m_workspaceID)->taskIDs();
    m_state->createTask(request);
    for (const QUuid &id : m_state->taskStore(m_workspaceID)->taskIDs()) {
        if (!before.contains(id)) {
            // Board only: no worker is started for the statuses set here.
            m_state->taskStore(m_workspaceID)->updateTask(id, [status](BL_Task &task) { task.status = status; });
            return id;
        }
    }
    return {};
}

void MainNodeDriver::writeLog(const QUuid &taskID, const QByteArray &bytes)
{
    // Writes the task's stdout log at the path the state's log writer gives, replacing earlier
    // content; if the file cannot be opened, nothing is written.
    const QString path = m_state->taskLogWriter().taskStdoutLogFilePath(m_workspaceID, taskID);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}
