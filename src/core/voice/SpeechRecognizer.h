#pragma once

#include "core/common/Result.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

// The platform's offline speech recogniser as the transcriber sees it: a
// permission, a recogniser made for the user's languages, and the
// recognition of one audio file.
class SpeechRecognizer
{
public:
    enum class Authorization { notDetermined, denied, restricted, authorized };

    // One recogniser for one language; recognize() runs on any thread and
    // blocks until the file is decoded.
    class Instance
    {
    public:
        virtual ~Instance() = default;
        // The decoded text, untrimmed, or the recogniser's own error.
        virtual Result<QString> recognize(const QString &audioPath) = 0;
    };

    virtual ~SpeechRecognizer() = default;

    // The name stored with every transcript of this recogniser.
    virtual QString engineName() const = 0;
    virtual Authorization authorizationStatus() const = 0;
    // Asks the user once; the answer is the new status.
    virtual QCoro::Task<Authorization> requestAuthorization() = 0;
    // A recogniser for the first of `languages` (BCP 47 names, the user's
    // preferred first) that can be made, else for "en-US"; none when no
    // language can be served.
    virtual std::unique_ptr<Instance> makeRecognizer(const QStringList &languages) const = 0;
    // What is missing when makeRecognizer() gives nothing.
    virtual QString unavailableReason() const = 0;
};
