#pragma once

#include "core/common/Result.h"
#include "core/model/BL_Workspace.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// Adding a workspace made elsewhere (a folder set up for a peer) to the
// registry. The workspace registry implements it; called on the main thread.
class WorkspaceRegistration
{
public:
    virtual ~WorkspaceRegistration() = default;

    // The folder of managed workspaces, created when missing.
    virtual Result<QString> managedWorkspaceRootDirectoryURL() const = 0;
    // Stores, remembers, shows, watches and selects the workspace; a folder
    // known already keeps its id.
    virtual QCoro::Task<Result<void>> registerWorkspace(
        QString rootPath, BL_WorkspaceConfig config, QByteArray bookmarkData)
        = 0;
};
