/*
 * Builds the git diff section of a task's detail and opens the diff viewer from it. The
 * constructor lays out a title row for the summary pills, the may-miss-changes caption, the open
 * button, an error caption and a status caption, then calls refresh(). rebuild() brings all of
 * these in line with m_artifact, m_reading and m_errorMessage, and runs again on each task change,
 * refresh, show and read. openGitDiffViewer() reads the patch in steps: a step that carries the
 * patch's start opens the viewer early, and the last step goes to finishOpening(), which fills
 * that viewer, builds one from the whole patch, or records the read's error. The viewer is
 * parented to the window, not to this section, and is held only through a guarded pointer.
 */
#include "gui/board/TaskGitDiffSection.h"

#include "gui/board/BoardLogging.h"
#include "gui/board/GitDiffStyle.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/GitDiffWork.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PillLabel.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

using namespace GitDiffStyle;

// One look shared by the summary pills and the open button, so both are sized by
// PillLabel::pillSize from the same values and match in height.
const PillLabel::Look kDiffPill {0.95, 0.16, 0.35, 8, 4};

QFont pillFont()
{
    return interfaceFont(kCaption2, QFont::DemiBold);
}

// A summary pill carrying an object name, the handle by which each of the three pills can be
// looked up.
PillLabel *diffPill(const QString &text, const QColor &tint, const QString &objectName)
{
    auto *pill = new PillLabel(text, tint, kDiffPill, pillFont());
    pill->setObjectName(objectName);
    return pill;
}

// A plain button drawn as a pill.
class PillButton final : public QAbstractButton
{
public:
    PillButton(const QString &text, const QColor &tint, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_tint(tint)
    {
        setText(text);
        setFont(pillFont());
        setCursor(Qt::PointingHandCursor);
        // A fixed size policy keeps the button at its sizeHint, the pill around its text, instead
        // of stretching across its row.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return PillLabel::pillSize(text(), kDiffPill, font()).toSize(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Disabled (during a read) draws at half opacity and pressed at 0.7, so the pill alone
        // shows the button's state without a frame.
        if (!isEnabled())
            painter.setOpacity(0.5);
        else if (isDown())
            painter.setOpacity(0.7);
        PillLabel::paint(painter, QRectF(rect()), text(), m_tint, kDiffPill, font());
    }

private:
    QColor m_tint;
};

// A wrapped, selectable caption in one colour. Plain text keeps a message from the artifact or
// from a failed read from being taken as markup.
QLabel *captionLabel(const QString &objectName, const QColor &color)
{
    auto *label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(interfaceFont(kCaption));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace

// Widgets appear in the order they are added. rebuild() relies on the pill row holding only the
// title and a trailing stretch besides the pills it inserts.
TaskGitDiffSection::TaskGitDiffSection(
    const TaskGitCheckpointService &patchReader, const BL_Task &task, QWidget *parent)
    : QWidget(parent), m_reader(patchReader), m_task(task)
{
    setObjectName(QStringLiteral("gitDiffSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    m_pillRow = new QWidget;
    m_pills = new QHBoxLayout(m_pillRow);
    m_pills->setContentsMargins(0, 0, 0, 0);
    m_pills->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Git Diff"));
    title->setObjectName(QStringLiteral("gitDiffTitle"));
    title->setFont(interfaceFont(kHeadline, QFont::DemiBold));
    m_pills->addWidget(title);
    m_pills->addStretch(1);
    column->addWidget(m_pillRow);
    m_mayMissChangesLabel
        = captionLabel(QStringLiteral("gitDiffMayMissChangesLabel"), withAlpha(standardOrange(), 0.95));
    column->addWidget(m_mayMissChangesLabel);

    auto *button = new PillButton(QStringLiteral("Open Diff Viewer"), standardOrange());
    button->setObjectName(QStringLiteral("openDiffViewerButton"));
    connect(button, &QAbstractButton::clicked, this, &TaskGitDiffSection::openGitDiffViewer);
    m_openButton = button;
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addWidget(m_openButton);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    m_errorLabel = captionLabel(QStringLiteral("gitDiffErrorLabel"), withAlpha(standardRed(), 0.86));
    column->addWidget(m_errorLabel);
    m_statusLabel = captionLabel(QStringLiteral("gitDiffStatusLabel"), DarkAppearance::secondaryTextColor());
    column->addWidget(m_statusLabel);

    // Decodes the artifact and fills every label, so the section is complete before it is first
    // shown.
    refresh();
}

// The viewer's parent is the window, so it would outlive this section unless deleted here. The
// patch text goes through GitDiffWork::release rather than being dropped in place.
TaskGitDiffSection::~TaskGitDiffSection()
{
    if (m_viewer)
        delete m_viewer.data();
    if (!m_diffText.isEmpty())
        GitDiffWork::release(std::exchange(m_diffText, {}));
}

bool TaskGitDiffSection::isShown(const BL_Task &task, const std::optional<BL_TaskGitDiffArtifact> &artifact)
{
    return artifact.has_value() || task.status == BL_TaskStatus::inProgress || task.status == BL_TaskStatus::completed
        || task.status == BL_TaskStatus::failed;
}

// The artifact decoded earlier stays even if the new task's metadata differs. Only the status line
// and the patch path lookup see the new task.
void TaskGitDiffSection::setTask(const BL_Task &task)
{
    m_task = task;
    rebuild();
}

void TaskGitDiffSection::refresh()
{
    m_artifact = BL_TaskGitDiffArtifact::decode(m_task.metadata);
    m_errorMessage.reset();
    rebuild();
}

void TaskGitDiffSection::setParentWindowContentWidth(std::optional<double> width)
{
    m_parentWindowContentWidth = width;
}

std::optional<QString> TaskGitDiffSection::resolvedGitDiffFilePath() const
{
    if (!m_artifact)
        return std::nullopt;
    return m_reader.offeredPatchPath(m_task.projectID, m_task.blID, *m_artifact);
}

// Shown only when no patch is offered, so a ready artifact here means its file could not be
// resolved. With no artifact, an inProgress task reads "Git checkpointing in progress." and a
// completed one reads "No git diff has been captured for this task."
QString TaskGitDiffSection::statusLine() const
{
    if (!m_artifact) {
        return m_task.status == BL_TaskStatus::inProgress
            ? QStringLiteral("Git checkpointing in progress.")
            : QStringLiteral("No git diff has been captured for this task.");
    }
    switch (m_artifact->state) {
    case BL_TaskGitDiffState::pending:
        return QStringLiteral("Git checkpointing in progress.");
    case BL_TaskGitDiffState::ready:
        return QStringLiteral("Git diff captured, but the patch file was not found.");
    case BL_TaskGitDiffState::unavailable:
    case BL_TaskGitDiffState::failed:
        return m_artifact->errorMessage.value_or(QStringLiteral("Git diff unavailable."));
    }
    return {};
}

void TaskGitDiffSection::rebuild()
{
    // The pills after the title follow the artifact's summary.
    while (m_pills->count() > 2) {
        // Index 0 is the title and the last item is the stretch, so while the count is above two
        // the item at 1 is always a pill. After a summary the count is 5, and three removals bring
        // it back to 2.
        QLayoutItem *item = m_pills->takeAt(1);
        delete item->widget();
        delete item;
    }
    if (m_artifact && m_artifact->summary) {
        const BL_TaskGitDiffSummary &summary = *m_artifact->summary;
        // The pills are inserted at 1, 2 and 3, so they sit between the title and the stretch in
        // the order files, added, removed. A summary of 4, 120 and 7 shows "4 files", "+120" and
        // "-7".
        m_pills->insertWidget(1,
            diffPill(QString::number(summary.filesChanged) + QStringLiteral(" files"), standardBlue(),
                QStringLiteral("filesChangedPill")));
        m_pills->insertWidget(2,
            diffPill(QStringLiteral("+") + QString::number(summary.linesAdded), standardGreen(),
                QStringLiteral("linesAddedPill")));
        m_pills->insertWidget(3,
            diffPill(QStringLiteral("-") + QString::number(summary.linesRemoved), standardRed(),
                QStringLiteral("linesRemovedPill")));
    }

    const auto mayMissChanges = m_artifact ? TaskGitCheckpointService::mayMissChangesNotice(*m_artifact) : std::nullopt;
    m_mayMissChangesLabel->setText(mayMissChanges.value_or(QString()));
    m_mayMissChangesLabel->setVisible(mayMissChanges.has_value());

    // The button and the status line never show together. An offered path shows the button,
    // disabled during a read, and hides the status. An error shows only with an offered path and a
    // non-empty message.
    const bool offered = resolvedGitDiffFilePath().has_value();
    m_openButton->setVisible(offered);
    m_openButton->setEnabled(!m_reading);
    const bool showError = offered && m_errorMessage && !m_errorMessage->isEmpty();
    m_errorLabel->setText(showError ? *m_errorMessage : QString());
    m_errorLabel->setVisible(showError);
    m_statusLabel->setText(offered ? QString() : statusLine());
    m_statusLabel->setVisible(!offered);
}

void TaskGitDiffSection::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    rebuild(); // the patch file may have come or gone meanwhile
}

void TaskGitDiffSection::openGitDiffViewer()
{
    // Ignores a second request while a read runs, and does nothing when there is no artifact.
    if (m_reading || !m_artifact)
        return;
    // m_reading is set before rebuild() so the button stays disabled for the whole read.
    m_reading = true;
    rebuild();
    // The worker gets copies of the reader, the ids and the artifact, so it reads nothing from
    // this section while it runs.
    const TaskGitCheckpointService reader = m_reader;
    const QUuid projectID = m_task.projectID;
    const QUuid taskID = m_task.blID;
    const BL_TaskGitDiffArtifact artifact = *m_artifact;
    // A large patch's viewer opens on its start while the rest is read.
    m_openedOnStart = false;
    GitDiffWork::runInSteps<GitDiffWork::PatchStep>(
        [reader, projectID, taskID, artifact](
            GitDiffWork::PatchSteps &steps) { GitDiffWork::readPatch(steps, reader, projectID, taskID, artifact); },
        this,
        [this](const std::shared_ptr<GitDiffWork::PatchStep> &step) {
            // A step without a start is the read's final outcome.
            if (!step->start) {
                finishOpening(*step);
                return;
            }
            // The start is moved out of the step so it cannot be taken twice. The viewer is built
            // from the start alone and opens in steps.
            const ParsedGitDiff::Start start = *std::exchange(step->start, std::nullopt);
            m_openedOnStart = true;
            GitDiffView *viewer = makeViewer([&](std::optional<double> width) {
                return new GitDiffView(
                    start, width, [this] { dismissViewer(); }, window());
            });
            // The pause handed over by the step ends only once the viewer reports that its rows
            // are shown.
            viewer->whenRowsShown([pause = std::exchange(step->pause, {})] { pause->end(); });
            viewer->openInSteps();
        });
}

GitDiffView *TaskGitDiffSection::makeViewer(const std::function<GitDiffView *(std::optional<double> width)> &make)
{
    // Without a width set by setParentWindowContentWidth, the window's current width is used.
    const std::optional<double> width
        = m_parentWindowContentWidth ? m_parentWindowContentWidth : std::optional<double>(window()->width());
    m_viewer = make(width);
    // Every new viewer gets the notice from the current artifact, the same text the section's
    // caption shows.
    m_viewer->setMayMissChangesNotice(
        m_artifact ? TaskGitCheckpointService::mayMissChangesNotice(*m_artifact) : std::nullopt);
    return m_viewer;
}

void TaskGitDiffSection::finishOpening(GitDiffWork::PatchStep &outcome)
{
    m_reading = false;
    // The exchange resets m_openedOnStart, so the next read starts from false whichever way this
    // one ends.
    const bool openedOnStart = std::exchange(m_openedOnStart, false);
    // On failure, a viewer opened early is dismissed, so the error shows only in the section's
    // caption. openFinished is still emitted.
    if (!outcome.read->ok()) {
        qCInfo(lcBoardView).noquote() << "detail diff not shown:" << outcome.read->error().message;
        if (openedOnStart)
            dismissViewer();
        m_errorMessage = outcome.read->error().message;
        rebuild();
        emit openFinished();
        return;
    }
    // The last patch's text may be large: let go of on the diff thread.
    GitDiffWork::release(std::exchange(m_diffText, outcome.read->text()));
    m_errorMessage.reset();
    rebuild();
    if (openedOnStart) {
        // The viewer is up (unless it was closed meanwhile): the rest comes
        // into it.
        if (m_viewer && !m_viewer->hasDiff()) {
            // The viewer takes the parsed patch. If it was closed or already holds a diff, the
            // parsed result is released instead, the same way as the text.
            m_viewer->setDiff(m_diffText, std::exchange(outcome.parsed, {}));
            m_viewer->setReplacedBytesNoticeShown(outcome.read->hasReplacedBytes());
        } else {
            GitDiffWork::release(std::exchange(outcome.parsed, {}));
        }
        emit openFinished();
        return;
    }
    // Without an early viewer, one is built from the whole text and the parsed patch.
    makeViewer([&](std::optional<double> width) {
        return new GitDiffView(
            m_diffText, std::exchange(outcome.parsed, {}), width, [this] { dismissViewer(); }, window());
    });
    m_viewer->setReplacedBytesNoticeShown(outcome.read->hasReplacedBytes());
    m_viewer->openInSteps();
    emit openFinished();
}

void TaskGitDiffSection::dismissViewer()
{
    if (!m_viewer)
        return;
    // The guarded pointer is cleared before hiding, so isDiffViewerPresented() is false at once.
    // deleteLater keeps the viewer alive through its own dismiss callback, which is where this is
    // called from.
    GitDiffView *viewer = m_viewer;
    m_viewer = nullptr;
    viewer->hide();
    viewer->deleteLater();
}
