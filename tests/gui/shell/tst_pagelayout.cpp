// The workspace page at the size a 1440 × 900 screen gives the window: the
// board and the command line beside the sidebar and the web preview, and the
// terminal expanded over the board.

#include "ShellFixture.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/ElidedLabel.h"
#include "gui/shell/WindowSetup.h"

#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// Maps the widget's top-left corner into the ancestor's coordinates and keeps its size; the second
// widget must be an ancestor of the first for the mapping to hold.
QRect rectIn(const QWidget *widget, const QWidget *ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

// The visible children of `root` that lie over one another (a parent and its
// own children do not count).
QStringList overlaps(QWidget *root, const QList<QWidget *> &parts)
{
    QStringList found;
    // Each unordered pair is tested once, with j starting after i.
    for (qsizetype i = 0; i < parts.size(); ++i)
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            QWidget *a = parts[i];
            QWidget *b = parts[j];
            // Hidden widgets and nested pairs are skipped, since a child always lies inside its
            // parent.
            if (!a->isVisible() || !b->isVisible() || a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            // Each overlap is reported by name as "a / b".
            if (rectIn(a, root).intersects(rectIn(b, root)))
                found << a->objectName() + QStringLiteral(" / ") + b->objectName();
        }
    return found;
}

} // namespace

// Checks widget geometry after layout: the board, the command line or terminal, the scroll area
// that holds them, and the pixels left under the expanded terminal.
class TestPageLayout final : public QObject
{
    Q_OBJECT

private:
    // The default window with "web-shop" shown and its command line open.
    static BL_Workspace openWorkspace(ShellFixture &fixture, bool expanded)
    {
        MainWindow &window = fixture.open();
        // A 1440 × 900 screen gives a frame at 90%: 1296 × 810 at (72, 45), which is already whole
        // pixels.
        window.resize(WindowSetup::initialFrameInPixels(QRectF(0, 0, 1440, 900)).size());
        const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));
        MainWindowState &state = window.state();
        state.setSidebarSelection(SidebarSelection::project(web.id));
        // The terminal state is changed on a copy and set back whole, because the window only sees
        // the change through the setter.
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(web.id, true);
        terminal.cliExpandedByWorkspaceID.insert(web.id, expanded);
        terminal.ensureWorkspace(web.id);
        state.setWorkspaceTerminalState(terminal);
        // Settling lets layouts and deferred updates finish before any geometry is read.
        ShellFixture::settle();
        return web;
    }

private slots:
    void commandLineBesideTheSidebarAndThePreview()
    {
        ShellFixture fixture;
        const BL_Workspace web = openWorkspace(fixture, false);
        fixture.appState->setBrowserSidebarVisible(true, web.id);
        ShellFixture::settle();
        QVERIFY(fixture.find(QStringLiteral("browserSidebar"))->isVisible());
        QWidget *column = fixture.find(QStringLiteral("boardColumn"));
        QWidget *board = fixture.find(QStringLiteral("taskBoard"));
        QWidget *panel = fixture.find(QStringLiteral("commandLinePanel"));
        // Whichever terminal backend is active decides which panel is shown, so the test falls
        // back to the embedded terminal panel.
        if (!panel || !panel->isVisible())
            panel = fixture.find(QStringLiteral("embeddedTerminalPanel"));
        QVERIFY(column && board && panel && panel->isVisible());

        // The board and the panel each get at least what they need, one
        // below the other; the column scrolls when the window is too short.
        QVERIFY(board->height() >= board->minimumSizeHint().height());
        // Board and panel are compared in the column's coordinates.
        QVERIFY(!rectIn(board, column).intersects(rectIn(panel, column)));
        QList<QWidget *> parts;
        // Only the panel's direct children that have an object name are checked for overlap.
        for (QWidget *part : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!part->objectName().isEmpty())
                parts << part;
        QVERIFY(parts.size() >= 3);
        const QStringList found = overlaps(panel, parts);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u", ")));
        // Everything in the panel can be reached.
        auto *scroll = fixture.find<QScrollArea>(QStringLiteral("boardColumnScroll"));
        QVERIFY(scroll);
        QVERIFY(column->height() >= scroll->viewport()->height());
        // The scroll range equals how far the column overflows the viewport, so every part of the
        // column can be scrolled into view.
        QCOMPARE(scroll->verticalScrollBar()->maximum(), column->height() - scroll->viewport()->height());
    }

    // At the program's first size (1440 x 900 on a 1600 x 1000 screen), with
    // the web preview or without: the terminal panel or the command line
    // stands whole under the board, nothing to scroll to.
    void commandLineFitsTheFirstWindow_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<bool>("preview");
        QTest::newRow("terminal") << true << false;
        QTest::newRow("terminal beside the preview") << true << true;
        QTest::newRow("command line") << false << false;
        QTest::newRow("command line beside the preview") << false << true;
    }
    void commandLineFitsTheFirstWindow()
    {
        QFETCH(bool, embedded);
        QFETCH(bool, preview);
        auto &resolver = EmbeddedTerminalBackendResolver::shared();
        // The resolver is shared, so each row sets the backend itself, before the fixture opens
        // the window that reads it.
        if (embedded)
            resolver.overrideForTesting(EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
        else
            resolver.overrideForTesting(
                EmbeddedTerminalBackendResolver::Backend::processFallback, QStringLiteral("the library is missing"));
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        // Unlike openWorkspace, the window is sized to exactly 1440 × 900.
        window.resize(1440, 900);
        const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));
        MainWindowState &state = window.state();
        state.setSidebarSelection(SidebarSelection::project(web.id));
        fixture.appState->setBrowserSidebarVisible(preview, web.id);
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(web.id, true);
        terminal.ensureWorkspace(web.id);
        state.setWorkspaceTerminalState(terminal);
        ShellFixture::settle();

        QWidget *panel
            = fixture.find(embedded ? QStringLiteral("embeddedTerminalPanel") : QStringLiteral("commandLinePanel"));
        QVERIFY(panel && panel->isVisible());
        auto *scroll = fixture.find<QScrollArea>(QStringLiteral("boardColumnScroll"));
        // A maximum of 0 means there is nothing to scroll to.
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        const QStringList needed = embedded
            ? QStringList {QStringLiteral("terminalPaneRow"), QStringLiteral("terminalResizeHandle")}
            : QStringList {QStringLiteral("commandLineInput"), QStringLiteral("commandLineRunButton"),
                QStringLiteral("commandLineResizeHandle")};
        // The viewport rect is in its own coordinates, and each part is mapped into them, so
        // contains() holds only when a part is wholly in view.
        const QRect shown = scroll->viewport()->rect();
        for (const QString &name : needed) {
            QWidget *part = panel->findChild<QWidget *>(name);
            QVERIFY2(part && part->isVisible(), qPrintable(name));
            const QRect at = rectIn(part, scroll->viewport());
            QVERIFY2(shown.contains(at),
                qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in a view of %6x%7")
                               .arg(name)
                               .arg(at.x())
                               .arg(at.y())
                               .arg(at.width())
                               .arg(at.height())
                               .arg(shown.width())
                               .arg(shown.height())));
        }
        QWidget *board = fixture.find(QStringLiteral("taskBoard"));
        QVERIFY(board->height() >= board->minimumSizeHint().height());
        QVERIFY(!rectIn(board, scroll->viewport()).intersects(rectIn(panel, scroll->viewport())));
    }

    void expandedTerminalHidesTheBoardTitles()
    {
        // This asks for the embedded terminal; the overlay check below skips the test where it
        // cannot be shown.
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
        ShellFixture fixture;
        openWorkspace(fixture, true);
        QWidget *overlay = fixture.find(QStringLiteral("expandedTerminalOverlay"));
        if (!overlay || !overlay->isVisible())
            QSKIP("the embedded terminal is not available here");
        // A column title under the overlay, outside the overlay's own texts.
        ElidedLabel *title = nullptr;
        // Keeps the last column title whose text starts with "Intake".
        for (ElidedLabel *label :
            fixture.find(QStringLiteral("taskBoard"))->findChildren<ElidedLabel *>(QStringLiteral("boardColumnTitle")))
            if (label->text().startsWith(QStringLiteral("Intake")))
                title = label;
        QVERIFY(title);
        const QImage shot = fixture.window->grab().toImage();
        // The title's area is clipped to the grabbed image before any pixel is read.
        const QRect area = rectIn(title, fixture.window.get()).intersected(shot.rect());
        QVERIFY(!area.isEmpty());
        int darkest = 255;
        int brightest = 0;
        // Finds the darkest and the brightest gray value across the title's area; a gap under 3 of
        // 255 means the area is one flat colour. For example, white letters at 255 on a ground of
        // 30 would give a gap of 225.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const int value = qGray(shot.pixel(x, y));
                darkest = std::min(darkest, value);
                brightest = std::max(brightest, value);
            }
        // Nothing of the title's white letters reads through the ground,
        // not even faintly.
        QVERIFY2(brightest - darkest < 3, qPrintable(QStringLiteral("contrast %1").arg(brightest - darkest)));
    }
};

// Runs each private slot, once per data row where a _data function exists.
QTEST_MAIN(TestPageLayout)
#include "tst_pagelayout.moc"
