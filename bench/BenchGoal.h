#pragma once

// The one way a benchmark states a goal, read by scripts/bench (see
// bench/README.md):
//   GOAL <what>: <figure> (goal <goal>) PASS|MISS [load <1 min> <5 min> <15 min>, machine paused <ms> ms]
// The load is the machine's (/proc/loadavg) when the line is printed; the
// pause is the longest the machine itself stood still since the benchmark
// began, as its witness process saw it (MachinePauses.h).

#include "MachinePauses.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace BenchGoal {

// "0.52 0.61 0.70": the load averages over 1, 5 and 15 minutes.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "unknown";
    return one + ' ' + five + ' ' + fifteen;
}

// The witness of the machine's own pauses, started before main() while the
// benchmark has one thread (it forks).
inline MachinePauses &machinePauses()
{
    static MachinePauses witness;
    return witness;
}
inline const bool witnessStarted = machinePauses().watching();

// "12": the longest pause of the machine so far, in whole milliseconds.
inline std::string longestMachinePause()
{
    if (!machinePauses().watching())
        return "unknown";
    const double longest = machinePauses().longestWithin(0, MachinePauses::now());
    return std::to_string(int(longest * 1000.0 + 0.5));
}

// Prints the goal's line and returns whether it was met.
inline bool report(const std::string &what, const std::string &figure, const std::string &goal, bool met)
{
    std::printf("GOAL %s: %s (goal %s) %s [load %s, machine paused %s ms]\n", what.c_str(), figure.c_str(),
        goal.c_str(), met ? "PASS" : "MISS", loadAverage().c_str(), longestMachinePause().c_str());
    std::fflush(stdout);
    return met;
}

inline std::string format(const char *pattern, double a, double b = 0, double c = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// A figure against its floor measured in the same run: met when
// figure <= maxRatio × floor. `unit` names both figures ("ms").
inline bool reportRatio(const std::string &what, double figure, double floor, double maxRatio, const char *unit)
{
    const double ratio = floor > 0 ? figure / floor : 0;
    const std::string text = format("%.2fx its floor", ratio) + " (" + format("%.1f", figure) + ' ' + unit + " against "
        + format("%.1f", floor) + ' ' + unit + ')';
    return report(what, text, format("<= %gx", maxRatio), floor > 0 && figure <= maxRatio * floor);
}

// A figure with a fixed bound: met when figure < bound.
inline bool reportBelow(const std::string &what, double figure, double bound, const char *unit)
{
    return report(what, format("%.1f", figure) + ' ' + unit, format("< %g", bound) + ' ' + unit, figure < bound);
}

// The median of some measurements (0 for none).
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace BenchGoal
