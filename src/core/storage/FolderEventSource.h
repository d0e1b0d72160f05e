#pragma once

#include "core/common/Result.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QSocketNotifier;

// Reports, through one inotify instance, that something happened in the
// folders it observes. In a folder observed whole that is an entry created,
// deleted, moved in or out, written to or closed after writing, an attribute
// change of the folder or of an entry, or the folder's own move or deletion.
// A folder observed for some entry names only reports those entries being
// created, deleted or moved in or out; whatever else happens there (a user's
// own files) goes unreported. Says nothing about what happened: the owner
// looks for itself.
//
// Lives on the thread that opened it and reports there, once per batch of
// kernel events; it must be destroyed on that thread too. Sub-folders are not
// observed.
class FolderEventSource final
{
public:
    struct Folder
    {
        QString path;
        // Empty: the whole folder. Otherwise only entries of these names.
        QStringList names;

        friend bool operator==(const Folder &, const Folder &) = default;
    };

    // Fails when no inotify instance is left. Observes nothing until
    // observe() is called.
    static Result<std::unique_ptr<FolderEventSource>> open(std::function<void()> onChange);
    ~FolderEventSource();
    FolderEventSource(const FolderEventSource &) = delete;
    FolderEventSource &operator=(const FolderEventSource &) = delete;

    // Observes `folders` from now on, in place of those observed before. The
    // new ones are observed before the old ones are let go, so a folder in
    // both sets misses nothing. Fails, changing nothing, when the first
    // cannot be observed (missing, not a folder); a later one that cannot be
    // observed is left out.
    Result<void> observe(const QList<Folder> &folders);
    // Whether a folder observed has been deleted or moved away since: its
    // path may now name another folder (one made again may even have the
    // same inode number), or none. Until observe() runs again.
    bool hasLostAFolder() const;

private:
    FolderEventSource(int descriptor, std::function<void()> onChange);
    void drain();

    int m_descriptor = -1;
    std::function<void()> m_onChange;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Watch descriptor → the entry names it reports (empty: everything).
    QHash<int, QStringList> m_watches;
    bool m_lostAFolder = false;
};
