// Reading orvex-run's command line: the command and its words, the options
// of a run and the rules; explore's options are explore_options.cpp's.
#include "options.h"

#include "explore_options.h"
#include "option_reader.h"

#include <protocol/class_file.h>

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

// The options of a run; false after naming a mistake.
bool run_option_read(const std::string &word, option_reader_type &reader, options_type *options)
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
    } else if (word == "--classes") {
        std::string path;
        std::string problem;
        if (!reader.path(&path)) {
            return false;
        }
        if (!class_file_read(path, &options->class_names, &problem)) {
            usage_error("--classes " + problem);
            return false;
        }
        options->class_files.push_back(path);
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

option_taken_type run_option(const std::string &word, option_reader_type &reader,
                             options_type *options)
{
    for (const char *name :
         {"--trace", "--trace-file", "--trace-summary", "--timeline", "--timeline-ticks",
          "--classes", "--call-limit", "--time-limit", "--no-log", "--coreview", "--rule",
          "--lenient", "--far-calls", "--seed"}) {
        if (word == name) {
            return option_taken(run_option_read(word, reader, options));
        }
    }
    if (word.rfind("--trace=", 0) == 0) {
        return option_taken(run_option_read(word, reader, options));
    }
    return option_taken_type::NOT_MINE;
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
        option_reader_type reader{count, argument, &index};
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
        option_taken_type explore = explore_option(word, reader, &options->explore);
        if (explore == option_taken_type::TAKEN) {
            explore_words.push_back(word);
            continue;
        }
        option_taken_type run = explore == option_taken_type::NOT_MINE
                                    ? run_option(word, reader, options)
                                    : option_taken_type::MISTAKE;
        if (run == option_taken_type::NOT_MINE) {
            usage_error("unknown option " + word);
        }
        if (run != option_taken_type::TAKEN) {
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
    if (!explore_options_fit(*options, explore_words)) {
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
