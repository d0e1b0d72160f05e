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

QRect rectIn(const QWidget *widget, const QWidget *ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

// The visible children of `root` that lie over one another (a parent and its
// own children do not count).
QStringList overlaps(QWidget *root, const QList<QWidget *> &parts)
{
    QStringList found;
    for (qsizetype i = 0; i < parts.size(); ++i)
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            QWidget *a = parts[i];
            QWidget *b = parts[j];
            if (!a->isVisible() || !b->isVisible() || a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            if (rectIn(a, root).intersects(rectIn(b, root)))
                found << a->objectName() + QStringLiteral(" / ") + b->objectName();
        }
    return found;
}

} // namespace

class TestPageLayout final : public QObject
{
    Q_OBJECT

private:
    // The default window with "web-shop" shown and its command line open.
    static BL_Workspace openWorkspace(ShellFixture &fixture, bool expanded)
    {
        MainWindow &window = fixture.open();
        window.resize(WindowSetup::initialFrameInPixels(QRectF(0, 0, 1440, 900)).size());
        const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));
        MainWindowState &state = window.state();
        state.setSidebarSelection(SidebarSelection::project(web.id));
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(web.id, true);
        terminal.cliExpandedByWorkspaceID.insert(web.id, expanded);
        terminal.ensureWorkspace(web.id);
        state.setWorkspaceTerminalState(terminal);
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
        if (!panel || !panel->isVisible())
            panel = fixture.find(QStringLiteral("embeddedTerminalPanel"));
        QVERIFY(column && board && panel && panel->isVisible());

        // The board and the panel each get at least what they need, one
        // below the other; the column scrolls when the window is too short.
        QVERIFY(board->height() >= board->minimumSizeHint().height());
        QVERIFY(!rectIn(board, column).intersects(rectIn(panel, column)));
        QList<QWidget *> parts;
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
        QCOMPARE(scroll->verticalScrollBar()->maximum(), column->height() - scroll->viewport()->height());
    }

    void expandedTerminalHidesTheBoardTitles()
    {
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
        ShellFixture fixture;
        openWorkspace(fixture, true);
        QWidget *overlay = fixture.find(QStringLiteral("expandedTerminalOverlay"));
        if (!overlay || !overlay->isVisible())
            QSKIP("the embedded terminal is not available here");
        // A column title under the overlay, outside the overlay's own texts.
        ElidedLabel *title = nullptr;
        for (ElidedLabel *label :
            fixture.find(QStringLiteral("taskBoard"))->findChildren<ElidedLabel *>(QStringLiteral("boardColumnTitle")))
            if (label->text().startsWith(QStringLiteral("Intake")))
                title = label;
        QVERIFY(title);
        const QImage shot = fixture.window->grab().toImage();
        const QRect area = rectIn(title, fixture.window.get()).intersected(shot.rect());
        QVERIFY(!area.isEmpty());
        int darkest = 255;
        int brightest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const int value = qGray(shot.pixel(x, y));
                darkest = std::min(darkest, value);
                brightest = std::max(brightest, value);
            }
        // The title's white letters would stand out from the ground.
        QVERIFY2(brightest - darkest < 40, qPrintable(QStringLiteral("contrast %1").arg(brightest - darkest)));
    }
};

QTEST_MAIN(TestPageLayout)
#include "tst_pagelayout.moc"
