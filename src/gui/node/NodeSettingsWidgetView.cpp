/*
 * Builds the node settings page as a vertically scrolling column with two cards: a segmented mode
 * picker, and a connection form that is visible only in client-node mode. A click on the picker
 * asks the client node to change mode, and the picker then re-reads the mode from the application
 * state, as it also does whenever the node type changes. The three drafts are filled from the
 * client node at construction and on every show. Saving passes them through
 * normalizeClientNodeConnectionInput, writes the result back, stores the connection and starts a
 * health refresh and sync that goes on after the click handler has returned. The last-sync and
 * error captions follow the client node's change signals.
 */
#include "gui/node/NodeSettingsWidgetView.h"

#include "core/state/AppState.h"
#include "core/state/ClientNode.h"
#include "core/state/NodeRole.h"
#include "gui/common/PageWidgets.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// Sets a dynamic "role" property that style selectors can match on. The label wraps its words and
// can be selected with the mouse but not edited. An empty name leaves the object name unset.
QLabel *roleLabel(const QString &text, const QString &role, QWidget *parent, const QString &name = QString())
{
    auto *label = new QLabel(text, parent);
    label->setProperty("role", role);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

// Returns a line edit named for lookup by object name, with its clear button turned off.
QLineEdit *field(const QString &placeholder, const QString &name, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setClearButtonEnabled(false);
    return edit;
}

// The first item named "token" (any case) of a query: its value, or nothing
// for an item without one and for no such item.
QString tokenFromQuery(const QUrlQuery &query)
{
    // Values arrive fully decoded, so a %20 in a token becomes a space. Names are lowercased
    // before comparing, so "Token" and "TOKEN" match, and for "token=a&token=b" the result is "a".
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name.toLower() == QLatin1String("token"))
            return value;
    }
    return QString();
}

// Runs on by itself after the button's handler returns; it reaches the
// state only while it exists.
QCoro::Task<> refreshAndSync(QPointer<AppState> state)
{
    co_await state->refreshHealthSnapshot();
    // The state may have been destroyed while the health refresh was awaited; the QPointer is then
    // null and the sync is skipped.
    if (!state)
        co_return;
    co_await state->clientNode().syncFromClientNode(QStringLiteral("manual-refresh"));
}

// Runs the same sync, with the same reason string, as saving does, but skips the health refresh.
QCoro::Task<> syncManually(QPointer<AppState> state)
{
    co_await state->clientNode().syncFromClientNode(QStringLiteral("manual-refresh"));
}

} // namespace

NodeSettingsWidgetView::NodeSettingsWidgetView(AppState &appState, QWidget *parent)
    : QWidget(parent), m_appState(appState)
{
    setObjectName(QStringLiteral("nodeSettingsPage"));
    // Horizontal scrolling is always off, so the cards must fit the page width while the column
    // scrolls vertically.
    ScrollColumnOptions options;
    options.areaName = QStringLiteral("nodeSettingsScroll");
    options.contentName = QStringLiteral("nodeSettingsContent");
    options.margins = QMargins(16, 16, 16, 16);
    options.spacing = 14;
    options.horizontal = Qt::ScrollBarAlwaysOff;
    const ScrollColumn page = makePageScrollColumn(this, options);
    QWidget *content = page.content;
    QVBoxLayout *column = page.column;

    column->addWidget(roleLabel(QStringLiteral("Settings"), QStringLiteral("title"), content));
    column->addWidget(roleLabel(QStringLiteral("Switch this app between main-node mode and client-node mode."),
        QStringLiteral("secondary"), content));

    // The mode card: a segmented picker.
    auto *picker = new QWidget(content);
    picker->setObjectName(QStringLiteral("nodeModePicker"));
    auto *pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    pickerRow->addWidget(roleLabel(QStringLiteral("Mode"), QStringLiteral("body"), picker));
    pickerRow->addSpacing(10);
    // Because the group is exclusive, at most one segment is checked; refreshMode sets both
    // segments from the state either way.
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->setExclusive(true);
    // Each segment records its place in the row ("first" or "last") in the nodeSegment property
    // and joins the exclusive group.
    auto segment = [&](const QString &title, const QString &name, const char *position) {
        auto *button = new QPushButton(title, picker);
        button->setObjectName(name);
        button->setCheckable(true);
        button->setProperty("nodeSegment", QString::fromLatin1(position));
        pickerRow->addWidget(button);
        m_modeGroup->addButton(button);
        return button;
    };
    m_mainNodeSegment = segment(QStringLiteral("Main Node"), QStringLiteral("nodeModeMainNode"), "first");
    m_clientNodeSegment = segment(QStringLiteral("Client Node"), QStringLiteral("nodeModeClientNode"), "last");
    pickerRow->addStretch(1);
    // Client mode is requested exactly when the client segment was clicked. A click on the segment
    // that is already checked still arrives here and asks again for the current mode.
    connect(m_modeGroup, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *button) {
        m_appState.clientNode().setClientNodeModeEnabled(button == m_clientNodeSegment);
        // A refused switch leaves the mode as it was: the picker follows it.
        refreshMode();
    });
    QFrame *modeCard = settingsCard(
        QStringLiteral("Node Mode"), QStringLiteral("Client mode syncs tasks from a main-node LAN server."), picker);
    modeCard->setObjectName(QStringLiteral("nodeModeCard"));
    column->addWidget(modeCard);

    // The connection card, shown in client-node mode.
    auto *connection = new QWidget(content);
    auto *fields = new QVBoxLayout(connection);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(10);
    m_hostDraft = field(
        QStringLiteral("Main node LAN IP (e.g. 192.168.1.30)"), QStringLiteral("clientNodeHostField"), connection);
    m_portDraft = field(QStringLiteral("Port (e.g. 18789)"), QStringLiteral("clientNodePortField"), connection);
    m_tokenDraft = field(QStringLiteral("Access token (optional)"), QStringLiteral("clientNodeTokenField"), connection);
    fields->addWidget(m_hostDraft);
    fields->addWidget(m_portDraft);
    fields->addWidget(m_tokenDraft);
    auto *buttons = new QHBoxLayout();
    auto *save = new QPushButton(QStringLiteral("Save Connection"), connection);
    save->setObjectName(QStringLiteral("saveConnectionButton"));
    save->setProperty("prominent", true);
    connect(save, &QPushButton::clicked, this, &NodeSettingsWidgetView::saveConnection);
    auto *sync = new QPushButton(QStringLiteral("Sync Now"), connection);
    sync->setObjectName(QStringLiteral("syncNowButton"));
    connect(sync, &QPushButton::clicked, this, &NodeSettingsWidgetView::syncNow);
    buttons->addWidget(save);
    buttons->addWidget(sync);
    buttons->addStretch(1);
    fields->addLayout(buttons);
    // Both captions start empty; refreshSyncLines fills them and decides whether each one is
    // shown.
    m_lastSync = roleLabel(QString(), QStringLiteral("caption"), connection, QStringLiteral("clientNodeLastSync"));
    m_syncError = roleLabel(QString(), QStringLiteral("caption"), connection, QStringLiteral("clientNodeSyncError"));
    fields->addWidget(m_lastSync);
    fields->addWidget(m_syncError);
    // This card has no caption line.
    m_connectionCard = settingsCard(QStringLiteral("Client Node Connection"), std::nullopt, connection);
    m_connectionCard->setObjectName(QStringLiteral("clientNodeConnectionCard"));
    column->addWidget(m_connectionCard);
    column->addStretch(1);

    ClientNode &node = m_appState.clientNode();
    // These connections report only later changes, so the constructor then reads the mode, the
    // sync lines and the drafts once itself.
    connect(&m_appState.nodeRole(), &NodeRole::nodeTypeChanged, this, &NodeSettingsWidgetView::refreshMode);
    connect(&node, &ClientNode::lastSyncAtChanged, this, &NodeSettingsWidgetView::refreshSyncLines);
    connect(&node, &ClientNode::syncErrorChanged, this, &NodeSettingsWidgetView::refreshSyncLines);
    refreshMode();
    refreshSyncLines();
    fillDrafts();
}

NodeSettingsWidgetView::~NodeSettingsWidgetView() = default;

QFrame *NodeSettingsWidgetView::settingsCard(
    const QString &title, const std::optional<QString> &caption, QWidget *content)
{
    // The card is created under the content's current parent, here the scroll column's content
    // widget. The content is then moved into the card, below the heading and the optional caption,
    // so it must already have that parent when passed in.
    auto *card = new QFrame(content->parentWidget());
    card->setProperty("kind", QStringLiteral("card"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(roleLabel(title, QStringLiteral("heading"), card));
    if (caption)
        layout->addWidget(roleLabel(*caption, QStringLiteral("caption"), card));
    content->setParent(card);
    layout->addWidget(content);
    return card;
}

void NodeSettingsWidgetView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Every show overwrites the drafts with the stored connection, which discards edits that were
    // not saved before the page was hidden.
    fillDrafts();
}

void NodeSettingsWidgetView::fillDrafts()
{
    const ClientNode &node = m_appState.clientNode();
    m_hostDraft->setText(node.clientNodeHost());
    // A stored port of zero or less leaves the field empty, so the placeholder shows instead of
    // "0".
    m_portDraft->setText(node.clientNodePort() > 0 ? QString::number(node.clientNodePort()) : QString());
    m_tokenDraft->setText(node.clientNodeAccessToken());
}

void NodeSettingsWidgetView::refreshMode()
{
    const bool client = m_appState.isClientNodeMode();
    m_mainNodeSegment->setChecked(!client);
    m_clientNodeSegment->setChecked(client);
    // In main-node mode the whole connection card is hidden.
    m_connectionCard->setVisible(client);
}

void NodeSettingsWidgetView::refreshSyncLines()
{
    const ClientNode &node = m_appState.clientNode();
    // With no recorded sync the line is hidden. Otherwise the time is converted to local time and
    // formatted with the default locale as an abbreviated month, day and four-digit year, then a
    // 24-hour time with seconds.
    if (const auto at = node.clientNodeLastSyncAt()) {
        const QLocale locale;
        const QDateTime local = at->toDateTime().toLocalTime();
        m_lastSync->setText(QStringLiteral("Last sync: ") + locale.toString(local.date(), QStringLiteral("MMM d, yyyy"))
            + QStringLiteral(" at ") + locale.toString(local.time(), QStringLiteral("HH:mm:ss")));
        m_lastSync->show();
    } else {
        m_lastSync->hide();
    }
    const auto error = node.clientNodeSyncError();
    // The text is set even when the error is absent, so a cleared error leaves no old text behind.
    // An absent or empty error hides the caption.
    m_syncError->setText(error.value_or(QString()));
    m_syncError->setVisible(error && !error->isEmpty());
}

NodeSettingsWidgetView::NormalizedConnection NodeSettingsWidgetView::normalizeClientNodeConnectionInput(
    const QString &hostInput, const QString &portInput, const QString &tokenInput)
{
    NormalizedConnection result;
    result.host = hostInput.trimmed();
    const QString portText = portInput.trimmed();
    result.token = tokenInput.trimmed();

    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    // The port must be a whole number with an optional sign, so "80a" or "8.0" give no port.
    // Accepted values are kept as parsed; no range is applied here.
    if (!portText.isEmpty() && wholeNumber.match(portText).hasMatch()) {
        bool ok = false;
        const qint64 port = portText.toLongLong(&ok, 10);
        if (ok)
            result.port = port;
    }
    if (result.host.isEmpty())
        return result;

    const QString urlText
        = result.host.contains(QStringLiteral("://")) ? result.host : QStringLiteral("http://") + result.host;
    const QUrl url(urlText, QUrl::StrictMode);
    // Text that does not parse, or that has no host, comes back only trimmed and is still used as
    // the host.
    if (!url.isValid() || url.host().isEmpty())
        return result;
    result.host = url.host();
    // A usable port field wins; url.port() is -1 when the link names no port.
    if (!result.port && url.port() >= 0)
        result.port = url.port();
    if (result.token.isEmpty())
        result.token = tokenFromQuery(QUrlQuery(url));
    // A token may also sit in the fragment, as "#token=abc" or "#?token=abc", and is read there
    // only when the query gave none. The fragment is taken encoded so that QUrlQuery does the
    // splitting and decoding.
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    if (result.token.isEmpty() && !fragment.isEmpty())
        result.token = tokenFromQuery(QUrlQuery(fragment.startsWith(u'?') ? fragment.mid(1) : fragment));
    return result;
}

void NodeSettingsWidgetView::saveConnection()
{
    const NormalizedConnection normalized
        = normalizeClientNodeConnectionInput(m_hostDraft->text(), m_portDraft->text(), m_tokenDraft->text());
    // On invalid input the message goes to the application state's error, and the drafts and the
    // stored connection stay unchanged.
    if (normalized.host.isEmpty()) {
        m_appState.setLastErrorMessage(QStringLiteral("Host must not be empty."));
        return;
    }
    if (!normalized.port) {
        m_appState.setLastErrorMessage(QStringLiteral("Port must be a valid number."));
        return;
    }
    // The drafts show what was actually saved; for example, a pasted link collapses to its bare
    // host.
    m_hostDraft->setText(normalized.host);
    m_portDraft->setText(QString::number(*normalized.port));
    m_tokenDraft->setText(normalized.token);
    m_appState.clientNode().updateClientNodeConnection(normalized.host, *normalized.port, normalized.token);
    // The task is not awaited: it continues through its awaits after this returns, and the
    // QPointer lets it stop if the state is gone.
    refreshAndSync(QPointer<AppState>(&m_appState));
}

void NodeSettingsWidgetView::syncNow()
{
    // Starts the sync and returns at once; the captions update through the client node's signals.
    syncManually(QPointer<AppState>(&m_appState));
}
