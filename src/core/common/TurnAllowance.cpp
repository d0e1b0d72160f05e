#include "core/common/TurnAllowance.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

bool s_turnOpen = false;
QElapsedTimer s_spent;

// Sets `flag` and clears it again once the loop has handled what is waiting
// now; false when it was set already.
bool openTurn(bool &flag)
{
    if (flag)
        return false;
    flag = true;
    QTimer::singleShot(0, [&flag] { flag = false; });
    return true;
}

} // namespace

bool TurnAllowance::allows()
{
    if (openTurn(s_turnOpen))
        s_spent.start();
    return s_spent.nsecsElapsed() < kPerTurnNanoseconds;
}

bool TurnAllowance::FirstOfTurn::take()
{
    return openTurn(m_taken);
}
