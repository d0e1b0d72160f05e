/*
 * Keeps the sidebar's rows as a flat list of Row values built from AppState and MainWindowState
 * and serves them to views by role. A change to a watched state field queues one sync for the next
 * event-loop turn. sync rebuilds the whole wanted list with buildRows and matches it to the
 * current rows by key, removing, moving, inserting and updating rows so that views get row-level
 * signals and never a reset. Running-worker counts and command-runner state skip the rebuild and
 * patch only their workspace rows through updateProjectRows. While setHeld(true) is in force, sync
 * updates rows only in place and saves any structural change for the release.
 */
#include "gui/shell/SidebarModel.h"

#include "core/common/UuidText.h"
#include "core/state/AppState.h"
#include "core/state/WorkspaceDirectory.h"

#include <QHash>
#include <QMetaObject>

namespace {

using Kind = SidebarSelection::Kind;

// One entry of the page table: the visible title, the symbol name shown beside it, the selection
// kind the row selects, and the suffix of the row's key, e.g. "widgetRow_health".
struct WidgetPage
{
    const char *title;
    const char *symbol;
    Kind kind;
    const char *name;
};

// The widget pages in list order; the last four are hidden on a client node.
const WidgetPage widgetPages[] = {
    {"Getting Started", "book.fill", Kind::gettingStarted, "gettingStarted"},
    {"Health", "heart.text.square", Kind::health, "health"},
    {"Settings", "gearshape.2.fill", Kind::settings, "settings"},
    {"Models", "chart.bar.xaxis", Kind::models, "models"},
    {"Agents", "person.2.wave.2.fill", Kind::agents, "agents"},
    {"Brimlock Config", "doc.text.magnifyingglass", Kind::brimlockConfig, "brimlockConfig"},
    {"Analytics", "chart.bar.fill", Kind::analytics, "analytics"},
};

// Detail text of team rows: a count of 3 gives "3 workspaces".
QString workspaceCount(qint64 count)
{
    // The word stays plural for every count.
    return QStringLiteral("%1 workspaces").arg(count);
}

// Detail text of a workspace row: 2 workers give "2 running". Callers pass 0 for a workspace
// missing from the count map, so it shows "0 running".
QString runningCount(qint64 count)
{
    return QStringLiteral("%1 running").arg(count);
}

// The roles that replaceRow compares between old and new content. keyRole is left out because
// every caller replaces a row with one of the same key. The list is built once, on first use.
const QList<int> &contentRoles()
{
    static const QList<int> roles {Qt::DisplayRole, SidebarModel::idRole, SidebarModel::pageRole,
        SidebarModel::symbolRole, SidebarModel::selectedRole, SidebarModel::detailRole, SidebarModel::healthRole,
        SidebarModel::expandedRole, SidebarModel::addButtonsRole, SidebarModel::commandRunningRole};
    return roles;
}

} // namespace

// The first rows are stored directly, with no insert signals, because no view can hold this model
// while it is still being constructed.
SidebarModel::SidebarModel(AppState &appState, MainWindowState &windowState, QObject *parent)
    : QAbstractListModel(parent), m_appState(appState), m_windowState(windowState)
{
    m_rows = buildRows();

    // What the rows show besides the figures: a pass over every row, which
    // changes only the rows that differ.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        switch (field) {
        case AppState::Field::projects:
        case AppState::Field::teams:
        case AppState::Field::users:
        case AppState::Field::currentUserID:
        case AppState::Field::selectedTeamID:
        case AppState::Field::prefetchedHealth:
        case AppState::Field::currentNodeType:
            scheduleSync();
            break;
        default:
            break;
        }
    });
    // These are the window fields that buildRows reads: the selection marks rows, the teams flag
    // adds or drops the team rows, and the end of start-up turns on the team counts.
    connect(&m_windowState, &MainWindowState::changed, this, [this](MainWindowState::Field field) {
        if (field == MainWindowState::Field::sidebarSelection || field == MainWindowState::Field::isTeamsSectionExpanded
            || field == MainWindowState::Field::isStartupFinished)
            scheduleSync();
    });
    // The figures go straight to their own rows.
    connect(&m_appState.workspaceDirectory(), &WorkspaceDirectory::runningWorkerCountByProjectIDChanged, this,
        &SidebarModel::updateProjectRows);
    // The runner reports one workspace at a time, so its id is wrapped in a one-element list.
    connect(&m_windowState.commandRunner(), &FallbackCommandRunner::runningChanged, this,
        [this](const QUuid &projectID) { updateProjectRows({projectID}); });
}

SidebarModel::~SidebarModel() = default;

// The list is flat: only the invisible root has children.
int SidebarModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// Empty text, a null id and unset health come back as invalid QVariants, so that a view can tell
// "none" from a value. pageRole is given only for widget and workspace rows, the kinds that set
// page.
QVariant SidebarModel::Row::value(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
        return title;
    case kindRole:
        return int(kind);
    case keyRole:
        return key;
    case idRole:
        return id.isNull() ? QVariant() : QVariant(id);
    case pageRole:
        return kind == RowKind::widget || kind == RowKind::project ? QVariant(int(page)) : QVariant();
    case symbolRole:
        return symbol.isEmpty() ? QVariant() : QVariant(symbol);
    case selectedRole:
        return selected;
    case detailRole:
        return detail.isEmpty() ? QVariant() : QVariant(detail);
    case healthRole:
        return healthy ? QVariant(*healthy) : QVariant();
    case expandedRole:
        return expanded;
    case addButtonsRole:
        return addButtons;
    case commandRunningRole:
        return commandRunning;
    default:
        return {};
    }
}

// An out-of-range index or a child index gives an invalid QVariant instead of reading past m_rows.
QVariant SidebarModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return m_rows.at(index.row()).value(role);
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    const RowKind kind = m_rows.at(index.row()).kind;
    // Widget and workspace rows are the list's selection; the rest act on click.
    if (kind == RowKind::widget || kind == RowKind::project)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::ItemIsEnabled;
}

// Linear scan over the current rows. It returns the first row whose key matches.
int SidebarModel::rowOfKey(const QString &key) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).key == key)
            return int(i);
    return -1;
}

// Compares each row's selectionAt with the given selection and returns the first match. Headers,
// users and teams have no selection, so they never match.
QModelIndex SidebarModel::indexOfSelection(const SidebarSelection &selection) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (const auto rowSelection = selectionAt(index(int(i))); rowSelection && *rowSelection == selection)
            return index(int(i));
    return {};
}

// This matches flags(): only the two selectable kinds produce a selection.
std::optional<SidebarSelection> SidebarModel::selectionAt(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return std::nullopt;
    const Row &row = m_rows.at(index.row());
    if (row.kind == RowKind::widget)
        return SidebarSelection::page(row.page);
    if (row.kind == RowKind::project)
        return SidebarSelection::project(row.id);
    return std::nullopt;
}

// Returns the copy stored in the row at the last rebuild. It can trail AppState until the next
// sync replaces the row.
std::optional<BL_Workspace> SidebarModel::workspace(const QUuid &projectID) const
{
    for (const Row &row : m_rows)
        if (row.kind == RowKind::project && row.id == projectID)
            return row.workspace;
    return std::nullopt;
}

// The key is built from the lowercase id exactly as updateProjectRows builds it, so that lookup
// finds the row again. The row is marked only when the window's selection is this workspace.
SidebarModel::Row SidebarModel::projectRow(const BL_Workspace &workspace) const
{
    const auto selection = m_windowState.sidebarSelection();
    Row row;
    row.kind = RowKind::project;
    row.key = QStringLiteral("projectRow_") + UuidText::lower(workspace.id);
    row.id = workspace.id;
    row.page = Kind::project;
    row.title = workspace.name;
    row.workspace = workspace;
    row.selected = selection && *selection == SidebarSelection::project(workspace.id);
    row.detail = runningCount(m_appState.runningWorkerCountByProjectID().value(workspace.id, 0));
    row.commandRunning = m_windowState.commandRunner().isRunning(workspace.id);
    return row;
}

// Builds the complete wanted list from the current state on every call, in a fixed order: banner,
// actions, widgets, users, teams (only while expanded) and the selected team's workspaces. The
// rows do not depend on the current list.
QList<SidebarModel::Row> SidebarModel::buildRows() const
{
    QList<Row> rows;
    // Appends a row and returns a reference to the stored copy so the caller can set more fields.
    // Each caller uses that reference only until the next append, which may reallocate the list.
    auto add = [&rows](RowKind kind, const QString &key, const QString &title = QString()) -> Row & {
        Row row;
        row.kind = kind;
        row.key = key;
        row.title = title;
        rows.append(row);
        return rows.last();
    };
    const auto selection = m_windowState.sidebarSelection();

    add(RowKind::banner, QStringLiteral("appTitleBanner"));
    // The add buttons show only outside client-node mode.
    add(RowKind::projectActions, QStringLiteral("projectActions"), QStringLiteral("Add new workspace or import"))
        .addButtons
        = !m_appState.isClientNodeMode();

    add(RowKind::header, QStringLiteral("widgetsHeader"), QStringLiteral("Widgets"));
    // On a client node the count of 3 keeps Getting Started, Health and Settings.
    const qsizetype pageCount = m_appState.isClientNodeMode() ? 3 : std::size(widgetPages);
    for (qsizetype i = 0; i < pageCount; ++i) {
        const WidgetPage &page = widgetPages[i];
        Row &row
            = add(RowKind::widget, QStringLiteral("widgetRow_") + QLatin1String(page.name), QLatin1String(page.title));
        row.page = page.kind;
        row.symbol = QLatin1String(page.symbol);
        row.selected = selection && *selection == SidebarSelection::page(page.kind);
        // Only the Health row carries a status; every other row leaves healthy unset.
        if (page.kind == Kind::health)
            row.healthy = m_appState.latestHealthIsHealthy();
    }

    add(RowKind::header, QStringLiteral("usersHeader"), QStringLiteral("Users"));
    for (const BL_User &user : m_appState.users()) {
        Row &row = add(RowKind::user, QStringLiteral("userRow_") + UuidText::lower(user.id), user.name);
        row.id = user.id;
        // A user row is marked when that user is the current user, which is separate from the list
        // selection.
        row.selected = m_appState.currentUserID() == user.id;
    }

    const bool expanded = m_windowState.isTeamsSectionExpanded();
    add(RowKind::teamsHeader, QStringLiteral("teamsHeader"), QStringLiteral("Teams")).expanded = expanded;
    if (expanded) {
        // Before the start-up task has ended the workspaces may not be
        // restored yet: no count rather than a false "0 workspaces".
        const bool counted = m_windowState.isStartupFinished();
        Row &all = add(RowKind::teamAll, QStringLiteral("teamAllRow"), QStringLiteral("My Teams"));
        // "My Teams" is marked when no team is selected.
        all.selected = !m_appState.selectedTeamID().has_value();
        if (counted)
            all.detail = workspaceCount(m_appState.myTeamsWorkspaceCount());
        for (const BL_Team &team : m_appState.teams()) {
            Row &row = add(RowKind::team, QStringLiteral("teamRow_") + UuidText::lower(team.id), team.name);
            row.id = team.id;
            row.selected = m_appState.selectedTeamID() == team.id;
            if (counted)
                row.detail = workspaceCount(m_appState.projectCount(team.id));
        }
        add(RowKind::newTeam, QStringLiteral("newTeamRow"), QStringLiteral("New Team"));
    }

    add(RowKind::header, QStringLiteral("workspacesHeader"), QStringLiteral("Workspaces"));
    // Workspace rows follow the selected team, so changing the team lets sync drop some workspace
    // rows and add others.
    for (const BL_Workspace &workspace : m_appState.projectsForSelectedTeam())
        rows.append(projectRow(workspace));

    // Keys are the rows' identities: a repeated id keeps its rows apart.
    QHash<QString, int> seen;
    // seen[row.key]++ returns the earlier count. Two users with the same id give "userRow_x" and
    // "userRow_x#1", and a third gives "userRow_x#2".
    for (Row &row : rows)
        if (const int count = seen[row.key]++; count > 0)
            row.key += u'#' + QString::number(count);
    return rows;
}

// The new content is always stored, but dataChanged fires only when a compared role differs. For
// example, a workspace whose running count goes from 1 to 2 gets one dataChanged for its row
// carrying only detailRole.
void SidebarModel::replaceRow(int row, const Row &next)
{
    const Row &current = m_rows.at(row);
    QList<int> changed;
    for (int role : contentRoles())
        if (current.value(role) != next.value(role))
            changed << role;
    // The workspace record itself (its folder, say) is kept without a
    // word: the row shows only its name.
    m_rows[row] = next;
    if (!changed.isEmpty())
        emit dataChanged(index(row), index(row), changed);
}

// Ids without a row are skipped, for example a workspace of another team or one added since the
// last sync.
void SidebarModel::updateProjectRows(const QList<QUuid> &projectIDs)
{
    for (const QUuid &projectID : projectIDs) {
        const int row = rowOfKey(QStringLiteral("projectRow_") + UuidText::lower(projectID));
        if (row < 0)
            continue;
        // Only the figures: the rest follows in the next pass.
        Row next = m_rows.at(row);
        next.detail = runningCount(m_appState.runningWorkerCountByProjectID().value(projectID, 0));
        next.commandRunning = m_windowState.commandRunner().isRunning(projectID);
        replaceRow(row, next);
    }
}

// The flag makes every call before the queued call runs collapse into one sync. It is cleared
// before sync runs, so a change made during that sync queues another.
void SidebarModel::scheduleSync()
{
    if (m_syncScheduled)
        return;
    m_syncScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_syncScheduled = false;
            sync();
        },
        Qt::QueuedConnection);
}

// Setting the same value does nothing. Releasing runs sync at once only if a held pass found rows
// to add, remove or move; otherwise the in-place updates already applied.
void SidebarModel::setHeld(bool held)
{
    if (m_held == held)
        return;
    m_held = held;
    if (!held && m_syncAfterRelease) {
        m_syncAfterRelease = false;
        sync();
    }
}

// wanted maps each wanted key to its position in desired.
void SidebarModel::sync()
{
    const QList<Row> desired = buildRows();
    QHash<QString, int> wanted;
    for (qsizetype i = 0; i < desired.size(); ++i)
        wanted.insert(desired.at(i).key, int(i));

    // sameRows stays true only when the counts match and every current row already sits at its
    // wanted index. For example, a new workspace at the end changes the size, so the release must
    // sync. The flag only latches on and is cleared only by setHeld.
    if (m_held) {
        // Rows stay where they are: update those that stay, the rest waits.
        bool sameRows = desired.size() == m_rows.size();
        for (qsizetype i = 0; i < m_rows.size(); ++i) {
            const auto at = wanted.constFind(m_rows.at(i).key);
            if (at == wanted.constEnd()) {
                sameRows = false;
                continue;
            }
            sameRows = sameRows && *at == i;
            replaceRow(int(i), desired.at(*at));
        }
        m_syncAfterRelease = m_syncAfterRelease || !sameRows;
        return;
    }

    // Rows that went, from the bottom up, a run of neighbours at a time.
    for (int i = int(m_rows.size()) - 1; i >= 0;) {
        if (wanted.contains(m_rows.at(i).key)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !wanted.contains(m_rows.at(first - 1).key))
            --first;
        beginRemoveRows(QModelIndex(), first, i);
        m_rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    // Then top to bottom: a row in place is updated, one further down moves
    // up, and a run of new rows comes in together.
    for (int i = 0; i < int(desired.size());) {
        const QString &key = desired.at(i).key;
        if (i < m_rows.size() && m_rows.at(i).key == key) {
            replaceRow(i, desired.at(i));
            ++i;
            continue;
        }
        const int from = rowOfKey(key);
        if (from > i) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
            m_rows.move(from, i);
            endMoveRows();
            replaceRow(i, desired.at(i));
            ++i;
            continue;
        }
        // A run of new rows grows until the next wanted key that already has a current row, and
        // the whole run is inserted with one signal.
        int last = i;
        while (last + 1 < int(desired.size()) && rowOfKey(desired.at(last + 1).key) < 0)
            ++last;
        beginInsertRows(QModelIndex(), i, last);
        for (int k = i; k <= last; ++k)
            m_rows.insert(k, desired.at(k));
        endInsertRows();
        i = last + 1;
    }
}
