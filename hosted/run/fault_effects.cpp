// The verdict on a run under one fault of coreview's: what each client was
// owed against what it got, and what coreview printed and left running.
#include "fault_effects.h"

#include "file_system_session.h"

#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <set>

namespace hosted
{

namespace
{

// Lines coreview may print on the kernel's console under faults; each ends
// the thread that prints it, or holds it for good.
const std::set<std::string> fatal_lines = {
    "ipc_service_create failed.",
    "Failed to create a mailbox.",
    "ipc_service_connection_request failed.",
    "Failed to establish the connection.",
};

// The dispatcher's emergency when its service mailbox is refused to it.
constexpr const char *WAIT_EMERGENCY = "Couldn't wait for connections on the file system service";

std::string blocked_text(const std::vector<blocked_thread_type> &blocked)
{
    std::string text;
    for (const blocked_thread_type &thread : blocked) {
        text += "\n  " + thread.process_name + "/" + thread.thread_name + " waiting for " +
                thread.waiting_for;
    }
    return text;
}

bool thread_alive(const faulted_run_type &run, thread_id_type thread)
{
    return std::any_of(
        run.threads.begin(), run.threads.end(), [&](const thread_information_type &information) {
            return information.alive && (thread == 0 || information.thread == thread);
        });
}

// Each fatal line from a thread that ended there or is held for good.
std::string printed_check(const faulted_run_type &run)
{
    for (const console_line_type &line : run.printed) {
        if (fatal_lines.count(line.text) == 0) {
            return "coreview printed \"" + line.text + "\"";
        }
        bool held = std::any_of(
            run.blocked.begin(), run.blocked.end(), [&](const blocked_thread_type &blocked) {
                return blocked.thread == line.thread && blocked.waiting_for == "resume";
            });
        if (thread_alive(run, line.thread) && !held) {
            return "a thread of coreview went on after it printed \"" + line.text + "\"";
        }
    }
    return "";
}

// The answers received, in order, with at most one owed answer skipped, and
// only when the fault fell on a send; any number once the service mailbox
// was lost, which took the answers owed on it.
std::string answers_check(const faulted_run_type &run, const client_fared_type &client, bool lost)
{
    size_t skipped = 0;
    size_t owed = 0;
    for (const client::message_type &answer : client.received) {
        while (owed < client.owed.size() && !(client.owed[owed] == answer)) {
            owed++;
            skipped++;
        }
        if (owed == client.owed.size()) {
            return client.name +
                   ": an answer not owed, or out of order: " + file_system_answer_text(answer);
        }
        owed++;
    }
    skipped += client.owed.size() - owed;
    bool send = run.fault.number == SYSTEM_CALL_MAILBOX_SEND;
    // A reply that finds the client's mailbox gone ends its connection: every
    // answer from there on may be lost, but none before.
    bool ended = send && run.fault.result == ORVEX_RETURN_MAILBOX_UNAVAILABLE &&
                 std::equal(client.received.begin(), client.received.end(), client.owed.begin());
    if (skipped <= (send ? 1u : 0u) || ended || lost) {
        return "";
    }
    std::string allowed = send ? "one, the reply the refused send took"
                               : std::string("none: a refused ") +
                                     kernel_call_name(run.fault.number) + " takes no answer";
    return client.name + ": " + std::to_string(skipped) + " of the " +
           std::to_string(client.owed.size()) + " answers owed were lost, where it may lose " +
           allowed;
}

std::string client_check(const faulted_run_type &run, const client_fared_type &client, bool lost)
{
    if (!client.finished) {
        bool unreleased = !run.released && run.fault.number == SYSTEM_CALL_PROCESS_PARENT_UNBLOCK;
        bool establish_failed =
            std::any_of(run.printed.begin(), run.printed.end(), [](const console_line_type &line) {
                return line.text == "Failed to establish the connection.";
            });
        if (client.waiting && (establish_failed || unreleased || lost)) {
            return "";
        }
        return client.name + " was left waiting for good:" + blocked_text(run.blocked);
    }
    switch (client.outcome) {
    case client_outcome_type::NOT_STARTED:
        return run.released || thread_alive(run, 0)
                   ? client.name + ": coreview neither started nor ended"
                   : "";
    case client_outcome_type::NO_SERVICE:
        // A dispatcher that stopped may have been coreview's last thread:
        // the service ends with the process.
        return lost ? "" : client.name + ": coreview released its parent, but no service was found";
    case client_outcome_type::REFUSED:
        return "";
    case client_outcome_type::CONNECTED:
        return answers_check(run, client, lost);
    }
    return "";
}

// A client that came after the fault's effects: served all it is owed,
// exactly once, in order.
std::string late_check(const faulted_run_type &run, const client_fared_type &client, bool lost)
{
    if (!run.released) {
        return "";
    }
    if (!client.finished) {
        return lost ? "" : client.name + " was left waiting for good:" + blocked_text(run.blocked);
    }
    if (client.outcome != client_outcome_type::CONNECTED) {
        return client.name + ": not connected";
    }
    size_t match = 0;
    while (match < client.owed.size() && match < client.received.size() &&
           client.owed[match] == client.received[match]) {
        match++;
    }
    if (match == client.owed.size() && match == client.received.size()) {
        return "";
    }
    return client.name + ": answer " + std::to_string(match + 1) + " is " +
           (match < client.received.size() ? file_system_answer_text(client.received[match])
                                           : std::string("missing")) +
           ", owed " +
           (match < client.owed.size() ? file_system_answer_text(client.owed[match])
                                       : std::string("nothing"));
}

} // namespace

faulted_run_type faulted_run_make(const kernel_type &kernel, const run_result_type &result,
                                  process_id_type coreview, process_id_type log,
                                  const fault_type &fault)
{
    faulted_run_type run;
    run.fault = fault;
    run.end = result.end;
    run.blocked = result.blocked;
    for (const console_line_type &line : kernel.console()) {
        if (line.process == coreview) {
            run.printed.push_back(line);
        }
        run.service_lost =
            run.service_lost || (line.process == log && line.text.starts_with("[coreview]") &&
                                 line.text.find(WAIT_EMERGENCY) != std::string::npos);
    }
    process_information_type information = kernel.process_information(coreview);
    run.threads = information.threads;
    run.released = information.parent_unblocks > 0;
    return run;
}

bool process_waiting(const run_result_type &result, process_id_type process)
{
    return std::any_of(
        result.blocked.begin(), result.blocked.end(),
        [&](const blocked_thread_type &thread) { return thread.process == process; });
}

std::string faulted_check(const faulted_run_type &run)
{
    if (run.end == run_end_type::CALL_LIMIT) {
        return "a thread spins: the call limit was reached";
    }
    std::string problem = printed_check(run);
    if (!problem.empty()) {
        return problem;
    }
    bool lost = run.service_lost && run.fault.number == SYSTEM_CALL_MAILBOX_RECEIVE &&
                (run.fault.result == ORVEX_RETURN_ACCESS_DENIED ||
                 run.fault.result == ORVEX_RETURN_MAILBOX_UNAVAILABLE);
    for (const client_fared_type &client : run.clients) {
        problem = client.late ? late_check(run, client, lost) : client_check(run, client, lost);
        if (!problem.empty()) {
            return problem;
        }
    }
    if (run.end != run_end_type::IDLE && run.end != run_end_type::FINISHED) {
        return "the run ended otherwise than idle";
    }
    return "";
}

bool fault_single_call(const fault_type &fault)
{
    return fault.number != 0 && (fault.process != 0 || !fault.process_name.empty()) &&
           !fault.onward && fault.from_call == 0 && fault.lasting == 0;
}

} // namespace hosted
