#pragma once

#include "core/agenttools/HealthCheckResult.h"
#include "core/agenttools/ModelUsageSnapshot.h"
#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/node/ClientNodeMirror.h"
#include "core/node/LocalViewerRecords.h"
#include "core/node/MainNodeConnection.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class MainNodeWait;

// One request to the main node, built from the saved connection.
struct MainNodeRequest
{
    QUrl url; // with the "token" query item when a token is saved
    QByteArray method;
    std::optional<QByteArray> body;
    double timeoutSeconds = 0; // our own deadline, after which the reply is aborted
    QList<std::pair<QByteArray, QByteArray>> headers; // in the order they are set
};

// An HTTP answer of the main node, whatever its status.
struct MainNodeResponse
{
    int statusCode = 0;
    QByteArray body;
};

// What a bootstrap read brought: the answer, or the failure text for the
// sync error line and, for a failed send or an unreadable answer, the
// description that goes into the account log.
struct ClientNodeBootstrapOutcome
{
    std::optional<LocalViewer::BootstrapResponse> answer;
    QString errorMessage;
    std::optional<QString> logDescription;
};

// A client node's request layer: turns the saved connection into a base
// address, builds each request with the token attached three ways (query
// item, bearer credential and "x-varn-token"), sends it over one network
// manager without proxy, with our own time-out and a small retry budget for
// transient failures, and makes the two one-shot reads shown outside the
// sync: the reachability ping and the model usage. Main thread only.
class MainNodeClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainNodeClient)

public:
    static constexpr double defaultRequestTimeout = 8.0; // seconds
    static constexpr qint64 maxResponseBytes = 64LL * 1024 * 1024;
    static inline const QString pingCommand = QStringLiteral("Ping Main Node");
    static inline const QString invalidConnectionMessage = QStringLiteral("Set a valid main-node LAN host and port.");

    // The error domains: the transport's (code: a QNetworkReply::NetworkError,
    // TimeoutError for our own time-out) and an answer that is no HTTP answer.
    static inline const QString transportDomain = QStringLiteral("MainNodeTransport");
    static inline const QString badResponseDomain = QStringLiteral("MainNodeBadResponse");

    struct Options
    {
        // Nanoseconds added to each wait before a retry, 0 to 200,000,000
        // inclusive; default: uniformly random.
        std::function<qint64()> retryJitterNanoseconds;
        // The most one bootstrap answer may bring; the rest is cut.
        ClientNodeMirror::AnswerLimits answerLimits;
    };

    MainNodeClient(const MainNodeConnectionSource &connection, const Clock &clock, Options options = {},
        QObject *parent = nullptr);
    ~MainNodeClient() override;

    // "http://<host>:<port>" from the saved connection; nothing for an empty
    // host, a port outside 1 to 65535 or text that makes no address.
    std::optional<QUrl> resolvedClientNodeBaseURL() const;
    static std::optional<QUrl> baseURL(const MainNodeConnection &connection);

    // A request for `path` (its own query kept, "/" put in front when
    // missing); nothing without a base address. No time-out given: 8 s.
    std::optional<MainNodeRequest> makeClientNodeRequest(const QString &path, const QByteArray &method,
        const std::optional<QByteArray> &body = std::nullopt,
        std::optional<double> timeoutInterval = std::nullopt) const;

    // Sends with up to `retryCount` retries of transient failures (waits of
    // 0.3 s + 0.2 s per earlier retry + jitter). An answer with any status is
    // a response; the last attempt's error is handed back unchanged.
    QCoro::Task<Result<MainNodeResponse>> performClientNodeRequest(MainNodeRequest request, int retryCount);
    // Time-out, connection lost or refused, host not found, temporary failure.
    static bool shouldRetryClientNodeError(const Error &error);

    // One GET of "/api/workspaces"; never fails (a failure is the result).
    QCoro::Task<ClientNodePing> checkClientNodePing();
    // One GET of "/api/model-usage"; never fails (failures are its message).
    QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage();

    static constexpr double syncTimeout = 18.0; // seconds
    static constexpr int retryAttempts = 2;
    // One GET of "/api/bootstrap" (with "?project_id=" and the active
    // workspace in lower case when there is one), 18 s, two retries.
    QCoro::Task<ClientNodeBootstrapOutcome> fetchClientNodeBootstrap(std::optional<QUuid> activeProjectID);
    // One board action: a JSON POST with two retries. Success is a 2xx
    // answer; otherwise the text for the sync error line.
    QCoro::Task<Result<void>> sendClientNodeMutation(QString path, QJsonObject body);

private:
    QCoro::Task<Result<MainNodeResponse>> sendOnce(MainNodeRequest request);
    // The pause between two attempts; it ends early when the client goes.
    QCoro::Task<> pauseBeforeRetry(std::chrono::nanoseconds length);

    const MainNodeConnectionSource &m_connection;
    const Clock &m_clock;
    Options m_options;
    QNetworkAccessManager *m_network;
    // What the requests and pauses under way wait on, with the reply of
    // each request (none for a pause). A client that goes ends them all.
    QHash<MainNodeWait *, QNetworkReply *> m_waits;
};
