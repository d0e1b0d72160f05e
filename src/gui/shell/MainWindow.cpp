/*
 * Builds the main window: a sidebar and a stacked detail column that follow two state objects, the
 * shared AppState and the window's own MainWindowState. Every change signal leads to
 * refreshDetail(), which picks and fills the stack page for the sidebar selection. Changes to the
 * selection, the projects, the team or the user also queue a reaction pass; the pass compares a
 * snapshot of those values and runs handlers, which write state again. Keys pass through an
 * application-wide KeyFilter into applyKeyRules() before menus or widgets see them, and menu
 * actions and shortcut notifications reach the same handlers. Start-up runs as a coroutine after
 * the first paint, and dictation uses a voice controller and HUD that are made on first use.
 */
#include "gui/shell/MainWindow.h"

#include "core/board/TaskBoardColumnModel.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "core/platform/ReduceMotionSetting.h"
#include "core/state/AppState.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "core/voice/ParakeetVoiceCaptureController.h"
#include "gui/agenttools/AgentsPage.h"
#include "gui/agenttools/BrimlockConfigPage.h"
#include "gui/agenttools/GettingStartedPage.h"
#include "gui/agenttools/HealthPage.h"
#include "gui/agenttools/ModelsPage.h"
#include "gui/analytics/AnalyticsView.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/browser/ProjectBrowserSidebarView.h"
#include "gui/common/AlertDialog.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/SymbolIcons.h"
#include "gui/node/NodeSettingsWidgetView.h"
#include "gui/shell/CommandHistorySheet.h"
#include "gui/shell/CommandLinePanel.h"
#include "gui/shell/GlobalVoiceHotkey.h"
#include "gui/shell/HostingViews.h"
#include "gui/shell/ShortcutNotifications.h"
#include "gui/shell/SidebarColumn.h"
#include "gui/shell/TaskComposerForm.h"
#include "gui/shell/WindowPresentations.h"
#include "gui/shell/WindowSetup.h"
#include "gui/shell/WorkspacePage.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"
#include "gui/voice/VoiceCaptureHUDView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

// What the window did, for checks on a real display (off unless enabled).
Q_LOGGING_CATEGORY(lcShell, "tessaron.shell", QtWarningMsg)

bool containsWorkspace(const QList<BL_Workspace> &list, const QUuid &id)
{
    // A linear scan that compares by id only.
    return std::any_of(list.begin(), list.end(), [&](const BL_Workspace &w) { return w.id == id; });
}

// Returns a copy of the first workspace with that id, or nullopt when the list has none.
std::optional<BL_Workspace> findWorkspace(const QList<BL_Workspace> &list, const QUuid &id)
{
    for (const BL_Workspace &workspace : list)
        if (workspace.id == id)
            return workspace;
    return std::nullopt;
}

// Titles for the placeholder page that makeWidgetPage falls back to. The project kind has no
// title, because projects use the workspace page instead.
QString pageTitle(SidebarSelection::Kind kind)
{
    switch (kind) {
    case SidebarSelection::Kind::gettingStarted:
        return QStringLiteral("Getting Started");
    case SidebarSelection::Kind::health:
        return QStringLiteral("Health");
    case SidebarSelection::Kind::settings:
        return QStringLiteral("Settings");
    case SidebarSelection::Kind::models:
        return QStringLiteral("Models");
    case SidebarSelection::Kind::agents:
        return QStringLiteral("Agents");
    case SidebarSelection::Kind::brimlockConfig:
        return QStringLiteral("Brimlock Config");
    case SidebarSelection::Kind::analytics:
        return QStringLiteral("Analytics");
    case SidebarSelection::Kind::project:
        break;
    }
    return QString();
}

QString pageObjectName(SidebarSelection::Kind kind)
{
    switch (kind) {
    case SidebarSelection::Kind::gettingStarted:
        return QStringLiteral("gettingStartedPage");
    case SidebarSelection::Kind::health:
        return QStringLiteral("healthPage");
    case SidebarSelection::Kind::settings:
        return QStringLiteral("nodeSettingsPage");
    case SidebarSelection::Kind::models:
        return QStringLiteral("modelsPage");
    case SidebarSelection::Kind::agents:
        return QStringLiteral("agentsPage");
    case SidebarSelection::Kind::brimlockConfig:
        return QStringLiteral("brimlockConfigPage");
    case SidebarSelection::Kind::analytics:
        return QStringLiteral("analyticsPage");
    case SidebarSelection::Kind::project:
        break;
    }
    return QString();
}

// Only these three editor classes count as text input, and subclasses of them count too; other
// widgets that take typing do not.
bool isTextInput(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget);
}

} // namespace

// The window's key handling inside the application: sees every key press
// for this window (its sheets and alerts included) before any view or menu.
// A chord a rule consumes reaches nothing else; a chord it passes goes on to
// the menu or the focused widget exactly once.
class MainWindow::KeyFilter final : public QObject
{
public:
    // The filter keeps a reference to the window. The window owns the filter and removes it from
    // the application in onDisappear().
    explicit KeyFilter(MainWindow &window) : m_window(window) { }

    // For a key press, Qt first sends ShortcutOverride to the focus widget; accepting it stops
    // menu shortcuts from matching, and the key then arrives as a normal KeyPress. Rules therefore
    // act on the override, and the KeyPress that follows is swallowed so a rule never runs twice.
    // When no override came first, the rules run on the press itself.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        // Key releases and all other events pass through.
        if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        // The filter sits on the whole application. The walk up the parents keeps only widgets of
        // this window, including dialogs parented to it.
        if (!widget || !belongsToWindow(widget))
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const KeyTable::KeyChord chord = KeyTable::KeyChord::from(*key);

        if (type == QEvent::ShortcutOverride) {
            // Each override drops any press still remembered, so a stale signature whose press
            // never arrived cannot swallow a later, unrelated press.
            m_consumed.reset();
            const KeyTable::Rule rule = m_window.applyKeyRules(chord);
            if (rule == KeyTable::Rule::none)
                return false;
            // Accepting the override tells Qt the key is wanted as a key press, so no window
            // shortcut, such as a menu action, fires for it.
            key->accept();
            // No signature is stored for a terminal chord, so the KeyPress that follows is not
            // swallowed and reaches the terminal.
            if (rule == KeyTable::Rule::terminalGetsChord)
                return true; // the key press itself goes on to the terminal
            // Only key and modifiers are kept, which is enough to recognise the KeyPress that
            // pairs with this override.
            m_consumed = Signature {key->key(), key->modifiers()};
            return true;
        }

        // The key press after an override that a rule already acted on.
        if (m_consumed && m_consumed->key == key->key() && m_consumed->modifiers == key->modifiers()) {
            // The match is used once; the next press of the same chord goes through the override
            // again.
            m_consumed.reset();
            key->accept();
            return true;
        }
        // Reached for a press that had no matching override. A terminal chord still passes on to
        // the focused terminal.
        const KeyTable::Rule rule = m_window.applyKeyRules(chord);
        if (rule == KeyTable::Rule::none || rule == KeyTable::Rule::terminalGetsChord)
            return false;
        key->accept();
        return true;
    }

private:
    // Identifies the KeyPress expected after a consumed override.
    struct Signature
    {
        int key;
        Qt::KeyboardModifiers modifiers;
    };

    // Stops at the first parentless widget. A dialog's parentWidget() is the window it was created
    // for, so sheets and alerts count as the window's.
    bool belongsToWindow(QWidget *widget) const
    {
        for (QWidget *w = widget; w; w = w->parentWidget())
            if (w == &m_window)
                return true;
        return false;
    }

    MainWindow &m_window;
    // Empty except between a consumed override and its KeyPress.
    std::optional<Signature> m_consumed;
};

MainWindow::MainWindow(AppState &appState, MainWindowOptions options, QWidget *parent)
    : QMainWindow(parent),
      m_appState(appState),
      m_options(std::move(options)),
      m_state(std::make_unique<MainWindowState>(appState.settings().defaults()))
{
    // The object name lets lookups by name find the window.
    setObjectName(QStringLiteral("mainWindow"));
    // An option supplied by the caller is kept; only missing ones get the defaults set here.
    if (!m_options.makeVoiceCaptureController)
        m_options.makeVoiceCaptureController = [] {
            return std::make_unique<ParakeetVoiceCaptureController>(std::make_shared<ParakeetAutoTranscriber>());
        };
    if (!m_options.reduceMotion) {
        // The reduce-motion state comes from the session D-Bus. Its changed signal re-syncs the
        // HUD, so a HUD already on screen picks up the new setting.
        m_reduceMotionSetting = new ReduceMotionSetting(QDBusConnection::sessionBus(), this);
        connect(m_reduceMotionSetting, &ReduceMotionSetting::changed, this, [this] { syncVoiceHUD(); });
        // The lambda reads through the member pointer, and that object is a child of the window,
        // so it lives as long as the window does.
        m_options.reduceMotion = [this] { return m_reduceMotionSetting->isOn(); };
    }
    if (!m_options.beep)
        m_options.beep = [] { QApplication::beep(); };
    applyTitleSettings();
    // The command runner lives inside m_state, which the window owns, so the runner never outlives
    // the captured window pointer.
    m_state->commandRunner().shouldFocusCLI = [this](const QUuid &id) { return shouldFocusCLI(id); };
    // This handler is a replaceable member: handleVoiceHotkeyToggle calls whatever is set there
    // when a transcript arrives.
    onVoiceTranscription = [this](const ParakeetTranscription &t) { submitVoiceTranscription(t); };
    // buildLayout must come first: refreshDetail needs the stack, and connectSignals hands
    // m_detailStack to WindowPresentations.
    buildLayout();
    buildMenu();
    connectSignals();
    // The window's default size is 1280 by 800.
    resize(1280, 800);
}

MainWindow::~MainWindow()
{
    // Called again here for a window destroyed without a close event; the filter step checks for
    // null and the hotkey reset does nothing twice.
    onDisappear();
    // The widgets go after the window state; nothing may reach it meanwhile.
    QObject::disconnect(qApp, nullptr, this, nullptr);
    QObject::disconnect(&ShortcutNotifications::shared(), nullptr, this, nullptr);
    QObject::disconnect(&m_appState, nullptr, this, nullptr);
    QObject::disconnect(m_state.get(), nullptr, this, nullptr);
    // The central widget is taken and deleted in the destructor body. Otherwise QMainWindow would
    // delete the views only after members such as m_state are already gone, while the views still
    // refer to them.
    delete takeCentralWidget();
}

// ---- Layout ----

void MainWindow::buildLayout()
{
    // The root paints the page backdrop behind the splitter and holds the overlays: the title
    // strip and the dictation HUD.
    m_root = new PageBackdrop(this);
    m_root->setObjectName(QStringLiteral("rootView"));
    setCentralWidget(m_root);
    auto *rootLayout = new QVBoxLayout(m_root);
    rootLayout->setContentsMargins(0, 0, 0, 0);

    m_splitter = new QSplitter(Qt::Horizontal, m_root);
    m_splitter->setObjectName(QStringLiteral("rootSplitter"));
    // Children that cannot collapse mean neither column can be dragged to zero width.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    rootLayout->addWidget(m_splitter);

    // Sidebar column, kept within its limits by its own minimum and maximum.
    m_sidebarColumn = new SidebarColumn(m_appState, *m_state, m_splitter);
    // The sidebar asks the window to show the directory picker instead of owning the picker
    // itself.
    m_sidebarColumn->presentWorkspaceDirectoryPicker = [this] { presentWorkspaceDirectoryPicker(); };
    // m_sidebar refers to the same widget; toggleBookmarkBar and isSidebarVisible use it.
    m_sidebar = m_sidebarColumn;
    m_splitter->addWidget(m_sidebarColumn);

    // Detail column: one page for the selection.
    m_detailStack = new QStackedWidget(m_splitter);
    m_detailStack->setObjectName(QStringLiteral("detailColumn"));
    // Until start-up has ended nothing is known about the workspaces: the
    // column shows the bare backdrop, not the empty state.
    m_launchPage = new PageBackdrop(m_detailStack);
    m_launchPage->setObjectName(QStringLiteral("launchPage"));
    // Stack order: the launch page, then the no-projects view, then the shared widget page; the
    // workspace page is added later by ensureWorkspacePage.
    m_detailStack->addWidget(m_launchPage);
    m_noProjects = new NoProjectsView(m_detailStack);
    m_detailStack->addWidget(m_noProjects);

    // The shared frame of the widget pages: content from the top-leading
    // corner on the page backdrop, under the title strip.
    m_widgetPage = new PageBackdrop(m_detailStack);
    m_widgetPage->setObjectName(QStringLiteral("themedWidgetPage"));
    auto *frame = new QVBoxLayout(m_widgetPage);
    // The top margin equals the title strip's height, so page content starts below the strip laid
    // over the top edge.
    frame->setContentsMargins(0, VirtualTitlebarStrip::height, 0, 0);
    m_detailStack->addWidget(m_widgetPage);

    // The workspace page is built when a workspace is first shown: at launch
    // the workspaces are restored after the first frame.

    m_splitter->addWidget(m_detailStack);
    // Only the detail column grows when the window widens; the start sizes are the sidebar's ideal
    // width and 950.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({SidebarColumn::idealWidth, 950});

    // The timer is single-shot, and when it fires it clears the copied-link feedback in the window
    // state.
    m_hideCopiedViewerLinkTimer = new QTimer(this);
    m_hideCopiedViewerLinkTimer->setSingleShot(true);
    connect(m_hideCopiedViewerLinkTimer, &QTimer::timeout, this,
        [this] { m_state->setViewerLinkFeedback(false, std::nullopt); });
    m_clearCopiedGettingStartedTimer = new QTimer(this);
    m_clearCopiedGettingStartedTimer->setSingleShot(true);

    // Laid over the top edge; clicks go through.
    m_titlebarStrip = new VirtualTitlebarStrip(m_root);
    // positionOverlays() gives the strip its size on every resize and raises it again.
    m_titlebarStrip->raise();

    // The dictation overlay is made on the first dictation: it measures its
    // texts, which asks the font system for symbols the window's fonts lack.

    refreshDetail();
}

void MainWindow::buildMenu()
{
    // The menu is built from KeyTable's table; an item with an empty label becomes a separator.
    QMenu *menu = menuBar()->addMenu(KeyTable::shortcutsMenuTitle);
    menu->setObjectName(QStringLiteral("shortcutsMenu"));
    for (const KeyTable::MenuItem &item : KeyTable::shortcutsMenu()) {
        if (item.label.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setObjectName(item.objectName);
        action->setShortcut(item.shortcut);
        // Window shortcuts fire while focus is anywhere in this window. Because KeyFilter accepts
        // the override for chords its rules consume, a menu shortcut fires only for chords the
        // rules pass on.
        action->setShortcutContext(Qt::WindowShortcut);
        const int tab = item.tabNumber;
        switch (item.command) {
        case KeyTable::MenuCommand::leftSidebar:
            connect(action, &QAction::triggered, this, &MainWindow::toggleBookmarkBar);
            break;
        case KeyTable::MenuCommand::terminal:
            // Terminal and preview commands are posted as notifications instead of called
            // directly; onShortcutNotification, connected in connectSignals, handles them just as
            // it handles any other sender.
            connect(action, &QAction::triggered, this,
                [] { ShortcutNotifications::shared().post(ShortcutNotifications::toggleTerminalShortcut); });
            break;
        case KeyTable::MenuCommand::newTerminalTab:
            connect(action, &QAction::triggered, this,
                [] { ShortcutNotifications::shared().post(ShortcutNotifications::newTerminalTabShortcut); });
            break;
        case KeyTable::MenuCommand::terminalTab:
            // Menu tab numbers count from 1, while the posted index counts from 0: tab 3 is posted
            // as index 2.
            connect(action, &QAction::triggered, this, [tab] {
                ShortcutNotifications::shared().post(ShortcutNotifications::selectTerminalTabShortcut, tab - 1);
            });
            break;
        case KeyTable::MenuCommand::webPreview:
            connect(action, &QAction::triggered, this,
                [] { ShortcutNotifications::shared().post(ShortcutNotifications::toggleWebPreviewShortcut); });
            break;
        case KeyTable::MenuCommand::focusWebAddressBar:
            connect(action, &QAction::triggered, this,
                [] { ShortcutNotifications::shared().post(ShortcutNotifications::focusWebPreviewShortcut); });
            break;
        case KeyTable::MenuCommand::refreshWebPreview:
            // The action is kept so refreshMenuState can enable it only while the web preview is
            // visible.
            m_refreshAction = action;
            connect(action, &QAction::triggered, this,
                [this] { m_appState.refreshVisibleBrowserSidebarForActiveProject(); });
            break;
        case KeyTable::MenuCommand::nextWorkspace:
            connect(action, &QAction::triggered, this, [this] { m_appState.selectNextWorkspace(); });
            break;
        case KeyTable::MenuCommand::previousWorkspace:
            connect(action, &QAction::triggered, this, [this] { m_appState.selectPreviousWorkspace(); });
            break;
        }
    }
    // Sets the refresh action's starting state before any state change arrives.
    refreshMenuState();
}

void MainWindow::connectSignals()
{
    // Every AppState change re-checks the refresh action's state first, whatever the field is.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        refreshMenuState();
        // The sidebar follows the state on its own, row by row (SidebarModel).
        switch (field) {
        case AppState::Field::activeProjectID:
        case AppState::Field::projects:
        case AppState::Field::selectedTeamID:
        case AppState::Field::currentUserID:
            // The reaction pass is queued, so refreshDetail runs now on the current state and runs
            // again after any reaction writes state.
            scheduleReactionPass();
            refreshDetail();
            break;
        case AppState::Field::teams:
        case AppState::Field::users:
        case AppState::Field::prefetchedHealth:
        case AppState::Field::currentNodeType:
        case AppState::Field::runningWorkerCountByProjectID:
            refreshDetail();
            break;
        case AppState::Field::taskStores:
        case AppState::Field::browserSidebarEnabledProjectIDs:
        case AppState::Field::browserURLByProjectID:
        case AppState::Field::browserRefreshTokenByProjectID:
        case AppState::Field::sharedWorkerPoolSize:
        case AppState::Field::agentCountByProjectID:
        case AppState::Field::isLocalTaskViewerRunning:
            refreshDetail();
            break;
        // Any other field needs no window reaction.
        default:
            break;
        }
    });
    connect(m_state.get(), &MainWindowState::changed, this, [this](MainWindowState::Field field) {
        switch (field) {
        case MainWindowState::Field::sidebarSelection:
            scheduleReactionPass();
            refreshDetail();
            break;
        // Terminal state and runtime errors can change which panel is shown, so focus is synced
        // after the page has been refreshed.
        case MainWindowState::Field::workspaceTerminalState:
        case MainWindowState::Field::ghosttyRuntimeErrorByProjectID:
            refreshDetail();
            syncFocusFromState();
            break;
        case MainWindowState::Field::focusedCLIProjectID:
            syncFocusFromState();
            break;
        case MainWindowState::Field::isStartupFinished:
        case MainWindowState::Field::viewerLinkFeedback:
        case MainWindowState::Field::browserSidebarResize:
        case MainWindowState::Field::browserAddressBarFocusTokenByProjectID:
            refreshDetail();
            break;
        default:
            break;
        }
    });
    connect(
        &ShortcutNotifications::shared(), &ShortcutNotifications::posted, this, &MainWindow::onShortcutNotification);

    // A focus request from the runner only writes the state; syncFocusFromState then moves the
    // keyboard focus.
    connect(&m_state->commandRunner(), &FallbackCommandRunner::focusRequested, this,
        [this](const QUuid &id) { m_state->setFocusedCLIProjectID(id); });
    // The command line's focus value follows the real keyboard focus.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        if (!m_commandLinePanel)
            return;
        QLineEdit *input = m_commandLinePanel->input();
        // Gaining focus records this panel's workspace. Losing focus clears the value only when it
        // still names this panel, so a focus meanwhile given to another workspace is kept.
        if (now == input && input->isVisible())
            m_state->setFocusedCLIProjectID(m_commandLinePanel->workspaceID());
        else if (old == input && m_state->focusedCLIProjectID() == m_commandLinePanel->workspaceID())
            m_state->setFocusedCLIProjectID(std::nullopt);
    });
    // The sheets and alerts follow the state on their own.
    m_presentations = new WindowPresentations(m_appState, *m_state, this, m_detailStack);
    // A choice made with the mouse runs the command before the sheet closes; the keyboard path
    // closes it first.
    connect(m_presentations, &WindowPresentations::historyEntryChosen, this,
        [this](qint64 row) { chooseCommandHistoryEntry(row, false); });
}

// ---- Start-up and lifecycle ----

void MainWindow::applyTitleSettings()
{
    setWindowTitle(WindowSetup::windowTitle);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // showEvent runs on every show; only the first one does the setup below.
    if (m_appeared)
        return;
    m_appeared = true;
    onAppear();
    // The start-up task begins once the window has painted its first frame,
    // so the launch sequence never holds the first picture back; a window
    // that is never painted starts it a moment later all the same.
    connect(this, &MainWindow::firstPainted, this, &MainWindow::startStartupTaskOnce, Qt::SingleShotConnection);
    // Whichever comes first, the first paint or the 250 ms timer, starts the task; the single-shot
    // connection and the guard in startStartupTaskOnce keep it to one run.
    QTimer::singleShot(250, this, &MainWindow::startStartupTaskOnce);
}

void MainWindow::startStartupTaskOnce()
{
    // The first-paint signal and the timer both reach here, so the flag decides which one starts
    // the task.
    if (m_startupStarted)
        return;
    m_startupStarted = true;
    // The returned task is dropped, and the coroutine goes on by itself.
    auto startup = runStartupTask();
    Q_UNUSED(startup); // runs on by itself; it checks that the window still exists
}

QCoro::Task<> MainWindow::runStartupTask()
{
    // The window may be destroyed while the bootstrap is awaited; the QPointer is checked before
    // any member is touched again.
    QPointer<MainWindow> self(this);
    AppState *appState = &m_appState;
    showTaskDatabaseNotice();
    auto bootstrapping = appState->bootstrap();
    co_await std::move(bootstrapping);
    if (!self)
        co_return;
    // The selection goes to the fallback workspace when there is one, and otherwise to the
    // getting-started page. Setting it fires the state signal, which refreshes the detail column.
    if (const auto target = fallbackWorkspaceID()) {
        m_state->setLastViewedProjectID(*target);
        m_state->setSidebarSelection(SidebarSelection::project(*target));
    } else {
        m_state->setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::gettingStarted));
    }
    // Once start-up has finished, refreshDetail's empty page becomes the no-projects view instead
    // of the launch backdrop, and isStartupPageWhole starts checking.
    m_state->setStartupFinished();
    qCInfo(lcShell) << "start-up finished";
    emit startupFinished();
}

void MainWindow::onAppear()
{
    m_state->commandRunner().loadPersistedCommandHistoryIfNeeded();
    // The hotkey is grabbed only when the options ask for it. If install() fails, the object stays
    // without a grab, and Space with only the option modifier still works through the key rules
    // while the window has focus.
    if (m_options.grabGlobalVoiceHotkey && !m_globalHotkey) {
        m_globalHotkey = std::make_unique<GlobalVoiceHotkey>();
        connect(m_globalHotkey.get(), &GlobalVoiceHotkey::activated, this, [this] {
            // The toggle task is dropped and runs by itself; it checks the window again after each
            // await.
            auto toggling = handleVoiceHotkeyToggle();
            Q_UNUSED(toggling);
        });
        m_globalHotkey->install();
    }
    if (!m_keyFilter) {
        m_keyFilter = std::make_unique<KeyFilter>(*this);
        // Installed on the application so that it sees keys before any widget; belongsToWindow
        // then narrows them to this window.
        qApp->installEventFilter(m_keyFilter.get());
    }
    // The snapshot is taken when reactions are armed, so the first pass compares against the
    // values at appearance and does not react to earlier changes.
    m_observed = observedValues();
    m_reactionsArmed = true;
}

void MainWindow::onDisappear()
{
    if (m_keyFilter) {
        qApp->removeEventFilter(m_keyFilter.get());
        m_keyFilter.reset();
    }
    m_globalHotkey.reset(); // releases the grab
    m_state->cancelAllTerminalOutputIdleWatches();
    m_state->commandRunner().stopAll();
    // Disarming also makes any pass already queued return without doing anything.
    m_reactionsArmed = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    qCInfo(lcShell) << "window closing";
    // A close that a handler ignored leaves the window running, with nothing torn down.
    QMainWindow::closeEvent(event);
    if (!event->isAccepted())
        return;
    onDisappear();
    emit closed();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // The title is set again each time the window becomes active.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        applyTitleSettings();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    positionOverlays();
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QMainWindow::paintEvent(event);
    // The first paint is reported only once, and on the next turn of the event loop, so
    // firstPainted is emitted after this paint has returned.
    if (!m_firstPaintReported) {
        m_firstPaintReported = true;
        QTimer::singleShot(0, this, &MainWindow::firstPainted);
    }
    // A whole-window paint: every widget's dirty part goes out in it.
    if (isStartupPageWhole())
        reportStartupPagePaintedLater();
}

bool MainWindow::event(QEvent *event)
{
    // Only update requests are watched, and only until the start-up page has been reported; every
    // other event goes straight to the base class.
    if (event->type() != QEvent::UpdateRequest || m_startupPagePaintReported)
        return QMainWindow::event(event);
    // The window's dirty widgets are painted and flushed while the request is
    // handled: when the page was whole before, this frame shows it.
    const bool whole = isStartupPageWhole();
    const bool handled = QMainWindow::event(event);
    if (whole)
        reportStartupPagePaintedLater();
    return handled;
}

bool MainWindow::isStartupPageWhole() const
{
    // The answer is false once the page has been reported, before start-up has finished, and while
    // the window is hidden.
    if (m_startupPagePaintReported || !m_state->isStartupFinished() || !isVisible())
        return false;
    // Any page other than the workspace page is a plain widget, and it counts as whole at once; so
    // does the time before a workspace page exists.
    if (!m_workspacePage || m_detailStack->currentWidget() != m_workspacePage)
        return true;
    // A workspace page whose board is missing or hidden is not yet whole.
    const KanbanBoardView *board = m_workspacePage->board() ? m_workspacePage->board()->board() : nullptr;
    if (!board || !board->isVisible())
        return false;
    // Every column's cards in view are built: they are built from the top of
    // the view down, so a card missing above the view's bottom edge is one
    // still to come.
    for (const BL_TaskStatus status : KanbanBoardView::visibleStatuses()) {
        const BoardColumnView *column = board->column(status);
        if (!column)
            continue;
        const QWidget *viewport = column->scrollArea()->viewport();
        // A viewport with no height has not been laid out yet, so which cards are in view cannot
        // be told.
        if (viewport->height() <= 0)
            return false;
        // The bottom of the visible range in column coordinates: for a scroll value of 200 and a
        // viewport of 600, cards starting at or above 800 must exist.
        const int bottom = column->scrollArea()->verticalScrollBar()->value() + viewport->height();
        // next is where the next card's top is expected: the previous card's bottom plus 1 plus
        // the card spacing. The loop stops at the first card expected below the view.
        int next = 0;
        for (const QUuid &id : column->model().taskIDs()) {
            if (next > bottom)
                break;
            const TaskCardView *card = column->card(id);
            // A card expected inside the view has not been built yet.
            if (!card)
                return false;
            next = card->geometry().bottom() + 1 + BoardColumnView::kCardSpacing;
        }
    }
    return true;
}

void MainWindow::setBoardBuildsViewAtOnce(bool atOnce)
{
    // Without a page, host or board there is nothing to switch.
    WorkspaceBoardHost *host = m_workspacePage ? m_workspacePage->board() : nullptr;
    if (KanbanBoardView *board = host ? host->board() : nullptr)
        board->setBuildViewAtOnce(atOnce);
}

void MainWindow::reportStartupPagePaintedLater()
{
    // The flag is set first, so the paint and update-request checks stop at once.
    m_startupPagePaintReported = true;
    // Once the page has been reported, the board goes back to building a few cards per turn.
    setBoardBuildsViewAtOnce(false);
    // On the next turn, once the frame is out.
    QTimer::singleShot(0, this, &MainWindow::startupPagePainted);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::positionOverlays()
{
    // Guards a resize that could arrive before buildLayout has made the root.
    if (!m_root)
        return;
    // The strip spans the root's full width at a fixed height, and is raised again above the
    // splitter.
    m_titlebarStrip->setGeometry(0, 0, m_root->width(), VirtualTitlebarStrip::height);
    m_titlebarStrip->raise();
    if (m_voiceHUD) {
        // The HUD is placed from the root's size; it exists only after the first dictation.
        m_voiceHUD->placeAtBottomOf(m_root->size());
        m_voiceHUD->raise();
    }
}

// ---- The fallback workspace and the shortcut handlers ----

std::optional<QUuid> MainWindow::fallbackWorkspaceID() const
{
    // The choice falls to the active workspace first, then the first workspace of the selected
    // team, and otherwise to none.
    if (m_appState.activeProjectID())
        return m_appState.activeProjectID();
    const QList<BL_Workspace> visible = m_appState.projectsForSelectedTeam();
    if (!visible.isEmpty())
        return visible.first().id;
    return std::nullopt;
}

void MainWindow::focusWebPreviewAddressBarForActiveProject()
{
    const auto target = fallbackWorkspaceID();
    if (!target)
        return;
    // This shows the preview and then raises a focus token; the workspace page reacts to the token
    // change by focusing the address bar.
    m_appState.setBrowserSidebarVisible(true, *target);
    m_state->raiseBrowserAddressBarFocusToken(*target);
}

void MainWindow::toggleActiveWorkspaceCLIVisibilityWithFocus()
{
    const auto target = fallbackWorkspaceID();
    if (!target)
        return;
    // The terminal state is copied, edited and written back once, so it fires a single change
    // signal.
    WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
    const bool visible = !terminal.isCLIVisible(*target);
    // The visibility is flipped. Hiding the panel also collapses it, so it comes back unexpanded.
    terminal.cliVisibilityByWorkspaceID.insert(*target, visible);
    if (!visible)
        terminal.cliExpandedByWorkspaceID.insert(*target, false);
    // The workspace's entries are made sure to exist before the state is written back.
    terminal.ensureWorkspace(*target);
    m_state->setWorkspaceTerminalState(terminal);
    // Showing the panel focuses its input, and hiding it clears the recorded CLI focus.
    if (visible)
        focusIntegratedTerminalInput(*target);
    else
        m_state->setFocusedCLIProjectID(std::nullopt);
}

void MainWindow::createTabForActiveWorkspaceWithFocus()
{
    const auto target = fallbackWorkspaceID();
    if (!target)
        return;
    WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
    terminal.cliVisibilityByWorkspaceID.insert(*target, true);
    terminal.ensureWorkspace(*target);
    // A new tab gets a fresh UUID written in lower case as its id.
    terminal.createTab(*target, UuidText::lower(QUuid::createUuid()));
    m_state->setWorkspaceTerminalState(terminal);
    focusIntegratedTerminalInput(*target);
}

void MainWindow::selectTabForActiveWorkspace(qint64 index)
{
    const auto target = fallbackWorkspaceID();
    if (!target)
        return;
    WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
    QStringList tabs = terminal.tabIDsByWorkspaceID.value(*target);
    // A workspace with no recorded tabs has only its default tab, so index 0 still selects
    // something.
    if (tabs.isEmpty())
        tabs = {WorkspaceTerminalState::defaultTabID(*target)};
    // An index out of range is ignored: Ctrl+5 with three tabs does nothing.
    if (index < 0 || index >= tabs.size())
        return;
    const QString tab = tabs.at(index);
    terminal.cliVisibilityByWorkspaceID.insert(*target, true);
    terminal.ensureWorkspace(*target);
    const bool changed = terminal.selectTab(*target, tab);
    m_state->setWorkspaceTerminalState(terminal);
    // Terminal events are marked to be ignored after the switch only when the tab really changed.
    if (changed)
        m_state->markTerminalEventIgnoreAfterTabSwitch(*target, tab);
    focusIntegratedTerminalInput(*target);
}

void MainWindow::focusIntegratedTerminalInput(const std::optional<QUuid> &workspaceID)
{
    // Without a given id, the fallback workspace is the target; a hidden panel is never focused.
    const std::optional<QUuid> target = workspaceID ? workspaceID : fallbackWorkspaceID();
    if (!target || !m_state->workspaceTerminalState().isCLIVisible(*target))
        return;
    // The focus is set now, and once more 120 ms later for a panel that was only just shown.
    m_state->setFocusedCLIProjectID(*target);
    // Once more a moment later, after the panel has come on screen.
    const QUuid id = *target;
    QTimer::singleShot(120, this, [this, id] {
        // Not for a panel hidden meanwhile.
        if (m_state->workspaceTerminalState().isCLIVisible(id))
            m_state->setFocusedCLIProjectID(id);
    });
}

bool MainWindow::shouldFocusCLI(const QUuid &workspaceID) const
{
    // The CLI is focused only for the fallback workspace, and only while its panel is visible.
    return m_state->workspaceTerminalState().isCLIVisible(workspaceID) && fallbackWorkspaceID() == workspaceID;
}

bool MainWindow::isUsingEmbeddedGhostty(const QUuid &workspaceID) const
{
    return WorkspacePage::isUsingEmbeddedTerminal(*m_state, workspaceID);
}

bool MainWindow::shouldShowVoiceCaptureHUD() const
{
    // With no controller yet, nothing has been recorded, so the HUD stays away.
    return m_voiceController && (m_voiceController->isRecording() || m_voiceController->isTranscribing());
}

bool MainWindow::textEntryRuleAllows() const
{
    const QWidget *focus = QApplication::focusWidget();
    if (!QApplication::activeWindow() || !focus)
        return true;
    return !(isTextInput(focus) && !m_state->focusedCLIProjectID());
}

VoiceCaptureController &MainWindow::voiceCaptureController()
{
    if (!m_voiceController) {
        // The controller is made by the factory on first use, and each of its changes re-syncs the
        // HUD.
        m_voiceController = m_options.makeVoiceCaptureController();
        connect(m_voiceController.get(), &VoiceCaptureController::changed, this, &MainWindow::syncVoiceHUD);
    }
    return *m_voiceController;
}

QCoro::Task<> MainWindow::handleVoiceHotkeyToggle()
{
    QPointer<MainWindow> self(this);
    // A recording in progress is stopped and transcribed; otherwise a new recording starts.
    VoiceCaptureController &controller = voiceCaptureController();
    qCInfo(lcShell) << "dictation toggled";
    ParakeetVoiceCaptureResult result;
    if (controller.isRecording()) {
        auto stopping = controller.stopRecordingAndTranscribe();
        result = co_await std::move(stopping);
    } else {
        auto starting = controller.startRecording();
        result = co_await std::move(starting);
    }
    // The window may be gone after the await, and then nothing else is touched.
    if (!self)
        co_return;
    switch (result.kind) {
    case ParakeetVoiceCaptureResult::Kind::transcription:
        if (onVoiceTranscription)
            onVoiceTranscription(result.transcription);
        break;
    case ParakeetVoiceCaptureResult::Kind::failure:
        // A failure drops any pending Return submit, shows the message as the last error and
        // beeps.
        m_state->setPendingVoiceEnterSubmitAfterTranscription(false);
        m_appState.setLastErrorMessage(result.message);
        m_options.beep();
        break;
    case ParakeetVoiceCaptureResult::Kind::started:
    case ParakeetVoiceCaptureResult::Kind::cancelled:
        m_state->setPendingVoiceEnterSubmitAfterTranscription(false);
        break;
    }
    // The HUD is synced after every outcome, started and cancelled included.
    syncVoiceHUD();
}

void MainWindow::runIntegratedCommand(const BL_Workspace &workspace)
{
    m_state->commandRunner().runIntegratedCommand(workspace);
}

void MainWindow::toggleBookmarkBar()
{
    // The gate may refuse the toggle, and then the sidebar keeps its state.
    if (!SidebarToggleGate::shared().shouldToggle())
        return;
    m_sidebar->setVisible(!m_sidebar->isVisible());
    qCInfo(lcShell) << "sidebar toggled";
}

bool MainWindow::isSidebarVisible() const
{
    // isVisibleTo tests the sidebar's own hidden flag, regardless of whether the window is on
    // screen.
    return m_sidebar->isVisibleTo(m_splitter);
}

// ---- The key rules ----

KeyTable::Rule MainWindow::applyKeyRules(const KeyTable::KeyChord &chord)
{
    using KeyTable::Rule;
    // 1: dictation, wherever the focus is.
    if (chord.key == Qt::Key_Space && !chord.autoRepeat && chord.onlyOption()) {
        // The rules are tried in order, and the first that matches returns. Space with only the
        // option modifier, and not from auto-repeat, toggles dictation; the task is dropped and
        // runs by itself.
        auto toggling = handleVoiceHotkeyToggle();
        Q_UNUSED(toggling);
        return Rule::voiceHotkey;
    }
    // 2: Return sends a dictation that is still being transcribed.
    if (!chord.autoRepeat && chord.isReturn() && chord.noModifiers() && m_voiceController
        && m_voiceController->isTranscribing()) {
        // Return while a transcript is pending asks for a submit once the transcript arrives.
        m_state->setPendingVoiceEnterSubmitAfterTranscription(true);
        return Rule::submitAfterTranscript;
    }
    // 3: Escape cancels a dictation on screen.
    if (chord.key == Qt::Key_Escape && shouldShowVoiceCaptureHUD()) {
        // Escape while the HUD is up cancels the capture and any pending submit.
        m_voiceController->cancelCapture();
        m_state->setPendingVoiceEnterSubmitAfterTranscription(false);
        syncVoiceHUD();
        return Rule::cancelCapture;
    }
    // 4: the history sheet's keys.
    if (m_state->commandHistoryContext()
        && (chord.key == Qt::Key_Up || chord.key == Qt::Key_Down || chord.isReturn())) {
        // While the history sheet is open, Up, Down and Return drive the sheet.
        handleHistorySheetKey(chord);
        return Rule::historySheetKeys;
    }
    // A focused terminal takes every chord but the terminal shortcuts.
    if ((chord.control || chord.meta) && KeyTable::isTerminalView(QApplication::focusWidget())
        && !KeyTable::isTerminalShortcut(chord))
        return Rule::terminalGetsChord;
    // 5, 6: the composer and the task detail handle Escape themselves.
    if (chord.key == Qt::Key_Escape && (m_state->taskComposerContext() || m_state->isTaskDetailVisible()))
        return Rule::none;
    // 7: Escape hides the shown workspace's web preview, unless a menu, a
    // popup list or a dialog is up: Escape closes that first.
    if (chord.key == Qt::Key_Escape) {
        // A popup or modal dialog gets Escape first, so the rule passes it on.
        if (QApplication::activePopupWidget() || QApplication::activeModalWidget())
            return Rule::none;
        // The preview is hidden only when the shown selection is a project whose preview is
        // enabled; otherwise Escape passes on.
        const auto selection = m_state->sidebarSelection();
        if (selection && selection->isProject()
            && m_appState.browserSidebarEnabledProjectIDs().contains(selection->projectID)) {
            m_appState.setBrowserSidebarVisible(false, selection->projectID);
            return Rule::hideWebPreview;
        }
        return Rule::none;
    }
    // Every rule below needs Control.
    if (!chord.control)
        return Rule::none;
    // 8 to 14: Ctrl chords.
    if (chord.characters == QStringLiteral("p") && m_appState.activeProjectID()) {
        // Ctrl+P without an active project falls through and ends as none.
        m_appState.toggleBrowserSidebar(*m_appState.activeProjectID());
        return Rule::toggleWebPreview;
    }
    if (chord.characters == QStringLiteral("l")) {
        focusWebPreviewAddressBarForActiveProject();
        return Rule::focusWebAddressBar;
    }
    // Ctrl+R first tries to refresh a visible preview; when nothing is refreshed, it falls through
    // to the history sheet rule below.
    if (chord.characters == QStringLiteral("r") && m_appState.refreshVisibleBrowserSidebarForActiveProject())
        return Rule::refreshWebPreview;
    if (chord.characters == QStringLiteral("i") && textEntryRuleAllows()) {
        toggleActiveWorkspaceCLIVisibilityWithFocus();
        return Rule::toggleTerminal;
    }
    if (chord.characters == QStringLiteral("t") && textEntryRuleAllows()) {
        createTabForActiveWorkspaceWithFocus();
        return Rule::newTerminalTab;
    }
    // Ctrl with a digit from 1 to 9, without option or shift, selects a tab at the digit minus
    // one: Ctrl+1 selects index 0.
    if (!chord.option && !chord.shift && !chord.characters.isEmpty() && chord.characters.at(0) >= u'1'
        && chord.characters.at(0) <= u'9' && textEntryRuleAllows()) {
        selectTabForActiveWorkspace(chord.characters.at(0).unicode() - u'1');
        return Rule::selectTerminalTab;
    }
    if (chord.characters == QStringLiteral("r")) {
        const auto active = m_appState.activeProjectID();
        // The history sheet opens only for a visible command line that is process-backed, not for
        // an embedded terminal.
        if (active && m_state->workspaceTerminalState().isCLIVisible(*active) && !isUsingEmbeddedGhostty(*active)) {
            // Search text and selection are reset before the context is set, so the sheet opens on
            // the full list with the first row selected.
            m_state->setCommandHistorySearchText(QString());
            m_state->setCommandHistorySelectionIndex(0);
            m_state->setCommandHistoryContext(CommandHistoryContext {QUuid::createUuid(), *active});
            return Rule::commandHistory;
        }
    }
    WorkspaceBoardHost *board = m_workspacePage ? m_workspacePage->board() : nullptr;
    // Ctrl+/ over a visible board asks it for a new queued task.
    if (chord.key == Qt::Key_Slash && !chord.option && !chord.meta && board && board->board() && board->isVisible()) {
        board->requestNewQueuedTask();
        return Rule::newQueuedTask;
    }
    return Rule::none;
}

void MainWindow::handleHistorySheetKey(const KeyTable::KeyChord &chord)
{
    // The context is set here, because rule 4 checked it before calling.
    const auto context = m_state->commandHistoryContext();
    const QStringList list
        = m_state->commandRunner().filteredCommandHistory(context->projectID, m_state->commandHistorySearchText());
    if (list.isEmpty())
        return;
    const qint64 count = list.size();
    const qint64 index = m_state->commandHistorySelectionIndex();
    // Up stops at 0, and Down stops at count minus 1. Return picks the clamped index: with 3
    // entries and an index of 5, it runs row 2.
    if (chord.key == Qt::Key_Up)
        m_state->setCommandHistorySelectionIndex(std::max<qint64>(0, index - 1));
    else if (chord.key == Qt::Key_Down)
        m_state->setCommandHistorySelectionIndex(std::min<qint64>(count - 1, index + 1));
    else
        chooseCommandHistoryEntry(std::min<qint64>(count - 1, std::max<qint64>(0, index)), true);
}

void MainWindow::chooseCommandHistoryEntry(qint64 row, bool closeSheetFirst)
{
    // Nothing happens when no sheet is open.
    const auto context = m_state->commandHistoryContext();
    if (!context)
        return;
    // The list is filtered by the current search text, just as the sheet shows it, so row indexes
    // the list on screen.
    const QStringList list
        = m_state->commandRunner().filteredCommandHistory(context->projectID, m_state->commandHistorySearchText());
    if (row < 0 || row >= list.size())
        return;
    m_state->commandRunner().setInput(context->projectID, list.at(row));
    // With the keyboard the sheet closes before the command runs; otherwise it closes after.
    if (closeSheetFirst)
        m_state->setCommandHistoryContext(std::nullopt);
    // A workspace removed meanwhile runs nothing, but the sheet still closes.
    if (const auto workspace = findWorkspace(m_appState.projects(), context->projectID))
        runIntegratedCommand(*workspace);
    if (!closeSheetFirst)
        m_state->setCommandHistoryContext(std::nullopt);
}

// ---- Reactions ----

MainWindow::ObservedValues MainWindow::observedValues() const
{
    // Snapshot of the values whose changes trigger reactions; the comparison happens in
    // runReactionPass.
    return ObservedValues {m_appState.activeProjectID(), m_appState.projects(), m_appState.selectedTeamID(),
        m_appState.currentUserID(), m_state->sidebarSelection()};
}

void MainWindow::scheduleReactionPass()
{
    // No pass runs before onAppear or after onDisappear. Many changes in one turn share one queued
    // pass.
    if (!m_reactionsArmed || m_reactionPassScheduled)
        return;
    m_reactionPassScheduled = true;
    // Queued, so the pass runs after the current signal handling has finished.
    QMetaObject::invokeMethod(this, &MainWindow::runReactionPass, Qt::QueuedConnection);
}

void MainWindow::runReactionPass()
{
    // The flag is cleared first, so a change a reaction makes schedules a new pass.
    m_reactionPassScheduled = false;
    if (!m_reactionsArmed)
        return;
    // Each reaction sees the value of the start of the pass; what the
    // reactions write is seen by the next pass.
    const ObservedValues now = observedValues();
    if (now.activeProjectID != m_observed.activeProjectID) {
        m_observed.activeProjectID = now.activeProjectID;
        onActiveProjectChanged(now.activeProjectID);
    }
    if (now.projects != m_observed.projects) {
        m_observed.projects = now.projects;
        onProjectsChanged(now.projects);
    }
    // A change of team or of user triggers one shared reaction.
    if (now.selectedTeamID != m_observed.selectedTeamID || now.currentUserID != m_observed.currentUserID) {
        m_observed.selectedTeamID = now.selectedTeamID;
        m_observed.currentUserID = now.currentUserID;
        onTeamOrUserChanged();
    }
    if (now.sidebarSelection != m_observed.sidebarSelection) {
        m_observed.sidebarSelection = now.sidebarSelection;
        onSidebarSelectionChanged(now.sidebarSelection);
    }
}

void MainWindow::persistLastViewed(const std::optional<QUuid> &id)
{
    // The last viewed id goes to the app settings.
    m_appState.settings().persistLastViewedProjectID(id);
}

void MainWindow::onActiveProjectChanged(const std::optional<QUuid> &active)
{
    const auto selection = m_state->sidebarSelection();
    // When the selection already shows the active project, only the last viewed id is updated.
    if (active && selection == SidebarSelection::project(*active)) {
        m_state->setLastViewedProjectID(active);
        return;
    }
    // With no active project, the getting-started page is shown.
    if (!active) {
        m_state->setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::gettingStarted));
        return;
    }
    // A project selection follows the active project, while a page selection stays. The last
    // viewed id is set only when there is none.
    if (selection && selection->isProject())
        m_state->setSidebarSelection(SidebarSelection::project(*active));
    if (!m_state->lastViewedProjectID())
        m_state->setLastViewedProjectID(active);
}

void MainWindow::onProjectsChanged(const QList<BL_Workspace> &projects)
{
    // With no projects left, terminal state, idle watches, last viewed id and selection are all
    // reset.
    if (projects.isEmpty()) {
        m_state->cancelAllTerminalOutputIdleWatches();
        m_state->setWorkspaceTerminalState(WorkspaceTerminalState {});
        m_state->setLastViewedProjectID(std::nullopt);
        m_state->setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::gettingStarted));
        return;
    }
    QSet<QUuid> ids;
    for (const BL_Workspace &workspace : projects)
        ids.insert(workspace.id);
    WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
    // Terminal state and idle watches are pruned to the projects that still exist.
    terminal.prune(ids);
    m_state->setWorkspaceTerminalState(terminal);
    m_state->pruneTerminalOutputIdleWatches(ids);
    const auto lastViewed = m_state->lastViewedProjectID();
    // A last viewed id that no longer exists is replaced by the fallback, which may be none.
    if (!lastViewed || !ids.contains(*lastViewed))
        m_state->setLastViewedProjectID(fallbackWorkspaceID());
}

void MainWindow::onTeamOrUserChanged()
{
    const QList<BL_Workspace> visible = m_appState.projectsForSelectedTeam();
    // An active project outside the selected team becomes the team's first workspace, or none, and
    // the choice is persisted.
    if (const auto active = m_appState.activeProjectID(); active && !containsWorkspace(visible, *active)) {
        m_appState.setActiveProjectID(visible.isEmpty() ? std::nullopt : std::optional<QUuid>(visible.first().id));
        persistLastViewed(m_appState.activeProjectID());
    }
    const auto selection = m_state->sidebarSelection();
    // A project selection outside the team moves to its first workspace; with none visible, the
    // selection stays.
    if (selection && selection->isProject() && !containsWorkspace(visible, selection->projectID) && !visible.isEmpty())
        m_state->setSidebarSelection(SidebarSelection::project(visible.first().id));
}

void MainWindow::onSidebarSelectionChanged(const std::optional<SidebarSelection> &selection)
{
    using Kind = SidebarSelection::Kind;
    // In client node mode, these four pages are redirected to the health page.
    if (m_appState.isClientNodeMode() && selection
        && (selection->kind == Kind::models || selection->kind == Kind::analytics
            || selection->kind == Kind::brimlockConfig || selection->kind == Kind::agents)) {
        m_state->setSidebarSelection(SidebarSelection::page(Kind::health));
        return;
    }
    if (!selection) {
        // With no selection, the last viewed workspace is shown, then the fallback, and otherwise
        // the getting-started page.
        const auto target = m_state->lastViewedProjectID() ? m_state->lastViewedProjectID() : fallbackWorkspaceID();
        m_state->setSidebarSelection(
            target ? SidebarSelection::project(*target) : SidebarSelection::page(Kind::gettingStarted));
        return;
    }
    if (selection->isProject()) {
        m_state->setLastViewedProjectID(selection->projectID);
        // Selecting a project makes it active and persists it, but only when it differs, so no
        // redundant change is fired.
        if (m_appState.activeProjectID() != selection->projectID) {
            m_appState.setActiveProjectID(selection->projectID);
            persistLastViewed(m_appState.activeProjectID());
        }
        return;
    }
    // The getting-started page makes the fallback workspace active and shows its command line, so
    // the page's terminal has a workspace to work in.
    if (selection->kind == Kind::gettingStarted) {
        const auto target = fallbackWorkspaceID();
        if (!target)
            return;
        m_appState.setActiveProjectID(target);
        persistLastViewed(target);
        WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(*target, true);
        terminal.ensureWorkspace(*target);
        m_state->setWorkspaceTerminalState(terminal);
    }
}

void MainWindow::onShortcutNotification(const QString &name, const QVariant &object)
{
    // Notifications are dispatched by name; unknown names do nothing.
    if (name == ShortcutNotifications::toggleWebPreviewShortcut) {
        if (const auto active = m_appState.activeProjectID())
            m_appState.toggleBrowserSidebar(*active);
    } else if (name == ShortcutNotifications::focusWebPreviewShortcut) {
        focusWebPreviewAddressBarForActiveProject();
    } else if (name == ShortcutNotifications::toggleTerminalShortcut) {
        if (textEntryRuleAllows())
            toggleActiveWorkspaceCLIVisibilityWithFocus();
    } else if (name == ShortcutNotifications::newTerminalTabShortcut) {
        createTabForActiveWorkspaceWithFocus();
    } else if (name == ShortcutNotifications::selectTerminalTabShortcut) {
        // Only integer variants count: a string "2" is refused even though it converts, and
        // negative numbers are ignored.
        const bool isNumber = object.isValid() && object.canConvert<qint64>()
            && (object.typeId() == QMetaType::Int || object.typeId() == QMetaType::LongLong
                || object.typeId() == QMetaType::UInt || object.typeId() == QMetaType::ULongLong);
        if (isNumber && object.toLongLong() >= 0)
            selectTabForActiveWorkspace(object.toLongLong());
    }
}

// ---- Views ----

void MainWindow::refreshMenuState()
{
    // The refresh action is enabled only while the active project's preview is visible.
    if (m_refreshAction)
        m_refreshAction->setEnabled(m_appState.isVisibleBrowserSidebarForActiveProject());
}

void MainWindow::refreshDetail()
{
    // Guards a call that could come before buildLayout has made the stack.
    if (!m_detailStack)
        return;
    using Kind = SidebarSelection::Kind;
    const auto selection = m_state->sidebarSelection();
    // The empty page is the bare launch backdrop until start-up has finished, and the no-projects
    // view after.
    QWidget *const empty = m_state->isStartupFinished() ? static_cast<QWidget *>(m_noProjects) : m_launchPage;
    if (!selection) {
        m_detailStack->setCurrentWidget(empty);
        return;
    }
    if (!selection->isProject()) {
        // A client node shows the health page for the agents and analytics.
        Kind kind = selection->kind;
        // Models and the config page are not mapped here; onSidebarSelectionChanged redirects them
        // before they get here.
        if (m_appState.isClientNodeMode() && (kind == Kind::agents || kind == Kind::analytics))
            kind = Kind::health;
        // Another kind of page is built anew; the getting-started page also
        // when the workspace it is for changed.
        auto *gettingStarted = qobject_cast<GettingStartedPage *>(m_widgetPageContent);
        // A getting-started page built for another workspace than the one now chosen is rebuilt.
        const bool otherWorkspace = gettingStarted && kind == Kind::gettingStarted
            && gettingStarted->shownWorkspaceID() != GettingStartedPage::chosenWorkspaceID(m_appState);
        if (m_widgetPageKind != kind || otherWorkspace) {
            // The old content is deleted, which is nothing on the first call; then the new page is
            // added to the frame.
            delete m_widgetPageContent;
            m_widgetPageContent = makeWidgetPage(kind);
            m_widgetPage->layout()->addWidget(m_widgetPageContent);
            m_widgetPageKind = kind;
            qCInfo(lcShell).noquote() << "page shown:" << m_widgetPageContent->objectName();
        } else if (auto *analytics = qobject_cast<AnalyticsView *>(m_widgetPageContent)) {
            analytics->setInputs(m_appState.projects(), m_appState.activeProjectID());
        } else if (auto *agents = qobject_cast<AgentsPage *>(m_widgetPageContent)) {
            agents->setWorkspaceRootPath(agentsWorkspaceRootPath());
        } else if (gettingStarted) {
            gettingStarted->refreshTerminal();
        }
        m_detailStack->setCurrentWidget(m_widgetPage);
        return;
    }
    // Showing a project discards the widget page, so returning to a page builds it anew.
    m_widgetPageKind.reset();
    delete m_widgetPageContent;
    m_widgetPageContent = nullptr;
    const auto workspace = findWorkspace(m_appState.projects(), selection->projectID);
    // A workspace that is not found, or has no task store yet, shows the empty page.
    if (!workspace || !m_appState.taskStore(workspace->id)) {
        m_detailStack->setCurrentWidget(empty);
        return;
    }
    ensureWorkspacePage();
    // This is used only for the log line below.
    const bool newlyShown
        = m_detailStack->currentWidget() != m_workspacePage || m_workspacePage->workspaceID() != workspace->id;
    m_workspacePage->setWorkspace(*workspace);
    // The first board the window shows comes whole in its first frame: the
    // cards in view are built at once, not a few a turn over several frames.
    if (!m_startupPagePaintReported)
        setBoardBuildsViewAtOnce(true);
    m_detailStack->setCurrentWidget(m_workspacePage);
    if (newlyShown)
        qCInfo(lcShell).noquote() << "workspace page shown for" << workspace->name;
}

void MainWindow::ensureWorkspacePage()
{
    // The page is built once and then reused for every workspace.
    if (m_workspacePage)
        return;
    WorkspacePageActions actions;
    actions.focusIntegratedTerminalInput = [this](const std::optional<QUuid> &id) { focusIntegratedTerminalInput(id); };
    actions.copyViewerShareLinkToClipboard = [this](const QString &title) { copyViewerShareLinkToClipboard(title); };
    actions.scheduleHealthRefreshAfterServerStart = [this] {
        // After a server starts, the health refresh waits the configured number of milliseconds.
        QTimer::singleShot(m_options.healthRefreshAfterServerStartMs, this, [this] {
            auto refreshing = m_appState.refreshHealthSnapshot();
            Q_UNUSED(refreshing);
        });
    };
    m_workspacePage = new WorkspacePage(m_appState, *m_state, std::move(actions), m_detailStack);
    // The panel pointer is kept for focus syncing and the focus-changed handler.
    m_commandLinePanel = m_workspacePage->commandLinePanel();
    m_detailStack->addWidget(m_workspacePage);
    // A run request is looked up by id in the current projects; a workspace that is gone is
    // ignored.
    connect(m_commandLinePanel, &CommandLinePanel::runRequested, this, [this](const QUuid &id) {
        if (const auto workspace = findWorkspace(m_appState.projects(), id))
            runIntegratedCommand(*workspace);
    });
    // Clearing the runtime error is a state change, and that change refreshes the detail column.
    connect(m_commandLinePanel, &CommandLinePanel::retryRequested, this,
        [this](const QUuid &id) { m_state->setGhosttyRuntimeError(id, std::nullopt); });
}

AnalyticsView *MainWindow::makeAnalyticsPage()
{
    // The task snapshot reads the boards afresh on every call.
    auto snapshot = [state = QPointer<AppState>(&m_appState)] {
        // The QPointer makes the snapshot return an empty map once the app state is gone.
        QHash<QUuid, QList<BL_Task>> tasks;
        if (!state)
            return tasks;
        for (const QUuid &id : state->taskStoreIDs())
            if (const TaskBoardStore *store = state->taskStore(id))
                tasks.insert(id, store->taskByID().values());
        return tasks;
    };
    return new AnalyticsView(m_appState.projects(), m_appState.activeProjectID(), std::move(snapshot),
        m_appState.dataDirectory(), {}, m_widgetPage);
}

std::optional<QString> MainWindow::agentsWorkspaceRootPath() const
{
    // Gives the root path of the fallback workspace, or none when there is no such workspace.
    const auto target = fallbackWorkspaceID();
    const auto workspace = target ? findWorkspace(m_appState.projects(), *target) : std::nullopt;
    return workspace ? std::optional<QString>(workspace->rootPath) : std::nullopt;
}

QWidget *MainWindow::makeWidgetPage(SidebarSelection::Kind kind)
{
    using Kind = SidebarSelection::Kind;
    switch (kind) {
    case Kind::health:
        return new HealthPage(m_appState, m_widgetPage);
    case Kind::models:
        return new ModelsPage(m_appState, m_widgetPage);
    case Kind::agents:
        return new AgentsPage(agentsWorkspaceRootPath(), m_widgetPage);
    case Kind::brimlockConfig:
        return new BrimlockConfigPage(m_widgetPage);
    case Kind::gettingStarted: {
        GettingStartedPageHost host;
        host.copyCommand = [this](const QString &command) { copyGettingStartedCommand(command); };
        host.copiedCommand = [this] { return m_state->copiedGettingStartedCommand; };
        // The documentation view starts loading its address as soon as it is made.
        host.makeDocumentationView = [](const QString &url, QWidget *parent) -> QWidget * {
            auto *view = new SimpleWebView(parent);
            view->setUrlString(url);
            return view;
        };
        host.makeWorkspaceTerminal = [this](const BL_Workspace &workspace, QWidget *parent) -> QWidget * {
            // The workspace's process-backed command line, with the reason.
            auto *panel = new CommandLinePanel(m_state->commandRunner(), parent);
            panel->setObjectName(QStringLiteral("gettingStartedCommandLine"));
            panel->setHeightMaps(
                &m_state->commandLineHeightByProjectID, &m_state->commandLineResizeStartHeightByProjectID);
            // A recorded runtime error is shown with a retry button; otherwise the resolver's
            // fallback reason is shown, with no retry.
            const auto failure = m_state->ghosttyRuntimeErrorByProjectID().constFind(workspace.id);
            const bool failed = failure != m_state->ghosttyRuntimeErrorByProjectID().constEnd();
            panel->bind(workspace.id, workspace.rootPath,
                failed ? *failure : EmbeddedTerminalBackendResolver::shared().fallbackReason());
            panel->setRetryAvailable(failed);
            connect(panel, &CommandLinePanel::runRequested, this, [this](const QUuid &id) {
                if (const auto found = findWorkspace(m_appState.projects(), id))
                    runIntegratedCommand(*found);
            });
            connect(panel, &CommandLinePanel::retryRequested, this,
                [this](const QUuid &id) { m_state->setGhosttyRuntimeError(id, std::nullopt); });
            return panel;
        };
        return new GettingStartedPage(m_appState, *m_state, std::move(host), m_widgetPage);
    }
    case Kind::analytics:
        return makeAnalyticsPage();
    case Kind::settings:
        return new NodeSettingsWidgetView(m_appState, m_widgetPage);
    case Kind::project:
        break;
    }
    // Reached only for the project kind, which gets a placeholder with an empty name and title.
    return new PlaceholderView(pageObjectName(kind), pageTitle(kind), m_widgetPage);
}

void MainWindow::syncFocusFromState()
{
    if (!m_commandLinePanel)
        return;
    const auto focused = m_state->focusedCLIProjectID();
    QLineEdit *input = m_commandLinePanel->input();
    // The input is focused only when the state names this panel's workspace and the panel is
    // visible. No recorded focus clears it, while a focus recorded for another workspace leaves it
    // as it is.
    if (focused && *focused == m_commandLinePanel->workspaceID() && m_commandLinePanel->isVisible()) {
        if (!input->hasFocus())
            input->setFocus(Qt::OtherFocusReason);
    } else if (!focused && input->hasFocus()) {
        input->clearFocus();
    }
}

void MainWindow::showTaskDatabaseNotice()
{
    // Said once, when the run starts: the fallback lasts for the whole run.
    const auto notice = m_appState.taskDatabaseNotice();
    if (!notice)
        return;
    auto *alert = new AlertDialog(QStringLiteral("taskDatabaseAlert"), QStringLiteral("Tasks Will Not Be Kept"), this);
    alert->setMessage(*notice);
    alert->addButton(QStringLiteral("OK"), AlertDialog::Role::none, QStringLiteral("alertOKButton"));
    qCWarning(lcShell).noquote() << "task database alert:" << *notice;
    alert->open();
}

void MainWindow::syncVoiceHUD()
{
    // The HUD is made only when first needed, and it starts hidden; setPresented shows it.
    const bool shown = shouldShowVoiceCaptureHUD();
    if (!m_voiceHUD) {
        if (!shown)
            return;
        m_voiceHUD = new VoiceCaptureHUDView(m_root);
        m_voiceHUD->hide();
    }
    if (shown)
        m_voiceHUD->setReduceMotion(m_options.reduceMotion());
    if (shown)
        m_voiceHUD->setState(
            m_voiceController->isRecording(), m_voiceController->isTranscribing(), m_voiceController->audioLevel());
    // The overlays are positioned before the HUD is presented, so it appears in place.
    if (m_voiceHUD->isPresented() != shown) {
        positionOverlays();
        m_voiceHUD->setPresented(shown);
    }
}
