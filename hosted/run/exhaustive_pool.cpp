// The exhaustive walk's workers watched: each sends a line of JSON a step of
// its walk, and one that a run ended is started again past that run.
#include "exhaustive_pool.h"

#include "explore_worker.h"
#include "worker_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sys/wait.h>

namespace hosted
{

namespace
{

typedef nlohmann::json json_type;

struct worker_type {
    size_t index = 0;
    exhaustive_assignment_type assignment;
    worker_slot_type slot;
    json_type begun;        // the last judged run it began
    bool repeating = false; // a shallower schedule's run again, since
    bool ended = false;
    // The judged runs it began, by depth: what a worker that a run ended
    // had run.
    std::map<u64, exhaustive_depth_type> begun_runs;
};

class explorer_type
{
  public:
    explorer_type(const options_type &options, exhaustive_summary_type &summary)
        : options(options), summary(summary)
    {
    }

    bool run(const std::vector<exhaustive_assignment_type> &assignments)
    {
        auto start = std::chrono::steady_clock::now();
        workers.resize(assignments.size());
        std::vector<worker_slot_type *> slots;
        for (size_t index = 0; index < workers.size(); index++) {
            workers[index].index = index;
            workers[index].assignment = assignments[index];
            if (!spawn(workers[index])) {
                perror("orvex-run: explore: a worker could not be started");
                return false;
            }
            slots.push_back(&workers[index].slot);
        }
        worker_watch_type watch{
            [&](size_t index) { lines_take(workers[index]); },
            [&](size_t index, int status) { return ended(workers[index], status); },
            [&] {
                double spent =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                char text[128];
                snprintf(text, sizeof text,
                         "explore: %llu schedules, %llu failed, %.0f schedules/s",
                         static_cast<unsigned long long>(begun),
                         static_cast<unsigned long long>(failures),
                         spent > 0 ? static_cast<double>(begun) / spent : 0.0);
                return std::string(text);
            }};
        return worker_pool_watch(slots, watch) && boot_problem.empty();
    }

    std::string boot_problem;

  private:
    const options_type &options;
    exhaustive_summary_type &summary;
    std::vector<worker_type> workers;
    u64 begun = 0;
    u64 failures = 0;

    bool spawn(worker_type &worker)
    {
        worker.begun = nullptr;
        worker.repeating = false;
        worker.ended = false;
        worker.begun_runs.clear();
        return worker_start(&worker.slot, [&](int output) {
            exhaustive_worker_main(options, worker.assignment, output);
        });
    }

    void line_take(worker_type &worker, const json_type &line)
    {
        if (line.contains("repeat")) {
            worker.repeating = true;
        } else if (line.contains("begin")) {
            worker.repeating = false;
            worker.begun = line.at("begin");
            begun++;
            exhaustive_depth_type &runs = worker.begun_runs[worker.begun.at("depth")];
            runs.depth = worker.begun.at("depth");
            runs.schedules++;
            runs.woken += worker.begun.at("woken").get<bool>() ? 1 : 0;
            runs.complete = true;
        } else if (line.contains("failure")) {
            exhaustive_failure_type failure;
            if (exhaustive_failure_read(line.at("failure"), &failure)) {
                summary.failure_add(failure);
                failures++;
            }
        } else if (line.contains("boot")) {
            boot_problem = line.at("boot");
            worker.ended = true;
        } else if (line.contains("end")) {
            const json_type &end = line.at("end");
            for (const json_type &depth : end.at("depths")) {
                summary.depth_add(exhaustive_depth_read(depth));
            }
            if (end.contains("cursor")) {
                summary.cursors[worker.index] = {end.at("cursor").at(0), end.at("cursor").at(1)};
            }
            worker.ended = true;
        }
    }

    void lines_take(worker_type &worker)
    {
        std::string &pending = worker.slot.pending;
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            line_take(worker, json_type::parse(pending.substr(0, newline)));
            pending.erase(0, newline + 1);
        }
    }

    // A worker whose pipe closed: at its end, or in a run that ended it.
    bool ended(worker_type &worker, int status)
    {
        if (worker.ended) {
            return true;
        }
        // A run that ends its worker leaves no steps to find the schedules
        // that add switches to it: what follows it is not complete.
        summary.cut_by_fault = true;
        if (worker.repeating || worker.begun.is_null()) {
            // Judged before, at its own depth; the walk cannot pass it.
            for (const auto &[depth, runs] : worker.begun_runs) {
                summary.depth_add(runs);
            }
            summary.cursors[worker.index] = worker.assignment.from;
            return true;
        }
        // The judged run under way ended the worker: it failed, and the
        // walk goes on after its node, which is this worker's.
        const json_type &begun_run = worker.begun;
        exhaustive_failure_type failure{explore_death_judge(status, worker_said(worker.slot)),
                                        begun_run.at("depth"), begun_run.at("node"),
                                        begun_run.at("schedule"), begun_run.at("switches")};
        summary.failure_add(failure);
        failures++;
        worker.assignment.from = {failure.depth, failure.node + 1};
        for (const auto &[depth, runs] : worker.begun_runs) {
            summary.depth_add(runs);
            worker.assignment.schedules_most -=
                std::min(worker.assignment.schedules_most, runs.schedules);
        }
        if (worker.assignment.schedules_most == 0 && options.explore.schedules_most != 0) {
            summary.cursors[worker.index] = worker.assignment.from;
            return true;
        }
        return spawn(worker);
    }
};

} // namespace

bool exhaustive_pool_run(const options_type &options,
                         const std::vector<exhaustive_assignment_type> &assignments,
                         exhaustive_summary_type *summary, std::string *boot_problem)
{
    explorer_type explorer(options, *summary);
    bool ran = explorer.run(assignments);
    *boot_problem = explorer.boot_problem;
    return ran;
}

} // namespace hosted
