// Shrinking a failing schedule: from the switches of a run that failed, a
// schedule that still fails and from which no single switch can be taken.
#pragma once

#include <kernel/kernel.h>

#include <orvex/types.h>

#include <functional>
#include <vector>

namespace hosted
{

// Whether a run that switches at the listed points alone fails; it gives the
// switches it took in `taken` (a subset of those listed).
typedef std::function<bool(const std::vector<switch_point_type> &points,
                           std::vector<switch_point_type> *taken)>
    schedule_verdict_type;

struct schedule_shrunk_type {
    std::vector<switch_point_type> points; // still failing, no switch of it removable
    u64 runs = 0;                          // candidate runs judged
    bool failing = false;                  // false: the points given did not fail
};

// From the switches of a failing run, a failing schedule from which no single
// switch can be taken away without the failure going: delta debugging, each
// candidate judged by `fails`, at most `runs_limit` of them (0: no limit).
schedule_shrunk_type schedule_shrink(const std::vector<switch_point_type> &points,
                                     const schedule_verdict_type &fails, u64 runs_limit = 0);

} // namespace hosted
