/*
 * Carries termination signals through a socket pair into the Qt event loop. The handler writes one
 * byte per signal into the write end. A QSocketNotifier on the read end calls readPending, which
 * emits received once for each byte. The two ends live in globals because the handler can reach
 * nothing else, so a second instance in the same process installs nothing.
 */
#include "core/platform/TerminationSignals.h"

#include "core/common/Logging.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's two ends: the handler writes, the event loop reads.
int g_writeEnd = -1;
int g_readEnd = -1;

void handle(int signal)
{
    // Only async-signal-safe calls here; errno is the interrupted code's.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A failed write, such as one into a full buffer, is ignored, because the handler must neither
    // block nor report.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &number, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (g_readEnd >= 0) {
        qCWarning(lcAsync) << "termination signals are already handled by another instance";
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        qCWarning(lcAsync) << "termination signals cannot be handled:" << strerror(errno);
        return;
    }
    g_writeEnd = ends[0];
    g_readEnd = ends[1];
    // A full pipe drops the byte rather than blocking the handler.
    ::fcntl(g_writeEnd, F_SETFL, ::fcntl(g_writeEnd, F_GETFL) | O_NONBLOCK);
    ::fcntl(g_readEnd, F_SETFL, ::fcntl(g_readEnd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);

    struct sigaction action = {};
    action.sa_handler = handle;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // An instance that installed nothing restores nothing, so it leaves the installed instance's
    // handlers and pipe alone.
    if (!m_notifier)
        return;
    // Default actions are restored before the ends are closed, so no handler writes to a closed
    // descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_writeEnd);
    ::close(g_readEnd);
    g_writeEnd = g_readEnd = -1;
}

void TerminationSignals::readPending()
{
    unsigned char numbers[16];
    for (;;) {
        // Reads up to 16 bytes at a time until the socket is empty. A read of zero, or an error
        // other than EINTR, ends the loop.
        const ssize_t count = ::read(g_readEnd, numbers, sizeof numbers);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i) {
            qCInfo(lcAsync) << "received signal" << numbers[i] << "- quitting as when the window closes";
            emit received(numbers[i]);
        }
    }
}
