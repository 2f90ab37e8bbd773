// The worker's side of exploring, and the verdict on a run that ended one.
#include "explore_worker.h"

#include "worker_process.h"

#include "fault_options.h"
#include "scenario.h"
#include "single_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace hosted
{

namespace
{

// The mark counts towards the limit: with `most` 10, a text of 12 bytes keeps its first 6 and gets
// the 4 of " ...". `most` must be at least 4, or the subtraction wraps.
std::string cut(const std::string &text, size_t most)
{
    return text.size() <= most ? text : text.substr(0, most - 4) + " ...";
}

// A record is the header, the signature and the detail with nothing between them, so a reader
// finds their ends by the sizes in the header. Those are taken after the cut, to match the bytes
// that follow. If the write fails the worker ends, as its results have nowhere to go.
void record_write(int descriptor, u64 position, const verdict_type &verdict)
{
    std::string signature = cut(verdict.signature, SIGNATURE_MOST);
    std::string detail = cut(verdict.detail, DETAIL_MOST);
    record_header_type header{position, static_cast<u32>(verdict.kind),
                              static_cast<u32>(signature.size()), static_cast<u32>(detail.size())};
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += signature + detail;
    if (!worker_write_all(descriptor, bytes.data(), bytes.size())) {
        _exit(RUN_EXIT_FAULT);
    }
}

// The rest of the line after the first `start`, or nothing if it does not occur. On a last line
// without a newline, find gives npos, and the count is still large enough for substr to take all
// that is left.
std::string line_after(const std::string &text, const std::string &start)
{
    size_t at = text.find(start);
    if (at == std::string::npos) {
        return "";
    }
    at += start.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The rule of a sweep's case, from its option as the first run made it.
void sweep_case_fault(const sweep_case_type &entry, fault_type *fault)
{
    std::string error;
    // The option is a pair of words from explore_sweep_prepare, such as "--memory-spell" and
    // "12,50@3". A first word other than "--fault" is read as a spell.
    bool parsed = entry.option[0] == "--fault" ? fault_parse(entry.option[1], fault, &error)
                                               : memory_spell_parse(entry.option[1], fault, &error);
    if (!parsed) {
        fprintf(stderr, "orvex-run: explore: a sweep's case %s: %s\n", entry.label.c_str(),
                error.c_str());
        _exit(RUN_EXIT_FAULT);
    }
}

} // namespace

// One worker: boots, keeps a snapshot when the kernel can take one (exact
// images it cannot: then each run boots afresh), and runs its seeds.
[[noreturn]] void explore_worker_main(const options_type &options,
                                      const exploration_type &exploration, const deal_type &deal,
                                      u64 nth, int output)
{
    worker_null_buffer_type null_buffer;
    std::ostream quiet(&null_buffer);
    lookups_type lookups;
    kernel_options_type kernel_options = worker_kernel_options(options, &lookups);
    std::unique_ptr<kernel_type> kernel;
    std::unique_ptr<scenario_type> scenario;
    verdict_type booted;
    lookups_type booted_lookups;
    // A sweep's case adds its fault before the boot, as `--fault` does, so
    // that it counts calls as the first run's trace does.
    auto boot = [&](const fault_type *fault = nullptr) {
        // Both are let go before the new kernel is made. Assigning alone would build the new one
        // while the old still lived.
        scenario.reset();
        kernel.reset();
        kernel = std::make_unique<kernel_type>(kernel_options);
        schedule_faults_add(*kernel, options.schedule);
        if (fault != nullptr) {
            kernel->fault_add(*fault);
        }
        scenario = std::make_unique<scenario_type>(options, quiet);
        if (fault != nullptr) {
            scenario->fault_judged(*fault);
        }
        // Cleared so that nothing seen under the previous kernel is judged with this one; the copy
        // made after the boot goes with the snapshot.
        lookups = {};
        run_result_type result;
        booted = scenario->boot(*kernel, &result);
        booted_lookups = lookups;
    };
    // Each run of a sweep boots with its own case's fault, so there is no common boot to make
    // ahead or to keep a snapshot of.
    bool sweep = !exploration.cases.empty();
    if (!sweep) {
        boot();
    }
    std::string refusal;
    bool snapshot = !sweep && booted.passed() && kernel->snapshot_take(&refusal);
    bool fresh = true;
    for (u64 position; (position = deal.position(nth)) < deal.count; nth++) {
        // The seed comes from first + position but a sweep's case from position alone, so for a
        // sweep the two describe the same run only when `first` is 0.
        u64 seed = exploration.seed_of(exploration.first + position);
        worker_said_clear();
        if (sweep) {
            fault_type fault;
            sweep_case_fault(exploration.cases[position / exploration.sweep_seeds], &fault);
            boot(&fault);
            fresh = true;
        }
        // A failed boot is the verdict on this run. Outside a sweep the boot is not tried again,
        // so each remaining position gets the same verdict.
        if (!booted.passed()) {
            record_write(output, position, booted);
            continue;
        }
        // The lookups live outside the kernel, so they are put back by hand along with it. Without
        // a snapshot, the first run uses the boot made before the loop and later ones boot again.
        if (snapshot) {
            kernel->snapshot_restore();
            lookups = booted_lookups;
        } else if (!fresh) {
            boot();
        }
        fresh = false;
        // Set after the boot or the restore, so that one snapshot serves every seed. The time
        // limit covers the run alone, neither the boot nor the judging.
        kernel->seed_set(seed);
        time_limit_set(*kernel, options.time_limit);
        run_result_type result = scenario->run(*kernel);
        time_limit_clear();
        record_write(output, position, scenario->judge(*kernel, result, lookups));
    }
    // _exit does not flush stdio, so this must come first. It also skips the destructors of the
    // kernel and the scenario.
    fflush(nullptr);
    _exit(0);
}

// The verdict on a run that ended its worker: how it ended and what it said.
verdict_type explore_death_judge(int status, const std::string &said)
{
    // Leading newlines are dropped so that the first line, which may become the signature, is not
    // blank.
    std::string text = said.substr(
        said.find_first_not_of('\n') == std::string::npos ? 0 : said.find_first_not_of('\n'));
    // Takes both the exit status and the words. A fault outside any program thread falls through
    // to the end and counts as a kernel fault, as does a worker that left with this status for
    // another reason, such as a failed record_write.
    if (WIFEXITED(status) && WEXITSTATUS(status) == RUN_EXIT_FAULT &&
        text.find("hosted kernel: program fault: ") != std::string::npos &&
        text.find("outside any program thread") == std::string::npos) {
        return {verdict_kind_type::PROGRAM_FAULT,
                "program fault: " + line_after(text, "hosted kernel: program fault: ") + " at " +
                    line_after(text, "\n  at "),
                text};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == RUN_EXIT_KERNEL_FAULT &&
        text.find("hosted kernel: kernel fault: ") != std::string::npos) {
        return {verdict_kind_type::KERNEL_FAULT,
                "kernel fault: " + line_after(text, "hosted kernel: kernel fault: ") + " at " +
                    line_after(text, "\n  at "),
                text};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == RUN_EXIT_LIMIT) {
        // 11 is the length of "orvex-run: ".
        return {verdict_kind_type::LIMIT, spin_signature(text),
                text.rfind("orvex-run: ", 0) == 0 ? text.substr(11) : text};
    }
    std::string how =
        WIFSIGNALED(status)
            ? std::string("the worker was ended by signal ") +
                  (sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?")
            : "the worker ended with status " + std::to_string(WEXITSTATUS(status));
    // The first line said is the signature, so failure_add groups deaths that began with the same
    // words. A worker that said nothing is grouped by how it ended.
    std::string first = text.substr(0, text.find('\n'));
    return {verdict_kind_type::KERNEL_FAULT, first.empty() ? how : first,
            how + (text.empty() ? "" : ":\n" + text)};
}

} // namespace hosted
