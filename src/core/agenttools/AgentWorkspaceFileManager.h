#pragma once

#include "core/common/Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// Every file access of the agents page: the agent tool's folders in the
// user's home, their listings, reads and atomic writes. Without state and
// safe to call from any thread; the model calls it from background jobs.
// Tests put a subclass in its place to watch or hold the calls.
class AgentWorkspaceFileManager
{
public:
    // Why a path is refused when a link on it leads out of the workspace.
    static inline const QString kLeadsOutside = QStringLiteral("The path leads outside the agent workspace.");

    AgentWorkspaceFileManager() = default;
    virtual ~AgentWorkspaceFileManager();
    AgentWorkspaceFileManager(const AgentWorkspaceFileManager &) = delete;
    AgentWorkspaceFileManager &operator=(const AgentWorkspaceFileManager &) = delete;

    // The user's home folder.
    virtual QString homePath() const;
    // The names in a folder, hidden ones left out, in no particular order;
    // nothing when the folder cannot be listed.
    virtual std::optional<QStringList> visibleEntryNames(const QString &folder) const;
    // Whether anything is at the path, links followed.
    virtual bool exists(const QString &path) const;
    // The whole file, or why it could not be read. Only a regular file is
    // read: a named pipe, socket, device or folder is refused at once,
    // without waiting for a writer.
    virtual Result<QByteArray> read(const QString &path) const;
    // Whether `relativePath` under `root` stays inside `root` once every
    // link on the way that exists is followed.
    virtual bool resolvesInside(const QString &root, const QString &relativePath) const;
    // Writes `content` to root/relativePath atomically, making missing
    // folders; never follows a link out of `root` and never replaces
    // anything but a regular file. The error's description on failure.
    virtual std::optional<QString> write(
        const QString &root, const QString &relativePath, const QByteArray &content) const;
};
