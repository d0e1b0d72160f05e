// Names, titles and paths that come from users or the network are shown as
// text, never as markup, in every view of the real window that shows them.

#include "ShellFixture.h"
#include "core/common/UuidText.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/WorkspaceBoardHost.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextDocument>

namespace {

// Markup that a rich-text label would draw as an image and bold text.
// No slash: a workspace takes its name from its folder.
const QString kMarkup = QStringLiteral("<img src=\"x.png\"><b>Bold & co");

// The labels of the window and its dialogs whose text holds the markup, and
// those among them that would draw it as markup.
struct Findings
{
    // Object names of visible labels whose text contains the markup.
    QStringList showing;
    // The subset of those that Qt would lay out as rich text.
    QStringList rendering;
};

Findings scan()
{
    Findings found;
    // Only visible top-level windows and their visible labels are scanned, so dialogs such as the
    // delete alert are included once they are shown.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        for (QLabel *label : top->findChildren<QLabel *>()) {
            if (!label->isVisible() || !label->text().contains(QStringLiteral("<img")))
                continue;
            found.showing << label->objectName();
            // A label counts as rich when it is set to RichText, or to AutoText and Qt's heuristic
            // detects tags in its text.
            const bool rich = label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (rich)
                found.rendering << label->objectName();
        }
    }
    return found;
}

} // namespace

class TestPlainTextNames final : public QObject
{
    Q_OBJECT

private slots:
    void namesAreText_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("workspace name") << QStringLiteral("workspace") << QStringList {"title", "workspaceName"};
        QTest::newRow("team name") << QStringLiteral("team") << QStringList {"title"};
        QTest::newRow("task title and submitter") << QStringLiteral(
            "task") << QStringList {"taskCardTitle", "taskCardSubmitter", "taskDetailTitle", "taskDetailSubmitter"};
        QTest::newRow("delete alert") << QStringLiteral("alert") << QStringList {"alertMessage"};
    }
    void namesAreText()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, expected);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        BL_Workspace workspace = app.projects().first();
        // Workspace and alert rows need a workspace named with the markup; the other rows use the
        // first project.
        if (source == u"workspace" || source == u"alert") {
            workspace = fixture.importWorkspace(kMarkup);
            QVERIFY(!workspace.id.isNull());
        }
        fixture.state().setSidebarSelection(SidebarSelection::project(workspace.id));
        ShellFixture::settle();
        if (source == u"team") {
            app.createTeam(kMarkup);
            ShellFixture::settle();
        }
        if (source == u"alert") {
            // A pending delete makes the window show its alert for this workspace.
            fixture.state().setPendingDeleteProject(workspace);
            ShellFixture::settle();
        }
        if (source == u"task") {
            auto *host = window.findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
            QVERIFY(host && TestSupport::waitUntil([&] { return host->board() && host->board()->isVisible(); }));
            TaskCreationRequest request;
            request.projectID = workspace.id;
            request.title = kMarkup;
            app.createTask(request);
            TaskBoardStore &store = *app.taskStore(workspace.id);
            // The task created above must be the store's only task, so its id is the first key.
            QVERIFY(store.taskByID().size() == 1);
            const QUuid id = store.taskByID().begin().key();
            store.updateTask(id, [](BL_Task &task) {
                // The submitter shown on the card and in the details is read from the task's
                // metadata JSON.
                task.metadata = QJsonDocument(QJsonObject {{"submitter_username", kMarkup}}).toJson();
                task.updatedAt = TimePoint::now();
            });
            ShellFixture::settle();
            QVERIFY(TestSupport::waitUntil([&] { return host->board()->card(id) != nullptr; }));
            // Opening the details brings the detail view's title and submitter labels into view.
            host->board()->openDetailsFromCard(id);
            ShellFixture::settle();
        }
        const Findings found = scan();
        // Each expected label must show the markup, and none of them may render it as markup.
        for (const QString &name : expected)
            QVERIFY2(found.showing.contains(name), qPrintable(name + QStringLiteral(" does not show the name")));
        QVERIFY2(found.rendering.isEmpty(), qPrintable(found.rendering.join(u", ")));
    }
};

QTEST_MAIN(TestPlainTextNames)
#include "tst_plaintextnames.moc"
