/*
 * Lays out one column per visible status in a horizontally scrolling row, with the task detail
 * panel to its right. The board keeps its kill requests and the detail in step with the store, and
 * turns drops, clicks and hovers into the callbacks it was given. It shows a task's git diff in a
 * window-modal sheet, or a message sheet if the patch can't be read. Patches are read through
 * GitDiffWork::runInSteps. A generation counter drops every step but the newest request's. A large
 * patch's sheet opens on its start and later takes the rest through setDiff. m_diffSheet holds at
 * most one sheet, and each new one first takes down the old.
 */
#include "gui/board/KanbanBoardView.h"

#include "core/board/ParsedGitDiff.h"
#include "core/board/TaskCardPresentation.h"
#include "core/common/Text.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/BoardLogging.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/GitDiffWork.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

KanbanBoardView::KanbanBoardView(TaskBoardStore &store, const QUuid &projectID, const QString &projectRootPath,
    BoardEnvironment environment, BoardCallbacks callbacks, QWidget *parent)
    : QWidget(parent),
      m_store(&store),
      m_projectID(projectID),
      m_projectRootPath(projectRootPath),
      m_environment(std::move(environment)),
      m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("kanbanBoard"));
    // Before the columns' models: a change reaches the cache first, so a
    // column that rebuilds a row reads the new presentation.
    m_presentations = new TaskCardPresentationCache(store, m_environment.patchReader, this);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("boardColumns"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setMinimumHeight(kColumnsMinimumHeight);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("boardColumnRow"));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 16, 16, 16);
    rowLayout->setSpacing(16);
    // Failed tasks have no column of their own: column() places them in the completed one.
    for (BL_TaskStatus status : visibleStatuses()) {
        auto *column = new BoardColumnView(*this, status, row);
        m_columns.append(column);
        rowLayout->addWidget(column, 0);
    }
    // The stretch keeps the columns at their own widths and packs them to the left.
    rowLayout->addStretch(1);
    m_scroll->setWidget(row);
    layout->addWidget(m_scroll, 1);

    connect(&store, &TaskBoardStore::taskByIDChanged, this, &KanbanBoardView::onStoreChanged);
}

KanbanBoardView::~KanbanBoardView()
{
    // The sheet belongs to the window and calls back here: it goes first.
    delete m_diffSheet.data();
}

QSize KanbanBoardView::sizeHint() const
{
    QSize hint = QWidget::sizeHint();
    // At least kColumnsHeight tall, even when the row's own hint is smaller.
    hint.setHeight(std::max(hint.height(), kColumnsHeight));
    return hint;
}

const QList<BL_TaskStatus> &KanbanBoardView::visibleStatuses()
{
    static const QList<BL_TaskStatus> statuses {
        BL_TaskStatus::backlog, BL_TaskStatus::queued, BL_TaskStatus::inProgress, BL_TaskStatus::completed};
    return statuses;
}

BoardColumnView *KanbanBoardView::column(BL_TaskStatus status) const
{
    // Any status outside visibleStatuses, other than failed, finds no column and yields nullptr.
    if (status == BL_TaskStatus::failed)
        status = BL_TaskStatus::completed;
    for (BoardColumnView *column : m_columns)
        if (column->status() == status)
            return column;
    return nullptr;
}

TaskCardView *KanbanBoardView::card(const QUuid &taskID) const
{
    for (BoardColumnView *column : m_columns)
        if (TaskCardView *card = column->card(taskID))
            return card;
    return nullptr;
}

int KanbanBoardView::builtCardCount() const
{
    int count = 0;
    for (BoardColumnView *column : m_columns)
        count += column->builtCardCount();
    return count;
}

void KanbanBoardView::setBuildViewAtOnce(bool atOnce)
{
    for (BoardColumnView *column : std::as_const(m_columns))
        column->setBuildViewAtOnce(atOnce);
}

void KanbanBoardView::onStoreChanged()
{
    // Kill requests last only while their task runs.
    QSet<QUuid> kept;
    // An id stays only while its task exists and is inProgress; a killed task that has moved to
    // failed drops out.
    for (const QUuid &id : std::as_const(m_killRequests)) {
        const auto found = m_store->taskByID().constFind(id);
        if (found != m_store->taskByID().constEnd() && found->status == BL_TaskStatus::inProgress)
            kept.insert(id);
    }
    // The columns refresh their kill marks only when the set really changed.
    if (kept != m_killRequests) {
        m_killRequests = kept;
        for (BoardColumnView *column : m_columns)
            column->refreshKillMarks();
    }
    syncDetail();
}

TaskDetailPanel *KanbanBoardView::ensureDetailPanel()
{
    // Built on the first selection: a board that is only looked at costs
    // no detail.
    if (!m_detail) {
        // The panel's close callback clears the selection, and syncDetail then hides it.
        m_detail = new TaskDetailPanel(
            m_environment, m_projectRootPath, [this] { setSelection(std::nullopt); },
            [this](const QString &url) {
                if (m_callbacks.onOpenURLInWorkspace)
                    m_callbacks.onOpenURLInWorkspace(url);
            },
            this);
        m_detail->setVisible(false);
        // Added to the board's row layout after the scroll area, so it sits on the right.
        layout()->addWidget(m_detail);
    }
    return m_detail;
}

void KanbanBoardView::syncDetail()
{
    // With nothing selected, the panel is hidden and never built.
    if (!m_selection) {
        if (m_detail)
            m_detail->setVisible(false);
        return;
    }
    ensureDetailPanel();
    m_detail->setParentWindowContentWidth(width());
    // A task the store no longer has goes in as nullopt; the openGitDiff flag goes through as it
    // was selected.
    m_detail->setTask(m_store ? m_store->task(m_selection->id) : std::nullopt, m_selection->openGitDiff);
    m_detail->setVisible(true);
}

void KanbanBoardView::setSelection(const std::optional<TaskSelection> &selection)
{
    // Selecting the same task again does nothing and fires no visibility callback.
    if (m_selection == selection)
        return;
    const bool wasShown = m_selection.has_value();
    m_selection = selection;
    // Only a switch from one shown task to another clears the panel before the new task is set.
    if (m_selection && wasShown && m_detail) {
        // A different task: the detail starts over.
        m_detail->setTask(std::nullopt);
    }
    syncDetail();
    if (m_callbacks.onTaskDetailVisibilityChanged)
        m_callbacks.onTaskDetailVisibilityChanged(m_selection.has_value());
}

bool KanbanBoardView::acceptsDrop(const QStringList &items, BL_TaskStatus target) const
{
    // The same rules as handleDrop, so a drop shown as accepted is also handled.
    return BoardRules::drop(items, target, m_store->taskByID()).kind != BoardRules::DropAction::Kind::refused;
}

bool KanbanBoardView::handleDrop(const QStringList &items, BL_TaskStatus target)
{
    const BoardRules::DropAction action = BoardRules::drop(items, target, m_store->taskByID());
    // Delegate and move count as handled even when their callback is unset.
    switch (action.kind) {
    case BoardRules::DropAction::Kind::refused:
        qCDebug(lcBoardView) << "drop refused on" << rawValue(target) << "items" << items.size();
        return false;
    case BoardRules::DropAction::Kind::delegate:
        if (m_callbacks.onDelegateTask)
            m_callbacks.onDelegateTask(action.taskID);
        return true;
    case BoardRules::DropAction::Kind::move:
        if (m_callbacks.onMoveTask)
            m_callbacks.onMoveTask(action.taskID, action.status);
        return true;
    }
    return false;
}

void KanbanBoardView::handleColumnDoubleClick(BL_TaskStatus status)
{
    // A double-click over a hovered card opens its detail instead of creating a task there.
    if (m_hoveredTaskID) {
        setSelection(TaskSelection {*m_hoveredTaskID, false});
        return;
    }
    requestCreate(status);
}

void KanbanBoardView::requestCreate(BL_TaskStatus status)
{
    if (m_callbacks.onCreateTaskInStatus)
        m_callbacks.onCreateTaskInStatus(status);
}

void KanbanBoardView::requestClearDone()
{
    if (m_callbacks.onClearDoneTasks)
        m_callbacks.onClearDoneTasks();
}

void KanbanBoardView::deleteFromCard(const QUuid &taskID)
{
    const auto task = m_store->task(taskID);
    // Only a running task gets a kill mark. A second delete of the same running task returns here
    // without calling onDeleteTask again.
    if (task && task->status == BL_TaskStatus::inProgress) {
        if (m_killRequests.contains(taskID))
            return;
        m_killRequests.insert(taskID);
        for (BoardColumnView *column : m_columns)
            column->refreshKillMarks();
    }
    if (m_callbacks.onDeleteTask)
        m_callbacks.onDeleteTask(taskID);
}

void KanbanBoardView::openDetailsFromCard(const QUuid &taskID)
{
    if (m_callbacks.onTaskDetailsOpened)
        m_callbacks.onTaskDetailsOpened(taskID);
    setSelection(TaskSelection {taskID, false});
}

void KanbanBoardView::cardHoverChanged(const QUuid &taskID, bool hovered)
{
    // A leave clears the hover only if it is still the task recorded, so leaving A after entering
    // B keeps B.
    if (hovered)
        m_hoveredTaskID = taskID;
    else if (m_hoveredTaskID == taskID)
        m_hoveredTaskID.reset();
}

void KanbanBoardView::openBoardGitDiff(const QUuid &taskID)
{
    // Without an offered patch now, the details callback fires and one retry follows after
    // kDiffRetryDelayMs.
    if (const auto task = m_store->task(taskID); task && openBoardGitDiffIfAvailable(*task))
        return;
    if (m_callbacks.onTaskDetailsOpened)
        m_callbacks.onTaskDetailsOpened(taskID);
    // One retry, bound to the board: a board that is gone retries nothing.
    QTimer::singleShot(kDiffRetryDelayMs, this, [this, taskID] {
        if (const auto task = m_store ? m_store->task(taskID) : std::nullopt;
            task && openBoardGitDiffIfAvailable(*task))
            return;
        qCInfo(lcBoardView).noquote() << "no patch for" << taskID.toString(QUuid::WithoutBraces) << "after the retry";
        // The retry also found nothing, so a message sheet shows the missing-patch error.
        presentDiff(PatchReadError {PatchReadError::Kind::missing,
                        QStringLiteral("No git diff patch file found for this task.")},
            {});
    });
}

bool KanbanBoardView::openBoardGitDiffIfAvailable(const BL_Task &task)
{
    const std::optional<BL_TaskGitDiffArtifact> artifact = BL_TaskGitDiffArtifact::decode(task.metadata);
    // False, so the caller retries, when the metadata holds no artifact or the reader offers no
    // patch path for it.
    if (!artifact || !m_environment.patchReader.offeredPatchPath(task.projectID, task.blID, *artifact))
        return false;
    // The patch may be large: it is read, checked and parsed in the
    // background, and the newest request wins. A large one's sheet opens on
    // its start, while the rest is read and parsed.
    const quint64 generation = ++m_diffGeneration;
    // The job runs on the diff thread after this returns, so the reader, task and artifact are
    // copied into it.
    const TaskGitCheckpointService reader = m_environment.patchReader;
    const std::optional<QString> notice = TaskGitCheckpointService::mayMissChangesNotice(*artifact);
    GitDiffWork::runInSteps<GitDiffWork::PatchStep>(
        [reader, task, artifact = *artifact](GitDiffWork::PatchSteps &steps) {
            GitDiffWork::readPatch(steps, reader, task.projectID, task.blID, artifact);
        },
        this,
        [this, generation, notice](const std::shared_ptr<GitDiffWork::PatchStep> &step) {
            if (generation != m_diffGeneration)
                return;
            // The start step opens the sheet; its pause goes along so that the rows' showing ends
            // it.
            if (step->start) {
                presentDiffStart(*std::exchange(step->start, std::nullopt), notice, std::exchange(step->pause, {}));
                return;
            }
            const PatchRead &read = *step->read;
            // Every last step resets m_diffStartGeneration to 0. Equality means this request
            // opened on a start. For example, generation 3's start sets it to 3, and generation
            // 3's last step reads 3 and fills that sheet. A failed read after a start falls
            // through to the error sheet, which replaces the start sheet.
            if (std::exchange(m_diffStartGeneration, 0) == generation && read.ok()) {
                // The sheet is up (unless it was closed meanwhile): the rest
                // comes into it.
                if (auto *viewer = qobject_cast<GitDiffView *>(m_diffSheet.data()); viewer && !viewer->hasDiff()) {
                    viewer->setDiff(read.text(), std::exchange(step->parsed, {}));
                    viewer->setReplacedBytesNoticeShown(read.hasReplacedBytes());
                } else {
                    // No sheet takes the parse, so its structures are let go on the diff thread.
                    GitDiffWork::release(std::exchange(step->parsed, {}));
                }
                return;
            }
            if (read.ok())
                presentDiff(read, std::exchange(step->parsed, {}), notice);
            else {
                qCInfo(lcBoardView).noquote() << "board diff not shown:" << read.error().message;
                presentDiff(read, {});
            }
        });
    // True means a read is under way, not that a sheet is already up.
    return true;
}

void KanbanBoardView::takeDownDiffSheet()
{
    // Hidden at once and deleted on a later turn, as the detail's viewer is:
    // closing the viewer would ask it to dismiss itself, which only calls
    // back here.
    if (!m_diffSheet)
        return;
    // m_diffSheet is cleared before hide(), so a dismiss call coming back during hiding finds no
    // sheet and returns.
    QDialog *sheet = m_diffSheet;
    m_diffSheet = nullptr;
    sheet->hide();
    sheet->deleteLater();
}

void KanbanBoardView::presentDiff(
    const PatchRead &read, ParsedGitDiff parsed, const std::optional<QString> &mayMissChanges)
{
    takeDownDiffSheet();
    // Kept for the message sheet's text.
    m_diffError = read.ok() ? std::nullopt : std::optional<QString>(read.error().message);
    if (read.ok()) {
        GitDiffView *viewer = makeDiffViewer(
            [&](std::optional<double> width) {
                return new GitDiffView(
                    read.text(), std::move(parsed), width, [this] { takeDownDiffSheet(); }, window());
            },
            mayMissChanges);
        viewer->setReplacedBytesNoticeShown(read.hasReplacedBytes());
        viewer->openInSteps();
        return;
    }
    // The message sheet deletes itself on close; its Close button takes it down the same way the
    // viewer's dismissal does.
    auto *sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("boardGitDiffMessage"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setMinimumSize(420, 200);
    auto *layout = new QVBoxLayout(sheet);
    layout->setSpacing(12);
    layout->addStretch(1);
    auto *message = new QLabel(m_diffError.value_or(QStringLiteral("No diff content available.")), sheet);
    message->setObjectName(QStringLiteral("boardGitDiffMessageText"));
    message->setWordWrap(true);
    // Plain text, so the error message is never read as markup.
    message->setTextFormat(Qt::PlainText);
    message->setAlignment(Qt::AlignCenter);
    layout->addWidget(message);
    auto *close = new QPushButton(QStringLiteral("Close"), sheet);
    close->setObjectName(QStringLiteral("boardGitDiffMessageClose"));
    connect(close, &QPushButton::clicked, this, &KanbanBoardView::takeDownDiffSheet);
    layout->addWidget(close, 0, Qt::AlignCenter);
    layout->addStretch(1);
    m_diffSheet = sheet;
    sheet->open();
}

void KanbanBoardView::presentDiffStart(const ParsedGitDiff::Start &start, const std::optional<QString> &mayMissChanges,
    const std::shared_ptr<GitDiffWork::Pause> &pause)
{
    takeDownDiffSheet();
    m_diffError.reset();
    GitDiffView *viewer = makeDiffViewer(
        [&](std::optional<double> width) {
            return new GitDiffView(
                start, width, [this] { takeDownDiffSheet(); }, window());
        },
        mayMissChanges);
    // Marks that this generation's sheet began on a start, so its last step goes into this sheet.
    m_diffStartGeneration = m_diffGeneration;
    // Ending the pause lets the diff thread go on reading the rest. If the rows never show, the
    // thread goes on after kStartPauseMs anyway.
    viewer->whenRowsShown([pause] { pause->end(); });
    viewer->openInSteps();
}

GitDiffView *KanbanBoardView::makeDiffViewer(
    const std::function<GitDiffView *(std::optional<double> width)> &make, const std::optional<QString> &mayMissChanges)
{
    // The environment's screen width is passed as the viewer's width. Without one, the viewer
    // falls back to its own screen lookup.
    const auto screen = m_environment.screenSize ? m_environment.screenSize() : std::nullopt;
    GitDiffView *viewer = make(screen ? std::optional<double>(screen->width()) : std::nullopt);
    viewer->setObjectName(QStringLiteral("boardGitDiffViewer"));
    viewer->setMayMissChangesNotice(mayMissChanges);
    // Window-modal: input to the board's window waits while the sheet is up.
    viewer->setWindowModality(Qt::WindowModal);
    m_diffSheet = viewer;
    return viewer;
}

void KanbanBoardView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hidden board reports the detail as not visible, whatever the selection.
    if (m_callbacks.onTaskDetailVisibilityChanged)
        m_callbacks.onTaskDetailVisibilityChanged(false);
}

void KanbanBoardView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a shown panel follows the board's width; syncDetail sets it again on the next
    // selection.
    if (m_selection && m_detail)
        m_detail->setParentWindowContentWidth(width());
}
