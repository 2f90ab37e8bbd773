// What the user asked of orvex-run: the command, its words and the options,
// read and checked before anything boots. A mistake is named on standard
// error by the word the user gave.
#pragma once

#include "schedule.h"

#include <kernel/kernel.h>
#include <protocol/protocol.h>

#include <optional>
#include <string>
#include <vector>

namespace hosted
{

// Which calls the trace prints: within one kind any term, across kinds all.
struct trace_filter_type {
    std::vector<std::string> process;
    std::vector<std::string> thread;
    std::vector<u32> call;
    std::vector<u32> mailbox;
    bool failed = false; // only calls that completed with a failure
};

// The real kernel's rules that the runner keeps unless told otherwise.
constexpr size_t RULE_COUNT = 4;

// Many seeded runs of the same programs.
struct explore_options_type {
    bool on = false;
    u64 first = 0;   // the first seed
    u64 count = 100; // seeds first, first + 1, ...
    bool seeds_given = false;
    bool runs_given = false;
    unsigned jobs = 0; // worker processes; 0: the processors this process may use
    std::string json;
    std::string junit;
    u64 shard_index = 0; // from 0
    u64 shard_count = 1;
    // --exhaustive: every schedule with at most `preemptions` forced
    // switches in place of seeds (exhaustive_explore.h).
    bool exhaustive = false;
    u64 preemptions = 1;
    bool reduce = true;
    std::string state;      // resumed from when it exists, written at the end
    u64 schedules_most = 0; // 0: no limit
    u64 seconds_most = 0;
    // --sweep: each kernel call of a first run answering each failure it may
    // report; --spell-sweep MS: pages refused for MS virtual ms from each
    // call of it. Each case runs under each seed. @PROCESS,...: only the
    // calls of those processes, by id or by a name the first run shows them
    // bearing (none named: fs coreview's, images' every process's).
    bool sweep = false;
    std::vector<process_id_type> sweep_processes;
    std::vector<std::string> sweep_names;
    u64 spell_sweep = 0;
    std::vector<process_id_type> spell_processes;
    std::vector<std::string> spell_names;
    bool shrink = true;
    std::string schedules = "orvex-run-schedules"; // where the shrunk schedules go
};

struct options_type {
    kernel_options_type kernel{.trace_decoder = &protocol_trace_decoder};
    bool rules[RULE_COUNT] = {true, true, true, true};
    bool seeded = false; // --seed given
    std::optional<bool> far_call_rewrite;
    bool log = true;
    std::string coreview; // empty: the hosted image
    std::string mode = "fs";
    std::vector<std::string> words; // after the mode
    bool trace_filtered = false;
    trace_filter_type trace_filter;
    std::string trace_file;
    bool trace_summary = false;
    std::string timeline;
    bool timeline_ticks = false; // each call a tick of its own, not virtual time
    // --classes: the names of the user's own classes, and the files, as given.
    protocol_class_names_type class_names;
    std::vector<std::string> class_files;
    u64 time_limit = 30; // seconds of wall-clock time; 0: none
    explore_options_type explore;
    schedule_options_type schedule;
    // The program as invoked, and the words that make one run of what was
    // asked without a seed: a replay command adds `--seed N` to them.
    std::string program;
    std::vector<std::string> replay;
};

// Reads the command line; false after naming a mistake. `*help` is set when
// the help was asked for.
bool options_parse(int count, char **argument, options_type *options, bool *help);

// Checks the command's words (paths, session commands) before anything
// boots; false after naming each mistake.
bool options_check(const options_type &options);

void usage_print();
void usage_error(const std::string &problem);

// A comma-separated trace filter (process=, thread=, call=, mailbox=) into
// `filter`; false after naming a mistake.
bool trace_filter_parse(const std::string &text, trace_filter_type *filter);

// A decimal or 0x-prefixed hexadecimal u64, and nothing else.
std::optional<u64> number_parse(const std::string &text);

std::string image_path(const std::string &name);
std::string words_join(const std::vector<std::string> &words);
// A word as a POSIX shell reads it back: quoted only where it must be.
std::string shell_quoted(const std::string &word);
// The command that runs one seed alone: `command` is the program and the
// words of options_type::replay.
std::string replay_command(const std::vector<std::string> &command, u64 seed);
// The program of `command`, quoted, with what a replay by `--schedule FILE`
// takes from the command line rather than the file: the --classes that name
// the classes it prints.
std::string schedule_replay_program(const std::vector<std::string> &command);

} // namespace hosted
