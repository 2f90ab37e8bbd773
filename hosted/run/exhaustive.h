// Bounded exhaustive exploration: every schedule of a scenario with at most
// K forced switches, in order of K, each schedule a list of switch points
// that the kernel replays with no seed. A schedule with k switches is found
// by adding one switch to the run of a schedule with k - 1, at a choice point
// after its last switch, so iteration k walks the tree of schedules again
// from the first run down to depth k and runs the nodes of depth k; a cursor
// (the index of a depth-k node in that walk's fixed order) is all it takes
// to resume, and shards take every Nth node.
//
// The reduction: a thread that runs on from a choice point through calls
// that wake, start, block and end no thread and come to a later choice
// point could be switched out at either; the later switch is left out, as
// the earlier one's runs cover its, the thread's calls coming after the
// others' instead of before. That holds while none of the others' calls
// depends on those calls (a common object, one written, or the same process
// or both host peers, whose memory is shared). Each run of the earlier
// switch's subtree is checked for such a call before the thread has made its
// calls again; where one comes, the later switch's counterpart of that run
// is woken and run too, at the same depth.
#pragma once

#include <kernel/kernel.h>

#include <functional>
#include <string>
#include <vector>

namespace hosted
{

// What a run of a schedule gave, for the walk: the switches it took and its
// steps (kernel_type::steps).
struct exhaustive_run_type {
    std::vector<switch_point_type> taken;
    std::vector<explore_step_type> steps;
};

// Runs the scenario from its boot, switched at `points` and at no other
// choice point. `judged` says that the run is one of the walk's own (of the
// depth under way, this shard's): its verdict counts. Others are runs of
// shallower schedules, repeated to find the deeper ones.
typedef std::function<exhaustive_run_type(const std::vector<switch_point_type> &points,
                                          bool judged)>
    exhaustive_runner_type;

// Two steps of different threads that touch a common object, one of them
// writing, or that are of one process or both of host peers, in either
// order may give different results.
bool exhaustive_dependent(const explore_step_type &a, const explore_step_type &b);

struct exhaustive_options_type {
    unsigned bound = 1;  // the most forced switches
    bool reduce = true;  // the reduction above
    unsigned shard = 0;  // this shard, of
    unsigned shards = 1; // so many
    // Where to begin: the depth, and the first of its nodes not yet run.
    unsigned start_depth = 0;
    u64 start_node = 0;
    // Stop before running more than this many judged schedules in all (0:
    // no limit), or once `stop` says so, asked before each: a schedule
    // woken by one that ran runs with it, beyond the limit.
    u64 runs_limit = 0;
    std::function<bool()> stop;
    // Told before each of this shard's nodes of the depth under way runs,
    // with the depth and the node's place in the walk's order.
    std::function<void(unsigned depth, u64 node)> node_begin;
};

// What one depth's walk ran: the schedules judged, the switches left out by
// the reduction and those woken again, repeated runs of shallower schedules,
// and whether it went through to the end (`complete`); when it did not,
// `next_node` is where it resumes.
struct exhaustive_depth_type {
    unsigned depth = 0;
    u64 schedules = 0;
    u64 left_out = 0;
    u64 woken = 0;
    u64 repeated = 0;
    bool complete = false;
    u64 next_node = 0;
};

struct exhaustive_result_type {
    std::vector<exhaustive_depth_type> depths; // from start_depth up
    bool complete = false;                     // every depth up to the bound
};

exhaustive_result_type exhaustive_explore(const exhaustive_options_type &options,
                                          const exhaustive_runner_type &runner);

} // namespace hosted
