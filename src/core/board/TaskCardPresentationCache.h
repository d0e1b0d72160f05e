#pragma once

#include "core/board/TaskBoardStore.h"
#include "core/board/TaskCardPresentation.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

// The cards' presentations of one board, kept with their tasks: a task's
// JSON fragments (title, submitter, exit code, diff artifact) are decoded
// once after each change of its record, not each time a card is built or
// refreshed. Whether the task's patch lies on disk is looked up in the
// background; until the answer comes the presentation offers no patch, and
// `presentationChanged` tells when the answer changed it. So is the title of
// a large input (BL_Task::kLargeInputBytes): until it is read the
// presentation has an empty title.
//
// Lives on the main thread with its store.
class TaskCardPresentationCache final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskCardPresentationCache)

public:
    TaskCardPresentationCache(
        TaskBoardStore &store, const TaskGitCheckpointService &patchReader, QObject *parent = nullptr);
    ~TaskCardPresentationCache() override;

    // The presentation of the store's current record of a task (an empty
    // one for a task the store does not hold).
    const TaskCardRenderModel &presentation(const QUuid &taskID);
    // How many records have been decoded so far (for tests and benchmarks).
    quint64 decodeCount() const { return m_decodes; }

signals:
    void presentationChanged(const QUuid &taskID);

private:
    struct Entry
    {
        TaskCardRenderModel model;
        quint64 generation = 0;
    };

    void invalidate(const QUuid &taskID);
    void lookUpPatch(const BL_Task &task, quint64 generation, const BL_TaskGitDiffArtifact &artifact);
    void readTitle(const BL_Task &task, quint64 generation);

    QPointer<TaskBoardStore> m_store;
    TaskGitCheckpointService m_patchReader;
    UuidHash<Entry> m_entries;
    TaskCardRenderModel m_empty;
    quint64 m_nextGeneration = 1;
    quint64 m_decodes = 0;
};
