/*
 * Turns bus events about finished tasks into desktop notification requests. Events arrive through
 * the main-loop subscription, and handleEvent keeps worker completions and moves into the
 * completed column. postNotification then reads the board's current copy of the task through the
 * lookup, builds the request and hands it to the center; for a large input it first works out the
 * body off the main thread. The outcomes of authorization and posting are only printed through the
 * line sink, and a shared last-error string keeps a repeated refusal from being printed again.
 */
#include "core/model/NotificationManager.h"

#include "core/common/Background.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <cstdio>

NotificationManager::NotificationManager(BLEventBus &eventBus, QObject *appState, const BoardTaskLookup *taskLookup,
    std::unique_ptr<UserNotificationCenter> center, LineSink printLine, QObject *parent)
    : QObject(parent),
      m_eventBus(eventBus),
      m_appState(appState),
      m_taskLookup(taskLookup),
      m_center(std::move(center)),
      m_printLine(std::move(printLine))
{
}

NotificationManager::~NotificationManager() = default;

void NotificationManager::requestAuthorization()
{
    // The handler may run after the manager is gone; it holds only the sink.
    m_center->requestAuthorization([print = m_printLine](bool granted, const std::optional<QString> &error) {
        if (error)
            print(QStringLiteral("Error requesting notification authorization: ") + *error);
        else if (granted)
            print(QStringLiteral("Notification authorization granted."));
        else
            print(QStringLiteral("Notification authorization denied."));
    });
}

void NotificationManager::setupEventSubscription()
{
    // The guarded pointer makes a delivery that was queued before the manager was destroyed do
    // nothing, instead of touching a freed object.
    QPointer<NotificationManager> self(this);
    m_cancellables.push_back(m_eventBus.subscribeOnMainLoop([self](const BL_Event &event) {
        if (self)
            self->handleEvent(event);
    }));
}

void NotificationManager::handleEvent(const BL_Event &event)
{
    // m_appState clears itself when the application state is destroyed, and the lookup lives no
    // longer than it, so this check comes before any use of the lookup.
    if (!m_appState)
        return;
    switch (event.type) {
    case BL_EventType::workerTaskCompleted:
        postNotification(event.taskID, event.projectID);
        return;
    case BL_EventType::taskMoved:
        // A move is notified only when its payload decodes and names completed as the new status;
        // a payload that fails to decode is ignored.
        if (const auto moved = event.decodePayload<BL_TaskMovedPayload>();
            moved && moved->toStatus == BL_TaskStatus::completed)
            postNotification(event.taskID, event.projectID);
        return;
    default:
        return;
    }
}

void NotificationManager::postNotification(const QUuid &taskID, const QUuid &projectID)
{
    if (!m_appState || !m_taskLookup)
        return;
    const std::optional<BL_Task> task = m_taskLookup->boardTask(projectID, taskID);
    if (!task)
        return;
    UserNotificationRequest request;
    request.identifier = UuidText::upper(taskID);
    request.title = QStringLiteral("Task Completed");
    request.playsDefaultSound = true;
    // A large input is read off the main thread; the notice follows.
    if (task->inputData.size() > BL_Task::kLargeInputBytes) {
        // The input is copied into the job because task is a local. The request is copied into the
        // completion, which fills in the body and then posts the request.
        Background::run([input = task->inputData] { return bodyForTaskInput(input); }, this,
            [this, request](const QString &body) mutable {
                request.body = body;
                addRequest(request);
            });
        return;
    }
    request.body = bodyForTaskInput(task->inputData);
    addRequest(request);
}

void NotificationManager::addRequest(const UserNotificationRequest &request)
{
    m_center->add(request, [print = m_printLine, last = m_lastPostingError](const std::optional<QString> &error) {
        // A success leaves the remembered error alone, so a refusal that comes back after a
        // success is still not printed again. A refusal with new text is printed and remembered.
        if (!error || *error == *last)
            return;
        *last = *error;
        print(QStringLiteral("Error posting notification: ") + *error);
    });
}

QString NotificationManager::bodyForTaskInput(const QByteArray &inputData)
{
    if (const auto input = Json::parseObject(inputData)) {
        const QJsonValue title = input->value(QStringLiteral("title"));
        if (title.isString())
            return title.toString();
    }
    return QStringLiteral("Task completed");
}

NotificationManager::LineSink NotificationManager::standardOutput()
{
    return [](const QString &line) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    };
}
