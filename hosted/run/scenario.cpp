// One run as orvex-run makes it: the boot that every seed shares, the run
// under the seed, and the verdict: limits, the programs' own TAP lines, the
// answers the session was owed, and processes that could not do their work.
#include "scenario.h"

#include "fault_effects.h"
#include "fault_options.h"
#include "tap_checks.h"

#include <client/coreview_model.h>

#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

namespace hosted
{

namespace
{

// "process 3 "coreview", thread 5 "x"" without the ids, which vary from
// seed to seed, for a signature.
std::string without_ids(const std::string &text)
{
    std::string plain;
    for (size_t at = 0; at < text.size(); at++) {
        plain += text[at];
        bool named = plain.ends_with("process ") || plain.ends_with("thread ");
        while (named && at + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
            at++;
        }
        if (named && at + 1 < text.size() && text[at + 1] == ' ') {
            at++;
        }
    }
    return plain;
}

// The stretch before a stop in which a thread that made a call was at work:
// as long as the poll bound, after which a thread that never waits is
// switched out, so that a spinner that polls without yielding is found too.
u64 limit_stretch()
{
    return kernel_options_type{}.poll_bound;
}

// "process "x", thread "y" went round A, B": a thread by the kinds among its
// last calls, which a loop repeats whatever the seed.
std::string limit_round(const kernel_type &kernel, thread_id_type thread)
{
    std::set<std::string> calls;
    for (const trace_entry_type &entry : kernel.thread_recent_calls(thread)) {
        calls.insert(kernel_call_name(entry.number));
    }
    std::string round;
    for (const std::string &call : calls) {
        round += (round.empty() ? "" : ", ") + call;
    }
    return without_ids(kernel.thread_describe(thread)) + " went round " +
           (round.empty() ? "no call" : round);
}

// A limit that ended a run whose running thread still made kernel calls: a
// livelock, or a loop that never ends. Named by every thread at work and the
// calls each went round, in an order no seed changes, as which side of a
// livelock a limit stops is the seed's choice. One the time limit found
// making no call at all spins.
std::string limit_signature(const kernel_type &kernel, const run_result_type &result)
{
    if (result.stopped_in_program) {
        return "spin: the time limit was reached while " +
               without_ids(kernel.thread_describe(result.stopped_thread)) + " made no kernel call";
    }
    std::set<std::string> rounds = {limit_round(kernel, result.stopped_thread)};
    for (thread_id_type thread : kernel.threads_calling(limit_stretch())) {
        rounds.insert(limit_round(kernel, thread));
    }
    std::string named;
    for (const std::string &round : rounds) {
        named += (named.empty() ? "" : "; ") + round;
    }
    return std::string("livelock: ") +
           (result.end == run_end_type::CALL_LIMIT ? "the call limit" : "the time limit") +
           " was reached while " + named;
}

verdict_type check_failed(const std::string &signature, const std::string &detail)
{
    return {verdict_kind_type::CHECK_FAILED, signature, detail};
}

std::string message_text(const client::message_type &message)
{
    return file_system_answer_text(message);
}

// Every answer owed, once and in order, and nothing else.
verdict_type answers_judge(const file_system_session_record_type &session)
{
    std::vector<client::message_type> owed = coreview_model::answers_owed(session.requests);
    for (size_t index = 0; index < std::max(owed.size(), session.answers.size()); index++) {
        if (index >= session.answers.size()) {
            return check_failed("an answer owed did not come: " + message_text(owed[index]),
                                "the session got " + std::to_string(session.answers.size()) +
                                    " answers of the " + std::to_string(owed.size()) +
                                    " it was owed; missing: " + message_text(owed[index]));
        }
        if (index >= owed.size()) {
            return check_failed(
                "an answer came that nothing was owed: " + message_text(session.answers[index]),
                "the session was owed " + std::to_string(owed.size()) +
                    " answers and got more: " + message_text(session.answers[index]));
        }
        if (!(session.answers[index] == owed[index])) {
            return check_failed("an answer differs from the one owed: " + message_text(owed[index]),
                                "answer " + std::to_string(index + 1) +
                                    " of the session: " + message_text(session.answers[index]) +
                                    "; owed: " + message_text(owed[index]));
        }
    }
    return {};
}

// Threads that wait for what no thread can ever give, each with why; the
// signature names them by process and thread name alone.
verdict_type deadlock_judge(const run_result_type &result)
{
    size_t count = result.deadlocked();
    if (count == 0) {
        return {};
    }
    std::string signature = "deadlock:";
    std::string detail = "deadlock: " + std::to_string(count) +
                         (count == 1 ? " thread waits" : " threads wait") +
                         " for what no thread can ever give";
    for (const blocked_thread_type &thread : result.blocked) {
        if (thread.deadlock.empty()) {
            continue;
        }
        signature += " \"" + thread.process_name + "\"/\"" + thread.thread_name + "\"";
        detail += "\n  process " + std::to_string(thread.process) + " \"" + thread.process_name +
                  "\", thread " + std::to_string(thread.thread) + " \"" + thread.thread_name +
                  "\": " + thread.waiting_for + "; " + thread.deadlock;
    }
    return {verdict_kind_type::DEADLOCK, signature, detail};
}

} // namespace

// An answer injected by a fault rule says nothing of the services offered,
// and a service that its process offers once it found none is found.
void lookups_type::observe(const trace_entry_type &entry)
{
    if (entry.event != trace_event_type::COMPLETED || entry.injected) {
        return;
    }
    bool found = false;
    if (entry.number == SYSTEM_CALL_SERVICE_GET) {
        found =
            entry.result == ORVEX_RETURN_SUCCESS || entry.result == ORVEX_RETURN_TOO_MANY_SERVICES;
    } else if (entry.number == SYSTEM_CALL_SERVICE_CREATE) {
        found = entry.result == ORVEX_RETURN_SUCCESS;
    } else {
        return;
    }
    bool &any = by_process[entry.process][entry.text];
    any = any || found;
}

scenario_type::scenario_type(const options_type &options, std::ostream &output)
    : options(options), output(output)
{
    if (options.mode == "image") {
        paths = options.words;
    } else if (options.mode == "demo") {
        paths = {image_path("demo")};
    }
    judged_choose(options.schedule.faults);
}

void scenario_type::fault_judged(const fault_type &fault)
{
    std::vector<fault_type> rules = options.schedule.faults;
    rules.push_back(fault);
    judged_choose(rules);
}

// Beside another rule, what coreview owes is no one fault's to say.
void scenario_type::judged_choose(const std::vector<fault_type> &rules)
{
    judged.reset();
    if (options.mode == "fs" && rules.size() == 1 && fault_single_call(rules[0])) {
        judged = rules[0];
    }
}

// A rule by name is coreview's where the call it answered was.
bool scenario_type::faulted(const kernel_type &kernel) const
{
    if (!judged) {
        return false;
    }
    if (judged->process_name.empty()) {
        return judged->process == coreview_process;
    }
    std::vector<process_id_type> answered = kernel.faults_answered();
    return answered.size() == 1 && answered[0] == coreview_process;
}

const std::vector<std::string> &scenario_type::images() const
{
    return paths;
}

// The main job's boot: the log service and coreview come up as they would on
// orvex, coreview a child that the runner waits for.
verdict_type scenario_type::boot(kernel_type &kernel, run_result_type *result)
{
    for (const std::string &path : paths) {
        process_id_type process = kernel.process_start_image(path);
        if (process == 0) {
            return {verdict_kind_type::WORK_FAILED, "an image could not be loaded",
                    path + ": the loader refused it"};
        }
        processes.push_back(process);
    }
    if (options.mode != "fs") {
        return {};
    }
    bool started = false;
    runner_process = kernel.process_start("runner", [&] {
        kernel_type *self = kernel_type::current();
        if (options.log) {
            log_process = self->process_start_image(image_path("log"));
        }
        coreview_process = self->process_start_image(
            options.coreview.empty() ? image_path("coreview") : options.coreview,
            self->current_process());
        output << "runner: started coreview (process " << coreview_process
               << ") and waits until it releases its parent\n";
        started = self->child_wait(coreview_process);
        runner_finished = true;
        if (!started) {
            output << "runner: coreview ended without releasing its parent: it could not start"
                   << (options.log ? "" : " (no log service)") << "\n";
            return;
        }
        output << "runner: coreview released its parent at " << self->time()
               << " ms: \"file_system\" is registered\n\n";
    });
    *result = kernel.run();
    if (result->end == run_end_type::CALL_LIMIT || result->end == run_end_type::STOPPED) {
        return {verdict_kind_type::LIMIT, "a limit ended the boot",
                limit_report(kernel, *result, options)};
    }
    if (!started && faulted(kernel)) {
        boot_only = true;
        boot_result = *result;
        return {};
    }
    if (!started) {
        return {verdict_kind_type::WORK_FAILED, "coreview did not start",
                std::string("coreview ended without releasing its parent: it could not start") +
                    (options.log ? "" : " (no log service)")};
    }
    return {};
}

run_result_type scenario_type::run(kernel_type &kernel)
{
    if (boot_only) {
        return boot_result;
    }
    if (options.mode == "fs") {
        session = {};
        session_status = 1;
        session_finished = false;
        session_process = kernel.process_start("fs-session", [&] {
            session_status =
                file_system_session(*kernel_type::current(), options.words, output, &session);
            session_finished = true;
        });
    }
    return kernel.run();
}

verdict_type scenario_type::judge(const kernel_type &kernel, const run_result_type &result,
                                  const lookups_type &lookups) const
{
    if (result.end == run_end_type::CALL_LIMIT || result.end == run_end_type::STOPPED) {
        return {verdict_kind_type::LIMIT, limit_signature(kernel, result),
                limit_report(kernel, result, options)};
    }
    if (faulted(kernel)) {
        verdict_type effects = faulted_judge(kernel, result);
        return effects.passed() ? checks_judge(kernel) : effects;
    }
    verdict_type deadlock = deadlock_judge(result);
    if (!deadlock.passed()) {
        return deadlock;
    }
    if (options.mode == "fs") {
        if (session_status != 0) {
            return {verdict_kind_type::WORK_FAILED, "the session could not reach the server",
                    "the session could not reach the server"};
        }
        verdict_type answers = answers_judge(session);
        if (!answers.passed()) {
            return answers;
        }
    }
    verdict_type checks = checks_judge(kernel);
    if (!checks.passed()) {
        return checks;
    }
    // A process that ended after looking for a service in vain could not do
    // its work.
    verdict_type work;
    for (process_id_type id : processes) {
        process_information_type process = kernel.process_information(id);
        bool alive = false;
        for (const thread_information_type &thread : process.threads) {
            alive = alive || thread.alive;
        }
        auto looked = lookups.by_process.find(id);
        if (alive || looked == lookups.by_process.end()) {
            continue;
        }
        for (const auto &[name, found] : looked->second) {
            if (found) {
                continue;
            }
            std::string line = "process " + std::to_string(id) + " \"" + process.name +
                               "\" ended after looking up the service \"" + name +
                               "\", which no process offers";
            if (work.passed()) {
                work = {verdict_kind_type::WORK_FAILED, without_ids(line), line};
            } else {
                work.detail += "\n" + line;
            }
        }
    }
    return work;
}

// The runner and its session as the one client of coreview, judged with
// the suite's clients by what the fault may take away.
verdict_type scenario_type::faulted_judge(const kernel_type &kernel,
                                          const run_result_type &result) const
{
    faulted_run_type run = faulted_run_make(kernel, result, coreview_process, log_process, *judged);
    client_fared_type client;
    client.name = "the session";
    if (boot_only) {
        client.finished = runner_finished;
        client.waiting = process_waiting(result, runner_process);
    } else {
        client.finished = session_finished;
        client.waiting = process_waiting(result, session_process);
        client.outcome = session.connected ? client_outcome_type::CONNECTED
                         : session.found   ? client_outcome_type::REFUSED
                                           : client_outcome_type::NO_SERVICE;
        client.owed = coreview_model::answers_owed(session.requests);
        client.received = session.answers;
    }
    run.clients.push_back(client);
    std::string problem = faulted_check(run);
    std::string fault = fault_text(*judged);
    if (problem.empty()) {
        output << "runner: one fault, " << fault
               << ": the run is judged by what coreview still owes under it\n";
        return {};
    }
    std::string first = problem.substr(0, problem.find('\n'));
    if (first.ends_with(':')) {
        first.pop_back();
    }
    return {verdict_kind_type::CHECK_FAILED, without_ids(first),
            "under the fault " + fault + ", more than its own effect: " + problem};
}

std::string spin_signature(const std::string &report)
{
    size_t at = report.find("running: ");
    std::string running =
        at == std::string::npos ? "" : report.substr(at + 9, report.find('\n', at) - at - 9);
    return "spin: the time limit was reached while " +
           (running.empty() ? std::string("a program") : without_ids(running)) +
           " made no kernel call";
}

std::string limit_report(const kernel_type &kernel, const run_result_type &result,
                         const options_type &options)
{
    std::ostringstream text;
    if (result.end == run_end_type::CALL_LIMIT) {
        text << "the call limit of " << options.kernel.call_limit
             << " kernel calls was reached (--call-limit)\n";
    } else if (result.stopped_in_program) {
        text << "the time limit of " << options.time_limit
             << " s was reached (--time-limit), and the running program made no kernel call in "
                "the second after it: it was stopped where it ran\n";
    } else {
        text << "the time limit of " << options.time_limit << " s was reached (--time-limit)\n";
    }
    return text.str() + limit_threads_text(kernel, result.stopped_thread);
}

std::string limit_threads_text(const kernel_type &kernel, thread_id_type running)
{
    auto described = [&](const char *heading, thread_id_type thread) {
        std::string text = heading + kernel.thread_describe(thread) + "\n  its last kernel calls:";
        for (const trace_entry_type &entry : kernel.thread_recent_calls(thread)) {
            text += "\n    " + kernel.trace_format(entry);
        }
        return text;
    };
    std::string text = described("  running: ", running);
    for (thread_id_type thread : kernel.threads_calling(limit_stretch())) {
        if (thread != running) {
            text += "\n" + described("  also making kernel calls before the limit: ", thread);
        }
    }
    return text;
}

} // namespace hosted
