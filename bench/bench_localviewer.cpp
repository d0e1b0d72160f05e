// Load on the local viewer: a client opening one connection per request
// against (1) a bare single-threaded loopback server that answers fixed bytes
// and (2) the real server on a headless main node, GET /api/workspaces with
// the token, 8 clients; then the same with 64 clients at once; then 8 clients
// beside 48 hostile ones that, without the token, send a 1.3 MB header block
// in slow pieces followed by a slow body, over and over; then GET
// /api/bootstrap of 20 tasks with 1 MB logs, one client. Prints rates and
// latency percentiles.

#include "MainNodeDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opens one loopback connection, sends the whole request in a single send and reads until the peer
// closes or errors, so it relies on the server closing after its answer. MSG_NOSIGNAL keeps a peer
// that has gone from raising SIGPIPE. The reply is counted but never kept.
bool exchange(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    // Success means at least one byte came back; a refused connection or an empty reply both count
    // as failures.
    return total > 0;
}

// Result of one load run: wall seconds from the start of the threads to their join, every
// request's latency in milliseconds (sorted ascending by load), and the number of failed
// exchanges.
struct Run
{
    double seconds = 0;
    std::vector<double> latenciesMs;
    int failures = 0;
};

// `clients` threads, `perClient` requests each; the main thread keeps its
// event loop turning meanwhile (the real server's handlers run there).
Run load(quint16 port, const QByteArray &request, int clients, int perClient)
{
    Run run;
    // One latency vector per client, so each thread writes only its own vector without locking;
    // they are merged after the join.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> failures {0};
    std::atomic<int> running {clients};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = Clock::now();
                if (!exchange(port, request))
                    ++failures;
                // Latency is recorded for failed exchanges too, so failures take part in the
                // percentiles.
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            // The decrement must come before the queued empty call: that call wakes the main
            // thread out of WaitForMoreEvents so it rechecks the counter. Without it, the loop
            // could block for good once the last client is done.
            --running;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        });
    }
    // The main thread pumps events instead of joining at once, because the real server's handlers
    // run on it; blocking here would stall every request.
    while (running.load() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    for (std::thread &thread : threads)
        thread.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto &list : latencies)
        run.latenciesMs.insert(run.latenciesMs.end(), list.begin(), list.end());
    // Sorting is what percentile and the report rely on.
    std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
    run.failures = failures.load();
    return run;
}

// CPU time so far of this process's threads of that name, in nanoseconds
// (from the scheduler's account, so it holds on a busy machine too).
qint64 threadCpuNs(const QByteArray &name)
{
    // Walks /proc/self/task and matches each thread's comm exactly, after trimming the newline.
    // Linux truncates comm to 15 characters, so a longer name would never match. An unreadable
    // file is skipped, and a missing field adds 0.
    qint64 total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

qint64 mainThreadCpuNs()
{
    // On Linux the main thread's id equals the process id, so its task entry sits under the pid.
    QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(::getpid()));
    if (!schedstat.open(QIODevice::ReadOnly))
        return 0;
    return schedstat.readAll().split(' ').value(0).toLongLong();
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Nearest rank with rounding, clamped to the last index. For 4000 samples, p 0.99 gives 0.99 ×
    // 3999 + 0.5 = 3959.51, so index 3959. p 0.5 gives 1999.5 + 0.5, so index 2000.
    return sorted[std::min(sorted.size() - 1, size_t(p * (sorted.size() - 1) + 0.5))];
}

void report(const char *name, const Run &run)
{
    std::printf("%-44s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  (%zu requests, %d failed)\n", name,
        run.latenciesMs.size() / run.seconds, percentile(run.latenciesMs, 0.5), percentile(run.latenciesMs, 0.99),
        run.latenciesMs.size(), run.failures);
}

// One thread: accept, read to the blank line, write fixed bytes, close.
class BareServer
{
public:
    // Binds loopback with port 0 so the kernel picks a free port, which getsockname then reads
    // back into m_port. The backlog of 512 lets all clients queue.
    BareServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 512);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The thread starts only after m_port is known. The name lets threadCpuNs find it.
        m_thread = std::thread([this] { serve(); });
        pthread_setname_np(m_thread.native_handle(), "bare-server");
    }
    ~BareServer()
    {
        // The stop flag is set first, then one request is made so the blocking accept returns and
        // the loop sees the flag; without that request, join would wait forever.
        m_stop = true;
        exchange(m_port, "GET / HTTP/1.1\r\n\r\n");
        m_thread.join();
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        // Connection: close plus closing the socket is what ends exchange's read loop. The body is
        // the two bytes "[]".
        static const QByteArray answer
            = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            QByteArray request;
            char buffer[4096];
            // Reads only up to the end of the headers. If the client closes or errors first, it is
            // still sent the answer.
            while (!request.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            ::send(client, answer.constData(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Clients without the token that keep the server busy: each connects, sends
// a 1.3 MB header block in 16 KiB pieces and then a body a byte at a time,
// until the server answers or closes, and starts again.
class HostileClients
{
public:
    HostileClients(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port] { attack(port); });
    }
    ~HostileClients()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    int connections() const { return m_connections.load(); }
    int answered431() const { return m_answered431.load(); }

private:
    void attack(quint16 port)
    {
        // No token header is sent. The header line is left open so the filler pieces extend its
        // value, and Content-Length 100 matches the 100 one-byte sends that follow.
        const QByteArray head = "POST /api/move HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\nX-Filler: ";
        const QByteArray filler(16 * 1024, 'f');
        while (!m_stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval timeout {0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(fd);
                // A refused connection backs off 10 ms before the next try.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ++m_connections;
            bool open = ::send(fd, head.constData(), head.size(), MSG_NOSIGNAL) > 0;
            // Pieces go out while fewer than 1,300,000 bytes have been sent: 80 pieces of 16384,
            // or 1,310,720 bytes, with at least 160 ms of pauses. After each piece the socket is
            // checked, and an answer or close ends the attempt.
            for (qint64 sent = 0; open && !m_stop && sent < 1300 * 1000; sent += filler.size()) {
                open = ::send(fd, filler.constData(), filler.size(), MSG_NOSIGNAL) > 0 && !answered(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The blank line ends the header block; the body then trickles at one byte per 50 ms,
            // about 5 s for all 100 bytes.
            if (open)
                open = ::send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL) > 0;
            for (int i = 0; open && !m_stop && i < 100; ++i) {
                open = ::send(fd, "b", 1, MSG_NOSIGNAL) > 0 && !answered(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::close(fd);
        }
    }
    // Whether the server has answered (or closed); counts the 431 answers.
    bool answered(int fd)
    {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 && QByteArray(buffer, int(n)).startsWith("HTTP/1.1 431"))
            ++m_answered431;
        // Only EAGAIN or EWOULDBLOCK means the connection is still quiet. Data, a close (n == 0)
        // or any other error counts as answered. Only the first 256 bytes of a reply are checked
        // for the 431 status line.
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    std::atomic<bool> m_stop {false};
    std::atomic<int> m_connections {0};
    std::atomic<int> m_answered431 {0};
    std::vector<std::thread> m_threads;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int clients = 8;
    // 8 clients × 500 gives 4000 requests per measured round.
    const int perClient = 500;

    MainNodeDriver::Options options;
    options.token = QStringLiteral("0123456789abcdef0123456789abcdef");
    MainNodeDriver node(options);
    if (!node.ok()) {
        std::fprintf(stderr, "the main node did not start\n");
        return 1;
    }
    const QByteArray workspaces
        = "GET /api/workspaces HTTP/1.1\r\nHost: 127.0.0.1\r\nx-varn-token: " + node.token().toUtf8() + "\r\n\r\n";
    {
        // Rounds in turn, so a busy machine weighs on both alike; the best
        // round of each counts.
        BareServer bare;
        // Warm-up runs on both servers are not reported.
        load(bare.port(), workspaces, clients, 50); // warm-up
        load(node.port(), workspaces, clients, 50);
        auto rate = [](const Run &run) { return run.latenciesMs.size() / run.seconds; };
        Run bestBare;
        Run bestOurs;
        qint64 listenerNs = 0;
        qint64 mainNs = 0;
        qint64 poolNs = 0;
        int ourRequests = 0;
        qint64 bareNs = 0;
        int bareRequests = 0;
        // Bare and real rounds alternate. CPU totals add up over all three rounds and are divided
        // by all requests, while the printed rates come from the best round of each.
        for (int round = 0; round < 3; ++round) {
            const qint64 bare0 = threadCpuNs("bare-server");
            const Run bareRun = load(bare.port(), workspaces, clients, perClient);
            bareNs += threadCpuNs("bare-server") - bare0;
            bareRequests += int(bareRun.latenciesMs.size());
            // The real server's cost is split by thread name: listener and I/O threads, the main
            // thread and the pooled routing threads. Each is read before and after the run.
            const qint64 listener0 = threadCpuNs("localtaskviewer") + threadCpuNs("localviewer-io");
            const qint64 main0 = mainThreadCpuNs();
            const qint64 pool0 = threadCpuNs("Thread (pooled)");
            const Run ourRun = load(node.port(), workspaces, clients, perClient);
            listenerNs += threadCpuNs("localtaskviewer") + threadCpuNs("localviewer-io") - listener0;
            mainNs += mainThreadCpuNs() - main0;
            poolNs += threadCpuNs("Thread (pooled)") - pool0;
            ourRequests += int(ourRun.latenciesMs.size());
            // Round 0 always seeds the best, because a default Run has zero seconds and no
            // latencies.
            if (round == 0 || rate(bareRun) > rate(bestBare))
                bestBare = bareRun;
            if (round == 0 || rate(ourRun) > rate(bestOurs))
                bestOurs = ourRun;
        }
        report("bare loopback server, 8 clients", bestBare);
        report("local viewer GET /api/workspaces, 8 clients", bestOurs);
        std::printf("ratio: %.2f of the bare rate\n", rate(bestOurs) / rate(bestBare));
        std::printf("CPU per request: bare server %.1f us; ours: server threads %.1f us, main thread %.1f us, "
                    "routing pool %.1f us\n",
            bareNs / 1000.0 / bareRequests, listenerNs / 1000.0 / ourRequests, mainNs / 1000.0 / ourRequests,
            poolNs / 1000.0 / ourRequests);
    }

    {
        // Many peers at once: the listen backlog holds them all, so none
        // waits for a retry of its connection.
        load(node.port(), workspaces, 64, 10);
        // 64 clients × 50 requests per round, after a 64 × 10 warm-up. The round with the lowest
        // p99 is reported.
        Run best;
        for (int round = 0; round < 3; ++round) {
            const Run run = load(node.port(), workspaces, 64, 50);
            if (round == 0 || percentile(run.latenciesMs, 0.99) < percentile(best.latenciesMs, 0.99))
                best = run;
        }
        report("local viewer GET /api/workspaces, 64 clients", best);
    }
    {
        // Normal requests beside hostile clients: their p99 against the
        // quiet server's.
        const Run quiet = load(node.port(), workspaces, clients, 200);
        // The quiet run is the baseline that the busy run's latencies are compared with.
        report("8 clients, no hostile clients", quiet);
        const qint64 listener0 = threadCpuNs("localtaskviewer") + threadCpuNs("localviewer-io");
        Run busy;
        int hostileConnections = 0;
        int refused = 0;
        {
            // The hostile threads get one second to reach full swing before measuring. Leaving the
            // block stops and joins them, each finishing its current send or pause first.
            HostileClients hostile(node.port(), 48);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            busy = load(node.port(), workspaces, clients, 200);
            hostileConnections = hostile.connections();
            refused = hostile.answered431();
        }
        report("8 clients beside 48 hostile clients", busy);
        // The interval is busy.seconds + 1 because the listener CPU baseline was taken before the
        // one-second head start.
        std::printf("hostile connections %d (%d answered 431); server threads' CPU %.2f s over %.1f s\n",
            hostileConnections, refused,
            (threadCpuNs("localtaskviewer") + threadCpuNs("localviewer-io") - listener0) / 1e9, busy.seconds + 1);
    }

    MainNodeDriver::Options heavy;
    heavy.token = options.token;
    heavy.extraTasks = 20;
    heavy.extraLogBytes = 1024 * 1024;
    // A second node with 20 extra tasks, each carrying 1 MiB of log, so bootstrap answers are
    // large.
    MainNodeDriver big(heavy);
    const QByteArray bootstrap
        = "GET /api/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nx-varn-token: " + big.token().toUtf8() + "\r\n\r\n";
    load(big.port(), bootstrap, 1, 5);
    // A single client with 5 warm-up requests and 100 measured ones, so the rate reflects the cost
    // of one large answer rather than concurrency.
    report("GET /api/bootstrap, 20 tasks with 1 MB logs", load(big.port(), bootstrap, 1, 100));
    return 0;
}
