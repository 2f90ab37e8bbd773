// Reading orvex-run's command line: the command and its words, the options
// of a run and of an exploration, and the checks of paths and session
// commands that come before anything boots.
#include "options.h"

#include "file_system_session.h"

#include <kernel/host/elf.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace hosted
{

namespace
{

const char *const usage = R"(usage: orvex-run [OPTION...] [fs [COMMAND...] | demo | image PATH...]
       orvex-run explore [OPTION...] [fs [COMMAND...] | image PATH...]
       orvex-run merge FILE...
  fs            (the default) boot the log service and the coreview server,
                wait until coreview has registered "file_system", then run a
                client session: the default one, or the commands given
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own: hosted
                images (.so) and exact orvex images (.elf), mixed as wished
  explore       many seeded runs of fs or image, each judged; a report of the
                runs that failed, grouped, each group with a command that
                replays its smallest seed alone
  merge FILE..  the report and JSON of an exploration from its shards' JSON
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
  --seed N            switch threads at random kernel calls after the boot,
                      chosen by N (a decimal or 0x-prefixed hexadecimal
                      unsigned 64-bit number); explore: the first seed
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
  --far-calls HOW     an exact image's kernel calls: trap (each one a fault the
                      kernel catches) or rewrite (each call site, after its
                      first trap, a near call into the kernel: the same calls,
                      faster); the default: trap, and rewrite in explore
  --no-log            do not start the log service
  --coreview PATH     the coreview image of the main job: by default the hosted
                      one; build/orvex/images/coreview.elf runs the exact image
  --help              this text
explore options:
  --runs N            N seeds from --seed (default 0) upward (default 100)
  --seeds A..B        the seeds A to B, both included
  --jobs J            J worker processes (default: the processors this process
                      may use)
  --shard K/N         only the K-th of N shares of the seeds (K from 1), for
                      running one exploration on many machines (see merge)
  --json PATH         write the results as JSON
  --junit PATH        write the results as JUnit XML
  --exhaustive        every schedule with at most K forced switches (below) in
                      place of seeds, in order of K, with a reduction that skips
                      orders of independent calls; reports per K how many ran
                      and whether that K was complete
  --preemptions K     the most forced switches (default 1; implies --exhaustive)
  --no-reduction      every schedule, without the reduction
  --state FILE        resume from FILE when it exists; write it at the end, so
                      that a run cut by a limit goes on where it stopped
  --max-schedules N   stop after about N schedules
  --max-time S        stop after S seconds
  --schedules DIR     where each group's smallest seed, shrunk (--shrink), has
                      its schedule written (default orvex-run-schedules)
  --no-shrink         leave the failing runs unshrunk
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
checks: a program says what it checked in TAP lines on the console, each a
line of its own: "ok N - what", "not ok N - what" (a failure, unless it ends
with "# TODO"), a plan "1..N" (fewer or more results fail) or "Bail out!".
exit status: 0 the run went as expected; 1 a program could not do its work
(coreview did not start, a service it needs was missing, the session could not
reach the server); 2 the arguments were wrong or an image is bad, nothing was
run; 3 a limit stopped the run; 4 the run ended in a deadlock: threads wait
for what no thread can ever give (a server waiting for its next client is
none); 5 a check failed (a program said "not ok", or the session got other
answers than it was owed); 70 a program faulted; 71 the hosted kernel itself
faulted (a crash or an abort in its own code, a sanitizer's error). explore
and merge: 0 when no run failed, 1 when one did, 2 for wrong arguments.
)";

// A seeded rule is one of the seed's choices, and so acts only in a seeded
// run.
struct rule_type {
    const char *name;
    bool kernel_options_type::*field;
    bool seeded;
};

constexpr rule_type RULES[RULE_COUNT] = {
    {"teardown", &kernel_options_type::process_teardown, false},
    {"id-reuse", &kernel_options_type::id_reuse, true},
    {"send-full", &kernel_options_type::send_full, true},
    {"time-skew", &kernel_options_type::time_skew, true},
};

constexpr u64 CALL_LIMIT_DEFAULT = 1'000'000;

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
            std::optional<u64> mailbox = number_parse(value);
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
    for (size_t rule = 0; rule < RULE_COUNT; rule++) {
        if (text.substr(0, equals) == RULES[rule].name) {
            options->rules[rule] = state == "on";
            return true;
        }
    }
    return false;
}

// A..B, or K/N with 1 <= K <= N.
bool pair_parse(const std::string &text, const char *separator, u64 *first, u64 *second)
{
    size_t at = text.find(separator);
    if (at == std::string::npos) {
        return false;
    }
    std::optional<u64> a = number_parse(text.substr(0, at));
    std::optional<u64> b = number_parse(text.substr(at + std::strlen(separator)));
    if (!a || !b) {
        return false;
    }
    *first = *a;
    *second = *b;
    return true;
}

// Options that take a value: the value, or a mistake named.
struct value_reader_type {
    int count;
    char **argument;
    int *index;

    const char *next(const char *needs)
    {
        std::string name = argument[*index];
        if (*index + 1 == count) {
            usage_error(name + " needs " + needs);
            return nullptr;
        }
        return argument[++*index];
    }

    bool number(u64 *value)
    {
        std::string name = argument[*index];
        const char *text = next("a number");
        std::optional<u64> parsed = text ? number_parse(text) : std::nullopt;
        if (text != nullptr && !parsed) {
            usage_error(name + " takes a decimal or 0x-prefixed number, not \"" + text + "\"");
        }
        *value = parsed.value_or(0);
        return parsed.has_value();
    }

    bool path(std::string *value)
    {
        std::string name = argument[*index];
        if (*index + 1 == count || argument[*index + 1][0] == '\0') {
            usage_error(name + " needs a PATH");
            return false;
        }
        *value = argument[++*index];
        return true;
    }
};

// What an option handler made of a word.
enum class taken_type { NOT_MINE, TAKEN, MISTAKE };

taken_type taken(bool good)
{
    return good ? taken_type::TAKEN : taken_type::MISTAKE;
}

// The options of --exhaustive, which each say so.
bool exhaustive_option_read(const std::string &word, value_reader_type &reader,
                            explore_options_type *explore)
{
    if (word == "--exhaustive" || word == "--no-reduction") {
        explore->exhaustive = true;
        explore->reduce = explore->reduce && word == "--exhaustive";
        return true;
    }
    explore->exhaustive = true;
    if (word == "--preemptions") {
        if (!reader.number(&explore->preemptions)) {
            return false;
        }
        if (explore->preemptions > 16) {
            usage_error("--preemptions takes 0 to 16 forced switches");
            return false;
        }
        return true;
    }
    if (word == "--state") {
        return reader.path(&explore->state);
    }
    if (word == "--max-schedules") {
        return reader.number(&explore->schedules_most);
    }
    return reader.number(&explore->seconds_most);
}

bool explore_option_read(const std::string &word, value_reader_type &reader,
                         explore_options_type *explore)
{
    if (word == "--runs") {
        explore->runs_given = true;
        return reader.number(&explore->count);
    }
    if (word == "--seeds") {
        const char *text = reader.next("A..B");
        u64 last = 0;
        if (text == nullptr) {
            return false;
        }
        if (!pair_parse(text, "..", &explore->first, &last) || last < explore->first ||
            last - explore->first == UINT64_MAX) {
            usage_error(std::string("--seeds takes A..B, two seeds with A <= B, not \"") + text +
                        "\"");
            return false;
        }
        explore->seeds_given = true;
        explore->count = last - explore->first + 1;
        return true;
    }
    if (word == "--jobs") {
        u64 jobs = 0;
        if (!reader.number(&jobs)) {
            return false;
        }
        if (jobs == 0 || jobs > 4096) {
            usage_error("--jobs takes 1 to 4096 worker processes");
            return false;
        }
        explore->jobs = static_cast<unsigned>(jobs);
        return true;
    }
    if (word == "--shard") {
        const char *text = reader.next("K/N");
        if (text == nullptr) {
            return false;
        }
        u64 index = 0;
        if (!pair_parse(text, "/", &index, &explore->shard_count) || index == 0 ||
            index > explore->shard_count) {
            usage_error(std::string("--shard takes K/N with 1 <= K <= N, not \"") + text + "\"");
            return false;
        }
        explore->shard_index = index - 1;
        return true;
    }
    if (word == "--json") {
        return reader.path(&explore->json);
    }
    if (word == "--schedules") {
        return reader.path(&explore->schedules);
    }
    if (word == "--no-shrink") {
        explore->shrink = false;
        return true;
    }
    if (word == "--junit") {
        return reader.path(&explore->junit);
    }
    return exhaustive_option_read(word, reader, explore);
}

// The options of an exploration.
taken_type explore_option(const std::string &word, value_reader_type &reader,
                          explore_options_type *explore)
{
    for (const char *name : {"--runs", "--seeds", "--jobs", "--shard", "--json", "--junit",
                             "--schedules", "--no-shrink", "--exhaustive", "--preemptions",
                             "--no-reduction", "--state", "--max-schedules", "--max-time"}) {
        if (word == name) {
            return taken(explore_option_read(word, reader, explore));
        }
    }
    return taken_type::NOT_MINE;
}

// The options of a run; false after naming a mistake.
bool run_option_read(const std::string &word, value_reader_type &reader, options_type *options)
{
    if (word == "--trace") {
        options->kernel.trace_print = true;
    } else if (word.rfind("--trace=", 0) == 0) {
        options->kernel.trace_print = true;
        options->trace_filtered = true;
        return trace_filter_parse(word.substr(8), &options->trace_filter);
    } else if (word == "--trace-file") {
        options->kernel.trace_print = true;
        return reader.path(&options->trace_file);
    } else if (word == "--trace-summary") {
        options->trace_summary = true;
    } else if (word == "--timeline") {
        return reader.path(&options->timeline);
    } else if (word == "--call-limit") {
        return reader.number(&options->kernel.call_limit);
    } else if (word == "--time-limit") {
        return reader.number(&options->time_limit);
    } else if (word == "--no-log") {
        options->log = false;
    } else if (word == "--coreview") {
        return reader.path(&options->coreview);
    } else if (word == "--rule") {
        const char *text = reader.next("NAME=off or NAME=on");
        if (text == nullptr || !rule_parse(text, options)) {
            usage_error("--rule takes NAME=off or NAME=on; the rules are " + rule_names());
            return false;
        }
    } else if (word == "--lenient") {
        std::fill(std::begin(options->rules), std::end(options->rules), false);
    } else if (word == "--far-calls") {
        const char *text = reader.next("trap or rewrite");
        if (text == nullptr || (std::strcmp(text, "trap") != 0 && std::strcmp(text, "rewrite"))) {
            usage_error("--far-calls takes trap or rewrite");
            return false;
        }
        options->far_call_rewrite = std::strcmp(text, "rewrite") == 0;
    } else if (word == "--seed") {
        const char *text = reader.next("a number");
        std::optional<u64> seed = text ? number_parse(text) : std::nullopt;
        if (text != nullptr && !seed) {
            usage_error(std::string("--seed takes a decimal or 0x-prefixed hexadecimal "
                                    "unsigned 64-bit number, not \"") +
                        text + "\"");
        }
        options->seeded = seed.has_value();
        options->kernel.seed = seed.value_or(0);
        return seed.has_value();
    }
    return true;
}

taken_type run_option(const std::string &word, value_reader_type &reader, options_type *options)
{
    for (const char *name : {"--trace", "--trace-file", "--trace-summary", "--timeline",
                             "--call-limit", "--time-limit", "--no-log", "--coreview", "--rule",
                             "--lenient", "--far-calls", "--seed"}) {
        if (word == name) {
            return taken(run_option_read(word, reader, options));
        }
    }
    if (word.rfind("--trace=", 0) == 0) {
        return taken(run_option_read(word, reader, options));
    }
    return taken_type::NOT_MINE;
}

// What explore cannot do, and what only explore can.
bool options_fit(const options_type &options, const std::vector<std::string> &explore_words)
{
    if (!options.explore.on) {
        for (const std::string &word : explore_words) {
            if (options.mode != "merge" || (word != "--json" && word != "--junit")) {
                usage_error(word + " is an option of explore");
                return false;
            }
        }
        return true;
    }
    if (options.kernel.trace_print || options.trace_summary || !options.timeline.empty()) {
        usage_error("explore does not trace; replay one seed with --seed N to trace it");
        return false;
    }
    if (options.explore.seeds_given && (options.explore.runs_given || options.seeded)) {
        usage_error("--seeds names the seeds; it takes neither --runs nor --seed");
        return false;
    }
    if (options.explore.exhaustive && (options.explore.seeds_given || options.explore.runs_given ||
                                       options.seeded || !options.explore.junit.empty())) {
        usage_error("--exhaustive runs schedules with no seed; it takes no --runs, --seeds, "
                    "--seed or --junit");
        return false;
    }
    if (options.explore.count == 0) {
        usage_error("--runs takes at least 1");
        return false;
    }
    if (options.explore.first + (options.explore.count - 1) < options.explore.first) {
        usage_error("the seeds run past the largest 64-bit seed");
        return false;
    }
    if (options.mode != "fs" && options.mode != "image") {
        usage_error("explore runs fs or image, not \"" + options.mode + "\"");
        return false;
    }
    return true;
}

// Why `path` is no program image, or empty when it may be one. The
// loader's own errors name a copy of the file, so the common mistakes are
// found here, by the name the user gave.
std::string image_file_problem(const std::string &path)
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
    std::string problem = image_problem(path);
    return problem.empty() ? "" : path + ": " + problem;
}

bool images_check(const std::vector<std::string> &paths)
{
    bool good = true;
    for (const std::string &path : paths) {
        std::string problem = image_file_problem(path);
        if (!problem.empty()) {
            fprintf(stderr, "orvex-run: %s\n", problem.c_str());
            good = false;
        }
    }
    return good;
}

} // namespace

void usage_print()
{
    fputs(usage, stdout);
    printf("session commands (fs):\n%s", file_system_session_usage);
}

void usage_error(const std::string &problem)
{
    fprintf(stderr, "orvex-run: %s\nTry 'orvex-run --help'.\n", problem.c_str());
}

std::optional<u64> number_parse(const std::string &text)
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

namespace
{

// The rules in the kernel's options, and a schedule's seed, rules and
// command when one is replayed. The kernel is made not exploring: a run
// takes its seed after the boot.
bool rules_apply(options_type *options, std::vector<std::string> &words)
{
    bool seeded = options->seeded || options->explore.on;
    for (size_t rule = 0; rule < RULE_COUNT; rule++) {
        options->kernel.*RULES[rule].field =
            options->rules[rule] && (!RULES[rule].seeded || seeded);
    }
    if (options->mode == "merge") {
        return true;
    }
    options->kernel.explore = options->seeded || options->explore.on;
    if (!schedule_options_check(&options->schedule, &options->kernel, &words)) {
        return false;
    }
    options->seeded = options->kernel.explore && !options->explore.on;
    options->kernel.explore = false;
    return true;
}

} // namespace

// Options may come anywhere; `--` ends them.
bool options_parse(int count, char **argument, options_type *options, bool *help)
{
    options->kernel.call_limit = CALL_LIMIT_DEFAULT;
    options->program = count > 0 ? argument[0] : "orvex-run";
    std::vector<std::string> words;
    std::vector<std::string> explore_words; // explore's options, as given
    std::vector<std::string> schedule_words;
    bool options_end = false;
    for (int index = 1; index < count; index++) {
        std::string word = argument[index];
        value_reader_type reader{count, argument, &index};
        int first = index;
        if (options_end || word.size() < 2 || word[0] != '-') {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            *help = true;
            return true;
        }
        if (int taken = schedule_option_parse(count, argument, &index, &options->schedule)) {
            if (taken < 0) {
                return false;
            }
            // Faults are part of what a run is; the schedule's options, of
            // what one run does with its schedule.
            if (word == "--fault" || word == "--memory-spell") {
                options->replay.insert(options->replay.end(), argument + first,
                                       argument + index + 1);
            } else {
                schedule_words.push_back(word);
            }
            continue;
        }
        taken_type explore = explore_option(word, reader, &options->explore);
        if (explore == taken_type::TAKEN) {
            explore_words.push_back(word);
            continue;
        }
        taken_type run = explore == taken_type::NOT_MINE ? run_option(word, reader, options)
                                                         : taken_type::MISTAKE;
        if (run == taken_type::NOT_MINE) {
            usage_error("unknown option " + word);
        }
        if (run != taken_type::TAKEN) {
            return false;
        }
        if (word != "--seed") {
            options->replay.insert(options->replay.end(), argument + first, argument + index + 1);
        }
    }
    if (!words.empty() && (words[0] == "explore" || words[0] == "merge")) {
        options->explore.on = words[0] == "explore";
        options->mode = words[0] == "merge" ? "merge" : "fs";
        words.erase(words.begin());
    }
    if (options->explore.on && !schedule_words.empty()) {
        usage_error(schedule_words[0] +
                    " is an option of a single run; explore shrinks each group's smallest seed");
        return false;
    }
    if (!rules_apply(options, words)) {
        return false;
    }
    if (options->mode != "merge" && !words.empty()) {
        options->mode = words[0];
        options->words.assign(words.begin() + 1, words.end());
    } else {
        options->words = words;
    }
    if (options->explore.on && !options->explore.seeds_given) {
        options->explore.first = options->kernel.seed;
    }
    if (!options_fit(*options, explore_words)) {
        return false;
    }
    options->kernel.far_call_rewrite = options->far_call_rewrite.value_or(options->explore.on);
    if (options->mode != "merge") {
        bool dashed = std::any_of(options->words.begin(), options->words.end(),
                                  [](const std::string &word) { return word[0] == '-'; });
        if (dashed) {
            options->replay.push_back("--");
        }
        options->replay.push_back(options->mode);
        options->replay.insert(options->replay.end(), options->words.begin(), options->words.end());
    }
    return true;
}

bool options_check(const options_type &options)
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
    if (mode == "merge") {
        if (options.words.empty()) {
            usage_error("merge needs the FILEs of an exploration's shards");
            return false;
        }
        return true;
    }
    usage_error("unknown command \"" + mode + "\" (fs, demo, image, explore or merge)");
    return false;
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

std::string words_join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::string shell_quoted(const std::string &word)
{
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char character) {
        return std::isalnum(static_cast<unsigned char>(character)) ||
               std::strchr("-_./=:,+@%", character) != nullptr;
    });
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char character : word) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

std::string replay_command(const std::vector<std::string> &command, u64 seed)
{
    std::string line;
    for (size_t index = 0; index < command.size(); index++) {
        line += (index == 0 ? "" : " ") + shell_quoted(command[index]);
        if (index == 0) {
            line += " --seed " + std::to_string(seed);
        }
    }
    return line;
}

} // namespace hosted
