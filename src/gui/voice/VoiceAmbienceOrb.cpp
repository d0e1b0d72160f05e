/*
 * Steps and draws the dictation orb: advancePhases and updateSmoothing change its state once per
 * tick, and paint turns that state into a halo, six curved filaments, a shaded core, a highlight
 * and a rim. Every size derives from the canvas's smaller side and every opacity rises with the
 * smoothed level, so silence draws a small faint orb and a loud voice a large bright one.
 */
#include "gui/voice/VoiceAmbienceOrb.h"

#include "gui/common/Palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <numbers>

void VoiceAmbienceOrb::advancePhases(bool reduceMotion)
{
    // Half steps at about half the tick rate leave the orb moving at roughly a quarter of its
    // usual speed under reduced motion.
    const double speed = reduceMotion ? 0.5 : 1.0;
    breathingPhase += 0.096 * speed;
    rotationPhase += 0.012 * speed;
}

void VoiceAmbienceOrb::updateSmoothing(double audioLevel)
{
    double level = audioLevel;
    // NaN is taken as full level, since both comparisons below are false for it and would let it
    // through.
    if (std::isnan(level) || level >= 1)
        level = 1;
    else if (level < 0)
        level = 0;
    // Levels up to 0.18 count as silence and the rest is stretched back over 0…1, e.g. 0.59 gives
    // (0.59 − 0.18) / 0.82 = 0.5.
    const double target = level <= 0.18 ? 0.0 : std::clamp((level - 0.18) / (1 - 0.18), 0.0, 1.0);
    // Rising moves 38% of the way to the target each tick and falling 42%, so from 0 towards 0.5
    // the first tick gives 0.19.
    const double factor = smoothedLevel <= target ? 0.38 : 0.42;
    smoothedLevel += factor * (target - smoothedLevel);
    // Ends the decay at 0, which the exponential approach alone never reaches.
    if (smoothedLevel < 0.003)
        smoothedLevel = 0;
}

void VoiceAmbienceOrb::paint(QPainter &painter, const QRectF &canvas) const
{
    using Palette::withAlpha;
    const double L = smoothedLevel;
    const double B = breathingPhase;
    const double T = rotationPhase;
    const double s = std::min(canvas.width(), canvas.height());
    const QPointF c = canvas.center();
    constexpr double pi = std::numbers::pi;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // Halo.
    const double H = s * (0.38 + 0.4 * L);
    // Only a canvas of no size gives H = 0, and the first stop divides by H.
    if (H > 0) {
        QRadialGradient halo(c, H);
        halo.setColorAt(std::clamp(0.1 * s / H, 0.0, 1.0), withAlpha(Palette::voiceOrbHalo(), 0.06 + 0.14 * L));
        halo.setColorAt(1, withAlpha(Palette::voiceOrbHaloEdge(), 0));
        painter.setBrush(halo);
        painter.drawEllipse(c, H, H);
    }

    // Filaments.
    const double R = 0.16 * s * (1 + 1.4 * L + 0.02 * std::sin(B));
    const double filamentOpacity = 0.04 + 0.16 * L;
    for (int k = 0; k < 6; ++k) {
        const double theta = k * pi / 3 + T;
        // Each filament reaches E past the core, from about 0.4 R in silence to about 3.4 R at
        // full level, with a wobble set apart per filament by k.
        const double E = R * (0.4 + 3 * L + 0.15 * std::sin(1.7 * k + 1.3 * B));
        const QPointF direction(std::cos(theta), std::sin(theta));
        // Filaments start inside the core, at 0.7 R, and the core is drawn after them, so their
        // roots are hidden.
        const QPointF p0 = c + 0.7 * R * direction;
        const QPointF p1 = c + (R + E) * direction;
        const double bend = 0.35 * E * std::sin(2.1 * k + 0.9 * B);
        // The control point sits off the chord's midpoint, at right angles to the ray, by up to
        // 0.35 E, which bends each filament.
        const QPointF control = (p0 + p1) / 2 + bend * QPointF(std::cos(theta + pi / 2), std::sin(theta + pi / 2));
        QPainterPath path(p0);
        path.quadTo(control, p1);
        // A wide faint stroke under a thin one gives each filament a glow.
        QPen glow(withAlpha(Palette::voiceOrbFilamentGlow(), filamentOpacity / 2), 4, Qt::SolidLine, Qt::RoundCap,
            Qt::MiterJoin);
        glow.setMiterLimit(10);
        painter.strokePath(path, glow);
        QPen line(
            withAlpha(Palette::voiceOrbFilament(), filamentOpacity), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        line.setMiterLimit(10);
        painter.strokePath(path, line);
    }

    // Core, lit from the upper left.
    QRadialGradient core(QPointF(c.x() - 0.12 * R, c.y() - 0.16 * R), 1.2 * R);
    core.setColorAt(0, withAlpha(Palette::voiceOrbCoreLight(), 0.75 + 0.2 * L));
    core.setColorAt(0.5, withAlpha(Palette::voiceOrbCoreMid(), 0.55 + 0.25 * L));
    core.setColorAt(1, withAlpha(Palette::voiceOrbCoreDark(), 0.40 + 0.2 * L));
    painter.setBrush(core);
    painter.drawEllipse(c, R, R);

    // Highlight.
    const double r = R * (0.3 + 0.15 * L);
    QRadialGradient highlight(QPointF(c.x() - 0.1 * r, c.y() - 0.14 * r), r);
    highlight.setColorAt(0, withAlpha(Palette::white(), 0.22 + 0.18 * L));
    highlight.setColorAt(0.5, withAlpha(Palette::voiceOrbHighlight(), 0.10 + 0.08 * L));
    highlight.setColorAt(1, withAlpha(Palette::white(), 0));
    painter.setBrush(highlight);
    painter.drawEllipse(c, r, r);

    // Rim.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(Palette::voiceOrbRim(), 0.12 + 0.14 * L), 0.8));
    // Inset by half a pixel so the 0.8 wide rim stroke stays inside the core's edge.
    painter.drawEllipse(QRectF(c.x() - R, c.y() - R, 2 * R, 2 * R).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}
