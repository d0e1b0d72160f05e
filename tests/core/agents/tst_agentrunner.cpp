/*
 * Drives AsyncAgentRunner against scripted decision-engine and tool-executor parts and checks the
 * events it publishes on the bus. Each test queues ready, failed or still-pending futures into the
 * engine and executor, gets a handshake ticket from the coordinator, and schedules one run. It
 * then waits for a terminal event and for the runner to report no active run before comparing what
 * the recorder saw. Events are flattened into Step values so a whole run compares as one ordered
 * list. The cases cover a rejected handshake, the decide, act and observe loop, resumption,
 * failure texts, cancellation at several points and rescheduling the same task.
 */
#include "AgentTestSupport.h"
#include "ScriptedAgentParts.h"
#include "TestSupport.h"
#include "core/agents/AsyncAgentRunner.h"
#include "core/common/UuidText.h"

#include <QtTest>
#include <stdexcept>

using namespace ScriptedAgentParts;
using AgentTest::detail;
using AgentTest::taskPayload;
using AgentTest::turnContent;
using AgentTest::turnRole;
using Role = BL_TaskConversationRole;
using Type = BL_EventType;

namespace {

// One event as the tests compare it: type, detail, turn role and content.
struct Step
{
    Type type;
    QString detail;
    // Empty for events that carry no conversation turn, such as delegationAccepted and the two
    // worker result events, whose Step constants leave detail and content empty as well.
    std::optional<Role> role;
    QString content;
    // The defaulted equality compares all four fields, so a QCOMPARE over QList<Step> fails on any
    // difference in order, type, text or role.
    friend bool operator==(const Step &, const Step &) = default;
};

// QTest calls this overload to print a Step when a comparison fails and frees the returned buffer
// itself, hence the qstrdup copy; fields are joined by " | ", and the role prints as its number or
// as "-" when absent.
char *toString(const Step &step)
{
    return qstrdup(qPrintable(rawValue(step.type) + QStringLiteral(" | ") + step.detail + QStringLiteral(" | ")
        + (step.role ? QString::number(int(*step.role)) : QStringLiteral("-")) + QStringLiteral(" | ") + step.content));
}

// Reduces an event to the parts the tests compare as a sequence; payload fields such as IDs and
// session keys are checked separately on the raw events.
Step stepOf(const BL_Event &event)
{
    return Step {event.type, detail(event), turnRole(event), turnContent(event)};
}

// The expected events of a plain run, in the order they appear: acceptance, worker handshake,
// spawn, loop start, one deciding step per decision, then output ready and completion, or a
// failure step and kFailed.
const Step kAccepted {Type::delegationAccepted, {}, {}, {}};
const Step kAcceptedByWorker {Type::taskAcceptedByWorker, "Worker accepted delegation handshake.", Role::system,
    "Delegation handshake accepted."};
const Step kSpawned {
    Type::taskWorkerSpawned, "Worker process spawned successfully.", Role::system, "Worker spawned and ready."};
const Step kStarted {Type::taskActivelyUnderwayByWorker, "Worker started task execution loop.", Role::worker,
    "Starting execution loop for delegated task."};
const Step kDeciding {
    Type::taskModified, "Worker generated next decision.", Role::worker, "Thinking: selecting the next action."};
const Step kOutputReady {
    Type::taskModified, "Worker completed task output.", Role::worker, "Task completed. Returning final output."};
const Step kCompleted {Type::workerTaskCompleted, {}, {}, {}};
const Step kFailed {Type::workerTaskFailed, {}, {}, {}};

// The step for an action the worker queued, where display is the action's text form:
// queued("runShell(ls -la)") gives detail "Worker queued action: runShell(ls -la)" and content
// "Action queued: runShell(ls -la)".
Step queued(const QString &display)
{
    return Step {Type::taskActivelyUnderwayByWorker, "Worker queued action: " + display, Role::worker,
        "Action queued: " + display};
}
// An observation is recorded as a tool turn whose content is the summary alone, with the summary
// repeated in the detail text.
Step observedStep(const QString &summary)
{
    return Step {Type::taskModified, "Worker recorded observation: " + summary, Role::tool, summary};
}
// description is the error text the runner derived from the exception; failures_data lists the
// expected text for each error type.
Step failure(const QString &description)
{
    return Step {
        Type::taskModified, "Worker failure: " + description, Role::system, "Execution failed: " + description};
}

} // namespace

// Registering these types lets data-driven tests store them in QTest columns and read them back
// with QFETCH.
Q_DECLARE_METATYPE(BL_AgentToolAction)
Q_DECLARE_METATYPE(std::shared_ptr<std::exception>)
Q_DECLARE_METATYPE(QList<Step>)

namespace {

// A runner over scripted parts, with one task and one agent.
struct Fixture
{
    // Members are built in declaration order: the recorder subscribes to bus, and the runner is
    // handed the bus, coordinator, engine and executor, so all of them must be declared above it.
    BLEventBus bus;
    AgentTest::EventRecorder recorder {bus};
    BL_DelegationHandshakeCoordinator coordinator;
    // Shared pointers let the test keep its own handles to the scripted parts, to queue answers
    // and read back the recorded calls after the runner holds them.
    std::shared_ptr<DecisionEngine> engine = std::make_shared<DecisionEngine>();
    std::shared_ptr<ToolExecutor> executor = std::make_shared<ToolExecutor>();
    AsyncAgentRunner runner {bus, coordinator, engine, executor};
    QUuid project = QUuid::createUuid();
    QUuid task = QUuid::createUuid();
    QUuid manager = QUuid::createUuid();
    BL_Agent agent = AgentTest::makeAgent("worker-1");

    // Begins a handshake for forAgent and blocks until the coordinator answers, then unwraps the
    // ticket from the outcome.
    BL_DelegationHandshakeTicket ticketFor(const BL_Agent &forAgent)
    {
        return AgentTest::waitForOutcome(coordinator.begin(project, task, manager, forAgent.id)).value.value();
    }
    // The defaults supply the input and project root that finishAtTheFirstDecision later finds in
    // the engine's call; waitForFuture covers only the scheduling step, not the run itself.
    void schedule(const BL_DelegationHandshakeTicket &ticket, const std::optional<BL_Agent> &runAgent = std::nullopt,
        std::optional<QByteArray> input = QByteArray("{\"prompt\":\"x\"}"),
        std::optional<QString> root = QStringLiteral("/tmp/p"))
    {
        QVERIFY(TestSupport::waitForFuture(
            runner.schedule(project, task, manager, runAgent.value_or(agent), ticket, input, root)));
    }
    // The ticket is issued for the fixture's own agent, so the runner's acknowledgement matches
    // and the run goes ahead.
    void scheduleAccepted() { schedule(ticketFor(agent)); }
    // Polls hasActiveRun for the task until it reports false; tests wait for this as well as for
    // the last event before counting calls or events.
    bool waitUntilIdle(int timeoutMs = 10000)
    {
        return TestSupport::waitUntil(
            [&] { return AgentTest::waitForOutcome(runner.hasActiveRun(task)).value == false; }, timeoutMs);
    }
    // A snapshot taken at the moment of the call, so events recorded later are missing from it;
    // the rescheduling test therefore polls it.
    QList<Step> steps() const
    {
        QList<Step> result;
        for (const BL_Event &event : recorder.events())
            result.append(stepOf(event));
        return result;
    }
};

} // namespace

class AgentRunnerTest : public QObject
{
    Q_OBJECT

private slots:
    void unacknowledgedTicketIsRejected()
    {
        // Acknowledgement fails because the ticket names another agent. The run publishes only
        // delegationRejected, with no payload, never asks the engine and leaves the ticket
        // pending. drainMainThread delivers anything still queued before the count.
        Fixture f;
        // A ticket issued for another agent is not acknowledged, and stays pending.
        const BL_DelegationHandshakeTicket ticket = f.ticketFor(AgentTest::makeAgent("other"));
        f.schedule(ticket);
        QVERIFY(f.recorder.waitFor(Type::delegationRejected));
        QVERIFY(f.waitUntilIdle());
        TestSupport::drainMainThread();
        QCOMPARE(f.recorder.events().size(), 1);
        QVERIFY(!f.recorder.events().first().payload);
        QCOMPARE(f.recorder.events().first().taskID, f.task);
        QVERIFY(f.engine->calls().isEmpty());
        QCOMPARE(AgentTest::waitForOutcome(f.coordinator.pendingTickets()).value->size(), 1);
    }

    void acknowledgement()
    {
        // A ticket is consumed by one matching acknowledgement only: a wrong agent gets nothing
        // and leaves it pending, the right agent gets the ticket back, and a repeat gets nothing.
        BL_DelegationHandshakeCoordinator coordinator;
        const QUuid agent = QUuid::createUuid();
        const auto ticket = *AgentTest::waitForOutcome(coordinator.begin({}, {}, {}, agent)).value;
        QVERIFY(!AgentTest::waitForOutcome(coordinator.acknowledge(ticket.id, QUuid::createUuid())).value->has_value());
        QCOMPARE(AgentTest::waitForOutcome(coordinator.acknowledge(ticket.id, agent)).value, std::optional(ticket));
        QVERIFY(!AgentTest::waitForOutcome(coordinator.acknowledge(ticket.id, agent)).value->has_value());
        QVERIFY(AgentTest::waitForOutcome(coordinator.pendingTickets()).value->isEmpty());
    }

    void finishAtTheFirstDecision_data()
    {
        // The finish output is either passed on or absent; both rows expect the same steps and an
        // output field equal to the column.
        QTest::addColumn<std::optional<QByteArray>>("output");
        QTest::newRow("with output") << std::optional<QByteArray>("{\"exitCode\":0}");
        QTest::newRow("without output") << std::optional<QByteArray>();
    }
    void finishAtTheFirstDecision()
    {
        QFETCH(std::optional<QByteArray>, output);
        // One finishing decision means no tool runs, so the engine is called once and the executor
        // never.
        Fixture f;
        f.engine->add(ready(BL_AgentDecision::finish(output)));
        f.scheduleAccepted();
        QVERIFY(f.recorder.waitFor(Type::workerTaskCompleted));
        QVERIFY(f.waitUntilIdle());

        QCOMPARE(f.steps(),
            (QList<Step> {kAccepted, kAcceptedByWorker, kSpawned, kStarted, kDeciding, kOutputReady, kCompleted}));
        QVERIFY(f.recorder.allOnMainThread());
        const QList<BL_Event> events = f.recorder.events();
        // The first event carries the delegation payload and the last one the worker result, which
        // has no reason on success.
        QCOMPARE(events[0].decodePayload<BL_DelegationPayload>()->agentID, f.agent.id);
        const auto result = events.last().decodePayload<BL_WorkerResultPayload>();
        QVERIFY(result);
        QCOMPARE(result->agentID, f.agent.id);
        QCOMPARE(result->outputData, output);
        QVERIFY(!result->reason);
        const QString key = QStringLiteral("agent:") + UuidText::lower(f.agent.id);
        // Indices 1 to 5 are the turn events between acceptance and completion. Each must carry
        // the project, task and agent, the "agent:" session key built from the lower-case agent
        // ID, and no stdout data.
        for (qsizetype i = 1; i < 6; ++i) {
            QCOMPARE(events[i].projectID, f.project);
            QCOMPARE(events[i].taskID, f.task);
            QCOMPARE(taskPayload(events[i]).workerSessionKey, key);
            QCOMPARE(taskPayload(events[i]).agentID, f.agent.id);
            QCOMPARE(taskPayload(events[i]).conversationTurn->agentID, f.agent.id);
            QVERIFY(!taskPayload(events[i]).stdoutChunk && !taskPayload(events[i]).stdoutReset);
        }

        const QList<DecisionCall> calls = f.engine->calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].taskID, f.task);
        QCOMPARE(calls[0].agent, f.agent);
        QCOMPARE(calls[0].taskInputData, QByteArray("{\"prompt\":\"x\"}"));
        QCOMPARE(calls[0].projectRootPath, QStringLiteral("/tmp/p"));
        // The first decision sees the initial state: one in-progress thought and no pending
        // action.
        QCOMPARE(calls[0].state.thoughts, QStringList {"In progress: selecting next action."});
        QVERIFY(!calls[0].state.pendingAction);
        QVERIFY(f.executor->calls().isEmpty());
    }

    void actionThenFinish_data()
    {
        // Both action kinds carry the command "ls -la" to the executor; display is how each one is
        // named in its queued step.
        QTest::addColumn<BL_AgentToolAction>("action");
        QTest::addColumn<QString>("display");
        QTest::newRow("runShell") << BL_AgentToolAction::runShell("ls -la") << "runShell(ls -la)";
        QTest::newRow("spawnShell") << BL_AgentToolAction::spawnShell("ls -la") << "spawnShell(ls -la)";
    }
    void actionThenFinish()
    {
        QFETCH(BL_AgentToolAction, action);
        QFETCH(QString, display);
        Fixture f;
        // Two decisions and one observation: the action first, then finish. The second decision's
        // state must hold that action, that observation and a second thought.
        f.engine->add(ready(BL_AgentDecision::makeAction(action)));
        f.engine->add(ready(BL_AgentDecision::finish(QByteArray("out"))));
        const BL_Observation observation {"listed 3 files", QByteArray("{}")};
        f.executor->add(ready(observation));
        f.scheduleAccepted();
        QVERIFY(f.recorder.waitFor(Type::workerTaskCompleted));
        QVERIFY(f.waitUntilIdle());

        QCOMPARE(f.steps(),
            (QList<Step> {kAccepted, kAcceptedByWorker, kSpawned, kStarted, kDeciding, queued(display),
                observedStep("listed 3 files"), kDeciding, kOutputReady, kCompleted}));
        QCOMPARE(f.executor->calls().size(), 1);
        QCOMPARE(f.executor->calls()[0].command, QStringLiteral("ls -la"));
        const BL_ThoughtActionObservationState second = f.engine->calls()[1].state;
        QCOMPARE(second.actions, QList<BL_AgentToolAction> {action});
        QCOMPARE(second.observations, QList<BL_Observation> {observation});
        QCOMPARE(second.thoughts.size(), 2);
        QVERIFY(!second.pendingAction);
    }

    // A resumed run announces the resumption in place of a new worker and
    // hands the session to the decision engine; the rest is a run's loop.
    void resumedRun()
    {
        Fixture f;
        f.engine->add(ready(BL_AgentDecision::finish(QByteArray("out"))));
        // The eighth argument is the session to resume, given with no task input. The expected
        // steps show acceptance followed by a resumption step in place of kAcceptedByWorker and
        // kSpawned.
        QVERIFY(TestSupport::waitForFuture(f.runner.schedule(f.project, f.task, f.manager, f.agent,
            f.ticketFor(f.agent), std::nullopt, QStringLiteral("/tmp/p"), QStringLiteral("sess-9"))));
        QVERIFY(f.recorder.waitFor(Type::workerTaskCompleted));
        QVERIFY(f.waitUntilIdle());

        const Step resumed {Type::taskAcceptedByWorker, "Worker resumed session sess-9 after a restart.", Role::system,
            "Resuming session sess-9 after Tessaron restarted."};
        QCOMPARE(f.steps(), (QList<Step> {kAccepted, resumed, kStarted, kDeciding, kOutputReady, kCompleted}));
        QCOMPARE(f.engine->calls().size(), 1);
        QCOMPARE(f.engine->calls()[0].state.resumedSessionID, QStringLiteral("sess-9"));
        // The session key stays derived from the agent ID, not from the resumed session.
        QCOMPARE(taskPayload(f.recorder.events()[1]).workerSessionKey,
            QStringLiteral("agent:") + UuidText::lower(f.agent.id));
    }

    void failures_data()
    {
        QTest::addColumn<bool>("inExecutor");
        // Errors are stored as shared_ptr<std::exception> so one column can hold every type; the
        // test rethrows each one as its own type.
        QTest::addColumn<std::shared_ptr<std::exception>>("error");
        QTest::addColumn<QString>("description");

        // Each row's description is the text expected in both the failure step and the result
        // reason. A domain error is formatted as its domain, code and description, a tool error as
        // its case with labelled arguments, and any other exception as its what() text.
        const auto domain
            = std::make_shared<BL_DomainError>("BL_DefaultDecisionEngine", 2, "Delegated worker failed: red");
        QTest::newRow("decision engine")
            << false << std::shared_ptr<std::exception>(domain)
            << "Error Domain=BL_DefaultDecisionEngine Code=2 \"Delegated worker failed: red\" "
               "UserInfo={localizedDescription=Delegated worker failed: red}";
        const auto exit = std::make_shared<BL_ToolExecutionError>(BL_ToolExecutionError::nonZeroExit("ls", 3, "oops"));
        QTest::newRow("executor") << true << std::shared_ptr<std::exception>(exit)
                                  << "nonZeroExit(command: \"ls\", exitCode: 3, stderr: \"oops\")";
        const auto timeout = std::make_shared<BL_ToolExecutionError>(BL_ToolExecutionError::timedOut("ls", 500));
        QTest::newRow("time-out") << true << std::shared_ptr<std::exception>(timeout)
                                  << "timedOut(command: \"ls\", timeoutSeconds: 500)";
        QTest::newRow("other") << true
                               << std::shared_ptr<std::exception>(std::make_shared<std::runtime_error>("launch failed"))
                               << "launch failed";
    }
    void failures()
    {
        QFETCH(bool, inExecutor);
        QFETCH(std::shared_ptr<std::exception>, error);
        QFETCH(QString, description);
        Fixture f;
        // Thrown as its own type, the way the real parts throw.
        const std::exception_ptr thrown = [&] {
            // Copying through the concrete type matters: make_exception_ptr(*error) would copy
            // only the std::exception base, and the runner would receive a plain std::exception.
            if (auto *domain = dynamic_cast<BL_DomainError *>(error.get()))
                return std::make_exception_ptr(*domain);
            if (auto *tool = dynamic_cast<BL_ToolExecutionError *>(error.get()))
                return std::make_exception_ptr(*tool);
            return std::make_exception_ptr(std::runtime_error(error->what()));
        }();
        // In the executor case the engine first asks for runShell("ls") and the executor's future
        // fails; otherwise the first decision itself fails. Both promises fail and finish before
        // the run is scheduled.
        if (inExecutor) {
            f.engine->add(ready(BL_AgentDecision::makeAction(BL_AgentToolAction::runShell("ls"))));
            Pending<BL_Observation> pending;
            pending.promise->setException(thrown);
            pending.promise->finish();
            f.executor->add(pending.future());
        } else {
            Pending<BL_AgentDecision> pending;
            pending.promise->setException(thrown);
            pending.promise->finish();
            f.engine->add(pending.future());
        }
        f.scheduleAccepted();
        QVERIFY(f.recorder.waitFor(Type::workerTaskFailed));
        QVERIFY(f.waitUntilIdle());

        const QList<Step> steps = f.steps();
        // Only the last two steps are compared, since the executor path adds a queued step before
        // the failure.
        QCOMPARE(steps.mid(steps.size() - 2), (QList<Step> {failure(description), kFailed}));
        const auto result = f.recorder.events().last().decodePayload<BL_WorkerResultPayload>();
        QCOMPARE(result->reason, description);
        QCOMPARE(result->agentID, f.agent.id);
        QVERIFY(!result->outputData);
    }

    // Cancelled right after it was scheduled, a run still announces itself,
    // then stops silently at the top of its loop.
    void cancelAtTheLoopTop()
    {
        Fixture f;
        // setCancelAnswer(false) makes the executor answer false to a cancel, which is the value
        // cancelTaskExecution reports here.
        f.executor->setCancelAnswer(false);
        f.scheduleAccepted();
        const auto cancelled = AgentTest::waitForOutcome(f.runner.cancelTaskExecution(f.task));
        QCOMPARE(cancelled.value, false);
        QVERIFY(f.waitUntilIdle());
        TestSupport::drainMainThread();
        // Cancelled before its first decision, the run stops after kStarted without asking the
        // engine. The executor still receives one cancel for the task, and the cancelled mark is
        // gone once the run has ended.
        QCOMPARE(f.steps(), (QList<Step> {kAccepted, kAcceptedByWorker, kSpawned, kStarted}));
        QVERIFY(f.engine->calls().isEmpty());
        QCOMPARE(f.executor->cancels(), QList<QUuid> {f.task});
        QCOMPARE(AgentTest::waitForOutcome(f.runner.isMarkedCancelled(f.task)).value, false);
    }

    void cancelDuringACommand_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QList<Step>>("tail");
        // Each row ends the running command differently after the cancel, and tail is what follows
        // the first five steps. Only an observation that actually arrives is still recorded; no
        // row adds a failure step or a second decision.
        QTest::newRow("cancellation error") << "cancelled" << QList<Step> {queued("runShell(sleep)")};
        // The stop's own signal ends the command with an error: the run was
        // cancelled, so it reports no failure of its own.
        QTest::newRow("other error") << "failed" << QList<Step> {queued("runShell(sleep)")};
        QTest::newRow("observation") << "observed" << QList<Step> {queued("runShell(sleep)"), observedStep("stopped")};
    }
    void cancelDuringACommand()
    {
        QFETCH(QString, ending);
        QFETCH(QList<Step>, tail);
        Fixture f;
        f.executor->setCancelAnswer(true);
        f.engine->add(ready(BL_AgentDecision::makeAction(BL_AgentToolAction::runShell("sleep"))));
        Pending<BL_Observation> command;
        f.executor->add(command.future());
        f.scheduleAccepted();
        // The command stays pending, so the run is parked inside it when the cancel arrives; the
        // cancel must trip the token handed to that executor call.
        QVERIFY(f.executor->waitForCalls(1));
        QVERIFY(!f.executor->calls()[0].cancellation.isCancelled());

        QCOMPARE(AgentTest::waitForOutcome(f.runner.cancelTaskExecution(f.task)).value, true);
        QVERIFY(f.executor->calls()[0].cancellation.isCancelled());
        if (ending == "cancelled")
            command.fail(CancelledError());
        else if (ending == "failed")
            command.fail(BL_ToolExecutionError::nonZeroExit("sleep", 15, ""));
        else
            command.finish(BL_Observation {"stopped", std::nullopt});
        QVERIFY(f.waitUntilIdle());
        TestSupport::drainMainThread();
        const QList<Step> steps = f.steps();
        // The first five steps run from kAccepted through kDeciding, so mid(5) starts at the
        // queued action.
        QCOMPARE(steps.mid(5), tail);
        QCOMPARE(f.engine->calls().size(), 1);
    }

    // A decision that arrives after the cancel ends the run without a word:
    // the cancellation reports how the task ended.
    void decisionAfterTheCancel()
    {
        Fixture f;
        Pending<BL_AgentDecision> decision;
        f.engine->add(decision.future());
        f.scheduleAccepted();
        // The decision is still pending when the cancel lands; before counts the events up to that
        // point, so the test can show that the late decision adds none.
        QVERIFY(f.engine->waitForCalls(1));
        AgentTest::waitForOutcome(f.runner.cancelTaskExecution(f.task));
        const qsizetype before = f.recorder.events().size();
        decision.finish(BL_AgentDecision::finish(QByteArray("late")));
        QVERIFY(f.waitUntilIdle());
        TestSupport::drainMainThread();
        QCOMPARE(f.recorder.events().size(), before);
        QVERIFY(!f.recorder.contains(Type::workerTaskCompleted));
    }

    // Scheduling a task again stops the earlier run; the earlier run's end
    // leaves the newer run's handle alone, so a later cancel still reaches it.
    void rescheduling()
    {
        Fixture f;
        QList<QUuid> endedTickets; // main thread
        // Called with the ticket ID once per ended run; the check at the end expects one entry for
        // each of the two runs.
        f.runner.onRunEnded
            = [&](const QUuid &, const QUuid &, const QUuid &ticketID) { endedTickets.append(ticketID); };
        const BL_Agent second = AgentTest::makeAgent("worker-2");
        // Each run gets one action decision and then blocks in its own pending command: the first
        // run in "first", the second in "second".
        f.engine->add(ready(BL_AgentDecision::makeAction(BL_AgentToolAction::runShell("first"))));
        f.engine->add(ready(BL_AgentDecision::makeAction(BL_AgentToolAction::runShell("second"))));
        Pending<BL_Observation> firstCommand;
        Pending<BL_Observation> secondCommand;
        f.executor->add(firstCommand.future());
        f.executor->add(secondCommand.future());

        f.scheduleAccepted();
        QVERIFY(f.executor->waitForCalls(1));
        // Scheduling the same task for a second agent trips the first run's command token, while
        // the new run's token stays live.
        f.schedule(f.ticketFor(second), second);
        QVERIFY(f.executor->waitForCalls(2));
        const QList<ExecutionCall> calls = f.executor->calls();
        QVERIFY(calls[0].cancellation.isCancelled());
        QVERIFY(!calls[1].cancellation.isCancelled());

        // The earlier run records its observation and stops.
        firstCommand.finish(BL_Observation {"first done", std::nullopt});
        // The first run still records its observation after the cancel, then ends without a second
        // decision. The engine holds two calls, one per run, and the task still has an active run,
        // the second one.
        QVERIFY(TestSupport::waitUntil([&] { return f.steps().contains(observedStep("first done")); }));
        QVERIFY(TestSupport::waitUntil([&] { return endedTickets.size() == 1; }));
        QCOMPARE(f.engine->calls().size(), 2);
        QCOMPARE(AgentTest::waitForOutcome(f.runner.hasActiveRun(f.task)).value, true);

        // This cancel reaches the second run, which shows that the first run's end left the newer
        // run's handle in place.
        AgentTest::waitForOutcome(f.runner.cancelTaskExecution(f.task));
        QVERIFY(calls[1].cancellation.isCancelled());
        secondCommand.finish(BL_Observation {"second done", std::nullopt});
        QVERIFY(f.waitUntilIdle());
        TestSupport::drainMainThread();
        // Neither run completes or fails. Both handshakes were accepted, and the last event is the
        // second run's observation under the second agent's session key.
        QCOMPARE(endedTickets.size(), 2);
        QCOMPARE(f.engine->calls().size(), 2);
        QCOMPARE(f.recorder.ofType(Type::delegationAccepted).size(), 2);
        QVERIFY(!f.recorder.contains(Type::workerTaskCompleted));
        QVERIFY(!f.recorder.contains(Type::workerTaskFailed));
        const QString secondKey = AsyncAgentRunner::workerSessionKey(second.id);
        QCOMPARE(taskPayload(f.recorder.events().last()).workerSessionKey, secondKey);
        QCOMPARE(detail(f.recorder.events().last()), QStringLiteral("Worker recorded observation: second done"));
        QCOMPARE(AgentTest::waitForOutcome(f.runner.isMarkedCancelled(f.task)).value, false);
    }
};

// Runs the test class under a QCoreApplication, whose event loop delivers the main-thread events
// the recorder checks.
QTEST_GUILESS_MAIN(AgentRunnerTest)
#include "tst_agentrunner.moc"
