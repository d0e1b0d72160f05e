#pragma once

#include "core/agenttools/AgentsSidebarViewModel.h"

#include <QWidget>
#include <memory>
#include <optional>

class BusyButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

// One file of the list: its icon, its path and, for a file not on disk yet,
// the warning mark; a click selects it.
class AgentFileRow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AgentFileRow)

public:
    AgentFileRow(const AgentFileEntry &entry, bool selected, QWidget *parent = nullptr);
    ~AgentFileRow() override;
    const AgentFileEntry &entry() const { return m_entry; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    AgentFileEntry m_entry;
};

// The agents page: the header with the shown folder, the agent picker and
// Refresh; the file list with the new-memory-file field beside the editor;
// the status line. A view over its own model, made with the page.
class AgentsPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AgentsPage)

public:
    explicit AgentsPage(const std::optional<QString> &workspaceRootPath, QWidget *parent = nullptr);
    ~AgentsPage() override;

    AgentsSidebarViewModel &model() const { return *m_model; }
    // The active workspace's root changed while the page is shown.
    void setWorkspaceRootPath(const std::optional<QString> &rootPath);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void sync();
    void rebuildFileList();

    std::unique_ptr<AgentsSidebarViewModel> m_model;
    std::optional<QString> m_workspaceRootPath;
    bool m_appeared = false;
    bool m_syncing = false;
    QList<AgentFileEntry> m_shownEntries;
    std::optional<AgentFileEntry> m_shownSelection;

    QLabel *m_rootDisplay = nullptr;
    QComboBox *m_picker = nullptr;
    BusyButton *m_refresh = nullptr;
    QWidget *m_unavailable = nullptr;
    QLabel *m_unavailableReason = nullptr;
    QWidget *m_browser = nullptr;
    QWidget *m_fileList = nullptr;
    QVBoxLayout *m_fileListLayout = nullptr;
    QLineEdit *m_newName = nullptr;
    QPushButton *m_add = nullptr;
    QLabel *m_editorPath = nullptr;
    QPushButton *m_create = nullptr;
    BusyButton *m_save = nullptr;
    QLabel *m_editorMessage = nullptr;
    QPlainTextEdit *m_editor = nullptr;
    QLabel *m_status = nullptr;
};
