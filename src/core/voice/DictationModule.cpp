/*
 * Opens the dictation module at most once per run, under a lock, and hands out the audio source
 * and recogniser makers it exports. module() fills a single LoadedModule: after a successful open
 * it holds both entry points, after a failed one only the error text, and every later call returns
 * that same record without trying to open the module again. makeDefaultAudioSource opens the
 * module at once, while DeferredRecognizer waits until one of its methods is first called.
 * isLoaded only looks at the record and never opens anything.
 */
#include "core/voice/DictationModule.h"

#include "core/common/ProgramModule.h"

#include <QLibrary>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>

namespace {

Q_LOGGING_CATEGORY(lcDictation, "tessaron.voice", QtInfoMsg)

struct LoadedModule
{
    QString error;
    TessaronDictationAudioSourceFunction makeAudioSource = nullptr;
    TessaronDictationRecognizerFunction makeRecognizer = nullptr;
};

// Function-local statics are built on first use, so the lock and the slot exist before any caller
// reaches them, whatever the order in which files are initialised.
QMutex &loadLock()
{
    static QMutex lock;
    return lock;
}

LoadedModule *&loadedSlot()
{
    static LoadedModule *loaded = nullptr;
    return loaded;
}

// The module, opened on the first call from whichever thread makes it;
// kept open for the rest of the run.
const LoadedModule &module()
{
    QMutexLocker locker(&loadLock());
    LoadedModule *&loaded = loadedSlot();
    if (loaded)
        return *loaded;
    // The record is allocated before the open so that the resolve callback below can fill it in.
    // Nothing deletes it, so the references that module() returns stay valid for the rest of the
    // run.
    loaded = new LoadedModule;
    const ProgramModule::Opened opened
        = ProgramModule::open({"TESSARON_DICTATION_MODULE", QStringLiteral("libtessaron-dictation.so"),
#ifdef TESSARON_DICTATION_MODULE_BUILD_PATH
                                  QStringLiteral(TESSARON_DICTATION_MODULE_BUILD_PATH),
#else
            QString(),
#endif
                                  QStringLiteral("dictation"),
                                  QStringLiteral("The dictation module libtessaron-dictation.so was not found.")},
            [&](QLibrary &library) {
                auto abi = reinterpret_cast<TessaronDictationAbiFunction>(library.resolve("tessaron_dictation_abi"));
                auto source = reinterpret_cast<TessaronDictationAudioSourceFunction>(
                    library.resolve("tessaron_dictation_audio_source"));
                auto recognizer = reinterpret_cast<TessaronDictationRecognizerFunction>(
                    library.resolve("tessaron_dictation_recognizer"));
                // A missing symbol, or an ABI number other than TESSARON_DICTATION_MODULE_ABI,
                // rejects the library and leaves both makers null.
                if (!abi || !source || !recognizer || abi() != TESSARON_DICTATION_MODULE_ABI)
                    return false;
                loaded->makeAudioSource = source;
                loaded->makeRecognizer = recognizer;
                return true;
            });
    if (opened.library) {
        qCDebug(lcDictation) << "dictation module loaded from" << opened.path;
        return *loaded;
    }
    // The makers stay null on this path, so makeDefaultAudioSource and
    // DeferredRecognizer::unavailableReason both report this text.
    loaded->error = opened.error;
    qCWarning(lcDictation).noquote() << "no dictation module:" << loaded->error;
    return *loaded;
}

// Stands for the module's recogniser until it is first used, and opens the
// module then.
class DeferredRecognizer final : public SpeechRecognizer
{
public:
    QString engineName() const override
    {
        const SpeechRecognizer *real = recognizer();
        // Without a module these fallbacks answer: the name PocketSphinx and an authorized status.
        // The authorisation check therefore passes, and the failure shows up later, when
        // makeRecognizer returns null and unavailableReason returns the module's error.
        return real ? real->engineName() : QStringLiteral("PocketSphinx");
    }
    Authorization authorizationStatus() const override
    {
        const SpeechRecognizer *real = recognizer();
        return real ? real->authorizationStatus() : Authorization::authorized;
    }
    QCoro::Task<Authorization> requestAuthorization() override
    {
        if (SpeechRecognizer *real = recognizer())
            co_return co_await real->requestAuthorization();
        co_return Authorization::authorized;
    }
    std::unique_ptr<Instance> makeRecognizer(const QStringList &languages) const override
    {
        const SpeechRecognizer *real = recognizer();
        return real ? real->makeRecognizer(languages) : nullptr;
    }
    QString unavailableReason() const override
    {
        const SpeechRecognizer *real = recognizer();
        return real ? real->unavailableReason() : module().error;
    }

private:
    SpeechRecognizer *recognizer() const
    {
        QMutexLocker locker(&m_lock);
        // m_made is set before the maker runs, so the maker is called at most once per
        // DeferredRecognizer, even when it returns null. The members are mutable because the const
        // overrides reach them through this method.
        if (!m_made) {
            m_made = true;
            if (const LoadedModule &loaded = module(); loaded.makeRecognizer)
                m_real.reset(loaded.makeRecognizer());
        }
        return m_real.get();
    }

    mutable QMutex m_lock;
    mutable bool m_made = false;
    mutable std::unique_ptr<SpeechRecognizer> m_real;
};

} // namespace

namespace DictationModule {

Result<std::unique_ptr<AudioSampleSource>> makeDefaultAudioSource()
{
    const LoadedModule &loaded = module();
    if (!loaded.makeAudioSource)
        return Error::make(loaded.error);
    QString error;
    // The raw pointer returned by the maker is taken over here; when it is null, the maker has put
    // its reason in `error`.
    std::unique_ptr<AudioSampleSource> source(loaded.makeAudioSource(&error));
    if (!source)
        return Error::make(error);
    return source;
}

std::shared_ptr<SpeechRecognizer> makeRecognizer()
{
    return std::make_shared<DeferredRecognizer>();
}

bool isLoaded()
{
    QMutexLocker locker(&loadLock());
    // It reads the slot without calling module(), so it never opens the module. It is false before
    // the first use and after a failed open.
    return loadedSlot() && loadedSlot()->makeAudioSource;
}

} // namespace DictationModule
