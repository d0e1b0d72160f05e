/*
 * Drives the agent-tool pages of the shell window through a ShellFixture. Each test picks a
 * sidebar entry, lets the event loop settle, then checks the page widget by object name and
 * through its view model. Helpers write files under QDir::homePath(), read them back, and fetch
 * the current page cast to its type. The agents page does its file work in the background, so
 * every action on it is followed by settled() before anything is checked. Some tests build widgets
 * on their own, without a window: usage bars, a resize grip, a health card and a health page over
 * a fresh AppState.
 */
#include "../shell/ShellFixture.h"
#include "core/agenttools/AgentsSidebarViewModel.h"
#include "core/agenttools/BrimlockConfigViewModel.h"
#include "core/agenttools/ModelsSidebarViewModel.h"
#include "core/agenttools/SystemHealthViewModel.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/agenttools/AgentsPage.h"
#include "gui/agenttools/BrimlockConfigPage.h"
#include "gui/agenttools/GettingStartedPage.h"
#include "gui/agenttools/HealthPage.h"
#include "gui/agenttools/ModelsPage.h"
#include "gui/common/DarkAppearance.h"

#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

// Registering these enums as metatypes lets QTest::addColumn and QFETCH carry them in data rows.
Q_DECLARE_METATYPE(SidebarSelection::Kind)
Q_DECLARE_METATYPE(UsageBar::Tone)

namespace {

using Kind = SidebarSelection::Kind;

// Writes content to a path relative to the home folder, creating any missing parent folders first.
// A QVERIFY here only returns from this helper: a failed open records the failure, but the calling
// test carries on.
void put(const QString &relativePath, const QByteArray &content)
{
    const QString path = QDir::homePath() + u'/' + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    // An unreadable file gives a marker value rather than an empty array, so a QCOMPARE against
    // the expected contents fails with a readable difference.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Sets the selection and settles so the window builds the page. qobject_cast gives nullptr when
// the content is missing or of another type, which is why callers QVERIFY the result.
template<typename Page> Page *openPage(ShellFixture &shell, Kind kind)
{
    shell.state().setSidebarSelection(SidebarSelection::page(kind));
    ShellFixture::settle();
    return qobject_cast<Page *>(shell.window->widgetPageContent());
}

// The agents page's file work runs in the background.
bool settled(AgentsPage *page)
{
    // Polls until the model has no pending work, then settles so the widgets also show the
    // finished work. Returns whether the wait succeeded before it timed out.
    const bool done = TestSupport::waitUntil([&] { return !page->model().hasPendingWork(); });
    ShellFixture::settle();
    return done;
}

QPushButton *button(QWidget *page, const char *name)
{
    // On a miss, a warning names the button, because the caller would otherwise pass a null
    // pointer to mouseClick with no hint of which one was missing.
    auto *found = page->findChild<QPushButton *>(QLatin1String(name));
    if (!found)
        qWarning("no button %s", name);
    return found;
}

} // namespace

class AgentToolPagesTest final : public QObject
{
    Q_OBJECT

private slots:
    void eachPageIsMadeWhenSelectedAndGoesWhenLeft_data()
    {
        // Each row pairs a sidebar kind with the objectName its page widget must carry.
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("objectName");
        QTest::newRow("health") << Kind::health << "healthPage";
        QTest::newRow("models") << Kind::models << "modelsPage";
        QTest::newRow("agents") << Kind::agents << "agentsPage";
        QTest::newRow("config") << Kind::brimlockConfig << "brimlockConfigPage";
        QTest::newRow("getting started") << Kind::gettingStarted << "gettingStartedPage";
    }

    void eachPageIsMadeWhenSelectedAndGoesWhenLeft()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, objectName);
        ShellFixture shell;
        shell.open();
        shell.state().setSidebarSelection(SidebarSelection::page(kind));
        ShellFixture::settle();
        // A QPointer lets the test see when the page is destroyed after leaving, without holding a
        // dangling pointer.
        QPointer<QWidget> page = shell.window->widgetPageContent();
        QVERIFY(page);
        QCOMPARE(page->objectName(), objectName);
        QVERIFY(page->isVisible());
        // Another entry drops the page; coming back makes a fresh one.
        const Kind other = kind == Kind::health ? Kind::models : Kind::health;
        // When the tested kind is health, the other page is models, so the selection always really
        // changes.
        shell.state().setSidebarSelection(SidebarSelection::page(other));
        // The page may be destroyed some time after the selection changes, so the test polls until
        // the QPointer turns null.
        QVERIFY(TestSupport::waitUntil([&] { return page.isNull(); }));
        shell.state().setSidebarSelection(SidebarSelection::page(kind));
        ShellFixture::settle();
        QVERIFY(shell.window->widgetPageContent());
        QCOMPARE(shell.window->widgetPageContent()->objectName(), objectName);
    }

    void agentsPaneCreatesAMemoryNoteAndSavesAnEdit()
    {
        ShellFixture shell;
        // Only SOUL.md exists on disk before the window opens, yet the page still starts with
        // MEMORY.md selected.
        put(QStringLiteral(".brimlock/workspace/SOUL.md"), "# soul\n");
        shell.open();
        auto *page = openPage<AgentsPage>(shell, Kind::agents);
        QVERIFY(page);
        QVERIFY(settled(page));
        QCOMPARE(page->model().selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));

        auto *name = page->findChild<QLineEdit *>(QStringLiteral("newMemoryFileName"));
        // Adding a name clears the field and sets kAddedEntry, but no file is written yet: the
        // create button appears for the new entry and disappears once the file exists.
        QTest::keyClicks(name, QStringLiteral("plans"));
        QTest::mouseClick(button(page, "addMemoryFileButton"), Qt::LeftButton);
        QVERIFY(settled(page));
        QCOMPARE(page->model().statusMessage(), AgentsSidebarViewModel::kAddedEntry);
        QCOMPARE(name->text(), QString());
        QPushButton *create = button(page, "createMemoryFileButton");
        QVERIFY(create->isVisible());
        QTest::mouseClick(create, Qt::LeftButton);
        QVERIFY(settled(page));
        const QString note = QDir::homePath() + QStringLiteral("/.brimlock/workspace/memory/plans.md");
        // The note takes the typed name under memory/, with a "# plans" heading followed by a
        // blank line.
        QCOMPARE(read(note), QByteArray("# plans\n\n"));
        QVERIFY(!create->isVisible());

        auto *editor = page->findChild<QPlainTextEdit *>(QStringLiteral("agentFileEditor"));
        QCOMPARE(editor->toPlainText(), QStringLiteral("# plans\n\n"));
        // Moving the cursor to the end makes the typed text follow the heading that the template
        // wrote.
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("Ship it"));
        // insertPlainText skips key events as a paste does, and the non-ASCII dash checks that the
        // saved bytes are UTF-8.
        editor->insertPlainText(QStringLiteral(" — soon")); // as pasted
        QTest::mouseClick(button(page, "saveAgentFileButton"), Qt::LeftButton);
        QVERIFY(settled(page));
        QCOMPARE(read(note), QStringLiteral("# plans\n\nShip it — soon").toUtf8());
        QCOMPARE(page->model().statusMessage(), AgentsSidebarViewModel::kSavedChanges);
    }

    void modelsPaneShowsTheProvidersWithColouredBars()
    {
        ShellFixture shell;
        // Installs the fixture program at ~/.brimlock/bin/codexbar with owner execute permission,
        // then gives it a scenario through CODEXBAR_STANDIN_DIR.
        const QString bin = QDir::homePath() + QStringLiteral("/.brimlock/bin/codexbar");
        QDir().mkpath(QFileInfo(bin).path());
        QVERIFY(QFile::copy(TestSupport::fixturesPath(QStringLiteral("codexbar/codexbar")), bin));
        QFile::setPermissions(bin, QFile::permissions(bin) | QFileDevice::ExeOwner);
        QTemporaryDir scenario;
        qputenv("CODEXBAR_STANDIN_DIR", scenario.path().toUtf8());
        // Remaining 20 (red), 50.01 (green); monthly remaining 50 (yellow).
        QFile scenarioFile(scenario.filePath(QStringLiteral("scenario.json")));
        QVERIFY(scenarioFile.open(QIODevice::WriteOnly));
        // Each provider reports usedPercent, and the bars show what remains: 80 used shows as
        // 80.00% and leaves 20, 49.99 used leaves 50.01, and the secondary 50 leaves 50.
        scenarioFile.write(
            "{\"stdout_json\": ["
            "                {\"provider\": \"codex\", \"usage\": {\"primary\": {\"usedPercent\": 80}, \"secondary\": "
            "{\"usedPercent\": 50}}},"
            "                {\"provider\": \"openai\", \"usage\": {\"primary\": {\"usedPercent\": 49.99}}}]}");
        scenarioFile.close();
        shell.open();
        auto *page = openPage<ModelsPage>(shell, Kind::models);
        QVERIFY(page);
        // The timeout is long because the usage comes from running an external program.
        QVERIFY(TestSupport::waitUntil([&] { return page->model().usage().has_value(); }, 20000));
        ShellFixture::settle();

        QHash<QString, UsageBar::Tone> tones;
        for (UsageBar *bar : page->findChildren<UsageBar *>()) {
            // The provider name sits on the bar's grandparent widget, and the caption on the bar
            // itself. The keys look like "codex/Monthly Remaining", so changing how the bar is
            // nested breaks this lookup.
            const QString provider = bar->parentWidget()->parentWidget()->property("provider").toString();
            tones.insert(provider + u'/' + bar->property("caption").toString(), bar->tone());
        }
        QCOMPARE(tones.value(QStringLiteral("codex/Current Session Remaining")), UsageBar::Tone::low);
        QCOMPARE(tones.value(QStringLiteral("codex/Monthly Remaining")), UsageBar::Tone::medium);
        QCOMPARE(tones.value(QStringLiteral("openai/Current Session Remaining")), UsageBar::Tone::high);
        // Exactly three bars: two for codex, and one for openai, whose usage has no secondary
        // entry and so no monthly bar.
        QCOMPARE(tones.size(), 3);
        QStringList values;
        for (QLabel *value : page->findChildren<QLabel *>(QStringLiteral("usageValue")))
            values.append(value->text());
        // On failure, all value labels are printed joined by '|'.
        QVERIFY2(values.contains(QStringLiteral("50.01%")), qPrintable(values.join(u'|')));
        QVERIFY(values.contains(QStringLiteral("80.00%")));
        qunsetenv("CODEXBAR_STANDIN_DIR");
    }

    void bandsOfTheBars_data()
    {
        // The rows fix the band edges: up to 20 is low, above 20 up to 50 is medium, above 50 is
        // high. Values outside 0 to 100 are clamped before they are shown, and NaN shows as 0.00
        // and is low.
        QTest::addColumn<double>("percent");
        QTest::addColumn<UsageBar::Tone>("tone");
        QTest::addColumn<QString>("shown");
        QTest::newRow("20") << 20.0 << UsageBar::Tone::low << "20.00";
        QTest::newRow("20.01") << 20.01 << UsageBar::Tone::medium << "20.01";
        QTest::newRow("50") << 50.0 << UsageBar::Tone::medium << "50.00";
        QTest::newRow("50.01") << 50.01 << UsageBar::Tone::high << "50.01";
        QTest::newRow("130") << 130.0 << UsageBar::Tone::high << "100.00";
        QTest::newRow("-5") << -5.0 << UsageBar::Tone::low << "0.00";
        QTest::newRow("not a number") << std::nan("") << UsageBar::Tone::low << "0.00";
    }

    void bandsOfTheBars()
    {
        QFETCH(double, percent);
        QFETCH(UsageBar::Tone, tone);
        QFETCH(QString, shown);
        // A point in every locale.
        const QLocale saved;
        // German uses a decimal comma, so expecting "20.01" checks that decimal() formats with a
        // point whatever the default locale is.
        QLocale::setDefault(QLocale(QLocale::German));
        QCOMPARE(UsageBar::decimal(UsageBar::clamped(percent)), shown);
        QLocale::setDefault(saved);
        // The tone comes from the raw constructor input: -5 and NaN land in low, and 130 lands in
        // high.
        QCOMPARE(UsageBar(percent).tone(), tone);
    }

    void terminalResizeClamps_data()
    {
        // Each drag starts from the height the previous drag left. In the health row, -2000 raises
        // the height to the 1000 cap, +100 lowers it to 900, and +5000 clamps it to the 240
        // minimum.
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<QList<int>>("drags"); // vertical distance of each drag
        QTest::addColumn<QList<double>>("heights"); // after each drag
        QTest::newRow("health: up to 1000, down to 240, each drag from the current height")
            << HealthPage::defaultTerminalHeight << HealthPage::maximumTerminalHeight << QList<int> {-2000, 100, 5000}
            << QList<double> {1000, 900, 240};
        // The getting-started start height is read from a fresh MainWindowState built over a
        // MemorySettingsStore. There, -5000 reaches the 1200 cap and +60 gives 1140.
        MemorySettingsStore settings;
        QTest::newRow("getting started: up to 1200")
            << MainWindowState(settings).standaloneCommandLineHeight << GettingStartedPage::maximumTerminalHeight
            << QList<int> {-5000, 60} << QList<double> {1200, 1140};
    }

    void terminalResizeClamps()
    {
        QFETCH(double, start);
        QFETCH(double, maximum);
        QFETCH(QList<int>, drags);
        QFETCH(QList<double>, heights);
        // The grip's callbacks read and write this local variable, so the only effect of a drag is
        // on it.
        double height = start;
        QWidget holder;
        holder.resize(200, 200);
        // The lower bound comes from TerminalSection, and the upper bound comes from the data row.
        auto *grip = new ResizeGrip(TerminalSection::minimumTerminalHeight, maximum, &holder);
        // The grip is 14 px tall at y 90, so the press point at y 7 lies on its middle row.
        grip->setGeometry(0, 90, 200, 14);
        grip->currentHeight = [&] { return height; };
        grip->setHeight = [&](double value) { height = value; };
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        for (qsizetype i = 0; i < drags.size(); ++i) {
            // Every drag starts at the same point inside the grip, so each change depends only on
            // the drag's distance and on the current height.
            const QPoint from(100, 7);
            QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, from);
            // Dragging up makes the terminal taller, in steps like a hand.
            for (int step = 1; step <= 4; ++step)
                QTest::mouseMove(grip, from + QPoint(0, drags.at(i) * step / 4));
            QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, from + QPoint(0, drags.at(i)));
            // The height is compared only after the release at the full distance.
            QCOMPARE(height, heights.at(i));
        }
    }

    void copyButtonsPutTheExactCommandOnTheClipboard()
    {
        ShellFixture shell;
        shell.open();
        auto *page = openPage<GettingStartedPage>(shell, Kind::gettingStarted);
        QVERIFY(page);
        // The buttons share one object name. Index i is taken to match command i in
        // gettingStartedCommands().
        const QList<QToolButton *> buttons = page->findChildren<QToolButton *>(QStringLiteral("copyCommandButton"));
        QCOMPARE(buttons.size(), 4);
        const QStringList &commands = MainWindowState::gettingStartedCommands();
        // The first command's length is pinned, so any change to its text shows up here.
        QCOMPARE(commands.first().size(), 404);
        // The second button is clicked before the first, so the check mark has to move to the most
        // recent click.
        QTest::mouseClick(buttons.at(1), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), commands.at(1));
        QTest::mouseClick(buttons.at(0), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), commands.at(0));
        // One check mark, on the last copied step; it goes after a while.
        QCOMPARE(buttons.at(0)->property("copied").toBool(), true);
        QCOMPARE(buttons.at(1)->property("copied").toBool(), false);
        // The mark clears on a timer, and the wait allows up to 15 s for it.
        QVERIFY(TestSupport::waitUntil([&] { return !buttons.at(0)->property("copied").toBool(); }, 15000));

        // A value row of the configuration copies its value without quotes;
        // its mark ends when the wait does.
        put(QStringLiteral(".brimlock/brimlock.json"),
            "{\"name\": \"atlas \\\"one\\\"\", \"port\": 8080, \"on\": true, \"big\": 12345678901234567890}");
        auto *config = openPage<BrimlockConfigPage>(shell, Kind::brimlockConfig);
        QVERIFY(config);
        // The configuration page loads the file asynchronously, so its rows exist only once the
        // phase reaches loaded.
        QVERIFY(
            TestSupport::waitUntil([&] { return config->model().phase() == BrimlockConfigViewModel::Phase::loaded; }));
        ShellFixture::settle();
        JSONTreeNodeView *row = nullptr;
        // The row for the top-level "name" key has the path root.name. If several rows matched,
        // the last one would win.
        for (JSONTreeNodeView *candidate : config->findChildren<JSONTreeNodeView *>())
            if (candidate->path() == QStringLiteral("root.name"))
                row = candidate;
        QVERIFY(row);
        std::function<void()> endWait;
        // Replaces the feedback timer: the scheduler records the delay, keeps the done callback so
        // the test can end the "Copied" state itself, and returns a function that does nothing.
        row->copyFeedback()->setScheduler([&](int ms, std::function<void()> done) {
            // QCOMPARE returns from the function it sits in, so it is wrapped in a void lambda;
            // the scheduler lambda itself must return a std::function.
            [&] { QCOMPARE(ms, 1200); }();
            endWait = std::move(done);
            return std::function<void()>([] {});
        });
        QTest::mouseClick(row->copyButton(), Qt::LeftButton);
        // The copied text is the string's value with its escapes resolved and no surrounding
        // quotes.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("atlas \"one\""));
        QCOMPARE(row->copyButton()->toolTip(), QStringLiteral("Copied"));
        // Calling the kept callback stands for the 1200 ms delay running out, and the tooltip goes
        // back.
        endWait();
        QCOMPARE(row->copyButton()->toolTip(), QStringLiteral("Copy value"));
        // Every row except root has a copy button.
        for (JSONTreeNodeView *candidate : config->findChildren<JSONTreeNodeView *>())
            QCOMPARE(candidate->copyButton() == nullptr, candidate->path() == QStringLiteral("root"));
        // An integer beyond 64 bits copies as the file holds it.
        for (JSONTreeNodeView *candidate : config->findChildren<JSONTreeNodeView *>())
            if (candidate->path() == QStringLiteral("root.big"))
                row = candidate;
        // If no root.big row were found, row would still point at root.name; this comparison
        // catches that case.
        QCOMPARE(row->path(), QStringLiteral("root.big"));
        QTest::mouseClick(row->copyButton(), Qt::LeftButton);
        // 12345678901234567890 is larger than qint64's maximum, 9223372036854775807, and too large
        // for a double to hold exactly. The clipboard gets the digits exactly as written in the
        // file.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("12345678901234567890"));
    }

    // A card's output is as tall as its lines: no needless vertical scroll
    // bar, a sideways one for long lines, and at most 170 high.
    void healthOutputFitsItsLines_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("fits");
        // In the third row the 400 x's run on from "five", so only the last line is too wide; that
        // calls for a sideways scroll bar but no vertical one.
        const QString five = QStringLiteral("one\ntwo\nthree\nfour\nfive");
        QTest::newRow("one line") << QStringLiteral("ok") << true;
        QTest::newRow("five lines") << five << true;
        QTest::newRow("five lines, one too wide") << five + QString(400, u'x') << true;
        QTest::newRow("forty lines") << QStringLiteral("line\n").repeated(40) << false;
    }
    void healthOutputFitsItsLines()
    {
        QFETCH(QString, output);
        QFETCH(bool, fits);
        // Heights depend on font and style metrics, so the card is built under the application's
        // dark appearance.
        DarkAppearance::apply(*qApp);
        HealthCheckCard card(HealthCheckResult::make(QStringLiteral("Brimlock CLI"), HealthCheckResult::Status::success,
            QStringLiteral("brimlock doctor"), output));
        // The card's height is set to its own size hint, so the output view gets exactly the
        // height it asks for.
        card.resize(600, card.sizeHint().height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        auto *view = card.findChild<QPlainTextEdit *>(QStringLiteral("healthOutput"));
        QVERIFY(view);
        QScrollBar *down = view->verticalScrollBar();
        if (fits) {
            QVERIFY(!down->isVisible());
            // A maximum of 0 means there is no scroll range, so every line is already visible.
            QCOMPARE(down->maximum(), 0); // every line shows
            QVERIFY(view->height() <= 170);
        } else {
            // Forty lines are taller than the cap, so the view stops at exactly 170 and scrolls.
            QCOMPARE(view->height(), 170);
            QVERIFY(down->isVisible());
            QVERIFY(down->maximum() > 0);
        }
    }

    void healthPageShowsTheSnapshotWithoutRunning()
    {
        // The terminal takes its library from the resolver, like every
        // terminal panel, not from the environment.
        qunsetenv("TESSARON_LIBGHOSTTY_PATH");
        // The test only checks that this path reaches the cached terminal view.
        const QString library = QStringLiteral("/opt/terminal/libchosen.so");
        // The environment variable is unset first, so this override in the resolver is the only
        // source the path can come from.
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary, QString(), library);
        ShellFixture shell;
        shell.open();
        // Opening the shell starts a health refresh. The test waits up to 60 s for it to produce a
        // snapshot and finish, before the page exists.
        QVERIFY(
            TestSupport::waitUntil([&] { return shell.appState->prefetchedHealthLastUpdated().has_value(); }, 60000));
        QVERIFY(TestSupport::waitUntil([&] { return !shell.appState->isRefreshingHealthSnapshot(); }, 60000));
        const QList<HealthCheckResult> snapshot = shell.appState->prefetchedHealthResults();
        QVERIFY(!snapshot.isEmpty());
        // Invocations are counted before the page opens. The same count 200 ms after opening shows
        // that the page ran no checks of its own.
        const int runsBefore = int(shell.brimlock.invocations().size());
        auto *page = openPage<HealthPage>(shell, Kind::health);
        QVERIFY(page);
        QVERIFY(!page->model().isRunning());
        QCOMPARE(page->model().results().size(), snapshot.size());
        for (qsizetype i = 0; i < snapshot.size(); ++i)
            QCOMPARE(page->model().results().at(i).id, snapshot.at(i).id);
        QCOMPARE(page->findChildren<HealthCheckCard *>().size(), snapshot.size());
        QTest::qWait(200);
        QCOMPARE(int(shell.brimlock.invocations().size()), runsBefore);
        // The terminal is looked up in the shared cache under the page's session key.
        const GhosttyEmbeddedTerminalView *terminal
            = GhosttyEmbeddedTerminalViewCache::shared().existing(HealthPage::kSessionKey);
        QVERIFY(terminal);
        QCOMPARE(terminal->libraryPathOverride(), std::optional<QString>(library));
        // No active workspace folder of its own: the terminal starts in the
        // active workspace's folder, else home.
        QVERIFY(!page->terminalWorkingDirectory().isEmpty());
    }

    void healthPageWithoutASnapshotRunsOneBatchThatBecomesTheSnapshot()
    {
        // The state before its start-up: no snapshot yet.
        ShellFixture shell;
        // makeState gives an AppState without opening the window, so no start-up refresh has
        // filled a snapshot.
        AppState &state = shell.makeState();
        QVERIFY(state.prefetchedHealthResults().isEmpty());
        // With no snapshot, the page starts a run at once: right after show, the model is running
        // and the run button is busy and disabled.
        HealthPage page(state);
        page.resize(900, 700);
        page.show();
        QVERIFY(page.model().isRunning());
        auto *run = page.findChild<BusyButton *>(QStringLiteral("runHealthCheckButton"));
        QVERIFY(run->isBusy());
        QVERIFY(!run->isEnabled());
        QVERIFY(TestSupport::waitUntil([&] { return !page.model().isRunning(); }, 60000));
        QCOMPARE(shell.brimlock.invocations().size(), 2); // agents, doctor
        // When the run finishes, its date and results become the state's snapshot. The check
        // compares the date, the count and the first check's id.
        QCOMPARE(state.prefetchedHealthLastUpdated(), page.model().lastRunDate());
        QCOMPARE(state.prefetchedHealthResults().size(), page.model().results().size());
        QCOMPARE(state.prefetchedHealthResults().first().id, page.model().results().first().id);
        QVERIFY(run->isEnabled());
    }
};

// QTEST_MAIN creates the application and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(AgentToolPagesTest)
#include "tst_agenttoolpages.moc"
