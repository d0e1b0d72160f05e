#pragma once

#include "core/common/Result.h"

#include <functional>
#include <memory>

// Where a recording's samples come from: the microphone, or a test's
// samples. Samples are 16 kHz mono signed 16-bit and arrive on the thread
// that called start().
class AudioSampleSource
{
public:
    using Deliver = std::function<void(const qint16 *samples, qsizetype count)>;

    virtual ~AudioSampleSource() = default;
    // Opens the device and starts delivering; an error says why it cannot.
    virtual Result<void> start(Deliver deliver) = 0;
    // Stops delivering; nothing arrives after it returns.
    virtual void stop() = 0;
};

// Makes the source of one recording; an error when there is none to record
// from (no input device, an unusable format).
using AudioSampleSourceFactory = std::function<Result<std::unique_ptr<AudioSampleSource>>()>;
