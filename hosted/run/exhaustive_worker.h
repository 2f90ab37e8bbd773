// A worker of the exhaustive walk: a process that boots the system once,
// keeps it as a snapshot and walks its share of the schedules, restoring the
// snapshot for each run and judging it as a seeded run is judged. It tells
// its parent what it does in lines of JSON: each judged run it begins
// ("begin"), each run of a shallower schedule again ("repeat"), each failure,
// a boot that failed ("boot") and its end with where it stopped ("end").
#pragma once

#include "exhaustive_summary.h"
#include "options.h"

#include <chrono>

namespace hosted
{

// What a worker walks: its share, from where, within which limits.
struct exhaustive_assignment_type {
    u64 shard = 0; // of
    u64 shards = 1;
    exhaustive_cursor_type from;
    u64 schedules_most = 0;
    std::chrono::steady_clock::time_point deadline;
    bool timed = false;
};

// Runs the worker in this (forked) process, writing its lines to `output`,
// and ends it.
[[noreturn]] void exhaustive_worker_main(const options_type &options,
                                         const exhaustive_assignment_type &assignment, int output);
// Writes `json` as one line to `output`.
bool exhaustive_line_write(int output, const nlohmann::json &json);

} // namespace hosted
