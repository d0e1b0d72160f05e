#pragma once

#include <QUuid>
#include <functional>

// What a run waits for between announcing its start and its first step, the
// dispatch of the task to an agent: the application state holds it there
// until the task's starting git checkpoint is in, so that nothing the agent
// does falls before it. It also has the last word before the agent is started.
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
    // Called on the main thread when a run that is not resumed has chosen
    // the action that starts its agent, in the same piece of main-thread
    // work as that action's announcement and right before it: false when
    // the agent must not be started any more (the application is ending and
    // the task went back to the queue); the run then ends without a word.
    virtual bool agentMayStart(const QUuid &projectID, const QUuid &taskID) = 0;
};
