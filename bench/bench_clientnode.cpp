// The client node's window while its main node answers with far more than a
// real one sends: the real program, as a client node of the scripted main
// node under tests/fixtures/node, on a virtual X display. For each answer
// (100,000 workspaces; 385,000 tasks whose ids collide in Qt's own UUID
// hash; 20,000 such tasks on every sync; a valid answer of about 50 MB with
// random ids; then an ordinary one) the window is pinged as a window manager
// does (_NET_WM_PING, one ping every 20 ms) while the program reads the
// answer and syncs twice more; a ping waits for the main thread, so the
// slowest answer is the longest stall. Goal: no stall over 100 ms.
// Beside it, the bare window of the start-up benchmark is pinged the same
// way at the same time: what its pings wait is the display's and the
// machine's share, which no program's window answers faster than.
// Run under a display, e.g.:
//   xvfb-run -a -s '-screen 0 1600x1000x24' build/release/bench/bench_clientnode
#include "BenchGoal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// Waits until `done` holds, for at most `limitMs`.
template<typename Done> bool waitFor(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The first visible window of a started process ("" when none appears).
QString windowOf(const QProcess &process)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
            QString::number(process.processId())});
    search.waitForFinished(120000);
    return QString::fromLatin1(search.readAllStandardOutput()).split(u'\n').value(0).trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_clientnode needs a display (xvfb-run)\n");
        return 1;
    }
    QTemporaryDir root;
    const QString base = root.path();
    for (const char *folder : {"home", "config/com.tessaron.app", "data", "cache", "main"})
        QDir().mkpath(base + u'/' + QLatin1String(folder));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + base + QStringLiteral("/no-sound"));
    writeFile(base + QStringLiteral("/home/.zshrc"), "");

    QProcess mainNode;
    mainNode.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mainNode.start(QStringLiteral("python3"),
        {QStringLiteral(TESSARON_FIXTURES_DIR "/node/scripted_main_node.py"), base + QStringLiteral("/main")});
    const QString portFile = base + QStringLiteral("/main/port");
    if (!waitFor([&] { return !readFile(portFile).isEmpty(); }, 10000)) {
        std::fprintf(stderr, "the scripted main node did not start\n");
        return 1;
    }
    writeFile(base + QStringLiteral("/config/com.tessaron.app/settings.json"),
        QStringLiteral(R"({"tessaron.nodeType.v1": "clientNode", "tessaron.clientNode.host.v1": "127.0.0.1",)"
                       R"( "tessaron.clientNode.port.v1": %1})")
            .arg(readFile(portFile).trimmed())
            .toUtf8());

    // The bare window first, so that the program's window lies over it.
    QProcess bare;
    bare.setProcessEnvironment(environment);
    bare.setStandardOutputFile(QProcess::nullDevice());
    bare.setStandardErrorFile(QProcess::nullDevice());
    bare.start(QStringLiteral(STARTUP_FLOOR_BINARY), {});
    const QString bareWindow = bare.waitForStarted() ? windowOf(bare) : QString();
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setStandardOutputFile(base + QStringLiteral("/log"));
    program.setStandardErrorFile(base + QStringLiteral("/log"), QIODevice::Append);
    program.start(QStringLiteral(TESSARON_BINARY), {});
    if (!program.waitForStarted()) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const QString window = windowOf(program);
    if (bareWindow.isEmpty() || window.isEmpty()) {
        std::fprintf(stderr, "no window appeared\n");
        return 1;
    }

    const QString served = base + QStringLiteral("/main/served");
    const auto servedCount = [&](const QString &name) { return int(readFile(served).split(u'\n').count(name)); };
    if (!waitFor([&] { return servedCount(QStringLiteral("normal")) >= 1; }, 60000)) {
        std::fprintf(stderr, "the client node never synced\n");
        return 1;
    }

    const struct
    {
        const char *name;
        const char *what;
    } answers[] = {{"workspaces", "100,000 workspaces"}, {"colliding", "385,000 colliding tasks"},
        {"colliding-20k", "20,000 colliding tasks per sync"}, {"big", "a 50 MB answer"},
        {"normal", "an ordinary answer after them"}};
    int failures = 0;
    for (const auto &answer : answers) {
        const QString name = QString::fromLatin1(answer.name);
        const int before = servedCount(name);
        writeFile(base + QStringLiteral("/main/scenario"), answer.name);
        if (!waitFor([&] { return servedCount(name) >= before + 1; }, 120000)) {
            std::fprintf(stderr, "the main node did not send '%s'\n", answer.name);
            return 1;
        }
        QProcess pinger;
        QProcess barePinger;
        pinger.start(QStringLiteral(TESSARON_PING_WINDOW), {window, QStringLiteral("12")});
        barePinger.start(QStringLiteral(TESSARON_PING_WINDOW), {bareWindow, QStringLiteral("12")});
        const bool synced = waitFor([&] { return servedCount(name) >= before + 3; }, 60000);
        pinger.waitForFinished(30000);
        barePinger.waitForFinished(30000);
        const QString output = QString::fromLatin1(pinger.readAllStandardOutput()).trimmed();
        const QString bareOutput = QString::fromLatin1(barePinger.readAllStandardOutput()).trimmed();
        std::printf("%-34s %s, %s; the bare window beside it: %s\n", answer.what, qPrintable(output),
            synced ? "synced twice more" : "did NOT sync twice more within 60 s", qPrintable(bareOutput));
        failures += synced ? 0 : 1;
        // "pings N worst W ms"; anything else measured nothing, which meets no goal.
        bool counted = false;
        bool read = false;
        const int pings = output.section(u' ', 1, 1).toInt(&counted);
        const double worst = output.section(u' ', 3, 3).toDouble(&read);
        if (output.startsWith(QStringLiteral("pings ")) && counted && read && pings > 0)
            BenchGoal::reportBelow(std::string("client node longest stall, ") + answer.what, worst, 100, "ms");
        else
            BenchGoal::report(std::string("client node longest stall, ") + answer.what,
                "not measured (the ping tool said \"" + output.toStdString() + "\")", "< 100 ms", false);
    }
    program.terminate();
    program.waitForFinished(15000);
    bare.kill();
    bare.waitForFinished();
    mainNode.kill();
    mainNode.waitForFinished();
    return failures ? 1 : 0;
}
