#pragma once

// Which role this installation plays among its peers, for the concerns whose
// work differs on a client node (it mirrors a main node and leaves storage,
// delegation and captures to it). Read on the main thread.
class NodeRole
{
public:
    virtual ~NodeRole() = default;

    virtual bool isClientNodeMode() const = 0;
};
