/*
 * Builds the sidebar as a list view over SidebarModel in which every model row is shown by a
 * widget made for its kind, while the delegate only sizes rows to those widgets and paints
 * nothing. Model signals drive the widgets: inserted or reset rows get new ones (64 at once, the
 * rest 24 per queued turn), changed rows are brought up to date in place through apply, and each
 * change ends by matching the list's selection to the window state's. Clicks turn into changes of
 * the app or window state, and a viewport event filter tells the model while the left button is
 * held down. Model, list and delegate are made in the constructor before any signal is connected,
 * and the first rows get their widgets at its end.
 */
#include "gui/shell/SidebarColumn.h"

#include "core/state/AppState.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/OneLineLabel.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"
#include "gui/shell/SidebarModel.h"

#include <QAction>
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

using RowKind = SidebarModel::RowKind;

// Text tones of the sheet's QLabel[tone=…] rules.
const QString kSecondary = QStringLiteral("secondary");
const QString kPrimary = QStringLiteral("primary");
const QString kWhite = QStringLiteral("white");

// Stores the symbol's name in the "symbolName" property so setSymbol can skip rebuilding an
// unchanged pixmap; the width is at least 16, so the 10- to 14-pixel symbols still take a 16-wide,
// centred slot.
QLabel *symbol(const QString &name, int size, QWidget *parent, const QString &objectName = QString())
{
    auto *label = new QLabel(parent);
    label->setPixmap(SymbolIcons::icon(name).pixmap(size, size));
    label->setProperty("symbolName", name);
    label->setFixedWidth(std::max(size, 16));
    label->setAlignment(Qt::AlignCenter);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    return label;
}

// Only labels whose "symbolName" property is set, as symbol() does, get the skip; any other label
// gets a new pixmap on its first call.
void setSymbol(QLabel *label, const QString &name, int size)
{
    if (label->property("symbolName").toString() == name)
        return;
    label->setPixmap(SymbolIcons::icon(name).pixmap(size, size));
    label->setProperty("symbolName", name);
}

QLabel *text(const QString &value, const QFont &font, const QString &tone, QWidget *parent,
    const QString &objectName = QString())
{
    auto *label = new QLabel(value, parent);
    label->setFont(font);
    // Names come from users and the network: text, never markup.
    label->setTextFormat(Qt::PlainText);
    // The tone property picks the stylesheet rule; kSecondary, kPrimary and kWhite are the values
    // used here.
    label->setProperty("tone", tone);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    return label;
}

// A name on one line: shortened with "…" where the row is too narrow, the
// whole name in its tool tip.
OneLineLabel *name(const QFont &font, const QString &tone, QWidget *parent)
{
    auto *label = new OneLineLabel(parent);
    label->setFont(font);
    label->setProperty("tone", tone);
    label->setObjectName(QStringLiteral("title"));
    return label;
}

// apply runs on every dataChanged, so the label is only touched when its text really differs.
void setText(QLabel *label, const QString &value)
{
    if (label->text() != value)
        label->setText(value);
}

// Passes every value on with no comparison here.
void setText(OneLineLabel *label, const QString &value)
{
    label->setText(value);
}

QString title(const QModelIndex &index)
{
    return index.data(Qt::DisplayRole).toString();
}

// An invalid variant, as on rows without a selected role, reads as false.
bool selected(const QModelIndex &index)
{
    return index.data(SidebarModel::selectedRole).toBool();
}

// One row of the list. Made when its model row comes in; `apply` brings it in
// step with the row's data whenever that changes, in place.
class SidebarRowWidget : public QWidget
{
public:
    explicit SidebarRowWidget(const QString &objectName)
    {
        setObjectName(objectName);
        // Lets the list viewport, left unfilled, and the column's gradient show through each row.
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // The default does nothing; banner rows and the fallback row have no data to show.
    virtual void apply(const QModelIndex &) { }
};

// A row that draws its own selection: the accent colour at 16% behind it,
// outlined at 45%.
class MarkedRow : public SidebarRowWidget
{
public:
    MarkedRow(const QString &objectName, int radius) : SidebarRowWidget(objectName), m_radius(radius)
    {
        // Starting at false means a first apply on an unselected row returns early without a
        // repaint.
        Style::setProperty(this, "selected", false);
    }

    void apply(const QModelIndex &index) override
    {
        const bool marked = selected(index);
        // Nothing changes and nothing repaints while the selected state stays the same.
        if (property("selected").toBool() == marked)
            return;
        Style::setProperty(this, "selected", marked);
        update();
    }

protected:
    bool isMarked() const { return property("selected").toBool(); }

    void paintEvent(QPaintEvent *) override
    {
        // An unmarked row paints nothing at all, so only the backdrop shows.
        if (!isMarked())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Palette::accent();
        fill.setAlphaF(0.16f);
        QColor outline = Palette::accent();
        outline.setAlphaF(0.45f);
        painter.setBrush(fill);
        painter.setPen(QPen(outline, 1));
        // Inset by half a pixel so the 1-pixel pen falls on pixel centres inside the widget rather
        // than being clipped at its edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    }

private:
    int m_radius;
};

// The product title block.
void buildTitleBanner(QWidget *banner)
{
    auto *layout = new QVBoxLayout(banner);
    // That is 12 pixels left and right and 14 top and bottom.
    layout->setContentsMargins(2 + 10, 6 + 8, 2 + 10, 6 + 8);
    layout->setSpacing(2);
    // "Space Grotesk" when installed, else the interface font.
    QFont titleFont = DarkAppearance::interfaceFont(22, QFont::Bold);
    // The interface font's family stays listed second, as the fallback.
    titleFont.setFamilies({QStringLiteral("Space Grotesk"), titleFont.family()});
    // The pixel size and weight set here override those passed to interfaceFont.
    titleFont.setPixelSize(30);
    titleFont.setWeight(QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.8);
    auto *title = new QLabel(QStringLiteral("Tessaron"), banner);
    title->setObjectName(QStringLiteral("appTitle"));
    title->setFont(titleFont);
    auto *shadow = new QGraphicsDropShadowEffect(title);
    shadow->setColor(Palette::withAlpha(Palette::black(), 0.22));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 2);
    title->setGraphicsEffect(shadow);
    layout->addWidget(title);
    // A copy keeps the title's families; size, weight and letter spacing are then reset for the
    // smaller line.
    QFont taglineFont = titleFont;
    taglineFont.setPixelSize(12);
    taglineFont.setWeight(QFont::Normal);
    taglineFont.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    auto *tagline = new QLabel(QStringLiteral("Where sprints take minutes"), banner);
    tagline->setObjectName(QStringLiteral("appTagline"));
    tagline->setFont(taglineFont);
    layout->addWidget(tagline);
}

// A disabled button as a placeholder footer: it never reacts to clicks and only shows its two
// lines of text.
QWidget *makeLoginChip(QWidget *parent)
{
    auto *footer = new QWidget(parent);
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto *line = new QHBoxLayout(footer);
    line->setContentsMargins(10, 10, 10, 10);
    auto *chip = new QPushButton(footer);
    chip->setObjectName(QStringLiteral("loginChip"));
    chip->setEnabled(false);
    auto *content = new QHBoxLayout(chip);
    content->setContentsMargins(14, 10, 14, 10);
    content->setSpacing(10);
    content->addWidget(symbol(QStringLiteral("person.crop.circle.badge.clock"), 22, chip));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(text(
        QStringLiteral("User Login"), DarkAppearance::interfaceFont(9, QFont::DemiBold), QStringLiteral("gray"), chip));
    texts->addWidget(
        text(QStringLiteral("Coming soon"), DarkAppearance::interfaceFont(8), QStringLiteral("graySoft"), chip));
    content->addLayout(texts);
    // Fixed at its size hint, grown to at least 150 by 48 where the hint is smaller.
    chip->setFixedSize(chip->sizeHint().expandedTo(QSize(150, 48)));
    line->addWidget(chip);
    line->addStretch(1);
    return footer;
}

using PickerCallback = std::function<void(WorkspacePickerMode)>;

class BannerRow final : public SidebarRowWidget
{
public:
    // Built once; it inherits the empty apply, so model changes never touch it.
    BannerRow() : SidebarRowWidget(QStringLiteral("appTitleBanner")) { buildTitleBanner(this); }
};

// The caption and, unless this is a client node, the two buttons that add
// workspaces.
class ProjectActionsRow final : public SidebarRowWidget
{
public:
    explicit ProjectActionsRow(PickerCallback pick)
        : SidebarRowWidget(QStringLiteral("projectActions")), m_pick(std::move(pick))
    {
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(8, 2, 8, 2);
        m_layout->setSpacing(10);
        m_caption = text(
            QString(), DarkAppearance::interfaceFont(9), kSecondary, this, QStringLiteral("projectActionsCaption"));
        m_layout->addWidget(m_caption);
    }

    // The buttons are made the first time the row wants them and torn down when it stops wanting
    // them, so repeated applies with the same value do nothing.
    void apply(const QModelIndex &index) override
    {
        setText(m_caption, title(index));
        const bool wanted = index.data(SidebarModel::addButtonsRole).toBool();
        if (wanted && !m_buttons) {
            m_buttons = new QWidget(this);
            auto *line = new QHBoxLayout(m_buttons);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(8);
            addButton(line, QStringLiteral("Import Existing"), QStringLiteral("importExistingButton"),
                WorkspacePickerMode::addExisting);
            addButton(line, QStringLiteral("Initialize New"), QStringLiteral("initializeNewButton"),
                WorkspacePickerMode::initializeNew);
            line->addStretch(1);
            m_layout->addWidget(m_buttons);
        } else if (!wanted && m_buttons) {
            // Later: this may run from one of the buttons' own clicks.
            m_buttons->hide();
            m_buttons->deleteLater();
            // Nulling at once lets a later apply build new buttons even before the old ones are
            // deleted.
            m_buttons = nullptr;
        }
    }

private:
    void addButton(QHBoxLayout *line, const QString &label, const QString &name, WorkspacePickerMode mode)
    {
        auto *button = new QPushButton(label, m_buttons);
        button->setObjectName(name);
        button->setProperty("prominent", true);
        // The lambda calls m_pick with the mode bound when the button was made.
        connect(button, &QPushButton::clicked, this, [this, mode] { m_pick(mode); });
        line->addWidget(button);
    }

    PickerCallback m_pick;
    QVBoxLayout *m_layout = nullptr;
    QLabel *m_caption = nullptr;
    // A QPointer, so it reads null once its widget is destroyed.
    QPointer<QWidget> m_buttons;
};

class HeaderRow final : public SidebarRowWidget
{
public:
    explicit HeaderRow(const QString &objectName) : SidebarRowWidget(objectName)
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_label = text(QString(), DarkAppearance::interfaceFont(10, QFont::DemiBold), kSecondary, this);
        m_label->setContentsMargins(8, 10, 8, 2);
        layout->addWidget(m_label);
    }

    void apply(const QModelIndex &index) override { setText(m_label, title(index)); }

private:
    QLabel *m_label = nullptr;
};

// A widget page: its symbol, its title and, on the Health row, the status
// mark of the latest health results.
class WidgetPageRow final : public MarkedRow
{
public:
    // The row carries its symbol from construction; apply never changes it.
    WidgetPageRow(const QString &objectName, const QString &symbolName) : MarkedRow(objectName, 8)
    {
        m_line = new QHBoxLayout(this);
        m_line->setContentsMargins(8, 6, 8, 6);
        m_line->setSpacing(8);
        m_line->addWidget(symbol(symbolName, 16, this));
        m_title = name(DarkAppearance::interfaceFont(11), kPrimary, this);
        m_line->addWidget(m_title);
        m_line->addStretch(1);
    }

    void apply(const QModelIndex &index) override
    {
        MarkedRow::apply(index);
        setText(m_title, title(index));
        const QVariant healthy = index.data(SidebarModel::healthRole);
        // An invalid health value means the row shows no mark, so any existing one is deleted;
        // deleting through the null QPointer does nothing.
        if (!healthy.isValid()) {
            delete m_mark;
            return;
        }
        const QString name
            = healthy.toBool() ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill");
        // The mark is added after the stretch, so it sits at the right edge.
        if (!m_mark) {
            m_mark = symbol(name, 14, this, QStringLiteral("healthStatusMark"));
            m_line->addWidget(m_mark);
        }
        // Right after creation the name already matches and this returns at once; later it swaps
        // the check and cross when health flips.
        setSymbol(m_mark, name, 14);
        Style::setProperty(m_mark, "markColor", healthy.toBool() ? QStringLiteral("green") : QStringLiteral("red"));
    }

private:
    QHBoxLayout *m_line = nullptr;
    OneLineLabel *m_title = nullptr;
    QPointer<QLabel> m_mark;
};

// A user: the filled symbol and "active" while it is the current user.
class UserRow final : public MarkedRow
{
public:
    explicit UserRow(const QString &objectName) : MarkedRow(objectName, 8)
    {
        m_line = new QHBoxLayout(this);
        m_line->setContentsMargins(8, 6, 8, 6);
        m_line->setSpacing(6);
        m_symbol = symbol(QStringLiteral("person.crop.circle"), 16, this);
        m_line->addWidget(m_symbol);
        m_title = name(DarkAppearance::interfaceFont(11), kPrimary, this);
        m_line->addWidget(m_title);
        m_line->addStretch(1);
    }

    // The selected role both marks the row and fills its symbol, and adds the "active" label after
    // the stretch.
    void apply(const QModelIndex &index) override
    {
        MarkedRow::apply(index);
        setText(m_title, title(index));
        const bool current = selected(index);
        setSymbol(
            m_symbol, current ? QStringLiteral("person.crop.circle.fill") : QStringLiteral("person.crop.circle"), 16);
        // With the label already there and the user still current, nothing is added a second time.
        if (current && !m_active) {
            m_active = text(QStringLiteral("active"), DarkAppearance::interfaceFont(8), kSecondary, this,
                QStringLiteral("activeMark"));
            m_line->addWidget(m_active);
        } else if (!current) {
            // The QPointer clears itself, so a later apply with the user current makes a fresh
            // label.
            delete m_active;
        }
    }

private:
    QHBoxLayout *m_line = nullptr;
    QLabel *m_symbol = nullptr;
    OneLineLabel *m_title = nullptr;
    QPointer<QLabel> m_active;
};

// "Teams" and the button that opens or closes the section.
class TeamsHeaderRow final : public SidebarRowWidget
{
public:
    explicit TeamsHeaderRow(std::function<void()> toggle) : SidebarRowWidget(QStringLiteral("teamsHeader"))
    {
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(8, 10, 8, 2);
        line->setSpacing(8);
        m_title = text(
            QString(), DarkAppearance::interfaceFont(10, QFont::DemiBold), kSecondary, this, QStringLiteral("title"));
        line->addWidget(m_title);
        line->addStretch(1);
        m_button = new QPushButton(this);
        m_button->setObjectName(QStringLiteral("teamsCollapseButton"));
        m_button->setFlat(true);
        m_button->setIconSize(QSize(12, 12));
        // The toggle is called on each click; the chevron only changes once the model reports the
        // new expanded state.
        connect(m_button, &QPushButton::clicked, this, std::move(toggle));
        line->addWidget(m_button);
    }

    void apply(const QModelIndex &index) override
    {
        setText(m_title, title(index));
        const bool expanded = index.data(SidebarModel::expandedRole).toBool();
        const QString chevron = expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
        // The chevron's name is kept on the button so the icon is only rebuilt when the state
        // flips.
        if (m_button->property("symbolName").toString() != chevron) {
            m_button->setIcon(SymbolIcons::icon(chevron));
            m_button->setProperty("symbolName", chevron);
        }
        m_button->setToolTip(expanded ? QStringLiteral("Collapse teams") : QStringLiteral("Expand teams"));
    }

private:
    QLabel *m_title = nullptr;
    QPushButton *m_button = nullptr;
};

// "My Teams" or one team, with its workspace count.
class TeamRow final : public MarkedRow
{
public:
    TeamRow(const QString &objectName, bool allTeams) : MarkedRow(objectName, 8)
    {
        auto *line = new QHBoxLayout(this);
        // A team's content is indented; its highlight still spans the row.
        line->setContentsMargins(allTeams ? 8 : 8 + 14, 6, 8, 6);
        line->setSpacing(6);
        if (allTeams) {
            line->addWidget(symbol(QStringLiteral("person.3"), 16, this));
        } else {
            line->addWidget(symbol(QStringLiteral("arrow.turn.down.right"), 10, this));
            line->addWidget(symbol(QStringLiteral("person.2.fill"), 16, this));
        }
        m_title = name(DarkAppearance::interfaceFont(11), kPrimary, this);
        line->addWidget(m_title);
        line->addStretch(1);
        m_count = text(QString(), DarkAppearance::interfaceFont(8), kSecondary, this, QStringLiteral("workspaceCount"));
        line->addWidget(m_count);
    }

    void apply(const QModelIndex &index) override
    {
        MarkedRow::apply(index);
        setText(m_title, title(index));
        // The detail role supplies the count text as a string.
        setText(m_count, index.data(SidebarModel::detailRole).toString());
    }

private:
    OneLineLabel *m_title = nullptr;
    QLabel *m_count = nullptr;
};

class NewTeamRow final : public SidebarRowWidget
{
public:
    // Made with an empty object name, unlike the rows keyed from the model.
    explicit NewTeamRow(std::function<void()> create) : SidebarRowWidget(QString())
    {
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(8, 2, 8, 2);
        m_button = new QPushButton(SymbolIcons::icon(QStringLiteral("plus.circle")), QString(), this);
        m_button->setObjectName(QStringLiteral("newTeamButton"));
        m_button->setProperty("symbolName", QStringLiteral("plus.circle"));
        m_button->setFlat(true);
        connect(m_button, &QPushButton::clicked, this, std::move(create));
        line->addWidget(m_button);
        line->addStretch(1);
    }

    void apply(const QModelIndex &index) override
    {
        // The button's text is only replaced when the title differs.
        if (m_button->text() != title(index))
            m_button->setText(title(index));
    }

private:
    QPushButton *m_button = nullptr;
};

// A workspace: its name, the check mark while selected, the terminal badge
// while its command line runs, and its running-worker count.
class ProjectRow final : public MarkedRow
{
public:
    // Radius 10 rather than 8, and the delete request comes only through the context menu.
    ProjectRow(const QString &objectName, std::function<void()> askToDelete) : MarkedRow(objectName, 10)
    {
        auto *stack = new QVBoxLayout(this);
        stack->setContentsMargins(10, 8, 10, 8);
        stack->setSpacing(6);
        m_line = new QHBoxLayout;
        m_line->setSpacing(6);
        m_title = name(DarkAppearance::interfaceFont(12, QFont::DemiBold), kWhite, this);
        m_line->addWidget(m_title);
        m_badge = symbol(QStringLiteral("terminal.fill"), 11, this, QStringLiteral("terminalRunningBadge"));
        m_badge->setToolTip(QStringLiteral("Terminal command running"));
        // Hidden at first; apply shows it while the command-running role is true.
        m_badge->setVisible(false);
        m_line->addWidget(m_badge);
        m_line->addStretch(1);
        stack->addLayout(m_line);
        m_running = text(QString(), DarkAppearance::interfaceFont(9), kSecondary, this, QStringLiteral("runningCount"));
        stack->addWidget(m_running);
        auto *remove = new QAction(QStringLiteral("Delete Workspace"), this);
        remove->setObjectName(QStringLiteral("deleteWorkspaceAction"));
        remove->setProperty("destructive", true);
        connect(remove, &QAction::triggered, this, std::move(askToDelete));
        addAction(remove);
        // With this policy a right-click on the row shows its actions, here only the delete
        // action.
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }

    void apply(const QModelIndex &index) override
    {
        MarkedRow::apply(index);
        setText(m_title, title(index));
        const bool marked = selected(index);
        if (marked && !m_check) {
            m_check = symbol(QStringLiteral("checkmark.circle.fill"), 12, this, QStringLiteral("projectCheckMark"));
            // Position 1 puts the check between the title and the terminal badge.
            m_line->insertWidget(1, m_check);
        } else if (!marked) {
            delete m_check;
        }
        m_badge->setVisible(index.data(SidebarModel::commandRunningRole).toBool());
        setText(m_running, index.data(SidebarModel::detailRole).toString());
        // The count line turns white on a selected row, to stand out on the accent fill.
        Style::setProperty(m_running, "tone", marked ? kWhite : kSecondary);
    }

private:
    QHBoxLayout *m_line = nullptr;
    OneLineLabel *m_title = nullptr;
    QPointer<QLabel> m_check;
    QLabel *m_badge = nullptr;
    QLabel *m_running = nullptr;
};

} // namespace

// Sizes each row to its widget and paints nothing: the rows draw themselves.
class SidebarRowDelegate final : public QStyledItemDelegate
{
public:
    explicit SidebarRowDelegate(QListView *view) : QStyledItemDelegate(view), m_view(view) { }

    // A row still waiting for its widget measures 0 high, so it takes no room until
    // addWaitingRowWidgets gives it one and reports the new height.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        QWidget *row = m_view->indexWidget(index);
        // As wide as the list: rows never push it into a sideways scroll.
        return QSize(0, row ? row->sizeHint().height() : 0);
    }

    // Painting is left to the row widgets and the list's own backdrop.
    void paint(QPainter *, const QStyleOptionViewItem &, const QModelIndex &) const override { }

    // Places each row widget in the rectangle the style gives the item's text element.
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The item's box as the sheet pads it; the model's texts are the
        // row's own and take no room here.
        QStyleOptionViewItem box = option;
        box.showDecorationSelected
            = editor->style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, editor);
        // Falls back to the list when the option carries no widget.
        const QWidget *widget = option.widget ? option.widget : m_view;
        editor->setGeometry(widget->style()->subElementRect(QStyle::SE_ItemViewItemText, &box, widget));
    }

    // Lets the column tell the list to ask again for the height of one row.
    void rowHeightChanged(const QModelIndex &index) { emit sizeHintChanged(index); }

private:
    QListView *m_view;
};

SidebarColumn::SidebarColumn(AppState &appState, MainWindowState &windowState, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState)
{
    setObjectName(QStringLiteral("sidebarColumn"));
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    auto *column = new QVBoxLayout(this);
    // The top margin leaves room for the title strip above the list.
    column->setContentsMargins(0, VirtualTitlebarStrip::height, 0, 0);
    column->setSpacing(0);

    m_model = new SidebarModel(m_appState, m_windowState, this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("sidebarList"));
    m_list->setFrameShape(QFrame::NoFrame);
    // No focus, so the list never takes keyboard focus.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSpacing(1);
    // Adjust lays the rows out again whenever the list is resized, keeping them as wide as the
    // column.
    m_list->setResizeMode(QListView::Adjust);
    // The rows draw their own selection; the list stays clear.
    m_list->viewport()->setAutoFillBackground(false);
    // The delegate is set before the model, so the first rows are measured by it.
    m_delegate = new SidebarRowDelegate(m_list);
    m_list->setItemDelegate(m_delegate);
    m_list->setModel(m_model);
    column->addWidget(m_list, 1);

    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("sidebarDivider"));
    divider->setFixedHeight(1);
    column->addWidget(divider);
    column->addWidget(makeLoginChip(this));

    // The filter only watches mouse presses, releases and hiding on the list viewport.
    m_list->viewport()->installEventFilter(this);
    // The list's own handling of a change runs first (connected at setModel);
    // then the rows' widgets follow.
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex &, int first, int last) { addRowWidgets(first, last); });
    connect(m_model, &QAbstractItemModel::dataChanged, this, &SidebarColumn::updateRowWidgets);
    // Removed or moved rows keep their widgets; only the selection has to follow.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &SidebarColumn::syncListSelection);
    connect(m_model, &QAbstractItemModel::rowsMoved, this, &SidebarColumn::syncListSelection);
    // A reset gives widgets to every row; with no rows, rowCount() - 1 is -1 and the loop makes
    // none.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { addRowWidgets(0, m_model->rowCount() - 1); });
    connect(m_list, &QListView::clicked, this, &SidebarColumn::onClicked);
    connect(
        m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &SidebarColumn::onListSelectionChanged);
    // The rows already in the model at construction get their widgets here.
    addRowWidgets(0, m_model->rowCount() - 1);
}

SidebarColumn::~SidebarColumn() = default;

void SidebarColumn::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The list viewport is left unfilled, so this gradient shows behind every row.
    painter.fillRect(rect(), PageBackdrop::gradient(rect()));
}

void SidebarColumn::refresh()
{
    // sync brings the model up to date at once; scheduleRefresh leaves it to the model's own
    // schedule.
    m_model->sync();
}

void SidebarColumn::scheduleRefresh()
{
    m_model->scheduleSync();
}

// A left press or double-click marks the model as held; a release with no left button still down,
// or the viewport being hidden, ends the hold.
bool SidebarColumn::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                m_pressed = true;
                m_model->setHeld(true);
            }
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::Hide:
            // Hiding always ends the press; a release ends it unless the left button is still
            // down.
            m_pressed = event->type() == QEvent::MouseButtonRelease
                && (static_cast<QMouseEvent *>(event)->buttons() & Qt::LeftButton);
            if (!m_pressed && m_model->isHeld()) {
                // Queued: the list handles the release (and emits its click)
                // on the rows it pressed first.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        // A new press that came in before this queued call ran keeps the hold on.
                        if (!m_pressed)
                            m_model->setHeld(false);
                    },
                    Qt::QueuedConnection);
            }
            break;
        default:
            break;
        }
    }
    // The filter never consumes an event; each one goes on to the list.
    return QWidget::eventFilter(watched, event);
}

QWidget *SidebarColumn::makeRowWidget(const QModelIndex &index)
{
    // The row's key becomes the widget's object name.
    const QString key = index.data(SidebarModel::keyRole).toString();
    switch (RowKind(index.data(SidebarModel::kindRole).toInt())) {
    case RowKind::banner:
        return new BannerRow;
    case RowKind::projectActions:
        return new ProjectActionsRow([this](WorkspacePickerMode mode) {
            // The mode first, so the picker sees the button just clicked.
            m_windowState.pickerMode = mode;
            // The picker is only shown when a handler has been set.
            if (presentWorkspaceDirectoryPicker)
                presentWorkspaceDirectoryPicker();
        });
    case RowKind::header:
        return new HeaderRow(key);
    case RowKind::widget:
        return new WidgetPageRow(key, index.data(SidebarModel::symbolRole).toString());
    case RowKind::user:
        return new UserRow(key);
    case RowKind::teamsHeader:
        return new TeamsHeaderRow(
            [this] { m_windowState.setTeamsSectionExpanded(!m_windowState.isTeamsSectionExpanded()); });
    case RowKind::teamAll:
    case RowKind::team:
        // Both team kinds share one class; the flag picks the "My Teams" look.
        return new TeamRow(key, RowKind(index.data(SidebarModel::kindRole).toInt()) == RowKind::teamAll);
    case RowKind::newTeam:
        return new NewTeamRow([this] {
            // The alert always opens with an empty name.
            m_windowState.setCreateTeamNameDraft(QString());
            m_windowState.setCreateTeamPromptVisible(true);
        });
    case RowKind::project: {
        // The id is captured by value and the workspace looked up only at click time, so a
        // workspace that has gone yields no request.
        const QUuid id = index.data(SidebarModel::idRole).toUuid();
        return new ProjectRow(key, [this, id] {
            // Only asks; the alert performs the removal.
            if (const auto workspace = m_model->workspace(id))
                m_windowState.setPendingDeleteProject(*workspace);
        });
    }
    }
    // Any kind not handled above gets a plain row with nothing in it.
    return new SidebarRowWidget(key);
}

void SidebarColumn::giveRowWidget(const QModelIndex &index)
{
    QWidget *widget = makeRowWidget(index);
    // The cast holds because each branch of makeRowWidget returns a SidebarRowWidget.
    static_cast<SidebarRowWidget *>(widget)->apply(index);
    // apply runs first, so the widget already shows its row's data when the list takes it.
    m_list->setIndexWidget(index, widget);
}

void SidebarColumn::addRowWidgets(int first, int last)
{
    // A sidebar of the usual size is made whole at once; each widget of a
    // longer one costs about a millisecond.
    constexpr int atOnce = 64;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = m_model->index(row);
        // Once any row waits, every later row waits too, so widgets arrive in order. For 100
        // inserted rows, rows 0 to 63 are made here and 36 are queued for later turns.
        if (row - first >= atOnce || !m_rowsWaitingForWidgets.isEmpty()) {
            m_rowsWaitingForWidgets.append(QPersistentModelIndex(index));
            continue;
        }
        giveRowWidget(index);
    }
    // Rows that just got widgets may include the window's selection.
    syncListSelection();
    // The flag keeps a second queued call from being posted while one is pending.
    if (!m_rowsWaitingForWidgets.isEmpty() && !m_rowWidgetsScheduled) {
        m_rowWidgetsScheduled = true;
        QMetaObject::invokeMethod(this, &SidebarColumn::addWaitingRowWidgets, Qt::QueuedConnection);
    }
}

void SidebarColumn::addWaitingRowWidgets()
{
    // Cleared first, so this call may post the next turn itself.
    m_rowWidgetsScheduled = false;
    constexpr int perTurn = 24;
    int made = 0;
    while (!m_rowsWaitingForWidgets.isEmpty() && made < perTurn) {
        // Persistent indexes follow row moves and turn invalid when their row is removed.
        const QModelIndex index = m_rowsWaitingForWidgets.takeFirst();
        // A row that went meanwhile, or one given its widget already.
        if (!index.isValid() || m_list->indexWidget(index))
            continue;
        giveRowWidget(index);
        // The row was first measured at 0 high, so the list must ask again. The 36 rows left over
        // above take two turns, 24 then 12.
        m_delegate->rowHeightChanged(index);
        ++made;
    }
    syncListSelection();
    if (!m_rowsWaitingForWidgets.isEmpty()) {
        m_rowWidgetsScheduled = true;
        QMetaObject::invokeMethod(this, &SidebarColumn::addWaitingRowWidgets, Qt::QueuedConnection);
    }
}

// Each row's height is taken before and after apply, and the list is told only when it changes,
// such as when ProjectActionsRow gains or loses its buttons.
void SidebarColumn::updateRowWidgets(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        const QModelIndex index = m_model->index(row);
        // A row still waiting for its widget gets nothing here; it takes the current data when its
        // widget is made.
        auto *widget = dynamic_cast<SidebarRowWidget *>(m_list->indexWidget(index));
        if (!widget)
            continue;
        const int height = widget->sizeHint().height();
        widget->apply(index);
        if (widget->sizeHint().height() != height)
            m_delegate->rowHeightChanged(index);
    }
    syncListSelection();
}

// The window state's selection is the one that holds; the list is made to show it, or nothing when
// no row matches.
void SidebarColumn::syncListSelection()
{
    const auto selection = m_windowState.sidebarSelection();
    const QModelIndex target = selection ? m_model->indexOfSelection(*selection) : QModelIndex();
    QItemSelectionModel *selectionModel = m_list->selectionModel();
    const QModelIndexList current = selectionModel->selectedIndexes();
    // Returns without touching the selection model when it already holds exactly the target, or is
    // already empty with no target.
    if (target.isValid() ? current == QModelIndexList {target} : current.isEmpty())
        return;
    // Marks the change as the column's own, so onListSelectionChanged does not send it back to the
    // window state.
    m_syncingSelection = true;
    if (target.isValid()) {
        selectionModel->select(target, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current index without changing the selection just made.
        selectionModel->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
    } else {
        selectionModel->clearSelection();
    }
    m_syncingSelection = false;
}

void SidebarColumn::onListSelectionChanged()
{
    if (m_syncingSelection)
        return;
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    // An empty list selection leaves the window's selection as it is.
    if (selected.isEmpty())
        return;
    // Rows without a selection of their own, as selectionAt reports them, leave the window state
    // unchanged.
    if (const auto selection = m_model->selectionAt(selected.first()))
        m_windowState.setSidebarSelection(*selection);
}

void SidebarColumn::onClicked(const QModelIndex &index)
{
    const QUuid id = index.data(SidebarModel::idRole).toUuid();
    switch (RowKind(index.data(SidebarModel::kindRole).toInt())) {
    case RowKind::user:
        m_appState.setCurrentUserID(id);
        break;
    case RowKind::teamAll:
        // No id means no selected team, for the "My Teams" row.
        m_appState.setSelectedTeamID(std::nullopt);
        break;
    case RowKind::team:
        m_appState.setSelectedTeamID(id);
        break;
    case RowKind::widget:
        if (const auto selection = m_model->selectionAt(index))
            m_windowState.setSidebarSelection(*selection);
        break;
    case RowKind::project:
        m_windowState.setSidebarSelection(SidebarSelection::project(id));
        // The active project and the last viewed one are only written when the clicked project is
        // not already active.
        if (m_appState.activeProjectID() != id) {
            m_appState.setActiveProjectID(id);
            m_appState.settings().persistLastViewedProjectID(m_appState.activeProjectID());
        }
        break;
    default:
        break;
    }
    // A press on a row outside the selection cleared the list's; the
    // window's selection is the one that holds.
    syncListSelection();
}
