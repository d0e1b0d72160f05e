#pragma once

#include <QString>

// The text of one dictation and the name of the engine that produced it
// ("parakeet.cpp" or the platform recogniser's name).
struct ParakeetTranscription
{
    QString text;
    QString engine;

    friend bool operator==(const ParakeetTranscription &, const ParakeetTranscription &) = default;
};
