// After a benchmark run, each peer's time as a multiple of ours, one table per
// group. Benchmarks are named GROUP/CASE/PEER, ours under the peer "library".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Keeps each benchmark's time per iteration; the console output is left as
// it is.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // With repetitions the median stands for the run; without, the run itself.
            if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                times[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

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
