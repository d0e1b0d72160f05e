/*
 * A window-modal dialog that lists the current project's command history, filtered by a search
 * text, with one highlighted row. The search text and the highlighted index are kept in
 * MainWindowState, not in the dialog. Typing stores the text and resets the highlight to 0, a
 * click stores the clicked row, and a double click emits entryChosen with that row. refresh()
 * reads everything back from the state and rebuilds the list only when the entries have changed.
 * The dialog deletes itself when closed.
 */
#include "gui/shell/CommandHistorySheet.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/MainWindowState.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

// A per-item flag that the delegate reads. The list's own selection is turned off, so this flag is
// the only highlight.
constexpr int kHighlightRole = Qt::UserRole + 1;

// A row: the command in the code font on a rounded highlight when chosen.
class HistoryRowDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (index.data(kHighlightRole).toBool()) {
            QPainterPath path;
            // The highlight is inset by one pixel at the top and bottom, so neighbouring rows'
            // highlights would not touch.
            path.addRoundedRect(QRectF(option.rect).adjusted(0, 1, 0, -1), 6, 6);
            painter->fillPath(path, Palette::withAlpha(Palette::white(), 0.18));
        }
        painter->setPen(Palette::white());
        painter->setFont(DarkAppearance::codeFont(10.5));
        // The text keeps 6 px of padding at each side and 3 px at top and bottom, and is elided at
        // the right to fit.
        const QRect text = option.rect.adjusted(6, 3, -6, -3);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
            painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        Q_UNUSED(index);
        // The row height is the code font's height plus 8 (the 3 px top and bottom padding and 2
        // px more); the width follows the view.
        return QSize(option.rect.width(), QFontMetrics(DarkAppearance::codeFont(10.5)).height() + 8);
    }
};

} // namespace

CommandHistorySheet::CommandHistorySheet(MainWindowState &state, QWidget *parent) : QDialog(parent), m_state(state)
{
    setObjectName(QStringLiteral("commandHistorySheet"));
    setWindowTitle(QStringLiteral("Command History"));
    setWindowModality(Qt::WindowModal);
    // The dialog is deleted on close, so a pointer to it must not be kept past closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(520, 360);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Command History"), this);
    title->setObjectName(QStringLiteral("commandHistoryTitle"));
    title->setFont(DarkAppearance::interfaceFont(14, QFont::Bold));
    layout->addWidget(title);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("commandHistorySearch"));
    m_search->setPlaceholderText(QStringLiteral("Search history…"));
    layout->addWidget(m_search);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("commandHistoryList"));
    m_list->setItemDelegate(new HistoryRowDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // With no focus and no selection, keys stay with the search field and the only visible
    // highlight is the state's index.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(m_list, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("commandHistoryClose"));
    // Not an auto-default button, so Enter in the search field does not press Close.
    close->setAutoDefault(false);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    m_search->setText(m_state.commandHistorySearchText());
    // textEdited fires only for user edits, so the setText calls at construction and in refresh do
    // not write back into the state.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_state.setCommandHistorySearchText(text);
        m_state.setCommandHistorySelectionIndex(0);
    });
    connect(m_list, &QListWidget::itemClicked, this,
        [this](QListWidgetItem *item) { m_state.setCommandHistorySelectionIndex(m_list->row(item)); });
    connect(m_list, &QListWidget::itemDoubleClicked, this,
        [this](QListWidgetItem *item) { emit entryChosen(m_list->row(item)); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    refresh();
}

void CommandHistorySheet::refresh()
{
    const auto context = m_state.commandHistoryContext();
    // With no history context, the list is empty.
    const QStringList entries = context
        ? m_state.commandRunner().filteredCommandHistory(context->projectID, m_state.commandHistorySearchText())
        : QStringList();
    if (m_search->text() != m_state.commandHistorySearchText())
        m_search->setText(m_state.commandHistorySearchText());
    // The list is cleared and refilled only when the entries differ, so moving the highlight does
    // not rebuild the rows.
    if (entries != m_shown) {
        m_list->clear();
        m_list->addItems(entries);
        m_shown = entries;
    }
    const qint64 highlighted = m_state.commandHistorySelectionIndex();
    for (int row = 0; row < m_list->count(); ++row)
        m_list->item(row)->setData(kHighlightRole, row == highlighted);
    // The index can fall outside the list, for example 0 on an empty list; then no row is lit and
    // nothing scrolls.
    if (highlighted >= 0 && highlighted < m_list->count())
        m_list->scrollToItem(m_list->item(int(highlighted)));
}

void CommandHistorySheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The plain ground is painted first, then the gradient over it.
    painter.fillRect(rect(), Palette::cliPanelGround());
    painter.fillRect(rect(), PageBackdrop::cliPanelBackgroundGradient(rect()));
}
