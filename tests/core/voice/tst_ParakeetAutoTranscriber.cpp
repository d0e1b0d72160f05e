/*
 * Tests ParakeetCLI's lookups and text handling, and ParakeetAutoTranscriber's two transcription
 * paths. Every test builds a file tree under m_base; host() turns it into a BrimlockHost whose
 * home, current, resources and PATH folders point into that tree, and place() maps the tables'
 * short prefixes to real paths. The search tests create files and compare what
 * configuredBinaryPath, configuredModelPath and configuredVocabPath return. The run tests launch
 * the fixture script from standIn(), choosing its behaviour through PARAKEET_STANDIN_FORM and
 * reading back its recorded arguments. The platform tests hand ScriptedRecognizer to the
 * transcriber through Options.
 */
#include "TestSupport.h"
#include "core/voice/ParakeetAutoTranscriber.h"
#include "core/voice/WavFile.h"

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A recogniser the test scripts: its permission, whether it can be made and
// what it hears.
class ScriptedRecognizer final : public SpeechRecognizer
{
public:
    // The permission reported before any request. requestAuthorization replaces it with answer and
    // counts each call in requests.
    Authorization status = Authorization::authorized;
    Authorization answer = Authorization::authorized;
    int requests = 0;
    bool available = true;
    Result<QString> heard = QStringLiteral("  open the settings  ");

    QString engineName() const override { return QStringLiteral("Scripted"); }
    Authorization authorizationStatus() const override { return status; }
    QCoro::Task<Authorization> requestAuthorization() override
    {
        ++requests;
        status = answer;
        co_return answer;
    }
    std::unique_ptr<Instance> makeRecognizer(const QStringList &) const override
    {
        // When available is false there is no recognizer instance, so the transcriber has to fall
        // back to unavailableReason.
        if (!available)
            return nullptr;
        // The instance holds a copy of heard taken when it is made, and returns that same result
        // for any audio path.
        struct Fixed final : Instance
        {
            Result<QString> text;
            explicit Fixed(Result<QString> t) : text(std::move(t)) { }
            Result<QString> recognize(const QString &) override { return text; }
        };
        return std::make_unique<Fixed>(heard);
    }
    QString unavailableReason() const override { return QStringLiteral("Scripted: no model"); }
};

QString standIn()
{
    // Path of the fixture script the run tests launch as the executable through
    // TESSARON_PARAKEET_BIN.
    return TestSupport::fixturesPath(QStringLiteral("parakeet/parakeet"));
}

} // namespace

// Registers the type so the commandLine table can hold whole configurations in a column.
Q_DECLARE_METATYPE(ParakeetCLIConfiguration)

// Paths in the tables start with a place: H/ (home), CWD/ (current folder),
// RES/ (the program's resources), SRC/ (TESSARON_PARAKEET_SOURCE_DIR),
// PATHDIR/ (a folder on PATH).
class ParakeetAutoTranscriberTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // Reset for every test by init(); all placed paths start here.
    QString m_base;

    // Only a leading token is replaced: a path placed once (it starts with
    // the temporary folder, whose random name may hold "H/" or "RES/") comes
    // back unchanged.
    QString place(const QString &token) const
    {
        // For example, "H/.local/bin/parakeet" becomes m_base + "/home/.local/bin/parakeet". An
        // empty token comes back empty, which is how the "nothing found" rows compare against
        // value_or(QString()).
        static const std::pair<const char *, const char *> folders[]
            = {{"H/", "/home/"}, {"CWD/", "/cwd/"}, {"RES/", "/res/"}, {"SRC/", "/src/"}, {"PATHDIR/", "/pathdir/"}};
        for (const auto &[prefix, folder] : folders) {
            if (token.startsWith(QLatin1StringView(prefix)))
                return m_base + QLatin1StringView(folder) + token.mid(qsizetype(qstrlen(prefix)));
        }
        return token;
    }

    void makeFile(const QString &token, bool executable)
    {
        // Missing parent folders are created, so folders such as res, src and pathdir exist only
        // when a row places a file in them.
        const QString path = place(token);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        // Only the owner's execute bit is set. That is enough for the search to tell executable
        // files from plain ones.
        if (executable)
            permissions |= QFile::ExeOwner;
        file.setPermissions(permissions);
    }

    BrimlockHost host(const QStringList &environment) const
    {
        BrimlockHost host;
        host.homeDirectory = m_base + QStringLiteral("/home");
        host.currentDirectory = m_base + QStringLiteral("/cwd");
        host.resourcesDirectory = m_base + QStringLiteral("/res");
        // PATH defaults to the tree's pathdir. Because insert replaces values, an entry such as
        // "PATH=/nowhere" overrides it.
        host.environment.insert(QStringLiteral("PATH"), m_base + QStringLiteral("/pathdir"));
        for (const QString &entry : environment) {
            const qsizetype equals = entry.indexOf(u'=');
            // Values go through place, so a variable like SRC/p names a real folder in the tree.
            host.environment.insert(entry.left(equals), place(entry.mid(equals + 1)));
        }
        return host;
    }

    // An empty cell gives an empty list, not a list with one empty token.
    static QStringList split(const QString &text) { return text.isEmpty() ? QStringList() : text.split(u','); }

private slots:
    void init()
    {
        // Removing and recreating the tree keeps files from one row out of the next. Only home and
        // cwd are made up front.
        QDir(m_root.path() + QStringLiteral("/t")).removeRecursively();
        m_base = m_root.path() + QStringLiteral("/t");
        QDir().mkpath(m_base + QStringLiteral("/home"));
        QDir().mkpath(m_base + QStringLiteral("/cwd"));
    }

    void executableSearch_data()
    {
        QTest::addColumn<QString>("executables");
        QTest::addColumn<QString>("plainFiles");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("expected");
        // A set TESSARON_PARAKEET_BIN is trimmed and returned even though nothing exists there.
        QTest::newRow("variable used untested") << "H/.local/bin/parakeet"
                                                << ""
                                                << "TESSARON_PARAKEET_BIN=  /nowhere/parakeet "
                                                << "/nowhere/parakeet";
        // A value that is only spaces counts as unset, so the search goes on to the home copy.
        QTest::newRow("blank variable is unset") << "H/.local/bin/parakeet"
                                                 << ""
                                                 << "TESSARON_PARAKEET_BIN=   "
                                                 << "H/.local/bin/parakeet";
        // A build under the source folder named by TESSARON_PARAKEET_SOURCE_DIR wins over the
        // current folder's vendor copy.
        QTest::newRow("source folder first") << "SRC/p/build/parakeet,CWD/Vendor/parakeet.cpp/build/parakeet"
                                             << ""
                                             << "TESSARON_PARAKEET_SOURCE_DIR=SRC/p"
                                             << "SRC/p/build/parakeet";
        // The current folder's vendor build wins over the resources copy and the home bin.
        QTest::newRow("current folder's vendor copy")
            << "CWD/Vendor/parakeet.cpp/build/parakeet,RES/Vendor/parakeet.cpp/build/parakeet,H/.local/bin/parakeet"
            << ""
            << ""
            << "CWD/Vendor/parakeet.cpp/build/parakeet";
        QTest::newRow("resources copy") << "RES/Vendor/parakeet.cpp/build/parakeet,H/.local/bin/parakeet"
                                        << ""
                                        << ""
                                        << "RES/Vendor/parakeet.cpp/build/parakeet";
        QTest::newRow("home build before brimlock build")
            << "H/parakeet.cpp/build/parakeet,H/.brimlock/parakeet.cpp/build/parakeet"
            << ""
            << ""
            << "H/parakeet.cpp/build/parakeet";
        // Files that exist without the execute bit are skipped, and the search falls through to
        // the next executable.
        QTest::newRow("not executable is passed over")
            << "H/.local/bin/parakeet"
            << "H/parakeet.cpp/build/parakeet,H/.brimlock/parakeet.cpp/build/parakeet"
            << ""
            << "H/.local/bin/parakeet";
        // A copy found through PATH is used when no fixed place holds one.
        QTest::newRow("PATH") << "PATHDIR/parakeet"
                              << ""
                              << ""
                              << "PATHDIR/parakeet";
        QTest::newRow("agent tool's bin") << "H/.brimlock/bin/parakeet"
                                          << ""
                                          << ""
                                          << "H/.brimlock/bin/parakeet";
        // A plain file is not enough, so the result is empty.
        QTest::newRow("nothing") << ""
                                 << "H/.local/bin/parakeet"
                                 << ""
                                 << "";
    }
    void executableSearch()
    {
        QFETCH(QString, executables);
        QFETCH(QString, plainFiles);
        QFETCH(QString, environment);
        QFETCH(QString, expected);
        for (const QString &file : split(executables))
            makeFile(file, true);
        for (const QString &file : split(plainFiles))
            makeFile(file, false);
        const auto found = ParakeetCLI::configuredBinaryPath(host(split(environment)));
        // value_or turns "nothing found" into an empty string, which matches place("").
        QCOMPARE(found.value_or(QString()), place(expected));
    }

    void modelAndVocabularySearch_data()
    {
        QTest::addColumn<QString>("file"); // model.safetensors or vocab.txt
        QTest::addColumn<QString>("files");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("expected");
        const QString model = QStringLiteral("model.safetensors");
        // A variable naming an existing file wins over any folder.
        QTest::newRow("variable naming a file") << model << "SRC/m.bin,H/parakeet.cpp/models/model.safetensors"
                                                << "TESSARON_PARAKEET_MODEL=SRC/m.bin"
                                                << "SRC/m.bin";
        // A variable naming a missing file is ignored, and the folder search decides.
        QTest::newRow("variable naming nothing is passed over")
            << model << "H/.brimlock/models/parakeet/model.safetensors"
            << "TESSARON_PARAKEET_MODEL=/nowhere/model.bin"
            << "H/.brimlock/models/parakeet/model.safetensors";
        QTest::newRow("source folder before home")
            << model << "CWD/Vendor/parakeet.cpp/models/model.safetensors,H/parakeet.cpp/models/model.safetensors"
            << ""
            << "CWD/Vendor/parakeet.cpp/models/model.safetensors";
        // Of the two home folders, .brimlock/parakeet.cpp/models is preferred over
        // .brimlock/models/parakeet-tdt-ctc-110m.
        QTest::newRow("home folders in order") << model
                                               << "H/.brimlock/models/parakeet-tdt-ctc-110m/model.safetensors,"
                                                  "H/.brimlock/parakeet.cpp/models/model.safetensors"
                                               << ""
                                               << "H/.brimlock/parakeet.cpp/models/model.safetensors";
        QTest::newRow("last home folder") << model << "H/.brimlock/models/parakeet-tdt-ctc-110m/model.safetensors"
                                          << ""
                                          << "H/.brimlock/models/parakeet-tdt-ctc-110m/model.safetensors";
        QTest::newRow("no model") << model << ""
                                  << ""
                                  << "";
        const QString vocab = QStringLiteral("vocab.txt");
        QTest::newRow("vocabulary variable") << vocab << "SRC/v.txt,H/parakeet.cpp/models/vocab.txt"
                                             << "TESSARON_PARAKEET_VOCAB=SRC/v.txt"
                                             << "SRC/v.txt";
        // The vocabulary is looked for in the same folders as the model.
        QTest::newRow("vocabulary beside the model") << vocab << "H/.brimlock/models/parakeet/vocab.txt"
                                                     << ""
                                                     << "H/.brimlock/models/parakeet/vocab.txt";
    }
    void modelAndVocabularySearch()
    {
        QFETCH(QString, file);
        QFETCH(QString, files);
        QFETCH(QString, environment);
        QFETCH(QString, expected);
        for (const QString &path : split(files))
            makeFile(path, false);
        const BrimlockHost h = host(split(environment));
        const auto found = file == QStringLiteral("vocab.txt") ? ParakeetCLI::configuredVocabPath(h)
                                                               : ParakeetCLI::configuredModelPath(h);
        QCOMPARE(found.value_or(QString()), place(expected));
    }

    void configurationOptions_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("modelType");
        QTest::addColumn<QString>("decoder");
        QTest::addColumn<bool>("useGPU");
        QTest::newRow("defaults") << ""
                                  << "tdt-ctc-110m"
                                  << "tdt" << true;
        // The value is trimmed, and only "0" turns the GPU off.
        QTest::newRow("GPU 0 with spaces") << "TESSARON_PARAKEET_GPU= 0 "
                                           << "tdt-ctc-110m"
                                           << "tdt" << false;
        // Words such as "false" and "no" leave the GPU on.
        QTest::newRow("GPU false stays on") << "TESSARON_PARAKEET_GPU=false"
                                            << "tdt-ctc-110m"
                                            << "tdt" << true;
        QTest::newRow("GPU no stays on") << "TESSARON_PARAKEET_GPU=no"
                                         << "tdt-ctc-110m"
                                         << "tdt" << true;
        // The decoder is lower-cased, while the model type below is only trimmed and keeps its
        // case.
        QTest::newRow("decoder lower-cased") << "TESSARON_PARAKEET_DECODER=CTC"
                                             << "tdt-ctc-110m"
                                             << "ctc" << true;
        QTest::newRow("model type as written") << "TESSARON_PARAKEET_MODEL_TYPE= TDT-0.6b "
                                               << "TDT-0.6b"
                                               << "tdt" << true;
    }
    void configurationOptions()
    {
        QFETCH(QString, environment);
        QFETCH(QString, modelType);
        QFETCH(QString, decoder);
        QFETCH(bool, useGPU);
        // A configuration needs both an executable and a model, so each row creates one of each.
        makeFile(QStringLiteral("H/.local/bin/parakeet"), true);
        makeFile(QStringLiteral("H/parakeet.cpp/models/model.safetensors"), false);
        const auto config = ParakeetCLI::resolveParakeetConfiguration(host(split(environment)));
        QVERIFY(config);
        QCOMPARE(config->modelType, modelType);
        QCOMPARE(config->decoder, decoder);
        QCOMPARE(config->useGPU, useGPU);
        // No vocab file was created, so vocabPath stays unset.
        QVERIFY(!config->vocabPath);
    }

    void executableWithoutModelIsNotConfigured()
    {
        makeFile(QStringLiteral("H/.local/bin/parakeet"), true);
        // A vocabulary alone does not replace the model, so no configuration results.
        makeFile(QStringLiteral("H/parakeet.cpp/models/vocab.txt"), false);
        const BrimlockHost h = host({});
        QVERIFY(!ParakeetCLI::resolveParakeetConfiguration(h));
        QVERIFY(ParakeetCLI::missingPart(h).contains(QStringLiteral("no model file")));
        // Replacing PATH does not hide the home executable, so the missing part named is still the
        // model.
        QVERIFY(ParakeetCLI::missingPart(host({QStringLiteral("PATH=/nowhere")}))
                    .contains(QStringLiteral("no model file")));
    }

    void sourceCandidatesAreSearchedOnce()
    {
        // The same folder through the variable and as ./Vendor/parakeet.cpp.
        const QString written = place(QStringLiteral("CWD/Vendor/../Vendor/./parakeet.cpp"));
        const QStringList candidates = ParakeetCLI::parakeetSourceDirectoryCandidates(
            host({QStringLiteral("TESSARON_PARAKEET_SOURCE_DIR=") + written}));
        // Neither folder is created, so the duplicate is recognised from the path text. The
        // variable's spelling is kept first, the current-folder copy is dropped, and the resources
        // copy follows.
        QCOMPARE(candidates, QStringList({written, place(QStringLiteral("RES/Vendor/parakeet.cpp"))}));
    }

    void commandLine_data()
    {
        QTest::addColumn<ParakeetCLIConfiguration>("config");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("expected");
        ParakeetCLIConfiguration plain;
        plain.binaryPath = QStringLiteral("/opt/p/parakeet");
        plain.modelPath = QStringLiteral("/opt/p/model.safetensors");
        // Every path is wrapped in single quotes, the model type follows --model, the decoder
        // becomes --tdt or --ctc, and --gpu appears only while useGPU is true.
        QTest::newRow("defaults") << plain << "/tmp/a.wav"
                                  << "'/opt/p/parakeet' '/opt/p/model.safetensors' '/tmp/a.wav' --model 'tdt-ctc-110m' "
                                     "--tdt --gpu";
        ParakeetCLIConfiguration full = plain;
        full.vocabPath = QStringLiteral("/opt/p/vocab.txt");
        full.decoder = QStringLiteral("ctc");
        full.useGPU = false;
        QTest::newRow("vocabulary, CTC, no GPU")
            << full << "/tmp/a.wav"
            << "'/opt/p/parakeet' '/opt/p/model.safetensors' '/tmp/a.wav' --model 'tdt-ctc-110m' --vocab "
               "'/opt/p/vocab.txt' --ctc";
        ParakeetCLIConfiguration quote = plain;
        quote.binaryPath = QStringLiteral("/home/o'neil/parakeet");
        // A quote inside a path becomes '"'"', which closes the quoted part, adds a double-quoted
        // quote and reopens.
        QTest::newRow("single quote") << quote << "/tmp/it's.wav"
                                      << "'/home/o'\"'\"'neil/parakeet' '/opt/p/model.safetensors' "
                                         "'/tmp/it'\"'\"'s.wav' --model 'tdt-ctc-110m' --tdt --gpu";
    }
    void commandLine()
    {
        QFETCH(ParakeetCLIConfiguration, config);
        QFETCH(QString, audio);
        QFETCH(QString, expected);
        QCOMPARE(ParakeetCLI::buildParakeetCommand(audio, config), expected);
    }

    void transcriptExtraction_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("expected");
        // Output that is only whitespace gives an empty transcript.
        QTest::newRow("empty") << "  \n "
                               << "";
        QTest::newRow("text key") << R"({"text": " hello there "})"
                                  << "hello there";
        // The keys are tried in turn, and a key whose text is blank after trimming is passed over.
        QTest::newRow("blank text, then transcript") << R"({"text": "  ", "transcript": "second key"})"
                                                     << "second key";
        QTest::newRow("non-string key passed over") << R"({"text": 5, "result": "from result"})"
                                                    << "from result";
        // A nested "data" object is searched for the same keys.
        QTest::newRow("data object") << R"({"status": "ok", "data": {"text": "nested"}})"
                                     << "nested";
        // In an array, the first object holding a string under one of the keys decides.
        QTest::newRow("array of objects") << R"([{"other": 1}, {"message": "first with one"}, {"text": "later"}])"
                                          << "first with one";
        // JSON without a usable key falls back to the last non-blank line, which here is the JSON
        // text itself.
        QTest::newRow("object without keys is its own last line") << R"({"status": "ok"})"
                                                                  << R"({"status": "ok"})";
        // In plain output, the last non-blank line is taken and trimmed.
        QTest::newRow("log lines then transcript") << "loading model\n\ndecoding\n  the words  \n\n"
                                                   << "the words";
        // Terminal colour escape sequences are removed, both in plain text and inside JSON string
        // values.
        QTest::newRow("coloured") << "\x1b[1;32mgreen words\x1b[0m"
                                  << "green words";
        QTest::newRow("coloured JSON value") << "{\"text\": \"\\u001b[31mred\\u001b[0m\"}"
                                             << "red";
    }
    void transcriptExtraction()
    {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QCOMPARE(ParakeetCLI::parseTranscript(output), expected);
    }

    void errorTexts()
    {
        using namespace ParakeetAutoTranscriberError;
        // The unavailable message puts the given detail in parentheses and then names the three
        // variables and kRecommendedRepository.
        QCOMPARE(parakeetUnavailable(QStringLiteral("x")).message,
            QStringLiteral(
                "parakeet.cpp transcription failed (x).\nSet TESSARON_PARAKEET_BIN, TESSARON_PARAKEET_MODEL, "
                "and TESSARON_PARAKEET_VOCAB to a recent ")
                + kRecommendedRepository + QStringLiteral(" build (46518cc24b6398619f8740e171a78a600d1e0b94)."));
        QVERIFY(kRecommendedRepository.endsWith(QStringLiteral("/parakeet.cpp")));
        QCOMPARE(speechAuthorizationDenied().message, QStringLiteral("Speech recognition permission is not granted."));
        QCOMPARE(recognizerUnavailable().message, QStringLiteral("Speech recognizer is unavailable for this locale."));
        QCOMPARE(emptyTranscript().message, QStringLiteral("Speech recognizer returned no text."));
    }

    // ---- Runs against the stand-in ----

    void parakeetRuns_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("transcript"); // empty: a failure
        QTest::addColumn<QString>("detailEnd");
        QTest::newRow("json") << "json"
                              << "add a dark mode toggle"
                              << "";
        QTest::newRow("nested") << "nested"
                                << "add a dark mode toggle"
                                << "";
        QTest::newRow("log lines") << "lines"
                                   << "add a dark mode toggle"
                                   << "";
        QTest::newRow("colour") << "colour"
                                << "add a dark mode toggle"
                                << "";
        QTest::newRow("empty output") << "empty"
                                      << ""
                                      << "\nstdout=<empty>).";
        QTest::newRow("failing exit, error stripped") << "fail"
                                                      << ""
                                                      << "\nstderr=error: model file is corrupt\nstdout=<empty>).";
    }
    void parakeetRuns()
    {
        QFETCH(QString, form);
        QFETCH(QString, transcript);
        QFETCH(QString, detailEnd);
        // Both variables are read by the fixture script; the second names the file it writes its
        // arguments to.
        qputenv("PARAKEET_STANDIN_FORM", form.toUtf8());
        const QString args = m_base + QStringLiteral("/args.txt");
        qputenv("PARAKEET_STANDIN_ARGS", args.toUtf8());
        // The audio file name holds a quote, to check that the quoting reaches the program as the
        // same path.
        const QString audio = writeTinyWav(QStringLiteral("o'clock.wav"));
        makeFile(QStringLiteral("H/parakeet.cpp/models/model.safetensors"), false);
        ParakeetAutoTranscriber::Options options;
        // host is a function, so the transcriber asks for the host when it runs. Here
        // TESSARON_PARAKEET_BIN points at the fixture script.
        options.host = [this] { return host({QStringLiteral("TESSARON_PARAKEET_BIN=") + standIn()}); };
        ParakeetAutoTranscriber transcriber(options);
        // result() waits for the task to finish.
        const auto result = transcriber.transcribeWithParakeetCLI(audio).result();
        QFile recorded(args);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        // The second recorded line must equal the audio path exactly, quote included.
        QCOMPARE(QString::fromUtf8(recorded.readAll()).split(u'\n').value(1), audio); // the quote arrived intact
        if (!transcript.isEmpty()) {
            QVERIFY2(result.ok(), qPrintable(result.errorMessage()));
            QCOMPARE(*result.value(), (ParakeetTranscription {transcript, QStringLiteral("parakeet.cpp")}));
            return;
        }
        QVERIFY(!result.ok());
        QCOMPARE(result.error().code, int(ParakeetAutoTranscriberError::parakeetUnavailableCode));
        const QString message = result.errorMessage();
        // Failure messages start with the quoted command line, so the executable path comes right
        // after "(command='".
        QVERIFY(message.startsWith(QStringLiteral("parakeet.cpp transcription failed (command='") + standIn()));
        // section drops the last line, so detailEnd is compared with the end of the text before
        // it.
        QVERIFY2(message.section(u'\n', 0, -2).endsWith(detailEnd), qPrintable(message));
    }

    void nonZeroExitFailsDespiteTranscript()
    {
        // The stand-in under a wrapper that prints a transcript and fails.
        const QString wrapper = m_base + QStringLiteral("/home/.local/bin/parakeet");
        QDir().mkpath(QFileInfo(wrapper).absolutePath());
        QFile file(wrapper);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho 'a transcript'\nexit 2\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        makeFile(QStringLiteral("H/parakeet.cpp/models/model.safetensors"), false);
        ParakeetAutoTranscriber::Options options;
        options.host = [this] { return host({}); };
        ParakeetAutoTranscriber transcriber(options);
        const auto result = transcriber.transcribeWithParakeetCLI(writeTinyWav(QStringLiteral("a.wav"))).result();
        QVERIFY(!result.ok());
        // Exit status 2 makes the run fail even though stdout held text, and that stdout is quoted
        // in the message.
        QVERIFY(result.errorMessage().contains(QStringLiteral("\nstdout=a transcript).")));
    }

    void parakeetThatHangsIsStoppedAndLaterRunsGoOn()
    {
        qputenv("PARAKEET_STANDIN_FORM", "hang");
        makeFile(QStringLiteral("H/parakeet.cpp/models/model.safetensors"), false);
        ParakeetAutoTranscriber::Options options;
        options.host = [this] { return host({QStringLiteral("TESSARON_PARAKEET_BIN=") + standIn()}); };
        // With a one-second limit, the hanging form is stopped instead of being waited on.
        options.parakeetTimeout = std::chrono::seconds(1);
        ParakeetAutoTranscriber transcriber(options);
        const QString audio = writeTinyWav(QStringLiteral("a.wav"));
        auto first = transcriber.transcribeWithParakeetCLI(audio);
        // Queued behind the first on the transcriber's thread.
        auto second = transcriber.transcribeWithParakeetCLI(audio);
        QElapsedTimer clock;
        clock.start();
        // The first run fails with the timeout message. The second, queued behind it, must still
        // end, and both together take under 30 s.
        const auto result = first.result();
        QVERIFY(!result.ok());
        QVERIFY2(result.errorMessage().startsWith(
                     QStringLiteral("parakeet.cpp transcription failed (no result within 1 seconds; the program was "
                                    "stopped\ncommand=")),
            qPrintable(result.errorMessage()));
        QVERIFY(!second.result().ok());
        QVERIFY(clock.elapsed() < 30000);
    }

    // ---- The platform recogniser ----

    void platformSpeech_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("heard"); // "!" + text: the recogniser's own error
        QTest::addColumn<QString>("expected"); // "!" + message: a failure
        QTest::addColumn<int>("requests");
        using A = SpeechRecognizer::Authorization;
        // Each row sets the starting permission, the answer to a request, whether a recognizer can
        // be made, what it hears, the expected text or "!" plus failure message, and how many
        // requests are made.
        QTest::newRow("authorized") << int(A::authorized) << 0 << true << "  open the settings "
                                    << "open the settings" << 0;
        // Only an undetermined permission leads to a request; a granted or denied one leads to
        // none.
        QTest::newRow("undetermined asks once") << int(A::notDetermined) << int(A::authorized) << true << "yes"
                                                << "yes" << 1;
        QTest::newRow("denied before any recogniser") << int(A::denied) << 0 << false << "x"
                                                      << "!Speech recognition permission is not granted." << 0;
        QTest::newRow("refused when asked") << int(A::notDetermined) << int(A::restricted) << true << "x"
                                            << "!Speech recognition permission is not granted." << 1;
        // With no recognizer, the message lists the locale failure, the parakeet.cpp lookup result
        // for this host and the recognizer's own reason, each on its own line.
        QTest::newRow("no recogniser names what is missing")
            << int(A::authorized) << 0 << false << "x"
            << "!Speech recognizer is unavailable for this locale.\nparakeet.cpp: no executable found "
               "(TESSARON_PARAKEET_BIN is unset)\nScripted: no model"
            << 0;
        // Text that is blank after trimming counts as no text.
        QTest::newRow("blank text") << int(A::authorized) << 0 << true << " \n "
                                    << "!Speech recognizer returned no text." << 0;
        QTest::newRow("recogniser's own error unchanged") << int(A::authorized) << 0 << true << "!Decoder broke."
                                                          << "!Decoder broke." << 0;
    }
    void platformSpeech()
    {
        QFETCH(int, status);
        QFETCH(int, answer);
        QFETCH(bool, available);
        QFETCH(QString, heard);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        auto recognizer = std::make_shared<ScriptedRecognizer>();
        recognizer->status = SpeechRecognizer::Authorization(status);
        recognizer->answer = SpeechRecognizer::Authorization(answer);
        recognizer->available = available;
        recognizer->heard
            = heard.startsWith(u'!') ? Result<QString>(Error::make(heard.mid(1))) : Result<QString>(heard);
        ParakeetAutoTranscriber::Options options;
        options.host = [this] { return host({}); };
        options.recognizer = recognizer;
        ParakeetAutoTranscriber transcriber(options);
        // The host has no executable or model, so the CLI path gives no transcription before the
        // platform path is tried.
        QVERIFY(!transcriber.transcribeWithParakeetCLI(QStringLiteral("/nowhere.wav")).result().value());
        const auto result = transcriber.transcribeWithPlatformSpeech(QStringLiteral("/nowhere.wav")).result();
        if (expected.startsWith(u'!')) {
            QCOMPARE(result.errorMessage(), expected.mid(1));
        } else {
            QVERIFY(result.ok());
            QCOMPARE(result.value(), (ParakeetTranscription {expected, QStringLiteral("Scripted")}));
        }
        // Checks that permission is asked for only when it was undetermined.
        QCOMPARE(recognizer->requests, requests);
    }

private:
    QString writeTinyWav(const QString &name)
    {
        const QString path = m_base + u'/' + name;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            // A header for 64 data bytes, followed by 64 zero bytes, makes a minimal file. The
            // path is returned even if the file cannot be opened.
            file.write(WavFormat::header(64));
            file.write(QByteArray(64, '\0'));
        }
        return path;
    }
};

QTEST_GUILESS_MAIN(ParakeetAutoTranscriberTest)
#include "tst_ParakeetAutoTranscriber.moc"
