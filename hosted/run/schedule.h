// Schedules of exploring runs: the forced switches a run took as a small text
// file that replays it, in words for a report, and the runner's options of
// a single run that replays, writes or shrinks one (schedule_shrink.h
// searches for the fewest switches that still make a run fail).
#pragma once

#include "fault_options.h"

#include <kernel/kernel.h>

#include <string>
#include <vector>

namespace hosted
{

// What a run was under and the switches it took, enough to replay it.
struct schedule_file_type {
    u64 seed = 0;
    // No seed at all ("seed none"): a systematic exploration's run, in which
    // only the listed switches are taken and a wait hands over to the head
    // of the run queue (kernel_options_type::schedule_fixed).
    bool fixed = false;
    // The rules of a real kernel as the runner names them, on or off.
    bool teardown = true;
    bool id_reuse = true;
    bool send_full = true;
    bool time_skew = true;
    // The fault rules the run was under.
    std::vector<fault_type> faults;
    // The runner's command and its words ("fs", "image a.so b.so"); empty
    // when not known.
    std::vector<std::string> command;
    std::vector<switch_point_type> points;
    // Switch at the listed points alone: one the run does not meet as
    // recorded is passed over and the seed switches nowhere (a shrinking
    // search's candidates); else the replay is exact, and where the run
    // leaves it the seed goes on.
    bool listed_only = false;
};

// The kernel options a file's run was under: exploration by its seed, its
// rules; and the file's seed and rules as the options have them.
void schedule_options_apply(const schedule_file_type &file, kernel_options_type *options);
void schedule_options_take(const kernel_options_type &options, schedule_file_type *file);

// The file as text, and back: false with the line and what is wrong with it
// in `error` when the text is no schedule.
std::string schedule_file_text(const schedule_file_type &file);
bool schedule_file_parse(const std::string &text, schedule_file_type *file, std::string *error);
// The same to and from a file; `error` names the path.
bool schedule_file_write(const std::string &path, const schedule_file_type &file,
                         std::string *error);
bool schedule_file_read(const std::string &path, schedule_file_type *file, std::string *error);

// "1 forced switch", "3 forced switches".
std::string schedule_switches_text(size_t count);

// "after call 1234 (MAILBOX_SEND), 3:5 "coreview"/"Handling connection" was
// switched out for 1:1 "runner"/"""
std::string schedule_point_words(const switch_point_type &point);

// The runner's options of a single run: `--schedule FILE` replays a file,
// `--schedule-out FILE` writes the run's schedule, `--shrink FILE` writes
// the smallest failing schedule found from the run's own; `--fault RULE` and
// `--memory-spell CALL,MS[@PROCESS]` add fault rules (fault_options.h).
struct schedule_options_type {
    std::string replay;
    std::string out;
    std::string shrink;
    std::vector<fault_type> faults;
    schedule_file_type file; // the one replayed, once read
    schedule_file_type run;  // the run's seed, rules and command, for the file written
};

// Takes the option at `argument[*index]` when it is one of these: 1 taken,
// 0 not one of them, -1 wrong (said on standard error).
int schedule_option_parse(int count, char **argument, int *index, schedule_options_type *options);
// Once every option is read: the replayed file read, its seed and rules put
// in `kernel`, its command taken when `words` (the command and its words)
// are empty. False, said on standard error, when the options cannot go
// together or the file is no schedule.
// The run's fault rules are the file's when it replays one.
bool schedule_options_check(schedule_options_type *options, kernel_options_type *kernel,
                            std::vector<std::string> *words);
// Before the boot, as fault rules count a run's calls from its start: the
// fault rules added.
void schedule_faults_add(kernel_type &kernel, const schedule_options_type &options);
// Before the run, once the kernel explores: the replay put in place and
// announced; false, said on standard error, when the kernel does not explore
// and so cannot replay.
bool schedule_run_begin(kernel_type &kernel, const schedule_options_type &options);
// After the run, or once a program faulted: where the replay diverged, on
// standard error, and the run's schedule written.
void schedule_run_end(const kernel_type &kernel, const schedule_options_type &options);
// With `--shrink`, the run given (`argument`) is run and shrunk instead,
// each candidate a run of this program of its own with its output left
// out, failing when it ends with the run's own status; the schedule found
// is written, told in words and replayed, the status being the replay's. -1
// without `--shrink`.
int schedule_shrink_main(int count, char **argument, const schedule_options_type &options);

} // namespace hosted
