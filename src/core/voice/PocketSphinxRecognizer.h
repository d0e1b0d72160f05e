#pragma once

#include "core/voice/SpeechRecognizer.h"

#include <QString>

// The offline recogniser of this platform: PocketSphinx with the acoustic
// model, language model and dictionary of a language installed under one
// model folder (Debian: /usr/share/pocketsphinx/model/en-us). It reads a
// 16 kHz mono 16-bit PCM WAV file. Using it needs no permission.
class PocketSphinxRecognizer final : public SpeechRecognizer
{
public:
    static inline const QString kDefaultModelRoot = QStringLiteral("/usr/share/pocketsphinx/model");

    explicit PocketSphinxRecognizer(QString modelRoot = kDefaultModelRoot);

    QString engineName() const override { return QStringLiteral("PocketSphinx"); }
    Authorization authorizationStatus() const override { return Authorization::authorized; }
    QCoro::Task<Authorization> requestAuthorization() override;
    std::unique_ptr<Instance> makeRecognizer(const QStringList &languages) const override;
    QString unavailableReason() const override;

    // The model folder of a language ("en-US" → <root>/en-us) when all of
    // its files are there.
    std::optional<QString> modelFolder(const QString &language) const;

private:
    QString m_modelRoot;
};
