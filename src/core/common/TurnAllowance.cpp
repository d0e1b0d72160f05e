#include "core/common/TurnAllowance.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

bool s_turnOpen = false;
QElapsedTimer s_spent;

} // namespace

bool TurnAllowance::allows()
{
    if (!s_turnOpen) {
        s_turnOpen = true;
        s_spent.start();
        // Runs once the loop has handled what is waiting now.
        QTimer::singleShot(0, [] { s_turnOpen = false; });
    }
    return s_spent.nsecsElapsed() < kPerTurnNanoseconds;
}
