/*
 * Builds a form for a new task: a title, acceptance criteria, a description, priority and size
 * pickers, and summary chips. syncDraft reads the widgets into a NewTaskDraft after each title
 * edit or picker click, enabling Create and rewriting the chips. submit and cancel hand the result
 * to the callbacks given at construction. While the form is shown it filters key presses for the
 * whole application, so that plain Return or Enter submits from any focused widget and Alt+Return
 * breaks lines in the editors; the filter comes off on hide and on destruction. Free functions
 * convert the enums to raw strings and back.
 */
#include "gui/shell/TaskComposerForm.h"

#include "core/common/Text.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

// Gives the lowercase raw string. A value outside the three cases falls back to "medium".
QString rawValue(TaskPriority priority)
{
    switch (priority) {
    case TaskPriority::high:
        return QStringLiteral("high");
    case TaskPriority::medium:
        return QStringLiteral("medium");
    case TaskPriority::low:
        return QStringLiteral("low");
    }
    return QStringLiteral("medium");
}

// Same as for priority, falling back to "M".
QString rawValue(TaskSizeEstimate size)
{
    switch (size) {
    case TaskSizeEstimate::S:
        return QStringLiteral("S");
    case TaskSizeEstimate::M:
        return QStringLiteral("M");
    case TaskSizeEstimate::L:
        return QStringLiteral("L");
    }
    return QStringLiteral("M");
}

// Inverts rawValue by trying each value in turn. The comparison is case-sensitive, so "High" gives
// nullopt.
std::optional<TaskPriority> taskPriorityFromRaw(const QString &raw)
{
    for (TaskPriority priority : {TaskPriority::high, TaskPriority::medium, TaskPriority::low})
        if (rawValue(priority) == raw)
            return priority;
    return std::nullopt;
}

std::optional<TaskSizeEstimate> taskSizeEstimateFromRaw(const QString &raw)
{
    for (TaskSizeEstimate size : {TaskSizeEstimate::S, TaskSizeEstimate::M, TaskSizeEstimate::L})
        if (rawValue(size) == raw)
            return size;
    return std::nullopt;
}

// Capitalises the raw value: high becomes "High". The raw value is never empty, so text[0] is
// always in range.
QString label(TaskPriority priority)
{
    QString text = rawValue(priority);
    text[0] = text[0].toUpper();
    return text;
}

// A title that is empty after trimming cannot be created.
bool NewTaskDraft::canCreate() const
{
    return !Text::trimmed(title).isEmpty();
}

namespace {

// Puts a heading, a subtitle and the content into one frame. The content is reparented to the
// card, so callers can pass widgets created without a parent.
QWidget *fieldCard(const QString &title, const QString &subtitle, QWidget *content, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("composerCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto *heading = new QLabel(title, card);
    heading->setFont(DarkAppearance::interfaceFont(11, QFont::DemiBold));
    heading->setObjectName(QStringLiteral("composerCardTitle"));
    layout->addWidget(heading);
    auto *sub = new QLabel(subtitle, card);
    sub->setFont(DarkAppearance::interfaceFont(9));
    sub->setObjectName(QStringLiteral("composerCardSubtitle"));
    layout->addWidget(sub);
    content->setParent(card);
    layout->addWidget(content);
    return card;
}

// The text stays empty here; syncDraft fills it in.
QLabel *chip(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setFont(DarkAppearance::interfaceFont(10));
    label->setProperty("composerChip", true);
    return label;
}

// Both parts are HTML-escaped, so a '<' in a value shows as itself. The title is white at 62%
// opacity and the value is full white and bold.
QString chipText(const QString &title, const QString &value)
{
    return QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;"
                          "<span style=\"color:%3;font-weight:600\">%4</span>")
        .arg(Palette::cssColor(Palette::withAlpha(Palette::white(), 0.62)), title.toHtmlEscaped(),
            Palette::cssColor(Palette::white()), value.toHtmlEscaped());
}

// Each button's group id is its index in labels, and draft() reads that index back as the enum
// value. The button at index checked starts out checked.
QWidget *segmented(QButtonGroup *group, const QString &caption, const QStringList &labels, const QStringList &names,
    int checked, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("composerSegmented"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *title = new QLabel(caption, box);
    title->setFont(DarkAppearance::interfaceFont(9));
    title->setObjectName(QStringLiteral("composerSegmentedCaption"));
    layout->addWidget(title);
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto *button = new QPushButton(labels[i], box);
        button->setObjectName(names[i]);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::TabFocus);
        button->setMinimumWidth(56);
        // The ends of the row are rounded.
        button->setProperty("segment",
            labels.size() == 1           ? QStringLiteral("only")
                : i == 0                 ? QStringLiteral("first")
                : i == labels.size() - 1 ? QStringLiteral("last")
                                         : QStringLiteral("middle"));
        group->addButton(button, i);
        row->addWidget(button);
        if (i == checked)
            button->setChecked(true);
    }
    layout->addLayout(row);
    return box;
}

} // namespace

// The parts are created top to bottom: the header with Cancel and Create, the chip row, then a
// scroll area holding the field cards.
TaskComposerForm::TaskComposerForm(const QString &projectName, std::function<void()> onCancel,
    std::function<void(const NewTaskDraft &)> onCreate, QWidget *parent)
    : QWidget(parent), m_onCancel(std::move(onCancel)), m_onCreate(std::move(onCreate))
{
    setObjectName(QStringLiteral("taskComposerForm"));
    setMinimumSize(620, 640);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *headings = new QVBoxLayout;
    headings->setSpacing(4);
    auto *heading = new QLabel(QStringLiteral("Create New Task"), this);
    heading->setFont(DarkAppearance::interfaceFont(18, QFont::Bold));
    heading->setObjectName(QStringLiteral("taskComposerHeading"));
    headings->addWidget(heading);
    auto *workspace = new QLabel(projectName, this);
    workspace->setObjectName(QStringLiteral("taskComposerProjectName"));
    workspace->setTextFormat(Qt::PlainText);
    workspace->setFont(DarkAppearance::interfaceFont(10));
    headings->addWidget(workspace);
    header->addLayout(headings);
    header->addStretch(1);
    auto *cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("taskComposerCancel"));
    cancelButton->setAutoDefault(false);
    header->addWidget(cancelButton, 0, Qt::AlignTop);
    m_create = new QPushButton(SymbolIcons::icon(QStringLiteral("sparkles")), QStringLiteral("Create"), this);
    m_create->setObjectName(QStringLiteral("taskComposerCreate"));
    m_create->setAutoDefault(false);
    header->addWidget(m_create, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto *summary = new QHBoxLayout;
    summary->setSpacing(8);
    m_priorityChip = chip(this, "taskComposerPriorityChip");
    m_sizeChip = chip(this, "taskComposerSizeChip");
    summary->addWidget(m_priorityChip);
    summary->addWidget(m_sizeChip);
    summary->addStretch(1);
    auto *hint = new QLabel(QStringLiteral("Enter to submit"), this);
    hint->setFont(DarkAppearance::interfaceFont(9));
    hint->setObjectName(QStringLiteral("taskComposerHint"));
    summary->addWidget(hint);
    layout->addLayout(summary);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setObjectName(QStringLiteral("taskComposerScroll"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *cards = new QWidget;
    cards->setObjectName(QStringLiteral("taskComposerCards"));
    auto *cardLayout = new QVBoxLayout(cards);
    cardLayout->setContentsMargins(14, 14, 14, 14);
    cardLayout->setSpacing(14);

    // The fields are created without a parent; fieldCard adopts them.
    m_title = new QLineEdit;
    m_title->setObjectName(QStringLiteral("taskComposerTitle"));
    m_title->setPlaceholderText(QStringLiteral("e.g. Add pricing comparison table"));
    cardLayout->addWidget(fieldCard(QStringLiteral("Title"), QStringLiteral("Required"), m_title, cards));
    m_acceptance = new QPlainTextEdit;
    m_acceptance->setObjectName(QStringLiteral("taskComposerAcceptanceCriteria"));
    m_acceptance->setMinimumHeight(100);
    m_acceptance->setTabChangesFocus(true);
    cardLayout->addWidget(
        fieldCard(QStringLiteral("Acceptance Criteria"), QStringLiteral("Optional"), m_acceptance, cards));
    m_description = new QPlainTextEdit;
    m_description->setObjectName(QStringLiteral("taskComposerDescription"));
    m_description->setMinimumHeight(120);
    m_description->setTabChangesFocus(true);
    cardLayout->addWidget(fieldCard(
        QStringLiteral("Description"), QStringLiteral("Optional details for the delegate"), m_description, cards));

    auto *pickers = new QWidget;
    auto *pickerRow = new QHBoxLayout(pickers);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(12);
    m_priority = new QButtonGroup(this);
    m_size = new QButtonGroup(this);
    // draft() casts the button id straight to TaskPriority, so this button order has to follow the
    // enum's value order. Index 1 makes Medium the default.
    pickerRow->addWidget(segmented(m_priority, QStringLiteral("Priority"),
        {QStringLiteral("High"), QStringLiteral("Medium"), QStringLiteral("Low")},
        {QStringLiteral("taskComposerPriorityHigh"), QStringLiteral("taskComposerPriorityMedium"),
            QStringLiteral("taskComposerPriorityLow")},
        1, pickers));
    pickerRow->addWidget(segmented(m_size, QStringLiteral("Size Estimate"),
        {QStringLiteral("S"), QStringLiteral("M"), QStringLiteral("L")},
        {QStringLiteral("taskComposerSizeS"), QStringLiteral("taskComposerSizeM"), QStringLiteral("taskComposerSizeL")},
        1, pickers));
    pickerRow->addStretch(1);
    cardLayout->addWidget(
        fieldCard(QStringLiteral("Task Metadata"), QStringLiteral("Tune execution profile"), pickers, cards));
    cardLayout->addStretch(1);
    scroll->setWidget(cards);
    layout->addWidget(scroll, 1);

    connect(cancelButton, &QPushButton::clicked, this, &TaskComposerForm::cancel);
    connect(m_create, &QPushButton::clicked, this, &TaskComposerForm::submit);
    connect(m_title, &QLineEdit::returnPressed, this, &TaskComposerForm::submit);
    // Only the title and the pickers affect Create's state and the chips, so the two text editors
    // are not connected.
    connect(m_title, &QLineEdit::textChanged, this, &TaskComposerForm::syncDraft);
    connect(m_priority, &QButtonGroup::idClicked, this, &TaskComposerForm::syncDraft);
    connect(m_size, &QButtonGroup::idClicked, this, &TaskComposerForm::syncDraft);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape cancels wherever the focus is inside the form.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &TaskComposerForm::cancel);
    // Runs once up front so that Create starts disabled for the empty title and the chips show
    // Medium and M.
    syncDraft();
    m_title->setFocus();
}

// Removes the application-wide filter even if the form is destroyed while still shown.
TaskComposerForm::~TaskComposerForm()
{
    setFilterInstalled(false);
}

// checkedId is -1 when no button is checked; std::max turns that into 0, the first enum value.
NewTaskDraft TaskComposerForm::draft() const
{
    return NewTaskDraft {m_title->text(), m_acceptance->toPlainText(), m_description->toPlainText(),
        TaskPriority(std::max(m_priority->checkedId(), 0)), TaskSizeEstimate(std::max(m_size->checkedId(), 0))};
}

void TaskComposerForm::syncDraft()
{
    const NewTaskDraft current = draft();
    m_create->setEnabled(current.canCreate());
    m_priorityChip->setText(chipText(QStringLiteral("Priority"), label(current.priority)));
    m_sizeChip->setText(chipText(QStringLiteral("Size"), rawValue(current.sizeEstimate)));
}

// Does nothing when the title is blank or no callback was given.
void TaskComposerForm::submit()
{
    const NewTaskDraft current = draft();
    if (current.canCreate() && m_onCreate)
        m_onCreate(current);
}

void TaskComposerForm::cancel()
{
    if (m_onCancel)
        m_onCancel();
}

// Return and keypad Enter both submit. Shift is allowed, so Shift+Return submits, while Ctrl, Alt
// or Meta with the key does not.
bool TaskComposerForm::isSubmitKey(int key, Qt::KeyboardModifiers modifiers)
{
    return (key == Qt::Key_Return || key == Qt::Key_Enter)
        && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// While installed, this sees key presses sent to every object in the application.
bool TaskComposerForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (isSubmitKey(key->key(), key->modifiers())) {
        // Swallowed: no widget sees it; a blank title makes it do nothing.
        if (!key->isAutoRepeat())
            submit();
        return true;
    }
    // Alt combined with Ctrl or Meta falls through to the default handling.
    const bool alt = key->modifiers() & Qt::AltModifier;
    if (alt && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        && !(key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        // Alt+Return is a line break in the editors, which ignore it.
        QWidget *focus = QApplication::focusWidget();
        if (focus == m_acceptance || focus == m_description) {
            // The focus widget is one of the two QPlainTextEdit members, so the cast holds.
            static_cast<QPlainTextEdit *>(focus)->insertPlainText(QStringLiteral("\n"));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Repeated calls with the same value do nothing, and nothing happens when no application object
// exists.
void TaskComposerForm::setFilterInstalled(bool installed)
{
    if (installed == m_filterInstalled || !qApp)
        return;
    m_filterInstalled = installed;
    if (installed)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

// Each time the form is shown it installs the filter and puts the focus back on the title.
void TaskComposerForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setFilterInstalled(true);
    m_title->setFocus();
}

void TaskComposerForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    setFilterInstalled(false);
}

// Fills the rect with black first and then paints the gradient over it, from the top-left corner
// to the bottom-right. Any transparency in the gradient colours shows black rather than the
// parent.
void TaskComposerForm::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, Palette::composerGradientStart());
    gradient.setColorAt(0.5, Palette::composerGradientMiddle());
    gradient.setColorAt(1, Palette::composerGradientEnd());
    painter.fillRect(rect(), Palette::black());
    painter.fillRect(rect(), gradient);
}
