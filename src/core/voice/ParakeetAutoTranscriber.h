#pragma once

#include "core/agents/BrimlockRuntime.h"
#include "core/common/Actor.h"
#include "core/common/Result.h"
#include "core/voice/ParakeetTranscription.h"
#include "core/voice/SpeechRecognizer.h"

#include <QFuture>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One parakeet.cpp installation: the program, its model and vocabulary and
// the options of its command line.
struct ParakeetCLIConfiguration
{
    QString binaryPath;
    QString modelPath;
    std::optional<QString> vocabPath;
    QString modelType = QStringLiteral("tdt-ctc-110m");
    QString decoder = QStringLiteral("tdt"); // lower case; "ctc" picks the CTC decoder
    bool useGPU = true;

    friend bool operator==(const ParakeetCLIConfiguration &, const ParakeetCLIConfiguration &) = default;
};

// The transcriber's failures; each is an Error in the domain
// "ParakeetAutoTranscriberError" whose message is the user-readable text.
namespace ParakeetAutoTranscriberError {
inline const QString kDomain = QStringLiteral("ParakeetAutoTranscriberError");
enum Code {
    parakeetUnavailableCode = 0,
    speechAuthorizationDeniedCode,
    recognizerUnavailableCode,
    emptyTranscriptCode
};
// The repository and revision of parakeet.cpp the message recommends.
inline const QString kRecommendedRepository = QStringLiteral("tessaron/parakeet.cpp");
inline const QString kRecommendedRevision = QStringLiteral("46518cc24b6398619f8740e171a78a600d1e0b94");

Error parakeetUnavailable(const QString &detail);
Error speechAuthorizationDenied();
// `missing` names what no recogniser could be found for, one line each;
// empty: the bare message.
Error recognizerUnavailable(const QString &missing = QString());
Error emptyTranscript();
} // namespace ParakeetAutoTranscriberError

// The pure steps of running parakeet.cpp: where it is, its command line and
// reading its output. Everything is looked up anew on every call.
namespace ParakeetCLI {

// The variable, trimmed; none when unset or blank.
std::optional<QString> normalizedEnv(const BrimlockHost &host, const QString &name);
// TESSARON_PARAKEET_SOURCE_DIR, ./Vendor/parakeet.cpp and the copy in the
// program's resources, without repeats.
QStringList parakeetSourceDirectoryCandidates(const BrimlockHost &host);
std::optional<QString> configuredBinaryPath(const BrimlockHost &host);
std::optional<QString> configuredModelPath(const BrimlockHost &host);
std::optional<QString> configuredVocabPath(const BrimlockHost &host);
// None unless both an executable and a model are found.
std::optional<ParakeetCLIConfiguration> resolveParakeetConfiguration(const BrimlockHost &host);
// Which of the two is missing, for messages; empty when configured.
QString missingPart(const BrimlockHost &host);

QString buildParakeetCommand(const QString &audioPath, const ParakeetCLIConfiguration &config);
// Terminal escape sequences removed, trimmed.
QString sanitizeOutput(const QString &output);
// The transcript in the program's standard output (a JSON answer or the last
// line); empty when there is none.
QString parseTranscript(const QString &standardOutput);
std::optional<QString> transcriptString(const QJsonValue &value);

} // namespace ParakeetCLI

// Turns one recorded file into text: through parakeet.cpp when it is
// installed, else through the platform recogniser. Its operations run one at
// a time on its own thread; a parakeet run holds that thread until the
// program ends or its time limit stops it.
class ParakeetAutoTranscriber final
{
public:
    struct Options
    {
        std::function<BrimlockHost()> host = [] { return BrimlockHost::current(); };
        // The platform recogniser (default: PocketSphinx).
        std::shared_ptr<SpeechRecognizer> recognizer;
        // The user's languages, preferred first (default: the system's).
        std::function<QStringList()> preferredLanguages;
        // A parakeet run that takes longer is stopped and reported unavailable.
        std::chrono::milliseconds parakeetTimeout = std::chrono::minutes(5);
    };

    ParakeetAutoTranscriber();
    explicit ParakeetAutoTranscriber(Options options);
    // A parakeet run still going is stopped.
    ~ParakeetAutoTranscriber();
    ParakeetAutoTranscriber(const ParakeetAutoTranscriber &) = delete;
    ParakeetAutoTranscriber &operator=(const ParakeetAutoTranscriber &) = delete;

    // None when parakeet is not installed; its transcript, or
    // `parakeetUnavailable` when it ran without giving one.
    QFuture<Result<std::optional<ParakeetTranscription>>> transcribeWithParakeetCLI(const QString &audioPath);
    // The platform recogniser's transcript, `speechAuthorizationDenied`,
    // `recognizerUnavailable`, `emptyTranscript` or the recogniser's own error.
    QFuture<Result<ParakeetTranscription>> transcribeWithPlatformSpeech(const QString &audioPath);

private:
    struct ShellCommandResult
    {
        int exitStatus = -1;
        QString standardOutput;
        QString standardError;
        bool timedOut = false;
    };

    Result<std::optional<ParakeetTranscription>> runParakeet(const QString &audioPath);
    QCoro::Task<Result<ParakeetTranscription>> runPlatformSpeech(QString audioPath);
    ShellCommandResult runShellCommand(const QString &command, const BrimlockHost &host);

    Options m_options;
    std::atomic<bool> m_closing {false};
    Actor m_actor {QStringLiteral("tessaron.speech-transcriber")};
};
