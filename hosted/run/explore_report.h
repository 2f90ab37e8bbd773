// An exploration's results: the runs that failed, grouped by signature, and
// the report, JSON and JUnit XML made of them.
#pragma once

#include "verdict.h"

#include <orvex/types.h>

#include <string>
#include <vector>

namespace hosted
{

// Runs that failed the same way.
struct failure_group_type {
    verdict_kind_type kind;
    std::string signature;
    std::vector<u64> seeds; // in order
    std::string detail;     // of the smallest seed's run
    // Its run shrunk: the schedule file and what the shrink said of it.
    std::string schedule;
    std::vector<std::string> shrunk;
};

// A case of a fault sweep: the option words that add its fault to a run.
struct sweep_case_type {
    std::vector<std::string> option; // {"--fault", "MAILBOX_SEND#3@3=MAILBOX_FULL"}
    std::string label;
};

// The processes whose calls a sweep made its cases of, by the option that
// asked for it ("--sweep", "--spell-sweep").
struct sweep_scope_type {
    std::string option;
    std::vector<process_id_type> processes;
    // Named by the user, each resolved in the first run into `processes`.
    std::vector<std::string> names = {};
};

struct exploration_type {
    u64 first = 0; // the seeds first to last; of a sweep, its runs' numbers

    u64 last = 0;
    u64 shard_index = 0; // from 0
    u64 shard_count = 1;
    u64 runs = 0;
    // The program and the words that replay a run but for its seed.
    std::vector<std::string> command;
    std::vector<failure_group_type> groups;
    // A sweep's: run r is case r / sweep_seeds under seed sweep_first +
    // r % sweep_seeds, and a group's seeds are the numbers of its runs.
    std::vector<sweep_case_type> cases;
    u64 sweep_first = 0;
    u64 sweep_seeds = 1;
    std::vector<sweep_scope_type> scopes;

    // Adds a failed run of `seed`, seeds coming in any order.
    void failure_add(u64 seed, const verdict_type &verdict);
    // Puts the groups in the report's order: the largest first, then by
    // smallest seed.
    void groups_sort();
    u64 failures() const;
    // The seed that run `run` (a seed, or a sweep's run number) runs under.
    u64 seed_of(u64 run) const;
    // The command that replays run `run` alone.
    std::string replay(u64 run) const;
};

// "process 3", "processes 1, 2".
std::string processes_text(const std::vector<process_id_type> &processes);

// The report's body, the same for a run and for the merge of its shards.
std::string exploration_report(const exploration_type &exploration);
std::string exploration_json(const exploration_type &exploration);
std::string exploration_junit(const exploration_type &exploration);

} // namespace hosted
