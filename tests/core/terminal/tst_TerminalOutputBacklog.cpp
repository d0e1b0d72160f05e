// The bound on output waiting for the screen follows the screen's rate: it
// holds about a tenth of a second of output, however slow or fast each byte
// is to draw.
#include "termlib/OutputBacklog.h"

#include <QTest>

using termlib::OutputBacklog;
using namespace std::chrono_literals;

class TerminalOutputBacklogTest : public QObject
{
    Q_OBJECT

private slots:
    void theBoundIsATimeOfOutput_data()
    {
        QTest::addColumn<int>("bytesPerTick"); // fed each 6 ms while output waits
        QTest::addColumn<int>("bound");
        // Short lines that scroll the screen once each: the bound is small.
        QTest::newRow("1 MB/s") << 6'000 << 100'000;
        QTest::newRow("10 MB/s") << 60'000 << 1'000'000;
        // Within its floor and ceiling.
        QTest::newRow("a trickle") << 6 << int(OutputBacklog::kMinimumBytes);
        QTest::newRow("a torrent") << 6'000'000 << int(OutputBacklog::kMaximumBytes);
    }
    void theBoundIsATimeOfOutput()
    {
        QFETCH(int, bytesPerTick);
        QFETCH(int, bound);
        OutputBacklog backlog;
        QCOMPARE(backlog.limit(), OutputBacklog::kInitialBytes);
        auto now = OutputBacklog::Clock::time_point() + 1h;
        for (int tick = 0; tick < 50; ++tick) {
            backlog.tickEnded(size_t(bytesPerTick), true, now);
            now += 6ms;
        }
        QVERIFY2(qAbs(double(backlog.limit()) - bound) <= bound * 0.02,
            qPrintable(QStringLiteral("bound %1, expected %2").arg(backlog.limit()).arg(bound)));
    }

    // Time the screen sat idle, with nothing waiting, is not its rate.
    void idleTimeIsNotMeasured()
    {
        OutputBacklog backlog;
        auto now = OutputBacklog::Clock::time_point() + 1h;
        for (int tick = 0; tick < 20; ++tick) {
            backlog.tickEnded(6'000, true, now);
            now += 6ms;
        }
        const size_t bound = backlog.limit();
        backlog.tickEnded(100, false, now); // all fed
        now += 5s;
        backlog.tickEnded(100, true, now); // new output after a pause
        now += 2s;
        backlog.tickEnded(100, true, now); // a tick held up for long
        QCOMPARE(backlog.limit(), bound);
    }
};

QTEST_GUILESS_MAIN(TerminalOutputBacklogTest)
#include "tst_TerminalOutputBacklog.moc"
