#include "core/node/MainNodeClient.h"

#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Json.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"
#include "core/node/ClientNodeMirror.h"
#include "core/node/LocalViewerRecords.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <chrono>
#include <memory>

// What one request or pause waits on. It ends when the reply finishes (or
// the pause is over), or when the client goes; the waiting coroutine owns it
// and resumes from the event loop, so a client that goes never runs its
// callers' code inside its own destructor, and no caller is left suspended.
class MainNodeWait final : public QObject
{
    Q_OBJECT

signals:
    void ended();
};

namespace {

Error transportError(QNetworkReply::NetworkError code, const QString &message)
{
    return Error::make(MainNodeClient::transportDomain, int(code), message);
}

Error badResponse(const QString &message = QStringLiteral("The main node's answer is not an HTTP response."))
{
    return Error::make(MainNodeClient::badResponseDomain, 0, message);
}

bool isBadResponse(const Error &error)
{
    return error.domain == MainNodeClient::badResponseDomain;
}

// The first `limit` bytes read as UTF-8, invalid sequences replaced.
QString snippet(const QByteArray &body, qsizetype limit)
{
    return QString::fromUtf8(body.left(limit));
}

// The body as UTF-8; nothing when it is not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString fullAddress(const MainNodeRequest &request)
{
    return request.url.toString(QUrl::FullyEncoded);
}

} // namespace

MainNodeClient::MainNodeClient(
    const MainNodeConnectionSource &connection, const Clock &clock, Options options, QObject *parent)
    : QObject(parent),
      m_connection(connection),
      m_clock(clock),
      m_options(std::move(options)),
      m_network(new QNetworkAccessManager(this))
{
    // The main node sits on the local network: never through a proxy.
    m_network->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // A redirect is an answer like any other; the token never follows it.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (!m_options.retryJitterNanoseconds)
        m_options.retryJitterNanoseconds = [] { return qint64(QRandomGenerator::global()->bounded(200'000'001)); };
}

MainNodeClient::~MainNodeClient()
{
    // The requests and pauses under way end as cancelled: each one resumes
    // later from the event loop, finds this client gone and returns.
    for (auto it = m_waits.cbegin(); it != m_waits.cend(); ++it) {
        if (QNetworkReply *reply = it.value())
            disconnect(reply, nullptr, nullptr, nullptr);
        emit it.key()->ended();
    }
}

// ---- Building ----

std::optional<QUrl> MainNodeClient::baseURL(const MainNodeConnection &connection)
{
    const QString host = connection.host.trimmed();
    if (host.isEmpty() || connection.port < 1 || connection.port > 65535)
        return std::nullopt;
    const QUrl url(QStringLiteral("http://") + host + u':' + QString::number(connection.port), QUrl::StrictMode);
    // The host field names a host: text that leaves a path, query, fragment
    // or user behind (or hides the port) makes no address.
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty() || url.port() != connection.port)
        return std::nullopt;
    return url;
}

std::optional<QUrl> MainNodeClient::resolvedClientNodeBaseURL() const
{
    return baseURL(m_connection.mainNodeConnection());
}

std::optional<MainNodeRequest> MainNodeClient::makeClientNodeRequest(const QString &path, const QByteArray &method,
    const std::optional<QByteArray> &body, std::optional<double> timeoutInterval) const
{
    const MainNodeConnection connection = m_connection.mainNodeConnection();
    const std::optional<QUrl> base = baseURL(connection);
    if (!base)
        return std::nullopt;
    const QString relative = path.startsWith(u'/') ? path : u'/' + path;
    QUrl url(base->toString(QUrl::FullyEncoded) + relative, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString token = connection.accessToken.trimmed();
    if (!token.isEmpty()) {
        // After the path's own items; every character outside the
        // unreserved set is percent-encoded, so "&", "=" and "+" stay inside
        // the value.
        const QString item = QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
        const QString query = url.query(QUrl::FullyEncoded);
        url.setQuery(query.isEmpty() ? item : query + u'&' + item, QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
    }
    MainNodeRequest request;
    request.url = url;
    request.method = method;
    request.timeoutSeconds = timeoutInterval ? *timeoutInterval : defaultRequestTimeout;
    auto header = [&](const QByteArray &name, const QByteArray &value) { request.headers.append({name, value}); };
    if (!token.isEmpty()) {
        header("Authorization", "Bearer " + token.toUtf8());
        header("x-varn-token", token.toUtf8());
    }
    if (body) {
        request.body = *body;
        header("Content-Type", "application/json");
    }
    return request;
}

// ---- Sending ----

namespace {

constexpr qint64 kReadPieceBytes = 1024 * 1024;
constexpr qsizetype kJoinInBackgroundBytes = 1024 * 1024;
// Far more than a main node sends for one board: the memory its reading
// freed goes back to the system at once.
constexpr qsizetype kHugeAnswerBytes = 8 * 1024 * 1024;

// The pieces of a body as one. Joining is a copy: a big body is joined on
// a pool thread, which lets go of the pieces too.
QCoro::Task<QByteArray> joined(QByteArrayList pieces)
{
    qsizetype size = 0;
    for (const QByteArray &piece : std::as_const(pieces))
        size += piece.size();
    if (pieces.size() == 1)
        co_return pieces.first();
    if (size < kJoinInBackgroundBytes)
        co_return pieces.join();
    auto joining = futureResult(Background::run([pieces = std::move(pieces)]() mutable {
        QByteArray body = pieces.join();
        pieces = QByteArrayList();
        return body;
    }));
    co_return co_await std::move(joining);
}

} // namespace

QCoro::Task<Result<MainNodeResponse>> MainNodeClient::sendOnce(MainNodeRequest request)
{
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : std::as_const(request.headers))
        networkRequest.setRawHeader(name, value);
    // A custom verb for every method: the manager would give a bodiless
    // POST a form Content-Type of its own.
    QNetworkReply *reply = request.body ? m_network->sendCustomRequest(networkRequest, request.method, *request.body)
                                        : m_network->sendCustomRequest(networkRequest, request.method);
    const auto end = std::make_unique<MainNodeWait>();
    connect(reply, &QNetworkReply::finished, end.get(), &MainNodeWait::ended);
    m_waits.insert(end.get(), reply);
    QPointer<MainNodeClient> self(this);

    // Our own deadline: it aborts the reply and marks it, so a time-out is
    // told apart from a cancel.
    auto timedOut = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, timedOut] {
        if (reply->isFinished())
            return;
        *timedOut = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
        if (!*tooLarge && (received > maxResponseBytes || total > maxResponseBytes)) {
            *tooLarge = true;
            reply->abort();
        }
    });
    // The body is taken piece by piece as it comes: the reply holds at most
    // one piece before it is read, so no turn of this thread copies more
    // than that. Read at once at the end, or joined here, a big answer
    // would be copied in one go on this thread.
    reply->setReadBufferSize(kReadPieceBytes);
    auto received = std::make_shared<QByteArrayList>();
    connect(reply, &QIODevice::readyRead, reply, [reply, received] { received->append(reply->readAll()); });
    deadline->start(std::chrono::milliseconds(qint64(std::max(0.0, request.timeoutSeconds) * 1000.0)));
    if (!reply->isFinished())
        co_await qCoro(end.get(), &MainNodeWait::ended);
    // The reply went with the client.
    if (!self)
        co_return transportError(QNetworkReply::OperationCanceledError, QStringLiteral("The request was cancelled."));
    m_waits.remove(end.get());
    deadline->stop();
    reply->deleteLater();

    if (*timedOut) {
        qCDebug(lcNode) << request.method << request.url.path() << "timed out after" << request.timeoutSeconds << "s";
        co_return transportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    }
    if (*tooLarge) {
        qCWarning(lcNode).noquote() << "The main node's answer to" << request.url.path() << "is larger than"
                                    << maxResponseBytes << "bytes; it was abandoned.";
        co_return badResponse(
            QStringLiteral("The main node's answer is larger than %1 bytes and was abandoned.").arg(maxResponseBytes));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (status.isValid()) {
        MainNodeResponse response;
        response.statusCode = status.toInt();
        received->append(reply->readAll());
        auto joining = joined(std::move(*received));
        response.body = co_await std::move(joining);
        qCDebug(lcNode) << request.method << request.url.path() << "answered" << response.statusCode;
        co_return response;
    }
    // No status line: garbage or a broken protocol is no HTTP answer; a
    // connection that failed or closed before answering is the transport's.
    if (error == QNetworkReply::NoError || error == QNetworkReply::ProtocolFailure
        || error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::UnknownContentError)
        co_return badResponse();
    qCDebug(lcNode) << request.method << request.url.path() << "failed:" << reply->errorString();
    co_return transportError(error, reply->errorString());
}

QCoro::Task<Result<MainNodeResponse>> MainNodeClient::performClientNodeRequest(MainNodeRequest request, int retryCount)
{
    const int budget = std::max(retryCount, 0);
    QPointer<MainNodeClient> self(this);
    for (int attempt = 0;; ++attempt) {
        Result<MainNodeResponse> outcome = co_await sendOnce(request);
        if (!self || outcome.ok() || attempt >= budget || !shouldRetryClientNodeError(outcome.error()))
            co_return outcome;
        const qint64 waitNs = 300'000'000LL + 200'000'000LL * attempt
            + std::clamp<qint64>(m_options.retryJitterNanoseconds(), 0, 200'000'000LL);
        qCDebug(lcNode) << "retrying" << request.url.path() << "after" << outcome.errorMessage();
        co_await pauseBeforeRetry(std::chrono::nanoseconds(waitNs));
        if (!self)
            co_return outcome;
    }
}

QCoro::Task<> MainNodeClient::pauseBeforeRetry(std::chrono::nanoseconds length)
{
    const auto end = std::make_unique<MainNodeWait>();
    m_waits.insert(end.get(), nullptr);
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(length), end.get(),
        [wait = end.get()] { emit wait->ended(); });
    QPointer<MainNodeClient> self(this);
    co_await qCoro(end.get(), &MainNodeWait::ended);
    if (self)
        m_waits.remove(end.get());
}

bool MainNodeClient::shouldRetryClientNodeError(const Error &error)
{
    if (error.domain != transportDomain)
        return false;
    switch (QNetworkReply::NetworkError(error.code)) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return true;
    default:
        return false;
    }
}

// ---- One-shot reads ----

QCoro::Task<ClientNodePing> MainNodeClient::checkClientNodePing()
{
    const std::optional<MainNodeRequest> request = makeClientNodeRequest(QStringLiteral("/api/workspaces"), "GET");
    if (!request)
        co_return ClientNodePing {false, pingCommand, invalidConnectionMessage};
    const Result<MainNodeResponse> outcome = co_await sendOnce(*request);
    if (!outcome) {
        if (isBadResponse(outcome.error()))
            co_return ClientNodePing {false, pingCommand, QStringLiteral("Main-node ping failed: non-HTTP response.")};
        co_return ClientNodePing {
            false, pingCommand, QStringLiteral("Main-node ping failed: ") + outcome.errorMessage()};
    }
    const int status = outcome->statusCode;
    if (status < 200 || status > 299) {
        co_return ClientNodePing {false, pingCommand,
            QStringLiteral("Main-node ping failed with HTTP %1.\nURL: %2\nResponse snippet: %3")
                .arg(status)
                .arg(fullAddress(*request), snippet(outcome->body, 300))};
    }
    co_return ClientNodePing {true, pingCommand,
        QStringLiteral("Main node reachable at %1 (HTTP %2).").arg(fullAddress(*request)).arg(status)};
}

QCoro::Task<ModelUsageAPIResponse> MainNodeClient::fetchClientNodeModelUsage()
{
    auto failure = [this](const QString &message) {
        ModelUsageAPIResponse response;
        response.checkedAt = m_clock.now();
        response.errorMessage = message;
        return response;
    };
    const std::optional<MainNodeRequest> request = makeClientNodeRequest(QStringLiteral("/api/model-usage"), "GET");
    if (!request)
        co_return failure(invalidConnectionMessage);
    QPointer<MainNodeClient> self(this);
    const Result<MainNodeResponse> outcome = co_await sendOnce(*request);
    if (!self)
        co_return ModelUsageAPIResponse {TimePoint::now(), std::nullopt, outcome.errorMessage()};
    const QString prefix = QStringLiteral("Main-node model-usage request failed");
    if (!outcome) {
        if (isBadResponse(outcome.error()))
            co_return failure(prefix + QStringLiteral(": non-HTTP response."));
        co_return failure(prefix + QStringLiteral(": ") + outcome.errorMessage());
    }
    const int status = outcome->statusCode;
    if (status < 200 || status > 299)
        co_return failure(prefix + QStringLiteral(" (HTTP %1): %2").arg(status).arg(snippet(outcome->body, 400)));
    QString parseError;
    const std::optional<QJsonValue> json = Json::parseFragment(outcome->body, &parseError);
    if (!json)
        co_return failure(prefix + QStringLiteral(": ") + parseError);
    Result<ModelUsageAPIResponse> decoded = ModelUsageAPIResponse::fromJson(*json, LocalViewer::readClientDate);
    if (!decoded)
        co_return failure(prefix + QStringLiteral(": ") + decoded.errorMessage());
    co_return std::move(decoded).value();
}

// ---- The sync's read and the board actions ----

QCoro::Task<ClientNodeBootstrapOutcome> MainNodeClient::fetchClientNodeBootstrap(std::optional<QUuid> activeProjectID)
{
    const QString path = activeProjectID
        ? QStringLiteral("/api/bootstrap?project_id=") + UuidText::lower(*activeProjectID)
        : QStringLiteral("/api/bootstrap");
    ClientNodeBootstrapOutcome outcome;
    const std::optional<MainNodeRequest> request = makeClientNodeRequest(path, "GET", std::nullopt, syncTimeout);
    if (!request) {
        outcome.errorMessage = invalidConnectionMessage;
        co_return outcome;
    }
    Result<MainNodeResponse> sent = co_await performClientNodeRequest(*request, retryAttempts);
    if (!sent) {
        outcome.errorMessage = QStringLiteral("Main-node sync failed: ") + sent.errorMessage();
        outcome.logDescription = sent.errorMessage();
        co_return outcome;
    }
    const int status = sent->statusCode;
    if (status < 200 || status > 299) {
        const QString text = strictUtf8(sent->body).value_or(QString()).trimmed();
        outcome.errorMessage
            = QStringLiteral("Main-node sync failed for /api/bootstrap: HTTP ") + QString::number(status);
        if (!text.isEmpty())
            outcome.errorMessage += QStringLiteral(" - ") + text;
        co_return outcome;
    }
    // A big answer takes a while to read: it is read on a pool thread, and
    // lists beyond what a main node ever sends are cut there.
    struct Read
    {
        Result<LocalViewer::BootstrapResponse> answer;
        QStringList cuts;
    };
    const QPointer<MainNodeClient> self(this);
    // The awaited task is held until this frame goes on: it resumes this
    // frame from inside its own end.
    auto reading
        = futureResult(Background::run([body = std::move(sent->body), limits = m_options.answerLimits]() mutable {
              Read read {Error::make(QString()), {}};
              read.answer = ClientNodeMirror::readAnswer(body, limits, &read.cuts);
              const bool huge = body.size() > kHugeAnswerBytes;
              body = QByteArray(); // let go of here, not on the main thread
              // Reading a huge answer made a document many times its size,
              // now freed: without this the program would keep its pages
              // (a gigabyte and more) long after the main node behaves again.
              if (huge)
                  Background::returnFreedMemory();
              return read;
          }));
    Read read = co_await std::move(reading);
    if (!self) {
        outcome.errorMessage = QStringLiteral("Main-node sync failed: the client node closed.");
        co_return outcome;
    }
    for (const QString &cut : std::as_const(read.cuts))
        qCWarning(lcNode).noquote() << cut;
    Result<LocalViewer::BootstrapResponse> answer = std::move(read.answer);
    if (!answer) {
        outcome.errorMessage = QStringLiteral("Main-node sync failed: ") + answer.errorMessage();
        outcome.logDescription = answer.errorMessage();
        co_return outcome;
    }
    outcome.answer = std::move(answer).value();
    co_return outcome;
}

QCoro::Task<Result<void>> MainNodeClient::sendClientNodeMutation(QString path, QJsonObject body)
{
    const std::optional<MainNodeRequest> request = makeClientNodeRequest(path, "POST", Json::write(body));
    if (!request)
        co_return Error::make(invalidConnectionMessage);
    const Result<MainNodeResponse> sent = co_await performClientNodeRequest(*request, retryAttempts);
    if (!sent)
        co_return Error::make(QStringLiteral("Main-node request failed: ") + sent.errorMessage());
    const int status = sent->statusCode;
    if (status >= 200 && status <= 299)
        co_return Result<void>::success();
    const QString text = strictUtf8(sent->body).value_or(QString()).trimmed();
    QString message
        = QStringLiteral("Main-node request failed for ") + path + QStringLiteral(": HTTP ") + QString::number(status);
    if (!text.isEmpty())
        message += QStringLiteral(" - ") + text;
    co_return Error::make(message);
}

#include "MainNodeClient.moc"
