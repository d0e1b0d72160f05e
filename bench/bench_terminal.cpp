// The terminal's speed, through the bridge and our terminal library in a
// shown widget (offscreen). Each case is one function in the table at the
// end; `bench_terminal [case…]` runs some of them, no argument runs all.
//
//   throughput  `seq 1 200000`: the time the program took, the time until its
//               last line is on screen, and the longest stall of the main
//               thread (the gap between two turns of a 2 ms timer) with the
//               events that filled it. Goals: settled in under 2 s, no stall
//               over 16 ms, and faster than xterm.
//   interrupt   `yes` in an interactive shell, then Ctrl+C: the time until the
//               shell's prompt is on screen. Goal: under 0.5 s.
//   xterm       `seq 1 200000` in xterm on the X display (when there is one
//               and xterm is installed), in its default font and in ours,
//               timed the same way, for comparison.
//   fallback    the process fallback's command line on hostile output (NUL
//               bytes, binary files, an endless stream stopped by Stop): the
//               longest stall of each and how long Stop took. Goals: no stall
//               over 50 ms, Stop within a second.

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
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

QTextStream out(stdout);
constexpr int kRounds = 3;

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
        m_view.resize(1000, 600);
        m_view.show();
        // A user's terminal is on screen before its output streams: let the
        // window be exposed and painted first.
        wait(200);
        m_interface = m_host.interface(&m_view);
        const tessaron_ghostty_session_options options {nullptr, command.constData(), nullptr, nullptr, 0, 1.0};
        char error[512];
        m_session
            = tessaron_ghostty_session_create(&m_interface, &options, TESSARON_TERM_LIBRARY_PATH, error, sizeof error);
        if (!m_session) {
            out << "no session: " << error << Qt::endl;
            ::exit(1);
        }
        tessaron_ghostty_session_set_size(m_session, 1000, 600);
    }
    ~Terminal() { tessaron_ghostty_session_destroy(m_session); }
    tessaron_ghostty_session *session() const { return m_session; }
    bool finished() const { return m_host.finished; }
    QString text() const { return visibleText(m_session); }

private:
    QWidget m_view;
    Host m_host;
    tessaron_ghostty_host m_interface {};
    tessaron_ghostty_session *m_session = nullptr;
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
        const qint64 settled = clock.elapsed();
        beat.stop();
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
    out << "interrupt: worst " << worst << " ms (goal: under 500 ms)" << Qt::endl;
}

void xterm()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    if (program.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        out << "xterm: not run (needs xterm and an X display, e.g. under xvfb-run)" << Qt::endl;
        return;
    }
    // Its own default (bitmap) font, and the same size as our terminal:
    // 1000 x 600 pixels in JetBrains Mono at 12 points.
    const std::vector<std::pair<QString, QStringList>> looks = {
        {QStringLiteral("default font"), {QStringLiteral("-geometry"), QStringLiteral("100x33")}},
        {QStringLiteral("JetBrains Mono 12"),
            {QStringLiteral("-geometry"), QStringLiteral("100x33"), QStringLiteral("-fa"),
                QStringLiteral("JetBrains Mono"), QStringLiteral("-fs"), QStringLiteral("12")}},
    };
    for (const auto &[look, arguments] : looks) {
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
            out << "xterm (" << look << ") round " << round + 1 << ": seq ran " << readMs(ran)
                << " ms, xterm exited after " << clock.elapsed() << " ms" << Qt::endl;
        }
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
            for (const EventSpan &span : app.spans) {
                if (span.startUs / 1000 >= stallAt - longestStall - 1 && span.startUs / 1000 <= stallAt) {
                    out << "  in it at " << span.startUs / 1000 << " ms: event " << span.type << " to " << span.receiver
                        << ", " << span.lengthUs << " us" << Qt::endl;
                }
            }
        }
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
    for (const auto &[name, run] : cases) {
        if (chosen.isEmpty() || chosen.contains(name))
            run();
    }
    return 0;
}
