// The entry points of the dictation module: the default audio input through
// Qt Multimedia and the PocketSphinx recogniser, made here so that only this
// module links the audio and speech libraries.

#include "core/voice/DictationModule.h"
#include "core/voice/PocketSphinxRecognizer.h"
#include "core/voice/QtAudioSampleSource.h"

extern "C" {

Q_DECL_EXPORT int tessaron_dictation_abi()
{
    return TESSARON_DICTATION_MODULE_ABI;
}

Q_DECL_EXPORT AudioSampleSource *tessaron_dictation_audio_source(QString *error)
{
    Result<std::unique_ptr<AudioSampleSource>> made = QtAudioSampleSource::makeDefault();
    if (!made) {
        if (error)
            *error = made.errorMessage();
        return nullptr;
    }
    return std::move(made).value().release();
}

Q_DECL_EXPORT SpeechRecognizer *tessaron_dictation_recognizer()
{
    return new PocketSphinxRecognizer();
}

} // extern "C"
