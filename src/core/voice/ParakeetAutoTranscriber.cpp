/*
 * Turns an audio file into text along two routes, both queued on one actor: an external
 * parakeet.cpp command and a platform speech recogniser. The ParakeetCLI helpers find the
 * executable, the model and the vocabulary through environment variables, source directory
 * candidates and fixed home paths, then build a shell command and extract a transcript from JSON
 * or plain output. runParakeet returns an empty optional when nothing is configured, the
 * transcript on success and otherwise an error that carries the command and its output.
 * runPlatformSpeech checks authorisation, makes a recogniser instance for the preferred languages
 * and decodes in the background.
 */
#include "core/voice/ParakeetAutoTranscriber.h"

#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Json.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"
#include "core/voice/DictationModule.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>

namespace ParakeetAutoTranscriberError {

Error parakeetUnavailable(const QString &detail)
{
    // For example, the detail "exit 1" gives "parakeet.cpp transcription failed (exit 1)."
    // followed by a line of advice naming the three variables and the recommended repository and
    // revision.
    return Error::make(kDomain, parakeetUnavailableCode,
        QStringLiteral("parakeet.cpp transcription failed (") + detail + QStringLiteral(").\n")
            + QStringLiteral("Set TESSARON_PARAKEET_BIN, TESSARON_PARAKEET_MODEL, and TESSARON_PARAKEET_VOCAB to a "
                             "recent ")
            + kRecommendedRepository + QStringLiteral(" build (") + kRecommendedRevision + QStringLiteral(")."));
}

Error speechAuthorizationDenied()
{
    return Error::make(
        kDomain, speechAuthorizationDeniedCode, QStringLiteral("Speech recognition permission is not granted."));
}

Error recognizerUnavailable(const QString &missing)
{
    QString message = QStringLiteral("Speech recognizer is unavailable for this locale.");
    // The missing parts go on their own line only when there are any.
    if (!missing.isEmpty())
        message += u'\n' + missing;
    return Error::make(kDomain, recognizerUnavailableCode, message);
}

Error emptyTranscript()
{
    return Error::make(kDomain, emptyTranscriptCode, QStringLiteral("Speech recognizer returned no text."));
}

} // namespace ParakeetAutoTranscriberError

namespace ParakeetCLI {
namespace {

    QString standardized(const QString &path, const BrimlockHost &host)
    {
        // Relative paths are joined to the host's current directory, then cleaned. With a current
        // directory of /w, both "Vendor/parakeet.cpp" and "./Vendor/parakeet.cpp/" become
        // "/w/Vendor/parakeet.cpp", so they count as the same candidate.
        return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : host.currentDirectory + u'/' + path);
    }

    bool fileExists(const QString &path)
    {
        return QFileInfo::exists(path);
    }

    // The first of `relative` under the source candidates, then of `fixed`,
    // that passes `test`.
    std::optional<QString> firstFound(const BrimlockHost &host, const QString &relative, const QStringList &fixed,
        const std::function<bool(const QString &)> &test)
    {
        // Source candidates are tried before the fixed paths, so a checkout in one of them wins
        // over a home-directory install.
        for (const QString &candidate : parakeetSourceDirectoryCandidates(host)) {
            const QString path = candidate + relative;
            if (test(path))
                return path;
        }
        for (const QString &path : fixed)
            if (test(path))
                return path;
        return std::nullopt;
    }

    QStringList modelFolders(const BrimlockHost &host, const QString &file)
    {
        const QString home = host.homeDirectory;
        return {home + QStringLiteral("/parakeet.cpp/models/") + file,
            home + QStringLiteral("/.brimlock/parakeet.cpp/models/") + file,
            home + QStringLiteral("/.brimlock/models/parakeet/") + file,
            home + QStringLiteral("/.brimlock/models/parakeet-tdt-ctc-110m/") + file};
    }

    std::optional<QString> configuredDataFile(const BrimlockHost &host, const QString &variable, const QString &file)
    {
        if (const auto value = normalizedEnv(host, variable); value && fileExists(*value))
            return value;
        return firstFound(host, QStringLiteral("/models/") + file, modelFolders(host, file), fileExists);
    }

    QString quoted(const QString &value)
    {
        return Text::shellSingleQuoted(value);
    }

} // namespace

std::optional<QString> normalizedEnv(const BrimlockHost &host, const QString &name)
{
    // An unset variable and one holding only whitespace are both treated as absent.
    if (!host.environment.contains(name))
        return std::nullopt;
    const QString value = Text::trimmed(host.environment.value(name));
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QStringList parakeetSourceDirectoryCandidates(const BrimlockHost &host)
{
    QStringList candidates;
    if (const auto source = normalizedEnv(host, QStringLiteral("TESSARON_PARAKEET_SOURCE_DIR")))
        candidates.append(*source);
    // The current directory's Vendor copy is always a candidate, after the explicit source
    // directory.
    candidates.append(host.currentDirectory + QStringLiteral("/Vendor/parakeet.cpp"));
    // A copy that ships with the program, in its shared resources.
    if (host.resourcesDirectory)
        candidates.append(*host.resourcesDirectory + QStringLiteral("/Vendor/parakeet.cpp"));
    // Duplicates are removed by their cleaned form, but the first spelling is kept and the order
    // of precedence is preserved.
    QStringList unique;
    QStringList seen;
    for (const QString &candidate : candidates) {
        const QString key = standardized(candidate, host);
        if (seen.contains(key))
            continue;
        seen.append(key);
        unique.append(candidate);
    }
    return unique;
}

std::optional<QString> configuredBinaryPath(const BrimlockHost &host)
{
    if (const auto value = normalizedEnv(host, QStringLiteral("TESSARON_PARAKEET_BIN")))
        return value; // taken as it is: a wrong path shows when it runs
    const QString home = host.homeDirectory;
    const QStringList fixed {home + QStringLiteral("/parakeet.cpp/build/parakeet"),
        home + QStringLiteral("/.brimlock/parakeet.cpp/build/parakeet"), home + QStringLiteral("/.local/bin/parakeet"),
        QStringLiteral("/opt/homebrew/bin/parakeet"), QStringLiteral("/usr/local/bin/parakeet")};
    // After the variable, the search tries <source>/build/parakeet under each candidate, then the
    // five fixed paths, and finally PATH. Each path found must be an executable file.
    if (const auto found
        = firstFound(host, QStringLiteral("/build/parakeet"), fixed, BrimlockRuntime::isExecutableFile))
        return found;
    return BrimlockRuntime::resolveExecutableOnPATH(QStringLiteral("parakeet"), host);
}

std::optional<QString> configuredModelPath(const BrimlockHost &host)
{
    return configuredDataFile(host, QStringLiteral("TESSARON_PARAKEET_MODEL"), QStringLiteral("model.safetensors"));
}

std::optional<QString> configuredVocabPath(const BrimlockHost &host)
{
    return configuredDataFile(host, QStringLiteral("TESSARON_PARAKEET_VOCAB"), QStringLiteral("vocab.txt"));
}

std::optional<ParakeetCLIConfiguration> resolveParakeetConfiguration(const BrimlockHost &host)
{
    const auto binary = configuredBinaryPath(host);
    // The binary and the model are required; the vocabulary is optional, so a configuration can
    // exist without one and the command then omits --vocab.
    if (!binary)
        return std::nullopt;
    const auto model = configuredModelPath(host);
    if (!model)
        return std::nullopt;
    ParakeetCLIConfiguration config;
    config.binaryPath = *binary;
    config.modelPath = *model;
    config.vocabPath = configuredVocabPath(host);
    // Each override applies only when its variable is set and not blank; otherwise the
    // configuration's defaults stay. The decoder is lowercased, so "CTC" selects --ctc.
    if (const auto type = normalizedEnv(host, QStringLiteral("TESSARON_PARAKEET_MODEL_TYPE")))
        config.modelType = *type;
    if (const auto decoder = normalizedEnv(host, QStringLiteral("TESSARON_PARAKEET_DECODER")))
        config.decoder = decoder->toLower();
    // Any value except "0" turns the GPU on; "false" and "no", for instance, both enable it.
    if (const auto gpu = normalizedEnv(host, QStringLiteral("TESSARON_PARAKEET_GPU")))
        config.useGPU = gpu->toLower() != QStringLiteral("0");
    return config;
}

QString missingPart(const BrimlockHost &host)
{
    // The checks run in the same order as resolveParakeetConfiguration, so the text names the
    // first part it would miss. The result is empty when both parts are found.
    if (!configuredBinaryPath(host))
        return QStringLiteral("parakeet.cpp: no executable found (TESSARON_PARAKEET_BIN is unset)");
    if (!configuredModelPath(host))
        return QStringLiteral("parakeet.cpp: no model file found (TESSARON_PARAKEET_MODEL is unset or names no file)");
    return QString();
}

QString buildParakeetCommand(const QString &audioPath, const ParakeetCLIConfiguration &config)
{
    // Positional order is binary, model, audio, then the flags, and each value goes through
    // Text::shellSingleQuoted. With no vocabulary, decoder "ctc" and no GPU, the command is the
    // three quoted paths, then --model, the quoted type and --ctc.
    QStringList parts {quoted(config.binaryPath), quoted(config.modelPath), quoted(audioPath),
        QStringLiteral("--model"), quoted(config.modelType)};
    if (config.vocabPath)
        parts << QStringLiteral("--vocab") << quoted(*config.vocabPath);
    // Any decoder value other than "ctc", including an empty one, selects --tdt.
    parts << (config.decoder == QStringLiteral("ctc") ? QStringLiteral("--ctc") : QStringLiteral("--tdt"));
    if (config.useGPU)
        parts << QStringLiteral("--gpu");
    return parts.join(u' ');
}

QString sanitizeOutput(const QString &output)
{
    // Removes ANSI CSI sequences before trimming: "\x1b[32mhello\x1b[0m\n" becomes "hello".
    static const QRegularExpression escape(QStringLiteral("\\x1b\\[[0-9;]*[A-Za-z]"));
    QString text = output;
    text.remove(escape);
    return Text::trimmed(text);
}

std::optional<QString> transcriptString(const QJsonValue &value)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // The keys are tried in this order. The first string member whose cleaned text is not
        // blank wins, and non-string or blank members are skipped.
        for (const char *key : {"text", "transcript", "result", "output", "message"}) {
            const QJsonValue member = object.value(QLatin1String(key));
            if (!member.isString())
                continue;
            const QString text = sanitizeOutput(member.toString());
            if (!text.isEmpty())
                return text;
        }
        // When no key matches, "data" is searched recursively, whatever its type. For example,
        // {"data":[{"text":""},{"transcript":"hi"}]} yields "hi".
        if (object.contains(QStringLiteral("data")))
            return transcriptString(object.value(QStringLiteral("data")));
        return std::nullopt;
    }
    // For an array, the first element that yields text wins; scalars yield nothing.
    if (value.isArray()) {
        for (const QJsonValue element : value.toArray())
            if (const auto text = transcriptString(element))
                return text;
    }
    return std::nullopt;
}

QString parseTranscript(const QString &standardOutput)
{
    const QString text = sanitizeOutput(standardOutput);
    if (text.isEmpty())
        return QString();
    // JSON is used only when the whole cleaned output parses as a container and contains a
    // transcript. Otherwise the last non-blank line is taken, so "loading model\n  hello world
    // \n\n" gives "hello world".
    if (const auto top = Json::parseContainer(text.toUtf8())) {
        if (const auto transcript = transcriptString(*top))
            return *transcript;
    }
    QString last;
    for (const QString &line : text.split(u'\n')) {
        const QString trimmedLine = Text::trimmed(line);
        if (!trimmedLine.isEmpty())
            last = trimmedLine;
    }
    return last.isEmpty() ? text : last;
}

} // namespace ParakeetCLI

ParakeetAutoTranscriber::ParakeetAutoTranscriber() : ParakeetAutoTranscriber(Options {})
{
}

ParakeetAutoTranscriber::ParakeetAutoTranscriber(Options options) : m_options(std::move(options))
{
    // Unset options get defaults: the current host, a deferred recogniser that opens the dictation
    // module only when the platform route first uses it, and the system's UI languages.
    if (!m_options.host)
        m_options.host = [] { return BrimlockHost::current(); };
    if (!m_options.recognizer)
        m_options.recognizer = DictationModule::makeRecognizer();
    if (!m_options.preferredLanguages)
        m_options.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
}

ParakeetAutoTranscriber::~ParakeetAutoTranscriber()
{
    // m_closing is set first, so the blocking wait in runShellCommand sees it and stops a running
    // command. The actor is then shut down with a 10-second limit.
    m_closing = true;
    m_actor.shutdown(std::chrono::seconds(10));
}

QFuture<Result<std::optional<ParakeetTranscription>>> ParakeetAutoTranscriber::transcribeWithParakeetCLI(
    const QString &audioPath)
{
    // The lambda captures `this`, so queued work relies on the destructor's shutdown call
    // happening before the members go away.
    return m_actor.call([this, audioPath] { return runParakeet(audioPath); });
}

QFuture<Result<ParakeetTranscription>> ParakeetAutoTranscriber::transcribeWithPlatformSpeech(const QString &audioPath)
{
    return m_actor.call([this, audioPath] { return runPlatformSpeech(audioPath); });
}

Result<std::optional<ParakeetTranscription>> ParakeetAutoTranscriber::runParakeet(const QString &audioPath)
{
    const BrimlockHost host = m_options.host();
    const auto config = ParakeetCLI::resolveParakeetConfiguration(host);
    // A missing configuration is a success holding no transcription, which keeps "not configured"
    // apart from "failed".
    if (!config)
        return std::optional<ParakeetTranscription>();
    const QString command = ParakeetCLI::buildParakeetCommand(audioPath, *config);
    const ShellCommandResult result = runShellCommand(command, host);
    const QString transcript = ParakeetCLI::parseTranscript(result.standardOutput);
    // All three conditions must hold: exit code 0, no timeout and a non-blank transcript.
    // Otherwise the error detail is built, for example with a 120-second limit: "no result within
    // 120 seconds; the program was stopped", then the command, stderr and stdout, with "<empty>"
    // standing in for blank output.
    if (result.exitStatus == 0 && !result.timedOut && !transcript.isEmpty())
        return std::optional<ParakeetTranscription>(ParakeetTranscription {transcript, QStringLiteral("parakeet.cpp")});
    const auto orEmpty = [](const QString &text) { return text.isEmpty() ? QStringLiteral("<empty>") : text; };
    QString detail;
    if (result.timedOut)
        detail = QStringLiteral("no result within %1 seconds; the program was stopped\n")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(m_options.parakeetTimeout).count());
    detail += QStringLiteral("command=") + command + QStringLiteral("\nstderr=")
        + orEmpty(ParakeetCLI::sanitizeOutput(result.standardError)) + QStringLiteral("\nstdout=")
        + orEmpty(ParakeetCLI::sanitizeOutput(result.standardOutput));
    return ParakeetAutoTranscriberError::parakeetUnavailable(detail);
}

ParakeetAutoTranscriber::ShellCommandResult ParakeetAutoTranscriber::runShellCommand(
    const QString &command, const BrimlockHost &host)
{
    ProcessRequest request;
    request.program = QStringLiteral("/usr/bin/env");
    request.arguments = BrimlockRuntime::shellInvocationArguments(command, false, host);
    // What the login shell starts goes with it when it is stopped.
    request.ownProcessGroup = true;
    QProcess process;
    ProcessRunner::prepare(process, request);
    ProcessRunner::CappedOutput output(process);
    process.start();
    ShellCommandResult result;
    // waitForStarted(-1) waits without a limit. If the start fails, the error text becomes stderr
    // and there is no output, so runParakeet reports a failure.
    if (!process.waitForStarted(-1)) {
        result.standardError = process.errorString();
        return result;
    }
    // A closing transcriber or the time limit stops the run without waiting
    // for it.
    const ProcessRunner::WaitEnd waited = ProcessRunner::waitForEndBlocking(ProcessRunner::StopTarget {&process, 0},
        QDeadlineTimer(m_options.parakeetTimeout), [this] { return m_closing.load(); });
    // The deadline and a closing transcriber both end here and are both recorded as timedOut, so
    // closing also produces the timeout message.
    if (waited != ProcessRunner::WaitEnd::Ended) {
        result.timedOut = true;
        ProcessRunner::stopBlocking(ProcessRunner::StopTarget::of(process, true), StopPolicy {});
    }
    // The output is drained only after the process has ended or been stopped, so everything
    // captured is read before it is decoded as UTF-8.
    output.drain();
    // The exit code is kept only for a normal exit that did not time out; a crash leaves
    // exitStatus as it was.
    if (!result.timedOut && process.exitStatus() == QProcess::NormalExit)
        result.exitStatus = process.exitCode();
    result.standardOutput = QString::fromUtf8(output.standardOutput());
    result.standardError = QString::fromUtf8(output.standardError());
    return result;
}

// audioPath is taken by value because the coroutine suspends, and a reference could outlive its
// referent.
QCoro::Task<Result<ParakeetTranscription>> ParakeetAutoTranscriber::runPlatformSpeech(QString audioPath)
{
    SpeechRecognizer &recognizer = *m_options.recognizer;
    SpeechRecognizer::Authorization status = recognizer.authorizationStatus();
    // The user is asked only when the status is notDetermined; any status other than authorized
    // after that fails at once.
    if (status == SpeechRecognizer::Authorization::notDetermined) {
        auto asking = recognizer.requestAuthorization();
        status = co_await std::move(asking);
    }
    if (status != SpeechRecognizer::Authorization::authorized)
        co_return ParakeetAutoTranscriberError::speechAuthorizationDenied();
    std::shared_ptr<SpeechRecognizer::Instance> instance = recognizer.makeRecognizer(m_options.preferredLanguages());
    if (!instance) {
        // Both reasons are collected and the empty ones dropped. With the model missing and no
        // dictation module, for example, the message gets two lines: the parakeet model line and
        // the module's error.
        QStringList missing {ParakeetCLI::missingPart(m_options.host()), recognizer.unavailableReason()};
        missing.removeAll(QString());
        co_return ParakeetAutoTranscriberError::recognizerUnavailable(missing.join(u'\n'));
    }
    // Decoding is long work: it runs beside the transcriber, which stays
    // free for other calls meanwhile.
    auto decoding = Background::runBlocking([instance, audioPath] { return instance->recognize(audioPath); });
    auto waiting = futureResult(decoding);
    const Result<QString> text = co_await std::move(waiting);
    if (!text)
        co_return text.error();
    // A transcript made only of whitespace counts as empty. The engine name comes from the
    // recogniser, which gives PocketSphinx when no module is present.
    const QString trimmed = Text::trimmed(*text);
    if (trimmed.isEmpty())
        co_return ParakeetAutoTranscriberError::emptyTranscript();
    co_return ParakeetTranscription {trimmed, recognizer.engineName()};
}
