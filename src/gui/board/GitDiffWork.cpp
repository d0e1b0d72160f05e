#include "gui/board/GitDiffWork.h"

#include <atomic>

namespace {

std::atomic<int> g_releasesPending {0};

} // namespace

QThreadPool *GitDiffWork::pool()
{
    static QThreadPool *const pool = Background::namedPool(QStringLiteral("tessaron.diff"), 1);
    return pool;
}

void GitDiffWork::start(std::function<void()> job)
{
    pool()->start(std::move(job));
}

void GitDiffWork::detail::releasing()
{
    ++g_releasesPending;
}

void GitDiffWork::detail::released()
{
    // A closing viewer lets go of several structures; the pages go back
    // after the last of them.
    if (--g_releasesPending == 0)
        Background::returnFreedMemory();
}
