#pragma once

#include "core/agenttools/JSONTreeNode.h"

#include <QWidget>
#include <memory>
#include <optional>

class BrimlockConfigViewModel;
class BusyButton;
class CopyFeedback;
class QComboBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

// One row of the configuration tree and, for a container, its children
// (built when first opened). Only the root starts open.
class JSONTreeNodeView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JSONTreeNodeView)

public:
    static constexpr int copyFeedbackMs = 1200;

    JSONTreeNodeView(const std::optional<QString> &key, const JSONTreeNode &node, int depth, const QString &path,
        QWidget *parent = nullptr);
    ~JSONTreeNodeView() override;

    // The text the copy button puts on the clipboard; none for containers.
    static std::optional<QString> copyValueString(const JSONTreeNode &node);
    // The value as the row shows it: a string in quotes, "{n}" or "[n]".
    static QString valueText(const JSONTreeNode &node);

    const QString &path() const { return m_path; }
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    CopyFeedback *copyFeedback() const { return m_copyFeedback; }
    QToolButton *copyButton() const { return m_copyButton; }

private:
    void showCopied();

    JSONTreeNode m_node;
    int m_depth;
    QString m_path;
    bool m_expanded = false;
    QToolButton *m_disclosure = nullptr;
    QToolButton *m_copyButton = nullptr;
    CopyFeedback *m_copyFeedback = nullptr;
    QWidget *m_children = nullptr;
};

// The read-only configuration viewer: the header card with the source path,
// the picker between the main and the agents' configurations and Refresh,
// then the loading panel, the failure panel or the tree.
class BrimlockConfigPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrimlockConfigPage)

public:
    explicit BrimlockConfigPage(QWidget *parent = nullptr);
    ~BrimlockConfigPage() override;

    BrimlockConfigViewModel &model() const { return *m_model; }
    // "main (default)" or "workspace-<agent id>".
    static QString pickerText(const std::optional<QString> &agentId);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void rebuildPicker();
    void rebuildContent();

    std::unique_ptr<BrimlockConfigViewModel> m_model;
    bool m_appeared = false;
    bool m_fillingPicker = false;
    QLabel *m_source = nullptr;
    QComboBox *m_picker = nullptr;
    BusyButton *m_refresh = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
};
