#pragma once

#include <QUuid>
#include <functional>

// What a run waits for between announcing its start and its first step, the
// dispatch of the task to an agent: the application state holds it there
// until the task's starting git checkpoint is in, so that nothing the agent
// does falls before it.
class DispatchGate
{
public:
    virtual ~DispatchGate() = default;

    // Called on the main thread. `proceed` is called once, on the main
    // thread: true to go on, false when the task left In Progress (or its
    // board) while it waited and must not be dispatched. A `resumed` run
    // dispatches nothing new: it waits only for a capture already under way.
    virtual void awaitDispatch(
        const QUuid &projectID, const QUuid &taskID, bool resumed, std::function<void(bool proceed)> proceed)
        = 0;
};
