// What an exhaustive exploration found: per number of forced switches, its
// schedules, what the reduction left out and whether the depth is complete;
// its failures grouped by kind and signature; where each worker goes on.
// Kept as JSON (the results, a shard to merge, the state file to resume
// from) and told in words.
#pragma once

#include "exhaustive.h"
#include "verdict.h"

#include <nlohmann/json.hpp>

#include <orvex/types.h>

#include <string>
#include <vector>

namespace hosted
{

// A failing schedule: its verdict, where the walk met it (a schedule of
// fewer switches, then one met earlier, comes first) and its file.
struct exhaustive_failure_type {
    verdict_type verdict;
    u64 depth = 0;
    u64 node = 0;
    std::string schedule; // the file's text
    std::string words;    // its switches in words, one a line
    u64 count = 1;        // schedules that failed so, in a group
};

// Where a worker's walk goes on: its depth and node.
struct exhaustive_cursor_type {
    u64 depth = 0;
    u64 node = 0;
};

// The whole exploration as the report, the JSON and the state file keep it.
struct exhaustive_summary_type {
    u64 bound = 1;
    bool reduce = true;
    u64 shard_index = 0;
    u64 shard_count = 1;
    std::vector<std::string> command;
    std::vector<exhaustive_depth_type> depths;   // summed over workers
    std::vector<exhaustive_failure_type> groups; // by kind and signature, their first failure
    std::vector<exhaustive_cursor_type> cursors; // per worker, where each goes on; empty: done
    bool cut_by_fault = false;                   // a run ended its worker
    double seconds = 0;
    u64 jobs = 1;

    void failure_add(exhaustive_failure_type failure)
    {
        for (exhaustive_failure_type &group : groups) {
            if (group.verdict.kind != failure.verdict.kind ||
                group.verdict.signature != failure.verdict.signature) {
                continue;
            }
            failure.count += group.count;
            if (std::tie(failure.depth, failure.node, failure.schedule) <
                std::tie(group.depth, group.node, group.schedule)) {
                group = failure;
            } else {
                group.count = failure.count;
            }
            return;
        }
        groups.push_back(std::move(failure));
    }
    u64 failures() const
    {
        u64 count = 0;
        for (const exhaustive_failure_type &group : groups) {
            count += group.count;
        }
        return count;
    }
    u64 schedules() const
    {
        u64 count = 0;
        for (const exhaustive_depth_type &depth : depths) {
            count += depth.schedules;
        }
        return count;
    }
    bool complete() const
    {
        return cursors.empty() && !cut_by_fault && depths.size() == bound + 1;
    }
    void depth_add(const exhaustive_depth_type &part)
    {
        while (depths.size() <= part.depth) {
            exhaustive_depth_type empty;
            empty.depth = static_cast<unsigned>(depths.size());
            empty.complete = true;
            depths.push_back(empty);
        }
        exhaustive_depth_type &depth = depths[part.depth];
        depth.schedules += part.schedules;
        depth.left_out += part.left_out;
        depth.woken += part.woken;
        depth.repeated += part.repeated;
        depth.complete = depth.complete && part.complete;
    }
};

nlohmann::json exhaustive_depth_json(const exhaustive_depth_type &depth);
exhaustive_depth_type exhaustive_depth_read(const nlohmann::json &json);
nlohmann::json exhaustive_failure_json(const exhaustive_failure_type &failure);
bool exhaustive_failure_read(const nlohmann::json &json, exhaustive_failure_type *failure);
// The JSON of the results, a shard and the state file alike, and its
// reading back, with why it is none in `error`.
nlohmann::json exhaustive_summary_json(const exhaustive_summary_type &summary);
bool exhaustive_summary_read(const std::string &text, exhaustive_summary_type *summary,
                             std::string *error);

// The report in words: per depth, the totals, and each group with the
// command that replays its failure of fewest switches by `program` (the
// runner and its options, as a shell reads them) from a schedule file written
// for it in `directory`.
std::string exhaustive_report_text(const exhaustive_summary_type &summary,
                                   const std::string &program, const std::string &directory);

// A whole file's text, `found` false when it cannot be read.
std::string exhaustive_text_read(const std::string &path, bool *found);

} // namespace hosted
