#pragma once

// The pauses of the machine itself, noted beside a benchmark's figures (a
// virtual machine whose host holds all its processors back for a while, say).
// A witness process of its own sleeps 1 ms at a time and notes every gap of
// more than 2 ms between its wake-ups. A gap is also any late wake-up of an
// ordinary process on a busy machine, which a program meets just the same:
// it is shown for the reader and never taken off a figure; a goal is decided
// on the figures as measured.
//
// Start it before the application object exists (it forks).

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>
#include <vector>

class MachinePauses
{
public:
    struct Span
    {
        double start = 0; // seconds on the monotonic clock
        double end = 0;
        double length() const { return end - start; }
    };

    static double now()
    {
        timespec time {};
        clock_gettime(CLOCK_MONOTONIC, &time);
        return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
    }

    MachinePauses()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Room for tens of thousands of pauses between two reads.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        const pid_t parent = getpid();
        m_witness = fork();
        if (m_witness == 0) {
            close(fds[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            fcntl(fds[1], F_SETFL, O_NONBLOCK);
            double last = now();
            const timespec step {0, 1000000};
            for (;;) {
                nanosleep(&step, nullptr);
                const double woke = now();
                if (woke - last > 0.002) {
                    const Span gap {last, woke};
                    if (write(fds[1], &gap, sizeof gap) < 0 && errno != EAGAIN)
                        _exit(0);
                }
                last = woke;
            }
        }
        close(fds[1]);
        if (m_witness < 0) {
            close(fds[0]);
            return;
        }
        m_read = fds[0];
        fcntl(m_read, F_SETFL, O_NONBLOCK);
    }
    ~MachinePauses()
    {
        if (m_witness > 0)
            kill(m_witness, SIGKILL);
        if (m_read >= 0)
            close(m_read);
    }
    MachinePauses(const MachinePauses &) = delete;
    MachinePauses &operator=(const MachinePauses &) = delete;

    bool watching() const { return m_read >= 0; }

    // The pauses noted so far.
    const std::vector<Span> &pauses()
    {
        Span gap;
        while (m_read >= 0 && read(m_read, &gap, sizeof gap) == ssize_t(sizeof gap))
            m_pauses.push_back(gap);
        return m_pauses;
    }

    // The longest pause within [from, to].
    double longestWithin(double from, double to)
    {
        double longest = 0;
        for (const Span &gap : pauses())
            longest = std::max(longest, std::min(gap.end, to) - std::max(gap.start, from));
        return longest;
    }

private:
    pid_t m_witness = -1;
    int m_read = -1;
    std::vector<Span> m_pauses;
};
