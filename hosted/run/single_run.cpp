// One run, told as it goes. Memory stays bounded however long the run: the
// trace is printed or observed, never kept whole.
#include "single_run.h"

#include "scenario.h"
#include "timeline.h"

#include <kernel/far_call.h>

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <unistd.h>

namespace hosted
{

namespace
{

// After the time limit, how long a program may take to reach its next kernel
// call before the runner gives up waiting and reports without the kernel.
constexpr u64 TIME_LIMIT_GRACE = 1;

// What the runner gathers from the trace as the run goes: every service
// lookup, the summary, the timeline.
struct observer_type {
    // One row of the summary, used for a call number, for a process and for the total alike. Only
    // COMPLETED trace entries are added to it, so a call still waiting when the run ends is not in
    // it.
    struct call_count_type {
        u64 calls = 0;
        // Failures other than would-block ones; observe() puts a failed call in one of the two
        // columns, not in both.
        u64 errors = 0;
        u64 would_block = 0; // empty or full: a call that does not wait found no message or room
        u64 blocked = 0;
        u64 waited = 0; // virtual milliseconds blocked or asleep
        u64 host_nanoseconds = 0;
    };
    lookups_type lookups;
    std::map<u32, call_count_type> summary;
    std::map<process_id_type, call_count_type> summary_by_process;
    // Set only when a timeline file is open; gathered_write() relies on that and reads it without
    // a test of its own.
    std::optional<timeline_type> timeline;
};

// A term matches by exact name or by decimal id, so "3" finds id 3 and also whatever is named "3".
bool name_or_id(const std::vector<std::string> &terms, u32 id, const std::string &name)
{
    for (const std::string &term : terms) {
        if (term == name || term == std::to_string(id)) {
            return true;
        }
    }
    return false;
}

// A call's answer that it could not do what it asked.
bool call_failed(const trace_entry_type &entry)
{
    // Three results count as success, since a thread call answers with NEW or OLD rather than
    // SUCCESS when it works.
    return entry.result != ORVEX_RETURN_SUCCESS && entry.result != ORVEX_RETURN_THREAD_NEW &&
           entry.result != ORVEX_RETURN_THREAD_OLD;
}

// A failure that only says a call that does not wait would have had to, as
// polling meets it all the time; an injected one is a fault all the same.
bool call_would_block(const trace_entry_type &entry)
{
    return !entry.injected && (entry.result == ORVEX_RETURN_MAILBOX_EMPTY ||
                               entry.result == ORVEX_RETURN_MAILBOX_FULL);
}

// Conditions of different kinds must all hold, while the values listed for one kind are
// alternatives: with two calls and one process given, an entry passes if it is either call made by
// that process. An empty list sets no condition.
bool trace_accept(const trace_filter_type &filter, const kernel_type &kernel,
                  const trace_entry_type &entry)
{
    // Only a COMPLETED entry is judged by its result here. Would-block answers count as failed for
    // this filter, although the summary keeps them apart from errors.
    if (filter.failed && (entry.event != trace_event_type::COMPLETED || !call_failed(entry))) {
        return false;
    }
    if (!filter.call.empty() &&
        std::find(filter.call.begin(), filter.call.end(), entry.number) == filter.call.end()) {
        return false;
    }
    if (!filter.mailbox.empty()) {
        // The first argument is compared as a mailbox for these three calls only; with a mailbox
        // condition, entries of other calls are dropped even if their first argument happens to be
        // the same number.
        bool on_mailbox = entry.number == SYSTEM_CALL_MAILBOX_SEND ||
                          entry.number == SYSTEM_CALL_MAILBOX_RECEIVE ||
                          entry.number == SYSTEM_CALL_MAILBOX_DESTROY;
        if (!on_mailbox || std::find(filter.mailbox.begin(), filter.mailbox.end(),
                                     entry.argument[0]) == filter.mailbox.end()) {
            return false;
        }
    }
    // The kernel is asked about the process only when a process or thread condition needs it, as
    // this runs for each entry filtered.
    if (filter.process.empty() && filter.thread.empty()) {
        return true;
    }
    process_information_type process = kernel.process_information(entry.process);
    if (!filter.process.empty() && !name_or_id(filter.process, entry.process, process.name)) {
        return false;
    }
    if (!filter.thread.empty()) {
        std::string name;
        // If the thread is not in the process's list, the name stays empty and the entry can still
        // match by thread id.
        for (const thread_information_type &thread : process.threads) {
            name = thread.thread == entry.thread ? thread.name : name;
        }
        return name_or_id(filter.thread, entry.thread, name);
    }
    return true;
}

// Takes in one trace entry. The timeline and the lookups get it before the filter is looked at, so
// a trace filter narrows the summary but neither the timeline nor the lookups on which the verdict
// is based.
void observe(observer_type &observer, const options_type &options, const kernel_type &kernel,
             const trace_entry_type &entry)
{
    if (observer.timeline) {
        observer.timeline->observe(kernel, entry);
    }
    observer.lookups.observe(entry);
    if (entry.event != trace_event_type::COMPLETED || !options.trace_summary ||
        (options.trace_filtered && !trace_accept(options.trace_filter, kernel, entry))) {
        return;
    }
    bool would_block = call_would_block(entry);
    // Virtual time from the call's start to its completion: started at 40 ms and completed at 55
    // ms, it adds 15.
    u64 waited = entry.time - entry.start_time;
    // The same entry goes into both tables, so their sums agree. Indexing the map makes a zeroed
    // row the first time a call or process is seen.
    for (observer_type::call_count_type *count :
         {&observer.summary[entry.number], &observer.summary_by_process[entry.process]}) {
        count->calls++;
        count->would_block += would_block;
        // A receive that finds its mailbox empty adds one to would_block and none to errors; the
        // same answer when injected adds one to errors and none to would_block.
        count->errors += call_failed(entry) && !would_block;
        count->blocked += entry.blocked;
        count->waited += waited;
        count->host_nanoseconds += entry.host_nanoseconds;
    }
}

void summary_row_print(FILE *output, const observer_type::call_count_type &count,
                       const std::string &what)
{
    // The column widths must stay equal to those of the heading in summary_print(). Host time is
    // gathered in nanoseconds and shown in microseconds: 2500 prints as 2.5.
    fprintf(output, "%10llu %8llu %11llu %8llu %10llu %10.1f  %s\n",
            static_cast<unsigned long long>(count.calls),
            static_cast<unsigned long long>(count.errors),
            static_cast<unsigned long long>(count.would_block),
            static_cast<unsigned long long>(count.blocked),
            static_cast<unsigned long long>(count.waited),
            static_cast<double>(count.host_nanoseconds) / 1000, what.c_str());
}

void summary_print(const observer_type &observer, const kernel_type &kernel, FILE *output)
{
    fprintf(output,
            "\nTrace summary (virtual time; host us: the host's own, which varies from run "
            "to run):\n%10s %8s %11s %8s %10s %10s  %s\n",
            "calls", "errors", "would block", "blocked", "waited ms", "host us", "call");
    observer_type::call_count_type total;
    // The map is ordered by call number, so its rows are copied to a vector to be sorted by count.
    std::vector<std::pair<u32, observer_type::call_count_type>> rows(observer.summary.begin(),
                                                                     observer.summary.end());
    // Most frequent calls first; being stable, the sort leaves calls with equal counts in order of
    // call number.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.second.calls > b.second.calls; });
    for (const auto &[number, count] : rows) {
        summary_row_print(output, count, kernel_call_name(number));
        total.calls += count.calls;
        total.errors += count.errors;
        total.would_block += count.would_block;
        total.blocked += count.blocked;
        total.waited += count.waited;
        total.host_nanoseconds += count.host_nanoseconds;
    }
    summary_row_print(output, total, "total");
    fprintf(output, "\nBy process:\n");
    // These rows stay in order of process id and get no total, which would repeat the one above.
    for (const auto &[process, count] : observer.summary_by_process) {
        summary_row_print(output, count,
                          std::to_string(process) + " \"" +
                              kernel.process_information(process).name + "\"");
    }
}

void console_print(const kernel_type &kernel)
{
    for (const console_line_type &line : kernel.console()) {
        process_information_type process = kernel.process_information(line.process);
        printf("%8llu ms  %-10s %s\n", static_cast<unsigned long long>(line.time),
               process.name.c_str(), line.text.c_str());
    }
}

void banner_print(const options_type &options)
{
    if (options.mode == "demo") {
        printf("The demo program on the hosted orvex kernel: its main thread creates two\n"
               "workers fork-like; all three sleep in virtual time and end on their own.\n\n");
    }
    // Modes other than "demo" and "fs" have no banner.
    if (options.mode != "fs") {
        return;
    }
    printf("coreview, the orvex file-system server, on the hosted kernel.\n");
    if (!options.coreview.empty()) {
        printf("coreview runs from the image %s.\n", options.coreview.c_str());
    }
    if (options.words.empty()) {
        printf("A client connects, mounts, reads a directory (coreview answers with no\n"
               "entries), asks for file information (coreview sends no answer) and tries\n"
               "requests that coreview does not support.\n");
    } else {
        printf("A client connects and sends, on one connection: %s\n",
               words_join(options.words).c_str());
    }
    printf("Times are the hosted kernel's virtual time: sleeping and waiting take none.\n\n");
}

// The console under its heading, as the end of a run shows it.
void console_section_print(const options_type &options, const kernel_type &kernel)
{
    if (options.mode != "fs") {
        printf("Console (virtual time):\n");
        console_print(kernel);
        return;
    }
    printf("\nConsole (virtual time; log service lines and kernel debug prints):\n");
    if (kernel.console().empty()) {
        printf("  (empty: coreview writes to the log only when something fails)\n");
    }
    console_print(kernel);
}

void end_print(const options_type &options, const kernel_type &kernel,
               const run_result_type &result)
{
    console_section_print(options, kernel);
    if (options.mode != "fs") {
        printf("%s", kernel.run_result_format(result).c_str());
        return;
    }
    printf("\n%s", kernel.run_result_format(result).c_str());
    // Told only when no deadlock is counted, so that an idle end with stuck threads is not passed
    // off as normal.
    if (result.end == run_end_type::IDLE && result.deadlocked() == 0) {
        printf("  (servers wait for their next message by design: an idle end is the session's "
               "normal end)\n");
    }
}

// A signal handler gets no argument of the caller's choosing, so what it needs is kept here. There
// is one set for the host process, hence one limited kernel at a time.
kernel_type *limited_kernel;
u64 limited_seconds;
void (*limit_ended)(const char *);
// How far the limit has gone: 0 before it, 1 once the kernel was asked to stop, 2 once the program
// was brought into the kernel.
volatile sig_atomic_t limit_alarms;

// Runs once per alarm and goes one step further each time. With a limit of 10 s, the first alarm
// at 10 s asks the kernel to stop at the next call; the second, at 11 s, tries to bring the
// program into the kernel, and if that cannot be done, reports and ends the process.
void time_limit_reached(int, siginfo_t *, void *context)
{
    host_signal_type found = host_signal_enter();
    if (limit_alarms == 0) {
        limit_alarms = 1;
        limited_kernel->stop_request();
        // An alarm fires once, so the second step needs a new one.
        alarm(TIME_LIMIT_GRACE);
        host_signal_leave(found);
        return;
    }
    // A program that makes no kernel calls is brought into the kernel where
    // it runs, so that the run ends as at a call, with every output written;
    // the thread resumes in the kernel's code, as the host's.
    if (limit_alarms == 1 && limited_kernel->stop_in_program(context)) {
        // No further alarm is set from here. The state from host_signal_enter() is not given back,
        // unlike in the first step, because the thread goes on as the host's.
        limit_alarms = 2;
        return;
    }
    thread_id_type thread = limited_kernel->running_thread();
    std::string report = "the time limit of " + std::to_string(limited_seconds) +
                         " s was reached (--time-limit), and the running program made no kernel "
                         "call for " +
                         std::to_string(TIME_LIMIT_GRACE) + " s more\n" +
                         limit_threads_text(*limited_kernel, thread);
    // _exit() does not write out stdio buffers, so output printed so far would be lost without
    // this; the flush after the report does the same for what was printed since.
    fflush(nullptr);
    if (limit_ended != nullptr) {
        limit_ended(report.c_str());
    } else {
        fprintf(stderr, "orvex-run: %s\n", report.c_str());
    }
    fflush(nullptr);
    _exit(verdict_exit_status(verdict_kind_type::LIMIT));
}

// An existing file is emptied. On failure the reason is already printed, and the caller only has
// to return its status.
FILE *output_open(const std::string &path, const char *what)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        fprintf(stderr, "orvex-run: cannot write %s to %s: %s\n", what, path.c_str(),
                strerror(errno));
    }
    return file;
}

// The summary and the timeline of the run, when asked for.
void gathered_write(const observer_type &observer, const options_type &options,
                    const kernel_type &kernel, FILE *trace_output, FILE *timeline_output)
{
    if (options.trace_summary) {
        summary_print(observer, kernel, trace_output);
    }
    // The file is closed here, so this is to be called once in a run: at its normal end or from
    // the fault observer.
    if (timeline_output != nullptr) {
        fputs(observer.timeline->json(kernel).c_str(), timeline_output);
        fclose(timeline_output);
    }
    // Also writes out a trace file, which is not closed here.
    fflush(nullptr);
}

} // namespace

// What the handler reads is stored before the handler is installed and the alarm started, so it
// never meets a half-set limit. Zero seconds means no limit and changes nothing.
void time_limit_set(kernel_type &kernel, u64 seconds, void (*ended)(const char *))
{
    if (seconds == 0) {
        return;
    }
    limited_kernel = &kernel;
    limited_seconds = seconds;
    limit_ended = ended;
    limit_alarms = 0;
    struct sigaction action {
    };
    action.sa_sigaction = time_limit_reached;
    // On the kernel's signal stack: the program's stack pointer may be any.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // Clamped because alarm() takes an unsigned: 4294967296 would be cut to 0, which cancels the
    // alarm instead of setting it.
    alarm(static_cast<unsigned>(std::min<u64>(seconds, 0xFFFFFFFF)));
}

// Cancels the pending alarm but leaves the handler installed. Call it while the kernel still
// exists, as the handler uses it through a pointer.
void time_limit_clear()
{
    alarm(0);
}

int single_run(options_type &options)
{
    // Without a trace file, the trace and its summary go to stderr, apart from the report on
    // stdout.
    FILE *trace_output = stderr;
    if (!options.trace_file.empty() &&
        (trace_output = output_open(options.trace_file, "the trace")) == nullptr) {
        return RUN_EXIT_USAGE;
    }
    FILE *timeline_output = nullptr;
    if (!options.timeline.empty() &&
        (timeline_output = output_open(options.timeline, "the timeline")) == nullptr) {
        return RUN_EXIT_USAGE;
    }
    if (options.seeded && !options.kernel.schedule_fixed) {
        printf("seed %llu (0x%llx): threads switch at kernel calls chosen by it\n",
               static_cast<unsigned long long>(options.kernel.seed),
               static_cast<unsigned long long>(options.kernel.seed));
    }

    observer_type observer;
    if (timeline_output != nullptr) {
        observer.timeline.emplace(options.timeline_ticks ? timeline_clock_type::CALLS
                                                         : timeline_clock_type::VIRTUAL);
    }
    // The callbacks below need the kernel, yet must be in the options before it is built. They
    // capture this pointer by reference and see the value it gets after construction, so none of
    // them may be called earlier.
    kernel_type *kernel_pointer = nullptr;
    kernel_options_type kernel_options = options.kernel;
    kernel_options.trace_keep = false;
    kernel_options.ids_from_messages = true;
    kernel_options.trace_output = trace_output;
    // Host time is measured only for the summary's last figure column.
    kernel_options.trace_host_time = options.trace_summary;
    kernel_options.trace_observer = [&](const trace_entry_type &entry) {
        observe(observer, options, *kernel_pointer, entry);
    };
    if (options.trace_filtered) {
        kernel_options.trace_filter = [&](const trace_entry_type &entry) {
            return trace_accept(options.trace_filter, *kernel_pointer, entry);
        };
    }
    // A faulting program ends the host process, but the run up to the fault
    // is what its developer wants to see.
    kernel_options.fault_observer = [&] {
        // The scenario writes through std::cout and the sections below through stdio; flushing
        // first keeps them in order.
        std::cout.flush();
        console_section_print(options, *kernel_pointer);
        gathered_write(observer, options, *kernel_pointer, trace_output, timeline_output);
        schedule_run_end(*kernel_pointer, options.schedule);
    };
    kernel_type kernel(kernel_options);
    kernel_pointer = &kernel;
    // Set before booting, so the time that boot takes counts towards the limit.
    time_limit_set(kernel, options.time_limit);

    schedule_faults_add(kernel, options.schedule);
    banner_print(options);
    scenario_type scenario(options, std::cout);
    // Zeroed, because end_print() shows it even when boot fails and nothing is run.
    run_result_type result{};
    verdict_type verdict = scenario.boot(kernel, &result);
    if (verdict.passed()) {
        if (options.seeded) {
            // Seeded again after boot, so that the run's choices start from the seed here,
            // whatever boot did.
            kernel.seed_set(options.kernel.seed);
            schedule_run_begin(kernel, options.schedule);
        }
        result = scenario.run(kernel);
        verdict = scenario.judge(kernel, result, observer.lookups);
    }
    std::cout.flush();
    end_print(options, kernel, result);
    // Puts the report out before the verdict's detail on stderr, for when both go to one terminal.
    fflush(stdout);
    if (!verdict.passed()) {
        fprintf(stderr, "orvex-run: %s\n", verdict.detail.c_str());
    }
    // Cleared before the files are written, so a late alarm cannot break into the writing, and
    // before the kernel goes out of scope.
    time_limit_clear();
    gathered_write(observer, options, kernel, trace_output, timeline_output);
    schedule_run_end(kernel, options.schedule);
    return verdict_exit_status(verdict.kind);
}

} // namespace hosted
