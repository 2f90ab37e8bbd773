// How a worker walks its share: one boot, a snapshot restored per run.
#include "exhaustive_worker.h"

#include "worker_process.h"

#include "scenario.h"
#include "single_run.h"

#include <cerrno>
#include <ostream>
#include <unistd.h>

namespace hosted
{

// Boots the system once, keeps it as a snapshot, and gives the walk a runner that restores the
// snapshot, replays a list of switch points and runs the scenario again. What happens goes out as
// JSON lines on one descriptor. The walk's node callback and the runner share `at` and `woken`,
// which is how a begin line can name its node. The order inside a run matters: restore, reset, set
// the schedule, write the line, run under the time limit, then judge.
bool exhaustive_line_write(int descriptor, const nlohmann::json &json)
{
    std::string line = json.dump() + "\n";
    return worker_write_all(descriptor, line.data(), line.size());
}

namespace
{

std::string schedule_text(const options_type &options, const std::vector<switch_point_type> &points)
{
    schedule_file_type file;
    schedule_options_take(options.kernel, &file);
    file.fixed = true;
    // Cleared after the options are taken, so a value copied from them cannot survive into the
    // schedule's text.
    file.id_reuse = file.send_full = file.time_skew = false;
    file.command.push_back(options.mode);
    file.command.insert(file.command.end(), options.words.begin(), options.words.end());
    file.points = points;
    return schedule_file_text(file);
}

std::string points_words(const std::vector<switch_point_type> &points)
{
    std::string words;
    for (const switch_point_type &point : points) {
        // One point to a line, each line ended; no points give an empty string.
        words += schedule_point_words(point) + "\n";
    }
    return words;
}

} // namespace

[[noreturn]] void exhaustive_worker_main(const options_type &options,
                                         const exhaustive_assignment_type &assignment, int output)
{
    worker_null_buffer_type null_buffer;
    std::ostream quiet(&null_buffer);
    lookups_type lookups;
    // The kernel options are built with the address of `lookups`, so the object has to outlive the
    // kernel, and runs reset it by assigning to it in place.
    kernel_options_type kernel_options = worker_kernel_options(options, &lookups);
    // The walk chooses every switch, by each call's footprint.
    kernel_options.schedule_fixed = true;
    kernel_options.steps_note = true;
    kernel_type kernel(kernel_options);
    scenario_type scenario(options, quiet);
    run_result_type booted_result;
    verdict_type booted = scenario.boot(kernel, &booted_result);
    // `lookups` lives outside the kernel, so its state after boot is copied here and put back by
    // hand beside each restore.
    lookups_type booted_lookups = lookups;
    std::string refusal;
    // The snapshot is tried only after a boot that passed, so `refusal` has text only when the
    // snapshot was the problem.
    if (!booted.passed() || !kernel.snapshot_take(&refusal)) {
        exhaustive_line_write(
            output, {{"boot", booted.passed() ? "the booted system cannot be kept: " + refusal
                                              : booted.signature + "\n" + booted.detail}});
        // The exit status is 0 even here; the "boot" line carries the failure.
        _exit(0);
    }
    exhaustive_cursor_type at = assignment.from;
    bool woken = false;
    exhaustive_options_type walk;
    walk.bound = static_cast<unsigned>(options.explore.preemptions);
    walk.reduce = options.explore.reduce;
    walk.shard = static_cast<unsigned>(assignment.shard);
    walk.shards = static_cast<unsigned>(assignment.shards);
    walk.start_depth = static_cast<unsigned>(assignment.from.depth);
    walk.start_node = assignment.from.node;
    walk.runs_limit = assignment.schedules_most;
    // Without `timed` the deadline is not looked at, so its default value does no harm.
    walk.stop = [&] {
        return assignment.timed && std::chrono::steady_clock::now() >= assignment.deadline;
    };
    // Called by the walk as it enters a node; the runner reads both variables later. Clearing
    // `woken` makes the node's first judged run report false.
    walk.node_begin = [&](unsigned depth, u64 node) {
        at = {depth, node};
        woken = false;
    };
    // A run that is not judged is still replayed in full, because the walk needs its switches and
    // steps.
    exhaustive_runner_type runner = [&](const std::vector<switch_point_type> &points, bool judged) {
        worker_said_clear();
        kernel.snapshot_restore();
        lookups = booted_lookups;
        kernel.steps_clear();
        kernel.seed_set(0);
        kernel.schedule_replay(points, true);
        std::string schedule;
        if (judged) {
            schedule = schedule_text(options, points);
            // Written before the run starts: if the run ends this process, the schedule that did
            // it has already been sent.
            exhaustive_line_write(output, {{"begin",
                                            {{"depth", at.depth},
                                             {"node", at.node},
                                             {"woken", woken},
                                             {"schedule", schedule},
                                             {"switches", points_words(points)}}}});
            woken = true; // any further judged run of this node is a woken one
        } else {
            exhaustive_line_write(output, {{"repeat", true}});
        }
        // The limit covers the run alone, not the restore before it or the judging after it.
        time_limit_set(kernel, options.time_limit);
        run_result_type result = scenario.run(kernel);
        time_limit_clear();
        if (judged) {
            verdict_type verdict = scenario.judge(kernel, result, lookups);
            if (!verdict.passed()) {
                exhaustive_failure_type failure{verdict, at.depth, at.node, schedule,
                                                points_words(points)};
                exhaustive_line_write(output, {{"failure", exhaustive_failure_json(failure)}});
            }
        }
        return exhaustive_run_type{kernel.switches(), kernel.steps()};
    };
    exhaustive_result_type result = exhaustive_explore(walk, runner);
    nlohmann::json depths = nlohmann::json::array();
    for (const exhaustive_depth_type &depth : result.depths) {
        depths.push_back(exhaustive_depth_json(depth));
    }
    nlohmann::json end = {{"depths", depths}};
    if (!result.complete) {
        const exhaustive_depth_type &last = result.depths.back();
        // Where to go on from, as an array of depth and node, such as [2, 17]. back() needs at
        // least one depth in the result.
        end["cursor"] = {last.depth, last.next_node};
    }
    exhaustive_line_write(output, {{"end", end}});
    // _exit does not flush stdio buffers, so they are flushed by hand first.
    fflush(nullptr);
    _exit(0);
}

} // namespace hosted
