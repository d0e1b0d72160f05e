// The terminal's speed, through the bridge and our terminal library in a
// shown widget (offscreen). Each case is one function in the table at the
// end; `bench_terminal [case…]` runs some of them, no argument runs all.
//
//   throughput  `seq 1 200000`: the time the program took, the time from
//               the session's start until its last line is on screen, and
//               the longest stall of the main thread (the gap between two
//               turns of a 2 ms timer) with the events that filled it.
//               Goals: on screen within 2 s, no stall over 16 ms, and ahead
//               of xterm (needs the xterm case in the same run).
//   interrupt   `yes` in an interactive shell, then Ctrl+C: the time until the
//               shell's prompt is on screen. Goal: under 0.5 s.
//   xterm       `seq 1 200000` in xterm on the X display (run it under
//               xvfb-run; xterm is installed by scripts/install-deps), in its
//               default font and in ours: the time seq took there, its floor.
//   fallback    the process fallback's command line on hostile output (NUL
//               bytes, binary files, an endless stream stopped by Stop): the
//               longest stall of each and how long Stop took. Goals: no stall
//               over 50 ms, the first time such output is shown in the
//               process and after; Stop within a second.
//
// Every goal is printed at the end as a GOAL line with PASS or MISS and the
// machine's load (bench/BenchGoal.h); the load is printed at the start as well.

#include "BenchGoal.h"
#include "core/platform/SettingsStore.h"
#include "core/terminal/FallbackCommandRunner.h"
#include "core/terminal/tessaron_ghostty_bridge.h"
#include "gui/shell/CommandLinePanel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

QTextStream out(stdout);
constexpr int kRounds = 3;

// The goals met or missed, printed together at the end.
struct Goal
{
    std::string name; // unique across the benchmarks, without a colon
    bool met;
    QString figures;
    std::string goal;
};
std::vector<Goal> g_goals;

void goal(const std::string &name, bool met, const QString &figures, const std::string &goalText)
{
    g_goals.push_back({name, met, figures, goalText});
}

QString machineLoad()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return QStringLiteral("%1 %2 %3 (1, 5, 15 min) on %4 cores")
        .arg(QString::fromLatin1(fields.value(0)), QString::fromLatin1(fields.value(1)),
            QString::fromLatin1(fields.value(2)))
        .arg(QThread::idealThreadCount());
}

qint64 median(std::vector<qint64> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The medians the xterm comparison needs, from the cases that measure them.
std::vector<qint64> g_ourSettled;
std::vector<qint64> g_xtermSeq; // one median per look

// Times every event the application delivers while a round runs, so the
// longest stall can be told apart: which events filled it, and how long each
// took.
struct EventSpan
{
    qint64 startUs, lengthUs;
    int type;
    const char *receiver;
};

class TimedApplication final : public QApplication
{
public:
    using QApplication::QApplication;
    const QElapsedTimer *clock = nullptr; // set while a round runs
    std::vector<EventSpan> spans;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!clock || m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        const qint64 start = clock->nsecsElapsed();
        const int type = event->type(); // the event may be gone afterwards
        const char *name = receiver->metaObject()->className();
        const bool result = QApplication::notify(receiver, event);
        const qint64 length = clock->nsecsElapsed() - start;
        --m_depth;
        if (length > 300'000)
            spans.push_back({start / 1000, length / 1000, type, name});
        return result;
    }

private:
    int m_depth = 0;
};

TimedApplication *g_app = nullptr;

struct Host
{
    bool finished = false;
    tessaron_ghostty_host interface(QWidget *view)
    {
        tessaron_ghostty_host host {};
        host.view = view;
        host.context = this;
        host.did_finish_command = [](void *context, bool, int64_t) { static_cast<Host *>(context)->finished = true; };
        return host;
    }
};

QString visibleText(tessaron_ghostty_session *session)
{
    char *text = tessaron_ghostty_session_copy_visible_text(session);
    const QString result = text ? QString::fromUtf8(text) : QString();
    free(text);
    return result;
}

void wait(qint64 ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A terminal of 1000 x 600 pixels in a shown widget, running `command`.
class Terminal
{
public:
    explicit Terminal(const QByteArray &command)
    {
        // As in the program, the terminal is a widget in a window that was on
        // screen before it: one window for all rounds, shown and painted once.
        static QWidget *window = [] {
            auto *shown = new QWidget;
            shown->resize(1000, 600);
            shown->show();
            wait(200);
            shown->repaint();
            return shown;
        }();
        m_view.setParent(window);
        m_view.setGeometry(0, 0, 1000, 600);
        m_view.show();
        wait(200);
        m_interface = m_host.interface(&m_view);
        const tessaron_ghostty_session_options options {nullptr, command.constData(), nullptr, nullptr, 0, 1.0};
        char error[512];
        m_started.start();
        m_session
            = tessaron_ghostty_session_create(&m_interface, &options, TESSARON_TERM_LIBRARY_PATH, error, sizeof error);
        if (!m_session) {
            out << "no session: " << error << Qt::endl;
            ::exit(1);
        }
        tessaron_ghostty_session_set_size(m_session, 1000, 600);
        // The terminal's first frame, as it appears: what streams after it is
        // measured.
        m_view.repaint();
    }
    ~Terminal() { tessaron_ghostty_session_destroy(m_session); }
    tessaron_ghostty_session *session() const { return m_session; }
    bool finished() const { return m_host.finished; }
    QString text() const { return visibleText(m_session); }
    // Since the session (and its program) started.
    qint64 sinceStart() const { return m_started.elapsed(); }

private:
    QWidget m_view;
    Host m_host;
    tessaron_ghostty_host m_interface {};
    tessaron_ghostty_session *m_session = nullptr;
    QElapsedTimer m_started;
};

// A `seq 1 200000` that writes its own run time (ns) into a file.
QByteArray timedSeq(const QString &file)
{
    return QStringLiteral("a=$(date +%s%N); seq 1 200000; b=$(date +%s%N); echo $((b-a)) > '%1'").arg(file).toUtf8();
}

qint64 readMs(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().trimmed().toLongLong() / 1'000'000;
}

void throughput()
{
    qint64 worstStall = 0, worstSettled = 0;
    for (int round = 0; round < kRounds; ++round) {
        QTemporaryDir folder;
        const QString ran = folder.filePath(QStringLiteral("ran"));
        QElapsedTimer clock;
        clock.start();
        Terminal terminal(timedSeq(ran));
        g_app->clock = &clock;
        g_app->spans.clear();
        qint64 last = clock.elapsed(), longestStall = 0, stallAt = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (now - last > longestStall) {
                longestStall = now - last;
                stallAt = now;
            }
            last = now;
        });
        beat.start(2);
        while (
            !(terminal.finished() && terminal.text().contains(QStringLiteral("\n200000"))) && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const qint64 settled = terminal.sinceStart();
        beat.stop();
        g_ourSettled.push_back(terminal.finished() ? settled : 30000);
        worstSettled = std::max(worstSettled, terminal.finished() ? settled : 30000);
        worstStall = std::max(worstStall, longestStall);
        out << "throughput round " << round + 1 << ": seq ran " << readMs(ran) << " ms, last line on screen after "
            << settled << " ms, longest main-thread stall " << longestStall << " ms"
            << (terminal.finished() ? "" : " (did not finish)") << Qt::endl;
        // What filled the longest stall: the events over 0.3 ms in it.
        for (const EventSpan &span : g_app->spans) {
            if (span.startUs / 1000 >= stallAt - longestStall - 1 && span.startUs / 1000 <= stallAt) {
                out << "  in it at " << span.startUs / 1000 << " ms: event " << span.type << " to " << span.receiver
                    << ", " << span.lengthUs << " us" << Qt::endl;
            }
        }
        g_app->clock = nullptr;
    }
    goal("terminal throughput, the last line of seq 1 200000 on screen", worstSettled < 2000,
        QStringLiteral("worst %1 ms of %2 rounds").arg(worstSettled).arg(kRounds), "< 2000 ms");
    goal("terminal throughput, longest main-thread stall", worstStall <= 16,
        QStringLiteral("worst %1 ms").arg(worstStall), "<= 16 ms");
}

void interrupt()
{
    qint64 worst = 0;
    for (int round = 0; round < kRounds; ++round) {
        Terminal terminal("PS1='prompt-back> ' exec sh -i");
        QElapsedTimer clock;
        clock.start();
        while (!terminal.text().contains(QStringLiteral("prompt-back>")) && clock.elapsed() < 10000)
            wait(10);
        tessaron_ghostty_session_send_text(terminal.session(), "yes\r");
        wait(1500); // the flood fills every buffer on its way
        tessaron_ghostty_session_send_text(terminal.session(), "\x03");
        clock.restart();
        // The prompt is back when it is the screen's last line.
        auto promptShown = [&] {
            QString text = terminal.text();
            while (text.endsWith(u'\n'))
                text.chop(1);
            return text.mid(text.lastIndexOf(u'\n') + 1).startsWith(QStringLiteral("prompt-back>"));
        };
        while (!promptShown() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const qint64 latency = clock.elapsed();
        worst = std::max(worst, latency);
        out << "interrupt round " << round + 1 << ": prompt on screen " << latency << " ms after Ctrl+C under `yes`"
            << (promptShown() ? "" : " (never)") << Qt::endl;
    }
    goal("terminal interrupt, the prompt back after Ctrl+C under yes", worst < 500,
        QStringLiteral("worst %1 ms of %2 rounds").arg(worst).arg(kRounds), "< 500 ms");
}

void xterm()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    if (program.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        out << "xterm: not run (needs xterm and an X display, e.g. under xvfb-run)" << Qt::endl;
        return;
    }
    g_xtermSeq.clear();
    // Its own default (bitmap) font, and the same size as our terminal:
    // 1000 x 600 pixels in JetBrains Mono at 12 points.
    const std::vector<std::pair<QString, QStringList>> looks = {
        {QStringLiteral("default font"), {QStringLiteral("-geometry"), QStringLiteral("100x33")}},
        {QStringLiteral("JetBrains Mono 12"),
            {QStringLiteral("-geometry"), QStringLiteral("100x33"), QStringLiteral("-fa"),
                QStringLiteral("JetBrains Mono"), QStringLiteral("-fs"), QStringLiteral("12")}},
    };
    for (const auto &[look, arguments] : looks) {
        std::vector<qint64> seqTimes;
        for (int round = 0; round < kRounds; ++round) {
            QTemporaryDir folder;
            const QString ran = folder.filePath(QStringLiteral("ran"));
            QProcess xterm;
            QElapsedTimer clock;
            clock.start();
            xterm.start(program,
                arguments
                    + QStringList {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                        QString::fromUtf8(timedSeq(ran))});
            xterm.waitForFinished(60000);
            const qint64 seqMs = readMs(ran);
            if (seqMs >= 0)
                seqTimes.push_back(seqMs);
            out << "xterm (" << look << ") round " << round + 1 << ": seq ran " << seqMs << " ms, xterm exited after "
                << clock.elapsed() << " ms" << Qt::endl;
        }
        if (!seqTimes.empty())
            g_xtermSeq.push_back(median(seqTimes));
    }
}

// The process fallback's command line on hostile output, shown offscreen
// through the real runner and its pane: 3 MB of NUL bytes (one line of three
// million characters) and 10.6 MB of binary file content, then an endless
// binary stream stopped by the Stop button. Prints the longest main-thread
// stall while each streams (and the events that filled it), and how long
// Stop took until the run had ended.
// Goals: no stall over 50 ms; Stop ends the run within a second.
void fallback()
{
    TimedApplication &app = *g_app;
    // A home of its own, so the login shell reads no start-up files of the user's.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // Binary content: the Qt libraries' bytes, cut to 10.6 MB.
    const QString binary = home.filePath(QStringLiteral("binary"));
    {
        QFile file(binary);
        if (!file.open(QIODevice::WriteOnly))
            return;
        const QDir libraries(QStringLiteral("/usr/lib/x86_64-linux-gnu"));
        for (const QString &name : libraries.entryList({QStringLiteral("libQt6*.so.6")}, QDir::Files, QDir::Name)) {
            QFile library(libraries.filePath(name));
            if (file.size() < 10'600'000 && library.open(QIODevice::ReadOnly))
                file.write(library.read(10'600'000 - file.size()));
        }
        if (file.size() < 10'600'000) {
            out << "fallback: not enough library bytes for the binary input" << Qt::endl;
            return;
        }
    }
    struct Case
    {
        const char *name;
        QString command;
        bool stop;
    };
    const QList<Case> cases {
        {"3 MB of NUL bytes", QStringLiteral("head -c 3000000 /dev/zero"), false},
        {"10.6 MB of binary file content", QStringLiteral("cat ") + binary, false},
        {"endless binary content, Stop after 2 s",
            QStringLiteral("while :; do cat ") + binary + QStringLiteral("; done"), true},
    };
    MemorySettingsStore settings;
    FallbackCommandRunner runner(settings);
    const BL_Workspace workspace {QUuid::createUuid(), std::nullopt, QStringLiteral("w"), home.path(), {}, {}};
    CommandLinePanel panel(runner);
    panel.resize(1000, 420);
    panel.bind(workspace.id, home.path(), QStringLiteral("the embedded terminal is off"));
    panel.show();
    auto *stopButton = panel.findChild<QPushButton *>(QStringLiteral("commandLineStopButton"));
    // Twice over: the first pass includes the one-time costs (the pane's
    // first layout, the font lookups for the scripts binary bytes decode
    // to), the second shows the steady state.
    qint64 worstStall[3] = {0, 0, 0}, worstStop = 0;
    for (int pass = 1; pass <= 2; ++pass)
        for (const Case &round : cases) {
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 200)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QElapsedTimer clock;
            clock.start();
            app.clock = &clock;
            app.spans.clear();
            qint64 last = 0, longestStall = 0, stallAt = 0, stopAt = -1, stoppedAfter = -1;
            QTimer beat;
            beat.setTimerType(Qt::PreciseTimer);
            QObject::connect(&beat, &QTimer::timeout, [&] {
                const qint64 now = clock.elapsed();
                if (now - last > longestStall) {
                    longestStall = now - last;
                    stallAt = now;
                }
                last = now;
                if (round.stop && stopAt < 0 && now >= 2000) {
                    stopAt = now;
                    stopButton->click();
                }
            });
            beat.start(2);
            runner.setInput(workspace.id, round.command);
            runner.runIntegratedCommand(workspace);
            while (runner.isRunning(workspace.id) && clock.elapsed() < 600'000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            const qint64 ended = clock.elapsed();
            if (stopAt >= 0)
                stoppedAfter = ended - stopAt;
            beat.stop();
            app.clock = nullptr;
            out << "fallback, pass " << pass << ", " << round.name << ": ended after " << ended << " ms, "
                << runner.output(workspace.id).size() + runner.droppedOutputSize(workspace.id)
                << " characters, longest main-thread stall " << longestStall << " ms";
            if (round.stop)
                out << ", Stop took " << stoppedAfter << " ms";
            out << Qt::endl;
            worstStall[pass] = std::max(worstStall[pass], longestStall);
            if (round.stop)
                worstStop = std::max(worstStop, stoppedAfter < 0 ? 600'000 : stoppedAfter);
            for (const EventSpan &span : app.spans) {
                if (span.startUs / 1000 >= stallAt - longestStall - 1 && span.startUs / 1000 <= stallAt) {
                    out << "  in it at " << span.startUs / 1000 << " ms: event " << span.type << " to " << span.receiver
                        << ", " << span.lengthUs << " us" << Qt::endl;
                }
            }
        }
    goal("terminal fallback, longest main-thread stall on output of a kind shown the first time (pass 1)",
        worstStall[1] <= 50, QStringLiteral("worst %1 ms").arg(worstStall[1]), "<= 50 ms");
    goal("terminal fallback, longest main-thread stall on output shown before (pass 2)", worstStall[2] <= 50,
        QStringLiteral("worst %1 ms").arg(worstStall[2]), "<= 50 ms");
    goal("terminal fallback, Stop ending an endless stream", worstStop < 1000,
        QStringLiteral("worst %1 ms").arg(worstStop), "< 1000 ms");
}

} // namespace

int main(int argc, char **argv)
{
    // Our terminal paints offscreen; xterm, when asked for, uses the display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    g_app = &app;
    const std::vector<std::pair<QString, std::function<void()>>> cases = {
        {QStringLiteral("throughput"), throughput},
        {QStringLiteral("interrupt"), interrupt},
        {QStringLiteral("xterm"), xterm},
        {QStringLiteral("fallback"), fallback},
    };
    const QStringList chosen = app.arguments().mid(1);
    out << "machine load at the start: " << machineLoad() << Qt::endl;
    for (const auto &[name, run] : cases) {
        if (chosen.isEmpty() || chosen.contains(name))
            run();
    }
    if (!g_ourSettled.empty()) {
        // Ours from the session's start to its last line on screen; xterm's
        // floor is the time seq itself took there, in the faster of its looks.
        const qint64 ours = median(g_ourSettled);
        const qint64 xterm = g_xtermSeq.empty() ? -1 : *std::min_element(g_xtermSeq.begin(), g_xtermSeq.end());
        goal("terminal throughput against xterm on seq 1 200000",
            xterm > 0 && ours<xterm, xterm> 0 ? QStringLiteral("median %1 ms here, %2 ms in xterm (%3x)")
                                                    .arg(ours)
                                                    .arg(xterm)
                                                    .arg(double(xterm) / double(std::max<qint64>(ours, 1)), 0, 'f', 1)
                                              : QStringLiteral("xterm not run in this run"),
            "ahead of xterm");
    }
    out << "goals (machine load now: " << machineLoad() << "):" << Qt::endl;
    out.flush();
    for (const Goal &each : g_goals)
        BenchGoal::report(each.name, each.figures.toStdString(), each.goal, each.met);
    return 0;
}
