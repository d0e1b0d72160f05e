/*
 * Records the launch time: the timer starts at construction, and mark logs the milliseconds since
 * then and the resident memory. When debug lines of the category are off, mark returns before
 * reading the clock or the file.
 */
#include "gui/shell/StartupTrace.h"

#include <QLoggingCategory>

#include <cstdio>
#include <unistd.h>

namespace {

// Only warnings and above pass by default, so debug lines need a logging rule that turns them on.
Q_LOGGING_CATEGORY(lcStartup, "tessaron.shell", QtWarningMsg)

// The resident memory in MB from /proc/self/statm, or -1.
double residentMegabytes()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return -1;
    long size = 0, resident = 0;
    const bool read = std::fscanf(statm, "%ld %ld", &size, &resident) == 2;
    std::fclose(statm);
    // The second statm field counts pages: for example, 25600 resident pages of 4096 bytes give
    // 100.0 MB.
    return read ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : -1;
}

} // namespace

StartupTrace::StartupTrace()
{
    m_sinceLaunch.start();
}

void StartupTrace::mark(const char *step) const
{
    if (!lcStartup().isDebugEnabled())
        return;
    const double ms = double(m_sinceLaunch.nsecsElapsed()) / 1e6;
    qCDebug(lcStartup, "start-up: %s at %.1f ms, resident %.1f MB", step, ms, residentMegabytes());
}
