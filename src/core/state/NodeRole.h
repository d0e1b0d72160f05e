#pragma once

#include "core/model/BL_Auth.h"

#include <QObject>
#include <optional>

class AppSettings;

// Which role this installation plays among its peers: the stored node type
// and whether it makes this a client node (it mirrors a main node and leaves
// storage, delegation and captures to it). Made right after the settings, so
// every concern can ask it from the start. Main thread only.
class NodeRole final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NodeRole)

public:
    // Loads the stored type (the new key, else its legacy twin, copied over):
    // none stored means a main node, an unknown text no role at all.
    explicit NodeRole(AppSettings &settings, QObject *parent = nullptr);

    // The stored role; nothing when the stored text names no role.
    const std::optional<BL_NodeType> &currentNodeType() const { return m_nodeType; }
    // True exactly when the stored role is a client node.
    bool isClientNodeMode() const { return m_nodeType == BL_NodeType::clientNode; }
    // Changes and stores the role (none removes the key). Every call
    // announces nodeTypeSet, also for the same type (the node registers with
    // the backend again); nodeTypeChanged follows when the value changed and
    // roleChanged when that turned client-node mode on or off.
    void setCurrentNodeType(const std::optional<BL_NodeType> &nodeType);

signals:
    void nodeTypeSet();
    void nodeTypeChanged();
    void roleChanged(bool clientNodeMode);

private:
    AppSettings &m_settings;
    std::optional<BL_NodeType> m_nodeType;
};
