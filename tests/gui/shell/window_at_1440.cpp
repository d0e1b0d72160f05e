// The main window on a real X display of 1440x900 (90% of it: 1296x810), as a
// new user meets it, driven with real pointer and key events through the X
// server (xdotool), with no window manager: the task detail's event history,
// a quick click on a card's diff pill, Escape after the diff viewer, and the
// composer sheet. Run by CTest under xvfb-run with the xcb platform.

#include "../board/BoardWindow.h"
#include "core/model/BL_Task.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/shell/WindowSetup.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>

namespace {

// Real input through the X server, as a user's pointer and keyboard make it.
bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

QString globalX(const QPoint &at)
{
    return QString::number(at.x());
}

QString globalY(const QPoint &at)
{
    return QString::number(at.y());
}

// Moves the pointer onto the middle of `widget` and clicks at once, with no
// pause between the arrival and the click (a trackpad tap).
bool instantClick(QWidget *widget)
{
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return xdotool(
        {QStringLiteral("mousemove"), globalX(at), globalY(at), QStringLiteral("click"), QStringLiteral("1")});
}

// Rests the pointer on `widget` and clicks.
bool click(QWidget *widget)
{
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    if (!xdotool({QStringLiteral("mousemove"), globalX(at), globalY(at)}))
        return false;
    ShellFixture::settle();
    QTest::qWait(50);
    return xdotool({QStringLiteral("click"), QStringLiteral("1")});
}

bool key(const QString &name)
{
    return xdotool({QStringLiteral("key"), name});
}

// The part of `widget` that shows on the screen: its rectangle cut by every
// ancestor's up to its window, in the window's coordinates.
QRect shownPart(const QWidget *widget)
{
    QRect shown(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    for (const QWidget *up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        shown &= QRect(up->mapTo(up->window(), QPoint(0, 0)), up->size());
    return shown;
}

bool wholeOnScreen(const QWidget *widget)
{
    return widget->isVisible() && shownPart(widget).size() == widget->size();
}

// A board window of 1296x810 on the 1440x900 screen.
bool openAt1440(BoardWindow &w)
{
    if (!w.open())
        return false;
    WindowSetup::enlargeInitialWindow(*w.window);
    const bool sized = TestSupport::waitUntil([&] { return w.window->size() == QSize(1296, 810); }, 10000);
    ShellFixture::settle();
    return sized;
}

} // namespace

class WindowAt1440 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->geometry().size(), QSize(1440, 900));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    // The expanded event history is as tall as its entries need, up to 160
    // pixels: six entries of a long history show whole, also in a detail
    // that showed a short history before (the detail is one panel that
    // shows one task after another).
    void eventHistoryShowsSixEntries_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("shownWhole");
        QTest::newRow("29 entries") << 29 << 6;
        QTest::newRow("7 entries") << 7 << 6;
        QTest::newRow("2 entries") << 2 << 2;
    }
    void eventHistoryShowsSixEntries()
    {
        QFETCH(int, entries);
        QFETCH(int, shownWhole);
        BoardWindow w;
        QVERIFY(openAt1440(w));
        const QUuid few = w.create(QStringLiteral("Few events"));
        const QUuid many = w.create(QStringLiteral("Many events"));
        w.store().updateTask(many, [&](BL_Task &task) {
            // Its creation is the first entry.
            for (int n = int(task.decodedHistory().value_or(QList<BL_TaskHistoryEvent> {}).size()); n < entries; ++n) {
                BL_TaskHistoryEvent event;
                event.id = QUuid::createUuid();
                event.type = BL_EventType::taskMoved;
                event.timestamp = TimePoint::fromReferenceSeconds(700000000.0 + n);
                event.detail = QStringLiteral("Step %1").arg(n);
                task.appendHistoryEvent(event);
            }
            task.updatedAt = TimePoint::now();
        });
        ShellFixture::settle();
        QScrollArea *list = nullptr;
        for (const QUuid &id : {few, many}) {
            TaskCardView *card = w.card(id);
            QVERIFY(card);
            QVERIFY(click(card));
            QVERIFY(TestSupport::waitUntil([&] { return w.fixture.state().isTaskDetailVisible(); }));
            TaskDetailPanel *detail = w.board().detailPanel();
            auto *toggle = detail->findChild<QToolButton *>(QStringLiteral("taskDetailHistoryToggle"));
            QVERIFY(toggle);
            detail->findChild<QScrollArea *>(QStringLiteral("taskDetailScroll"))->ensureWidgetVisible(toggle);
            ShellFixture::settle();
            QVERIFY(click(toggle));
            list = detail->findChild<QScrollArea *>(QStringLiteral("taskDetailHistoryList"));
            QVERIFY(list);
            QVERIFY(TestSupport::waitUntil([&] { return list->isVisible(); }));
            ShellFixture::settle();
            if (id == few)
                QVERIFY(key(QStringLiteral("Escape")));
            QVERIFY(TestSupport::waitUntil([&] { return w.fixture.state().isTaskDetailVisible() == (id == many); }));
        }
        QVERIFY2(list->height() >= 90 && list->height() <= 160, qPrintable(QString::number(list->height())));
        const QRect viewport(list->viewport()->mapTo(list, QPoint(0, 0)), list->viewport()->size());
        int whole = 0;
        const auto lines = list->widget()->findChildren<QLabel *>(QStringLiteral("taskDetailHistoryLine"));
        QCOMPARE(lines.size(), entries);
        for (const QLabel *line : lines)
            if (line->isVisible() && viewport.contains(QRect(line->mapTo(list, QPoint(0, 0)), line->size())))
                ++whole;
        QCOMPARE(whole, shownWhole);
    }

    // A click made the instant the pointer arrives on a card's diff pill
    // opens the diff viewer; after that viewer is closed with Escape, the
    // next Escape closes the detail it was opened from.
    void diffPillAndEscapes()
    {
        BoardWindow w;
        QVERIFY(openAt1440(w));
        const QUuid id = w.create(QStringLiteral("Patched"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        QVERIFY(w.endCapturesLanded());
        w.attachPatch(id, true);
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        auto *pill = card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill"));
        QVERIFY(pill);
        QVERIFY(TestSupport::waitUntil([&] { return pill->isVisible(); }));
        for (int round = 0; round < 3; ++round) {
            // The pointer rests away from the board first.
            QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")}));
            ShellFixture::settle();
            QVERIFY(instantClick(pill));
            QPointer<GitDiffView> viewer;
            QVERIFY2(TestSupport::waitUntil([&] {
                viewer = qobject_cast<GitDiffView *>(w.board().boardDiffSheet());
                return viewer && viewer->isVisible();
            }),
                "the quick click opened no diff viewer");
            QVERIFY(TestSupport::waitUntil([&] { return QApplication::activeWindow() == viewer.data(); }));
            QVERIFY(key(QStringLiteral("Escape")));
            QVERIFY(TestSupport::waitUntil([&] { return viewer.isNull() || !viewer->isVisible(); }));
            ShellFixture::settle();
            w.fixture.state().setTaskDetailVisible(false);
            ShellFixture::settle();
        }

        // The detail's own viewer: Escape closes it, the next Escape the
        // detail.
        QVERIFY(click(card));
        QVERIFY(TestSupport::waitUntil([&] { return w.fixture.state().isTaskDetailVisible(); }));
        TaskDetailPanel *detail = w.board().detailPanel();
        auto *open = detail->findChild<QAbstractButton *>(QStringLiteral("openDiffViewerButton"));
        QVERIFY(open);
        QVERIFY(TestSupport::waitUntil([&] { return open->isVisible() && open->isEnabled(); }));
        QVERIFY(click(open));
        QPointer<GitDiffView> viewer;
        QVERIFY(TestSupport::waitUntil([&] {
            viewer = detail->findChild<GitDiffView *>();
            if (!viewer)
                viewer = w.window->findChild<GitDiffView *>();
            return viewer && viewer->isVisible() && QApplication::activeWindow() == viewer.data();
        }));
        QVERIFY(key(QStringLiteral("Escape")));
        QVERIFY(TestSupport::waitUntil([&] { return viewer.isNull() || !viewer->isVisible(); }));
        QVERIFY(w.fixture.state().isTaskDetailVisible());
        QVERIFY(TestSupport::waitUntil([&] { return QApplication::activeWindow() == w.window; }));
        QVERIFY(key(QStringLiteral("Escape")));
        QVERIFY2(TestSupport::waitUntil([&] { return !w.fixture.state().isTaskDetailVisible(); }),
            "Escape after the viewer did not close the detail");
    }

    // The composer sheet at 1440x900 shows its three fields and its buttons
    // whole, and covers the workspace page's header.
    void composerSheet()
    {
        BoardWindow w;
        QVERIFY(openAt1440(w));
        w.window->activateWindow();
        QVERIFY(TestSupport::waitUntil([&] { return QApplication::activeWindow() == w.window; }));
        QVERIFY(key(QStringLiteral("ctrl+slash")));
        QWidget *sheet = nullptr;
        QVERIFY(
            TestSupport::waitUntil([&] { return (sheet = w.fixture.dialog(QStringLiteral("taskComposerSheet"))); }));
        ShellFixture::settle();
        for (const char *name : {"taskComposerTitle", "taskComposerAcceptanceCriteria", "taskComposerDescription",
                 "taskComposerCancel", "taskComposerCreate"}) {
            auto *field = sheet->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(field, name);
            QVERIFY2(wholeOnScreen(field), name);
        }
        // Every control of the page's header lies under the sheet.
        const QRect covered(sheet->mapToGlobal(QPoint(0, 0)), sheet->size());
        for (const char *name : {"workspaceHeader", "browserToggleButton", "cliToggleButton", "splitStartControl"}) {
            auto *control = w.window->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(control && control->isVisible(), name);
            const QRect at(control->mapToGlobal(QPoint(0, 0)), control->size());
            QVERIFY2(covered.contains(at), name);
        }
    }
};

QTEST_MAIN(WindowAt1440)
#include "window_at_1440.moc"
