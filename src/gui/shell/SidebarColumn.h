#pragma once

#include "gui/common/MainWindowState.h"

#include <QList>
#include <QPersistentModelIndex>
#include <QWidget>
#include <functional>

class AppState;
class QListView;
class QModelIndex;
class SidebarModel;
class SidebarRowDelegate;

// The window's left column: the title banner, the workspace actions, the
// widget pages, users, teams and workspaces in one list, and the login chip
// below it. The list sits on a `SidebarModel`; each row is a widget that the
// column makes when its row comes in and updates in place when the row's data
// changes. Widget and workspace rows are the list's selectable items and stay
// in step with the window's `sidebarSelection` both ways; user and team rows
// act on click. The column keeps no state of its own.
class SidebarColumn final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SidebarColumn)

public:
    static constexpr int minimumWidth = 290;
    static constexpr int idealWidth = 330;
    static constexpr int maximumWidth = 420;

    SidebarColumn(AppState &appState, MainWindowState &windowState, QWidget *parent = nullptr);
    ~SidebarColumn() override;

    // Opens the directory picker after the mode is set.
    std::function<void()> presentWorkspaceDirectoryPicker;

    // Brings the rows in step with the state now, or once on the next turn.
    // The rows follow the state on their own; this is for view-local state
    // set from outside (the teams section's flag).
    void refresh();
    void scheduleRefresh();

    SidebarModel &model() const { return *m_model; }
    QListView *list() const { return m_list; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeRowWidget(const QModelIndex &index);
    // Makes, fills and places the widget of one row.
    void giveRowWidget(const QModelIndex &index);
    // Gives new rows their widgets: the first ones at once, the rest a few
    // at a time on the next turns of the event loop, so that a long list
    // (a main node's thousands of workspaces) never holds the window up.
    void addRowWidgets(int first, int last);
    void addWaitingRowWidgets();
    void updateRowWidgets(const QModelIndex &topLeft, const QModelIndex &bottomRight);
    void onClicked(const QModelIndex &index);
    void onListSelectionChanged();
    void syncListSelection();

    AppState &m_appState;
    MainWindowState &m_windowState;
    SidebarModel *m_model = nullptr;
    QListView *m_list = nullptr;
    SidebarRowDelegate *m_delegate = nullptr;
    // The left button is down on the list (see SidebarModel::setHeld).
    bool m_pressed = false;
    bool m_syncingSelection = false;
    QList<QPersistentModelIndex> m_rowsWaitingForWidgets;
    bool m_rowWidgetsScheduled = false;
};
