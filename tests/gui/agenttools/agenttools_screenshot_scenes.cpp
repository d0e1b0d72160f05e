// Puts the real main window on one of the agent-tool pages with sample data
// for a screenshot:
//   agenttools_screenshot_scenes <scene>
// with scene one of: health, models, agents, config, getting-started,
// getting-started-standalone. Prints
// "ready" once the page is on screen and runs until killed. Run under
// xvfb-run with a temporary HOME (docs/screenshots/take-agenttools-screenshots).
#include "../shell/ShellFixture.h"
#include "core/agenttools/BrimlockConfigViewModel.h"
#include "core/agenttools/ModelsSidebarViewModel.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/agenttools/AgentsPage.h"
#include "gui/agenttools/BrimlockConfigPage.h"
#include "gui/agenttools/HealthPage.h"
#include "gui/agenttools/ModelsPage.h"
#include "gui/shell/WindowSetup.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Creates any missing parent folders first so nested paths work, then overwrites the file.
void put(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Without an argument the health scene is shown; any unrecognised name falls through to the
    // getting-started page.
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("health");
    qputenv("SHELL", "/bin/zsh");
    // Our own terminal library sits beside this program.
    EmbeddedTerminalBackendResolver::shared().overrideForTesting(
        EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
    ShellFixture fixture;
    // QDir::homePath follows HOME, so under a temporary HOME these files never touch a real
    // configuration.
    const QString tool = QDir::homePath() + QStringLiteral("/.brimlock");

    // The agents' workspaces and configuration.
    put(tool + QStringLiteral("/workspace/SOUL.md"), "# Soul\n\nCalm, careful and brief.\n");
    put(tool + QStringLiteral("/workspace/MEMORY.md"),
        "# Memory\n\n- The shop's build runs with `npm run build`.\n- Releases go out on Thursdays.\n"
        "- Ask before touching the payment module.\n");
    put(tool + QStringLiteral("/workspace/AGENTS.md"), "# Agents\n\ncoder, reviewer\n");
    put(tool + QStringLiteral("/workspace/memory/2026-03-02.md"), "# 2026-03-02\n\nMoved the cart to the new API.\n");
    put(tool + QStringLiteral("/workspace/memory/customers.md"), "# customers\n\n");
    put(tool + QStringLiteral("/workspace-coder/SOUL.md"), "# Coder\n");
    // Two agents are listed, and the second points at the workspace-coder folder written above.
    // The mixed-case Logging key is expanded by that exact name in the config scene.
    put(tool + QStringLiteral("/brimlock.json"),
        "{\"agents\": {\"defaults\": {\"model\": \"gpt-5-codex\", \"maxConcurrent\": 4, \"sandbox\": true},"
        " \"list\": [{\"id\": \"main\"}, {\"id\": \"coder\", \"workspace\": \"~/.brimlock/workspace-coder\"}]},"
        " \"gateway\": {\"port\": 18789, \"bind\": \"loopback\", \"auth\": {\"mode\": \"token\"}},"
        " \"Logging\": {\"level\": \"info\", \"redact\": false, \"file\": null}, \"version\": 3}");

    // The usage tool's answer.
    const QString bin = tool + QStringLiteral("/bin/codexbar");
    QDir().mkpath(QFileInfo(bin).path());
    QFile::copy(TestSupport::fixturesPath(QStringLiteral("codexbar/codexbar")), bin);
    // The owner execute bit is added explicitly so the copied program can run whatever permissions
    // the fixture file carries.
    QFile::setPermissions(bin, QFile::permissions(bin) | QFileDevice::ExeOwner);
    // The scenario folder lives until main returns, which is after exec, so it outlasts the whole
    // run. Its path is exported before the window opens, and scenario.json holds two providers'
    // usage figures.
    QTemporaryDir scenario;
    qputenv("CODEXBAR_STANDIN_DIR", scenario.path().toUtf8());
    put(scenario.filePath(QStringLiteral("scenario.json")),
        "{\"stdout_json\": ["
        "{\"provider\": \"codex\", \"usage\": {\"primary\": {\"usedPercent\": 37.5, \"resetDescription\": \"in 3 "
        "hours\"}, \"secondary\": {\"usedPercent\": 84}, \"updatedAt\": \"2026-03-04T10:20:30Z\"},"
        " \"openaiDashboard\": {\"creditsRemaining\": 412.5, \"usageBreakdown\": [{\"day\": \"2026-03-01\", "
        "\"totalCreditsUsed\": 12.25}, {\"day\": \"2026-03-03\", \"totalCreditsUsed\": 30}]}},"
        "{\"provider\": \"codex-team\", \"usage\": {\"primary\": {\"usedPercent\": 88}, \"secondary\": "
        "{\"usedPercent\": 65}, \"updatedAt\": \"2026-03-04T10:20:30Z\"}}]}");

    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    MainWindowState &state = window.state();
    // Each wait allows up to 60 s for the first health and model fetch, so pages show data rather
    // than a loading state. The results are ignored, so a timeout still shows the scene.
    TestSupport::waitUntil([&] { return fixture.appState->prefetchedHealthLastUpdated().has_value(); }, 60000);
    TestSupport::waitUntil([&] { return fixture.appState->prefetchedModelLastUpdated().has_value(); }, 60000);

    using Kind = SidebarSelection::Kind;
    if (scene == QStringLiteral("health")) {
        state.setSidebarSelection(SidebarSelection::page(Kind::health));
    } else if (scene == QStringLiteral("models")) {
        state.setSidebarSelection(SidebarSelection::page(Kind::models));
    } else if (scene == QStringLiteral("agents")) {
        state.setSidebarSelection(SidebarSelection::page(Kind::agents));
        // Settling lets the page widget be created before it is cast; if it is not an AgentsPage,
        // the extra steps are skipped.
        ShellFixture::settle();
        // A memory note added, not written yet: its orange row, the
        // Create File button and the status line.
        if (auto *page = qobject_cast<AgentsPage *>(window.widgetPageContent())) {
            // The first wait lets loading finish before the entry is added; the second lets the
            // new row and status line update.
            TestSupport::waitUntil([&] { return !page->model().hasPendingWork(); });
            page->model().setNewMemoryFileName(QStringLiteral("ideas"));
            page->model().addMemoryFileEntry();
            TestSupport::waitUntil([&] { return !page->model().hasPendingWork(); });
        }
    } else if (scene == QStringLiteral("config")) {
        state.setSidebarSelection(SidebarSelection::page(Kind::brimlockConfig));
        ShellFixture::settle();
        if (auto *page = qobject_cast<BrimlockConfigPage *>(window.widgetPageContent())) {
            TestSupport::waitUntil(
                [&] { return page->model().phase() == BrimlockConfigViewModel::Phase::loaded; }, 10000);
            // Settling lets the tree rows be built. Each path then scans every row and expands the
            // matching ones, opening four nodes in all.
            ShellFixture::settle();
            for (const QString &path : {QStringLiteral("root.agents"), QStringLiteral("root.agents.defaults"),
                     QStringLiteral("root.gateway"), QStringLiteral("root.Logging")}) {
                for (JSONTreeNodeView *row : page->findChildren<JSONTreeNodeView *>())
                    if (row->path() == path)
                        row->setExpanded(true);
            }
        }
    } else if (scene == QStringLiteral("getting-started-standalone")) {
        // No workspace: the documentation in a plain web view and a terminal
        // of the page's own in the home folder.
        for (const BL_Workspace &workspace : fixture.appState->projects())
            fixture.appState->removeProject(workspace.id);
        ShellFixture::settle();
        state.setSidebarSelection(SidebarSelection::page(Kind::gettingStarted));
    } else {
        state.setSidebarSelection(SidebarSelection::page(Kind::gettingStarted));
    }
    ShellFixture::settle();
    // The predicate is never true, so this always waits the full 1.5 s, giving painting time to
    // finish before "ready" is printed.
    TestSupport::waitUntil([] { return false; }, 1500);
    std::puts("ready");
    // Flushing makes "ready" reach a reader at once even when stdout is a pipe and therefore fully
    // buffered.
    std::fflush(stdout);
    // The event loop keeps the window on screen until the process is killed.
    return application.exec();
}
