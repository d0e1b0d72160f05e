#pragma once

#include <QRectF>

class QPainter;

// The dictation overlay's orb: a soft core that breathes, swells with the
// microphone level and throws out six turning filaments while the user
// speaks. Its state lives as long as the overlay stays on screen.
class VoiceAmbienceOrb
{
public:
    // Ticks while recording: 60 a second, 30 under reduced motion.
    static int tickIntervalMs(bool reduceMotion) { return reduceMotion ? 33 : 16; }

    double breathingPhase = 0; // radians, never wrapped
    double rotationPhase = 0; // radians, never wrapped
    double smoothedLevel = 0; // 0…1, the only level the drawing uses

    // One tick's step of the phases (half steps under reduced motion).
    void advancePhases(bool reduceMotion);
    // Moves the smoothed level towards the gated microphone level; a level
    // outside 0…1 or not a number is clamped.
    void updateSmoothing(double audioLevel);
    // Draws the orb about the centre of `canvas`, sized by its smaller side.
    void paint(QPainter &painter, const QRectF &canvas) const;
};
