/*
 * Turns one raw request into its response, either at once or later through a reply callback. The
 * request is parsed and its percent-decoded path checked for the share token before the method
 * picks get() or post(), which match the path exactly and call a handler that returns a future.
 * answer() and answerVoid() attach a continuation to that future on `context`'s thread and return
 * nothing, so route() knows the reply will come later. encodeAndReply() then encodes the value in
 * place or on the pool and hands the bytes to the reply. Continuations hold their own shared
 * pointer to the handlers, so pending answers do not depend on the router staying alive.
 */
#include "core/node/LocalViewerRouter.h"

#include "core/common/Background.h"
#include "core/common/UuidText.h"
#include "core/node/LocalViewerFutures.h"
#include "core/node/LocalViewerHttp.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>
#include <QtConcurrent>

using namespace LocalViewer;
namespace Http = LocalViewerHttp;
using LocalViewerFutures::whenDone;

namespace {

// A fixed scheme and host are put in front so a bare target such as "/api/tasks?project_id=x"
// parses as an absolute URL; its path and query still come only from the target.
QUrl targetUrl(const QString &pathWithQuery)
{
    return QUrl(QStringLiteral("http://localhost") + pathWithQuery);
}

// An answer ready now, or nothing when it comes later through the reply.
using Answer = std::optional<QByteArray>;

// Plain-text answer whose body is read from a UTF-8 C string; used for the fixed error texts.
QByteArray textAnswer(int status, const char *body)
{
    return Http::text(status, QString::fromUtf8(body));
}

// JSON answers are always status 200; failures go through the text answers instead.
QByteArray jsonAnswer(const QJsonObject &object)
{
    return Http::http(200, Http::kJsonType, encode(object));
}

QByteArray jsonAnswer(const QJsonArray &array)
{
    return Http::http(200, Http::kJsonType, encode(array));
}

// The body every successful action returns.
QByteArray okAnswer()
{
    return Http::text(200, QStringLiteral("ok"));
}

// A handler's future with the value it stands for when it ends without one.
template<typename T> struct HandlerCall
{
    QFuture<T> future;
    T fallback;
};

// Both the future and the fallback are moved in, so the caller's copies are left moved-from.
template<typename T> HandlerCall<T> withFallback(QFuture<T> future, T fallback)
{
    return {std::move(future), std::move(fallback)};
}

// Where the steps of an answer run: its futures are followed from
// `context`'s thread (it runs an event loop), the heavy steps run on `pool`;
// the answer goes to `reply` on `context`'s thread.
struct Steps
{
    QObject *context;
    QThreadPool *pool;
    // Copied into every continuation, so each later step can answer on its own.
    LocalViewerRouter::Reply reply;
};

// Where an answer is encoded: most answers are small and are encoded where
// the handler's future is followed; a task list or a task's details can be
// large and go to the pool, never to a connection's thread nor the main
// thread.
enum class Encoding { here, onPool };

// With `here`, the reply is sent on the current thread, which is `context`'s thread when called
// from a continuation. With `onPool`, the value and the encoder are moved into a pool task, and
// Background::whenEnded brings the encoded bytes back to `context`'s thread before replying.
template<typename T, typename F> void encodeAndReply(const Steps &steps, Encoding encoding, const F &encode, T value)
{
    if (encoding == Encoding::here) {
        steps.reply(encode(value));
        return;
    }
    QFuture<QByteArray> encoded
        = QtConcurrent::run(steps.pool, [encode, value = std::move(value)] { return encode(value); });
    Background::whenEnded(std::move(encoded), steps.context, [reply = steps.reply](QFuture<QByteArray> ended) {
        // A cancelled encoding, or one that produced no result, replies with an empty answer, so
        // the connection is closed without a response.
        reply(ended.isCanceled() || ended.resultCount() == 0 ? Answer() : Answer(ended.result()));
    });
}

// An answer made of a handler's value: `encode(value)` once the handler's
// future has ended, with the route's fallback when it ended without a value.
template<typename T, typename F>
Answer answer(const Steps &steps, HandlerCall<T> call, F encode, Encoding encoding = Encoding::here)
{
    // Always returns nothing: callers that return answer() tell route() that the reply comes
    // later.
    whenDone(std::move(call.future), std::move(call.fallback), steps.context,
        [steps, encoding, encode](T value) { encodeAndReply(steps, encoding, encode, std::move(value)); });
    return std::nullopt;
}

// The answer of an action, once it has ended.
template<typename F> Answer answerVoid(const Steps &steps, QFuture<void> future, F encode)
{
    // No value reaches `encode`; the answer depends only on the action having ended.
    whenDone(std::move(future), steps.context, [reply = steps.reply, encode] { reply(encode()); });
    return std::nullopt;
}

// Only whitespace counts as empty, but the text comes back untrimmed: " bob " returns " bob " and
// "  " returns nothing, so callers trim it themselves.
std::optional<QString> nonEmpty(const QString &text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

// A null pool falls back to the process-wide routing pool.
LocalViewerRouter::LocalViewerRouter(
    std::shared_ptr<LocalViewerHandlers> handlers, QString accessToken, QByteArray page, QThreadPool *pool)
    : m_handlers(std::move(handlers)),
      m_accessToken(std::move(accessToken)),
      m_page(std::move(page)),
      m_pool(pool ? pool : routingPool())
{
    // get() and post() dereference the handlers without checking them.
    Q_ASSERT(m_handlers);
}

// The static is set up once, even when several threads call this at the same time. It has at least
// four threads: an ideal count of 2 gives 4, and 8 gives 8.
QThreadPool *LocalViewerRouter::routingPool()
{
    // Quitting waits for the requests still being answered; idle threads stay.
    static QThreadPool *const pool
        = Background::namedPool(QStringLiteral("tessaron.routing"), std::max(4, QThread::idealThreadCount()), -1);
    return pool;
}

// Example: "/api/task%2Ddetails?x=1" gives "/api/task-details". When the target does not parse,
// the raw target, query included, is returned and then matches no route.
QString LocalViewerRouter::decodedPath(const QString &pathWithQuery)
{
    const QUrl url = targetUrl(pathWithQuery);
    if (!url.isValid())
        return pathWithQuery;
    return url.path(QUrl::FullyDecoded);
}

// An absent item and an empty one ("token=") both give nothing. When the name repeats, the first
// value is used.
std::optional<QString> LocalViewerRouter::queryItem(const QString &pathWithQuery, const QString &name)
{
    const QUrl url = targetUrl(pathWithQuery);
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(name))
        return std::nullopt;
    const QString value = query.queryItemValue(name, QUrl::FullyDecoded);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// An absent or empty item gives nothing without calling the parser; otherwise the parser's result
// is returned as it is.
std::optional<QUuid> LocalViewerRouter::queryUuid(const QString &pathWithQuery, const QString &name)
{
    const std::optional<QString> value = queryItem(pathWithQuery, name);
    if (!value)
        return std::nullopt;
    return UuidText::parse(*value);
}

// Differences are ORed together over the longer length instead of returning early. The shorter
// input is padded with zeros, and a length mismatch sets the result on its own, so "ab" and "ab\0"
// still differ. Example: "abc" and "abd" differ only at index 2, 'c' ^ 'd' is 7, so the result is
// false.
bool LocalViewerRouter::sameSecret(const QByteArray &a, const QByteArray &b)
{
    const qsizetype n = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a.at(i)) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b.at(i)) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// With no token configured, nothing matches, so every "/api/" request is answered 401. Any single
// matching carrier is enough.
bool LocalViewerRouter::carriesToken(const QString &pathWithQuery, const QHash<QString, QString> &headers) const
{
    if (m_accessToken.isEmpty())
        return false;
    const QByteArray expected = m_accessToken.toUtf8();
    bool matched = false;
    // Every carrier is compared so the time taken does not tell which one was
    // tried first.
    if (const std::optional<QString> query = queryItem(pathWithQuery, QStringLiteral("token")))
        matched |= sameSecret(query->toUtf8(), expected);
    const QString authorization = headers.value(QStringLiteral("authorization"));
    // The prefix is matched in any case; mid(7) skips the seven characters of "Bearer ".
    if (authorization.startsWith(QLatin1String("Bearer "), Qt::CaseInsensitive))
        matched |= sameSecret(authorization.mid(7).trimmed().toUtf8(), expected);
    // A header that is present but empty is still compared, and it fails because the expected
    // token is not empty here.
    if (headers.contains(QStringLiteral("x-varn-token")))
        matched |= sameSecret(headers.value(QStringLiteral("x-varn-token")).toUtf8(), expected);
    return matched;
}

// A ready answer is sent before route() returns. Otherwise answerOf() has already arranged the
// later reply, so the reply is called exactly once either way.
void LocalViewerRouter::route(
    const QByteArray &data, const std::optional<QString> &submitterIP, QObject *context, Reply reply) const
{
    if (const std::optional<QByteArray> ready = answerOf(data, submitterIP, context, reply))
        reply(*ready);
}

// The token is checked before the method is looked at, so an unknown method on an "/api/" path
// gets 401, not 404. Methods other than GET and POST end in 404.
std::optional<QByteArray> LocalViewerRouter::answerOf(
    const QByteArray &data, const std::optional<QString> &submitterIP, QObject *context, const Reply &reply) const
{
    const std::optional<Http::ParsedRequest> request = Http::parseRequest(data);
    if (!request)
        return textAnswer(400, "Bad request");
    // The token check and the routing both use the decoded path, so a spelling like "/%61pi/tasks"
    // is checked for the token and routed as "/api/tasks".
    const QString path = decodedPath(request->pathWithQuery);
    if (path.startsWith(QLatin1String("/api/")) && !carriesToken(request->pathWithQuery, request->headers))
        return textAnswer(401, "Unauthorized");
    if (request->method == QLatin1String("GET"))
        return get(path, request->pathWithQuery, context, reply);
    if (request->method == QLatin1String("POST"))
        return post(path, request->bodyData, request->headers, submitterIP, context, reply);
    return textAnswer(404, "Not found");
}

// Paths are compared exactly; "/" serves the page with no token and ignores any query.
std::optional<QByteArray> LocalViewerRouter::get(
    const QString &path, const QString &target, QObject *context, const Reply &reply) const
{
    LocalViewerHandlers &h = *m_handlers;
    const Steps steps {context, m_pool, reply};
    if (path == QLatin1String("/"))
        return Http::http(200, Http::kHtmlType, m_page);
    // project_id is optional: a missing or unparsable one reaches the handler as nothing instead
    // of causing a 400.
    if (path == QLatin1String("/api/tasks")) {
        return answer(
            steps, withFallback(h.fetchTasks(queryUuid(target, QStringLiteral("project_id"))), QList<TaskSummary> {}),
            [](const QList<TaskSummary> &tasks) { return jsonAnswer(listToJson(tasks)); }, Encoding::onPool);
    }
    if (path == QLatin1String("/api/task-details")) {
        const std::optional<QUuid> projectID = queryUuid(target, QStringLiteral("project_id"));
        // task_id is read only when project_id parsed. If either is missing, the answer is 400 and
        // no handler runs.
        const std::optional<QUuid> taskID = projectID ? queryUuid(target, QStringLiteral("task_id")) : std::nullopt;
        if (!projectID || !taskID)
            return textAnswer(400, "Missing project_id or task_id");
        return answer(
            steps, withFallback(h.fetchTaskDetails(*projectID, *taskID), std::optional<TaskDetailResponse> {}),
            [](const std::optional<TaskDetailResponse> &detail) {
                // A missing detail, including the fallback used when the future ended without one,
                // becomes 404.
                if (!detail)
                    return Http::text(404, QStringLiteral("Task not found"));
                return jsonAnswer(detail->toJson());
            },
            Encoding::onPool);
    }
    if (path == QLatin1String("/api/workspaces")) {
        return answer(steps, withFallback(h.fetchWorkspaces(), QList<WorkspaceSummary> {}),
            [](const QList<WorkspaceSummary> &list) { return jsonAnswer(listToJson(list)); });
    }
    if (path == QLatin1String("/api/organizations")) {
        return answer(steps, withFallback(h.fetchOrganizations(), QList<OrganizationSummary> {}),
            [](const QList<OrganizationSummary> &list) { return jsonAnswer(listToJson(list)); });
    }
    if (path == QLatin1String("/api/teams")) {
        // org_id is optional here and in main-nodes.
        return answer(steps,
            withFallback(h.fetchTeams(queryUuid(target, QStringLiteral("org_id"))), QList<TeamSummary> {}),
            [](const QList<TeamSummary> &list) { return jsonAnswer(listToJson(list)); });
    }
    if (path == QLatin1String("/api/main-nodes")) {
        return answer(steps,
            withFallback(h.fetchMainNodes(queryUuid(target, QStringLiteral("org_id"))), QList<MainNodeSummary> {}),
            [](const QList<MainNodeSummary> &list) { return jsonAnswer(listToJson(list)); });
    }
    if (path == QLatin1String("/api/auth-context")) {
        // Each of the three items reaches the handler as nothing when it is absent or empty.
        return answer(steps,
            withFallback(
                h.fetchAuthContext(queryItem(target, QStringLiteral("email")),
                    queryItem(target, QStringLiteral("google_sub")), queryItem(target, QStringLiteral("name"))),
                std::optional<AuthContextResponse> {}),
            [](const std::optional<AuthContextResponse> &context) {
                if (!context)
                    return Http::text(404, QStringLiteral("User/auth context not found"));
                return jsonAnswer(context->toJson());
            });
    }
    if (path == QLatin1String("/api/model-usage")) {
        // Built for each request with the current time, so a failed fetch still answers 200 with
        // this error message.
        ModelUsageAPIResponse fallback;
        fallback.checkedAt = TimePoint::now();
        fallback.errorMessage = QStringLiteral("AppState unavailable");
        return answer(steps, withFallback(h.fetchModelUsage(), fallback),
            [](const ModelUsageAPIResponse &usage) { return jsonAnswer(usage.toJson()); });
    }
    // Two handler calls are chained. The active id is project_id when given, else the first
    // workspace's id, else nothing; the tasks are then fetched for that id. The inner answer()'s
    // result is ignored because this branch already returns nothing. The shared handler pointer
    // keeps the second call valid if the router is gone by then.
    if (path == QLatin1String("/api/bootstrap")) {
        const std::optional<QUuid> requested = queryUuid(target, QStringLiteral("project_id"));
        const std::shared_ptr<LocalViewerHandlers> handlers = m_handlers;
        HandlerCall<QList<WorkspaceSummary>> workspacesCall
            = withFallback(h.fetchWorkspaces(), QList<WorkspaceSummary> {});
        whenDone(std::move(workspacesCall.future), std::move(workspacesCall.fallback), steps.context,
            [handlers, requested, steps](const QList<WorkspaceSummary> &workspaces) {
                std::optional<QUuid> active = requested;
                if (!active && !workspaces.isEmpty())
                    active = workspaces.front().id;
                answer(
                    steps, withFallback(handlers->fetchTasks(active), QList<TaskSummary> {}),
                    [workspaces, active](const QList<TaskSummary> &tasks) {
                        return jsonAnswer(BootstrapResponse {active, workspaces, tasks}.toJson());
                    },
                    Encoding::onPool);
            });
        return std::nullopt;
    }
    return textAnswer(404, "Not found");
}

// The body is decoded once. Anything that is not a JSON object becomes a null value, and each
// request type's fromJson decides what that means.
std::optional<QByteArray> LocalViewerRouter::post(const QString &path, const QByteArray &body,
    const QHash<QString, QString> &headers, const std::optional<QString> &submitterIP, QObject *context,
    const Reply &reply) const
{
    LocalViewerHandlers &h = *m_handlers;
    const Steps steps {context, m_pool, reply};
    const std::optional<QJsonObject> object = decodeObject(body);
    const QJsonValue json = object ? QJsonValue(*object) : QJsonValue();

    // The other board actions answer "ok" once the body reads.
    auto action = [&](auto request, auto handler, const char *invalid) -> Answer {
        if (!request)
            return textAnswer(400, invalid);
        return answerVoid(steps, (h.*handler)(*request), [] { return okAnswer(); });
    };

    if (path == QLatin1String("/api/tasks")) {
        std::optional<CreateTaskRequest> request = CreateTaskRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload for /api/tasks");
        // When no IP is known, any hardware address read from the body is kept.
        request->submitterIP = submitterIP;
        if (submitterIP)
            request->submitterMAC.reset(); // only what the lookup finds
        // A whitespace-only header is ignored and the body's username stays; otherwise the header
        // wins, trimmed.
        if (const std::optional<QString> user = nonEmpty(headers.value(QStringLiteral("x-submitter-username"))))
            request->submitterUsername = user->trimmed();
        // false, including the fallback for a future that ended without a value, gives 422.
        auto created = [](bool done) {
            if (!done)
                return Http::text(
                    422, QStringLiteral("Task could not be created. Check project_id and workspace selection."));
            return okAnswer();
        };
        // Without an IP, there is no lookup and the task is created at once.
        if (!submitterIP)
            return answer(steps, withFallback(h.createTask(*request), false), created);
        // The hardware-address lookup runs an outside program: never on the
        // caller's thread.
        const std::shared_ptr<LocalViewerHandlers> handlers = m_handlers;
        // The IP and the request are copied because post() returns before the lookup ends. The
        // lambda is mutable so the request's own copy can take the address.
        const QString ip = *submitterIP;
        QFuture<std::optional<QString>> lookup
            = QtConcurrent::run(m_pool, [handlers, ip] { return handlers->resolveSubmitterMAC(ip); });
        // A lookup that ends without a value leaves the address empty, and the task is still
        // created.
        whenDone(std::move(lookup), std::optional<QString> {}, steps.context,
            [handlers, created, steps, request = *request](std::optional<QString> address) mutable {
                request.submitterMAC = std::move(address);
                answer(steps, withFallback(handlers->createTask(request), false), created);
            });
        return std::nullopt;
    }
    if (path == QLatin1String("/api/workspaces/create")) {
        const std::optional<CreateWorkspaceRequest> request = CreateWorkspaceRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload");
        // A handler that returns nothing answers 400 with the same text as an unreadable payload;
        // the three routes that follow do the same.
        return answer(steps, withFallback(h.createWorkspace(*request), std::optional<CreateWorkspaceResponse> {}),
            [](const std::optional<CreateWorkspaceResponse> &created) {
                return created ? jsonAnswer(created->toJson()) : Http::text(400, "Invalid payload");
            });
    }
    if (path == QLatin1String("/api/organizations")) {
        const std::optional<CreateOrganizationRequest> request = CreateOrganizationRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload");
        return answer(steps, withFallback(h.createOrganization(*request), std::optional<OrganizationSummary> {}),
            [](const std::optional<OrganizationSummary> &created) {
                return created ? jsonAnswer(created->toJson()) : Http::text(400, "Invalid payload");
            });
    }
    if (path == QLatin1String("/api/teams")) {
        const std::optional<CreateTeamRequest> request = CreateTeamRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload");
        return answer(steps, withFallback(h.createTeam(*request), std::optional<TeamSummary> {}),
            [](const std::optional<TeamSummary> &created) {
                return created ? jsonAnswer(created->toJson()) : Http::text(400, "Invalid payload");
            });
    }
    if (path == QLatin1String("/api/invites")) {
        const std::optional<CreateInviteRequest> request = CreateInviteRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload");
        return answer(steps, withFallback(h.createInvite(*request), std::optional<BL_Invite> {}),
            [](const std::optional<BL_Invite> &created) {
                return created ? jsonAnswer(inviteToJson(*created)) : Http::text(400, "Invalid payload");
            });
    }
    if (path == QLatin1String("/api/invites/accept")) {
        const std::optional<AcceptInviteRequest> request = AcceptInviteRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload or invite");
        return answer(steps, withFallback(h.acceptInvite(*request), std::optional<AuthContextResponse> {}),
            [](const std::optional<AuthContextResponse> &context) {
                return context ? jsonAnswer(context->toJson()) : Http::text(400, "Invalid payload or invite");
            });
    }
    // Moves, deletes, cancels and done-clears answer "ok" once the handler's future ends, and 400
    // when the body does not read.
    if (path == QLatin1String("/api/move"))
        return action(MoveTaskRequest::fromJson(json), &LocalViewerHandlers::moveTask, "Invalid payload");
    if (path == QLatin1String("/api/delegate")) {
        const std::optional<DelegateTaskRequest> request = DelegateTaskRequest::fromJson(json);
        if (!request)
            return textAnswer(400, "Invalid payload for /api/delegate");
        // A failed delegation gives 422, unlike a bad payload, which gives 400.
        return answer(steps, withFallback(h.delegateTask(*request), false), [](bool handedOn) {
            return handedOn ? okAnswer() : textAnswer(422, "Task could not be delegated on the main node.");
        });
    }
    if (path == QLatin1String("/api/tasks/delete"))
        return action(DeleteTaskRequest::fromJson(json), &LocalViewerHandlers::deleteTask, "Invalid payload");
    if (path == QLatin1String("/api/tasks/cancel"))
        return action(CancelTaskRequest::fromJson(json), &LocalViewerHandlers::cancelTask, "Invalid payload");
    if (path == QLatin1String("/api/tasks/clear-done"))
        return action(ClearDoneTasksRequest::fromJson(json), &LocalViewerHandlers::clearDoneTasks, "Invalid payload");
    // Unknown POST paths get 404, but only after the body has been decoded.
    return textAnswer(404, "Not found");
}
