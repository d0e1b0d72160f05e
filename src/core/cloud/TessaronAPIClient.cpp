/*
 * Talks to the application's cloud API over HTTP. Each endpoint method fills a Request with a
 * verb, base address, relative path, optional bearer token and optional JSON body, then passes it
 * to sendRaw. sendRaw sends the request, enforces a response-size cap and an overall deadline, and
 * sorts each outcome into an error domain: transport, HTTP status, decode failure or invalid
 * response. sendJSON adds JSON parsing, mapped turns the parsed value into a typed result through
 * a CloudWire reader, and task endpoints hand their bodies to CloudWire parsers. Endpoints with no
 * result use sendRaw alone.
 */
#include "core/cloud/TessaronAPIClient.h"

#include "core/common/FutureResult.h"
#include "core/common/Json.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace {

// Project, task and team IDs go into paths in the lowercase form that UuidText::lower gives.
QString lower(const QUuid &id)
{
    return UuidText::lower(id);
}

QByteArray bodyOf(const QJsonObject &object)
{
    return Json::write(object);
}

// Uses deleteLater rather than delete, because the coroutine resumes from the reply's finished
// signal, and a reply must not be deleted while it is emitting.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

// A null manager is replaced by one the client creates and owns as its child.
TessaronAPIClient::TessaronAPIClient(
    QNetworkAccessManager *network, Options options, const Clock &clock, QObject *parent)
    : QObject(parent),
      m_network(network ? network : new QNetworkAccessManager(this)),
      m_options(options),
      m_clock(clock)
{
}

TessaronAPIClient::~TessaronAPIClient() = default;

// Lets callers test for one status, such as 401, among errors built by httpStatusError.
bool TessaronAPIClient::isHTTPStatus(const Error &error, int code)
{
    return error.domain == QLatin1String(kHTTPStatusDomain) && error.code == code;
}

// For example, code 404 with "not found" gives "Server returned 404: not found", in
// kHTTPStatusDomain with code 404.
Error TessaronAPIClient::httpStatusError(int code, const QString &message)
{
    return Error::make(
        QString::fromLatin1(kHTTPStatusDomain), code, QStringLiteral("Server returned %1: %2").arg(code).arg(message));
}

Error TessaronAPIClient::decodeFailure(const QString &description)
{
    return Error::make(QString::fromLatin1(kDecodeFailureDomain), 0,
        QStringLiteral("Failed to decode server response: ") + description);
}

Error TessaronAPIClient::invalidResponse()
{
    return Error::make(
        QString::fromLatin1(kInvalidResponseDomain), 0, QStringLiteral("The server response was invalid."));
}

QUrl TessaronAPIClient::joinedURL(const QString &baseURL, const QString &relativePath)
{
    QUrl url(baseURL);
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + u'/' + relativePath);
    return url;
}

QCoro::Task<Result<QByteArray>> TessaronAPIClient::sendRaw(Request request)
{
    if (!m_network) {
        qCWarning(lcCloud) << request.method << request.path << "not sent: the client has no network access";
        co_return invalidResponse();
    }
    QNetworkRequest networkRequest(joinedURL(request.baseURL, request.path));
    // The transfer time-out aborts only when no data moves for timeoutMs; the overall deadline is
    // handled separately below.
    networkRequest.setTransferTimeout(m_options.timeoutMs);
    // Content-Type is set only when there is a body; a token, when given, goes out as a Bearer
    // header.
    if (request.body)
        networkRequest.setRawHeader("Content-Type", "application/json");
    if (request.accessToken)
        networkRequest.setRawHeader("Authorization", "Bearer " + request.accessToken->toUtf8());

    // Every request goes out as a custom verb: the manager would otherwise
    // give a bodiless POST a form Content-Type of its own.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(request.body
            ? m_network->sendCustomRequest(networkRequest, request.method, *request.body)
            : m_network->sendCustomRequest(networkRequest, request.method));
    QNetworkReply *raw = reply.get();
    // A request's own maxResponseBytes above zero overrides the client's option; listTasks uses
    // this for its larger cap.
    const qint64 cap = request.maxResponseBytes > 0 ? request.maxResponseBytes : m_options.maxResponseBytes;
    auto tooLarge = std::make_shared<bool>(false);
    // `total` is the announced length, so a Content-Length above the cap aborts at the first
    // progress report. The flag keeps abort() to one call and tells the code below why the reply
    // ended; it is shared so the lambda and this frame see the same value.
    connect(raw, &QNetworkReply::downloadProgress, raw, [raw, cap, tooLarge](qint64 received, qint64 total) {
        if (!*tooLarge && (received > cap || total > cap)) {
            *tooLarge = true;
            raw->abort();
        }
    });
    // The transfer time-out restarts with every byte; the deadline does not.
    auto pastDeadline = std::make_shared<bool>(false);
    // The timer lives in the coroutine frame and is stopped once the reply ends; with deadlineMs
    // at zero or below, only the transfer time-out applies.
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, raw, [raw, pastDeadline] {
        // A reply that has already finished when the timer fires is left alone, so a late timeout
        // cannot mark it as past the deadline.
        if (raw->isFinished())
            return;
        *pastDeadline = true;
        raw->abort();
    });
    if (m_options.deadlineMs > 0)
        deadline.start(m_options.deadlineMs);
    // The reply may already be finished here, in which case the wait is skipped.
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    deadline.stop();

    // These flags are read before the reply's error, because both aborts leave
    // OperationCanceledError, which would otherwise read as an ordinary transport time-out.
    if (*tooLarge) {
        qCWarning(lcCloud) << request.method << request.path << "reply dropped: larger than" << cap << "bytes";
        co_return decodeFailure(QStringLiteral("The response is larger than %1 bytes and was abandoned.").arg(cap));
    }
    if (*pastDeadline) {
        qCWarning(lcCloud) << request.method << request.path << "abandoned: not finished within" << m_options.deadlineMs
                           << "ms";
        // This uses the same domain and code as a transfer time-out below, so callers treat both
        // kinds of time-out alike.
        co_return Error::make(QString::fromLatin1(kTransportDomain), int(QNetworkReply::OperationCanceledError),
            QStringLiteral("The request timed out."));
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError networkError = raw->error();
    // A reply that never gave a status line is no HTTP answer: the
    // transport reads what came instead as a broken connection or protocol
    // (after its own retries), and no status is known.
    const bool withoutStatusLine = !status.isValid()
        && (networkError == QNetworkReply::RemoteHostClosedError || networkError == QNetworkReply::ProtocolFailure
            || networkError == QNetworkReply::ProtocolUnknownError);
    if (withoutStatusLine) {
        qCWarning(lcCloud) << request.method << request.path << "reply dropped: it has no status line ("
                           << raw->errorString() << ")";
        co_return invalidResponse();
    }
    // Errors below 200 are the connection's own (refused, closed, timed out,
    // proxy); from 200 on they restate the HTTP status.
    if (networkError != QNetworkReply::NoError && (int(networkError) < 200 || !status.isValid())) {
        // A transfer time-out reports itself as a cancellation, so it gets a fixed message instead
        // of Qt's cancellation text.
        const QString message = networkError == QNetworkReply::OperationCanceledError
            ? QStringLiteral("The request timed out.")
            : raw->errorString();
        qCWarning(lcCloud) << request.method << request.path << "failed:" << message;
        co_return Error::make(QString::fromLatin1(kTransportDomain), int(networkError), message);
    }
    // When there is no error and still no status, nothing can be classified, so the reply counts
    // as invalid.
    if (!status.isValid()) {
        qCWarning(lcCloud) << request.method << request.path << "reply dropped: it carries no HTTP status";
        co_return invalidResponse();
    }
    const int code = status.toInt();
    qCDebug(lcCloud) << request.method << request.path << "answered" << code;
    const QByteArray body = raw->readAll();
    // Any 2xx status returns the raw body, empty or not; each caller decides whether an empty body
    // is acceptable.
    if (code >= 200 && code <= 299)
        co_return body;
    // A message that CloudWire finds in the body is preferred. Otherwise the body itself becomes
    // the message if it decodes as UTF-8, or "Unknown server error" if it does not; an empty body
    // gives "Server returned 500: ".
    if (const auto message = CloudWire::readErrorMessage(body))
        co_return httpStatusError(code, *message);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    co_return httpStatusError(code, decoder.hasError() ? QStringLiteral("Unknown server error") : text);
}

QCoro::Task<Result<QJsonValue>> TessaronAPIClient::sendJSON(Request request)
{
    // Errors from sendRaw pass through unchanged.
    Result<QByteArray> body = co_await sendRaw(std::move(request));
    if (!body)
        co_return body.error();
    // An empty body is a decode failure here, so endpoints whose success may be empty (logout,
    // heartbeat, deleteTask) go through sendRaw instead.
    if (body->isEmpty())
        co_return decodeFailure(QStringLiteral("The response is empty."));
    QString parseError;
    const auto value = Json::parseFragment(*body, &parseError);
    if (!value)
        co_return decodeFailure(QStringLiteral("The response is not valid JSON (%1).").arg(parseError));
    co_return *value;
}

QCoro::Task<Result<std::optional<BL_Task>>> TessaronAPIClient::sendTaskMutation(Request request)
{
    Result<QByteArray> body = co_await sendRaw(std::move(request));
    if (!body)
        co_return body.error();
    // Parser errors without a domain are placed in kJSONDomain with the same message; errors that
    // already have a domain keep it.
    Result<std::optional<BL_Task>> task = CloudWire::parseTaskMutationResponse(*body);
    if (!task && task.error().domain.isEmpty())
        co_return Error::make(QString::fromLatin1(kJSONDomain), 0, task.errorMessage());
    co_return task;
}

namespace {

// Maps a decoded JSON reply with `read`, turning its failure into a decode
// failure.
template<typename T, typename Read> Result<T> mapped(const Result<QJsonValue> &json, Read read)
{
    // Errors in `json` pass through unchanged; only a failing reader's error is rewrapped, with
    // its message prefixed by "Failed to decode server response: ".
    if (!json)
        return json.error();
    Result<T> value = read(*json);
    if (!value)
        return TessaronAPIClient::decodeFailure(value.errorMessage());
    return value;
}

// Discards the body of a successful reply and keeps the error of a failed one.
Result<void> withoutValue(const Result<QByteArray> &body)
{
    if (!body)
        return body.error();
    return Result<void>::success();
}

} // namespace

QCoro::Task<Result<BL_AuthContext>> TessaronAPIClient::fetchAuthContext(QString baseURL, QString accessToken)
{
    // A GET with no body, so sendRaw sets no Content-Type.
    Request request {"GET", baseURL, QStringLiteral("me"), accessToken, std::nullopt};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_AuthContext>(
        json, [this](const QJsonValue &v) { return CloudWire::readAuthContext(v, m_clock); });
}

QCoro::Task<Result<BL_Team>> TessaronAPIClient::createTeam(QString baseURL, QString accessToken, QString name)
{
    Request request {"POST", baseURL, QStringLiteral("teams"), accessToken,
        bodyOf(CloudWire::singleKeyBody(QStringLiteral("name"), name))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_Team>(json, [this](const QJsonValue &v) { return CloudWire::readTeam(v, m_clock); });
}

QCoro::Task<Result<BL_GoogleAuthExchangeResult>> TessaronAPIClient::exchangeGoogleNativeIDToken(
    QString baseURL, QString idToken)
{
    // Sent without a bearer token; the Google ID token travels in the body under the key idToken.
    Request request {"POST", baseURL, QStringLiteral("auth/google/native-signin"), std::nullopt,
        bodyOf(CloudWire::singleKeyBody(QStringLiteral("idToken"), idToken))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_GoogleAuthExchangeResult>(
        json, [this](const QJsonValue &v) { return CloudWire::readGoogleAuthExchange(v, m_clock); });
}

QCoro::Task<Result<BL_GoogleAuthExchangeResult>> TessaronAPIClient::exchangeGoogleCallback(
    QString baseURL, QString callbackURL)
{
    // Same reader and result as the ID-token exchange, but posts the callback address under
    // callbackURL instead of a token.
    Request request {"POST", baseURL, QStringLiteral("auth/google/exchange"), std::nullopt,
        bodyOf(CloudWire::singleKeyBody(QStringLiteral("callbackURL"), callbackURL))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_GoogleAuthExchangeResult>(
        json, [this](const QJsonValue &v) { return CloudWire::readGoogleAuthExchange(v, m_clock); });
}

QCoro::Task<Result<void>> TessaronAPIClient::logout(QString baseURL, QString accessToken)
{
    Request request {"POST", baseURL, QStringLiteral("auth/logout"), accessToken, std::nullopt};
    // The body is ignored, and any 2xx answer counts as success.
    const auto body = co_await sendRaw(std::move(request));
    co_return withoutValue(body);
}

QCoro::Task<Result<BL_AuthContext>> TessaronAPIClient::acceptInvite(
    QString baseURL, QString accessToken, QString inviteToken)
{
    Request request {"POST", baseURL, QStringLiteral("invites/accept"), accessToken,
        bodyOf(CloudWire::singleKeyBody(QStringLiteral("token"), inviteToken))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_AuthContext>(
        json, [this](const QJsonValue &v) { return CloudWire::readAuthContext(v, m_clock); });
}

QCoro::Task<Result<BL_Invite>> TessaronAPIClient::createInvite(QString baseURL, QString accessToken, QUuid teamID,
    QString email, BL_TeamMembershipRole role, qint64 expiresInHours)
{
    // The team ID is lowercased into the path; this reader takes no clock.
    Request request {"POST", baseURL, QStringLiteral("teams/%1/invites").arg(lower(teamID)), accessToken,
        bodyOf(CloudWire::createInviteBody(email, role, expiresInHours))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_Invite>(json, [](const QJsonValue &v) { return CloudWire::readInvite(v); });
}

QCoro::Task<Result<std::optional<BL_Workspace>>> TessaronAPIClient::registerProject(
    QString baseURL, QString accessToken, QUuid projectID, QString name, QString rootPath, std::optional<QUuid> teamID)
{
    Request request {"POST", baseURL, QStringLiteral("projects"), accessToken,
        bodyOf(CloudWire::registerProjectBody(projectID, name, rootPath, teamID))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<std::optional<BL_Workspace>>(
        json, [this](const QJsonValue &v) { return CloudWire::readProject(v, m_clock); });
}

QCoro::Task<Result<BL_NodeRegistration>> TessaronAPIClient::registerNode(QString baseURL, QString accessToken,
    QString instanceID, BL_NodeType nodeType, std::optional<QString> userEmail, QString platform,
    std::optional<QString> appVersion)
{
    Request request {"POST", baseURL, QStringLiteral("nodes/register"), accessToken,
        bodyOf(CloudWire::registerNodeBody(instanceID, nodeType, userEmail, platform, appVersion))};
    const auto json = co_await sendJSON(std::move(request));
    co_return mapped<BL_NodeRegistration>(json, [](const QJsonValue &v) { return CloudWire::readNodeRegistration(v); });
}

QCoro::Task<Result<void>> TessaronAPIClient::emitNodeHeartbeat(QString baseURL, QString accessToken, QString instanceID,
    BL_NodeHealthStatus healthStatus, TimePoint healthCheckedAt, qint64 uptimeSeconds, QMap<QString, QString> metadata)
{
    Request request {"POST", baseURL, QStringLiteral("nodes/heartbeat"), accessToken,
        bodyOf(CloudWire::heartbeatBody(instanceID, healthStatus, healthCheckedAt, uptimeSeconds, metadata))};
    // A successful heartbeat carries no data, so only errors are reported.
    const auto body = co_await sendRaw(std::move(request));
    co_return withoutValue(body);
}

QCoro::Task<Result<QList<BL_Task>>> TessaronAPIClient::listTasks(QString baseURL, QString accessToken, QUuid projectID)
{
    // The sixth field gives this request maxTaskListBytes as its own cap, which overrides the
    // client's general maxResponseBytes when above zero.
    Request request {"GET", baseURL, QStringLiteral("projects/%1/tasks").arg(lower(projectID)), accessToken,
        std::nullopt, m_options.maxTaskListBytes};
    Result<QByteArray> body = co_await sendRaw(std::move(request));
    if (!body)
        co_return body.error();
    // A list of thousands of tasks takes a while to read: off the main thread.
    QFuture<Result<QList<BL_Task>>> parsing
        = QtConcurrent::run([bytes = std::move(*body)] { return CloudWire::parseTaskList(bytes); });
    QCoro::Task<Result<QList<BL_Task>>> parsed = futureResult(std::move(parsing));
    std::optional<Result<QList<BL_Task>>> tasks;
    // A cancelled future surfaces here as CancelledError and is reported as an invalid response.
    try {
        tasks = co_await std::move(parsed);
    } catch (const CancelledError &) {
        // The pool is going down with the program.
        co_return invalidResponse();
    }
    // Every parse failure is placed in kJSONDomain with the parser's message, whatever domain it
    // had, unlike in sendTaskMutation.
    if (!*tasks)
        co_return Error::make(QString::fromLatin1(kJSONDomain), 0, tasks->errorMessage());
    co_return std::move(*tasks);
}

QCoro::Task<Result<std::optional<BL_Task>>> TessaronAPIClient::patchTask(
    QString baseURL, QString accessToken, QUuid projectID, QUuid taskID, QJsonObject payload)
{
    // Both IDs are lowercased into the path; the payload is serialized exactly as given.
    Request request {"PATCH", baseURL, QStringLiteral("projects/%1/tasks/%2").arg(lower(projectID), lower(taskID)),
        accessToken, bodyOf(payload)};
    co_return co_await sendTaskMutation(std::move(request));
}

QCoro::Task<Result<std::optional<BL_Task>>> TessaronAPIClient::createTask(
    QString baseURL, QString accessToken, QUuid projectID, QJsonObject payload)
{
    // A POST to the task collection, whose answer is parsed the same way as a patch.
    Request request {
        "POST", baseURL, QStringLiteral("projects/%1/tasks").arg(lower(projectID)), accessToken, bodyOf(payload)};
    co_return co_await sendTaskMutation(std::move(request));
}

QCoro::Task<Result<std::optional<BL_Task>>> TessaronAPIClient::patchTaskWorkerState(QString baseURL,
    QString accessToken, QUuid projectID, QUuid taskID, QString workerState, std::optional<QString> workerSessionKey)
{
    // The worker state and optional session key go into a body built by workerStateBody.
    Request request {"PATCH", baseURL,
        QStringLiteral("projects/%1/tasks/%2/worker-state").arg(lower(projectID), lower(taskID)), accessToken,
        bodyOf(CloudWire::workerStateBody(workerState, workerSessionKey))};
    co_return co_await sendTaskMutation(std::move(request));
}

QCoro::Task<Result<std::optional<BL_Task>>> TessaronAPIClient::patchTaskDelegationState(
    QString baseURL, QString accessToken, QUuid projectID, QUuid taskID, QString delegationState)
{
    Request request {"PATCH", baseURL,
        QStringLiteral("projects/%1/tasks/%2/delegation").arg(lower(projectID), lower(taskID)), accessToken,
        bodyOf(CloudWire::singleKeyBody(QStringLiteral("delegation_state"), delegationState))};
    co_return co_await sendTaskMutation(std::move(request));
}

QCoro::Task<Result<void>> TessaronAPIClient::deleteTask(
    QString baseURL, QString accessToken, QUuid projectID, QUuid taskID)
{
    // A DELETE with no body; any 2xx answer, including an empty one, counts as success.
    Request request {"DELETE", baseURL, QStringLiteral("projects/%1/tasks/%2").arg(lower(projectID), lower(taskID)),
        accessToken, std::nullopt};
    const auto body = co_await sendRaw(std::move(request));
    co_return withoutValue(body);
}
