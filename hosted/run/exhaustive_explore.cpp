// The exhaustive walk as orvex-run runs it. Workers are forked from the
// runner; each boots once, keeps a snapshot and walks its share of the nodes
// (shard K of N, worker J of the jobs: every (N * jobs)th node), sending JSON
// lines through a pipe: the node it begins, each failure, and at the end what
// each depth ran. A worker that a run ends (a program fault) is judged from
// how it ended and started again after that node.
#include "exhaustive_explore.h"

#include "worker_process.h"

#include "exhaustive_pool.h"
#include "exhaustive_summary.h"
#include "explore_merge.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sched.h>

namespace hosted
{

namespace
{

// Turns the options into one assignment per worker, lets exhaustive_pool_run fill a single summary
// from them, and then works out from the workers' final cursors what is complete. An earlier state
// file has to be read before the assignments are made, because it fixes the number of jobs and
// where each worker starts. The merge builds the same kind of summary from shard files instead of
// running anything. Both paths end in results_write, so a merged exploration and a run one report
// and exit by the same rules.
typedef nlohmann::json json_type;

// Counts the CPUs in this process's affinity mask rather than those of the machine: bound to 2 of
// 16 CPUs, it gives 2. If the mask cannot be read the answer is 1, so the job count is never zero.
unsigned processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Making the report text also writes the schedule files into options.explore.schedules, so this
// does more than print. A JSON file that cannot be written decides the exit code before the
// verdicts do.
int results_write(const exhaustive_summary_type &summary, const options_type &options)
{
    std::vector<std::string> command = {options.program};
    command.insert(command.end(), options.replay.begin(), options.replay.end());
    fputs(
        exhaustive_report_text(summary, schedule_replay_program(command), options.explore.schedules)
            .c_str(),
        stdout);
    fflush(stdout);
    if (!options.explore.json.empty() &&
        !worker_text_file_write(options.explore.json,
                                exhaustive_summary_json(summary).dump(2) + "\n", "the JSON")) {
        return RUN_EXIT_USAGE;
    }
    // A failure outranks an unfinished walk: one cut by a limit that had already met a failure
    // returns 1, not RUN_EXIT_LIMIT.
    if (summary.failures() > 0) {
        return 1;
    }
    return summary.complete() ? 0 : RUN_EXIT_LIMIT;
}

// The identity of an exploration, compared word for word on resume and merge. The order counts:
// the same words in another order are another exploration.
std::vector<std::string> command_of(const options_type &options)
{
    std::vector<std::string> command = {options.mode};
    command.insert(command.end(), options.words.begin(), options.words.end());
    return command;
}

} // namespace

int exhaustive_explore_run(const options_type &options)
{
    exhaustive_summary_type summary;
    summary.bound = options.explore.preemptions;
    summary.reduce = options.explore.reduce;
    summary.shard_index = options.explore.shard_index;
    summary.shard_count = options.explore.shard_count;
    summary.command = command_of(options);
    u64 jobs = options.explore.jobs != 0 ? options.explore.jobs : processors();
    // Without a state to resume, each worker starts at depth 0, node 0.
    std::vector<exhaustive_cursor_type> from(jobs);
    if (!options.explore.state.empty()) {
        bool found = false;
        std::string text = exhaustive_text_read(options.explore.state, &found);
        // A state file that cannot be opened means a fresh start, not an error, so the first run
        // and the later resuming ones can use the same command line.
        if (found) {
            exhaustive_summary_type kept;
            std::string error;
            if (!exhaustive_summary_read(text, &kept, &error)) {
                fprintf(stderr, "orvex-run: %s: %s\n", options.explore.state.c_str(),
                        error.c_str());
                return RUN_EXIT_USAGE;
            }
            // A cursor only means something in the walk that produced it: another bound,
            // reduction, shard or command would number or share out the nodes differently, and the
            // kept totals would be mixed with foreign ones.
            if (kept.bound != summary.bound || kept.reduce != summary.reduce ||
                kept.shard_index != summary.shard_index ||
                kept.shard_count != summary.shard_count || kept.command != summary.command) {
                fprintf(stderr,
                        "orvex-run: %s is the state of another exploration (other programs, "
                        "switches, reduction or shard)\n",
                        options.explore.state.c_str());
                return RUN_EXIT_USAGE;
            }
            // No cursors means no worker has anything left. The kept results are reported again
            // without starting a worker.
            if (kept.cursors.empty()) {
                printf("explore: %s says the exploration is done\n", options.explore.state.c_str());
                return results_write(kept, options);
            }
            // The job count is part of the stride between a worker's nodes, so cursors cut for 4
            // workers do not fit 8. Without --jobs the kept count is taken, even where the number
            // of CPUs differs.
            if (options.explore.jobs != 0 && options.explore.jobs != kept.jobs) {
                fprintf(stderr, "orvex-run: %s was cut with --jobs %llu; resume it so\n",
                        options.explore.state.c_str(), static_cast<unsigned long long>(kept.jobs));
                return RUN_EXIT_USAGE;
            }
            jobs = kept.jobs;
            from = kept.cursors;
            // The pool adds to these totals, so the report covers the earlier runs too. The fault
            // flag is carried because resuming does not bring back the schedules that a fatal run
            // hid.
            summary.depths = kept.depths;
            summary.groups = kept.groups;
            summary.cut_by_fault = kept.cut_by_fault;
        }
    }
    summary.jobs = jobs;
    // Each worker's cursor as it ends: past the last depth unless it was cut.
    summary.cursors.assign(jobs, {summary.bound + 1, 0});
    std::vector<exhaustive_assignment_type> assignments;
    auto start = std::chrono::steady_clock::now();
    for (u64 worker = 0; worker < jobs; worker++) {
        exhaustive_assignment_type assignment;
        // The shard's nodes are dealt out again among its workers. For shard index 1 of 3 with 2
        // jobs the stride is 6 and the workers take remainders 1 and 4, which together are every
        // third node from 1.
        assignment.shards = summary.shard_count * jobs;
        assignment.shard = summary.shard_index + summary.shard_count * worker;
        assignment.from = from[worker];
        if (options.explore.schedules_most != 0) {
            // Rounded up, so that a small limit never becomes a share of zero: 10 schedules over 3
            // workers give (10 + 2) / 3 = 4 each, and up to 12 may run in all.
            assignment.schedules_most = (options.explore.schedules_most + jobs - 1) / jobs;
        }
        if (options.explore.seconds_most != 0) {
            assignment.timed = true;
            // One moment shared by all workers, counted from before they start, so booting uses up
            // some of it. A worker started again keeps its assignment and with it this deadline.
            assignment.deadline = start + std::chrono::seconds(options.explore.seconds_most);
        }
        assignments.push_back(assignment);
    }
    std::string boot_problem;
    // Returning here leaves an existing state file as it was. An empty boot_problem means that the
    // pool has already told the reason on standard error.
    if (!exhaustive_pool_run(options, assignments, &summary, &boot_problem)) {
        if (!boot_problem.empty()) {
            fprintf(stderr, "orvex-run: explore: the system did not come up: %s\n",
                    boot_problem.c_str());
            return 1;
        }
        return RUN_EXIT_FAULT;
    }
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A depth is complete once every worker is past it.
    for (exhaustive_depth_type &depth : summary.depths) {
        // Replaces the flag gathered while adding up parts. With cursors at (2, 0) and (1, 40),
        // depth 0 is complete and depth 1 is not.
        depth.complete = std::all_of(
            summary.cursors.begin(), summary.cursors.end(),
            [&](const exhaustive_cursor_type &cursor) { return cursor.depth > depth.depth; });
    }
    // The bound itself is the last depth, so with a bound of 1 a finished cursor stands at depth
    // 2. Clearing the list is what marks the exploration done, in complete() and in the state
    // file.
    if (std::all_of(
            summary.cursors.begin(), summary.cursors.end(),
            [&](const exhaustive_cursor_type &cursor) { return cursor.depth > summary.bound; })) {
        summary.cursors.clear();
    }
    // Groups arrive in whatever order the workers met them. Sorting gives the report its group
    // numbers, and these name the schedule files.
    std::sort(summary.groups.begin(), summary.groups.end(),
              [](const exhaustive_failure_type &a, const exhaustive_failure_type &b) {
                  return std::tie(a.depth, a.node) < std::tie(b.depth, b.node);
              });
    printf("explore: %llu %s in %.2f s on %llu %s: %.0f schedules/s\n",
           static_cast<unsigned long long>(summary.schedules()),
           summary.schedules() == 1 ? "schedule" : "schedules", summary.seconds,
           static_cast<unsigned long long>(jobs), jobs == 1 ? "worker" : "workers",
           summary.seconds > 0 ? static_cast<double>(summary.schedules()) / summary.seconds : 0.0);
    if (summary.shard_count > 1) {
        printf("shard %llu of %llu\n", static_cast<unsigned long long>(summary.shard_index + 1),
               static_cast<unsigned long long>(summary.shard_count));
    }
    // Saved before the report, and also when the walk is done, so that the next run finds it
    // finished.
    if (!options.explore.state.empty() &&
        !worker_text_file_write(options.explore.state,
                                exhaustive_summary_json(summary).dump(2) + "\n",
                                "the exploration's state")) {
        return RUN_EXIT_USAGE;
    }
    return results_write(summary, options);
}

// Only the first file is looked at. The parse does not throw, and text that is not JSON gives a
// value that is no object, hence false.
bool exhaustive_merge_wanted(const options_type &options)
{
    if (options.words.empty()) {
        return false;
    }
    bool found = false;
    std::string text = exhaustive_text_read(options.words.front(), &found);
    json_type json = json_type::parse(text, nullptr, false);
    return found && json.is_object() && json.contains("exhaustive");
}

int exhaustive_merge(const options_type &options)
{
    exhaustive_summary_type merged;
    std::vector<bool> seen;
    for (size_t index = 0; index < options.words.size(); index++) {
        const std::string &path = options.words[index];
        bool found = false;
        std::string text = exhaustive_text_read(path, &found);
        exhaustive_summary_type shard;
        std::string error = found ? "" : strerror(errno);
        if (!found || !exhaustive_summary_read(text, &shard, &error)) {
            fprintf(stderr, "orvex-run: merge: %s: %s\n", path.c_str(), error.c_str());
            return RUN_EXIT_USAGE;
        }
        // The first file sets what the others must match, and its shard count sizes the list of
        // shards seen.
        if (index == 0) {
            merged.bound = shard.bound;
            merged.reduce = shard.reduce;
            merged.command = shard.command;
            merged.shard_count = shard.shard_count;
            seen.assign(shard.shard_count, false);
        } else if (shard.bound != merged.bound || shard.reduce != merged.reduce ||
                   shard.command != merged.command || shard.shard_count != merged.shard_count) {
            fprintf(stderr,
                    "orvex-run: merge: %s: a shard of another exploration than %s (other "
                    "programs, switches, reduction or shard count)\n",
                    path.c_str(), options.words[0].c_str());
            return RUN_EXIT_USAGE;
        }
        // A shard taken twice would count its schedules and failures twice. The range test also
        // catches an index of 0 in the file, which wraps to the largest u64 when 1 is subtracted
        // on reading.
        if (shard.shard_index >= seen.size() || seen[shard.shard_index]) {
            fprintf(stderr, "orvex-run: merge: %s: shard %llu again\n", path.c_str(),
                    static_cast<unsigned long long>(shard.shard_index + 1));
            return RUN_EXIT_USAGE;
        }
        seen[shard.shard_index] = true;
        for (const exhaustive_depth_type &depth : shard.depths) {
            merged.depth_add(depth);
        }
        for (const exhaustive_failure_type &group : shard.groups) {
            merged.failure_add(group);
        }
        merged.cut_by_fault = merged.cut_by_fault || shard.cut_by_fault;
        if (!shard.cursors.empty()) {
            merged.cursors.push_back({0, 0}); // a shard cut: the whole is not complete
        }
    }
    // Every shard must be present: three files of a count of 4 leave one entry false, and nothing
    // is reported.
    if (std::count(seen.begin(), seen.end(), false) > 0) {
        fprintf(stderr, "orvex-run: merge: %s\n", shards_missing_text(seen).c_str());
        return RUN_EXIT_USAGE;
    }
    // The merged result is a whole, so its JSON carries no shard entry.
    merged.shard_count = 1;
    printf("merge: %zu %s\n", options.words.size(), options.words.size() == 1 ? "shard" : "shards");
    return results_write(merged, options);
}

} // namespace hosted
