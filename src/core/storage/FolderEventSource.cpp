#include "core/storage/FolderEventSource.h"

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// IN_CLOSE_WRITE and IN_MODIFY make an in-place rewrite of a task file count
// as well as an atomic replace, which shows only as a move into the folder.
constexpr uint32_t kWholeFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY
    | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// For a folder observed for some entry names: the kernel still reports every
// entry created, deleted or moved there, but not the writes into them.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

uint32_t eventsFor(const QStringList &names)
{
    return names.isEmpty() ? kWholeFolderEvents : kEntryEvents;
}

Error notObservable(const QString &folder, int code)
{
    return Error::make(QStringLiteral("The folder \"%1\" cannot be observed: %2").arg(folder, qt_error_string(code)));
}

} // namespace

Result<std::unique_ptr<FolderEventSource>> FolderEventSource::open(std::function<void()> onChange)
{
    const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
        const int code = errno;
        return Error::make(QStringLiteral("No folder can be observed: %1").arg(qt_error_string(code)));
    }
    return std::unique_ptr<FolderEventSource>(new FolderEventSource(descriptor, std::move(onChange)));
}

FolderEventSource::FolderEventSource(int descriptor, std::function<void()> onChange)
    : m_descriptor(descriptor),
      m_onChange(std::move(onChange)),
      m_notifier(std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read))
{
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
}

FolderEventSource::~FolderEventSource()
{
    m_notifier.reset(); // before the descriptor it listens on goes
    ::close(m_descriptor);
}

Result<void> FolderEventSource::observe(const QList<Folder> &folders)
{
    QHash<int, QStringList> watches;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const Folder &folder = folders[i];
        const QByteArray path = QFile::encodeName(folder.path);
        const int watch = ::inotify_add_watch(m_descriptor, path.constData(), eventsFor(folder.names));
        if (watch < 0) {
            const int code = errno;
            if (i == 0)
                return notObservable(folder.path, code);
            continue; // gone meanwhile: its parent, observed too, reports that
        }
        if (const auto earlier = watches.constFind(watch); earlier != watches.constEnd()) {
            // The same folder under two paths: the kernel keeps one watch
            // with the events last asked for, so it reports what both ask.
            QStringList names;
            if (!earlier->isEmpty() && !folder.names.isEmpty())
                names = *earlier + folder.names;
            (void)::inotify_add_watch(m_descriptor, path.constData(), eventsFor(names));
            watches.insert(watch, names);
            continue;
        }
        watches.insert(watch, folder.names);
    }
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (!watches.contains(it.key()))
            (void)::inotify_rm_watch(m_descriptor, it.key()); // fails for a folder already gone
    }
    m_watches = std::move(watches);
    m_lostAFolder = false;
    return Result<void>::success();
}

bool FolderEventSource::hasLostAFolder() const
{
    return m_lostAFolder;
}

void FolderEventSource::drain()
{
    // Only that something happened matters, so the records are read and
    // dropped once their names are checked; an overflowed kernel queue
    // reports the same way.
    alignas(struct inotify_event) char buffer[16 * 1024];
    bool sawEvent = false;
    for (;;) {
        const ssize_t count = ::read(m_descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break; // EAGAIN: drained
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= count;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                sawEvent = true;
                continue;
            }
            const auto watch = m_watches.constFind(event->wd);
            if (watch == m_watches.constEnd())
                continue; // a folder no longer observed
            if (event->mask & (IN_IGNORED | IN_MOVE_SELF))
                m_lostAFolder = true;
            if (event->mask & IN_IGNORED) {
                // The folder has gone (a whole folder's deletion was reported
                // just before).
                m_watches.erase(watch);
                continue;
            }
            if (watch->isEmpty() || (event->len > 0 && watch->contains(QFile::decodeName(event->name))))
                sawEvent = true;
        }
    }
    if (sawEvent && m_onChange)
        m_onChange();
}
