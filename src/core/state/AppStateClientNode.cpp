// The client node's side of the state: its operations forward to the
// client node, whose announcements are relayed as `changed`.
#include "core/state/AppState.h"

#include "core/state/AccountSession.h"
#include "core/state/ClientNode.h"
#include "core/state/CloudSync.h"

// These compile-time checks keep AppState's published timing, retry and port constants equal to
// the ones the client node actually uses. Changing one side alone breaks the build.
static_assert(AppState::clientNodePollInterval == ClientNodeSyncSchedule::pollInterval);
static_assert(AppState::clientNodePollBackoffMaxInterval == ClientNodeSyncSchedule::backoffMaxInterval);
static_assert(AppState::clientNodePollInactiveInterval == ClientNodeSyncSchedule::inactiveInterval);
static_assert(AppState::clientNodeRequestTimeout == MainNodeClient::defaultRequestTimeout);
static_assert(AppState::clientNodeSyncTimeout == MainNodeClient::syncTimeout);
static_assert(AppState::clientNodeRetryAttempts == MainNodeClient::retryAttempts);
static_assert(AppState::defaultClientNodePort == ClientNode::defaultPort);

// Builds the client node and wires its signals. `m_accounts` must already exist, because it is
// both a signal source and a log sink here. The poll interval passed in is the one asserted equal
// to the schedule's above.
std::unique_ptr<ClientNode> AppState::makeClientNode(const ApplicationActivity &activity)
{
    auto node = std::make_unique<ClientNode>(ClientNode::Services {m_settings, *m_nodeRole, *m_clock, activity,
        *m_workspaces, *m_preview, *m_workerPool, *m_lastError, {}, clientNodePollInterval});
    // A raw pointer is kept because `node` is moved out on return. Qt drops these connections when
    // either object is destroyed.
    ClientNode *raw = node.get();
    // An accepted cloud sign-in makes this a main node.
    connect(m_accounts.get(), &AccountSession::backendSessionInstalled, raw, &ClientNode::becomeMainNodeAfterSignIn);
    // Connection, sync-error and last-sync changes all publish the single field `clientNode`, so
    // listeners re-read every client-node value on any one of them.
    connect(raw, &ClientNode::connectionChanged, this, [this] { publish(Field::clientNode); });
    connect(raw, &ClientNode::syncErrorChanged, this, [this] { publish(Field::clientNode); });
    connect(raw, &ClientNode::lastSyncAtChanged, this, [this] { publish(Field::clientNode); });
    // Client-node log lines go into the account session's log, the one shown as oauthDebugLogText.
    connect(raw, &ClientNode::logLine, m_accounts.get(), &AccountSession::appendLog);
    return node;
}

const QString &AppState::clientNodeHost() const
{
    return m_clientNode->clientNodeHost();
}

qint64 AppState::clientNodePort() const
{
    return m_clientNode->clientNodePort();
}

const QString &AppState::clientNodeAccessToken() const
{
    return m_clientNode->clientNodeAccessToken();
}

const std::optional<QString> &AppState::clientNodeSyncError() const
{
    return m_clientNode->clientNodeSyncError();
}

const std::optional<TimePoint> &AppState::clientNodeLastSyncAt() const
{
    return m_clientNode->clientNodeLastSyncAt();
}

// The access token is optional, so a connection can be set with host and port only.
void AppState::updateClientNodeConnection(const QString &host, qint64 port, const std::optional<QString> &accessToken)
{
    m_clientNode->updateClientNodeConnection(host, port, accessToken);
}

bool AppState::shouldAttemptClientNodeSync(const QString &reason)
{
    return m_clientNode->shouldAttemptClientNodeSync(reason);
}

QCoro::Task<> AppState::syncFromClientNode(QString reason)
{
    return m_clientNode->syncFromClientNode(std::move(reason));
}

void AppState::setClientNodeModeEnabled(bool enabled)
{
    m_clientNode->setClientNodeModeEnabled(enabled);
}

// The same call is also made directly by the connection to backendSessionInstalled in
// makeClientNode.
void AppState::becomeMainNodeAfterSignIn()
{
    m_clientNode->becomeMainNodeAfterSignIn();
}

QCoro::Task<ClientNodePing> AppState::checkClientNodePing()
{
    return m_clientNode->checkClientNodePing();
}

QCoro::Task<ModelUsageAPIResponse> AppState::fetchClientNodeModelUsage()
{
    return m_clientNode->fetchClientNodeModelUsage();
}
