/*
 * Keeps delegation tickets in a hash that only the actor's serial executor touches, so callers on
 * any thread get futures and never race on it. begin stores a ticket under a fresh random id,
 * acknowledge hands it back once, and pendingTickets copies whatever remains.
 */
#include "core/agents/BL_DelegationHandshakeCoordinator.h"

size_t qHash(const BL_DelegationHandshakeTicket &ticket, size_t seed)
{
    // Hashes all five fields, which agrees with the defaulted equality that compares every field.
    return qHashMulti(seed, ticket.id, ticket.projectID, ticket.taskID, ticket.managerID, ticket.agentID);
}

BL_DelegationHandshakeCoordinator::BL_DelegationHandshakeCoordinator()
    : m_actor(QStringLiteral("tessaron.delegation-handshake"))
{
}

QFuture<BL_DelegationHandshakeTicket> BL_DelegationHandshakeCoordinator::begin(
    const QUuid &projectID, const QUuid &taskID, const QUuid &managerID, const QUuid &agentID)
{
    return m_actor.call([this, projectID, taskID, managerID, agentID] {
        const BL_DelegationHandshakeTicket ticket {QUuid::createUuid(), projectID, taskID, managerID, agentID};
        m_pending.insert(ticket.id, ticket);
        return ticket;
    });
}

QFuture<std::optional<BL_DelegationHandshakeTicket>> BL_DelegationHandshakeCoordinator::acknowledge(
    const QUuid &ticketID, const QUuid &agentID)
{
    return m_actor.call([this, ticketID, agentID]() -> std::optional<BL_DelegationHandshakeTicket> {
        const auto found = m_pending.constFind(ticketID);
        // A mismatched agent gets nothing, and the ticket stays pending for the right one.
        if (found == m_pending.constEnd() || found->agentID != agentID)
            return std::nullopt;
        // The ticket is copied before the erase, which ends the iterator.
        const BL_DelegationHandshakeTicket ticket = *found;
        m_pending.erase(found);
        return ticket;
    });
}

QFuture<QList<BL_DelegationHandshakeTicket>> BL_DelegationHandshakeCoordinator::pendingTickets()
{
    return m_actor.call([this] { return m_pending.values(); });
}
