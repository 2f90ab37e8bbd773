// orvex-run: boots the hosted orvex kernel with program images, runs it until
// nothing more can happen, and prints what the programs wrote to the console.
// Everything the user gives is checked before anything boots; a mistake is
// named on standard error and ends the run with status 2.
#include "file_system_session.h"
#include "schedule.h"
#include "timeline.h"

#include <kernel/far_call.h>
#include <kernel/host/elf.h>
#include <kernel/kernel.h>
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <protocol/protocol.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace hosted;

namespace
{

const char *const usage = R"(usage: orvex-run [OPTION...] [fs [COMMAND...] | demo | image PATH...]
  fs            (the default) boot the log service and the coreview server,
                wait until coreview has registered "file_system", then run a
                client session: the default one, or the commands given
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own: hosted
                images (.so) and exact orvex images (.elf), mixed as wished
options:
  --trace[=FILTER]    print every kernel call (to standard error): when it
                      blocks and when it completes, arguments and messages
                      decoded. FILTER is a comma-separated list of
                      process=NAME|ID, thread=NAME|ID, call=NAME, mailbox=ID;
                      terms of one kind widen, of different kinds narrow
  --trace-file PATH   trace, to PATH instead (the summary too)
  --trace-summary     at the end, count calls, errors and virtual time per call
  --timeline PATH     write a timeline of the run in Chrome's Trace Event
                      format (open it in Perfetto or chrome://tracing)
  --seed N            explore: switch threads at random kernel calls, chosen by
                      N (a decimal or 0x-prefixed hexadecimal unsigned 64-bit
                      number)
  --schedule FILE     replay the forced switches of a schedule file, under the
                      seed and rules it names (and its command, when none is
                      given); where the program no longer makes a recorded
                      choice, say so and go on under the seed
  --schedule-out FILE write the seeded run's schedule to FILE
  --shrink FILE       for a seeded run that fails: find a schedule with few
                      forced switches that still fails, write it to FILE, say
                      its switches in words and replay it
  --fault RULE        a kernel call answers a failure instead of being carried
                      out; RULE is CALL[#N][+][@PROCESS]=RESULT[,from=K][,for=MS]:
                      the N-th (default first) CALL (* for any) of process id
                      PROCESS (default any), with + every later one too,
                      answers RESULT (MAILBOX_FULL, OUT_OF_MEMORY, ...),
                      counted from the run's K-th call, for MS virtual ms
  --memory-spell K,MS[@PROCESS]
                      every page allocation from the run's K-th kernel call on
                      answers OUT_OF_MEMORY for MS virtual milliseconds
  --call-limit N      stop the run after N kernel calls (default 1000000; 0: none)
  --time-limit S      stop the run after S seconds of wall-clock time
                      (default 30; 0: none)
  --rule NAME=off|on  switch one of the real kernel's rules (below) off or on
  --lenient           every rule off: the kinder kernel of older tests
  --no-log            do not start the log service
  --coreview PATH     the coreview image of the main job: by default the hosted
                      one; build/orvex/images/coreview.elf runs the exact image
  --help              this text
rules of a real kernel, each on unless switched off (--rule NAME=off); the
seeded ones are the seed's choices and act only in a seeded run:
  teardown            a process whose last thread ends loses what it owned: its
                      mailboxes (their waiters find them unavailable), its
                      services, an image's pages
  id-reuse (seeded)   a freed mailbox or thread id may be handed out again
  send-full (seeded)  a blocking send to a full mailbox may fail at once with
                      MAILBOX_FULL
  time-skew (seeded)  the clock may move on to a wake-up at most 10 ms away
                      while threads could still run
exit status: 0 the run went as expected; 1 a program could not do its work
(coreview did not start, a service it needs was missing, the session could not
reach the server); 2 the arguments were wrong or an image is bad, nothing was
run; 3 a limit stopped the run; 4 the run ended in a deadlock: threads wait
for what no thread can ever give (a server waiting for its next client is
none); 70 a program faulted; 71 the hosted kernel itself faulted (a crash or
an abort in its own code, a sanitizer's error).
)";

enum : int {
    EXIT_RUN_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_LIMIT = 3,
    EXIT_DEADLOCK = 4,
};

constexpr u64 CALL_LIMIT_DEFAULT = 1'000'000;
constexpr u64 TIME_LIMIT_DEFAULT = 30; // seconds
// After the time limit, how long a program may take to reach its next kernel
// call before the runner gives up waiting and reports without the kernel.
constexpr u64 TIME_LIMIT_GRACE = 1;

// Which calls the trace prints: within one kind any term, across kinds all.
struct trace_filter_type {
    std::vector<std::string> process;
    std::vector<std::string> thread;
    std::vector<u32> call;
    std::vector<u32> mailbox;
};

// The real kernel's rules that the runner keeps by default. A seeded rule is
// one of the seed's choices, and so acts only in a seeded run.
struct rule_type {
    const char *name;
    bool kernel_options_type::*field;
    bool seeded;
};

constexpr rule_type RULES[] = {
    {"teardown", &kernel_options_type::process_teardown, false},
    {"id-reuse", &kernel_options_type::id_reuse, true},
    {"send-full", &kernel_options_type::send_full, true},
    {"time-skew", &kernel_options_type::time_skew, true},
};

struct options_type {
    kernel_options_type kernel{.trace_decoder = &protocol_trace_decoder};
    bool rules[std::size(RULES)] = {true, true, true, true};
    bool log = true;
    std::string coreview; // empty: the hosted image
    std::string mode = "fs";
    std::vector<std::string> words; // after the mode
    bool trace_filtered = false;
    trace_filter_type trace_filter;
    std::string trace_file;
    bool trace_summary = false;
    std::string timeline;
    u64 time_limit = TIME_LIMIT_DEFAULT;
    schedule_options_type schedule;
};

// A decimal or 0x-prefixed hexadecimal u64, and nothing else.
std::optional<u64> seed_parse(const std::string &text)
{
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *begin = text.c_str() + (hexadecimal ? 2 : 0);
    const char *end = text.c_str() + text.size();
    u64 value = 0;
    std::from_chars_result parsed = std::from_chars(begin, end, value, hexadecimal ? 16 : 10);
    if (begin == end || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

void usage_error(const std::string &problem)
{
    fprintf(stderr, "orvex-run: %s\nTry 'orvex-run --help'.\n", problem.c_str());
}

std::optional<u32> call_number(std::string name)
{
    for (char &character : name) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (name == kernel_call_name(row.number)) {
            return row.number;
        }
    }
    return std::nullopt;
}

std::string call_names()
{
    std::string names;
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        names += (names.empty() ? "" : " ") + std::string(kernel_call_name(row.number));
    }
    return names;
}

bool trace_filter_parse(const std::string &text, trace_filter_type *filter)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(',', start), text.size());
        std::string term = text.substr(start, end - start);
        start = end + 1;
        size_t equals = term.find('=');
        std::string kind = term.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : term.substr(equals + 1);
        if (equals == std::string::npos || value.empty()) {
            usage_error("--trace: \"" + term + "\" is not KIND=VALUE");
            return false;
        }
        if (kind == "process") {
            filter->process.push_back(value);
        } else if (kind == "thread") {
            filter->thread.push_back(value);
        } else if (kind == "call") {
            std::optional<u32> number = call_number(value);
            if (!number) {
                usage_error("--trace: no call \"" + value + "\"; the calls are " + call_names());
                return false;
            }
            filter->call.push_back(*number);
        } else if (kind == "mailbox") {
            std::optional<u64> mailbox = seed_parse(value);
            if (!mailbox || *mailbox > 0xFFFFFFFF) {
                usage_error("--trace: mailbox takes a number, not \"" + value + "\"");
                return false;
            }
            filter->mailbox.push_back(static_cast<u32>(*mailbox));
        } else {
            usage_error("--trace: unknown filter \"" + kind +
                        "\" (process, thread, call or mailbox)");
            return false;
        }
    }
    return true;
}

bool number_option(int count, char **argument, int *index, u64 *value)
{
    std::string name = argument[*index];
    if (*index + 1 == count) {
        usage_error(name + " needs a number");
        return false;
    }
    std::optional<u64> parsed = seed_parse(argument[++*index]);
    if (!parsed) {
        usage_error(name + " takes a decimal or 0x-prefixed number, not \"" + argument[*index] +
                    "\"");
        return false;
    }
    *value = *parsed;
    return true;
}

bool path_option(int count, char **argument, int *index, std::string *value)
{
    std::string name = argument[*index];
    if (*index + 1 == count || argument[*index + 1][0] == '\0') {
        usage_error(name + " needs a PATH");
        return false;
    }
    *value = argument[++*index];
    return true;
}

std::string rule_names()
{
    std::string names;
    for (const rule_type &rule : RULES) {
        names += (names.empty() ? "" : ", ") + std::string(rule.name);
    }
    return names;
}

// NAME=off or NAME=on.
bool rule_parse(const std::string &text, options_type *options)
{
    size_t equals = text.find('=');
    std::string state = equals == std::string::npos ? "" : text.substr(equals + 1);
    if (state != "off" && state != "on") {
        return false;
    }
    for (size_t rule = 0; rule < std::size(RULES); rule++) {
        if (text.compare(0, equals, RULES[rule].name) == 0 &&
            std::strlen(RULES[rule].name) == equals) {
            options->rules[rule] = state == "on";
            return true;
        }
    }
    return false;
}

// Options may come anywhere; `--` ends them.
bool options_parse(int count, char **argument, options_type *options, bool *help)
{
    options->kernel.call_limit = CALL_LIMIT_DEFAULT;
    std::vector<std::string> words;
    bool options_end = false;
    for (int index = 1; index < count; index++) {
        std::string word = argument[index];
        if (options_end || word.size() < 2 || word[0] != '-') {
            words.push_back(word);
        } else if (word == "--") {
            options_end = true;
        } else if (word == "--help" || word == "-h") {
            *help = true;
            return true;
        } else if (word == "--trace") {
            options->kernel.trace_print = true;
        } else if (word.rfind("--trace=", 0) == 0) {
            options->kernel.trace_print = true;
            options->trace_filtered = true;
            if (!trace_filter_parse(word.substr(8), &options->trace_filter)) {
                return false;
            }
        } else if (word == "--trace-file") {
            options->kernel.trace_print = true;
            if (!path_option(count, argument, &index, &options->trace_file)) {
                return false;
            }
        } else if (word == "--trace-summary") {
            options->trace_summary = true;
        } else if (word == "--timeline") {
            if (!path_option(count, argument, &index, &options->timeline)) {
                return false;
            }
        } else if (word == "--call-limit") {
            if (!number_option(count, argument, &index, &options->kernel.call_limit)) {
                return false;
            }
        } else if (word == "--time-limit") {
            if (!number_option(count, argument, &index, &options->time_limit)) {
                return false;
            }
        } else if (word == "--rule") {
            if (index + 1 == count || !rule_parse(argument[index + 1], options)) {
                usage_error("--rule takes NAME=off or NAME=on; the rules are " + rule_names());
                return false;
            }
            index++;
        } else if (word == "--lenient") {
            std::fill(std::begin(options->rules), std::end(options->rules), false);
        } else if (word == "--no-log") {
            options->log = false;
        } else if (word == "--coreview") {
            if (!path_option(count, argument, &index, &options->coreview)) {
                return false;
            }
        } else if (int taken = schedule_option_parse(count, argument, &index, &options->schedule)) {
            if (taken < 0) {
                return false;
            }
        } else if (word == "--seed") {
            if (index + 1 == count) {
                usage_error("--seed needs a number");
                return false;
            }
            std::optional<u64> seed = seed_parse(argument[++index]);
            if (!seed) {
                usage_error(std::string("--seed takes a decimal or 0x-prefixed hexadecimal "
                                        "unsigned 64-bit number, not \"") +
                            argument[index] + "\"");
                return false;
            }
            options->kernel.explore = true;
            options->kernel.seed = *seed;
        } else {
            usage_error("unknown option " + word);
            return false;
        }
    }
    for (size_t rule = 0; rule < std::size(RULES); rule++) {
        options->kernel.*RULES[rule].field =
            options->rules[rule] && (!RULES[rule].seeded || options->kernel.explore);
    }
    if (!schedule_options_check(&options->schedule, &options->kernel, &words)) {
        return false;
    }
    if (!words.empty()) {
        options->mode = words[0];
        options->words.assign(words.begin() + 1, words.end());
    }
    return true;
}

// An installed runner's images lie beside it (PREFIX/bin/orvex-run and
// PREFIX/lib/orvex/images); one in its build tree takes its build's.
std::string image_path(const std::string &name)
{
    constexpr std::string_view INSTALLED = "/bin/orvex-run";
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    std::string runner(self, length > 0 ? size_t(length) : 0);
    if (runner.ends_with(INSTALLED)) {
        std::string installed = runner.substr(0, runner.size() - INSTALLED.size()) +
                                "/lib/orvex/images/" + name + ".so";
        if (access(installed.c_str(), R_OK) == 0) {
            return installed;
        }
    }
    return std::string(ORVEX_IMAGE_DIRECTORY) + "/" + name + ".so";
}

// Why `path` is no program image, or empty when it may be one. The
// loader's own errors name a copy of the file, so the common mistakes are
// found here, by the name the user gave.
std::string image_problem(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return path + ": " + strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return path + ": is a directory, not a program image";
    }
    if (!S_ISREG(status.st_mode)) {
        return path + ": is not a regular file (a device, a pipe or a socket)";
    }
    Elf32_Ehdr first{};
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return path + ": " + strerror(errno);
    }
    ssize_t count = read(descriptor, &first, sizeof first);
    close(descriptor);
    elf_identity_type identity = elf_identify(&first, count > 0 ? size_t(count) : 0);
    const Elf32_Ehdr &header = identity.header;
    if (count < EI_NIDENT || !identity.magic) {
        return path + ": not an ELF file";
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32) {
        return path + ": a 64-bit ELF file; orvex images are 32-bit";
    }
    if (!identity.complete) {
        return path + ": truncated: " + std::to_string(count) + " bytes, fewer than an ELF header";
    }
    if (header.e_machine != EM_386) {
        return path + ": an ELF file for another machine; orvex images are i386";
    }
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC) {
        return path + ": an ELF file that is no program image (neither executable nor shared)";
    }
    std::string problem = hosted::image_problem(path);
    return problem.empty() ? "" : path + ": " + problem;
}

bool images_check(const std::vector<std::string> &paths)
{
    bool good = true;
    for (const std::string &path : paths) {
        std::string problem = image_problem(path);
        if (!problem.empty()) {
            fprintf(stderr, "orvex-run: %s\n", problem.c_str());
            good = false;
        }
    }
    return good;
}

void console_print(const kernel_type &kernel)
{
    for (const console_line_type &line : kernel.console()) {
        process_information_type process = kernel.process_information(line.process);
        printf("%8llu ms  %-10s %s\n", static_cast<unsigned long long>(line.time),
               process.name.c_str(), line.text.c_str());
    }
}

// What the runner gathers from the trace as the run goes: every service
// lookup, the summary, the timeline.
struct observer_type {
    struct call_count_type {
        u64 calls = 0;
        u64 errors = 0;
        u64 blocked = 0;
        u64 waited = 0; // virtual milliseconds blocked or asleep
    };
    // By process, each service name looked up and whether it was ever found.
    std::map<process_id_type, std::map<std::string, bool>> lookups;
    std::map<u32, call_count_type> summary;
    std::optional<timeline_type> timeline;
};

bool name_or_id(const std::vector<std::string> &terms, u32 id, const std::string &name)
{
    for (const std::string &term : terms) {
        if (term == name || term == std::to_string(id)) {
            return true;
        }
    }
    return false;
}

bool trace_accept(const trace_filter_type &filter, const kernel_type &kernel,
                  const trace_entry_type &entry)
{
    if (!filter.call.empty() &&
        std::find(filter.call.begin(), filter.call.end(), entry.number) == filter.call.end()) {
        return false;
    }
    if (!filter.mailbox.empty()) {
        bool on_mailbox = entry.number == SYSTEM_CALL_MAILBOX_SEND ||
                          entry.number == SYSTEM_CALL_MAILBOX_RECEIVE ||
                          entry.number == SYSTEM_CALL_MAILBOX_DESTROY;
        if (!on_mailbox || std::find(filter.mailbox.begin(), filter.mailbox.end(),
                                     entry.argument[0]) == filter.mailbox.end()) {
            return false;
        }
    }
    if (filter.process.empty() && filter.thread.empty()) {
        return true;
    }
    process_information_type process = kernel.process_information(entry.process);
    if (!filter.process.empty() && !name_or_id(filter.process, entry.process, process.name)) {
        return false;
    }
    if (!filter.thread.empty()) {
        std::string name;
        for (const thread_information_type &thread : process.threads) {
            name = thread.thread == entry.thread ? thread.name : name;
        }
        return name_or_id(filter.thread, entry.thread, name);
    }
    return true;
}

void observe(observer_type &observer, const options_type &options, const kernel_type &kernel,
             const trace_entry_type &entry)
{
    if (observer.timeline) {
        observer.timeline->observe(kernel, entry);
    }
    if (entry.event != trace_event_type::COMPLETED) {
        return;
    }
    if (entry.number == SYSTEM_CALL_SERVICE_GET) {
        bool found =
            entry.result == ORVEX_RETURN_SUCCESS || entry.result == ORVEX_RETURN_TOO_MANY_SERVICES;
        bool &any = observer.lookups[entry.process][entry.text];
        any = any || found;
    }
    if (!options.trace_summary ||
        (options.trace_filtered && !trace_accept(options.trace_filter, kernel, entry))) {
        return;
    }
    observer_type::call_count_type &count = observer.summary[entry.number];
    count.calls++;
    count.errors += entry.result != ORVEX_RETURN_SUCCESS &&
                    entry.result != ORVEX_RETURN_THREAD_NEW &&
                    entry.result != ORVEX_RETURN_THREAD_OLD;
    count.blocked += entry.blocked;
    count.waited += entry.time - entry.start_time;
    if (entry.number == SYSTEM_CALL_THREAD_CONTROL && entry.argument[1] == THREAD_SLEEP &&
        entry.result == ORVEX_RETURN_SUCCESS) {
        count.waited += entry.argument[2];
    }
}

void summary_print(const observer_type &observer, FILE *output)
{
    fprintf(output, "\nTrace summary (virtual time):\n%10s %8s %8s %10s  %s\n", "calls", "errors",
            "blocked", "waited ms", "call");
    observer_type::call_count_type total;
    std::vector<std::pair<u32, observer_type::call_count_type>> rows(observer.summary.begin(),
                                                                     observer.summary.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.second.calls > b.second.calls; });
    for (const auto &[number, count] : rows) {
        fprintf(output, "%10llu %8llu %8llu %10llu  %s\n",
                static_cast<unsigned long long>(count.calls),
                static_cast<unsigned long long>(count.errors),
                static_cast<unsigned long long>(count.blocked),
                static_cast<unsigned long long>(count.waited), kernel_call_name(number));
        total.calls += count.calls;
        total.errors += count.errors;
        total.blocked += count.blocked;
        total.waited += count.waited;
    }
    fprintf(output, "%10llu %8llu %8llu %10llu  total\n",
            static_cast<unsigned long long>(total.calls),
            static_cast<unsigned long long>(total.errors),
            static_cast<unsigned long long>(total.blocked),
            static_cast<unsigned long long>(total.waited));
}

// A process that ended after looking for a service in vain could not do its
// work; each is named, and the run fails.
bool processes_check(const kernel_type &kernel, const observer_type &observer,
                     const std::vector<process_id_type> &processes)
{
    bool good = true;
    for (process_id_type id : processes) {
        process_information_type process = kernel.process_information(id);
        bool alive = false;
        for (const thread_information_type &thread : process.threads) {
            alive = alive || thread.alive;
        }
        auto lookups = observer.lookups.find(id);
        if (alive || lookups == observer.lookups.end()) {
            continue;
        }
        for (const auto &[name, found] : lookups->second) {
            if (!found) {
                fprintf(stderr,
                        "orvex-run: process %u \"%s\" ended after looking up the service "
                        "\"%s\", which no process offers\n",
                        id, process.name.c_str(), name.c_str());
                good = false;
            }
        }
    }
    return good;
}

std::string words_join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

void file_system_banner(const std::vector<std::string> &commands, const std::string &coreview)
{
    printf("coreview, the orvex file-system server, on the hosted kernel.\n");
    if (!coreview.empty()) {
        printf("coreview runs from the image %s.\n", coreview.c_str());
    }
    if (commands.empty()) {
        printf("A client connects, mounts, reads a directory (coreview answers with no\n"
               "entries), asks for file information (coreview sends no answer) and tries\n"
               "requests that coreview does not support.\n");
    } else {
        printf("A client connects and sends, on one connection: %s\n",
               words_join(commands).c_str());
    }
    printf("Times are the hosted kernel's virtual time: sleeping and waiting take none.\n\n");
}

// A run that a limit or a stop ended is reported with the thread that was
// running and its last calls; the status says so.
int limit_status(const kernel_type &kernel, const run_result_type &result,
                 const options_type &options)
{
    if (result.end != run_end_type::CALL_LIMIT && result.end != run_end_type::STOPPED) {
        return 0;
    }
    if (result.end == run_end_type::CALL_LIMIT) {
        fprintf(stderr,
                "orvex-run: the call limit of %llu kernel calls was reached (--call-limit)\n",
                static_cast<unsigned long long>(options.kernel.call_limit));
    } else {
        fprintf(stderr, "orvex-run: the time limit of %llu s was reached (--time-limit)\n",
                static_cast<unsigned long long>(options.time_limit));
    }
    fprintf(stderr, "  running: %s\n  its last kernel calls:\n",
            kernel.thread_describe(result.stopped_thread).c_str());
    for (const trace_entry_type &entry : kernel.thread_recent_calls(result.stopped_thread)) {
        fprintf(stderr, "    %s\n", kernel.trace_format(entry).c_str());
    }
    return EXIT_LIMIT;
}

// A run that ended idle with threads that wait for ever is reported with
// each of them and why nothing can wake it; the status says so.
int deadlock_status(const run_result_type &result)
{
    size_t count = result.deadlocked();
    if (count == 0) {
        return 0;
    }
    fprintf(stderr, "orvex-run: deadlock: %zu thread%s wait%s for what no thread can ever give\n",
            count, count == 1 ? "" : "s", count == 1 ? "s" : "");
    for (const blocked_thread_type &thread : result.blocked) {
        if (!thread.deadlock.empty()) {
            fprintf(stderr, "  process %u \"%s\", thread %u \"%s\": %s; %s\n", thread.process,
                    thread.process_name.c_str(), thread.thread, thread.thread_name.c_str(),
                    thread.waiting_for.c_str(), thread.deadlock.c_str());
        }
    }
    return EXIT_DEADLOCK;
}

int images_run(kernel_type &kernel, const options_type &options, const observer_type &observer,
               const std::vector<std::string> &paths)
{
    std::vector<process_id_type> processes;
    for (const std::string &path : paths) {
        process_id_type process = kernel.process_start_image(path);
        if (process == 0) {
            return EXIT_RUN_FAILED;
        }
        processes.push_back(process);
    }
    run_result_type result = kernel.run();
    printf("Console (virtual time):\n");
    console_print(kernel);
    printf("%s", kernel.run_result_format(result).c_str());
    fflush(stdout);
    if (int status = limit_status(kernel, result, options)) {
        return status;
    }
    if (int status = deadlock_status(result)) {
        return status;
    }
    return processes_check(kernel, observer, processes) ? 0 : EXIT_RUN_FAILED;
}

// The main job: the log service and coreview come up as they would on orvex,
// with coreview a child that its parent waits for; then a client session.
int file_system_run(kernel_type &kernel, const options_type &options,
                    const std::vector<std::string> &commands)
{
    int status = 0;
    kernel.process_start("runner", [&] {
        kernel_type *self = kernel_type::current();
        if (options.log) {
            self->process_start_image(image_path("log"));
        }
        process_id_type server = self->process_start_image(
            options.coreview.empty() ? image_path("coreview") : options.coreview,
            self->current_process());
        std::cout << "runner: started coreview (process " << server
                  << ") and waits until it releases its parent\n";
        if (!self->child_wait(server)) {
            std::cout << "runner: coreview ended without releasing its parent: it could not start"
                      << (options.log ? "" : " (no log service)") << "\n";
            status = EXIT_RUN_FAILED;
            return;
        }
        std::cout << "runner: coreview released its parent at " << self->time()
                  << " ms: \"file_system\" is registered\n\n";
        status = file_system_session(*self, commands, std::cout);
    });
    run_result_type result = kernel.run();
    printf("\nConsole (virtual time; log service lines and kernel debug prints):\n");
    if (kernel.console().empty()) {
        printf("  (empty: coreview writes to the log only when something fails)\n");
    }
    console_print(kernel);
    printf("\n%s", kernel.run_result_format(result).c_str());
    if (result.end == run_end_type::IDLE && result.deadlocked() == 0) {
        printf("  (servers wait for their next message by design: an idle end is the session's "
               "normal end)\n");
    }
    fflush(stdout);
    if (int limited = limit_status(kernel, result, options)) {
        return limited;
    }
    if (int deadlocked = deadlock_status(result)) {
        return deadlocked;
    }
    return status;
}

// The mode's words are checked before anything boots.
bool mode_check(const options_type &options)
{
    const std::string &mode = options.mode;
    if (mode == "fs") {
        if (!options.coreview.empty() && !images_check({options.coreview})) {
            return false;
        }
        std::string error;
        if (!file_system_session_check(options.words, &error)) {
            usage_error("fs: " + error);
            return false;
        }
        return true;
    }
    if (mode == "demo") {
        if (!options.words.empty()) {
            usage_error("demo takes no arguments, not \"" + words_join(options.words) + "\"");
            return false;
        }
        return true;
    }
    if (mode == "image") {
        if (options.words.empty()) {
            usage_error("image needs at least one PATH");
            return false;
        }
        return images_check(options.words);
    }
    usage_error("unknown command \"" + mode + "\" (fs, demo or image)");
    return false;
}

// The wall-clock limit. At the limit the kernel is asked to stop at the next
// kernel call; a program that makes none within the grace is reported from
// here, with what the kernel knows of the thread that runs.
kernel_type *limited_kernel;
u64 limited_seconds;
volatile sig_atomic_t limit_alarms;

void time_limit_reached(int)
{
    host_signal_type found = host_signal_enter();
    if (limit_alarms == 0) {
        limit_alarms = 1;
        limited_kernel->stop_request();
        alarm(TIME_LIMIT_GRACE);
        host_signal_leave(found);
        return;
    }
    thread_id_type thread = limited_kernel->running_thread();
    fflush(nullptr);
    fprintf(stderr,
            "orvex-run: the time limit of %llu s was reached (--time-limit), and the running "
            "program made no kernel call for %llu s more\n  running: %s\n  its last kernel "
            "calls:\n",
            static_cast<unsigned long long>(limited_seconds),
            static_cast<unsigned long long>(TIME_LIMIT_GRACE),
            limited_kernel->thread_describe(thread).c_str());
    for (const trace_entry_type &entry : limited_kernel->thread_recent_calls(thread)) {
        fprintf(stderr, "    %s\n", limited_kernel->trace_format(entry).c_str());
    }
    fflush(nullptr);
    _exit(EXIT_LIMIT);
}

void time_limit_set(kernel_type &kernel, u64 seconds)
{
    if (seconds == 0) {
        return;
    }
    limited_kernel = &kernel;
    limited_seconds = seconds;
    signal(SIGALRM, time_limit_reached);
    alarm(static_cast<unsigned>(std::min<u64>(seconds, 0xFFFFFFFF)));
}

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
        summary_print(observer, trace_output);
    }
    if (timeline_output != nullptr) {
        fputs(observer.timeline->json(kernel).c_str(), timeline_output);
        fclose(timeline_output);
    }
    fflush(nullptr);
}

} // namespace

int main(int count, char **argument)
{
    options_type options;
    bool help = false;
    if (!options_parse(count, argument, &options, &help)) {
        return EXIT_USAGE;
    }
    if (help) {
        fputs(usage, stdout);
        printf("session commands (fs):\n%s", file_system_session_usage);
        return 0;
    }
    if (!mode_check(options)) {
        return EXIT_USAGE;
    }
    if (int status = schedule_shrink_main(count, argument, options.schedule); status >= 0) {
        return status;
    }
    FILE *trace_output = stderr;
    if (!options.trace_file.empty() &&
        (trace_output = output_open(options.trace_file, "the trace")) == nullptr) {
        return EXIT_USAGE;
    }
    FILE *timeline_output = nullptr;
    if (!options.timeline.empty() &&
        (timeline_output = output_open(options.timeline, "the timeline")) == nullptr) {
        return EXIT_USAGE;
    }
    if (options.kernel.explore) {
        printf("seed %llu (0x%llx): threads switch at kernel calls chosen by it\n",
               static_cast<unsigned long long>(options.kernel.seed),
               static_cast<unsigned long long>(options.kernel.seed));
    }

    // Memory stays bounded however long the run: the trace is printed or
    // observed, never kept whole.
    observer_type observer;
    if (timeline_output != nullptr) {
        observer.timeline.emplace();
    }
    kernel_type *kernel_pointer = nullptr;
    options.kernel.trace_keep = false;
    options.kernel.ids_from_messages = true;
    options.kernel.trace_output = trace_output;
    options.kernel.trace_observer = [&](const trace_entry_type &entry) {
        observe(observer, options, *kernel_pointer, entry);
    };
    if (options.trace_filtered) {
        options.kernel.trace_filter = [&](const trace_entry_type &entry) {
            return trace_accept(options.trace_filter, *kernel_pointer, entry);
        };
    }
    // A faulting program ends the host process, but the run up to the fault
    // is what its developer wants to see.
    options.kernel.fault_observer = [&] {
        gathered_write(observer, options, *kernel_pointer, trace_output, timeline_output);
        schedule_run_end(*kernel_pointer, options.schedule);
    };
    kernel_type kernel(options.kernel);
    kernel_pointer = &kernel;
    schedule_run_begin(kernel, options.schedule);
    time_limit_set(kernel, options.time_limit);

    int status;
    if (options.mode == "fs") {
        file_system_banner(options.words, options.coreview);
        status = file_system_run(kernel, options, options.words);
    } else if (options.mode == "demo") {
        printf("The demo program on the hosted orvex kernel: its main thread creates two\n"
               "workers fork-like; all three sleep in virtual time and end on their own.\n\n");
        status = images_run(kernel, options, observer, {image_path("demo")});
    } else {
        status = images_run(kernel, options, observer, options.words);
    }
    alarm(0);
    gathered_write(observer, options, kernel, trace_output, timeline_output);
    schedule_run_end(kernel, options.schedule);
    return status;
}
