#pragma once

#include <QtGlobal>

// One allowance of the main thread's time per turn of its event loop, shared
// by all the work that can as well go on at the next turn: work queued from
// other threads, cards to build, transcript rows to measure and paint. Each
// draws on it while it lasts and leaves the rest to the next turn, so that
// together they hold the window for about this long, whoever takes part.
// A turn starts with the first draw on it and ends once the loop has handled
// what was waiting meanwhile (the window system's events included).
//
// Main thread only. A caller that must go on whatever happens (one piece of
// work at least per turn) does that piece before it asks.
namespace TurnAllowance {

inline constexpr qint64 kPerTurnNanoseconds = 4'000'000;

// Whether there is time left in this turn (and opens the turn).
bool allows();

// True the first time it is asked in a turn, then false until the next turn:
// for work that must come along by one piece a turn whatever the allowance.
// Kept for the program's life (a static one).
class FirstOfTurn
{
public:
    bool take();

private:
    bool m_taken = false;
};

} // namespace TurnAllowance
