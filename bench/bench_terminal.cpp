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
//               and xterm is installed), timed the same way, for comparison.

#include "core/terminal/tessaron_ghostty_bridge.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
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
    for (int round = 0; round < kRounds; ++round) {
        QTemporaryDir folder;
        const QString ran = folder.filePath(QStringLiteral("ran"));
        QProcess xterm;
        QElapsedTimer clock;
        clock.start();
        // The same size as our terminal: 1000 x 600 pixels in a 12-point font.
        xterm.start(program,
            {QStringLiteral("-geometry"), QStringLiteral("100x33"), QStringLiteral("-fa"),
                QStringLiteral("JetBrains Mono"), QStringLiteral("-fs"), QStringLiteral("12"), QStringLiteral("-e"),
                QStringLiteral("sh"), QStringLiteral("-c"), QString::fromUtf8(timedSeq(ran))});
        xterm.waitForFinished(60000);
        out << "xterm round " << round + 1 << ": seq ran " << readMs(ran) << " ms, xterm exited after "
            << clock.elapsed() << " ms" << Qt::endl;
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
    };
    const QStringList chosen = app.arguments().mid(1);
    for (const auto &[name, run] : cases) {
        if (chosen.isEmpty() || chosen.contains(name))
            run();
    }
    return 0;
}
