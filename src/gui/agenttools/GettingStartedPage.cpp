/*
 * Builds the getting-started page: a header, a row with the numbered setup commands beside a
 * documentation view, and a terminal at the bottom. The constructor picks the workspace once
 * through chosenWorkspace. With a workspace, the documentation is a project browser sidebar for it
 * and the terminal comes from refreshTerminal. Without one, the host's documentation factory is
 * used, and a standalone TerminalSection in the home folder writes its height and failure message
 * back into MainWindowState. Each copy button calls the host's copyCommand and then
 * refreshCopiedMarks, which asks the host which command is copied and updates every button's icon
 * and "copied" property.
 */
#include "gui/agenttools/GettingStartedPage.h"

#include "core/common/Logging.h"
#include "core/state/AppState.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/browser/ProjectBrowserSidebarView.h"
#include "gui/common/MainWindowState.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"

#include <QDir>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace AgentToolWidgets;

GettingStartedPage::GettingStartedPage(
    AppState &appState, MainWindowState &windowState, GettingStartedPageHost host, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState), m_host(std::move(host))
{
    setObjectName(QStringLiteral("gettingStartedPage"));
    // m_column is kept so refreshTerminal can later remove the workspace terminal from this column
    // and append a replacement at the bottom.
    auto *column = new QVBoxLayout(this);
    m_column = column;
    column->setContentsMargins(0, 10, 0, 4);
    column->setSpacing(10);

    auto *header = new QVBoxLayout();
    header->setContentsMargins(16, 0, 16, 0);
    header->setSpacing(3);
    header->addWidget(label(QStringLiteral("Getting Started"), QStringLiteral("title"), this));
    header->addWidget(label(QStringLiteral("Main Node: If Brimlock is not already installed, run these steps to "
                                           "install it, set your PATH, and complete onboarding in the embedded CLI."),
        QStringLiteral("caption"), this));
    column->addLayout(header);

    // The workspace is chosen only here, so a later change of the active project does not rebuild
    // the page; shownWorkspaceID keeps reporting this choice.
    const std::optional<BL_Workspace> workspace = chosenWorkspace(appState);
    if (workspace)
        m_workspaceID = workspace->id;

    auto *row = new QHBoxLayout();
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    row->addWidget(makeCommandPanel(), 0);
    QWidget *documentation = nullptr;
    if (workspace) {
        ProjectBrowserSidebarArguments arguments;
        arguments.projectID = workspace->id;
        arguments.webViewPurpose = WebViewPurpose::gettingStarted;
        arguments.initialURLString = kDocumentationURL;
        // A project with no entry in the token map starts with token 0.
        arguments.refreshToken = appState.browserRefreshTokenByProjectID().value(workspace->id, 0);
        arguments.focusAddressBarToken = 0;
        arguments.isVisible = true;
        // The sidebar is shown as always visible and the page does not follow its navigation, so
        // both callbacks do nothing.
        arguments.setVisible = [](bool) {};
        arguments.onURLChange = [](const QString &) {};
        documentation = new ProjectBrowserSidebarView(arguments, this);
    } else if (m_host.makeDocumentationView) {
        documentation = m_host.makeDocumentationView(kDocumentationURL, this);
    }
    if (documentation) {
        documentation->setObjectName(QStringLiteral("gettingStartedDocumentation"));
        documentation->setMinimumHeight(360);
        documentation->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Stretch 1 against the command panel's 0 gives the documentation all the width the panel,
        // held between 300 and 420, leaves over.
        row->addWidget(documentation, 1);
    } else {
        row->addStretch(1);
    }
    // The row gets stretch 1 in the column, so it absorbs extra page height while the terminal
    // below keeps the height it asks for.
    column->addLayout(row, 1);

    // m_workspace is set only in this branch, so refreshTerminal returns at once on a page built
    // without a workspace.
    if (workspace) {
        m_workspace = workspace;
        refreshTerminal();
    } else {
        TerminalSection::Options options;
        options.sessionKey = kSessionKey;
        options.workingDirectory = QDir::homePath();
        options.height = windowState.standaloneCommandLineHeight;
        options.maximumHeight = maximumTerminalHeight;
        // The height lives as long as the window, the failure too.
        MainWindowState *state = &windowState;
        // Each resize is written straight into the window state, so a page built later starts at
        // the last height, which is read back a few lines above.
        options.heightChanged = [state](double height) { state->standaloneCommandLineHeight = height; };
        // A failure recorded earlier is passed in, so a rebuilt page starts in the failed state;
        // the next callback records any new failure in the same field.
        options.runtimeError = windowState.standaloneGhosttyRuntimeError;
        options.failed = [state](const QString &message) { state->standaloneGhosttyRuntimeError = message; };
        options.commandLineLook = true;
        m_standalone = new TerminalSection(std::move(options), this);
        auto *wrapper = new QHBoxLayout();
        wrapper->setContentsMargins(16, 0, 16, 0);
        wrapper->addWidget(m_standalone);
        column->addLayout(wrapper);
    }
    // Called once at construction so that a command copied before the page existed already shows
    // its checkmark.
    refreshCopiedMarks();
    qCDebug(lcAgentTools) << "getting-started page shown with" << m_copyButtons.size() << "commands and"
                          << (workspace ? "the workspace's terminal" : "a terminal of its own");
}

GettingStartedPage::~GettingStartedPage() = default;

void GettingStartedPage::refreshTerminal()
{
    if (!m_workspace)
        return;
    // The embedded panel is used only when the resolver offers the embedded library and no runtime
    // error is recorded for this workspace; a recorded error switches to the host-made terminal.
    const bool embedded = EmbeddedTerminalBackendResolver::shared().usesEmbeddedLibrary()
        && !m_windowState.ghosttyRuntimeErrorByProjectID().contains(m_workspace->id);
    // The existing terminal is replaced only when its kind no longer matches. A terminal of the
    // same kind is kept, so repeated calls reuse it. deleteLater defers destruction to the event
    // loop.
    if (m_workspaceTerminal && embedded != m_terminalIsEmbedded) {
        m_column->removeWidget(m_workspaceTerminal);
        m_workspaceTerminal->hide();
        m_workspaceTerminal->deleteLater();
        m_workspaceTerminal = nullptr;
    }
    if (!m_workspaceTerminal) {
        m_terminalIsEmbedded = embedded;
        if (embedded)
            m_workspaceTerminal = new EmbeddedTerminalPanel(m_appState, m_windowState, this);
        else if (m_host.makeWorkspaceTerminal)
            m_workspaceTerminal = m_host.makeWorkspaceTerminal(*m_workspace, this);
        // When the terminal is not embedded and the host has no factory, the page shows no
        // terminal, and the next call tries again.
        if (!m_workspaceTerminal)
            return;
        m_workspaceTerminal->setProperty("workspaceID", m_workspace->id);
        m_column->addWidget(m_workspaceTerminal);
    }
    // Only the embedded panel is told the workspace, and it is told on every call; a host-made
    // terminal gets the workspace only when it is created.
    if (auto *panel = qobject_cast<EmbeddedTerminalPanel *>(m_workspaceTerminal))
        panel->setWorkspace(*m_workspace, false, std::nullopt, false);
}

std::optional<BL_Workspace> GettingStartedPage::chosenWorkspace(const AppState &appState)
{
    // The team's first workspace is used only when there is no active id. An active id that
    // matches no workspace gives nullopt rather than the team's first.
    std::optional<QUuid> id = appState.activeProjectID();
    if (!id) {
        const QList<BL_Workspace> visible = appState.projectsForSelectedTeam();
        if (!visible.isEmpty())
            id = visible.first().id;
    }
    if (!id)
        return std::nullopt;
    // The id is looked up in all projects, not only in the selected team's list.
    for (const BL_Workspace &workspace : appState.projects()) {
        if (workspace.id == *id)
            return workspace;
    }
    return std::nullopt;
}

QWidget *GettingStartedPage::makeCommandPanel()
{
    QFrame *panel = card(QStringLiteral("panel"), this);
    panel->setObjectName(QStringLiteral("gettingStartedCommands"));
    panel->setMinimumWidth(300);
    panel->setMaximumWidth(420);
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The steps scroll when the row is lower than they are: the first
    // command alone runs over many lines.
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    ScrollColumnOptions stepsOptions = listScrollOptions(10);
    stepsOptions.margins = QMargins(14, 12, 14, 12);
    const ScrollColumn steps = makeScrollColumn(panel, stepsOptions);
    panelLayout->addWidget(steps.area);
    QWidget *holder = steps.content;
    QVBoxLayout *column = steps.column;

    QFrame *note = card(QStringLiteral("box"), holder);
    auto *noteColumn = new QVBoxLayout(note);
    noteColumn->setContentsMargins(8, 8, 8, 8);
    noteColumn->setSpacing(6);
    noteColumn->addWidget(label(QStringLiteral("Client Node"), QStringLiteral("heading"), note));
    noteColumn->addWidget(
        label(QStringLiteral(
                  "Go to Settings -> Client Node selection -> Enter main node IP & token from main Brimlock node."),
            QStringLiteral("caption"), note));
    column->addWidget(note);
    column->addWidget(label(QStringLiteral("Main Node"), QStringLiteral("heading"), holder));

    const QStringList &commands = MainWindowState::gettingStartedCommands();
    const QStringList &descriptions = MainWindowState::gettingStartedStepDescriptions();
    // Descriptions are matched to commands by index. A command without a description simply has no
    // caption, so the two lists may differ in length without an out-of-range read.
    for (qsizetype i = 0; i < commands.size(); ++i) {
        QFrame *step = card(QStringLiteral("box"), holder);
        step->setObjectName(QStringLiteral("gettingStartedStep"));
        auto *stepColumn = new QVBoxLayout(step);
        stepColumn->setContentsMargins(8, 8, 8, 8);
        stepColumn->setSpacing(6);
        if (i < descriptions.size())
            stepColumn->addWidget(label(descriptions.at(i), QStringLiteral("caption"), step));
        auto *line = new QHBoxLayout();
        line->setSpacing(8);
        // Steps are numbered from 1: index 0 shows "1.".
        QLabel *number = label(QString::number(i + 1) + u'.', QStringLiteral("stepNumber"), step);
        number->setWordWrap(false);
        line->addWidget(number, 0, Qt::AlignTop);
        QLabel *command = label(commands.at(i), QStringLiteral("command"), step);
        command->setObjectName(QStringLiteral("gettingStartedCommand"));
        command->setWordWrap(true);
        command->setTextInteractionFlags(Qt::NoTextInteraction);
        // The Ignored horizontal policy lets a long command wrap to the panel's width instead of
        // widening the panel.
        command->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(command, 1);
        auto *copy = new QToolButton(step);
        copy->setObjectName(QStringLiteral("copyCommandButton"));
        copy->setAutoRaise(true);
        copy->setToolTip(QStringLiteral("Copy command"));
        // refreshCopiedMarks compares this stored text with the host's copied command, so two
        // steps with identical commands would both show as copied.
        copy->setProperty("command", commands.at(i));
        const QString text = commands.at(i);
        // The command is captured by value. The host's copyCommand is read at click time; without
        // one, nothing is copied, but the marks are still refreshed.
        connect(copy, &QToolButton::clicked, this, [this, text] {
            if (m_host.copyCommand)
                m_host.copyCommand(text);
            refreshCopiedMarks();
        });
        line->addWidget(copy, 0, Qt::AlignTop);
        m_copyButtons.append(copy);
        stepColumn->addLayout(line);
        column->addWidget(step);
    }
    // The stretch keeps the steps at the top when the panel is taller than they are.
    column->addStretch(1);
    return panel;
}

void GettingStartedPage::refreshCopiedMarks()
{
    // A host without copiedCommand marks nothing.
    const std::optional<QString> copied = m_host.copiedCommand ? m_host.copiedCommand() : std::nullopt;
    for (QToolButton *button : std::as_const(m_copyButtons)) {
        // Marking needs exact string equality with the button's stored command.
        const bool marked = copied && *copied == button->property("command").toString();
        button->setIcon(SymbolIcons::icon(marked ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc")));
        Style::setProperty(button, "copied", marked);
    }
}
