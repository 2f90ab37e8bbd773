// The hosted kernel's records: threads, processes, messages and stack regions
// as plain data, shared by every module of the kernel, with the calls' (trace_record.h).
#pragma once

#include "kernel.h"
#include "trace_record.h"

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace hosted
{

// Calls of the kernel's own, made by host code on program threads; they never
// appear in the trace.
enum : u32 {
    KERNEL_CALL_THREAD_EXIT = 0x10000,
    KERNEL_CALL_CHILD_WAIT = 0x10001,
};

struct request_type {
    u32 number;
    u32 count;
    std::array<u32, SYSTEM_CALL_ARGUMENTS_MAX> argument;
};

struct process_type;
struct stack_region_type;

// A loaded program image (image.cpp); null for a host peer.
struct image_type;

enum class thread_state_type { RUNNABLE, BLOCKED, SLEEPING, SUSPENDED, DEAD };

struct thread_type {
    thread_id_type id;
    process_type *process;
    std::string name;
    thread_state_type state = thread_state_type::RUNNABLE;
    // The region its family's stacks share, null once it has ended.
    stack_region_type *region = nullptr;
    // The saved context, a pointer into the region; null before the thread
    // first runs.
    void *context = nullptr;
    // The live part of the region, from the context rounded down to 16
    // bytes to the top, while another thread of the family holds the region.
    std::vector<u8> stack;
    // How the thread goes on when it next runs: it resumes with `result`, or
    // carries out `pending` again (a call that blocked).
    bool retry = false;
    u32 result = 0;
    request_type pending{};
    // What a blocked or suspended thread waits for, written out only when
    // shown (thread_waiting_for): the kind of thing, and with `waiting_id`
    // numbered, the id of the object; null: nothing.
    const char *waiting_what = nullptr;
    bool waiting_numbered = false;
    u32 waiting_id = 0;
    u64 wait_key = 0;
    // The object it waited for was destroyed: its call finds it gone even if
    // the id names another object by then.
    bool wait_gone = false;
    u64 wake_time = 0;
    entry_type entry; // host entry, or empty for an image
    void (*image_startup)() = nullptr;
    // Where the program's stack pointer is once the call under way returns:
    // below it in the region lie the kernel's frames of the call, which a
    // call that blocked keeps until it completes.
    uintptr_t call_stack = 0;
    // The call under way blocked: when it was first made, for the trace.
    bool call_blocked = false;
    u64 call_start_time = 0;
    // With trace_host_time, the host time its attempts that blocked took.
    u64 call_host_time = 0;
    // The thread's last calls, a ring written in place, for fault reports;
    // and how many it has written, which past 2^32 goes on from 2^31, still
    // a whole number of rings (trace_add).
    std::array<ring_call_type, 16> recent;
    u32 recent_count = 0;
    // The choice points it met in exploration, which name its switches in
    // a schedule (schedule.cpp).
    u64 choices = 0;
};

// Ids handed out in order; with reuse, a freed id may be handed out again.
struct id_pool_type {
    u32 next = 1;
    std::vector<u32> freed;
};

struct memory_range_type {
    uintptr_t start;
    uintptr_t end;
};

struct process_type {
    process_id_type id;
    process_id_type parent;
    std::string name;
    std::vector<std::string> process_names;
    std::vector<std::string> thread_names;
    std::vector<thread_type *> threads;
    u32 parent_unblocks = 0;
    u64 parent_unblock_sequence = 0;
    u64 pages = 0;
    image_type *image = nullptr;                 // loaded image, null for a host peer
    std::vector<memory_range_type> image_ranges; // where the image lies
    bool ended = false;
    std::string image_path;                   // as given, for reports
    void *image_base = nullptr;               // where the loader put it, for a hosted image
    std::vector<thread_type *> child_waiters; // parents waiting for its release
    // Every id of a mailbox or thread it made, looked up or was sent, as bits
    // by number, for the deadlock rule (deadlock.h).
    std::vector<u64> learned;
};

// A host peer shares the host program's memory and has no image.
inline bool process_is_peer(const process_type *process)
{
    return process->image == nullptr;
}

// No place in the kept trace's bytes.
constexpr u64 KEPT_NONE = ~0ull;

// A message of up to this many bytes keeps them in its slot of the queue.
constexpr u32 MESSAGE_INLINE_BYTES = 16;

struct message_type {
    u64 id; // for the trace: sends count from 1
    process_id_type sender_process;
    thread_id_type sender_thread;
    u32 protocol;
    u32 message_class;
    u32 length;
    // Where the kept trace holds it since its send, for its receive.
    u64 kept_at = KEPT_NONE;
    std::array<u8, MESSAGE_INLINE_BYTES> inline_bytes;
    // A longer message's room from the kernel's free lists: its size is the
    // size class, whose first `length` bytes are the message's. Empty in a
    // slot that holds no such message.
    std::vector<u8> buffer;

    u8 *bytes()
    {
        return length <= MESSAGE_INLINE_BYTES ? inline_bytes.data() : buffer.data();
    }
};

// The stack of a family of threads: the first thread of a start and every
// thread fork-created from it or from another member. Only members share
// addresses, so the region holds one member's stack at a time.
struct stack_region_type {
    u8 *base; // the lowest usable byte, above the guard
    u8 *top;
    // The member whose stack the region holds; null when it holds nothing
    // worth keeping.
    thread_type *owner;
    process_type *process; // null while the region is free
    u32 members;           // live threads of the family
};

// What a handler decided for the calling thread.
enum class outcome_type {
    RETURN, // the caller goes on with the result
    WAIT,   // blocked on an object: the call is carried out again once woken
    PAUSE,  // asleep or suspended with its result set, which it resumes with
    YIELD,  // it goes to the back of the queue with the result
    EXIT,   // it ends
};

struct outcome_value_type {
    outcome_type outcome;
    s32 result;
};

// A call as it comes to the run loop from a thread. A call that the thread
// carried out on its own stack (kernel_gate_entry) comes with its outcome, and for
// one that returned, what came of it for the thread's burst.
enum class call_step_type {
    GO_ON,     // the thread runs on
    CONDITION, // the caller's condition holds: the run ends
    PREEMPT,   // the thread goes to the back of the queue
};

// All of a call but its request, which a retried call keeps in its thread.
struct call_done_type {
    bool handled;
    outcome_value_type outcome;
    call_step_type step;
};

struct call_type : call_done_type {
    request_type request;
};

inline outcome_value_type returning(s32 result)
{
    return {outcome_type::RETURN, result};
}

// Blocks the caller on `key`, whose waiters are `waiters`, waiting for `what`
// the object `id`; the call is carried out again once woken. The handler holds
// the list already, so it is not looked up again by key.
inline outcome_value_type blocking(thread_type *thread, u64 key,
                                   std::vector<thread_type *> *waiters, const char *what, u32 id)
{
    waiters->push_back(thread);
    thread->wait_key = key;
    thread->waiting_what = what;
    thread->waiting_numbered = true;
    thread->waiting_id = id;
    return {outcome_type::WAIT, 0};
}

// Wait keys: what a blocked thread waits on, so an event wakes exactly its
// waiters.
constexpr u64 WAIT_MAILBOX_MESSAGE = 1ull << 32;
constexpr u64 WAIT_MAILBOX_ROOM = 2ull << 32;
constexpr u64 WAIT_CHILD = 3ull << 32;

struct kernel_state_type;
typedef outcome_value_type (*handler_type)(kernel_state_type &kernel, thread_type *thread,
                                           const request_type &request, std::string *text);

// A jump between the run loop and a thread, or between threads: who jumped
// (null: the run loop) and, to the run loop, the call it brings, which lies on
// the jumper's stack (null: the jumper decided what runs next itself).
struct switch_type {
    thread_type *from;
    const call_type *call;
};

} // namespace hosted
