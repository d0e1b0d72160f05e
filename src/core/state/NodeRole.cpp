/*
 * Loads the stored node type once and later changes it, writing each change to the settings before
 * any signal goes out.
 */
#include "core/state/NodeRole.h"

#include "core/state/AppSettings.h"

NodeRole::NodeRole(AppSettings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    const auto stored = settings.migratedString(AppSettings::nodeTypeKey, AppSettings::legacyNodeTypeKey);
    // A missing key means a main node, while a stored text that nodeTypeFromRaw rejects leaves no
    // role at all.
    m_nodeType = stored ? nodeTypeFromRaw(*stored) : std::optional<BL_NodeType>(BL_NodeType::mainNode);
}

void NodeRole::setCurrentNodeType(const std::optional<BL_NodeType> &nodeType)
{
    // Taken before the assignment so roleChanged fires only when client-node mode flips: main to
    // client does, main to none does not.
    const bool wasClientNode = isClientNodeMode();
    const bool changed = m_nodeType != nodeType;
    m_nodeType = nodeType;
    if (nodeType)
        m_settings.defaults().setValue(AppSettings::nodeTypeKey, rawValue(*nodeType));
    else
        m_settings.defaults().remove(AppSettings::nodeTypeKey);
    emit nodeTypeSet();
    if (changed)
        emit nodeTypeChanged();
    if (wasClientNode != isClientNodeMode())
        emit roleChanged(isClientNodeMode());
}
