/*
 * Builds the agents page and keeps it in step with the AgentsSidebarViewModel it owns. User
 * actions are forwarded to the model: picker choices, name edits, Add, Create File, Save, editor
 * typing and row clicks. The model's changed signal runs sync, which writes the model's state back
 * into every widget. While sync writes into the picker, the name field and the editor, the
 * m_syncing flag makes their change handlers skip forwarding, so those writes do not echo back.
 * The model receives the workspace root only once the page has first been shown.
 */
#include "gui/agenttools/AgentsPage.h"

#include "core/common/Logging.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace AgentToolWidgets;

namespace {

// Paths under this prefix count as memory files. They get the memorychip icon instead of doc.text,
// and only they can show Create File. For example, "memory/notes.md" qualifies, while a path
// without the prefix never does.
const QString kMemoryPrefix = QStringLiteral("memory/");

} // namespace

// ---- AgentFileRow ----

AgentFileRow::AgentFileRow(const AgentFileEntry &entry, bool selected, QWidget *parent)
    : QWidget(parent), m_entry(entry)
{
    setObjectName(QStringLiteral("agentFileRow"));
    // A plain QWidget paints no style-sheet background unless this attribute is set. The dynamic
    // properties below are values that style-sheet attribute selectors can match.
    setAttribute(Qt::WA_StyledBackground, true);
    setProperty("relativePath", entry.relativePath);
    setProperty("exists", entry.fileExists);
    // The selected state is fixed when the row is built, so showing a different selection needs
    // new rows. This is why rebuildFileList also runs when only the selection changed.
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 7, 8, 7);
    row->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setFixedWidth(14);
    icon->setPixmap(SymbolIcons::icon(
        entry.relativePath.startsWith(kMemoryPrefix) ? QStringLiteral("memorychip") : QStringLiteral("doc.text"))
                        .pixmap(14, 14));
    row->addWidget(icon);
    QLabel *name = label(entry.relativePath, QStringLiteral("fileName"), this);
    name->setObjectName(QStringLiteral("agentFileName"));
    name->setProperty("exists", entry.fileExists);
    name->setWordWrap(false);
    row->addWidget(name, 1);
    // The warning mark is added only for entries whose file is not on disk.
    if (!entry.fileExists) {
        auto *warning = new QLabel(this);
        warning->setObjectName(QStringLiteral("agentFileMissing"));
        warning->setPixmap(SymbolIcons::icon(QStringLiteral("exclamationmark.circle")).pixmap(14, 14));
        row->addWidget(warning);
    }
}

AgentFileRow::~AgentFileRow() = default;

void AgentFileRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A click counts only when the left button is released inside the row. Pressing and then
    // dragging off the row before releasing emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

// ---- AgentsPage ----

AgentsPage::AgentsPage(const std::optional<QString> &workspaceRootPath, QWidget *parent)
    : QWidget(parent), m_model(std::make_unique<AgentsSidebarViewModel>()), m_workspaceRootPath(workspaceRootPath)
{
    setObjectName(QStringLiteral("agentsPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    // Header card.
    QFrame *header = card(QStringLiteral("header"), this);
    header->setObjectName(QStringLiteral("agentsHeader"));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 14, 14, 14);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(6);
    titles->addWidget(label(QStringLiteral("Agents"), QStringLiteral("title"), header));
    // This label and the others created empty here get their text from sync.
    m_rootDisplay = label(QString(), QStringLiteral("source"), header);
    m_rootDisplay->setObjectName(QStringLiteral("agentsRootDisplayPath"));
    m_rootDisplay->setWordWrap(true);
    m_rootDisplay->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(m_rootDisplay);
    headerRow->addLayout(titles, 1);
    // Each picker item shows the workspace's display name and stores its path as item data. The
    // currentIndexChanged handler reads that path back.
    m_picker = new QComboBox(header);
    m_picker->setObjectName(QStringLiteral("agentPicker"));
    m_picker->setAccessibleName(QStringLiteral("Agent"));
    m_picker->setMaximumWidth(220);
    headerRow->addWidget(m_picker, 0, Qt::AlignTop);
    m_refresh = new BusyButton(QStringLiteral("Refresh"), QStringLiteral("arrow.clockwise"), header);
    m_refresh->setObjectName(QStringLiteral("agentsRefreshButton"));
    headerRow->addWidget(m_refresh, 0, Qt::AlignTop);
    column->addWidget(header);

    // The empty state.
    QFrame *unavailable = card(QStringLiteral("panel"), this);
    unavailable->setObjectName(QStringLiteral("agentsUnavailable"));
    auto *emptyColumn = new QVBoxLayout(unavailable);
    emptyColumn->addStretch(1);
    auto *emptyIcon = new QLabel(unavailable);
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyIcon->setPixmap(SymbolIcons::icon(QStringLiteral("folder.badge.questionmark")).pixmap(32, 32));
    emptyColumn->addWidget(emptyIcon);
    QLabel *emptyTitle = label(QStringLiteral("Agents Files Unavailable"), QStringLiteral("emptyTitle"), unavailable);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    m_unavailableReason = label(QString(), QStringLiteral("secondary"), unavailable);
    m_unavailableReason->setObjectName(QStringLiteral("agentsUnavailableReason"));
    m_unavailableReason->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(m_unavailableReason);
    emptyColumn->addStretch(1);
    m_unavailable = unavailable;
    column->addWidget(unavailable, 1);

    // Explorer and editor.
    m_browser = new QWidget(this);
    auto *browserRow = new QHBoxLayout(m_browser);
    browserRow->setContentsMargins(0, 0, 0, 0);
    browserRow->setSpacing(12);
    QFrame *explorer = card(QStringLiteral("panel"), m_browser);
    explorer->setObjectName(QStringLiteral("agentsExplorer"));
    explorer->setMinimumWidth(230);
    explorer->setMaximumWidth(280);
    explorer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto *explorerColumn = new QVBoxLayout(explorer);
    explorerColumn->setContentsMargins(12, 12, 12, 12);
    explorerColumn->setSpacing(10);
    explorerColumn->addWidget(label(QStringLiteral("Files"), QStringLiteral("heading"), explorer));
    // The rows built by rebuildFileList go into m_fileListLayout, with m_fileList as their parent.
    const ScrollColumn list = makeScrollColumn(explorer, listScrollOptions(6));
    m_fileList = list.content;
    m_fileListLayout = list.column;
    explorerColumn->addWidget(list.area, 1);
    explorerColumn->addWidget(label(QStringLiteral("New memory file"), QStringLiteral("caption"), explorer));
    auto *addRow = new QHBoxLayout();
    addRow->setSpacing(8);
    m_newName = new QLineEdit(explorer);
    m_newName->setObjectName(QStringLiteral("newMemoryFileName"));
    m_newName->setPlaceholderText(QStringLiteral("e.g. context.md"));
    addRow->addWidget(m_newName, 1);
    m_add = new QPushButton(QStringLiteral("Add"), explorer);
    m_add->setObjectName(QStringLiteral("addMemoryFileButton"));
    addRow->addWidget(m_add);
    explorerColumn->addLayout(addRow);
    browserRow->addWidget(explorer, 0);

    QFrame *editorCard = card(QStringLiteral("panel"), m_browser);
    editorCard->setObjectName(QStringLiteral("agentsEditor"));
    auto *editorColumn = new QVBoxLayout(editorCard);
    editorColumn->setContentsMargins(12, 12, 12, 12);
    editorColumn->setSpacing(10);
    auto *editorHeader = new QHBoxLayout();
    auto *editorTitles = new QVBoxLayout();
    editorTitles->setSpacing(4);
    editorTitles->addWidget(label(QStringLiteral("Editor"), QStringLiteral("heading"), editorCard));
    m_editorPath = label(QString(), QStringLiteral("source"), editorCard);
    m_editorPath->setObjectName(QStringLiteral("agentsEditorPath"));
    m_editorPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    editorTitles->addWidget(m_editorPath);
    editorHeader->addLayout(editorTitles, 1);
    m_create = new QPushButton(QStringLiteral("Create File"), editorCard);
    m_create->setObjectName(QStringLiteral("createMemoryFileButton"));
    editorHeader->addWidget(m_create, 0, Qt::AlignTop);
    m_save = new BusyButton(QStringLiteral("Save"), QStringLiteral("square.and.arrow.down"), editorCard);
    m_save->setObjectName(QStringLiteral("saveAgentFileButton"));
    editorHeader->addWidget(m_save, 0, Qt::AlignTop);
    editorColumn->addLayout(editorHeader);
    m_editorMessage = label(QString(), QStringLiteral("editorMessage"), editorCard);
    m_editorMessage->setObjectName(QStringLiteral("agentsEditorMessage"));
    editorColumn->addWidget(m_editorMessage);
    m_editor = new QPlainTextEdit(editorCard);
    m_editor->setObjectName(QStringLiteral("agentFileEditor"));
    m_editor->setFont(DarkAppearance::codeFont(10));
    editorColumn->addWidget(m_editor, 1);
    browserRow->addWidget(editorCard, 1);
    column->addWidget(m_browser, 1);

    m_status = label(QString(), QStringLiteral("status"), this);
    m_status->setObjectName(QStringLiteral("agentsStatusMessage"));
    column->addWidget(m_status);

    // Refresh asks the model to discover agent workspaces again. Any resulting change comes back
    // through the changed signal.
    connect(m_refresh, &QPushButton::clicked, this, [this] { m_model->discoverAgentWorkspacesFromDisk(); });
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 occurs when the picker is cleared or nothing matches. Changes made while sync
        // refills the picker are also ignored here.
        if (m_syncing || index < 0)
            return;
        m_model->setSelectedAgentWorkspacePath(m_picker->itemData(index).toString());
    });
    // textEdited is not emitted by setText, so only the user's typing reaches the model. The
    // m_syncing check adds a second guard.
    connect(m_newName, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!m_syncing)
            m_model->setNewMemoryFileName(text);
    });
    connect(m_add, &QPushButton::clicked, this, [this] { m_model->addMemoryFileEntry(); });
    connect(m_create, &QPushButton::clicked, this, [this] { m_model->createSelectedMemoryFile(); });
    connect(m_save, &QPushButton::clicked, this, [this] {
        qCDebug(lcAgentTools).noquote() << "agents page saves" << m_model->selectedRelativePathDescription();
        m_model->saveSelectedFile();
    });
    // textChanged does fire on setPlainText. Without the m_syncing check, each text sync wrote
    // into the editor would be sent straight back to the model as an edit.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_syncing)
            m_model->setEditorText(m_editor->toPlainText());
    });
    // Every model change runs a full sync. Sync itself skips widgets whose content already matches
    // the model.
    connect(m_model.get(), &AgentsSidebarViewModel::changed, this, &AgentsPage::sync);
    // The picker's choice (or discovery's) opens that workspace.
    connect(m_model.get(), &AgentsSidebarViewModel::selectedAgentWorkspacePathChanged, this,
        [this] { m_model->selectAgentWorkspace(m_model->selectedAgentWorkspacePath()); });
    // This first sync fills the widgets from the model's initial state, before any change signal
    // has arrived.
    sync();
}

AgentsPage::~AgentsPage() = default;

// The model gets no root until the page first becomes visible. Later root changes arrive through
// setWorkspaceRootPath.
void AgentsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    m_model->setWorkspaceRootPath(m_workspaceRootPath);
}

void AgentsPage::setWorkspaceRootPath(const std::optional<QString> &rootPath)
{
    // An unchanged root is ignored. Before the first show the new root is only stored, and
    // showEvent hands it to the model later.
    if (rootPath == m_workspaceRootPath)
        return;
    m_workspaceRootPath = rootPath;
    if (m_appeared)
        m_model->setWorkspaceRootPath(rootPath);
}

void AgentsPage::sync()
{
    // Sync can re-enter when a widget write triggers a handler that changes the model. That inner
    // call returns here, and the outer pass finishes the update.
    if (m_syncing)
        return;
    m_syncing = true;
    const AgentsSidebarViewModel &model = *m_model;
    m_rootDisplay->setText(model.rootDisplayPath());

    // The picker is compared by the ordered list of workspace paths. The same paths in the same
    // order keep the existing items, while any difference in content or order clears and refills
    // it.
    QStringList pickerPaths;
    for (const AgentWorkspace &workspace : model.agentWorkspaces())
        pickerPaths.append(workspace.path);
    QStringList shownPaths;
    for (int i = 0; i < m_picker->count(); ++i)
        shownPaths.append(m_picker->itemData(i).toString());
    if (shownPaths != pickerPaths) {
        m_picker->clear();
        for (const AgentWorkspace &workspace : model.agentWorkspaces())
            m_picker->addItem(workspace.displayName, workspace.path);
    }
    // findData gives -1 when the selected path is missing from the list, and no selection also
    // gives -1. Either way the picker shows blank, and the handler ignores -1.
    m_picker->setCurrentIndex(
        model.selectedAgentWorkspacePath() ? m_picker->findData(*model.selectedAgentWorkspacePath()) : -1);
    m_picker->setVisible(!model.agentWorkspaces().isEmpty());
    m_refresh->setBusy(model.isLoadingAgents());
    // Refresh stays disabled while agents are loading and while the root has an error. Its busy
    // state follows the loading flag.
    m_refresh->setEnabled(!model.rootPathError() && !model.isLoadingAgents());

    // The empty state and the browser are exclusive: a root error shows only the reason card.
    const bool unavailable = model.rootPathError().has_value();
    m_unavailable->setVisible(unavailable);
    m_browser->setVisible(!unavailable);
    m_unavailableReason->setText(model.rootPathError().value_or(QString()));

    // Rows are rebuilt only when the entries or the selection differ from the snapshot taken at
    // the last rebuild. This uses AgentFileEntry's equality.
    if (model.fileEntries() != m_shownEntries || model.selectedFileEntry() != m_shownSelection)
        rebuildFileList();
    // Writing identical text into a QLineEdit would move its cursor to the end mid-typing, so the
    // text is set only when it differs.
    if (m_newName->text() != model.newMemoryFileName())
        m_newName->setText(model.newMemoryFileName());

    const auto &selected = model.selectedFileEntry();
    m_editorPath->setText(model.selectedRelativePathDescription());
    // Create File appears only for a selected memory entry that is not on disk yet. For example,
    // "memory/notes.md" with fileExists false shows it.
    m_create->setVisible(selected && selected->relativePath.startsWith(kMemoryPrefix) && !selected->fileExists);
    m_save->setBusy(model.isSaving());
    m_save->setEnabled(model.canSave());
    m_editorMessage->setVisible(model.editorMessage().has_value());
    // The comparison runs before the label is updated, so each new non-empty message is logged
    // once rather than on every sync.
    if (m_editorMessage->text() != model.editorMessage().value_or(QString()) && model.editorMessage())
        qCDebug(lcAgentTools).noquote() << "agents page editor says:" << *model.editorMessage();
    m_editorMessage->setText(model.editorMessage().value_or(QString()));
    Style::setProperty(m_editorMessage, "error", model.editorMessageIsError());
    // setPlainText resets the cursor and the undo history. Skipping it when the text already
    // matches keeps both intact while the user types.
    if (m_editor->toPlainText() != model.editorText())
        m_editor->setPlainText(model.editorText());
    // Text typed while another file's content is on its way would be lost,
    // or saved into the wrong file.
    m_editor->setReadOnly(!selected || model.isLoadingFile());
    // Without a selected file the editor is disabled as well as read-only.
    m_editor->setEnabled(selected.has_value());
    m_status->setVisible(model.statusMessage().has_value());
    m_status->setText(model.statusMessage().value_or(QString()));
    // The flag is cleared only at the end, so every widget write above is ignored by the
    // forwarding handlers.
    m_syncing = false;
}

void AgentsPage::rebuildFileList()
{
    // The snapshot is taken before the rows are built. Sync's next comparison therefore treats
    // this state as shown.
    m_shownEntries = m_model->fileEntries();
    m_shownSelection = m_model->selectedFileEntry();
    clearLayout(m_fileListLayout);
    for (const AgentFileEntry &entry : std::as_const(m_shownEntries)) {
        auto *row = new AgentFileRow(entry, m_shownSelection == entry, m_fileList);
        // Each row's lambda holds its own copy of the entry. A click selects exactly that entry
        // and then loads it, in that order.
        connect(row, &AgentFileRow::clicked, this, [this, entry] {
            qCDebug(lcAgentTools).noquote() << "agents page opens" << entry.relativePath;
            m_model->setSelectedFileEntry(entry);
            m_model->loadSelectedFile();
        });
        m_fileListLayout->addWidget(row);
    }
    // The trailing stretch keeps the rows packed at the top of the scroll column.
    m_fileListLayout->addStretch(1);
    // The count is logged only when the model knows a workspace root.
    if (m_model->workspaceRoot())
        qCDebug(lcAgentTools).noquote() << "agents page lists" << m_shownEntries.size() << "files of"
                                        << *m_model->workspaceRoot();
}
