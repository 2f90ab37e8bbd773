// After a benchmark run, each peer's time as a multiple of ours, one table per
// group (benchmarks named GROUP/CASE/PEER, ours under the peer "library"), or
// each benchmark's time as a multiple of one base benchmark's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// Keeps each benchmark's time per iteration; the console output is left as
// it is.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    // Colours only on a terminal, as the library's own reporter does.
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> times;      // processor time of the running thread
    std::map<std::string, double> real_times; // wall time, for peers that span host threads

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // With repetitions the median stands for the run; without, the run itself.
            if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                times[run.run_name.str()] = run.GetAdjustedCPUTime();
                real_times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the benchmarks the command line picks, their times kept in `reporter`;
// false, with the library's message, where the command line has words it does
// not know.
inline bool benchmarks_run(int argc, char **argv, ratio_reporter &reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

inline void ratios_print(const ratio_reporter &reporter, const std::string &group,
                         const std::vector<std::string> &cases,
                         const std::vector<std::string> &peers)
{
    printf("\n%-12s %12s", (group + ":").c_str(), "library ns");
    for (const std::string &peer : peers) {
        printf(" %12s", (peer + " /").c_str());
    }
    printf("\n");
    for (const std::string &name : cases) {
        auto ours = reporter.times.find(group + "/" + name + "/library");
        if (ours == reporter.times.end()) {
            continue;
        }
        printf("%-12s %12.1f", name.c_str(), ours->second);
        for (const std::string &peer : peers) {
            auto theirs = reporter.times.find(group + "/" + name + "/" + peer);
            if (theirs == reporter.times.end()) {
                printf(" %12s", "-");
            } else {
                printf(" %11.2fx", theirs->second / ours->second);
            }
        }
        printf("\n");
    }
}

struct ratio_line_type {
    std::string name;
    bool real_time; // measured in wall time: it spans host threads
};

// Each benchmark of `lines` as a multiple of `base`, in ns per iteration.
inline void ratios_to_base_print(const ratio_reporter &reporter, const std::string &base,
                                 const std::vector<ratio_line_type> &lines)
{
    auto base_time = reporter.times.find(base);
    if (base_time == reporter.times.end()) {
        printf("\n%s was not run: no ratios\n", base.c_str());
        return;
    }
    printf("\n%-44s %12s %12s\n", ("against " + base + ":").c_str(), "ns", "ratio");
    for (const ratio_line_type &line : lines) {
        const auto &times = line.real_time ? reporter.real_times : reporter.times;
        auto time = times.find(line.name);
        if (time == times.end()) {
            continue;
        }
        printf("%-44s %12.1f %11.2fx\n", line.name.c_str(), time->second,
               time->second / base_time->second);
    }
}
