#pragma once

#include "core/model/BL_Auth.h"

#include <optional>

// Which role this installation plays among its peers, for the concerns whose
// work differs on a client node (it mirrors a main node and leaves storage,
// delegation and captures to it). Used on the main thread.
class NodeRole
{
public:
    virtual ~NodeRole() = default;

    virtual bool isClientNodeMode() const = 0;
    // The stored role; nothing when the stored text names no role.
    virtual const std::optional<BL_NodeType> &currentNodeType() const = 0;
    // Changes and stores the role; the node registers with the backend again.
    virtual void setCurrentNodeType(const std::optional<BL_NodeType> &nodeType) = 0;
    // An accepted cloud sign-in makes the installation a main node; a client
    // node leaves its mirror for its own workspaces then.
    virtual void becomeMainNodeAfterSignIn() { setCurrentNodeType(BL_NodeType::mainNode); }
};
