#pragma once

#include "gui/common/MainWindowState.h"

#include <QAbstractListModel>
#include <QList>
#include <QUuid>
#include <optional>

class AppState;

// The sidebar's rows, top to bottom: the title banner, the workspace actions,
// the widget pages, users, teams and workspaces, each section under its
// header. Follows the state row by row: a workspace added or removed inserts
// or removes its row, and a changed figure, name or selection changes only
// the row it belongs to (one dataChanged for that row). Never reset.
//
// While a press is held on the list (`setHeld`), rows change only in place;
// rows that come, go or move wait for the release, so the row under the
// pointer stays where it was and the click lands on it.
class SidebarModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SidebarModel)

public:
    enum class RowKind { banner, projectActions, header, widget, user, teamsHeader, teamAll, team, newTeam, project };

    enum Role {
        // Qt::DisplayRole: the row's title (header text, page title, name).
        kindRole = Qt::UserRole + 1, // RowKind as int
        keyRole, // the row's stable identity, e.g. "projectRow_<id>"
        idRole, // user, team or workspace id
        pageRole, // SidebarSelection::Kind of widget and workspace rows
        symbolRole, // a widget row's symbol name
        selectedRole, // bool: the row is marked
        detailRole, // "N workspaces" of team rows (once start-up has ended), "N running" of workspace rows
        healthRole, // the Health row's status: bool, or invalid before results
        expandedRole, // the teams header: whether the section is open
        addButtonsRole, // the workspace actions: whether the add buttons show
        commandRunningRole, // a workspace's command line runs a command
    };

    SidebarModel(AppState &appState, MainWindowState &windowState, QObject *parent = nullptr);
    ~SidebarModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The row of a key; -1 when none.
    int rowOfKey(const QString &key) const;
    // The selectable row that stands for `selection`; invalid when none shows.
    QModelIndex indexOfSelection(const SidebarSelection &selection) const;
    // What choosing the row selects; nothing for rows without a selection.
    std::optional<SidebarSelection> selectionAt(const QModelIndex &index) const;
    // The listed workspace of that id, as the row shows it now.
    std::optional<BL_Workspace> workspace(const QUuid &projectID) const;

    // Brings every row in step with the state now.
    void sync();
    // The same, once, on the next turn of the event loop.
    void scheduleSync();
    // See the class comment; releasing applies what waited.
    void setHeld(bool held);
    bool isHeld() const { return m_held; }

private:
    struct Row
    {
        RowKind kind = RowKind::header;
        QString key;
        QUuid id;
        SidebarSelection::Kind page = SidebarSelection::Kind::gettingStarted;
        QString title;
        QString symbol;
        QString detail;
        bool selected = false;
        std::optional<bool> healthy;
        bool expanded = false;
        bool addButtons = false;
        bool commandRunning = false;
        BL_Workspace workspace; // workspace rows only

        QVariant value(int role) const;
    };

    QList<Row> buildRows() const;
    Row projectRow(const BL_Workspace &workspace) const;
    // Replaces the row's content, announcing the roles that changed.
    void replaceRow(int row, const Row &next);
    void updateProjectRows(const QList<QUuid> &projectIDs);

    AppState &m_appState;
    MainWindowState &m_windowState;
    QList<Row> m_rows;
    bool m_held = false;
    bool m_syncAfterRelease = false;
    bool m_syncScheduled = false;
};
