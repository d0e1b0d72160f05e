/*
 * Turns each meter tick's average and peak power in dBFS into a smoothed display level between 0
 * and 1. sample first adapts the ambient-noise estimate, then gets a gate from gateDb and converts
 * all three levels to linear amplitude. It scales the loudness above the gate to 0..1 and eases
 * smoothedLevel toward that target. The struct's fields carry this state from one call to the
 * next.
 */
#include "core/voice/VoiceLevelMeter.h"

#include <algorithm>
#include <cmath>

namespace {

// A level that is not a number counts as silence.
double finiteDb(double db)
{
    // NaN is not above 0, so NaN and minus infinity become -160 and plus infinity becomes 0.
    return std::isfinite(db) ? db : (db > 0 ? 0.0 : -160.0);
}

} // namespace

double VoiceLevelMeter::gateDb() const
{
    // With the initial ambient level of -55 the gate is -50. Any ambient level of -50 or above
    // gives the ceiling of -45.
    return std::clamp(estimatedAmbientNoiseDb + 5, -55.0, -45.0);
}

double VoiceLevelMeter::sample(double averageDb, double peakDb)
{
    const double average = finiteDb(averageDb);
    const double peak = finiteDb(peakDb);
    // While the peak stays within 12 dB of the estimate the sound is background.
    if (!(peak > estimatedAmbientNoiseDb + 12)) {
        // The estimate moves 4% toward the average. For example, an average of -40 against -55
        // moves the estimate to -54.4.
        estimatedAmbientNoiseDb += 0.04 * (average - estimatedAmbientNoiseDb);
        estimatedAmbientNoiseDb = std::clamp(estimatedAmbientNoiseDb, -80.0, -35.0);
    }
    const double gate = gateDb();
    const double a = std::pow(10.0, average / 20);
    const double p = std::pow(10.0, peak / 20);
    const double g = std::pow(10.0, gate / 20);
    const double loudness = 0.34 * a + 0.66 * p;
    // Loudness at the gate maps to 0 and full scale maps to 1. The max() keeps the divisor above
    // zero.
    const double normalized = std::clamp((loudness - g) / std::max(1 - g, 0.0001), 0.0, 1.0);
    const double shaped = std::pow(normalized, 0.65);
    const double transient = std::max(p - a, 0.0);
    bool silent = false;
    if (peak <= gate + 1) {
        ++consecutiveSilenceSamples;
        // A single quiet tick is not treated as silence; it takes a second tick in a row.
        silent = consecutiveSilenceSamples > 1;
    } else {
        consecutiveSilenceSamples = 0;
    }
    const double target = std::min(shaped + 0.55 * transient, 1.0);
    const double factor = target >= smoothedLevel ? kRise : kFall;
    smoothedLevel += factor * (target - smoothedLevel);
    // A silent level that has decayed close to zero is snapped to exactly 0.
    if (silent && smoothedLevel < 0.015)
        smoothedLevel = 0;
    return smoothedLevel;
}
