// The hosted orvex kernel: an emulation of the kernel that orvex programs
// expect, running every program thread of every process as a green thread on
// the one host thread that calls run(). Deterministic: the same programs,
// inputs and seed give the same run, call for call.
//
// Each thread that a start makes (process_start, process_start_image,
// thread_start) runs on a stack region of its own. A thread created by
// SYSTEM_CALL_THREAD_CREATE starts as a byte copy of its creator's stack at the
// same addresses (fork-like creation), so it shares its creator's region: the
// members of such a family take turns in it, a member's live part copied out
// when another member runs and back before it runs again. A thread alone in
// its family is never copied. A call runs on the calling thread's stack; one
// that blocks goes from there straight to the next thread to run, unless that
// one is of its own family or the run ends, which the run loop on the host
// thread's own stack sees to.
#pragma once

#include "entries.h"
#include "explore_entries.h"

#include <orvex/system_calls.h>
#include <orvex/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hosted
{

struct kernel_state_type;

// The host process's exit status when a program faults outside a guarded copy.
constexpr int KERNEL_EXIT_FAULT = 70;
// Its exit status when the hosted kernel itself faults (a crash in its own
// code or the C library under it, an abort, a sanitizer's error), or cannot
// set itself up.
constexpr int KERNEL_EXIT_KERNEL_FAULT = 71;

// Why the file at `path` is no image the kernel can load, as the loader would
// say it ("truncated: segment 2 ends past the end of the file"), or empty.
// Nothing of it is loaded: a tool checks every image this way before it
// boots any.
std::string image_problem(const std::string &path);

struct kernel_options_type {
    // Switch threads at random kernel calls, chosen by `seed`.
    bool explore = false;
    u64 seed = 0;
    // Print each kernel call to `trace_output` (standard error when null) as
    // it completes, and a call that blocks when it blocks; with a
    // `trace_filter`, only the calls it accepts.
    bool trace_print = false;
    FILE *trace_output = nullptr;
    std::function<bool(const trace_entry_type &)> trace_filter = nullptr;
    // Called for each entry, printed or not: the calls as they complete and
    // as they block, and the seed's switches. Tools build summaries and
    // timelines from them.
    std::function<void(const trace_entry_type &)> trace_observer = nullptr;
    // Reads messages for the trace's lines (hosted/protocol/protocol.h has
    // one for the programs' protocols); without one a line shows a message's
    // protocol, class number and first bytes.
    const trace_decoder_type *trace_decoder = nullptr;
    // Measure the host time each call printed or observed took to carry out
    // (trace_entry_type::host_nanoseconds): two clock reads a call, so off
    // unless asked for. Never kept and never printed in a line, as it varies
    // from run to run.
    bool trace_host_time = false;
    // Called once a program fault has been reported, just before the host
    // process ends: a tool writes out what it gathered of the run so far.
    std::function<void()> fault_observer = nullptr;
    // Keep every call in trace(); long runs may turn it off (each thread's
    // last calls are kept for fault reports regardless).
    bool trace_keep = true;
    // Print each console line to standard output as it is written.
    bool console_print = false;
    // End the run after this many kernel calls (0: no limit), so that a
    // program that never blocks cannot hang a test.
    u64 call_limit = 0;

    // Rules of a real kernel that a kinder emulation would hide.
    // A process whose last thread ends loses what it owned: its mailboxes are
    // destroyed (their waiters find them unavailable), its services
    // withdrawn, an image's pages freed.
    bool process_teardown = false;
    // A pointer in a call must lie in memory the calling process owns: an
    // image's own image, its stack and its pages; a host peer owns all host
    // memory outside images and images' pages.
    bool pointer_ownership = true;
    // A thread that makes this many kernel calls without waiting is switched
    // out, and after this many calls without the clock moving while a thread
    // sleeps the clock moves on to the next wake-up although threads could
    // still run: a program that polls for ever can neither freeze time nor
    // keep the others from running (0: no bound).
    u64 poll_bound = 100000;

    // Note the ids of mailboxes and threads that each message carries to its
    // receiver (any four bytes that spell one), so that the idle report can
    // tell a deadlock that turns on who was told which id. Off, a process
    // that could run again is taken to know every id, and only deadlocks
    // that no id could break are found. It costs a look at every byte sent.
    bool ids_from_messages = false;

    // Seeded choices, made by `seed`, that explore what a real kernel may do.
    // A freed mailbox or thread id may be handed out again.
    bool id_reuse = false;
    // A blocking send to a full mailbox may fail with MAILBOX_FULL.
    bool send_full = false;
    // The clock may move on to the next wake-up while threads could run.
    bool time_skew = false;
    // Exact images: after a call site's first trapped far call, that site in
    // the process's copy of the image (never the file) becomes a near call
    // into the kernel, which makes the same call without a fault.
    bool far_call_rewrite = false;
    // When this kernel ends, leave its program images loaded for later
    // kernels of this host process: a later start of the same image takes a
    // kept copy with its writable bytes as first loaded, and is spared the
    // loading (fuzzers boot a system for every input).
    bool images_keep = false;
    // Exploration without the seed, for a systematic search: a thread runs
    // on at every choice point but those of a replayed schedule, a wait hands
    // over to the head of the run queue, and the seeded rules act never.
    bool schedule_fixed = false;
    // Note each call as a step (steps()): its thread, the objects it touched
    // and, at the choice point after it, who else could run.
    bool steps_note = false;
};

typedef std::function<void()> entry_type;

class kernel_type
{
  public:
    explicit kernel_type(kernel_options_type options = {});
    ~kernel_type();
    kernel_type(const kernel_type &) = delete;
    kernel_type &operator=(const kernel_type &) = delete;

    // A process running a program image (a hosted build's .so), started at
    // its `startup`. With a `parent`, that process may wait for the child's
    // SYSTEM_CALL_PROCESS_PARENT_UNBLOCK through child_wait.
    process_id_type process_start_image(const std::string &path, process_id_type parent = 0);
    // A process whose first thread runs `entry`: a peer written in the host
    // program (a test, a tool). It calls the kernel through the program
    // libraries linked into the host program.
    process_id_type process_start(const std::string &name, entry_type entry,
                                  process_id_type parent = 0);
    // Another thread in an existing process, running `entry`.
    thread_id_type thread_start(process_id_type process, entry_type entry);

    // Runs until idle, until no thread is left, until `until` (checked after
    // every kernel call that returns at once) holds, or until the call limit.
    run_result_type run(std::function<bool()> until = {});

    void fault_add(const fault_type &fault);
    void faults_clear();
    // For each rule in the order added, the process whose call it last
    // answered; 0 for one that answered none.
    std::vector<process_id_type> faults_answered() const;

    u64 time() const; // virtual milliseconds
    const std::vector<console_line_type> &console() const;
    const std::vector<trace_entry_type> &trace() const;
    std::string trace_format(const trace_entry_type &entry) const;
    std::string run_result_format(const run_result_type &result) const;
    process_information_type process_information(process_id_type process) const;
    // Messages queued on a mailbox; -1 when it does not exist.
    s64 mailbox_queued(mailbox_id_type mailbox) const;
    u64 calls() const;

    // For host code running on a program thread of this kernel.
    // Blocks the calling thread until `child` makes its first
    // SYSTEM_CALL_PROCESS_PARENT_UNBLOCK; returns false at once if it never
    // can (the child has no threads left).
    bool child_wait(process_id_type child);
    process_id_type current_process() const;

    // Ends the run at the next kernel call, as a limit would. Safe to call
    // from a signal handler.
    void stop_request();
    // From a signal handler, with the context it was given: asks for a stop
    // as stop_request does, and when the signal interrupted the running
    // thread in its own image's code, makes that thread enter the kernel
    // there once the handler returns, so that a program that makes no kernel
    // calls ends the run as if it had made one. False when the signal came
    // elsewhere, the context then left as it was.
    bool stop_in_program(void *signal_context);
    // "process 3 "coreview", thread 5 "Handling connection"", and the
    // thread's last calls, one a line, for reports: with the trace neither
    // kept nor shown, a message's bytes only as far as its line shows them.
    std::string thread_describe(thread_id_type thread) const;
    std::vector<trace_entry_type> thread_recent_calls(thread_id_type thread) const;
    // The thread running a program now, 0 when the kernel is not in a run.
    thread_id_type running_thread() const;
    // The threads alive, by id, whose last call lies among the run's last
    // `calls` calls: beside the running one, those that kept making calls
    // before a stop (two spinners of a livelock both show).
    std::vector<thread_id_type> threads_calling(u64 calls) const;

    static kernel_type *current(); // the kernel whose run() is under way

    // The forced switches of an exploring kernel's runs so far, in order.
    const std::vector<switch_point_type> &switches() const;
    // Between runs of an exploring kernel: from the next call on, threads are
    // switched out exactly at `points` (each thread's in the order of their
    // choices) and at no other choice point, the seed making every other
    // choice as it would (which thread a wait hands over to, an early clock,
    // a full mailbox, a reused id), so that the seed's own switches replay its
    // run call for call. At the first point that the run meets otherwise than
    // recorded (another call there, other thread names, a thread to switch to
    // that cannot run), the replay ends and the seed decides from then on;
    // with `listed_only`, that point is passed over and the others still
    // taken, so that the run switches at listed points alone. Points at or
    // before the last call lie in the past and are passed over. False when
    // the kernel does not explore.
    bool schedule_replay(std::vector<switch_point_type> points, bool listed_only = false);
    // Where the replay parted from the run; with none, the first point not
    // yet taken, as a run that is over never reached it; `call` 0 when the
    // run has followed every point.
    schedule_divergence_type schedule_divergence() const;
    // The steps noted since the last steps_clear (steps_note).
    const std::vector<explore_step_type> &steps() const;
    void steps_clear();

    // Explores from here on by `seed`, as a kernel made with it would from
    // its start: between runs, such as after a boot that every seed shares or
    // a snapshot_restore, so that each run from there has a seed of its own.
    // False during a run.
    bool seed_set(u64 seed);

    // The system as it stands between two runs, kept in this kernel for
    // snapshot_restore (a later snapshot replaces it): the kernel's records
    // (processes, threads and their stacks, mailboxes and their messages,
    // services, ids, time, counters, the seed's state, console and trace), the
    // images' writable bytes but for their coverage counters, and the pages
    // the programs hold. Refused, with the reason in `error`, during a run,
    // while a host peer has a thread alive (its state lives in host memory,
    // which no restore gives back) or when a process runs an exact image.
    bool snapshot_take(std::string *error);
    // Puts the system back as the snapshot has it: what started since is
    // gone, pages allocated since are freed, and pages freed since are back at
    // their addresses. Host peers started afterwards run as they would have
    // then. False during a run or without a snapshot.
    bool snapshot_restore();

  private:
    std::unique_ptr<kernel_state_type> state;
    friend struct kernel_state_type;
};

// Names of calls and results, for traces and messages.
const char *kernel_call_name(u32 number);
const char *kernel_result_name(s32 result);
// A text in double quotes, its quotes, backslashes and unprintable bytes
// escaped, as the trace shows names, paths and console text.
std::string text_quote(const std::string &text);
// `3:5 "coreview"/"Handling connection"`, as the trace names a thread.
std::string schedule_thread_text(const schedule_thread_type &thread);

} // namespace hosted
