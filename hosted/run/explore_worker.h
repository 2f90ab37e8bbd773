// An exploration's worker process: it boots once, restores a snapshot for
// every run of the seeds dealt to it and sends a small record of each run's
// verdict through a pipe; and the verdict on a run that ended its worker.
#pragma once

#include "explore_report.h"
#include "options.h"
#include "verdict.h"

#include <climits>
#include <string>

namespace hosted
{

// What a worker says of a run: its seed's position and the verdict.
struct record_header_type {
    u64 position;
    u32 kind;
    u32 signature_size;
    u32 detail_size;
};

// A record stays within what one write to a pipe passes whole.
constexpr size_t SIGNATURE_MOST = 512;
constexpr size_t DETAIL_MOST = 3000;
static_assert(sizeof(record_header_type) + SIGNATURE_MOST + DETAIL_MOST <= PIPE_BUF);

// The seed positions a worker takes: the shard's share of [0, count), dealt
// round the workers.
struct deal_type {
    u64 count;  // seeds in all
    u64 shard;  // from 0
    u64 shards; // shares of the seeds
    u64 worker; // from 0
    u64 workers;

    // The position of the worker's `nth` run, or `count` past its last.
    u64 position(u64 nth) const
    {
        u64 in_shard = worker + nth * workers;
        if (in_shard > (count - 1 - shard) / shards) {
            return count;
        }
        return shard + in_shard * shards;
    }
};

// Runs the worker's seeds from its `nth` on, each record written to
// `output`; ends the process.
[[noreturn]] void explore_worker_main(const options_type &options,
                                      const exploration_type &exploration, const deal_type &deal,
                                      u64 nth, int output);

// How a worker ended (its wait status) and what it wrote on standard error
// during its last run, as that run's verdict: a seeded or an exhaustive
// explorer's worker alike.
verdict_type explore_death_judge(int status, const std::string &said);

} // namespace hosted
