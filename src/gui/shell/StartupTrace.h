#pragma once

#include <QElapsedTimer>

// The launch, step by step, in the log: each step with the milliseconds
// since the program began and the resident memory at that point, as debug
// lines of "tessaron.shell" (QT_LOGGING_RULES="tessaron.shell.debug=true").
// Costs nothing but a clock read while those lines are off.
class StartupTrace final
{
public:
    // Counts from now: made first thing in main().
    StartupTrace();

    // "start-up: <step> at <ms> ms, resident <MB> MB".
    void mark(const char *step) const;
    qint64 elapsedMs() const { return m_sinceLaunch.elapsed(); }

private:
    QElapsedTimer m_sinceLaunch;
};
