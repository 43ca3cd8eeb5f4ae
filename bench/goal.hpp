#pragma once
// The one form of a benchmark's goal line: the figure checked, its bound, the figures it comes
// from beside their anchor from the same rounds, and whether the goal was met.
//
//   goal: cost:summary / library:list 3.170, at most 2.00 (623.79 ms beside 196.83 ms; the
//   savings card beside the list): missed
//
// rounds::compare prints its goal through it, benches with figures of their own call it, and the
// shell and Python benches through the goal_line program.
#include <cmath>
#include <cstdio>
#include <string>

namespace goal {

enum class Bound { AtMost, AtLeast };

inline const char* bound_text(Bound bound) {
    return bound == Bound::AtMost ? "at most" : "at least";
}

// Prints the line; true when the goal was met. A figure that is not a number (its anchor did not
// run, say) meets nothing and is printed as "not measured".
inline bool line(const std::string& what, double measured, Bound bound, double limit,
                 const std::string& beside, const std::string& why = "") {
    const bool known = std::isfinite(measured);
    const bool met = known && (bound == Bound::AtMost ? measured <= limit : measured >= limit);
    std::string detail = beside;
    if (!why.empty()) detail += (detail.empty() ? "" : "; ") + why;
    std::printf("goal: %s %.3f, %s %.2f%s%s%s: %s\n", what.c_str(), measured, bound_text(bound),
                limit, detail.empty() ? "" : " (", detail.c_str(), detail.empty() ? "" : ")",
                known ? (met ? "met" : "missed") : "not measured");
    std::fflush(stdout);
    return met;
}

// A goal on the ratio of a figure to its anchor's, both in `unit` ("ms", "s", "/s").
inline bool ratio(const std::string& name, double value, const std::string& anchor,
                  double anchor_value, const std::string& unit, Bound bound, double limit,
                  const std::string& why = "") {
    char beside[160];
    std::snprintf(beside, sizeof beside, "%.2f %s beside %.2f %s", value, unit.c_str(),
                  anchor_value, unit.c_str());
    const double r = anchor_value > 0 ? value / anchor_value : NAN;
    return line(name + " / " + anchor, r, bound, limit, beside, why);
}

} // namespace goal
