/*
 * Checks the voice HUD and its VoiceAmbienceOrb in isolation, with DarkAppearance applied once for
 * the whole run. The orb tests drive updateSmoothing and advancePhases directly, comparing exact
 * numbers, and paint it into an image. The HUD tests place the view in a host widget and follow it
 * through presenting, listening, processing and hiding. They check its texts, scale target, tick
 * timer, placement at the bottom of the host and width limits. Timing-dependent checks poll with
 * generous timeouts instead of fixed waits.
 */
#include "TestSupport.h"
#include "gui/common/DarkAppearance.h"
#include "gui/voice/VoiceCaptureHUDView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cmath>

class VoiceCaptureHUDTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { DarkAppearance::apply(*qApp); }

    void smoothing_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("level");
        QTest::addColumn<QList<double>>("steps");
        // Rising steps close 38% of the gap: 0.38, then 0.38 + 0.38 × 0.62 = 0.6156, then 0.6156 +
        // 0.38 × 0.3844 = 0.761672.
        QTest::newRow("full level from silence") << 0.0 << 1.0 << QList<double> {0.38, 0.6156, 0.761672};
        // A level of 0.18 counts as silence, so each step keeps 58%: 1 × 0.58, then 0.3364, then
        // 0.195112.
        QTest::newRow("gated level falls by 42%") << 1.0 << 0.18 << QList<double> {0.58, 0.3364, 0.195112};
        QTest::newRow("above 1 is 1") << 0.0 << 7.0 << QList<double> {0.38};
        QTest::newRow("not a number is 1") << 0.0 << double(NAN) << QList<double> {0.38};
        // The negative level counts as 0, so 0.5 × 0.58 = 0.29.
        QTest::newRow("negative is 0") << 0.5 << -3.0 << QList<double> {0.29};
        // Consistent with levels above 0.18 being rescaled: (0.59 − 0.18) / 0.82 = 0.5, and 0.5 ×
        // 0.38 = 0.19.
        QTest::newRow("halfway") << 0.0 << 0.59 << QList<double> {0.19};
        // 0.005 × 0.58 = 0.0029 is below 0.003, so it snaps to exactly 0.
        QTest::newRow("snaps to 0 below 0.003") << 0.005 << 0.0 << QList<double> {0.0};
    }
    void smoothing()
    {
        QFETCH(double, start);
        QFETCH(double, level);
        QFETCH(QList<double>, steps);
        VoiceAmbienceOrb orb;
        orb.smoothedLevel = start;
        for (double expected : steps) {
            orb.updateSmoothing(level);
            QVERIFY2(
                qAbs(orb.smoothedLevel - expected) < 1e-9, qPrintable(QString::number(orb.smoothedLevel, 'g', 12)));
        }
    }

    void phases_data()
    {
        QTest::addColumn<bool>("reduceMotion");
        QTest::addColumn<double>("breathing");
        QTest::addColumn<double>("rotation");
        QTest::addColumn<int>("interval");
        QTest::newRow("normal") << false << 0.096 << 0.012 << 16;
        // Reduced motion halves both phase steps and ticks about half as often.
        QTest::newRow("reduced motion") << true << 0.048 << 0.006 << 33;
    }
    void phases()
    {
        QFETCH(bool, reduceMotion);
        QFETCH(double, breathing);
        QFETCH(double, rotation);
        QFETCH(int, interval);
        VoiceAmbienceOrb orb;
        for (int i = 0; i < 100; ++i)
            orb.advancePhases(reduceMotion);
        // After 100 ticks the phase is 100 × step, for example 9.6, so it grows linearly over this
        // range.
        QVERIFY(qAbs(orb.breathingPhase - 100 * breathing) < 1e-9); // never wrapped
        QVERIFY(qAbs(orb.rotationPhase - 100 * rotation) < 1e-9);
        QCOMPARE(VoiceAmbienceOrb::tickIntervalMs(reduceMotion), interval);
    }

    void orbDrawsAboutTheCentreOfTheSmallerSide()
    {
        VoiceAmbienceOrb orb;
        orb.smoothedLevel = 0.6;
        QImage wide(200, 100, QImage::Format_ARGB32_Premultiplied);
        wide.fill(Qt::transparent);
        QPainter painter(&wide);
        // The image is 200 × 100 and the orb sizes itself from the 100 side around (100, 50), so
        // columns 2 and 198 lie outside it.
        orb.paint(painter, QRectF(0, 0, 200, 100));
        painter.end();
        // The core is opaque at the centre; beyond the halo nothing is drawn.
        QVERIFY(qAlpha(wide.pixel(100, 50)) > 150);
        QCOMPARE(qAlpha(wide.pixel(2, 50)), 0);
        QCOMPARE(qAlpha(wide.pixel(198, 50)), 0);
    }

    void statesTextsAndScale()
    {
        QWidget host;
        host.resize(900, 600);
        VoiceCaptureHUDView hud(&host);
        hud.hide();
        host.show();
        hud.setState(true, false, 0.5);
        hud.setPresented(true);
        hud.placeAtBottomOf(host.size());
        QCOMPARE(hud.title(), QStringLiteral("Listening\u2026"));
        QCOMPARE(hud.hint(), QStringLiteral("\u2325Space to stop \u00b7 Esc to cancel"));
        QCOMPARE(hud.panelScale(), 1.0);
        QVERIFY(hud.isTicking());
        // Smoothed once as it appears, before any tick.
        QVERIFY(hud.orb().smoothedLevel > 0);
        QCOMPARE(hud.orb().breathingPhase, 0.0);
        // 320 wide with room to spare, 18 above the bottom, centred.
        const QRect panel = hud.panelRect().translated(hud.pos());
        QCOMPARE(panel.width(), VoiceCaptureHUDView::kMaximumPanelWidth);
        QCOMPARE(panel.bottom() + 1, host.height() - 18);
        // Allows 1 px for rounding when centring.
        QVERIFY(qAbs(panel.center().x() - host.width() / 2) <= 1);

        hud.setState(false, true, 0.5);
        QCOMPARE(hud.title(), QStringLiteral("Processing\u2026"));
        QCOMPARE(hud.hint(), QStringLiteral("Press Escape to dismiss"));
        // The target is set at once, but the scale animates toward it, hence the poll.
        QCOMPARE(hud.panelScaleTarget(), 0.86);
        QVERIFY(TestSupport::waitUntil([&] { return qAbs(hud.panelScale() - 0.86) < 1e-6; }, 10000));
        QVERIFY(!hud.isTicking()); // a still picture while processing
        QCOMPARE(hud.panelRect().width(), VoiceCaptureHUDView::kMaximumPanelWidth); // same layout, drawn smaller
        const double phase = hud.orb().breathingPhase;
        // An unchanged phase after 100 ms shows that no ticks run while processing.
        QTest::qWait(100);
        QCOMPARE(hud.orb().breathingPhase, phase);

        // Recording again while still shown: back to full size, the orb resumes.
        hud.setState(true, true, 0.5);
        QVERIFY(hud.isTicking());
        QVERIFY(TestSupport::waitUntil([&] { return hud.orb().breathingPhase > phase; }, 10000));

        hud.setPresented(false);
        QVERIFY(!hud.isTicking());
        // Hiding is animated, so visibility is polled rather than checked at once.
        QVERIFY(TestSupport::waitUntil([&] { return !hud.isVisible(); }, 10000));
        // A new showing starts from a still, faint orb.
        hud.setState(true, false, 0.0);
        hud.setPresented(true);
        QCOMPARE(hud.orb().breathingPhase, 0.0);
        QCOMPARE(hud.orb().smoothedLevel, 0.0);
    }

    // The microphone's level changes 75 times a second, more often than the
    // orb ticks: the orb still breathes and follows the level while the user
    // speaks.
    void orbMovesWhileTheLevelChangesFasterThanItTicks_data()
    {
        QTest::addColumn<bool>("reduceMotion");
        QTest::newRow("normal") << false;
        QTest::newRow("reduced motion") << true;
    }
    void orbMovesWhileTheLevelChangesFasterThanItTicks()
    {
        QFETCH(bool, reduceMotion);
        QWidget host;
        host.resize(600, 400);
        VoiceCaptureHUDView hud(&host);
        host.show();
        hud.setReduceMotion(reduceMotion);
        hud.setState(true, false, 0.9);
        hud.setPresented(true);
        const double appeared = hud.orb().smoothedLevel;
        // A new level every 13 ms, as the meter publishes it.
        QTimer meter;
        meter.setTimerType(Qt::PreciseTimer);
        int samples = 0;
        // Alternates 0.95 and 0.9 so every update is a real change; the test fails if such
        // frequent updates keep the phase from advancing.
        connect(&meter, &QTimer::timeout, &hud, [&] { hud.setState(true, false, ++samples % 2 ? 0.95 : 0.9); });
        meter.start(13);
        // A busy machine runs the meter late and seldom: the orb is watched
        // once the level has changed, and goes on moving as it changes on.
        QTRY_VERIFY_WITH_TIMEOUT(samples > 1, 10000);
        // 0.04 is below one tick's breathing step in either mode (0.096 or 0.048), so one tick is
        // enough.
        QTRY_VERIFY_WITH_TIMEOUT(hud.orb().breathingPhase > 0.04, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(hud.orb().smoothedLevel > appeared + 0.2, 10000);
        const double phase = hud.orb().breathingPhase;
        const int changes = samples;
        // Requires more level changes and further phase growth, so the orb keeps moving rather
        // than moving once.
        QTRY_VERIFY_WITH_TIMEOUT(samples > changes + 1 && hud.orb().breathingPhase > phase, 10000);
        meter.stop();
    }

    void reducedMotionStillReachesTheScale()
    {
        QWidget host;
        host.resize(600, 400);
        VoiceCaptureHUDView hud(&host);
        host.show();
        hud.setReduceMotion(true);
        hud.setState(true, false, 0);
        hud.setPresented(true);
        hud.setState(false, true, 0);
        // Exact equality: even with reduced motion the animation ends exactly on 0.86.
        QVERIFY(TestSupport::waitUntil([&] { return hud.panelScale() == 0.86; }, 10000));
    }

    void narrowWindowKeepsTheContentWidth()
    {
        QWidget host;
        VoiceCaptureHUDView hud(&host);
        // A 120-wide host forces the narrowest panel, which still keeps the content width.
        hud.placeAtBottomOf(QSize(120, 400));
        const int content = hud.panelRect().width(); // as narrow as it gets
        QVERIFY(content > 80 && content < 320);
        hud.placeAtBottomOf(QSize(300, 400));
        // At 300 wide the panel is 260 unless the content needs more.
        QCOMPARE(hud.panelRect().width(), std::max(content, 260));
        hud.placeAtBottomOf(QSize(700, 400));
        // At 700 wide the panel stops at its 320 maximum.
        QCOMPARE(hud.panelRect().width(), 320);
    }

    void clicksReachTheWindowBelow()
    {
        QWidget host;
        host.resize(600, 400);
        auto *button = new QPushButton(QStringLiteral("Below"), &host);
        button->setGeometry(0, 0, 600, 400);
        VoiceCaptureHUDView hud(&host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        hud.setState(true, false, 0.4);
        hud.setPresented(true);
        hud.placeAtBottomOf(host.size());
        hud.raise();
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&] { ++clicks; });
        const QPoint inside = hud.geometry().topLeft() + hud.panelRect().center();
        // The HUD sits on top after raise, yet childAt at the panel centre finds the button.
        QCOMPARE(host.childAt(inside), button);
        // The click is sent to whatever childAt found, at the point mapped into button
        // coordinates, and it must reach the button.
        QTest::mouseClick(host.childAt(inside), Qt::LeftButton, {}, button->mapFrom(&host, inside));
        QCOMPARE(clicks, 1);
    }
};

QTEST_MAIN(VoiceCaptureHUDTest)
#include "tst_VoiceCaptureHUD.moc"
