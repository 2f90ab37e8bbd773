// What the kernel tells an exploring host: the threads a schedule names, the
// forced switches it makes, the steps an exploring kernel notes with the
// objects each call touched, and where a replay parted from its schedule;
// part of the kernel's public face (kernel.h).
#pragma once

#include <orvex/types.h>

#include <string>
#include <vector>

namespace hosted
{

// A thread as a schedule names it: by its ids and, so that a replay can tell
// when a changed program has other threads there, by its names.
struct schedule_thread_type {
    process_id_type process = 0;
    thread_id_type thread = 0;
    std::string process_name;
    std::string thread_name;
};

// A forced switch of an exploring run: the run's call `call` (counting from 1
// over the kernel's life, as trace sequences do), a `number` call, returned
// to `out`, which could have gone on, and the kernel picked `in` instead.
// That choice point was `out`'s `choice`th (counting from 1), by which a
// replay finds it, whatever other threads did before.
struct switch_point_type {
    u64 call = 0;
    u64 choice = 0;
    u32 number = 0;
    schedule_thread_type out;
    schedule_thread_type in;
};

// An object that a call reads or writes, by which two calls of different
// threads are told apart as independent (either order gives the same) or not.
enum class footprint_kind_type : u8 {
    MAILBOX,     // one mailbox, by id: its queue, its waiters, its being
    MAILBOX_IDS, // the mailbox table: creation, destruction, a mailbox not found
    OWNED,       // the mailboxes of one process, by its id, which its end destroys
    THREAD,      // one thread, by id: its state, name, result
    THREAD_IDS,  // the thread table: creation
    PROCESS,     // one process, by id: its name, its release, its threads
    SERVICES,    // the service table
    PAGES,       // the page allocator, which every process shares
    CONSOLE,     // one process's console lines, by process id
    CLOCK,       // the clock and those asleep
};

struct footprint_object_type {
    footprint_kind_type kind;
    u32 id;
    bool write;
};

// A call as an exploring kernel with steps_note notes it.
struct explore_step_type {
    process_id_type process = 0;
    thread_id_type thread = 0;
    bool peer = false; // a host peer's, which shares host memory with every other
    u32 number = 0;
    // It woke, started, blocked or ended a thread: the run queue is not as
    // it would be without it.
    bool scheduling = false;
    std::vector<footprint_object_type> objects;
    // A choice point followed it: the thread could go on, as its `choice`th
    // (schedule_thread_type::choices counts them), and `runnable` could run
    // in its place, in the order of the run queue.
    bool choice_point = false;
    u64 choice = 0;
    u64 call = 0; // the run's call count there, as a switch point has it
    schedule_thread_type self;
    std::vector<schedule_thread_type> runnable;
};

// Where a replayed schedule and the run parted: the run's call there (its
// last, for a point it never came to) and why; `call` 0 while they have not.
struct schedule_divergence_type {
    u64 call = 0;
    std::string reason;
};

} // namespace hosted
