// The floors of the start-up benchmark: Qt Widgets windows started the way
// bench_startup starts the program and reporting their first painted frame on
// the program's line, so that the launches are measured alike in the same
// run. Each takes the size the program's first window takes (90% of the
// screen), so that all hold a window buffer of the same size.
//
//   startup_floor              a bare window that draws nothing (also the
//                              bare window bench_clientnode pings)
//   startup_floor --one-line   a single line of text in the interface font:
//                              what drawing any text at all costs a window
//   startup_floor --board      the least a window showing a restored board
//                              does: reads the workspaces the program
//                              remembers ("imported-projects.json") and every
//                              task row of each from the program's task
//                              database, then shows under a style sheet a
//                              sidebar of rows with icons and text (the pages
//                              and the workspaces), the first workspace's name
//                              as a title and the four column headers with
//                              their task counts.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

class FloorWindow final : public QWidget
{
public:
    explicit FloorWindow(const QElapsedTimer &sinceLaunch) : m_sinceLaunch(sinceLaunch) { }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (m_painted)
            return;
        m_painted = true;
        // As the program does: reported on the next turn, once the frame is out.
        QTimer::singleShot(0, this, [this] {
            std::fprintf(
                stderr, "tessaron-startup-page-painted-ms %lld\n", static_cast<long long>(m_sinceLaunch.elapsed()));
            std::fflush(stderr);
        });
    }

private:
    const QElapsedTimer &m_sinceLaunch;
    bool m_painted = false;
};

QFont interfaceFont(qreal pointSize)
{
    QFont font(QStringLiteral("Inter"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointSize);
    return font;
}

struct Workspace
{
    QString id; // lower-case UUID text, as the task rows hold it
    QString name;
    std::map<std::string, int> tasksByStatus;
    int tasks = 0;
};

// The remembered workspaces, oldest first, as the program restores them.
std::vector<Workspace> rememberedWorkspaces(const QString &dataDirectory)
{
    QFile file(dataDirectory + QStringLiteral("/imported-projects.json"));
    std::vector<Workspace> workspaces;
    if (!file.open(QIODevice::ReadOnly))
        return workspaces;
    std::vector<std::pair<double, Workspace>> dated;
    for (const QJsonValue &value : QJsonDocument::fromJson(file.readAll()).array()) {
        const QJsonObject record = value.toObject();
        const QUuid id = QUuid::fromString(record.value(QStringLiteral("projectID")).toString());
        if (id.isNull())
            continue;
        Workspace workspace;
        workspace.id = id.toString(QUuid::WithoutBraces).toLower();
        workspace.name = record.value(QStringLiteral("projectName")).toString();
        dated.emplace_back(record.value(QStringLiteral("createdAt")).toDouble(), std::move(workspace));
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[date, workspace] : dated)
        workspaces.push_back(std::move(workspace));
    return workspaces;
}

// Every column of every task row of each workspace, read as the program's
// task repository reads them (one query per workspace); the statuses counted.
bool readTasks(const QString &dataDirectory, std::vector<Workspace> &workspaces)
{
    sqlite3 *database = nullptr;
    const QByteArray path = (dataDirectory + QStringLiteral("/tessaron.sqlite")).toUtf8();
    if (sqlite3_open_v2(path.constData(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return false;
    }
    sqlite3_stmt *query = nullptr;
    if (sqlite3_prepare_v2(
            database, "SELECT * FROM tasks WHERE project_id = ? ORDER BY created_at ASC", -1, &query, nullptr)
        != SQLITE_OK) {
        sqlite3_close(database);
        return false;
    }
    std::vector<std::string> row;
    for (Workspace &workspace : workspaces) {
        const QByteArray id = workspace.id.toUtf8();
        sqlite3_reset(query);
        sqlite3_bind_text(query, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(query) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(query);
            row.assign(size_t(columns), std::string());
            std::string status;
            for (int c = 0; c < columns; ++c) {
                const auto *bytes = static_cast<const char *>(sqlite3_column_blob(query, c));
                row[size_t(c)].assign(bytes ? bytes : "", size_t(sqlite3_column_bytes(query, c)));
                if (std::string_view(sqlite3_column_name(query, c)) == "status")
                    status = row[size_t(c)];
            }
            ++workspace.tasksByStatus[status];
            ++workspace.tasks;
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(database);
    return true;
}

const char *const kStyleSheet = R"(
QListWidget#sidebar { background: #1a0d33; border: none; color: #ececf1; }
QListWidget#sidebar::item { padding: 5px 8px; border-radius: 6px; }
QListWidget#sidebar::item:selected { background: rgba(138, 92, 246, 0.16); border: 1px solid rgba(138, 92, 246, 0.45); }
QWidget#page { background: #0f0826; }
QLabel#title { color: #ffffff; font-size: 20pt; font-weight: 600; }
QLabel#columnHeader { color: #c8c8d2; background: rgba(255, 255, 255, 0.05); border: 1px solid rgba(255, 255, 255, 0.15);
    border-radius: 8px; padding: 8px 12px; font-weight: 600; }
)";

// The sidebar, the title and the column headers of the first workspace.
void buildBoard(QWidget &window, const std::vector<Workspace> &workspaces)
{
    window.setStyleSheet(QString::fromLatin1(kStyleSheet));
    auto *line = new QHBoxLayout(&window);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(1);

    auto *sidebar = new QListWidget(&window);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFont(interfaceFont(11));
    sidebar->setFixedWidth(330);
    sidebar->setIconSize(QSize(16, 16));
    QStyle *style = window.style();
    const std::pair<const char *, QStyle::StandardPixmap> pages[] = {{"Getting Started", QStyle::SP_DialogHelpButton},
        {"Health", QStyle::SP_DialogApplyButton}, {"Settings", QStyle::SP_FileDialogDetailedView},
        {"Models", QStyle::SP_FileDialogListView}, {"Agents", QStyle::SP_DirHomeIcon},
        {"Brimlock Config", QStyle::SP_FileDialogContentsView}, {"Analytics", QStyle::SP_FileDialogInfoView}};
    for (const auto &[title, icon] : pages)
        new QListWidgetItem(style->standardIcon(icon), QString::fromLatin1(title), sidebar);
    auto *header = new QListWidgetItem(QStringLiteral("Workspaces"), sidebar);
    header->setFlags(Qt::NoItemFlags);
    for (const Workspace &workspace : workspaces)
        new QListWidgetItem(style->standardIcon(QStyle::SP_DirIcon), workspace.name, sidebar);
    if (!workspaces.empty())
        sidebar->setCurrentRow(sidebar->count() - int(workspaces.size()));
    line->addWidget(sidebar);

    auto *page = new QWidget(&window);
    page->setObjectName(QStringLiteral("page"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(24, 44, 24, 24);
    column->setSpacing(16);
    auto *title = new QLabel(workspaces.empty() ? QString() : workspaces.front().name, page);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(interfaceFont(20));
    column->addWidget(title);
    auto *headers = new QHBoxLayout;
    headers->setSpacing(12);
    const std::pair<const char *, std::vector<const char *>> statuses[] = {{"Backlog", {"backlog"}},
        {"Intake", {"queued"}}, {"InProgress", {"inProgress"}}, {"Done", {"completed", "failed"}}};
    for (const auto &[name, keys] : statuses) {
        int count = 0;
        if (!workspaces.empty())
            for (const char *key : keys)
                if (const auto found = workspaces.front().tasksByStatus.find(key);
                    found != workspaces.front().tasksByStatus.end())
                    count += found->second;
        auto *label = new QLabel(QStringLiteral("%1  %2").arg(QLatin1String(name)).arg(count), page);
        label->setObjectName(QStringLiteral("columnHeader"));
        label->setFont(interfaceFont(11));
        label->setFixedWidth(280);
        headers->addWidget(label);
    }
    headers->addStretch(1);
    column->addLayout(headers);
    column->addStretch(1);
    line->addWidget(page, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    QApplication application(argc, argv);
    FloorWindow window(sinceLaunch);
    window.setWindowTitle(QStringLiteral("Floor window"));
    if (application.arguments().contains(QStringLiteral("--one-line"))) {
        auto *line = new QHBoxLayout(&window);
        auto *label = new QLabel(QStringLiteral("One line of text"), &window);
        label->setFont(interfaceFont(10));
        line->addWidget(label);
    } else if (application.arguments().contains(QStringLiteral("--board"))) {
        application.setStyle(QStringLiteral("Fusion"));
        application.setFont(interfaceFont(10));
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/com.tessaron.app");
        std::vector<Workspace> workspaces = rememberedWorkspaces(data);
        if (!readTasks(data, workspaces)) {
            std::fprintf(stderr, "startup_floor: no task database in %s\n", qPrintable(data));
            return 1;
        }
        buildBoard(window, workspaces);
        // For the benchmark's record: what was read.
        int tasks = 0;
        for (const Workspace &workspace : workspaces)
            tasks += workspace.tasks;
        std::fprintf(stderr, "startup_floor: %zu workspaces, %d task rows\n", workspaces.size(), tasks);
    }
    window.resize(1280, 800);
    window.show();
    QTimer::singleShot(0, &window, [&window] {
        if (const QScreen *screen = window.screen()) {
            const QRect available = screen->availableGeometry();
            const QSize size(available.width() * 9 / 10, available.height() * 9 / 10);
            window.setGeometry(QRect(available.center() - QPoint(size.width() / 2, size.height() / 2), size));
        }
    });
    return application.exec();
}
