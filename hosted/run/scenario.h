// What one run of orvex-run does, the same whether it runs alone or as one
// of an exploration's many: a boot that every seed shares (for fs, the log
// service and coreview up and registered; for images, the processes started
// and not yet run), then, under the run's seed, the session or the images'
// run, and the verdict on it.
#pragma once

#include "file_system_session.h"
#include "options.h"
#include "verdict.h"

#include <kernel/kernel.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hosted
{

// Every service each process looked up, and whether it was ever found (or
// offered by the process itself), from the trace as it goes.
struct lookups_type {
    std::map<process_id_type, std::map<std::string, bool>> by_process;

    void observe(const trace_entry_type &entry);
};

class scenario_type
{
  public:
    // `output` takes what the runner and the session say as they go.
    scenario_type(const options_type &options, std::ostream &output);

    // The default session under one fault rule alone that answers one of
    // coreview's calls (`--fault` given so, or a sweep's case) is judged by
    // what coreview owes under that fault (fault_effects.h): what the fault
    // takes away by itself, a coreview that cannot start included, is no
    // failure. The run's own rules are taken so by themselves; a sweep's
    // case, added to them, is given here before the boot.
    void fault_judged(const fault_type &fault);

    // Starts the programs, and for fs runs the boot (how it ended in
    // `*result`); a verdict that is not PASSED says why the system could not
    // come up. Under a judged fault a coreview that did not start passes the
    // boot, and the run after it is over at once.
    verdict_type boot(kernel_type &kernel, run_result_type *result);
    // After the boot (and the seed): the session, or the images' run, until
    // nothing more can happen or a limit ends it.
    run_result_type run(kernel_type &kernel);
    // The verdict on the run: `lookups` as its trace showed them.
    verdict_type judge(const kernel_type &kernel, const run_result_type &result,
                       const lookups_type &lookups) const;
    const std::vector<std::string> &images() const;

  private:
    void judged_choose(const std::vector<fault_type> &rules);
    bool faulted(const kernel_type &kernel) const;
    verdict_type faulted_judge(const kernel_type &kernel, const run_result_type &result) const;

    const options_type &options;
    std::ostream &output;
    std::vector<std::string> paths;         // the images, each a process
    std::vector<process_id_type> processes; // as started
    int session_status = 0;
    file_system_session_record_type session; // the fs session's requests and answers
    std::optional<fault_type> judged;
    // The fs boot's processes, and how far it came: a runner that found
    // coreview ended unstarted, or no run after the boot at all.
    process_id_type runner_process = 0;
    process_id_type log_process = 0;
    process_id_type coreview_process = 0;
    process_id_type session_process = 0;
    bool runner_finished = false;
    bool session_finished = false;
    bool boot_only = false;
    run_result_type boot_result;
};

// The signature of a run that the time limit ended while its running thread
// made no kernel call: a spin, named by that thread as `report` (the
// runner's report of it) names it.
std::string spin_signature(const std::string &report);

// The report of a limit: which one, and the threads it found at work.
std::string limit_report(const kernel_type &kernel, const run_result_type &result,
                         const options_type &options);
// The threads a stop found at work, each with its last calls: the `running`
// one, then by id every other that made a call among the run's last calls,
// so that both sides of a livelock are named.
std::string limit_threads_text(const kernel_type &kernel, thread_id_type running);

} // namespace hosted
