#pragma once

#include <QString>
#include <QUuid>

// Keeps the worker pool size a workspace was given, for its next restore.
class WorkspacePoolSizeStore
{
public:
    virtual ~WorkspacePoolSizeStore() = default;

    // Stores the size with the workspace's bookmark; nothing without one.
    virtual void rememberPoolSize(const QUuid &projectID, const QString &name, const QString &rootPath, qint64 size)
        = 0;
};
