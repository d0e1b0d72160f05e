/*
 * Provides a SpeechRecognizer backed by PocketSphinx with one model folder per language under a
 * root. modelFolder normalizes a language tag and checks that its folder holds the expected files.
 * makeRecognizer picks the first language with a model, falling back to en-US. The instance it
 * returns decodes a whole WAV file per recognize call, with a decoder built and freed on each
 * call. Authorization is always granted.
 */
#include "core/voice/PocketSphinxRecognizer.h"

#include "core/voice/WavFile.h"

#include <QDir>
#include <QFileInfo>

#include <pocketsphinx.h>

namespace {

struct ModelFiles
{
    QString acoustic; // folder
    QString languageModel;
    QString dictionary;
};

// For ".../en-us" the expected files are the acoustic folder ".../en-us/en-us", the model
// ".../en-us/en-us.lm.bin" and the dictionary ".../en-us/cmudict-en-us.dict"; without that
// dictionary, the first *.dict file in name order is used.
std::optional<ModelFiles> modelFiles(const QString &folder)
{
    const QString name = QFileInfo(folder).fileName();
    ModelFiles files;
    files.acoustic = folder + u'/' + name;
    files.languageModel = folder + u'/' + name + QStringLiteral(".lm.bin");
    files.dictionary = folder + QStringLiteral("/cmudict-") + name + QStringLiteral(".dict");
    if (!QFileInfo::exists(files.dictionary)) {
        const QStringList dictionaries = QDir(folder).entryList({QStringLiteral("*.dict")}, QDir::Files, QDir::Name);
        if (dictionaries.isEmpty())
            return std::nullopt;
        files.dictionary = folder + u'/' + dictionaries.first();
    }
    // None unless the acoustic folder contains an mdef file and the language model is a regular
    // file.
    if (!QFileInfo(files.acoustic + QStringLiteral("/mdef")).isFile() || !QFileInfo(files.languageModel).isFile())
        return std::nullopt;
    return files;
}

class PocketSphinxInstance final : public SpeechRecognizer::Instance
{
public:
    explicit PocketSphinxInstance(ModelFiles files) : m_files(std::move(files)) { }

    Result<QString> recognize(const QString &audioPath) override
    {
        const Result<QVector<qint16>> samples = readWavSamples(audioPath);
        if (!samples)
            return samples.error();
        // The encoded names stay in locals, so their bytes outlive the cmd_ln_init and ps_init
        // calls that read them.
        const QByteArray acoustic = QFile::encodeName(m_files.acoustic);
        const QByteArray languageModel = QFile::encodeName(m_files.languageModel);
        const QByteArray dictionary = QFile::encodeName(m_files.dictionary);
        // The decoder is told the samples are at 16000 Hz, and its log goes to /dev/null.
        cmd_ln_t *config
            = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.constData(), "-lm", languageModel.constData(),
                "-dict", dictionary.constData(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
        if (!config)
            return Error::make(QStringLiteral("PocketSphinx rejected its configuration."));
        ps_decoder_t *decoder = ps_init(config);
        if (!decoder) {
            cmd_ln_free_r(config);
            // The message names the parent of the acoustic folder, which is the language folder.
            return Error::make(QStringLiteral("PocketSphinx could not load its model from %1.")
                                   .arg(QFileInfo(m_files.acoustic).absolutePath()));
        }
        QString text;
        // Each step runs only if the one before succeeded; an empty recording skips ps_process_raw
        // but still opens and closes an utterance.
        bool decoded = ps_start_utt(decoder) >= 0;
        if (decoded && !samples->isEmpty())
            decoded = ps_process_raw(decoder, samples->constData(), size_t(samples->size()), FALSE, TRUE) >= 0;
        if (decoded)
            decoded = ps_end_utt(decoder) >= 0;
        if (decoded) {
            int32 score = 0;
            // A null hypothesis leaves the text empty and is not an error; the score is not used.
            if (const char *hypothesis = ps_get_hyp(decoder, &score))
                text = QString::fromUtf8(hypothesis);
        }
        // The decoder and the configuration are freed on every path after ps_init succeeds, before
        // any result is returned.
        ps_free(decoder);
        cmd_ln_free_r(config);
        if (!decoded)
            return Error::make(QStringLiteral("PocketSphinx could not decode the recording."));
        return text;
    }

private:
    ModelFiles m_files;
};

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(QString modelRoot) : m_modelRoot(std::move(modelRoot))
{
}

QCoro::Task<SpeechRecognizer::Authorization> PocketSphinxRecognizer::requestAuthorization()
{
    co_return Authorization::authorized;
}

std::optional<QString> PocketSphinxRecognizer::modelFolder(const QString &language) const
{
    // "en_US" becomes "en-us"; an empty name, a slash or a leading dot is rejected, so the folder
    // always lies directly inside the root.
    const QString name = QString(language).replace(u'_', u'-').toLower();
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return std::nullopt;
    const QString folder = m_modelRoot + u'/' + name;
    if (!modelFiles(folder))
        return std::nullopt;
    return folder;
}

std::unique_ptr<SpeechRecognizer::Instance> PocketSphinxRecognizer::makeRecognizer(const QStringList &languages) const
{
    // en-US is appended as the last choice; if it was already listed, it is simply checked twice.
    // The result is nullptr when no language has a model.
    for (const QString &language : languages + QStringList {QStringLiteral("en-US")}) {
        if (const auto folder = modelFolder(language))
            return std::make_unique<PocketSphinxInstance>(*modelFiles(*folder));
    }
    return nullptr;
}

QString PocketSphinxRecognizer::unavailableReason() const
{
    return QStringLiteral("PocketSphinx has no model for your languages or en-US in %1 (Debian: pocketsphinx-en-us)")
        .arg(m_modelRoot);
}
