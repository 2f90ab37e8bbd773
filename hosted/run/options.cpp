// Reading orvex-run's command line: the command and its words, the options
// of a run and of an exploration, and the rules.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace hosted
{

namespace
{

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
    if (word == "--sweep") {
        explore->sweep = true;
        return true;
    }
    if (word == "--spell-sweep") {
        if (!reader.number(&explore->spell_sweep)) {
            return false;
        }
        if (explore->spell_sweep == 0) {
            usage_error("--spell-sweep takes a spell of at least 1 virtual millisecond");
            return false;
        }
        return true;
    }
    return exhaustive_option_read(word, reader, explore);
}

// The options of an exploration.
taken_type explore_option(const std::string &word, value_reader_type &reader,
                          explore_options_type *explore)
{
    for (const char *name :
         {"--runs", "--seeds", "--jobs", "--shard", "--json", "--junit", "--schedules",
          "--no-shrink", "--sweep", "--spell-sweep", "--exhaustive", "--preemptions",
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
    } else if (word == "--timeline-ticks") {
        options->timeline_ticks = true;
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
                             "--timeline-ticks", "--call-limit", "--time-limit", "--no-log",
                             "--coreview", "--rule", "--lenient", "--far-calls", "--seed"}) {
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
            if (options.mode != "merge" ||
                (word != "--json" && word != "--junit" && word != "--schedules")) {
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
    if (options.explore.exhaustive && (options.explore.sweep || options.explore.spell_sweep)) {
        usage_error("--sweep and --spell-sweep run seeds; they take no --exhaustive");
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

} // namespace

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

} // namespace hosted
