/*
 * Builds the viewer's threads and wires them together: a router, one shared admission record,
 * `kIOThreads` connection handlers each moved to an I/O thread of its own, and a listener in
 * `m_thread` that passes accepted descriptors to those handlers in turn. Other threads reach the
 * listener only by invoking work on its thread; `start` waits for that work, `stop` does not.
 * `m_boundPort` is the one value read across threads, with -1 meaning no listener. The destructor
 * takes the threads down in a fixed order.
 */
#include "core/node/LocalTaskViewerServer.h"

#include "core/node/LocalViewerListener.h"
#include "core/node/LocalViewerRouter.h"

LocalTaskViewerServer::LocalTaskViewerServer(Options options)
    : m_accessToken(options.accessToken), m_onStopped(std::move(options.onStopped))
{
    auto router = std::make_shared<const LocalViewerRouter>(
        std::move(options.handlers), options.accessToken, std::move(options.page));
    // Shared by the listener and every connections object: its open count and saturated flag
    // decide whether a new peer is handed over or kept waiting.
    auto admission = std::make_shared<LocalViewerAdmission>();
    const LocalViewerConnections::Limits limits {
        options.maxRequestSizeBytes, options.requestDeadlineMs, options.maxConnections};
    for (int i = 0; i < kIOThreads; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("localviewer-io"));
        // Made without a parent so it can move to its I/O thread; the destructor deletes it on
        // that thread.
        auto *connections = new LocalViewerConnections(router, limits, admission);
        connections->moveToThread(thread.get());
        m_connections.append(connections);
        m_ioThreads.push_back(std::move(thread));
    }
    m_listener = new LocalViewerListener(m_connections, options.maxConnections, admission);
    LocalViewerListener *listener = m_listener;
    // Set before any thread runs; the listener outlives every connection.
    admission->wakeListener
        = [listener] { QMetaObject::invokeMethod(listener, &LocalViewerListener::admitWaiting, Qt::QueuedConnection); };
    m_thread.setObjectName(QStringLiteral("localtaskviewer"));
    m_listener->moveToThread(&m_thread);
    m_thread.start();
    for (const std::unique_ptr<QThread> &thread : m_ioThreads)
        thread->start();
}

LocalTaskViewerServer::~LocalTaskViewerServer()
{
    // No thread of the server ever waits on another, so these blocking calls
    // cannot deadlock. Order: no more hand-overs, then the connections (whose
    // closes may still wake the listener), then the listener.
    LocalViewerListener *listener = m_listener;
    QMetaObject::invokeMethod(
        listener, [listener] { listener->close(); }, Qt::BlockingQueuedConnection);
    // Each connections object is deleted on its own thread, where its timer and poll notifier
    // live; its destructor closes its descriptors and lowers the open count before that thread
    // quits.
    for (qsizetype i = 0; i < m_connections.size(); ++i) {
        LocalViewerConnections *connections = m_connections.at(i);
        QMetaObject::invokeMethod(
            connections, [connections] { delete connections; }, Qt::BlockingQueuedConnection);
        m_ioThreads[size_t(i)]->quit();
        m_ioThreads[size_t(i)]->wait();
    }
    // Deleted last, after every connection is gone; its destructor closes the descriptors still
    // waiting for a place.
    QMetaObject::invokeMethod(
        listener, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool LocalTaskViewerServer::start(quint16 port)
{
    if (hasListener())
        return true;
    int bound = -1;
    LocalViewerListener *listener = m_listener;
    // Runs on the listener's thread and blocks until done, so `bound` can be written through the
    // reference; with port 0 it holds the port the system picked.
    QMetaObject::invokeMethod(
        listener,
        [listener, port, &bound] {
            if (listener->listen(port))
                bound = listener->boundPort();
        },
        Qt::BlockingQueuedConnection);
    if (bound < 0)
        return false;
    m_boundPort.store(bound);
    return true;
}

void LocalTaskViewerServer::stop()
{
    LocalViewerListener *listener = m_listener;
    // Queued, not blocking: the listener closes later on its own thread. Because calls to one
    // receiver run in order, a `start` made after this listens only once the close has run.
    QMetaObject::invokeMethod(
        listener, [listener] { listener->close(); }, Qt::QueuedConnection);
    // Cleared at once, so `hasListener` is false and a later `start` tries again.
    m_boundPort.store(-1);
    if (m_onStopped)
        m_onStopped();
}

std::optional<quint16> LocalTaskViewerServer::boundPort() const
{
    const int port = m_boundPort.load();
    if (port < 0)
        return std::nullopt;
    return static_cast<quint16>(port);
}
