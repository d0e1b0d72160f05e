#pragma once

#include <QUuid>
#include <optional>

// Asks a workspace's web preview to reload when it is shown, after a task
// changed the workspace's files. The web preview controller implements it;
// called on the main thread.
class PreviewRefresh
{
public:
    virtual ~PreviewRefresh() = default;

    // True when the preview is shown and was asked to reload.
    virtual bool requestRefreshIfVisible(const std::optional<QUuid> &projectID) = 0;
};
