// Faults from the command line: kernel calls that answer a chosen failure,
// spells without memory, and the sweep of every call answering every failure
// the kernel may report for it.
#pragma once

#include <kernel/kernel.h>

#include <string>
#include <vector>

namespace hosted
{

// A rule in words, as `--fault` takes it and a schedule file keeps it:
//   CALL[#N][+][@PROCESS]=RESULT[,from=K][,for=MS]
// the N-th CALL (by name, `*` for any; N 1 when not given) of the process of
// id PROCESS (digits), or of every process bearing the name PROCESS as it
// makes the call (any when not given), and with `+` every later one, answers
// RESULT (a name such as MAILBOX_FULL, or a number); counting from the run's
// call K, and for MS virtual milliseconds from then.
bool fault_parse(const std::string &text, fault_type *fault, std::string *error);
std::string fault_text(const fault_type &fault);
// `K,MS[@PROCESS]`: every page allocation from the run's call K on answers
// OUT_OF_MEMORY for MS virtual milliseconds.
bool memory_spell_parse(const std::string &text, fault_type *fault, std::string *error);

// The failures the kernel may report for a call, from the result codes the
// program is written against; INVALID_ARGUMENT for a call whose result
// programs do not look at otherwise.
std::vector<s32> fault_failures_of(u32 number);

// One run of a sweep: its rule, the option that replays it and a label.
struct fault_case_type {
    fault_type fault;
    size_t call;        // the entry of the first run's it answers, where that call was made
    std::string option; // --fault 'MAILBOX_SEND#3@3=MAILBOX_FULL'
    std::string label;  // call 17 (MAILBOX_SEND #3 of process 3) answering MAILBOX_FULL
};

// From the entries a first run's trace observer saw, in order: each call made
// (as it blocked or completed at once; fault rules count calls so) by one of
// `processes` (none: any) answering each failure its call may report.
std::vector<fault_case_type> fault_sweep_cases(const std::vector<trace_entry_type> &observed,
                                               const std::vector<process_id_type> &processes = {});

// The run's calls K from which a rule `,from=K` begins at a call made by
// `process`, one for each of its calls of the first run (two that blocked
// with no call completed between them share one), in order.
std::vector<u64> fault_sweep_calls_of(const std::vector<trace_entry_type> &observed,
                                      process_id_type process);

// `PROCESS[,PROCESS...]`, the processes of a sweep, each named once: by id
// (digits), in order of id, and by name, in the order given.
bool process_list_parse(const std::string &text, std::vector<process_id_type> *processes,
                        std::vector<std::string> *names, std::string *error);

} // namespace hosted
