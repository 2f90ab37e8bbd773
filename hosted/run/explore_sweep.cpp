// The first run of a sweep and its cases.
#include "explore_sweep.h"

#include "fault_options.h"
#include "scenario.h"
#include "single_run.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace hosted
{

namespace
{

// The process whose calls a sweep of fs makes cases of: coreview's.
process_id_type coreview_process(const kernel_type &kernel,
                                 const std::vector<trace_entry_type> &observed)
{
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

// The processes that made calls in the first run, by id.
std::vector<process_id_type> processes_seen(const std::vector<trace_entry_type> &observed)
{
    std::set<process_id_type> seen;
    for (const trace_entry_type &entry : observed) {
        seen.insert(entry.process);
    }
    return {seen.begin(), seen.end()};
}

// The names each process of the first run bore at its calls, in the order
// it first bore them.
typedef std::map<process_id_type, std::vector<std::string>> names_borne_type;

// "1 "shortage_probe.so", 3 "coreview.so" then "coreview"".
std::string processes_had(const names_borne_type &borne)
{
    std::string had;
    for (const auto &[process, names] : borne) {
        had += (had.empty() ? "" : ", ") + std::to_string(process);
        for (size_t index = 0; index < names.size(); index++) {
            had += std::string(index == 0 ? " " : " then ") + "\"" + names[index] + "\"";
        }
    }
    return had;
}

// The scope's names as the ids of the processes that bore them, each said;
// false after naming one that none bore.
bool names_resolve(const names_borne_type &borne, sweep_scope_type *scope)
{
    std::set<process_id_type> processes(scope->processes.begin(), scope->processes.end());
    for (const std::string &name : scope->names) {
        std::vector<process_id_type> bearers;
        for (const auto &[process, names] : borne) {
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                bearers.push_back(process);
            }
        }
        if (bearers.empty()) {
            fprintf(stderr,
                    "orvex-run: explore: %s names \"%s\", which no process of the sweep's first "
                    "run bore; its processes: %s\n",
                    scope->option.c_str(), name.c_str(), processes_had(borne).c_str());
            return false;
        }
        printf("sweep: %s: \"%s\" is %s of the first run\n", scope->option.c_str(), name.c_str(),
               processes_text(bearers).c_str());
        processes.insert(bearers.begin(), bearers.end());
    }
    scope->processes.assign(processes.begin(), processes.end());
    return true;
}

// The processes a sweep takes the calls of: those named, or by default
// coreview's for fs and every one's for images. 0, or an exit status after
// saying why not: a process named that the first run did not have (and the
// ones it had) is a wrong argument. A name stands for every process that
// bore it at any of its calls: the cases, by id, replay exactly.
int scope_resolve(const options_type &options, const kernel_type &kernel,
                  const std::vector<trace_entry_type> &observed, const names_borne_type &borne,
                  sweep_scope_type *scope)
{
    std::vector<process_id_type> seen = processes_seen(observed);
    if (!scope->processes.empty() || !scope->names.empty()) {
        for (process_id_type process : scope->processes) {
            if (std::find(seen.begin(), seen.end(), process) != seen.end()) {
                continue;
            }
            fprintf(stderr,
                    "orvex-run: explore: %s names process %u, which the sweep's first run "
                    "did not have; its processes: %s\n",
                    scope->option.c_str(), process, processes_had(borne).c_str());
            return RUN_EXIT_USAGE;
        }
        return names_resolve(borne, scope) ? 0 : RUN_EXIT_USAGE;
    }
    if (options.mode != "fs") {
        scope->processes = seen;
        return 0;
    }
    process_id_type coreview = coreview_process(kernel, observed);
    if (coreview == 0) {
        fprintf(stderr, "orvex-run: explore: the sweep's first run shows no coreview process\n");
        return RUN_EXIT_WORK_FAILED;
    }
    scope->processes = {coreview};
    return 0;
}

// Of every call of the first run (`calls` of them), or of each call the
// scope's processes made, a spell of theirs from there.
void spell_cases_add(const options_type &options, const std::vector<trace_entry_type> &observed,
                     u64 calls, const sweep_scope_type &scope, exploration_type *exploration)
{
    std::string lasting = std::to_string(options.explore.spell_sweep);
    std::string ms = " for " + lasting + " ms";
    if (options.mode != "fs" && options.explore.spell_processes.empty() &&
        options.explore.spell_names.empty()) {
        for (u64 call = 1; call <= calls; call++) {
            exploration->cases.push_back({{"--memory-spell", std::to_string(call) + "," + lasting},
                                          "pages refused from call " + std::to_string(call) + ms});
        }
        return;
    }
    std::vector<std::pair<u64, process_id_type>> starts;
    for (process_id_type process : scope.processes) {
        for (u64 call : fault_sweep_calls_of(observed, process)) {
            starts.emplace_back(call, process);
        }
    }
    std::sort(starts.begin(), starts.end());
    for (const auto &[call, process] : starts) {
        std::string of = std::to_string(process);
        exploration->cases.push_back(
            {{"--memory-spell", std::to_string(call) + "," + lasting + "@" + of},
             "pages of process " + of + " refused from call " + std::to_string(call) + ms});
    }
}

} // namespace

int explore_sweep_prepare(const options_type &options, exploration_type *exploration)
{
    std::vector<trace_entry_type> observed;
    lookups_type lookups;
    kernel_options_type kernel_options = options.kernel;
    kernel_options.trace_keep = false;
    kernel_options.ids_from_messages = true;
    kernel_options.console_print = false;
    names_borne_type borne;
    const kernel_type *running = nullptr;
    kernel_options.trace_observer = [&](const trace_entry_type &entry) {
        observed.push_back(entry);
        lookups.observe(entry);
        // As the trace shows it at this call.
        std::string name = running->process_information(entry.process).name;
        std::vector<std::string> &names = borne[entry.process];
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    };
    kernel_type kernel(kernel_options);
    running = &kernel;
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
        return RUN_EXIT_WORK_FAILED;
    }
    sweep_scope_type faults{"--sweep", options.explore.sweep_processes,
                            options.explore.sweep_names};
    sweep_scope_type spells{"--spell-sweep", options.explore.spell_processes,
                            options.explore.spell_names};
    for (sweep_scope_type *scope : {&faults, &spells}) {
        bool asked = scope == &faults ? options.explore.sweep : options.explore.spell_sweep != 0;
        if (int status = asked ? scope_resolve(options, kernel, observed, borne, scope) : 0) {
            return status;
        }
    }
    std::set<process_id_type> swept;
    // In the order of their names, as the JSON keeps them.
    if (options.explore.spell_sweep != 0) {
        exploration->scopes.push_back(spells);
        swept.insert(spells.processes.begin(), spells.processes.end());
    }
    if (options.explore.sweep) {
        exploration->scopes.push_back(faults);
        swept.insert(faults.processes.begin(), faults.processes.end());
        for (const fault_case_type &entry : fault_sweep_cases(observed, faults.processes)) {
            exploration->cases.push_back({{"--fault", fault_text(entry.fault)}, entry.label});
        }
    }
    if (options.explore.spell_sweep != 0) {
        spell_cases_add(options, observed, kernel.calls(), spells, exploration);
    }
    if (exploration->cases.empty()) {
        fprintf(stderr, "orvex-run: explore: the sweep's first run made no call to sweep\n");
        return RUN_EXIT_WORK_FAILED;
    }
    std::string of;
    if (swept.size() < processes_seen(observed).size()) {
        u64 made = 0;
        for (const trace_entry_type &entry : observed) {
            made += entry.event == trace_event_type::COMPLETED && swept.count(entry.process) != 0;
        }
        of = ", " + std::to_string(made) + " of them by " +
             processes_text(std::vector<process_id_type>(swept.begin(), swept.end()));
    }
    printf("sweep: the first run (seed %llu) made %llu calls%s: %zu cases\n",
           static_cast<unsigned long long>(exploration->sweep_first),
           static_cast<unsigned long long>(kernel.calls()), of.c_str(), exploration->cases.size());
    return 0;
}

} // namespace hosted
