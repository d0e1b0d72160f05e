/*
 * Qt Test cases for MainWindow's modal dialogs and panels: the workspace error alert, the unusable
 * task database alert, the new-team prompt, the task composer sheet, the command history sheet,
 * the command line panel and the dictation HUD. Two helpers in an anonymous namespace build an
 * old-layout SQLite file and find a task by the title in its JSON input. Tests open the window
 * through ShellFixture and drive it with state setters, simulated keys and button clicks. Results
 * are then read back from AppState, MainWindowState and the command runner, and commands finish
 * asynchronously, so those tests poll with TestSupport::waitUntil.
 */
#include "ShellFixture.h"
#include "gui/common/AlertDialog.h"

#include <QAudioDevice>
#include <QComboBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaDevices>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>
#include <SQLiteCpp/Database.h>

namespace {

// A task database of an older layout that no migration can bring up to date:
// its tasks table lacks the columns the indexes are made on. One row in it.
QByteArray unmigratableDatabase()
{
    // The QTemporaryDir removes the folder when the function returns, so only the bytes read below
    // outlive the call.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("old.sqlite"));
    {
        // The inner block destroys the Database before the file is opened for reading, so the
        // bytes read include the table and the row.
        SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The table has only id and bl_id. The test case built on it expects the error "no such
        // column: status".
        database.exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, bl_id TEXT NOT NULL)");
        database.exec("INSERT INTO tasks (bl_id) VALUES ('0e4c8f4e-4b7a-4d61-9d2c-1f1b7a0c5e21')");
    }
    QFile file(path);
    // If the file cannot be opened the result is an empty array, which the test slot rejects with
    // its !bytes.isEmpty() check.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The search returns the first task whose JSON inputData has a "title" equal to the one given. It
// returns nullopt when the workspace has no task store or no task matches.
std::optional<BL_Task> taskTitled(AppState &app, const QUuid &workspace, const QString &title)
{
    const TaskBoardStore *store = app.taskStore(workspace);
    if (!store)
        return std::nullopt;
    for (const BL_Task &task : store->taskByID())
        if (QJsonDocument::fromJson(task.inputData).object().value(QStringLiteral("title")).toString() == title)
            return task;
    return std::nullopt;
}

} // namespace

// The window's sheets, alerts and dictation overlay.
class WindowSheetsTest : public QObject
{
    Q_OBJECT

private slots:
    void errorAlertShowsTheCurrentMessageUntilOK()
    {
        ShellFixture fixture;
        fixture.open();
        AppState &app = *fixture.appState;
        // The alert is looked up with no settle in between, so setting an error message opens it
        // right away.
        app.setLastErrorMessage(QStringLiteral("first"));
        auto *alert = qobject_cast<AlertDialog *>(fixture.dialog(QStringLiteral("workspaceErrorAlert")));
        QVERIFY(alert);
        QCOMPARE(alert->windowModality(), Qt::WindowModal);
        QCOMPARE(alert->windowTitle(), QStringLiteral("Workspace Error"));
        QCOMPARE(alert->message(), QStringLiteral("first"));
        // The open alert follows the current message instead of keeping the one it opened with.
        app.setLastErrorMessage(QStringLiteral("second"));
        QCOMPARE(alert->message(), QStringLiteral("second"));
        // OK clears the message back to nullopt and closes the alert.
        fixture.click(alert, QStringLiteral("alertOKButton"));
        QCOMPARE(app.lastErrorMessage(), std::nullopt);
        QVERIFY(!fixture.dialog(QStringLiteral("workspaceErrorAlert")));
        // Dismissing clears it too; an empty message reads "Unknown error".
        app.setLastErrorMessage(QString());
        alert = qobject_cast<AlertDialog *>(fixture.dialog(QStringLiteral("workspaceErrorAlert")));
        // An empty message is shown as "Unknown error", while lastErrorMessage still holds it
        // until the alert is dismissed.
        QCOMPARE(alert->message(), QStringLiteral("Unknown error"));
        // Escape dismisses the alert and, after settling, clears the message just as OK does.
        QTest::keyClick(alert, Qt::Key_Escape);
        ShellFixture::settle();
        QCOMPARE(app.lastErrorMessage(), std::nullopt);
    }

    // A task database that cannot be used is left exactly as it was; the
    // run goes on in memory and the user is told which file, why, and that
    // this session's tasks will not be kept.
    void unusableTaskDatabaseIsReportedAndLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("why");
        // The 23-byte line repeated 300 times makes a 6,900-byte text file. The expected reason is
        // "file is not a database".
        QTest::newRow("not a database") << QByteArray("this is not a database\n").repeated(300)
                                        << QStringLiteral("file is not a database");
        QTest::newRow("cannot be migrated") << unmigratableDatabase() << QStringLiteral("no such column: status");
    }
    void unusableTaskDatabaseIsReportedAndLeftAlone()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, why);
        // An empty array would mean the helper failed to build its file, and then the case would
        // test nothing.
        QVERIFY(!bytes.isEmpty());
        ShellFixture fixture;
        const QString data = fixture.home.path() + QStringLiteral("/appdata");
        // The file is put where the app looks for its task database, and written before open(), so
        // startup meets it.
        const QString path = data + QStringLiteral("/tessaron.sqlite");
        QVERIFY(QDir().mkpath(data));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The full write is checked so that the byte-for-byte comparison at the end starts
            // from exactly these bytes.
            QCOMPARE(file.write(bytes), bytes.size());
        }
        fixture.open();

        // The alert is expected straight after open(), with no settle, as startup reports the
        // failed database.
        auto *alert = qobject_cast<AlertDialog *>(fixture.dialog(QStringLiteral("taskDatabaseAlert")));
        QVERIFY(alert);
        QCOMPARE(alert->windowModality(), Qt::WindowModal);
        const QString message = alert->message();
        // QVERIFY2 prints the whole message if a part is missing.
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains(why), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("Tasks of this session are kept in memory only and will be lost "
                                                 "when Tessaron quits.")),
            qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("The file was left unchanged.")), qPrintable(message));

        // The run goes on in memory: a task can be made and shown.
        AppState &app = *fixture.appState;
        QVERIFY(!app.projects().isEmpty());
        TaskCreationRequest request;
        request.projectID = app.projects().first().id;
        request.title = QStringLiteral("Kept in memory");
        // A task is created and then found, which shows that the in-memory store accepts and lists
        // tasks despite the failed file.
        app.createTask(request);
        ShellFixture::settle();
        QVERIFY(taskTitled(app, request.projectID, request.title));
        fixture.click(alert, QStringLiteral("alertOKButton"));
        QVERIFY(!fixture.dialog(QStringLiteral("taskDatabaseAlert")));

        // After the run the file is byte for byte what it was, with no
        // journal or log beside it.
        fixture.window.reset();
        fixture.appState.reset();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        // These are SQLite's rollback journal, write-ahead log and shared-memory side files. None
        // may appear next to the untouched file.
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            QVERIFY2(!QFileInfo::exists(path + QLatin1String(suffix)), suffix);
    }

    void newTeamAlert_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("created");
        // The surrounding spaces are typed into the field and must be trimmed before the team is
        // created.
        QTest::newRow("trimmed name") << "  Ops  "
                                      << "alertCreateButton"
                                      << "Ops";
        // A blank name is expected to produce the default name "Team 2", with one team existing
        // beforehand.
        QTest::newRow("blank asks for the default") << "   "
                                                    << "alertCreateButton"
                                                    << "Team 2";
        // An empty expected name means no team may be created.
        QTest::newRow("cancel creates nothing") << "Ops"
                                                << "alertCancelButton"
                                                << "";
    }

    void newTeamAlert()
    {
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QString, created);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const qsizetype teamsBefore = app.teams().size();
        QCOMPARE(teamsBefore, 1); // "Personal"
        // Making the prompt visible opens the alert without a settle.
        window.state().setCreateTeamPromptVisible(true);
        auto *alert = qobject_cast<AlertDialog *>(fixture.dialog(QStringLiteral("newTeamAlert")));
        QVERIFY(alert);
        QCOMPARE(alert->message(), QStringLiteral("Choose a team name"));
        auto *field = alert->findChild<QLineEdit *>(QStringLiteral("alertTextField"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Team name"));
        QStringList order;
        for (QPushButton *b : alert->findChildren<QPushButton *>())
            order << b->text();
        QCOMPARE(order, (QStringList {"Create", "Cancel"}));
        QTest::keyClicks(field, typed);
        // The draft holds the text exactly as typed, spaces included, so trimming happens only on
        // create.
        QCOMPARE(window.state().createTeamNameDraft(), typed);
        fixture.click(alert, button);
        // Either button hides the prompt and empties the draft.
        QVERIFY(!window.state().isCreateTeamPromptVisible());
        QCOMPARE(window.state().createTeamNameDraft(), QString());
        QStringList names;
        for (const BL_Team &team : app.teams())
            names << team.name;
        if (created.isEmpty()) {
            QCOMPARE(app.teams().size(), teamsBefore);
        } else {
            QCOMPARE(app.teams().size(), teamsBefore + 1);
            QVERIFY2(names.contains(created), qPrintable(names.join(u',')));
        }
    }

    void composerCreatesInTheWorkspaceItNames()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        // The import left the second workspace active, while the composer below names the
        // playground, so the two choices differ.
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(second.id));
        // The fields are a new request id, the target workspace id, its name and the initial
        // status.
        window.state().setTaskComposerContext(
            TaskComposerContext {QUuid::createUuid(), playground.id, playground.name, BL_TaskStatus::queued});
        QWidget *sheet = fixture.dialog(QStringLiteral("taskComposerSheet"));
        QVERIFY(sheet);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("taskComposerProjectName"))->text(), playground.name);
        auto *create = sheet->findChild<QPushButton *>(QStringLiteral("taskComposerCreate"));
        QVERIFY(!create->isEnabled()); // no title yet
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle")), QStringLiteral("Fix it"));
        QVERIFY(create->isEnabled());
        fixture.click(sheet, QStringLiteral("taskComposerCreate"));
        // Create clears the composer context, which closes the sheet.
        QVERIFY(!window.state().taskComposerContext());
        QVERIFY(!fixture.dialog(QStringLiteral("taskComposerSheet")));
        // The named workspace has a board, so the task goes there, not to the active one.
        const auto task = taskTitled(app, playground.id, QStringLiteral("Fix it"));
        QVERIFY(task);
        QVERIFY(!taskTitled(app, second.id, QStringLiteral("Fix it")));
        const QJsonObject metadata = QJsonDocument::fromJson(task->metadata).object();
        // No priority or size was clicked, so the task gets the defaults "medium" and "M".
        QCOMPARE(metadata.value(QStringLiteral("priority")).toString(), QStringLiteral("medium"));
        QCOMPARE(metadata.value(QStringLiteral("size_estimate")).toString(), QStringLiteral("M"));
    }

    void composerForAWorkspaceWithoutBoardUsesTheActiveOne()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const QUuid active = *app.activeProjectID();
        // A random workspace id has no task store, so the task is expected in the active workspace
        // instead.
        window.state().setTaskComposerContext(TaskComposerContext {
            QUuid::createUuid(), QUuid::createUuid(), QStringLiteral("Gone"), BL_TaskStatus::backlog});
        QWidget *sheet = fixture.dialog(QStringLiteral("taskComposerSheet"));
        QVERIFY(sheet);
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle")), QStringLiteral("Orphan"));
        // Clicking the high priority and L size buttons changes the metadata from its medium/M
        // defaults.
        fixture.click(sheet, QStringLiteral("taskComposerPriorityHigh"));
        fixture.click(sheet, QStringLiteral("taskComposerSizeL"));
        fixture.click(sheet, QStringLiteral("taskComposerCreate"));
        const auto task = taskTitled(app, active, QStringLiteral("Orphan"));
        QVERIFY(task);
        const QJsonObject metadata = QJsonDocument::fromJson(task->metadata).object();
        QCOMPARE(metadata.value(QStringLiteral("priority")).toString(), QStringLiteral("high"));
        QCOMPARE(metadata.value(QStringLiteral("size_estimate")).toString(), QStringLiteral("L"));

        // A new request opens the sheet afresh; Cancel closes it.
        window.state().setTaskComposerContext(
            TaskComposerContext {QUuid::createUuid(), active, QStringLiteral("x"), BL_TaskStatus::backlog});
        sheet = fixture.dialog(QStringLiteral("taskComposerSheet"));
        QVERIFY(sheet);
        QCOMPARE(sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle"))->text(), QString());
        fixture.click(sheet, QStringLiteral("taskComposerCancel"));
        QVERIFY(!window.state().taskComposerContext());
    }

    void historySheetListsSearchesAndRunsOnDoubleClick()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        MainWindowState &state = window.state();
        const BL_Workspace w = fixture.appState->projects().first();
        FallbackCommandRunner &runner = state.commandRunner();
        // Each command is awaited before the next one starts, so the history holds all three in a
        // known order.
        for (const char *command : {"echo Alpha", "echo beta", "echo alphabet"}) {
            runner.setInput(w.id, QLatin1String(command));
            runner.runIntegratedCommand(w);
            QVERIFY(TestSupport::waitUntil([&] { return !runner.isRunning(w.id); }, 20000));
        }
        state.setCommandHistoryContext(CommandHistoryContext {QUuid::createUuid(), w.id});
        QWidget *sheet = fixture.dialog(QStringLiteral("commandHistorySheet"));
        QVERIFY(sheet);
        // The sheet's minimum size is 520 by 360.
        QCOMPARE(sheet->minimumSize(), QSize(520, 360));
        auto *list = sheet->findChild<QListWidget *>(QStringLiteral("commandHistoryList"));
        auto rows = [&] {
            QStringList texts;
            for (int i = 0; i < list->count(); ++i)
                texts << list->item(i)->text();
            return texts;
        };
        // The list shows the newest command first.
        QCOMPARE(rows(), (QStringList {"echo alphabet", "echo beta", "echo Alpha"}));
        // The query " ALPHA " is trimmed and matched without regard to case. It keeps "echo
        // alphabet" and "echo Alpha", still newest first, and drops "echo beta".
        QTest::keyClicks(
            sheet->findChild<QLineEdit *>(QStringLiteral("commandHistorySearch")), QStringLiteral(" ALPHA "));
        QCOMPARE(rows(), (QStringList {"echo alphabet", "echo Alpha"}));
        // A single click highlights; a double click runs once and closes.
        const QRect second = list->visualItemRect(list->item(1));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
        // The selection index counts rows of the filtered list, not the full history.
        QCOMPARE(state.commandHistorySelectionIndex(), 1);
        // The double click runs the command and closes the sheet by clearing the history context.
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, second.center());
        ShellFixture::settle();
        QVERIFY(!state.commandHistoryContext());
        QVERIFY(TestSupport::waitUntil([&] { return !runner.isRunning(w.id); }, 20000));
        QVERIFY(runner.output(w.id).startsWith(QStringLiteral("$ echo Alpha\nAlpha")));
        // Running "echo Alpha" again puts it first in the history and leaves only one copy of it.
        QCOMPARE(runner.history(w.id).first(), QStringLiteral("echo Alpha"));
        QCOMPARE(runner.history(w.id).count(QStringLiteral("echo Alpha")), 1);
    }

    void commandLinePanelRunsOnReturnAndKeepsFocus()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        MainWindowState &state = window.state();
        const BL_Workspace w = fixture.appState->projects().first();
        // The toggle shows the active workspace's command line and moves focus into its input.
        window.toggleActiveWorkspaceCLIVisibilityWithFocus();
        auto *input = fixture.find<QLineEdit>(QStringLiteral("commandLineInput"));
        QVERIFY(input->isVisible());
        // Focus is waited for, because it may arrive after the toggle returns.
        QVERIFY(QTest::qWaitFor([&] { return input->hasFocus(); }));
        QCOMPARE(state.focusedCLIProjectID(), std::optional<QUuid>(w.id));
        QTest::keyClicks(input, QStringLiteral("printf 'hi\\n'"));
        // Each keystroke is mirrored into the runner's input for the workspace.
        QCOMPARE(state.commandRunner().input(w.id), QStringLiteral("printf 'hi\\n'"));
        QTest::keyClick(input, Qt::Key_Return);
        QVERIFY(TestSupport::waitUntil([&] { return !state.commandRunner().isRunning(w.id); }, 20000));
        ShellFixture::settle();
        auto *output = fixture.find<QPlainTextEdit>(QStringLiteral("commandLineOutput"));
        // The output panel shows a "$ command" line, the command's output and an "[exit 0]" line
        // with the status.
        QCOMPARE(output->toPlainText(), QStringLiteral("$ printf 'hi\\n'\nhi\n\n\n[exit 0]"));
        // The input is emptied after the run, and focus is back in it, as the next check shows.
        QCOMPARE(input->text(), QString());
        // The input has the focus again after the run.
        QVERIFY(input->hasFocus());
        // Focus leaving the input clears the focus value; hiding the panel too.
        fixture.find(QStringLiteral("commandLineOutput"))->setFocus();
        QCOMPARE(state.focusedCLIProjectID(), std::nullopt);
        input->setFocus();
        QCOMPARE(state.focusedCLIProjectID(), std::optional<QUuid>(w.id));
        // Hiding the panel through the same toggle clears the value and takes focus from the
        // input.
        window.toggleActiveWorkspaceCLIVisibilityWithFocus();
        QCOMPARE(state.focusedCLIProjectID(), std::nullopt);
        QVERIFY(!input->hasFocus());
    }

    void commandLineStaysUsableWhileACommandRuns()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        FallbackCommandRunner &runner = window.state().commandRunner();
        const BL_Workspace w = fixture.appState->projects().first();
        window.toggleActiveWorkspaceCLIVisibilityWithFocus();
        auto *input = fixture.find<QLineEdit>(QStringLiteral("commandLineInput"));
        auto *run = fixture.find<QPushButton>(QStringLiteral("commandLineRunButton"));
        QVERIFY(QTest::qWaitFor([&] { return input->hasFocus(); }));
        // The arithmetic prints 42, and the sleep keeps the command running for 60 seconds, so the
        // checks below happen mid-run.
        QTest::keyClicks(input, QStringLiteral("echo $((6 * 7)); sleep 60"));
        QTest::keyClick(input, Qt::Key_Return);
        // Seeing "\n42\n" in the output shows the run has started. This wait uses waitUntil's
        // default timeout.
        QVERIFY(TestSupport::waitUntil([&] { return runner.output(w.id).contains(QStringLiteral("\n42\n")); }));
        ShellFixture::settle();

        // A long run (a dev server) leaves the input enabled and focused; the
        // next command can be typed, and Return does not start a second run.
        QVERIFY(runner.isRunning(w.id));
        QVERIFY(input->isEnabled());
        QVERIFY(input->hasFocus());
        QCOMPARE(run->text(), QStringLiteral("Running…"));
        QTest::keyClicks(input, QStringLiteral("echo next"));
        QCOMPARE(runner.input(w.id), QStringLiteral("echo next"));
        // While a command runs the run button is disabled and labelled "Running…", and Return is
        // ignored.
        QVERIFY(!run->isEnabled());
        QTest::keyClick(input, Qt::Key_Return);
        // The ignored Return leaves the typed text in the field, and the history's newest entry is
        // not "echo next".
        QCOMPARE(input->text(), QStringLiteral("echo next"));
        QVERIFY(runner.history(w.id).first() != QStringLiteral("echo next"));

        // Stop ends the run; the typed command then runs.
        fixture.click(&window, QStringLiteral("commandLineStopButton"));
        QVERIFY(TestSupport::waitUntil([&] { return !runner.isRunning(w.id); }, 20000));
        ShellFixture::settle();
        QVERIFY(run->isEnabled());
        // Once the run has ended, Return runs the text that stayed in the field.
        QTest::keyClick(input, Qt::Key_Return);
        QVERIFY(TestSupport::waitUntil([&] { return !runner.isRunning(w.id); }, 20000));
        QVERIFY2(
            runner.output(w.id).startsWith(QStringLiteral("$ echo next\nnext\n")), qPrintable(runner.output(w.id)));
    }

    void dictationToggleAndOverlay()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        // The controller accessor is called before fixture.voice is dereferenced, and its result
        // is discarded.
        window.voiceCaptureController();
        ScriptedVoiceCaptureController &voice = *fixture.voice;
        QList<QString> routed;
        // The hook collects each routed transcription's text, so the test can see what dictation
        // delivers.
        window.onVoiceTranscription = [&](const ParakeetTranscription &t) { routed << t.text; };
        // Made on the first dictation.
        QVERIFY(!fixture.find<VoiceCaptureHUDView>(QStringLiteral("voiceCaptureHUD")));

        // Alt+Space toggles dictation: this first press starts it and shows the HUD.
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        ShellFixture::settle();
        QCOMPARE(voice.starts, 1);
        auto *hud = fixture.find<VoiceCaptureHUDView>(QStringLiteral("voiceCaptureHUD"));
        QVERIFY(hud && hud->isVisible() && hud->isPresented());
        // Centred at the bottom, 18 above the edge.
        const QRect panel = hud->panelRect().translated(hud->pos());
        QVERIFY(qAbs(panel.center().x() - window.centralWidget()->width() / 2) <= 1);
        // QRect::bottom() is top + height - 1, so bottom() + 1 is the panel's real lower edge,
        // which must sit 18 pixels above the central widget's height.
        QCOMPARE(panel.bottom() + 1, window.centralWidget()->height() - 18);

        // The scripted answer is queued before the second press, which stops capture and returns
        // the transcription "add a test".
        voice.answers.append(ParakeetVoiceCaptureResult::done({QStringLiteral("add a test"), QStringLiteral("x")}));
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        ShellFixture::settle();
        QCOMPARE(voice.stops, 1);
        QCOMPARE(routed, QList<QString> {QStringLiteral("add a test")});
        // isPresented drops at once, while visibility ends only after the fade-out, which can take
        // up to 10 s here.
        QVERIFY(!hud->isPresented());
        QVERIFY(QTest::qWaitFor([&] { return !hud->isVisible(); }, 10000)); // after fading out

        // A failed start: the message in the error alert, and a beep.
        voice.answers.append(ParakeetVoiceCaptureResult::failure(QStringLiteral("No microphone.")));
        // The pending enter-submit flag is set on purpose, so the test can check that a failed
        // start clears it.
        window.state().setPendingVoiceEnterSubmitAfterTranscription(true);
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        ShellFixture::settle();
        QCOMPARE(fixture.appState->lastErrorMessage(), std::optional<QString>(QStringLiteral("No microphone.")));
        QCOMPARE(fixture.beeps, 1);
        QVERIFY(!window.state().pendingVoiceEnterSubmitAfterTranscription());
        QVERIFY(fixture.dialog(QStringLiteral("workspaceErrorAlert")));
    }

    void dictationWithoutAudioInputSaysSo()
    {
        // The window as users get it: the real controller over the default
        // input. Where there is no microphone (as on a build machine) the
        // first Alt+Space says so, beeps and records nothing.
        if (!QMediaDevices::defaultAudioInput().isNull())
            QSKIP("this machine has an audio input");
        ShellFixture fixture;
        QTemporaryDir temporary;
        // TMPDIR points at an empty temporary folder during the test, and the scope guard restores
        // the old value. The final check relies on this folder staying empty.
        const QByteArray previousTemporary = qgetenv("TMPDIR");
        qputenv("TMPDIR", temporary.path().toUtf8());
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", previousTemporary); });
        // The fixture's state is made without its open() helper, so the window can be built here
        // with its own options.
        fixture.makeState();
        MainWindowOptions options;
        // The global hotkey grab is off, so the test calls the toggle directly instead of going
        // through a system-wide shortcut.
        options.grabGlobalVoiceHotkey = false;
        int beeps = 0;
        // The beep hook counts beeps, and the test waits for exactly one.
        options.beep = [&] { ++beeps; };
        MainWindow window(*fixture.appState, options);
        window.show();
        // The wait covers startup, with up to 30 s allowed, before the toggle is tried.
        QVERIFY(TestSupport::waitUntil([&] { return window.isStartupFinished(); }, 30000));
        auto toggling = window.handleVoiceHotkeyToggle();
        QVERIFY(TestSupport::waitUntil([&] { return beeps == 1; }, 10000));
        QCOMPARE(fixture.appState->lastErrorMessage(),
            std::optional<QString>(QStringLiteral("Unable to start recording: No audio input device is available.")));
        QVERIFY(!window.voiceCaptureController().isRecording());
        QVERIFY(!window.shouldShowVoiceCaptureHUD());
        // An empty temporary folder shows that no recording file was created.
        QVERIFY(QDir(temporary.path()).isEmpty());
    }
};

// QTEST_MAIN runs the slots in declaration order, and the .moc include builds the meta-object code
// for this file's Q_OBJECT class.
QTEST_MAIN(WindowSheetsTest)
#include "tst_windowsheets.moc"
