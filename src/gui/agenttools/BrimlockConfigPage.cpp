/*
 * Shows a Brimlock configuration as a collapsible JSON tree, with a picker over the configs that
 * the owned BrimlockConfigViewModel discovers. Model signals drive two rebuilds. Changes to the
 * available configs or to the selection rebuild the picker, and a selection change also loads the
 * chosen config. A phase change replaces the content card with a loading, failure or tree view.
 * JSONTreeNodeView renders one node per row and builds child rows lazily on first expansion, so at
 * start only the root's direct children exist. Discovery and loading first run on first show, and
 * only if the model is still idle.
 */
#include "gui/agenttools/BrimlockConfigPage.h"

#include "core/agenttools/BrimlockConfigViewModel.h"
#include "core/common/Logging.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace AgentToolWidgets;

// ---- JSONTreeNodeView ----

std::optional<QString> JSONTreeNodeView::copyValueString(const JSONTreeNode &node)
{
    // Only scalars have a copyable value. Objects and arrays return nullopt, which also means
    // their rows get no copy button. Numbers are copied as their stored text, and booleans and
    // null as their literals.
    switch (node.kind()) {
    case JSONTreeNode::Kind::string:
    case JSONTreeNode::Kind::number:
        return node.text();
    case JSONTreeNode::Kind::boolean:
        return node.boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    case JSONTreeNode::Kind::null:
        return QStringLiteral("null");
    case JSONTreeNode::Kind::object:
    case JSONTreeNode::Kind::array:
        break;
    }
    return std::nullopt;
}

// Containers show their child count, so an object with three members reads "{3}" and a two-element
// array reads "[2]". Strings are wrapped in quotes. The remaining kinds (number, boolean, null)
// always get a value from copyValueString, so the dereference holds.
QString JSONTreeNodeView::valueText(const JSONTreeNode &node)
{
    switch (node.kind()) {
    case JSONTreeNode::Kind::object:
        return u'{' + QString::number(node.childCount()) + u'}';
    case JSONTreeNode::Kind::array:
        return u'[' + QString::number(node.childCount()) + u']';
    case JSONTreeNode::Kind::string:
        return u'"' + node.text() + u'"';
    default:
        return *copyValueString(node);
    }
}

namespace {

// This gives the tone property used to colour the value label. Booleans are split into "true" and
// "false", and containers and null share "secondary".
QString valueTone(const JSONTreeNode &node)
{
    switch (node.kind()) {
    case JSONTreeNode::Kind::string:
        return QStringLiteral("string");
    case JSONTreeNode::Kind::number:
        return QStringLiteral("number");
    case JSONTreeNode::Kind::boolean:
        return node.boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QStringLiteral("secondary");
    }
}

} // namespace

// The path argument accumulates dotted keys and bracketed indices from "root", such as
// "root.agents[0]", and is exposed as the row's path property.
JSONTreeNodeView::JSONTreeNodeView(
    const std::optional<QString> &key, const JSONTreeNode &node, int depth, const QString &path, QWidget *parent)
    : QWidget(parent), m_node(node), m_depth(depth), m_path(path)
{
    setObjectName(QStringLiteral("jsonTreeRow"));
    setProperty("path", path);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(0);

    auto *row = new QHBoxLayout();
    row->setSpacing(8);
    // Only objects and arrays get a disclosure button. setExpanded returns at once for rows
    // without one.
    const bool container = node.kind() == JSONTreeNode::Kind::object || node.kind() == JSONTreeNode::Kind::array;
    if (container) {
        m_disclosure = new QToolButton(this);
        m_disclosure->setObjectName(QStringLiteral("jsonDisclosure"));
        m_disclosure->setAutoRaise(true);
        m_disclosure->setFixedSize(16, 16);
        connect(m_disclosure, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
        row->addWidget(m_disclosure);
    }
    // An absent key marks the root row, which is labelled "root" and flagged with the root
    // property.
    QLabel *keyLabel = label(key.value_or(QStringLiteral("root")), QStringLiteral("jsonKey"), this);
    keyLabel->setObjectName(QStringLiteral("jsonKey"));
    keyLabel->setProperty("root", !key.has_value());
    keyLabel->setWordWrap(false);
    row->addWidget(keyLabel);
    QLabel *value = label(valueText(node), QStringLiteral("jsonValue"), this);
    value->setObjectName(QStringLiteral("jsonValue"));
    value->setProperty("tone", valueTone(node));
    value->setWordWrap(false);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(value);
    // The copy text is captured by value when the row is built. showCopied then sets the button's
    // initial icon and tooltip.
    if (const auto copyText = copyValueString(node)) {
        m_copyFeedback = new CopyFeedback(copyFeedbackMs, this);
        m_copyButton = new QToolButton(this);
        m_copyButton->setObjectName(QStringLiteral("jsonCopyButton"));
        m_copyButton->setAutoRaise(true);
        m_copyButton->setIconSize(QSize(12, 12));
        connect(m_copyButton, &QToolButton::clicked, this, [this, text = *copyText] { m_copyFeedback->copy(text); });
        connect(m_copyFeedback, &CopyFeedback::changed, this, &JSONTreeNodeView::showCopied);
        row->addWidget(m_copyButton);
        showCopied();
    }
    row->addStretch(1);
    column->addLayout(row);
    // Only a root container starts expanded. Deeper containers start collapsed, so their children
    // are not built until they are opened.
    setExpanded(container && depth < 1);
    if (m_disclosure && !m_expanded)
        m_disclosure->setIcon(SymbolIcons::icon(QStringLiteral("chevron.right")));
}

JSONTreeNodeView::~JSONTreeNodeView() = default;

// This runs only for rows that have a copy button, at construction and on each CopyFeedback
// change. It switches the icon, tooltip and copied property between the copied and the default
// states.
void JSONTreeNodeView::showCopied()
{
    const bool copied = m_copyFeedback->copied().has_value();
    m_copyButton->setIcon(
        SymbolIcons::icon(copied ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("doc.on.doc")));
    m_copyButton->setToolTip(copied ? QStringLiteral("Copied") : QStringLiteral("Copy value"));
    Style::setProperty(m_copyButton, "copied", copied);
}

// Child rows are built once, on first expansion, and afterwards only shown or hidden. Collapsing a
// node therefore keeps the expansion state of its descendants.
void JSONTreeNodeView::setExpanded(bool expanded)
{
    if (!m_disclosure)
        return;
    m_expanded = expanded;
    m_disclosure->setIcon(
        SymbolIcons::icon(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right")));
    if (expanded && !m_children) {
        m_children = new QWidget(this);
        m_children->setObjectName(QStringLiteral("jsonChildren"));
        auto *list = new QVBoxLayout(m_children);
        list->setContentsMargins(14, 4, 0, 0);
        list->setSpacing(4);
        // A member's path appends ".key", so "root" plus "model" gives "root.model". An element's
        // path appends "[i]", so the third element of root.items is "root.items[2]".
        if (m_node.kind() == JSONTreeNode::Kind::object) {
            for (const JSONTreeNode::Member &member : m_node.members())
                list->addWidget(new JSONTreeNodeView(
                    member.first, member.second, m_depth + 1, m_path + u'.' + member.first, m_children));
        } else {
            const QList<JSONTreeNode> &elements = m_node.elements();
            for (qsizetype i = 0; i < elements.size(); ++i) {
                const QString index = u'[' + QString::number(i) + u']';
                list->addWidget(new JSONTreeNodeView(index, elements.at(i), m_depth + 1, m_path + index, m_children));
            }
        }
        // layout() is the column created in the constructor, so the child block sits below this
        // node's own row.
        static_cast<QVBoxLayout *>(layout())->addWidget(m_children);
    }
    if (m_children)
        m_children->setVisible(expanded);
}

// ---- BrimlockConfigPage ----

BrimlockConfigPage::BrimlockConfigPage(QWidget *parent)
    : QWidget(parent), m_model(std::make_unique<BrimlockConfigViewModel>())
{
    setObjectName(QStringLiteral("brimlockConfigPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    QFrame *header = card(QStringLiteral("header"), this);
    header->setObjectName(QStringLiteral("configHeader"));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 14, 14, 14);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(6);
    titles->addWidget(label(QStringLiteral("Brimlock Config"), QStringLiteral("title"), header));
    m_source = label(QString(), QStringLiteral("source"), header);
    m_source->setObjectName(QStringLiteral("configSource"));
    m_source->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(m_source);
    headerRow->addLayout(titles, 1);
    m_picker = new QComboBox(header);
    m_picker->setObjectName(QStringLiteral("configPicker"));
    m_picker->setAccessibleName(QStringLiteral("Config"));
    m_picker->setMaximumWidth(180);
    headerRow->addWidget(m_picker, 0, Qt::AlignTop);
    m_refresh = new BusyButton(QStringLiteral("Refresh"), QStringLiteral("arrow.clockwise"), header);
    m_refresh->setObjectName(QStringLiteral("configRefreshButton"));
    headerRow->addWidget(m_refresh, 0, Qt::AlignTop);
    column->addWidget(header);

    // m_content holds exactly one card at a time. rebuildContent clears it and adds a fresh card
    // for the current phase.
    m_content = new QWidget(this);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_content, 1);

    connect(m_refresh, &QPushButton::clicked, this, [this] { refresh(); });
    // Clearing and refilling the picker emits currentIndexChanged. The m_fillingPicker flag keeps
    // those programmatic changes from being sent back as a new selection.
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_fillingPicker || index < 0)
            return;
        m_model->setSelectedConfigId(m_picker->itemData(index).toString());
    });
    connect(m_model.get(), &BrimlockConfigViewModel::availableConfigsChanged, this, &BrimlockConfigPage::rebuildPicker);
    // A new selection rebuilds the picker to update the source path and the current item, and then
    // loads that config.
    connect(m_model.get(), &BrimlockConfigViewModel::selectedConfigIdChanged, this, [this] {
        rebuildPicker();
        m_model->loadSelectedConfig();
    });
    connect(m_model.get(), &BrimlockConfigViewModel::phaseChanged, this, &BrimlockConfigPage::rebuildContent);
    // These first builds run before any data arrives. The idle phase is drawn the same as loading.
    rebuildPicker();
    rebuildContent();
}

BrimlockConfigPage::~BrimlockConfigPage() = default;

// With an agent id such as "alpha" the text is "workspace-alpha". Without one it is "main
// (default)".
QString BrimlockConfigPage::pickerText(const std::optional<QString> &agentId)
{
    return agentId ? QStringLiteral("workspace-") + *agentId : QStringLiteral("main (default)");
}

// Only the first show triggers a refresh, and only when the model is idle. A model that is already
// loading or has loaded is not restarted.
void BrimlockConfigPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    if (m_model->phase() == BrimlockConfigViewModel::Phase::idle)
        refresh();
}

// Discovery runs before the selected config is loaded. The header button and the failure card's
// Refresh both come through here.
void BrimlockConfigPage::refresh()
{
    m_model->discoverAvailableConfigs();
    m_model->loadSelectedConfig();
}

// The picker is fully cleared and refilled on every call. findData gives -1 when the selected id
// is not among the available configs, which leaves the picker blank.
void BrimlockConfigPage::rebuildPicker()
{
    m_source->setText(QStringLiteral("Source: ") + m_model->selectedConfigPath());
    m_fillingPicker = true;
    m_picker->clear();
    for (const BrimlockConfigViewModel::AgentConfig &config : m_model->availableConfigs())
        m_picker->addItem(pickerText(config.agentId), config.id);
    m_picker->setCurrentIndex(m_picker->findData(m_model->selectedConfigId()));
    m_picker->setVisible(!m_model->availableConfigs().isEmpty());
    m_fillingPicker = false;
}

void BrimlockConfigPage::rebuildContent()
{
    using Phase = BrimlockConfigViewModel::Phase;
    // The refresh button is busy only in the loading phase, not while idle.
    m_refresh->setBusy(m_model->phase() == Phase::loading);
    clearLayout(m_contentLayout);
    QFrame *panel = card(QStringLiteral("panel"), m_content);
    m_contentLayout->addWidget(panel);
    auto *layout = new QVBoxLayout(panel);
    // Both idle and loading show the spinner card. The failure card shows the "not found" title
    // and icon when failureIsMissing is true, and "Unable to Load Config" otherwise.
    switch (m_model->phase()) {
    case Phase::idle:
    case Phase::loading: {
        panel->setObjectName(QStringLiteral("configLoading"));
        layout->addStretch(1);
        auto *spinner = new BusyIndicator(24, panel);
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        QLabel *text = label(QStringLiteral("Loading Brimlock config..."), QStringLiteral("secondary"), panel);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        layout->addStretch(1);
        break;
    }
    case Phase::failed: {
        qCDebug(lcAgentTools).noquote() << "configuration page shows the failure:" << m_model->failureMessage();
        panel->setObjectName(QStringLiteral("configFailure"));
        const bool missing = m_model->failureIsMissing();
        layout->addStretch(1);
        auto *icon = new QLabel(panel);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(SymbolIcons::icon(
            missing ? QStringLiteral("doc.badge.questionmark") : QStringLiteral("exclamationmark.triangle"))
                            .pixmap(32, 32));
        layout->addWidget(icon);
        QLabel *title
            = label(missing ? QStringLiteral("Config File Not Found") : QStringLiteral("Unable to Load Config"),
                QStringLiteral("emptyTitle"), panel);
        title->setObjectName(QStringLiteral("configFailureTitle"));
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        QLabel *message = label(m_model->failureMessage(), QStringLiteral("secondary"), panel);
        message->setObjectName(QStringLiteral("configFailureMessage"));
        message->setAlignment(Qt::AlignCenter);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(message);
        QPushButton *retry = prominentButton(QStringLiteral("Refresh"), QString(), panel);
        retry->setObjectName(QStringLiteral("configFailureRefresh"));
        // The failure card's button runs the same discover-then-load sequence as the header
        // Refresh.
        connect(retry, &QPushButton::clicked, this, [this] { refresh(); });
        layout->addWidget(retry, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        break;
    }
    case Phase::loaded: {
        qCDebug(lcAgentTools).noquote() << "configuration page shows the tree of" << m_model->selectedConfigPath();
        layout->setContentsMargins(0, 0, 0, 0);
        ScrollColumnOptions treeOptions = pageScrollOptions(-1);
        treeOptions.areaName = QStringLiteral("configTree");
        treeOptions.margins = QMargins(14, 14, 14, 14);
        const ScrollColumn tree = makeScrollColumn(panel, treeOptions);
        // In the loaded phase the tree is dereferenced without a check, so the model must hold a
        // tree whenever it reports loaded. The root node view starts at depth 0 with the path
        // "root".
        tree.column->addWidget(
            new JSONTreeNodeView(std::nullopt, *m_model->tree(), 0, QStringLiteral("root"), tree.content));
        tree.column->addStretch(1);
        layout->addWidget(tree.area);
        break;
    }
    }
}
