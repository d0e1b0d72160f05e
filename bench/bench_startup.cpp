// Start-up and idle memory of the real program over a home that holds 20
// workspaces of 30 tasks each: from launch to the first painted frame that
// shows the restored board (the active workspace's board with every card in
// view; the program says when on standard error), and the resident memory
// once it has been idle a while, each against its floor: `startup_floor
// --board`, a Qt Widgets window started the same way that reads the same
// workspaces and task rows from the same task database and shows a sidebar
// of rows with icons and text, a title and the column headers under a style
// sheet, launched in turn with the program in the same run. Beside them, for
// reference without a goal, the bare window (`startup_floor`). A last launch
// of the program with its start-up trace on shows where the time goes.
// With --preview each launch also opens the web preview once (Ctrl+L, as a
// user does) on a page this bench serves on 127.0.0.1, and measures the time
// until the page is asked for and the idle memory with the preview open.
// With --preview a task also runs meanwhile (the Brimlock stand-in answers
// after ten minutes), and the program's CPU share (100 = one core) is taken
// over 5 s three times: before the preview is opened, with it open, and
// after it was hidden again (Ctrl+P).
// Run under a display, e.g.:
//   xvfb-run -a -s '-screen 0 1600x1000x24' build/relwithdebinfo/bench/bench_startup [--preview]
#include "BenchGoal.h"
#include "core/platform/FolderBookmark.h"
#include "core/platform/SettingsStore.h"
#include "core/storage/ProjectBookmarkStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <memory>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// The line the program and its floors print on standard error when the page
// start-up chose is on screen, whole.
constexpr char kPaintedLine[] = "tessaron-startup-page-painted-ms ";

struct Sample
{
    double launchToPaintMs = 0; // measured here, from starting the process
    double insideMs = 0; // as the program measured it from main()
    double idleResidentMB = 0;
    double keyToPageRequestMs = 0; // --preview: Ctrl+L until the page is requested
    double idleTreeResidentMB = 0; // the program with its helper processes
    // --preview, a task running: the program's CPU share before the preview
    // was opened, with it open and after it was hidden (100 = one core).
    double cpuBefore = -1, cpuOpen = -1, cpuHidden = -1;
};

// The page the preview opens: a small local app on the default preview
// address (port 3000) when that port is free, else on a port of its own that
// is typed into the address bar.
class PreviewServer
{
public:
    PreviewServer()
    {
        if (!m_server.listen(QHostAddress::Any, 3000))
            m_server.listen(QHostAddress::LocalHost);
    }
    bool onDefaultAddress() const { return m_server.serverPort() == 3000; }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }
    // Answers what arrives; true once a page was asked for since `reset`.
    bool poll(int waitMs)
    {
        if (m_server.waitForNewConnection(waitMs))
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                m_sockets.append(socket);
        for (QTcpSocket *socket : std::as_const(m_sockets)) {
            socket->waitForReadyRead(0);
            const QByteArray request = socket->readAll();
            if (!request.startsWith("GET "))
                continue;
            m_requested = true;
            const QByteArray body = "<html><head><title>Preview</title></head><body style='background:#123'>"
                                    "<h1 style='color:#eee;font-family:sans-serif'>Local app</h1></body></html>";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->flush();
            socket->waitForBytesWritten(100);
            socket->disconnectFromHost();
        }
        return m_requested;
    }
    void reset()
    {
        qDeleteAll(m_sockets);
        m_sockets.clear();
        m_requested = false;
    }

private:
    QTcpServer m_server;
    QList<QTcpSocket *> m_sockets;
    bool m_requested = false;
};

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// Focuses the program's window, presses Ctrl+L and, when the page is not on
// the default address, types its address; waits for the page request.
bool openPreview(const QProcess &program, PreviewServer &server, Sample &sample)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
            QString::number(program.processId())});
    search.waitForFinished(10000);
    const QString window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').value(0).trimmed();
    if (window.isEmpty()) {
        std::fprintf(stderr, "no window to send Ctrl+L to\n");
        return false;
    }
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    server.reset();
    QElapsedTimer clock;
    clock.start();
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+l")});
    if (!server.onDefaultAddress()) {
        QThread::msleep(300);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("2"), server.address()});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    }
    while (clock.elapsed() < 20000) {
        if (server.poll(20)) {
            sample.keyToPageRequestMs = double(clock.nsecsElapsed()) / 1e6;
            return true;
        }
    }
    std::fprintf(stderr, "the preview never asked for the page\n");
    return false;
}

// CPU time of a process so far, in clock ticks (user and system).
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// The program's CPU share over the next `seconds` (100 = one core), while
// the preview's page is served.
double cpuShare(qint64 pid, int seconds, PreviewServer &server)
{
    const qint64 before = cpuTicks(pid);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000)
        server.poll(50);
    const double ticks = double(cpuTicks(pid) - before);
    return ticks / double(sysconf(_SC_CLK_TCK)) / (double(clock.nsecsElapsed()) / 1e9) * 100.0;
}

// Puts a task file into the first workspace and waits until the stand-in
// has been asked to work on it.
bool startTask(const QTemporaryDir &home)
{
    const QString tasks = home.path() + QStringLiteral("/data/com.tessaron.app/workspaces/playground/.brimlock/tasks");
    const QString invocations = home.path() + QStringLiteral("/standin/invocations.jsonl");
    QElapsedTimer clock;
    clock.start();
    while (!QDir(tasks).exists() && clock.elapsed() < 30000)
        QThread::msleep(100);
    QFile::remove(invocations);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile file(tasks + u'/' + id + QStringLiteral(".json"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("{\"id\": \"" + id.toUtf8()
        + "\", \"status\": \"queued\", \"input_data\": {\"title\": \"Keep running\"}, "
          "\"created_at\": 1700000000, \"updated_at\": 1700000100}");
    file.close();
    while (clock.elapsed() < 60000) {
        QFile log(invocations);
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains("\"agent\""))
            return true;
        QThread::msleep(100);
    }
    std::fprintf(stderr, "the task was not handed to the agent\n");
    return false;
}

double residentMegabytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// The program and every process it started (the web engine's helpers).
double residentTreeMegabytes(qint64 pid)
{
    double total = std::max(0.0, residentMegabytes(pid));
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : children.readAll().split(' '))
            if (!child.trimmed().isEmpty())
                total += residentTreeMegabytes(child.trimmed().toLongLong());
    }
    return total;
}

// The program's data folder in the bench's home.
QString dataFolder(const QTemporaryDir &home)
{
    return home.path() + QStringLiteral("/data/com.tessaron.app");
}

// `workspaces` remembered workspace folders, each with `tasks` task files
// (backlog, completed and failed: nothing that would start an agent), as a
// user's earlier imports leave them. The program's first launch takes the
// task files into its task database.
bool fillHome(const QTemporaryDir &home, int workspaces, int tasks)
{
    MemorySettingsStore settings;
    ProjectBookmarkStore bookmarks(settings, dataFolder(home));
    const char *const statuses[] = {"backlog", "backlog", "completed", "completed", "completed", "failed"};
    for (int w = 0; w < workspaces; ++w) {
        const QString name = QStringLiteral("service-%1").arg(w + 1, 2, 10, QLatin1Char('0'));
        const QString folder = home.path() + QStringLiteral("/projects/") + name;
        const QString taskFolder = folder + QStringLiteral("/.brimlock/tasks");
        if (!QDir().mkpath(taskFolder))
            return false;
        for (int t = 0; t < tasks; ++t) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            QFile file(taskFolder + u'/' + id + QStringLiteral(".json"));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            const qint64 created = 1700000000 + qint64(w) * 100000 + qint64(t) * 600;
            file.write(QStringLiteral(R"({"id": "%1", "status": "%2", "input_data": {"title": "%3 task %4: )"
                                      R"(tidy the request handlers and their tests", "prompt": "Work on %3."}, )"
                                      R"("created_at": %5, "updated_at": %6})")
                           .arg(id, QLatin1String(statuses[t % std::size(statuses)]), name)
                           .arg(t + 1)
                           .arg(created)
                           .arg(created + 300)
                           .toUtf8());
        }
        const auto bookmark = FolderBookmark::create(folder);
        if (!bookmark)
            return false;
        bookmarks.save(*bookmark, QUuid::createUuid(), name, folder, 4);
    }
    return true;
}

bool runOnce(const QString &binary, const QTemporaryDir &home, Sample &sample, int idleSeconds, PreviewServer *preview,
    const QStringList &arguments = {}, const QStringList &extraEnvironment = {}, QByteArray *errorOutput = nullptr)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *sub : {"home", "config", "data", "cache", "state"})
        QDir(home.path()).mkpath(QLatin1String(sub));
    environment.insert(QStringLiteral("HOME"), home.path() + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state"));
    environment.insert(QStringLiteral("TESSARON_STARTUP_PROBE"), QStringLiteral("1"));
    for (const QString &setting : extraEnvironment)
        environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    // As root the web engine's sandbox cannot start (as in scripts/run).
    if (preview && geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    if (preview) {
        // The Brimlock stand-in, answering a task's agent after ten minutes.
        const QString bin = home.path() + QStringLiteral("/home/.brimlock/bin");
        QDir().mkpath(bin);
        QFile::remove(bin + QStringLiteral("/brimlock"));
        QFile::copy(QStringLiteral(TESSARON_FIXTURES_DIR "/brimlock/brimlock"), bin + QStringLiteral("/brimlock"));
        QFile(bin + QStringLiteral("/brimlock"))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir(home.path()).mkpath(QStringLiteral("standin"));
        QFile scenario(home.path() + QStringLiteral("/standin/scenario.json"));
        if (scenario.open(QIODevice::WriteOnly))
            scenario.write(R"({"agent": {"*": {"sleep": 600, "text": "done"}}})");
        environment.insert(QStringLiteral("BRIMLOCK_STANDIN_DIR"), home.path() + QStringLiteral("/standin"));
    }
    // A desktop session has a session bus; without one the bus library tries
    // to launch its own, which is not what a user starting the program waits for.
    if (!environment.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")))
        std::fprintf(stderr, "note: no session bus; run under dbus-run-session for desktop figures\n");

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    // The painted line comes on standard error: wait on that channel, so
    // that the wait ends when it arrives and not at the next 50 ms poll.
    program.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    program.start(binary, arguments);
    if (!program.waitForStarted(5000))
        return false;
    QByteArray errors;
    while (clock.elapsed() < 20000) {
        program.waitForReadyRead(50);
        errors += program.readAllStandardError();
        const qsizetype at = errors.indexOf(kPaintedLine);
        if (at >= 0 && errors.indexOf('\n', at) > at) {
            sample.launchToPaintMs = double(clock.nsecsElapsed()) / 1e6;
            const QByteArray line = errors.mid(at, errors.indexOf('\n', at) - at);
            sample.insideMs = line.split(' ').last().toDouble();
            break;
        }
        if (program.state() == QProcess::NotRunning)
            break;
    }
    if (sample.launchToPaintMs == 0) {
        std::fprintf(stderr, "no painted page reported:\n%s\n", errors.constData());
        program.kill();
        program.waitForFinished();
        return false;
    }
    if (preview) {
        // Let start-up settle as a user would before opening the preview,
        // with a task under way.
        QThread::sleep(1);
        if (!startTask(home)) {
            program.kill();
            program.waitForFinished();
            return false;
        }
        QThread::sleep(1);
        sample.cpuBefore = cpuShare(program.processId(), 5, *preview);
        if (!openPreview(program, *preview, sample)) {
            program.kill();
            program.waitForFinished();
            return false;
        }
        // Serve what the page still asks for while it idles.
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < idleSeconds * 1000)
            preview->poll(50);
        sample.cpuOpen = cpuShare(program.processId(), 5, *preview);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+p")});
        preview->poll(1000);
        sample.cpuHidden = cpuShare(program.processId(), 5, *preview);
    } else {
        QThread::sleep(idleSeconds);
    }
    sample.idleResidentMB = residentMegabytes(program.processId());
    sample.idleTreeResidentMB = residentTreeMegabytes(program.processId());
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
    }
    if (errorOutput)
        *errorOutput = errors + program.readAllStandardError();
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const bool withPreview = application.arguments().contains(QStringLiteral("--preview"));
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs a display; run it under xvfb-run\n");
        return 2;
    }
    // The first launch on a home sets everything up (data folder, databases,
    // the tasks, with --preview the first workspace); it is shown, but the
    // goals are for the launches after.
    constexpr int runs = 6;
    constexpr int idleSeconds = 5;
    QTemporaryDir home;
    std::unique_ptr<PreviewServer> preview;
    if (withPreview) {
        preview = std::make_unique<PreviewServer>();
        std::printf("preview page at %s%s\n", qPrintable(preview->address()),
            preview->onDefaultAddress() ? " (the default preview address)" : " (typed into the address bar)");
    }
    const QString binary = QStringLiteral(TESSARON_BINARY);
    if (withPreview) {
        std::vector<double> paint, resident, opened, before, open, hidden;
        for (int i = 0; i < runs; ++i) {
            Sample sample;
            if (!runOnce(binary, home, sample, idleSeconds, preview.get()))
                return 1;
            std::printf("%s %d: launch to the board on screen %.0f ms (inside main %.0f ms), idle RSS %.1f MB",
                i == 0 ? "first launch" : "launch", i, sample.launchToPaintMs, sample.insideMs, sample.idleResidentMB);
            std::printf(", with helper processes %.1f MB, Ctrl+L to page request %.0f ms", sample.idleTreeResidentMB,
                sample.keyToPageRequestMs);
            std::printf(", CPU with a task running %.1f%% before the preview, %.1f%% with it open, %.1f%% hidden\n",
                sample.cpuBefore, sample.cpuOpen, sample.cpuHidden);
            before.push_back(sample.cpuBefore);
            open.push_back(sample.cpuOpen);
            hidden.push_back(sample.cpuHidden);
            resident.push_back(sample.idleResidentMB);
            if (i > 0) {
                paint.push_back(sample.launchToPaintMs);
                opened.push_back(sample.keyToPageRequestMs);
            }
        }
        // The preview's memory has no goal of its own; start-up keeps its goal.
        BenchGoal::reportBelow(
            "start-up with the preview, median launch to the board on screen", median(paint), 500, "ms");
        std::printf("median Ctrl+L to page request: %.0f ms\n", median(opened));
        std::printf("median CPU share with a task running (100 = one core): %.1f before the preview, %.1f with it "
                    "open, %.1f after it was hidden\n",
            median(before), median(open), median(hidden));
        std::printf("largest idle resident memory with the preview open: %.1f MB\n",
            *std::max_element(resident.begin(), resident.end()));
        return 0;
    }

    // The program and its floor in turn, so that both meet the same load;
    // the program's first launch takes the task files into its database and
    // is left out. Beside them, for reference, the bare window.
    constexpr int workspaces = 20;
    constexpr int tasksPerWorkspace = 30;
    if (!fillHome(home, workspaces, tasksPerWorkspace)) {
        std::fprintf(stderr, "could not fill the home\n");
        return 1;
    }
    std::printf("%d remembered workspaces of %d tasks each\n", workspaces, tasksPerWorkspace);
    const QString floorBinary = QStringLiteral(STARTUP_FLOOR_BINARY);
    std::vector<double> paint, resident, floorPaint, floorResident, barePaint, bareResident;
    for (int i = 0; i < runs; ++i) {
        Sample sample;
        if (!runOnce(binary, home, sample, idleSeconds, nullptr))
            return 1;
        Sample floor;
        QByteArray floorErrors;
        if (!runOnce(floorBinary, home, floor, idleSeconds, nullptr, {QStringLiteral("--board")}, {}, &floorErrors))
            return 1;
        Sample bare;
        if (!runOnce(floorBinary, home, bare, idleSeconds, nullptr))
            return 1;
        // What the floor read, from its own line.
        const qsizetype read = floorErrors.indexOf("startup_floor: ");
        const QByteArray readLine = read >= 0 ? floorErrors.mid(read + 15, floorErrors.indexOf('\n', read) - read - 15)
                                              : QByteArrayLiteral("nothing read");
        std::printf("%s %d: launch to the restored board on screen %.0f ms (inside main %.0f ms), idle RSS %.1f MB; "
                    "floor %.0f ms (inside main %.0f ms, %s), idle RSS %.1f MB; bare window %.0f ms, %.1f MB\n",
            i == 0 ? "first launch" : "launch", i, sample.launchToPaintMs, sample.insideMs, sample.idleResidentMB,
            floor.launchToPaintMs, floor.insideMs, readLine.constData(), floor.idleResidentMB, bare.launchToPaintMs,
            bare.idleResidentMB);
        std::fflush(stdout);
        if (i > 0) {
            paint.push_back(sample.launchToPaintMs);
            resident.push_back(sample.idleResidentMB);
            floorPaint.push_back(floor.launchToPaintMs);
            floorResident.push_back(floor.idleResidentMB);
        }
        barePaint.push_back(bare.launchToPaintMs);
        bareResident.push_back(bare.idleResidentMB);
    }
    BenchGoal::reportRatio("start-up, median launch to the restored board on screen against its floor",
        BenchGoal::median(paint), BenchGoal::median(floorPaint), 1.5, "ms");
    BenchGoal::reportRatio("start-up, median idle resident memory against its floor", BenchGoal::median(resident),
        BenchGoal::median(floorResident), 1.5, "MB");
    // No goal: what a window that draws nothing costs.
    std::printf("for reference, the bare window: launch to first paint %.1f ms, idle resident memory %.1f MB\n",
        BenchGoal::median(barePaint), BenchGoal::median(bareResident));

    // Where the time goes: one more launch with the program's start-up trace
    // and the steps of the launch sequence, each line with the seconds since
    // the process began.
    Sample traced;
    QByteArray trace;
    if (runOnce(binary, home, traced, 1, nullptr, {},
            {QStringLiteral("QT_LOGGING_RULES=tessaron.shell.debug=true;tessaron.state.debug=true"),
                QStringLiteral("QT_MESSAGE_PATTERN=%{time process} s %{category}: %{message}")},
            &trace)) {
        std::printf("where the time goes (one launch with the start-up trace on, %.0f ms to the board):\n",
            traced.launchToPaintMs);
        for (const QByteArray &line : trace.split('\n'))
            for (const char *step : {"start-up: ", "restored ", "prefetching ", "embedded terminal", kPaintedLine})
                if (line.contains(step)) {
                    std::printf("  %s\n", line.trimmed().constData());
                    break;
                }
    }
    return 0;
}
