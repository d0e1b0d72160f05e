/*
 * Keeps one decoded card presentation per task of a board and drops it whenever the store reports
 * that the task's record changed or the task left. `presentation()` decodes lazily on a miss,
 * stamps the entry with a fresh generation and starts up to two background jobs, the title read
 * and the patch look-up. Each job writes its answer back only if the entry still carries the
 * generation it started with, so answers for a record that has since been invalidated and
 * re-decoded are dropped.
 */
#include "core/board/TaskCardPresentationCache.h"

#include "core/common/Background.h"
#include "core/common/Text.h"

TaskCardPresentationCache::TaskCardPresentationCache(
    TaskBoardStore &store, const TaskGitCheckpointService &patchReader, QObject *parent)
    : QObject(parent), m_store(&store), m_patchReader(patchReader)
{
    connect(&store, &TaskBoardStore::taskChanged, this, [this](const TaskBoardStore::TaskChange &change) {
        // A record change or a removal (no `to` task) makes the cached presentation stale; other
        // changes keep it.
        if (change.recordChanged || !change.to)
            invalidate(change.taskID);
    });
    connect(&store, &TaskBoardStore::columnsRebuilt, this, [this](const TaskBoardStore::ColumnsRebuild &rebuild) {
        for (const QUuid &id : rebuild.changedTasks)
            invalidate(id);
        // Tasks that left the store leave the cache too.
        if (!m_store)
            return;
        const TaskBoardStore::TaskMap &tasks = m_store->taskByID();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (tasks.contains(it.key()))
                ++it;
            else
                it = m_entries.erase(it);
        }
    });
}

TaskCardPresentationCache::~TaskCardPresentationCache() = default;

const TaskCardRenderModel &TaskCardPresentationCache::presentation(const QUuid &taskID)
{
    const auto found = m_entries.constFind(taskID);
    if (found != m_entries.constEnd())
        return found->model;
    if (!m_store)
        return m_empty;
    const auto task = m_store->task(taskID);
    if (!task)
        return m_empty;
    // Counted only on a real decode, so `decodeCount()` stays flat across cache hits.
    ++m_decodes;
    std::optional<BL_TaskGitDiffArtifact> artifact;
    // A large input's title is read in the background; until it comes the
    // card shows none.
    const bool largeInput = task->inputData.size() > BL_Task::kLargeInputBytes;
    // The copy lets the large input be cleared for decoding without touching the store's record;
    // the untouched record still feeds `readTitle` below.
    BL_Task decoding = *task;
    if (largeInput)
        decoding.inputData.clear();
    // Generations only grow, so an entry decoded after an invalidation never matches a job started
    // for the earlier one.
    Entry entry {TaskCardRenderModel::decoded(decoding, &artifact), m_nextGeneration++};
    if (largeInput)
        entry.model.title.clear();
    const auto inserted = m_entries.insert(taskID, std::move(entry));
    if (largeInput)
        readTitle(*task, inserted->generation);
    if (artifact && artifact->diffFilePath)
        lookUpPatch(*task, inserted->generation, *artifact);
    return inserted->model;
}

void TaskCardPresentationCache::readTitle(const BL_Task &task, quint64 generation)
{
    const QUuid taskID = task.blID;
    Background::run(
        [input = task.inputData, taskID] { return Text::displayHead(TaskInputSummaryParser::title(input, taskID)); },
        this,
        [this, taskID, generation](const QString &title) {
            const auto it = m_entries.find(taskID);
            if (it == m_entries.end() || it->generation != generation)
                return;
            it->model.title = title;
            emit presentationChanged(taskID);
        });
}

void TaskCardPresentationCache::invalidate(const QUuid &taskID)
{
    // Pending background answers for the removed entry then find no entry, or a newer generation,
    // and are ignored.
    m_entries.remove(taskID);
}

void TaskCardPresentationCache::lookUpPatch(
    const BL_Task &task, quint64 generation, const BL_TaskGitDiffArtifact &artifact)
{
    const QUuid taskID = task.blID;
    Background::run([reader = m_patchReader, projectID = task.projectID, taskID,
                        artifact] { return reader.offeredPatchPath(projectID, taskID, artifact).has_value(); },
        this,
        [this, taskID, generation](bool onDisk) {
            const auto it = m_entries.find(taskID);
            // A newer record has been decoded since: its own look-up answers.
            if (it == m_entries.end() || it->generation != generation || it->model.hasReadableGitDiff == onDisk)
                return;
            it->model.hasReadableGitDiff = onDisk;
            emit presentationChanged(taskID);
        });
}
