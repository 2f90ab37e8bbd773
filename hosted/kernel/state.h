// The kernel's state: the tables of every object, the clock, the counters and
// the trace under way, as one record that each module reads and writes.
#pragma once

#include "kept.h"
#include "page_table.h"
#include "queues.h"
#include "records.h"

#include <array>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace hosted
{

// A slot of the mailbox table, by id; `exists` when a mailbox holds it. Its
// waiters stay with the slot, so that those of a destroyed mailbox are woken
// to find it gone.
struct mailbox_type {
    bool exists = false;
    mailbox_id_type id = 0;
    process_id_type owner = 0;
    u32 capacity = 0;
    u32 used = 0; // never more than the capacity
    message_queue_type queue;
    std::vector<thread_type *> message_waiters;
    std::vector<thread_type *> room_waiters;
};

struct service_type {
    std::string name;
    mailbox_id_type mailbox;
};

// The system as snapshot_take kept it (snapshot.cpp).
struct kernel_snapshot_type;
struct kernel_snapshot_delete_type {
    void operator()(kernel_snapshot_type *snapshot) const;
};

// The forced switches an exploring kernel took and the ones it replays
// (schedule.cpp).
struct schedule_state_type {
    std::vector<switch_point_type> taken;
    std::vector<switch_point_type> replay;
    std::vector<bool> replay_met;
    // By process and thread id, the replay's points of that thread not yet
    // met, in order.
    std::map<std::pair<process_id_type, thread_id_type>, std::deque<size_t>> waiting;
    size_t first_waiting = 0; // the replay's first point not yet met
    bool replaying = false;
    bool listed_only = false;
    schedule_divergence_type divergence;
    // Between a switch-out at a choice point and the pick that follows it:
    // the thread switched out and its call, and the thread a replay picks
    // (the one switched out, where the seed switched it out and took it back).
    thread_type *out = nullptr;
    u64 out_call = 0;
    thread_type *forced = nullptr;
};

// A table of records that owns them, each in a place of its own. A copy is
// a copy of every record, made in the records the table holds already where
// it has them, so that restoring a snapshot allocates nothing; pointers
// between records are the copier's to set (snapshot.cpp).
template <typename record_type>
struct record_storage_type : std::vector<std::unique_ptr<record_type>> {
    record_storage_type() = default;
    record_storage_type(const record_storage_type &other)
    {
        *this = other;
    }
    record_storage_type &operator=(const record_storage_type &other)
    {
        this->resize(other.size());
        for (size_t place = 0; place < other.size(); place++) {
            if ((*this)[place] == nullptr) {
                (*this)[place] = std::make_unique<record_type>(*other[place]);
            } else {
                *(*this)[place] = *other[place];
            }
        }
        return *this;
    }
};

// The system: everything that a snapshot keeps, copied whole, so that a field
// added here is kept and restored with the rest. Pointers between records
// are set again after a copy (snapshot.cpp).
struct kernel_system_type {
    std::mt19937_64 random;
    schedule_state_type schedule;
    // The steps noted (footprint.cpp), and whether the call under way woke
    // or started a thread.
    std::vector<explore_step_type> steps;
    bool step_woke = false;
    u64 time = 0;
    u64 calls = 0;
    kept_trace_type kept;
    // What the call under way noted for its record, as the record's flags: a
    // message it sent or received or its details, written straight where its
    // record goes (trace_record_place), and a send's text; and with
    // RECORD_MESSAGE_AT, where the kept trace holds the message. Its string
    // argument, empty between calls, changes places with a ring's.
    u16 call_notes = 0;
    u32 call_noted = 0; // bytes written after the record's head
    u32 call_message_at = 0;
    std::string call_text;
    send_text_type call_send;
    u64 next_message = 1;
    u64 next_page_serial = 1;
    volatile sig_atomic_t stop_requested = 0;
    thread_id_type stopped_thread = 0; // whose call a limit or a stop left undone
    std::vector<console_line_type> console;
    struct fault_rule_type {
        fault_type fault;
        u64 seen = 0;
        // Whether its `from_call` has come, and the time it came.
        bool begun = false;
        u64 began = 0;
        process_id_type answered = 0; // the process of the last call it answered
    };
    std::vector<fault_rule_type> faults;

    // By id, null where none has it; with reuse a thread id names its latest
    // thread.
    std::vector<process_type *> processes;
    record_storage_type<process_type> process_storage;
    // Whether any of the first `image_processes_seen` processes runs an image,
    // and the span from the lowest address of their images to the highest,
    // empty without one (memory.cpp).
    mutable size_t image_processes_seen = 0;
    mutable bool image_processes = false;
    mutable memory_range_type image_span{0, 0};
    record_storage_type<thread_type> thread_storage;
    std::vector<thread_type *> threads;
    process_id_type next_process = 1;
    id_pool_type thread_ids;
    thread_queue_type runnable;
    std::vector<thread_type *> sleeping;
    u64 clock_calls = 0; // calls when the clock last moved or the first sleeper came
    thread_type *current = nullptr;
    // The burst under way: the thread `current` runs for as long as its calls
    // return at once, and carries them out on its own stack (kernel_gate_entry).
    bool burst = false;
    u64 burst_start = 0; // calls when it began
    // While fewer calls were made, the call limit is not reached and no
    // preemption is due, so a call checks for neither (call_quiet_bound).
    u64 quiet_until = 0;
    const std::function<bool()> *until = nullptr;

    page_table_type pages;
    std::vector<mailbox_type> mailboxes; // by id
    u32 mailbox_count = 0;
    id_pool_type mailbox_ids;
    std::vector<service_type> services;

    process_type *process_find(u32 id) const
    {
        return id < processes.size() ? processes[id] : nullptr;
    }
    thread_type *thread_find(u32 id) const
    {
        return id < threads.size() ? threads[id] : nullptr;
    }
    // The mailbox of `id`, or null.
    mailbox_type *mailbox_at(u32 id)
    {
        return id < mailboxes.size() && mailboxes[id].exists ? &mailboxes[id] : nullptr;
    }
};

// What a snapshot leaves out: what is set up once with the options, the free
// message buffers, which hold nothing of the system, and the snapshot itself.
struct kernel_setup_type {
    kernel_options_type options;
    // Whether a call is printed or observed, and whether a completed call
    // goes further than its thread's ring: that, or kept. Set with the
    // options, which never change.
    bool trace_shows = false;
    bool trace_passes = false;
    // With trace_host_time, when the call under way was begun or carried out
    // again, on the host's clock.
    u64 call_clock_start = 0;
    // Free message buffers by size class: a power of two of bytes each.
    std::array<std::vector<std::vector<u8>>, 33> message_buffers;
    std::unique_ptr<kernel_snapshot_type, kernel_snapshot_delete_type> snapshot;
};

// The kernel's state is those two records and nothing else: a field belongs
// in one of them, the system's unless a snapshot must leave it.
struct kernel_state_type : kernel_setup_type, kernel_system_type {
};

// What a debugger reads to find the program threads (hosted/gdb/orvex.py),
// as plain fields that need no C++ printers: the running kernel, and the size
// of every stack region (a thread's region tells its top and owner); and
// what it writes to stop the run (debug_stop.h): the number of the kernel
// call to stop after (0: none), and whether to stop where the run fails.
struct kernel_debug_type {
    kernel_state_type *kernel;
    u32 region_size;
    u64 call_break;
    u32 failure_stop;
};

} // namespace hosted

extern "C" hosted::kernel_debug_type orvex_debug;
