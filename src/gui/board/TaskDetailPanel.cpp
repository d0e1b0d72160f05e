/*
 * Shows one task's full detail in a side sheet: a fixed header with title and close button above a
 * scrolling column of id, states, submitter, session, stdout-log actions, git diff section,
 * conversation transcript and collapsible event history, with a "Task not found" view in their
 * place when no task is given. setTask is the entry point: a new task id resets all per-task state
 * and builds a new diff section, while a newer record of the same task only refreshes the volatile
 * labels and, when its refresh key changes, starts a single-shot timer that later calls
 * refreshDerivedState. refreshDerivedState recomputes title, submitter, history, log presence and
 * diff, then reads the stdout log tail in the background. The tail and the decoded conversation
 * turns become transcript rows in applyConversation, which may animate the transcript to its end.
 * Background results carry a generation or read counter, and a result for an older task or an
 * older read is dropped.
 */
#include "gui/board/TaskDetailPanel.h"

#include "core/board/TaskCardPresentation.h"
#include "core/board/TaskLogTail.h"
#include "core/common/Background.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "gui/board/BoardLogging.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/board/TaskTranscriptView.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"
#include "gui/common/WrappingLabel.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Values of any length wrap inside the detail's width.
QLabel *smallLabel(const char *name, QWidget *parent, qreal size = 10)
{
    // Plain text format keeps task values from being read as rich text, and the mouse can select
    // them for copying.
    auto *label = new WrappingLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setFont(DarkAppearance::interfaceFont(size));
    label->setProperty("tone", QStringLiteral("secondary"));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The event history's list: as tall as its lines need, between 90 and 160
// pixels; longer lists scroll. It keeps that height whatever the detail's
// other sections ask for.
class HistoryList final : public QScrollArea
{
public:
    static constexpr int kMinimumHeight = 90;
    static constexpr int kMaximumHeight = 160;

    explicit HistoryList(QWidget *parent) : QScrollArea(parent)
    {
        // A fixed vertical policy makes the layout use the height hint as it stands, so the list
        // neither stretches nor shrinks with its neighbours.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Both hints give the fitted height, so the layout has no smaller height to fall back to.
    QSize sizeHint() const override { return {QScrollArea::sizeHint().width(), fittedHeight()}; }
    QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), fittedHeight()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Only a width change asks the layout to read the height hint again; a change of height
        // alone cannot change how the lines wrap.
        QScrollArea::resizeEvent(event);
        // Wrapped lines need more or less height at another width.
        if (event->size().width() != event->oldSize().width())
            updateGeometry();
    }

private:
    // With no inner widget the list takes the 90-pixel minimum. Otherwise the lines are measured
    // at the viewport's width when they support height-for-width, else by their plain size hint,
    // and the frame is counted at top and bottom. Example with no frame: lines needing 40 pixels
    // give 90, lines needing 300 give 160 and the rest scrolls.
    int fittedHeight() const
    {
        const QWidget *lines = widget();
        if (!lines)
            return kMinimumHeight;
        const int width = viewport()->width();
        const int needed
            = lines->hasHeightForWidth() && width > 0 ? lines->heightForWidth(width) : lines->sizeHint().height();
        return std::clamp(needed + 2 * frameWidth(), kMinimumHeight, kMaximumHeight);
    }
};

QFrame *divider(QWidget *parent)
{
    // A one-pixel line that takes its look from styling by its object name.
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setObjectName(QStringLiteral("taskDetailDivider"));
    return line;
}

} // namespace

// The refresh timer merges a burst of task changes into one refreshDerivedState call; the
// follow-end timer limits how long the transcript keeps chasing its end. build runs last, once
// both timers exist.
TaskDetailPanel::TaskDetailPanel(const BoardEnvironment &environment, QString projectRootPath,
    std::function<void()> dismiss, std::function<void(const QString &)> onOpenURL, QWidget *parent)
    : QFrame(parent),
      m_environment(environment),
      m_projectRootPath(std::move(projectRootPath)),
      m_dismiss(std::move(dismiss)),
      m_onOpenURL(std::move(onOpenURL))
{
    setObjectName(QStringLiteral("taskDetail"));
    setAutoFillBackground(true);
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(kRefreshCoalesceMs);
    connect(m_refreshTimer, &QTimer::timeout, this, [this] {
        // setTask with no task leaves a started timer running, so a timeout after that must find
        // no task and do nothing.
        if (m_task)
            refreshDerivedState();
    });
    m_followEnd = new QTimer(this);
    m_followEnd->setSingleShot(true);
    m_followEnd->setInterval(kFollowEndMs);
    connect(m_followEnd, &QTimer::timeout, this, [this] {
        // The range handler may have ended following and deleted the object already; deleting
        // m_follow also drops its connections, which ends the following.
        if (m_follow)
            m_follow->deleteLater();
        m_follow = nullptr;
    });
    build();
}

TaskDetailPanel::~TaskDetailPanel() = default;

void TaskDetailPanel::build()
{
    // Every widget is made once here, as a child of the panel or of its content; setTask and the
    // sync methods only change text and visibility afterwards.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The not-found view is centred between two stretches, with a close button that dismisses like
    // the header's.
    m_notFound = new QWidget(this);
    m_notFound->setObjectName(QStringLiteral("taskDetailNotFound"));
    auto *notFound = new QVBoxLayout(m_notFound);
    notFound->setContentsMargins(20, 20, 20, 20);
    notFound->addStretch(1);
    auto *warning = new QLabel(m_notFound);
    warning->setPixmap(SymbolIcons::icon(QStringLiteral("exclamationmark.triangle")).pixmap(40, 40));
    warning->setAlignment(Qt::AlignCenter);
    notFound->addWidget(warning);
    auto *notFoundText = new QLabel(QStringLiteral("Task not found"), m_notFound);
    notFoundText->setFont(DarkAppearance::interfaceFont(15, QFont::Bold));
    notFoundText->setAlignment(Qt::AlignCenter);
    notFound->addWidget(notFoundText);
    notFound->addStretch(1);
    auto *notFoundClose = new QPushButton(QStringLiteral("Close"), m_notFound);
    notFoundClose->setObjectName(QStringLiteral("taskDetailNotFoundClose"));
    connect(notFoundClose, &QPushButton::clicked, this, [this] { m_dismiss(); });
    notFound->addWidget(notFoundClose, 0, Qt::AlignCenter);
    outer->addWidget(m_notFound);

    // The header stays in view above everything that scrolls, so the close
    // button can always be reached.
    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("taskDetailHeader"));
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(16, 16, 16, 0);
    header->setSpacing(12);
    m_title = new QLabel(m_header);
    m_title->setObjectName(QStringLiteral("taskDetailTitle"));
    m_title->setFont(DarkAppearance::interfaceFont(16, QFont::Bold));
    m_title->setWordWrap(true);
    m_title->setTextFormat(Qt::PlainText);
    // The title keeps at most four lines plus two pixels; an ignored horizontal policy with zero
    // minimum width lets it narrow to the header instead of widening the panel.
    m_title->setMaximumHeight(QFontMetrics(m_title->font()).lineSpacing() * 4 + 2);
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_title->setMinimumWidth(0);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(m_title, 1, Qt::AlignTop);
    auto *close = new QToolButton(m_header);
    close->setObjectName(QStringLiteral("taskDetailClose"));
    close->setText(QStringLiteral("\u2715"));
    close->setFont(DarkAppearance::interfaceFont(9, QFont::Bold));
    close->setFixedSize(20, 20);
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QToolButton::clicked, this, [this] { m_dismiss(); });
    header->addWidget(close, 0, Qt::AlignTop);
    outer->addWidget(m_header);

    // A short board leaves less room than the detail's parts need: the
    // detail then scrolls as a whole instead of laying its parts over each
    // other.
    m_contentScroll = new QScrollArea(this);
    m_contentScroll->setObjectName(QStringLiteral("taskDetailScroll"));
    // A resizable widget with no horizontal bar keeps the content exactly as wide as the viewport,
    // so long content has to wrap and only vertical scrolling remains.
    m_contentScroll->setWidgetResizable(true);
    m_contentScroll->setFrameShape(QFrame::NoFrame);
    m_contentScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the content fill their ground, so the panel's own filled background
    // shows through.
    m_contentScroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("taskDetailContent"));
    m_content->setAutoFillBackground(false);
    m_contentScroll->setWidget(m_content);
    outer->addWidget(m_contentScroll);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(14);
    // Escape reaches the diff viewer first when it is open: it is a window
    // of its own and takes the key there.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // With window context the shortcut fires for a key press anywhere in this window; the
    // visibility test keeps a hidden panel from dismissing.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (isVisible())
            m_dismiss();
    });

    m_id = smallLabel("taskDetailID", m_content);
    column->addWidget(m_id);
    auto *states = new QHBoxLayout;
    states->setSpacing(12);
    m_status = smallLabel("taskDetailStatus", m_content);
    m_worker = smallLabel("taskDetailWorker", m_content);
    m_delegation = smallLabel("taskDetailDelegation", m_content);
    // Long values wrap inside their share of the row (a raw value with no
    // space breaks anywhere) rather than widening the detail.
    for (QLabel *state : {m_status, m_worker, m_delegation}) {
        state->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        states->addWidget(state, 0, Qt::AlignTop);
    }
    // The stretch keeps the three state labels packed at the left of the row.
    states->addStretch(1);
    column->addLayout(states);
    m_submitter = smallLabel("taskDetailSubmitter", m_content);
    column->addWidget(m_submitter);
    m_session = smallLabel("taskDetailSession", m_content, 9);
    column->addWidget(m_session);

    // Hidden until syncVolatile finds that the stdout log exists as a file.
    m_logBlock = new QWidget(m_content);
    m_logBlock->setObjectName(QStringLiteral("taskDetailLogBlock"));
    auto *logColumn = new QVBoxLayout(m_logBlock);
    logColumn->setContentsMargins(0, 0, 0, 0);
    logColumn->setSpacing(6);
    auto *logRow = new QHBoxLayout;
    logRow->setSpacing(8);
    auto *download = new QPushButton(QStringLiteral("Download Stdout Log"), m_logBlock);
    download->setObjectName(QStringLiteral("taskDetailDownload"));
    download->setFont(DarkAppearance::interfaceFont(10));
    connect(download, &QPushButton::clicked, this, &TaskDetailPanel::downloadStdoutLog);
    auto *reveal = new QPushButton(QStringLiteral("Reveal Stdout Log"), m_logBlock);
    reveal->setObjectName(QStringLiteral("taskDetailReveal"));
    reveal->setFont(DarkAppearance::interfaceFont(10));
    connect(reveal, &QPushButton::clicked, this, &TaskDetailPanel::revealStdoutLog);
    logRow->addWidget(download);
    logRow->addWidget(reveal);
    logRow->addStretch(1);
    logColumn->addLayout(logRow);
    // Shows the message of the last download, and only when that message is non-empty.
    m_downloadLabel = smallLabel("taskDetailDownloadMessage", m_logBlock, 9);
    m_downloadLabel->setWordWrap(true);
    logColumn->addWidget(m_downloadLabel);
    column->addWidget(m_logBlock);

    // The diff block holds a divider and, after setTask, the current task's diff section; it is
    // visible only while that section reports itself shown.
    m_diffBlock = new QWidget(m_content);
    m_diffBlock->setObjectName(QStringLiteral("taskDetailDiffBlock"));
    m_diffLayout = new QVBoxLayout(m_diffBlock);
    m_diffLayout->setContentsMargins(0, 0, 0, 0);
    m_diffLayout->setSpacing(14);
    m_diffLayout->addWidget(divider(m_diffBlock));
    column->addWidget(m_diffBlock);

    column->addWidget(divider(m_content));
    auto *conversationHeader = new QLabel(QStringLiteral("Conversation"), m_content);
    conversationHeader->setFont(DarkAppearance::interfaceFont(12, QFont::DemiBold));
    column->addWidget(conversationHeader);
    // The placeholder and the transcript share the column's stretch; syncBubbles shows exactly one
    // of them.
    m_emptyConversation = new QLabel(QStringLiteral("No conversation transcript yet."), m_content);
    m_emptyConversation->setObjectName(QStringLiteral("taskDetailNoConversation"));
    m_emptyConversation->setAlignment(Qt::AlignCenter);
    m_emptyConversation->setMinimumHeight(200);
    column->addWidget(m_emptyConversation, 1);
    m_transcript = new TaskTranscriptView(m_content);
    m_transcript->setObjectName(QStringLiteral("taskDetailConversation"));
    m_transcript->setMinimumHeight(240);
    // Links from the transcript go through openLink, which accepts only web links.
    connect(m_transcript, &TaskTranscriptView::linkActivated, this, &TaskDetailPanel::openLink);
    column->addWidget(m_transcript, 1);

    column->addWidget(divider(m_content));
    auto *historyHeader = new QHBoxLayout;
    historyHeader->setSpacing(8);
    m_historyToggle = new QToolButton(m_content);
    m_historyToggle->setObjectName(QStringLiteral("taskDetailHistoryToggle"));
    m_historyToggle->setText(QStringLiteral("Event History"));
    m_historyToggle->setFont(DarkAppearance::interfaceFont(12, QFont::DemiBold));
    m_historyToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_historyToggle->setArrowType(Qt::RightArrow);
    // A checkable toggle: its toggled signal drives setHistoryExpanded, which also flips the
    // arrow.
    m_historyToggle->setCheckable(true);
    m_historyToggle->setAutoRaise(true);
    connect(m_historyToggle, &QToolButton::toggled, this, &TaskDetailPanel::setHistoryExpanded);
    historyHeader->addWidget(m_historyToggle);
    m_historyCount = smallLabel("taskDetailHistoryCount", m_content, 9);
    historyHeader->addWidget(m_historyCount);
    historyHeader->addStretch(1);
    column->addLayout(historyHeader);
    m_historyBody = new QWidget(m_content);
    m_historyBody->setObjectName(QStringLiteral("taskDetailHistory"));
    auto *historyColumn = new QVBoxLayout(m_historyBody);
    historyColumn->setContentsMargins(0, 0, 0, 0);
    m_historyEmpty = smallLabel("taskDetailNoHistory", m_historyBody);
    m_historyEmpty->setText(QStringLiteral("No task events yet."));
    historyColumn->addWidget(m_historyEmpty);
    m_historyScroll = new HistoryList(m_historyBody);
    m_historyScroll->setObjectName(QStringLiteral("taskDetailHistoryList"));
    m_historyScroll->setWidgetResizable(true);
    m_historyScroll->setFrameShape(QFrame::NoFrame);
    // The trailing stretch keeps the history lines at the top; syncHistory places its labels at
    // indexes before it.
    auto *lines = new QWidget;
    m_historyLines = new QVBoxLayout(lines);
    m_historyLines->setContentsMargins(0, 4, 0, 4);
    m_historyLines->setSpacing(6);
    m_historyLines->addStretch(1);
    m_historyScroll->setWidget(lines);
    historyColumn->addWidget(m_historyScroll);
    // Collapsed at first, so no history line widgets are made until the reader opens it.
    m_historyBody->setVisible(false);
    column->addWidget(m_historyBody);
}

std::optional<QUuid> TaskDetailPanel::taskID() const
{
    // After setTask with no task this still gives the last shown id, since only a present task
    // changes it.
    return m_shownID;
}

QString TaskDetailPanel::logPath() const
{
    // An empty path stands for no log: it results with no task or no path provider, and callers
    // test for it.
    if (!m_task || !m_environment.stdoutLogPath)
        return {};
    return m_environment.stdoutLogPath(m_task->projectID, m_task->blID);
}

double TaskDetailPanel::sheetWidth() const
{
    // The screen width is optional; it is left out when the environment has no screen query or the
    // query gives none.
    const auto screen = m_environment.screenSize ? m_environment.screenSize() : std::nullopt;
    return TaskDetailPresentation::sheetWidth(
        m_parentWidth, screen ? std::optional<double>(screen->width()) : std::nullopt);
}

void TaskDetailPanel::setParentWindowContentWidth(double width)
{
    // Asked at every board redraw: only a new width lays the bubbles out anew.
    if (width == m_parentWidth)
        return;
    m_parentWidth = width;
    // The panel's width is fixed to the sheet width computed from the new parent width.
    setFixedWidth(int(sheetWidth()));
    if (m_diffSection)
        m_diffSection->setParentWindowContentWidth(width > 0 ? std::optional<double>(width) : std::nullopt);
    rebuildBubbles();
}

void TaskDetailPanel::setTask(const std::optional<BL_Task> &task, bool openGitDiffOnAppear)
{
    m_task = task;
    // Only one of the not-found view and the task views is visible; with no task nothing else
    // changes and the last task's state stays.
    m_notFound->setVisible(!task);
    m_header->setVisible(task.has_value());
    m_contentScroll->setVisible(task.has_value());
    if (!task)
        return;
    if (m_shownID != task->blID) {
        // Another task: everything of the last one goes.
        m_shownID = task->blID;
        // Clearing the key makes the first record of the new task refresh at once, without the
        // timer.
        m_key.reset();
        m_openGitDiffOnAppear = openGitDiffOnAppear;
        m_didAutoOpenGitDiff = false;
        m_downloadMessage.reset();
        m_rows.clear();
        m_rowIDs.clear();
        m_history.clear();
        m_stdoutLogExists = false;
        // A tail read still running for the last task comes back with an old generation and is
        // dropped.
        ++m_tailGeneration;
        m_lastTail.reset();
        // Clearing the reading flags lets the new task start its own tail read at once, even while
        // the old read is still out.
        m_tailReading = false;
        m_tailRereadNeeded = false;
        m_refreshTimer->stop();
        // The old section is deleted later and a new one is built for this task, at the current
        // parent width.
        if (m_diffSection)
            m_diffSection->deleteLater();
        m_diffSection = new TaskGitDiffSection(m_environment.patchReader, *task, m_diffBlock);
        m_diffSection->setParentWindowContentWidth(
            m_parentWidth > 0 ? std::optional<double>(m_parentWidth) : std::nullopt);
        m_diffLayout->addWidget(m_diffSection);
        // Unchecking collapses the history through setHistoryExpanded when it was open.
        m_historyToggle->setChecked(false);
        // Cleared first, so a large input read in the background never leaves the previous task's
        // title in view meanwhile.
        m_title->clear();
        showTitle(*task);
        const auto submitter = TaskSubmitterUsernameParser::username(task->metadata);
        m_submitter->setText(submitter ? QStringLiteral("Submitted by: ") + *submitter : QString());
        m_submitter->setVisible(submitter.has_value());
        rebuildBubbles();
        syncHistory();
    } else {
        // Same task: the section made at this id's first record takes the newer one.
        m_diffSection->setTask(*task);
    }
    syncVolatile();
    // An equal key does nothing more; a different key starts the timer only when it is idle, so
    // changes that arrive before it fires share one refresh.
    const TaskDetailRefreshKey key = TaskDetailRefreshKey::of(*task, m_projectRootPath);
    if (!m_key) {
        m_key = key;
        refreshDerivedState();
    } else if (!(*m_key == key)) {
        // A running task changes with every line of its output: the changes
        // of one frame are taken up together.
        m_key = key;
        if (!m_refreshTimer->isActive())
            m_refreshTimer->start();
    }
}

bool TaskDetailPanel::isTailPending() const
{
    // A waiting refresh counts as pending because it always ends in a tail read.
    return m_tailReading || m_refreshTimer->isActive();
}

void TaskDetailPanel::syncVolatile()
{
    // Needs a task to be set; it reads the record and the cached flags only and does no file
    // access.
    const BL_Task &task = *m_task;
    m_id->setText(UuidText::upper(task.blID));
    m_status->setText(QStringLiteral("Status: ") + rawValue(task.status));
    m_worker->setText(QStringLiteral("Worker: ") + rawValue(task.workerState));
    m_delegation->setText(QStringLiteral("Delegation: ") + rawValue(task.delegationState));
    // The session line is shown only for a key that is present and non-empty.
    const bool session = task.workerSessionKey && !task.workerSessionKey->isEmpty();
    m_session->setVisible(session);
    m_session->setText(session ? QStringLiteral("Session: ") + *task.workerSessionKey : QString());
    m_logBlock->setVisible(m_stdoutLogExists);
    m_downloadLabel->setVisible(m_downloadMessage && !m_downloadMessage->isEmpty());
    m_downloadLabel->setText(m_downloadMessage.value_or(QString()));
    m_diffBlock->setVisible(m_diffSection && m_diffSection->isShown());
}

void TaskDetailPanel::refreshDerivedState()
{
    ++m_refreshCount;
    // A task must be set. The title, submitter and history come first, then the log check and diff
    // refresh, and syncVolatile after them so the log block and diff block use the fresh values.
    const BL_Task task = *m_task;
    showTitle(task);
    const auto submitter = TaskSubmitterUsernameParser::username(task.metadata);
    m_submitter->setText(submitter ? QStringLiteral("Submitted by: ") + *submitter : QString());
    m_submitter->setVisible(submitter.has_value());
    // A history that cannot be decoded is shown as empty.
    m_history = TaskDetailPresentation::sortedHistory(task.decodedHistory().value_or(QList<BL_TaskHistoryEvent> {}));
    syncHistory();
    const QString path = logPath();
    // The log counts as present only for a non-empty path that names a regular file.
    m_stdoutLogExists = !path.isEmpty() && QFileInfo(path).isFile();
    m_diffSection->refresh();
    syncVolatile();
    // New turns are shown at once with the tail last read, and again once
    // the tail is read anew (a flood of turns seldom changes it).
    if (m_lastTail)
        applyConversation(task.decodedConversation().value_or(QList<BL_TaskConversationTurn> {}), *m_lastTail);
    // Always reads the tail; a read already running only marks that another is needed.
    readTail();
}

void TaskDetailPanel::showTitle(const BL_Task &task)
{
    // Each call takes a new read number, so a synchronous title also outdates a background read
    // still running for an earlier record.
    const quint64 read = ++m_titleReads;
    // Inputs up to the large-input size are parsed on the calling thread.
    if (task.inputData.size() <= BL_Task::kLargeInputBytes) {
        m_title->setText(Text::displayHead(TaskInputSummaryParser::title(task.inputData, task.blID)));
        return;
    }
    // A large input is read in the background; a newer read, or another
    // task, drops this one.
    Background::run([input = task.inputData,
                        taskID = task.blID] { return Text::displayHead(TaskInputSummaryParser::title(input, taskID)); },
        this,
        [this, read](const QString &title) {
            if (read == m_titleReads)
                m_title->setText(title);
        });
}

void TaskDetailPanel::readTail()
{
    // One read at a time; a change while it runs reads again once it is
    // back, so a busy task's transcript keeps following its output.
    if (m_tailReading) {
        m_tailRereadNeeded = true;
        return;
    }
    // The flag is set before the work starts and cleared when its result is accepted.
    m_tailReading = true;
    m_tailRereadNeeded = false;
    const QString path = logPath();
    // Captured so the result can be matched against the task shown when it returns.
    const quint64 generation = m_tailGeneration;
    Background::run(
        [path]() -> std::optional<QString> {
            // No log path gives no tail rather than a read.
            if (path.isEmpty())
                return std::nullopt;
            return TaskLogTail::read(path);
        },
        this,
        [this, generation](const std::optional<QString> &tail) {
            // A stale result also leaves the reading flags alone, since setTask already reset them
            // for the new task.
            if (generation != m_tailGeneration)
                return;
            m_tailReading = false;
            // The same tail again: the turns are shown already.
            const bool known = m_lastTail && *m_lastTail == tail;
            m_lastTail = tail;
            // The panel may have been given no task while the read ran; the tail is kept even
            // then.
            if (m_task && !known)
                applyConversation(m_task->decodedConversation().value_or(QList<BL_TaskConversationTurn> {}), tail);
            // The reread starts after this tail has been applied, so turns are never held back by
            // it.
            if (m_tailRereadNeeded)
                readTail();
            // The diff viewer opens on its own at most once per task, after the first accepted
            // tail, and only when a diff file path resolves.
            if (m_openGitDiffOnAppear && !m_didAutoOpenGitDiff) {
                m_didAutoOpenGitDiff = true;
                if (m_diffSection->resolvedGitDiffFilePath())
                    m_diffSection->openGitDiffViewer();
            }
            // Emitted for every accepted read, including one that starts another.
            emit tailLoaded();
        });
}

void TaskDetailPanel::applyConversation(const QList<BL_TaskConversationTurn> &turns, const std::optional<QString> &tail)
{
    // Taking up a change and painting it takes a while with a long
    // transcript: the next change waits at least twice that long, so that
    // the transcript never takes most of the main thread's time.
    QElapsedTimer laidOut;
    laidOut.start();
    // The guard runs on every return, the early one too. Example: 30 ms of layout and paint sets
    // the next interval to 60 ms, or to the base interval when that is longer.
    const auto adaptInterval = qScopeGuard([&] {
        const qint64 spent = laidOut.nsecsElapsed() + m_transcript->takePaintNanoseconds();
        m_refreshTimer->setInterval(int(std::max<qint64>(kRefreshCoalesceMs, 2 * spent / 1'000'000)));
    });
    // The rows come from the turns together with the tail, so a new tail alone can change them.
    QList<TaskDetailConversationRenderRow> rows = TaskDetailPresentation::conversationRows(turns, tail);
    // Nothing new to read (a history event, say): the bubbles and the
    // reader's place stay as they are.
    if (rows == m_rows && !m_rows.isEmpty())
        return;
    // The end is followed only by a reader who is there (or on the way
    // there): one who scrolled back keeps reading where they are.
    QScrollBar *bar = m_transcript->verticalScrollBar();
    // The reader counts as at the end for the first rows, while a scroll animation runs, or within
    // the slack below the bar's maximum.
    const bool readerAtEnd = m_rows.isEmpty() || m_scrolling || bar->value() >= bar->maximum() - kTranscriptEndSlack;
    m_rows = std::move(rows);
    QList<QUuid> ids;
    for (const auto &row : m_rows)
        ids.append(row.id);
    // A change to existing rows keeps the same ids and starts no scroll; only added, removed or
    // reordered rows follow the end.
    const bool idsChanged = ids != m_rowIDs;
    m_rowIDs = ids;
    syncBubbles();
    if (idsChanged && !m_rows.isEmpty() && readerAtEnd) {
        // Counts scroll requests; nothing else here reads the count.
        ++m_scrollRequests;
        followTranscriptEnd();
    }
}

void TaskDetailPanel::followTranscriptEnd()
{
    // Scrolled on a later turn, once the new bubbles are laid out: the range
    // grows as they are measured, and each growth moves the target, for a
    // while or until the reader scrolls away from the end. One animation
    // at a time: a new end while it runs becomes its target.
    QScrollBar *bar = m_transcript->verticalScrollBar();
    if (!m_follow) {
        // A context object for the range handler: deleting it ends following and drops the handler
        // and any queued scroll with it.
        m_follow = new QObject(this);
        connect(bar, &QScrollBar::rangeChanged, m_follow, [this, bar] {
            // Following ends once the reader is below the target by more than the slack with no
            // animation running, that is, once they scrolled back.
            if (!m_scrolling && bar->value() < m_scrollTarget - kTranscriptEndSlack) {
                m_follow->deleteLater();
                m_follow = nullptr;
                return;
            }
            scrollTranscriptToEnd();
        });
    }
    // Restarting the timer keeps following for the full span after the latest request.
    m_followEnd->start();
    // Queued with the follow object as context, so it is dropped if following ends before it runs.
    QTimer::singleShot(0, m_follow, [this] { scrollTranscriptToEnd(); });
}

void TaskDetailPanel::scrollTranscriptToEnd()
{
    QScrollBar *bar = m_transcript->verticalScrollBar();
    // The target is read from the bar each time, so it tracks the range as it grows.
    m_scrollTarget = bar->maximum();
    if (m_scrolling) {
        m_scrolling->setEndValue(m_scrollTarget);
        return;
    }
    // Without a start value the animation starts from the bar's current value; it deletes itself
    // when it stops.
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(m_scrollTarget);
    m_scrolling = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

int TaskDetailPanel::bubbleMaxWidth() const
{
    // Worked out like the sheet width, from the parent width and the optional screen width.
    const auto screen = m_environment.screenSize ? m_environment.screenSize() : std::nullopt;
    return int(TaskDetailPresentation::maxConversationBubbleWidth(
        m_parentWidth, screen ? std::optional<double>(screen->width()) : std::nullopt));
}

void TaskDetailPanel::rebuildBubbles()
{
    // The maximum width is set before the rows are pushed, so the bubbles are laid out once at the
    // new width.
    m_transcript->setBubbleMaxWidth(bubbleMaxWidth());
    syncBubbles();
}

void TaskDetailPanel::syncBubbles()
{
    m_emptyConversation->setVisible(m_rows.isEmpty());
    m_transcript->setVisible(!m_rows.isEmpty());
    // Rows are pushed even when empty, so the transcript drops the bubbles of the last task.
    m_transcript->setRows(m_rows);
}

void TaskDetailPanel::syncHistory()
{
    m_historyCount->setText(QString::number(m_history.size()));
    m_historyEmpty->setVisible(m_history.isEmpty());
    m_historyScroll->setVisible(!m_history.isEmpty());
    // The lines are made when the history is shown: a running task's
    // history changes with every line of its output.
    if (!m_historyExpanded)
        return;
    // Existing lines are grouped by event id, with a list per id, so duplicate ids each keep one
    // label of their own.
    QHash<QUuid, QList<HistoryLine>> kept;
    kept.reserve(m_historyLineWidgets.size());
    for (const HistoryLine &line : std::as_const(m_historyLineWidgets))
        kept[line.event.id].append(line);

    QList<HistoryLine> lines;
    lines.reserve(m_history.size());
    for (const BL_TaskHistoryEvent &event : std::as_const(m_history)) {
        auto found = kept.find(event.id);
        // A kept label gets new text only when its event changed.
        if (found != kept.end() && !found->isEmpty()) {
            HistoryLine line = found->takeFirst();
            if (!(line.event == event)) {
                line.label->setText(TaskDetailPresentation::historyLine(event));
                line.event = event;
            }
            lines.append(line);
            continue;
        }
        // New labels are children of the list's inner widget; the loop below places them in the
        // layout.
        auto *label = smallLabel("taskDetailHistoryLine", m_historyScroll->widget());
        label->setText(TaskDetailPresentation::historyLine(event));
        label->setWordWrap(true);
        lines.append({label, event});
    }
    // Labels whose events are gone leave the layout at once and are deleted later.
    for (const QList<HistoryLine> &left : std::as_const(kept))
        for (const HistoryLine &line : left) {
            m_historyLines->removeWidget(line.label);
            line.label->deleteLater();
        }
    // Only labels not already at their index move. Example: layout A, C, B with lines A, B, C:
    // index 0 matches, B is moved to index 1, and then C is already at index 2.
    for (int index = 0; index < lines.size(); ++index) {
        QWidget *widget = lines[index].label;
        const QLayoutItem *at = m_historyLines->itemAt(index);
        if (at && at->widget() == widget)
            continue;
        m_historyLines->removeWidget(widget);
        m_historyLines->insertWidget(index, widget);
    }
    m_historyLineWidgets = std::move(lines);
    // The list's fitted height depends on its lines, so the layout is asked again.
    m_historyScroll->updateGeometry();
}

void TaskDetailPanel::setHistoryExpanded(bool expanded)
{
    // The history is built only on the change from closed to open; an open history is kept current
    // by later syncHistory calls.
    const bool opened = expanded && !m_historyExpanded;
    m_historyExpanded = expanded;
    // Set only when it differs, so a call from the toggle's own signal does not come back round.
    if (m_historyToggle->isChecked() != expanded)
        m_historyToggle->setChecked(expanded);
    m_historyToggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // The lines are built before the body is shown, so it appears complete.
    if (opened)
        syncHistory();
    m_historyBody->setVisible(expanded);
}

void TaskDetailPanel::openLink(const QString &url)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    // Other schemes are ignored and the panel stays open.
    if (scheme != u"http" && scheme != u"https")
        return;
    if (m_onOpenURL)
        m_onOpenURL(parsed.toString(QUrl::FullyEncoded));
    m_dismiss();
}

void TaskDetailPanel::downloadStdoutLog()
{
    // One download at a time; further clicks are ignored until it is back.
    if (!m_task || m_downloading)
        return;
    const QString source = logPath();
    // The environment may choose the downloads folder; otherwise the presentation's default is
    // used.
    const QString folder
        = m_environment.downloadsFolder ? m_environment.downloadsFolder() : TaskDetailPresentation::downloadsFolder();
    const QUuid taskID = m_task->blID;
    m_downloading = true;
    Background::run(
        [source, folder, taskID] { return TaskDetailPresentation::downloadStdoutLog(source, folder, taskID); }, this,
        [this, taskID](const TaskDetailPresentation::DownloadOutcome &outcome) {
            m_downloading = false;
            if (outcome.ok)
                qCInfo(lcBoardView).noquote()
                    << "stdout log of" << taskID.toString(QUuid::WithoutBraces) << "saved to" << outcome.targetPath;
            else
                qCInfo(lcBoardView).noquote() << "stdout log download failed:" << outcome.message;
            // The message is kept only while the same task is shown; the log message is written in
            // any case.
            if (m_shownID == taskID) {
                m_downloadMessage = outcome.message;
                if (m_task)
                    syncVolatile();
            }
            // A saved copy is revealed even after another task has been opened.
            if (outcome.ok && m_environment.reveal)
                m_environment.reveal(outcome.targetPath);
            // Emitted for every outcome, success or failure.
            emit downloadFinished();
        });
}

void TaskDetailPanel::revealStdoutLog()
{
    // Asks the environment to reveal the current log path, when a task and a reveal action exist.
    if (m_task && m_environment.reveal)
        m_environment.reveal(logPath());
}
