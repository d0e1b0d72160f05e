#pragma once

#include "core/model/BL_Workspace.h"

#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class AppState;
class MainWindowState;
class QToolButton;
class TerminalSection;

// What the getting-started page asks of its window.
struct GettingStartedPageHost
{
    // Copies a command and marks it copied for a while.
    std::function<void(const QString &)> copyCommand;
    // The command marked copied now, if any.
    std::function<std::optional<QString>()> copiedCommand;
    // The chosen workspace's terminal panel (its embedded terminal, or the
    // process-backed command line with the reason).
    std::function<QWidget *(const BL_Workspace &, QWidget *parent)> makeWorkspaceTerminal;
    // A plain web view of an address, for the page without a workspace.
    std::function<QWidget *(const QString &url, QWidget *parent)> makeDocumentationView;
};

// The getting-started page: the four setup commands with a copy button each,
// the agent tool's documentation beside them, and below a terminal: the
// chosen workspace's panel, or a terminal of its own in the home folder.
class GettingStartedPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GettingStartedPage)

public:
    static inline const QString kSessionKey = QStringLiteral("getting-started-global-terminal");
    static inline const QString kDocumentationURL = QStringLiteral("https://docs.brimlock.ai/start/getting-started");
    static constexpr double maximumTerminalHeight = 1200;

    GettingStartedPage(
        AppState &appState, MainWindowState &windowState, GettingStartedPageHost host, QWidget *parent = nullptr);
    ~GettingStartedPage() override;

    // The workspace the page is for: the active one, else the first of the
    // selected team; none when that id names no workspace.
    static std::optional<BL_Workspace> chosenWorkspace(const AppState &appState);
    static std::optional<QUuid> chosenWorkspaceID(const AppState &appState)
    {
        const auto workspace = chosenWorkspace(appState);
        return workspace ? std::optional<QUuid>(workspace->id) : std::nullopt;
    }
    std::optional<QUuid> shownWorkspaceID() const { return m_workspaceID; }
    TerminalSection *standaloneTerminal() const { return m_standalone; }
    // Shows which command is marked copied.
    void refreshCopiedMarks();
    // Follows the workspace terminal's state: its tabs, or a failure that
    // turns it into the process-backed command line.
    void refreshTerminal();
    QWidget *workspaceTerminal() const { return m_workspaceTerminal; }

private:
    QWidget *makeCommandPanel();

    AppState &m_appState;
    MainWindowState &m_windowState;
    GettingStartedPageHost m_host;
    std::optional<QUuid> m_workspaceID;
    QList<QToolButton *> m_copyButtons;
    TerminalSection *m_standalone = nullptr;
    std::optional<BL_Workspace> m_workspace;
    QWidget *m_workspaceTerminal = nullptr;
    bool m_terminalIsEmbedded = false;
    class QVBoxLayout *m_column = nullptr;
};
