#pragma once

#include "core/common/Result.h"
#include "core/voice/AudioSampleSource.h"
#include "core/voice/SpeechRecognizer.h"

#include <QString>
#include <memory>

// Recording through Qt Multimedia and recognition through PocketSphinx live
// in a module of their own (libtessaron-dictation.so) with the audio and
// speech libraries they need. It is opened on the first dictation, so that a
// run without one neither loads nor maps those libraries.
namespace DictationModule {

// The default audio input, or why there is none (a missing module too).
Result<std::unique_ptr<AudioSampleSource>> makeDefaultAudioSource();

// The platform recogniser (PocketSphinx). The module is opened when the
// recogniser is first used; without it no recogniser can be made and
// unavailableReason() says why.
std::shared_ptr<SpeechRecognizer> makeRecognizer();

// Whether the module has been opened in this run.
bool isLoaded();

} // namespace DictationModule

// The module's entry points, looked up by name.
#define TESSARON_DICTATION_MODULE_ABI 1
extern "C" {
using TessaronDictationAbiFunction = int (*)();
// A new source for the default input, or null with the reason in `error`.
using TessaronDictationAudioSourceFunction = AudioSampleSource *(*)(QString *error);
// A new recogniser over the default model folder.
using TessaronDictationRecognizerFunction = SpeechRecognizer *(*)();
}
