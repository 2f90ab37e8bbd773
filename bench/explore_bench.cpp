// Exploring's rate: runs of the default session per second on one processor,
// each from the booted system's snapshot as a worker makes them, beside a
// fresh boot for every run; and the runner's exploration with 1 to all the
// processors' worth of workers, whose rate against one worker's is its
// scaling.
#include "support/ratio_report.h"

#include <run/scenario.h>
#include <run/worker_process.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sched.h>
#include <string>
#include <unistd.h>

using namespace hosted;

namespace
{

// The runner's options for the default session under a seed.
options_type session_options()
{
    char program[] = "orvex-run";
    char command[] = "explore";
    char *arguments[] = {program, command};
    options_type options;
    bool help = false;
    options_parse(2, arguments, &options, &help);
    options.kernel.trace_keep = false;
    options.kernel.ids_from_messages = true;
    options.kernel.images_keep = true;
    return options;
}

// One run per iteration, each a seed of its own, every one judged.
void BM_Explore_session(benchmark::State &state, bool restore)
{
    options_type options = session_options();
    worker_null_buffer_type buffer;
    std::ostream quiet(&buffer);
    lookups_type lookups;
    u64 seed = 0;
    u64 failed = 0;
    std::unique_ptr<kernel_type> kernel;
    std::unique_ptr<scenario_type> scenario;
    auto boot = [&] {
        scenario.reset();
        kernel = std::make_unique<kernel_type>(options.kernel);
        scenario = std::make_unique<scenario_type>(options, quiet);
        run_result_type result;
        return scenario->boot(*kernel, &result).passed();
    };
    std::string refusal;
    if (!boot() || (restore && !kernel->snapshot_take(&refusal))) {
        state.SkipWithError("the system did not boot");
        return;
    }
    for (auto _ : state) {
        if (restore) {
            kernel->snapshot_restore();
        } else if (seed > 0) {
            boot();
        }
        kernel->seed_set(seed++);
        run_result_type result = scenario->run(*kernel);
        failed += !scenario->judge(*kernel, result, lookups).passed();
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.SetItemsProcessed(state.iterations());
}

void BM_Explore_session_restored(benchmark::State &state)
{
    BM_Explore_session(state, true);
}
BENCHMARK(BM_Explore_session_restored)->Name("BM_Explore/session_restored");

void BM_Explore_session_booted(benchmark::State &state)
{
    BM_Explore_session(state, false);
}
BENCHMARK(BM_Explore_session_booted)->Name("BM_Explore/session_booted");

constexpr int RUNS_PER_WORKER = 3000;

// `orvex-run explore` with `workers` workers, RUNS_PER_WORKER runs each, on
// every processor there is: one iteration is one exploration.
void BM_Explore_workers(benchmark::State &state)
{
    long workers = state.range(0);
    // scripts/bench pins each benchmark to one processor; the workers get all.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long processor = 0; processor < sysconf(_SC_NPROCESSORS_ONLN); processor++) {
        CPU_SET(processor, &all);
    }
    sched_setaffinity(0, sizeof all, &all);
    long runs = workers * RUNS_PER_WORKER;
    std::string command = std::string(ORVEX_RUNNER) + " explore --runs " + std::to_string(runs) +
                          " --jobs " + std::to_string(workers) + " >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the exploration failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * runs);
}

void workers_arguments(benchmark::internal::Benchmark *benchmark)
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    for (long workers = 1; workers < processors; workers *= 2) {
        benchmark->Arg(workers);
    }
    benchmark->Arg(processors);
}
BENCHMARK(BM_Explore_workers)->Name("BM_Explore/workers")->Apply(workers_arguments)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }
    auto one = reporter.real_times.find("BM_Explore/workers/1/real_time");
    if (one == reporter.real_times.end()) {
        return 0;
    }
    printf("\nExploring with W workers (%d runs each), its rate against one worker's, and "
           "that over W:\n",
           RUNS_PER_WORKER);
    for (const auto &[name, time] : reporter.real_times) {
        if (name.rfind("BM_Explore/workers/", 0) != 0) {
            continue;
        }
        long workers = std::atol(name.c_str() + 19);
        double scaling = one->second / time * static_cast<double>(workers);
        printf("  %3ld workers: %8.0f runs/s, %5.2fx one worker's, %4.2f of W\n", workers,
               static_cast<double>(workers * RUNS_PER_WORKER) / (time / 1e9), scaling,
               scaling / static_cast<double>(workers));
    }
    return 0;
}
