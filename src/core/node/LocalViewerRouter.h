#pragma once

#include "core/node/LocalViewerHandlers.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <optional>

// Turns the bytes of one request into the bytes of its response: the board
// page at "/", the JSON interface under "/api/". Every "/api/" path needs the
// share token (query item "token", "Authorization: Bearer <token>" or
// "x-varn-token"); without it the answer is 401 and no handler is called.
// Thread-safe and never blocking: routing runs on whatever thread calls
// route() (a connection's I/O thread), whose event loop then follows the
// handlers' futures and encodes their small results; the one step that may
// block (the hardware-address lookup) and the encoding of a large result (a
// task list, a task's details) run on the pool, never on that thread nor on
// the main thread.
class LocalViewerRouter
{
public:
    // Blocking steps run on `pool` (the routing pool when none is given).
    // The handlers are shared with the answers still on their way.
    LocalViewerRouter(std::shared_ptr<LocalViewerHandlers> handlers, QString accessToken, QByteArray page,
        QThreadPool *pool = nullptr);

    // The response to a request, or nothing when none can be given (the
    // connection is then closed unanswered).
    using Reply = std::function<void(const std::optional<QByteArray> &response)>;

    // Answers through `reply`, once: before returning when the answer is
    // ready at once, else later from the event loop of `context`'s thread
    // (the calling thread), where the answer's later steps come back; never
    // once `context` has gone.
    void route(const QByteArray &data, const std::optional<QString> &submitterIP, QObject *context, Reply reply) const;

    const QString &accessToken() const { return m_accessToken; }
    QThreadPool *pool() const { return m_pool; }

    // The process-wide pool for the local viewer's blocking and heavy work
    // (lookups, log tails, patches), apart from the global pool so long
    // background work there cannot hold up requests. Lives until the process
    // ends, as continuations may still be queued on it.
    static QThreadPool *routingPool();

    // The first item of that name in the target's query, read as a UUID.
    static std::optional<QUuid> queryUuid(const QString &pathWithQuery, const QString &name);
    static std::optional<QString> queryItem(const QString &pathWithQuery, const QString &name);
    // The percent-decoded path of a target, or the target itself when it does
    // not parse.
    static QString decodedPath(const QString &pathWithQuery);
    // Equal texts, compared in time that does not depend on where they differ.
    static bool sameSecret(const QByteArray &a, const QByteArray &b);

private:
    bool carriesToken(const QString &pathWithQuery, const QHash<QString, QString> &headers) const;
    // The answer when it is ready at once; else it goes to `reply` later.
    std::optional<QByteArray> answerOf(
        const QByteArray &data, const std::optional<QString> &submitterIP, QObject *context, const Reply &reply) const;
    std::optional<QByteArray> get(
        const QString &path, const QString &target, QObject *context, const Reply &reply) const;
    std::optional<QByteArray> post(const QString &path, const QByteArray &body, const QHash<QString, QString> &headers,
        const std::optional<QString> &submitterIP, QObject *context, const Reply &reply) const;

    std::shared_ptr<LocalViewerHandlers> m_handlers;
    QString m_accessToken;
    QByteArray m_page;
    QThreadPool *m_pool;
};
