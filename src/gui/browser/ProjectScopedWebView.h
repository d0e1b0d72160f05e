#pragma once

#include "gui/browser/ProjectWebPage.h"

#include "core/browser/WebViewPurpose.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class ProjectWebViewRegistry;
class QLabel;
class QVBoxLayout;
class WebLoadFailureNotice;

// What the sidebar wants a tab's page to show.
struct ProjectScopedWebViewArguments
{
    QUuid projectID;
    QUuid tabID;
    WebViewPurpose purpose = WebViewPurpose::workspace;
    QString urlString;
    // Automatic refresh counter: a change reloads unless the page is one
    // that automatic refreshes leave alone.
    qint64 refreshToken = 0;
    // User refresh counter: a change always reloads.
    qint64 manualRefreshToken = 0;
    // Each finished navigation, with its final address.
    std::function<void(const QString &)> onNavigated;
};

// Puts the page of one tab on screen. One of these lives while its workspace
// and tab are the ones shown: it takes the tab's page from the registry, loads
// the tab's address when the page shows another one, turns the counters into
// reloads and reports finished navigations. A load that fails or times out
// leaves an explanation with the address and a way to try again. When it
// goes, a cached page stays alive off screen.
//
// The first page of a run starts the web engine, which takes a moment: the
// page area says so, and the page is built once that has been drawn.
class ProjectScopedWebView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProjectScopedWebView)

public:
    ProjectScopedWebView(
        ProjectWebViewRegistry &registry, ProjectScopedWebViewArguments arguments, QWidget *parent = nullptr);
    ~ProjectScopedWebView() override;

    // New values of the same identity (workspace and tab stay).
    void update(const ProjectScopedWebViewArguments &arguments);

    // Null while the engine starts, or when no page could be built.
    ProjectWebPage *page() const { return m_page; }
    bool isStarting() const { return m_starting != nullptr; }

private:
    void attachPage();
    void applyUpdate();
    void showFailure();
    QWidget *buildStartingNotice();

    ProjectWebViewRegistry &m_registry;
    ProjectScopedWebViewArguments m_arguments;
    QVBoxLayout *m_layout = nullptr;
    QPointer<ProjectWebPage> m_page;
    qint64 m_lastRefreshToken = 0;
    qint64 m_lastManualRefreshToken = 0;
    QWidget *m_starting = nullptr;
    QLabel *m_unavailable = nullptr;
    WebLoadFailureNotice *m_failure = nullptr;
};
