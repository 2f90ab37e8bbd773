// The first run of a sweep and its cases.
#include "explore_sweep.h"

#include "fault_options.h"
#include "scenario.h"
#include "single_run.h"

#include <cstdio>
#include <sstream>

namespace hosted
{

namespace
{

// The process whose calls a sweep of fs makes cases of: coreview's.
process_id_type swept_process(const options_type &options, const kernel_type &kernel,
                              const std::vector<trace_entry_type> &observed)
{
    if (options.mode != "fs") {
        return 0;
    }
    for (const trace_entry_type &entry : observed) {
        process_information_type information = kernel.process_information(entry.process);
        for (const std::string &name : information.process_names) {
            if (name.find("coreview") != std::string::npos) {
                return entry.process;
            }
        }
    }
    return 0;
}

} // namespace

bool explore_sweep_prepare(const options_type &options, exploration_type *exploration)
{
    std::vector<trace_entry_type> observed;
    lookups_type lookups;
    kernel_options_type kernel_options = options.kernel;
    kernel_options.trace_keep = false;
    kernel_options.ids_from_messages = true;
    kernel_options.console_print = false;
    kernel_options.trace_observer = [&](const trace_entry_type &entry) {
        observed.push_back(entry);
        lookups.observe(entry);
    };
    kernel_type kernel(kernel_options);
    schedule_faults_add(kernel, options.schedule);
    std::ostringstream said;
    scenario_type scenario(options, said);
    run_result_type result{};
    verdict_type verdict = scenario.boot(kernel, &result);
    if (verdict.passed()) {
        kernel.seed_set(exploration->sweep_first);
        time_limit_set(kernel, options.time_limit);
        result = scenario.run(kernel);
        time_limit_clear();
        verdict = scenario.judge(kernel, result, lookups);
    }
    if (!verdict.passed()) {
        fprintf(stderr,
                "orvex-run: explore: the sweep's first run (seed %llu) fails of itself, so no "
                "case of it would say anything of a fault: %s\n",
                static_cast<unsigned long long>(exploration->sweep_first), verdict.detail.c_str());
        return false;
    }
    process_id_type process = swept_process(options, kernel, observed);
    if (options.mode == "fs" && process == 0) {
        fprintf(stderr, "orvex-run: explore: the sweep's first run shows no coreview process\n");
        return false;
    }
    if (options.explore.sweep) {
        for (const fault_case_type &entry : fault_sweep_cases(observed, process)) {
            exploration->cases.push_back({{"--fault", fault_text(entry.fault)}, entry.label});
        }
    }
    for (u64 call = 1; options.explore.spell_sweep != 0 && call <= kernel.calls(); call++) {
        std::string spell =
            std::to_string(call) + "," + std::to_string(options.explore.spell_sweep);
        if (process != 0) {
            spell += "@" + std::to_string(process);
        }
        exploration->cases.push_back(
            {{"--memory-spell", spell},
             "pages" + (process != 0 ? " of process " + std::to_string(process) : "") +
                 " refused from call " + std::to_string(call) + " for " +
                 std::to_string(options.explore.spell_sweep) + " ms"});
    }
    if (exploration->cases.empty()) {
        fprintf(stderr, "orvex-run: explore: the sweep's first run made no call to sweep\n");
        return false;
    }
    printf("sweep: the first run (seed %llu) made %llu calls: %zu cases\n",
           static_cast<unsigned long long>(exploration->sweep_first),
           static_cast<unsigned long long>(kernel.calls()), exploration->cases.size());
    return true;
}

} // namespace hosted
