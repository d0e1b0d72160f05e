#pragma once

// The microphone level shown while recording, worked out from the
// recorder's average and peak power (dBFS) at every meter tick: background
// noise is tracked and gated away, loudness and short peaks lift the level,
// and the result is smoothed (rising with a 20 ms, falling with a 12 ms time
// constant at 75 ticks a second). 0 is silence, 1 full level.
struct VoiceLevelMeter
{
    static constexpr double kInitialAmbientDb = -55.0;
    static constexpr double kRise = 0.486582880967408; // 1 - e^(-2/3)
    static constexpr double kFall = 0.6708070121920944; // 1 - e^(-10/9)

    double smoothedLevel = 0;
    double estimatedAmbientNoiseDb = kInitialAmbientDb;
    int consecutiveSilenceSamples = 0;

    // Takes one sample and gives the new level.
    double sample(double averageDb, double peakDb);
    // The gate the last sample was measured against.
    double gateDb() const;
    void reset() { *this = VoiceLevelMeter {}; }
};
