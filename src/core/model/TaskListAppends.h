#pragma once

#include "core/model/BL_Task.h"

#include <QList>

// Several entries appended to a task's history or conversation at once, in
// order: the texts and lists come out as BL_Task::appendHistoryEvent() and
// BL_Task::appendConversationTurn() leave them appending one after another
// (turns sanitized, the newest 100 / 300 kept), but each list is written
// once and entries that the limit would drop again are not written at all.
namespace TaskListAppends {

void appendHistoryEvents(BL_Task &task, const QList<BL_TaskHistoryEvent> &events);
void appendConversationTurns(BL_Task &task, const QList<BL_TaskConversationTurn> &turns);

} // namespace TaskListAppends
