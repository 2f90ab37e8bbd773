// The hosted kernel's inner records, shared by its source files: processes,
// threads, mailboxes, services, and what each source file offers the others.
#pragma once

#include "kernel.h"
#include "page_table.h"

#include <boost/context/detail/fcontext.hpp>

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <span>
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

enum class thread_state_type { RUNNABLE, BLOCKED, SLEEPING, SUSPENDED, DEAD };

// A send's text, "[protocol 10, class 0xa0005, 16 bytes]", as the numbers it
// is written from when shown.
struct send_text_type {
    u32 protocol = 0;
    u32 message_class = 0;
    u32 length = 0;
};

// What a call record holds beyond its fixed part; only what a flag names is
// written, so a call with none of them costs the fixed part's stores alone.
enum call_record_flag_type : u8 {
    RECORD_INJECTED = 1, // the result came from a fault rule
    RECORD_BLOCKED = 2,  // `start_time`
    RECORD_MESSAGE = 4,  // `message`
    RECORD_SEND = 8,     // `send`
    RECORD_TEXT = 16,    // `text`
};

// A completed call as the kernel records it, in the ring of recent calls of
// the thread that made it, which says whose it is: a trace entry without what
// can be written when it is shown. A thread's ring is cold when it runs
// again, so what every call writes, and a message's header and short bytes,
// lie first, in two lines of their own; what few calls have comes after.
struct alignas(64) call_record_type {
    u64 sequence = 0;
    u64 time = 0;
    u32 number = 0;
    u32 argument[SYSTEM_CALL_ARGUMENTS_MAX] = {};
    s32 result = 0;
    u8 argument_count = 0;
    u8 flags = 0;
    trace_message_type message;
    u64 start_time = 0;
    send_text_type send;
    std::string text; // the call's string argument
};
// A message's room is this many bytes or more, so a short message's bytes
// are copied as this many, past its end; what lies there is never shown.
constexpr u32 MESSAGE_SHORT = 16;
// A line shows a message of the log protocol, or a directory entry's read,
// by the text its bytes begin with; of any other, MESSAGE_SHORT bytes at most.
constexpr u32 TRACE_PROTOCOL_LOG = 12;
constexpr u32 TRACE_CLASS_DIRECTORY_ENTRY_READ = (10u << 16) + 7;
static_assert(offsetof(call_record_type, message.data) + MESSAGE_SHORT <= 128);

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
    // The call under way blocked: when it was first made, for the trace.
    bool call_blocked = false;
    u64 call_start_time = 0;
    // The thread's last calls, a ring written in place, for fault reports;
    // and how many it has written, which past 2^32 goes on from 2^31, still
    // a whole number of rings (trace_add).
    std::array<call_record_type, 16> recent;
    u32 recent_count = 0;
};

// No place in the kept trace's bytes.
constexpr u64 KEPT_NONE = ~0ull;

// The kept trace: a fixed record of each call, and its message, a send's
// text and its string argument in a log of bytes beside them, both in chunks
// that are never moved; and as much of it as was asked for as entries.
// A call's sequence is its place in the trace, counting from 1, and only a
// call that blocked has a start time of its own. Every page of the trace is
// one the host zeroes, so a record holds what most calls have: the low half
// of the time, a number that fits a byte and the first two arguments, and
// `bytes` the rest where it is not 0. A place in `bytes` fits in 32 bits, as
// the host's address space does.
constexpr u32 KEPT_ARGUMENTS = 2;
struct kept_call_type {
    u32 time;
    u32 extra; // where what lies in `bytes` starts
    process_id_type process;
    thread_id_type thread;
    u32 argument[KEPT_ARGUMENTS];
    s32 result;
    u8 number;
    u8 argument_count;
    u16 flags;
};
static_assert(sizeof(void *) == 4 && sizeof(kept_call_type) == 32);

// Room for a kept chunk (trace.cpp): a large one is mapped whole, on its own,
// so that a long run's chunks can lie on huge pages.
void *kept_room_take(size_t bytes);
void kept_room_give(void *room, size_t bytes);
template <typename item_type> struct kept_allocator_type {
    using value_type = item_type;
    kept_allocator_type() = default;
    template <typename other_type> kept_allocator_type(const kept_allocator_type<other_type> &) {}
    item_type *allocate(size_t count)
    {
        return static_cast<item_type *>(kept_room_take(count * sizeof(item_type)));
    }
    void deallocate(item_type *room, size_t count)
    {
        kept_room_give(room, count * sizeof(item_type));
    }
    // Room that a chunk grows by is written before it is read: not zeroed.
    template <typename other_type> void construct(other_type *place)
    {
        ::new (static_cast<void *>(place)) other_type;
    }
    friend bool operator==(const kept_allocator_type &, const kept_allocator_type &)
    {
        return true;
    }
};
template <typename item_type>
using kept_chunk_type = std::vector<item_type, kept_allocator_type<item_type>>;

struct kept_trace_type {
    std::vector<kept_chunk_type<kept_call_type>> calls; // chunks of a fixed size
    std::vector<kept_chunk_type<u8>> bytes;             // chunks of a fixed size
    u64 count = 0;                                      // calls kept
    size_t bytes_used = 0;                              // in the last chunk of bytes
    // The room the last chunks have made present, asked of them again once
    // it is used up: the next call's place and its end, both null to ask at
    // once; and the last chunk of bytes, where it lies in the trace's bytes
    // and its room, 0 to ask at once.
    kept_call_type *call_next = nullptr;
    kept_call_type *call_end = nullptr;
    u8 *bytes_start = nullptr;
    u32 bytes_at = 0;
    size_t bytes_room = 0;
    mutable std::vector<trace_entry_type> entries;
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
    void *image = nullptr;                       // loaded image, null for a host peer
    std::vector<memory_range_type> image_ranges; // where the image lies
    bool ended = false;
    std::string image_path;                   // as given, for reports
    void *image_base = nullptr;               // where the loader put it, for a hosted image
    std::vector<thread_type *> child_waiters; // parents waiting for its release
};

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

// The queued messages in the order they came, in a ring that keeps its room.
class message_queue_type
{
  public:
    bool empty() const
    {
        return count == 0;
    }
    size_t size() const
    {
        return count;
    }
    message_type &front()
    {
        return slots[head];
    }
    void pop_front()
    {
        head = (head + 1) & (slots.size() - 1);
        count--;
    }
    // The slot of a new message at the back.
    message_type &push_back()
    {
        if (count == slots.size()) {
            grow();
        }
        count++;
        return slots[(head + count - 1) & (slots.size() - 1)];
    }
    // Gives back the slot that push_back took last.
    void pop_back()
    {
        count--;
    }
    // Every queued message, oldest first, taken out of the queue.
    template <typename function_type> void drain(function_type function)
    {
        for (; count > 0; pop_front()) {
            function(front());
        }
    }

  private:
    void grow()
    {
        std::vector<message_type> larger(slots.empty() ? 4 : slots.size() * 2);
        for (size_t index = 0; index < count; index++) {
            larger[index] = std::move(slots[(head + index) & (slots.size() - 1)]);
        }
        slots.swap(larger);
        head = 0;
    }

    std::vector<message_type> slots; // a power of two of them
    size_t head = 0;
    size_t count = 0;
};

// The run queue: threads in the order they run, in a ring that keeps its
// room, so that a switch pushes and pops without allocating.
class thread_queue_type
{
  public:
    bool empty() const
    {
        return count == 0;
    }
    size_t size() const
    {
        return count;
    }
    thread_type *&operator[](size_t index)
    {
        return slots[(head + index) & mask];
    }
    void push_back(thread_type *thread)
    {
        if (count == mask + 1) {
            grow();
        }
        count++;
        (*this)[count - 1] = thread;
    }
    void push_front(thread_type *thread)
    {
        if (count == mask + 1) {
            grow();
        }
        head = (head - 1) & mask;
        count++;
        slots[head] = thread;
    }
    thread_type *pop_front()
    {
        thread_type *thread = slots[head];
        head = (head + 1) & mask;
        count--;
        return thread;
    }
    // A push_back of `thread` and a pop_front in one, as a yield makes them.
    thread_type *rotate(thread_type *thread)
    {
        if (count == mask + 1) {
            push_back(thread);
            return pop_front();
        }
        slots[(head + count) & mask] = thread;
        thread_type *first = slots[head];
        head = (head + 1) & mask;
        return first;
    }
    // Takes out the thread at `index`, the others keeping their order: the
    // shorter side moves up.
    thread_type *take(size_t index)
    {
        thread_type *thread = (*this)[index];
        if (index < count / 2) {
            for (size_t at = index; at > 0; at--) {
                (*this)[at] = (*this)[at - 1];
            }
            pop_front();
        } else {
            for (size_t at = index; at + 1 < count; at++) {
                (*this)[at] = (*this)[at + 1];
            }
            count--;
        }
        return thread;
    }
    // Takes out every entry of `thread`.
    void remove(thread_type *thread)
    {
        size_t kept = 0;
        for (size_t at = 0; at < count; at++) {
            if ((*this)[at] != thread) {
                (*this)[kept++] = (*this)[at];
            }
        }
        count = kept;
    }

    class iterator
    {
      public:
        iterator(thread_queue_type *queue, size_t index) : queue(queue), index(index) {}
        thread_type *&operator*() const
        {
            return (*queue)[index];
        }
        iterator &operator++()
        {
            index++;
            return *this;
        }
        bool operator!=(const iterator &other) const
        {
            return index != other.index;
        }

      private:
        thread_queue_type *queue;
        size_t index;
    };
    iterator begin()
    {
        return {this, 0};
    }
    iterator end()
    {
        return {this, count};
    }

  private:
    void grow()
    {
        std::vector<thread_type *> larger(slots.empty() ? 16 : slots.size() * 2);
        for (size_t index = 0; index < count; index++) {
            larger[index] = (*this)[index];
        }
        slots.swap(larger);
        mask = slots.size() - 1;
        head = 0;
    }

    std::vector<thread_type *> slots; // a power of two of them
    // Their number less one, kept apart, as every push and pop asks it: with
    // none, the largest size_t, so that the first push grows the ring.
    size_t mask = SIZE_MAX;
    size_t head = 0;
    size_t count = 0;
};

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

// What `thread` waits for, as a blocked thread's report says it: "a message in
// mailbox 3", "resume"; empty when it waits for nothing.
std::string thread_waiting_for(const thread_type *thread);

// Wait keys: what a blocked thread waits on, so an event wakes exactly its
// waiters.
constexpr u64 WAIT_MAILBOX_MESSAGE = 1ull << 32;
constexpr u64 WAIT_MAILBOX_ROOM = 2ull << 32;
constexpr u64 WAIT_CHILD = 3ull << 32;

// The system as snapshot_take kept it (snapshot.cpp).
struct kernel_snapshot_type;
struct kernel_snapshot_delete_type {
    void operator()(kernel_snapshot_type *snapshot) const;
};

// Every field but the options, what follows from them, and the snapshot is a
// part of the system that a snapshot keeps: one added here is copied in
// snapshot.cpp's state_copy.
struct kernel_state_type {
    kernel_options_type options;
    // Whether a call is printed or observed, and whether a completed call
    // goes further than its thread's ring: that, or kept. Set with the
    // options, which never change.
    bool trace_shows = false;
    bool trace_passes = false;
    std::mt19937_64 random;
    u64 time = 0;
    u64 calls = 0;
    kept_trace_type kept;
    // What the call under way noted for its record, as the record's flags:
    // a message it sent or received, written straight in the record that the
    // thread's ring has next, and a send's text. Its string argument, empty
    // between calls, changes places with the record's.
    u8 call_notes = 0;
    u64 *call_message_kept = nullptr; // where the kept trace holds the message
    std::string call_text;
    send_text_type call_send;
    void call_send_note(const send_text_type &send)
    {
        call_send = send;
        call_notes |= RECORD_SEND;
    }
    u64 next_message = 1;
    u64 next_page_serial = 1;
    volatile sig_atomic_t stop_requested = 0;
    thread_id_type stopped_thread = 0; // whose call a limit or a stop left undone
    std::vector<console_line_type> console;
    struct fault_rule_type {
        fault_type fault;
        u64 seen = 0;
    };
    std::vector<fault_rule_type> faults;

    // By id, null where none has it; with reuse a thread id names its latest
    // thread.
    std::vector<process_type *> processes;
    std::vector<std::unique_ptr<process_type>> process_storage;
    // Whether any of the first `image_processes_seen` processes runs an image,
    // and the span from the lowest address of their images to the highest,
    // empty without one (memory.cpp).
    mutable size_t image_processes_seen = 0;
    mutable bool image_processes = false;
    mutable memory_range_type image_span{0, 0};
    std::vector<std::unique_ptr<thread_type>> thread_storage;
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
    // Free message buffers by size class: a power of two of bytes each.
    std::array<std::vector<std::vector<u8>>, 33> message_buffers;
    std::vector<service_type> services;
    std::unique_ptr<kernel_snapshot_type, kernel_snapshot_delete_type> snapshot;

    thread_type *thread_new(process_type *process);
    process_type *process_new(const std::string &name, process_id_type parent);
    // Inline, as every wake and start makes one.
    void thread_make_runnable(thread_type *thread)
    {
        thread->state = thread_state_type::RUNNABLE;
        thread->waiting_what = nullptr;
        thread->wait_key = 0;
        runnable.push_back(thread);
    }
    void thread_end(thread_type *thread);
    // Tears down what a process whose last thread ended owned.
    void process_end(process_type *process);
    process_type *process_find(u32 id) const
    {
        return id < processes.size() ? processes[id] : nullptr;
    }
    thread_type *thread_find(u32 id) const
    {
        return id < threads.size() ? threads[id] : nullptr;
    }
    // Makes `item` the one of its id in `table`.
    template <typename item_type>
    static void id_table_set(std::vector<item_type *> *table, item_type *item)
    {
        if (item->id >= table->size()) {
            table->resize(item->id + 1);
        }
        (*table)[item->id] = item;
    }
    // The mailbox of `id`, or null.
    mailbox_type *mailbox_at(u32 id)
    {
        return id < mailboxes.size() && mailboxes[id].exists ? &mailboxes[id] : nullptr;
    }
    // Wakes the threads on an object's list of waiters, in the order they
    // blocked, that still wait on `key`; inline, since every send and receive
    // makes one.
    void wake(std::vector<thread_type *> *list, u64 key)
    {
        if (list == nullptr || list->empty()) {
            return;
        }
        // Making a thread runnable never touches a wait list, so the list is
        // walked in place, and keeps its capacity: the same keys block again soon.
        for (thread_type *thread : *list) {
            if (thread->state == thread_state_type::BLOCKED && thread->wait_key == key) {
                thread_make_runnable(thread);
            }
        }
        list->clear();
    }
    // Wakes the waiters of an object that is gone.
    void wake_gone(std::vector<thread_type *> *list, u64 key);
    outcome_value_type call_handle(thread_type *thread, const request_type &request);
    // Records a completed call in its thread's ring, `flags` saying what of
    // it the call under way did not note, and passes it on to the trace.
    // Inline, as every call passes it, with the rest out of the way.
    void trace_add(thread_type *thread, const request_type &request, s32 result, u8 flags)
    {
        u32 count = thread->recent_count;
        thread->recent_count = count + 1 != 0 ? count + 1 : 1u << 31;
        call_record_type &record = thread->recent[count % thread->recent.size()];
        record.sequence = ++calls;
        record.time = time;
        record.number = request.number;
        static_assert(sizeof(record.argument) == sizeof(request.argument));
        std::memcpy(record.argument, request.argument.data(), sizeof(record.argument));
        record.result = result;
        record.argument_count = static_cast<u8>(request.count);
        flags |= call_notes;
        if (thread->call_blocked) {
            thread->call_blocked = false;
            record.start_time = thread->call_start_time;
            flags |= RECORD_BLOCKED;
        }
        if (!call_text.empty()) {
            flags |= RECORD_TEXT;
        }
        record.flags = flags;
        if ((flags & (RECORD_SEND | RECORD_TEXT)) != 0 || trace_passes) {
            trace_record_finish(thread, record);
        }
    }
    // What trace_add leaves to be done out of line.
    void trace_record_finish(thread_type *thread, call_record_type &record);
    // The call under way blocked: printed and observed as unfinished. Inline,
    // as every call that blocks passes it.
    void trace_block(thread_type *thread, const request_type &request)
    {
        if (trace_shows) {
            trace_block_show(thread, request);
        }
    }
    void trace_block_show(thread_type *thread, const request_type &request);
    // The seed switched threads after the last call.
    void trace_switch(thread_type *thread);
    // Notes the message that `thread`'s call under way moved, which then
    // completes. Inline, as every send and receive makes one.
    void trace_message_note(thread_type *thread, message_type &message)
    {
        call_notes |= RECORD_MESSAGE;
        call_message_kept = &message.kept_at;
        trace_message_type &noted =
            thread->recent[thread->recent_count % thread->recent.size()].message;
        noted.id = message.id;
        noted.sender_process = message.sender_process;
        noted.sender_thread = message.sender_thread;
        noted.protocol = message.protocol;
        noted.message_class = message.message_class;
        noted.length = message.length;
        // A short message lies in its slot, which has room for MESSAGE_SHORT
        // bytes: copied as that many, past its end, which is never shown.
        static_assert(MESSAGE_INLINE_BYTES >= MESSAGE_SHORT);
        u32 length = message.length;
        if (length <= MESSAGE_SHORT) [[likely]] {
            noted.kept = length;
            std::memcpy(noted.data, message.inline_bytes.data(), MESSAGE_SHORT);
            return;
        }
        // A ring that nothing but a line is written from keeps what a line shows.
        bool whole = trace_passes || message.protocol == TRACE_PROTOCOL_LOG ||
                     message.message_class == TRACE_CLASS_DIRECTORY_ENTRY_READ;
        u32 kept = whole ? std::min(length, TRACE_MESSAGE_BYTES) : MESSAGE_SHORT;
        noted.kept = kept;
        std::memcpy(noted.data, message.bytes(), kept);
    }
    bool fault_match(thread_type *thread, u32 number, s32 *result);
    // An argument that is an address, named so that it reads the same in
    // every run; and a call's arguments so rendered.
    std::string address_text(u32 address) const;
    std::string arguments_text(const trace_entry_type &entry) const;
    // `thread`'s last calls, oldest first.
    std::vector<trace_entry_type> recent_calls(const thread_type *thread) const;
    // The kept trace as entries.
    const std::vector<trace_entry_type> &trace() const;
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

// What a debugger reads to find the program threads (hosted/gdb/orvex.py),
// as plain fields that need no C++ printers: the running kernel, and the size
// of every stack region (a thread's region tells its top and owner).
struct kernel_debug_type {
    kernel_state_type *kernel;
    u32 region_size;
};

typedef outcome_value_type (*handler_type)(kernel_state_type &kernel, thread_type *thread,
                                           const request_type &request, std::string *text);

// Stack regions and the switch between threads (region.cpp).
void region_setup();
// The program side of every kernel call (calls.cpp): carries out the call on
// the calling thread's stack, and one that returns there at once with no
// switch; any other goes on to call_pass or call_make. Returns the result the thread goes
// on or resumes with.
u32 kernel_gate_entry(u32 number, const u32 *words, u32 count);
// A free region for a new family of the process named `process`, or null with
// a message on standard error when none can be had.
stack_region_type *region_take(const std::string &process);
// Whether the host's address space still has room for the kernel's heap to
// grow by the reserve that regions and pages must leave it (region.cpp).
bool heap_room_left();
// Makes `thread` the first member of the family on `region`.
void region_enter(stack_region_type *region, thread_type *thread);
// Whether `thread` entered the kernel on its family's region: a program may
// move its stack pointer elsewhere, and such a stack is not the region's to
// copy.
bool region_holds_stack(const thread_type *thread);
// Makes `child` a member of `parent`'s family, its stack a copy of the
// parent's at the same addresses as it entered the kernel.
void region_fork(thread_type *parent, thread_type *child);
// `thread` ended, or its kernel did: it leaves its family, and the region is
// freed for reuse when no member is left.
void region_leave(thread_type *thread);
// Puts `thread`'s stack in its region, saving the member that held it, and
// its process's image in place. Inline for a peer's thread whose stack is in
// place, as most switches find it.
void region_switch_copy(thread_type *thread);
inline void region_switch(thread_type *thread)
{
    if (thread->process->image == nullptr && thread->region->owner == thread) {
        return;
    }
    region_switch_copy(thread);
}
// Saves the live stack of every thread of `kernel` that its region holds into
// its record and forgets the owners, so that every stack lies in a record and
// the next switch to a thread copies its stack back. Called from the run
// loop's side, never on a program thread.
void region_stacks_save(kernel_state_type &kernel);
// A jump between the run loop and a thread, or between threads: who jumped
// (null: the run loop) and, to the run loop, the call it brings, which lies on
// the jumper's stack (null: the jumper decided what runs next itself).
struct switch_type {
    thread_type *from;
    const call_type *call;
};
// Where the run loop and the copier stopped, for whoever resumes them; and
// what a jump from the copier brings, to tell it from a thread's.
extern boost::context::detail::fcontext_t kernel_context;
extern boost::context::detail::fcontext_t copier_context;
extern const switch_type copier_jump;
extern kernel_state_type *running_state; // run.cpp
// Boost.Context's jump, but resumed with a return (region.cpp says why).
extern "C" [[gnu::visibility("hidden")]] boost::context::detail::transfer_t
hosted_context_jump(boost::context::detail::fcontext_t to, const void *data);
// Where the jumper stopped, kept for whoever resumes it; returns the thread
// that runs now, which the jumper made the current one. Inline, as every
// switch passes it.
inline thread_type *switch_arrive(boost::context::detail::transfer_t transfer)
{
    const switch_type *jump = static_cast<const switch_type *>(transfer.data);
    if (jump == &copier_jump) {
        copier_context = transfer.fctx;
    } else if (jump->from == nullptr) {
        kernel_context = transfer.fctx;
    } else {
        jump->from->context = transfer.fctx;
    }
    return running_state->current;
}
// Runs `thread` until a thread, it or one it handed the processor on to,
// comes back to the run loop.
switch_type thread_run(thread_type *thread);
// The running thread `self` gives the processor to the run loop with `call`
// (see switch_type); returns the result it resumes with.
u32 thread_leave(thread_type *self, const call_type *call);
// The running thread `self` gives the processor straight to `next`, whose
// stack is in place; returns the result it resumes with.
inline u32 thread_switch(thread_type *self, thread_type *next)
{
    switch_type jump{self, nullptr};
    return switch_arrive(hosted_context_jump(next->context, &jump))->result;
}
// The running thread `self` gives the processor straight to `next`, another
// member of its family: from a stack of the kernel's own, `self`'s stack is
// saved and `next`'s put in place. Returns the result `self` resumes with.
// Hidden, so that a call of it in tail position is a jump: the caller's frame
// is then no part of the stack that every such switch copies out and in.
[[gnu::visibility("hidden")]] u32 thread_switch_member(thread_type *self, thread_type *next);
// A call that kernel_gate_entry could not complete on the calling thread's
// stack, carried out or not: the thread goes on to the next one to run,
// straight when that is of another family and the run goes on, or else
// through the run loop. Returns the result the thread resumes
// with (run.cpp).
u32 call_make(call_type *call);
// The same for a call that the thread carried out and whose outcome ends its
// burst (it waits, pauses or yields), which needs none of those checks.
u32 call_pass(thread_type *self, outcome_value_type outcome);
// The same for a yield: out of exploration and with nobody asleep, the caller
// goes to the back of the queue and the next thread comes off its front in
// one step.
u32 call_yield(thread_type *self, s32 result);
// The region whose usable bytes hold `address`, or null.
const stack_region_type *region_holding(uintptr_t address);
// The regions that [start, end) touches, by address.
std::span<stack_region_type *const> regions_touched(uintptr_t start, uintptr_t end);
// Which guard of some region holds `address`, if any.
enum class region_guard_type { NONE, BELOW, ABOVE };
region_guard_type region_guard_holding(uintptr_t address);

// The run queue and virtual time (scheduler.cpp).
// Takes the next thread to run out of the queue: the head, or in exploration
// mode any runnable thread, chosen by the seed; null when none can run.
// Inline, as every switch asks it.
inline thread_type *scheduler_pick(kernel_state_type &kernel)
{
    if (kernel.runnable.empty()) {
        return nullptr;
    }
    if (!kernel.options.explore) {
        return kernel.runnable.pop_front();
    }
    size_t index = kernel.random() % kernel.runnable.size();
    return index == 0 ? kernel.runnable.pop_front() : kernel.runnable.take(index);
}
// Moves the clock to the earliest wake-up and wakes every thread due then;
// false when nobody sleeps.
bool scheduler_time_advance(kernel_state_type &kernel);
// Whether the running thread is switched out after a call that returned, the
// `burst_calls`th it made since it was switched in: in exploration mode one
// call in four, by the seed; at the poll bound every one, so that the clock
// can move and a thread that never waits cannot keep the others from
// running. Inline, as it is asked after every such call.
inline bool scheduler_preempt(kernel_state_type &kernel, u64 burst_calls)
{
    u64 bound = kernel.options.poll_bound;
    if (bound != 0 && (burst_calls >= bound ||
                       (!kernel.sleeping.empty() && kernel.calls - kernel.clock_calls >= bound))) {
        return true;
    }
    return kernel.options.explore && kernel.random() % 4 == 0;
}

// The call count from which the call limit may be reached or a preemption
// by the poll bound be due, for quiet_until; 0 in exploration mode, where
// the seed is asked after every call. Each term is a bound added to a count
// that only grows (the burst's start, the clock's last move, which a first
// sleeper sets only as a burst ends), so the value stays at or below where
// either is due, until a restore puts the counts back, and it with them.
inline u64 call_quiet_bound(const kernel_state_type &kernel)
{
    if (kernel.options.explore) {
        return 0;
    }
    auto plus = [](u64 count, u64 bound) {
        return bound > UINT64_MAX - count ? UINT64_MAX : count + bound;
    };
    u64 at = kernel.options.call_limit != 0 ? kernel.options.call_limit : UINT64_MAX;
    u64 bound = kernel.options.poll_bound;
    if (bound == 0) {
        return at;
    }
    at = std::min(at, plus(kernel.burst_start, bound));
    if (!kernel.sleeping.empty()) {
        at = std::min(at, plus(kernel.clock_calls, bound));
    }
    return at;
}

// The call limit, or a stop that was asked for: asked before every call.
inline bool call_limit_reached(const kernel_state_type &kernel)
{
    return kernel.stop_requested ||
           (kernel.calls >= kernel.quiet_until && kernel.options.call_limit != 0 &&
            kernel.calls >= kernel.options.call_limit);
}

// What a call that returned means for the burst of the thread that made it:
// the run's condition is asked after every such call, the seed and the poll
// bound from quiet_until on (call_step_checked, run.cpp). Inline, as every
// call that returns asks it.
call_step_type call_step_checked(kernel_state_type &kernel);
inline call_step_type call_step(kernel_state_type &kernel)
{
    if (*kernel.until && (*kernel.until)()) {
        return call_step_type::CONDITION;
    }
    if (kernel.calls < kernel.quiet_until) {
        return call_step_type::GO_ON;
    }
    return call_step_checked(kernel);
}

// Whether the clock moves on to the next wake-up before the next pick,
// although threads could run: at the poll bound, or by the seed. Inline for
// the common case of nobody asleep, asked before every pick.
bool scheduler_clock_skewed(kernel_state_type &kernel);
inline bool scheduler_clock_early(kernel_state_type &kernel)
{
    if (kernel.sleeping.empty() || kernel.runnable.empty()) {
        return false;
    }
    return scheduler_clock_skewed(kernel);
}
// Whether a blocking send to a full mailbox fails instead, by the seed.
bool scheduler_send_fails(kernel_state_type &kernel);
// An id from `pool`: a fresh one, or with reuse on maybe a freed one.
u32 scheduler_id_take(kernel_state_type &kernel, id_pool_type *pool);
// Gives back an id just taken and not used after all.
void scheduler_id_untake(id_pool_type *pool, u32 id);
// Frees an id for reuse.
void scheduler_id_free(kernel_state_type &kernel, id_pool_type *pool, u32 id);

// The kernel whose run() is under way (run.cpp); null between runs.
kernel_type *kernel_running();
extern kernel_state_type *running_state;
inline kernel_state_type *kernel_running_state()
{
    return running_state;
}

// Catches program faults: a fault inside user_read or user_write fails the
// copy, any other is reported and ends the host process (faults.cpp).
void faults_catch();

// Reports a fault that no guarded copy caught, on standard error, with
// everything flushed, and ends the host process (fault_report.cpp).
[[noreturn]] void fault_report(int signal_number, siginfo_t *information, void *context);
// The same for a fault that the kernel found itself, at `pc` of the running
// thread.
[[noreturn]] void fault_report_program(const char *cause, u32 pc);

// Reading and writing a program's memory: a bad address fails the call, it
// does not bring the kernel down.
// A handler's copies ask whose memory they touch once for the whole call,
// between user_call_begin and user_call_end, where a caller that owns every
// address (memory_owns_all) is asked no more; elsewhere every copy asks.
// Inline, as every call passes them.
enum class user_asking_type {
    EACH,  // every copy asks
    ONCE,  // the call under way has not asked yet
    NEVER, // the call under way is for a caller that owns every address
};
struct user_call_type {
    user_asking_type asking = user_asking_type::EACH;
    const kernel_state_type *kernel = nullptr; // whose call it is, while one is under way
};
extern user_call_type user_call;
inline void user_call_begin(const kernel_state_type &kernel)
{
    user_call.asking = user_asking_type::ONCE;
    user_call.kernel = &kernel;
}
inline void user_call_end()
{
    user_call.asking = user_asking_type::EACH;
}
// The guarded copy (faults.cpp): false when it faulted. Its arguments come in
// registers, as every copy passes it.
extern "C" [[gnu::regparm(3)]] bool hosted_user_copy(void *destination, const void *source,
                                                     size_t bytes);
// The first page is never a program's, and a range may not wrap.
inline bool user_range_plausible(u32 address, size_t bytes)
{
    return address >= ORVEX_PAGE_SIZE && address + bytes >= address;
}
inline void *user_pointer(u32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}
// Reads a NUL-terminated string of at most `limit` bytes.
bool user_string(u32 address, size_t limit, std::string *string);

// Pages and who owns what memory (memory.cpp).
// Counts again whether any process runs an image, and the span of their
// images, once processes have come or gone since the last count. A process's
// image is in place before any call is made, so both change only with their
// number. Inline, as every call's first copy asks it.
void memory_images_count(const kernel_state_type &kernel);
inline void memory_images_counted(const kernel_state_type &kernel)
{
    if (kernel.image_processes_seen != kernel.process_storage.size()) {
        memory_images_count(kernel);
    }
}
// Whether every address that `process` can name is its own to pass: so while
// pointer ownership is off, or for a peer while no process runs an image.
// Inline, as every call's first copy asks it.
inline bool memory_owns_all(const kernel_state_type &kernel, const process_type *process)
{
    if (!kernel.options.pointer_ownership) {
        return true;
    }
    if (process->image != nullptr) {
        return false;
    }
    memory_images_counted(kernel);
    return !kernel.image_processes;
}
// The same for [start, end) elsewhere than on the calling thread's stack.
bool memory_owned_elsewhere(const kernel_state_type &kernel, const process_type *process,
                            uintptr_t start, uintptr_t end);
// Whether [address, address + bytes) lies in memory that `process` owns.
// Inline, as most pointers in calls are to the caller's own stack, which is
// asked first.
inline bool memory_owned(const kernel_state_type &kernel, const process_type *process, u32 address,
                         size_t bytes)
{
    if (process == nullptr || bytes == 0 || memory_owns_all(kernel, process)) {
        return true;
    }
    uintptr_t start = address;
    uintptr_t end = start + bytes;
    const thread_type *caller = kernel.current;
    if (caller != nullptr && caller->process == process && caller->region != nullptr &&
        start >= reinterpret_cast<uintptr_t>(caller->region->base) &&
        end <= reinterpret_cast<uintptr_t>(caller->region->top)) {
        return true;
    }
    return memory_owned_elsewhere(kernel, process, start, end);
}
// Frees the pages an ended process held, when they are its own.
void memory_process_end(kernel_state_type &kernel, process_type *process);
// Gives back pages that a program freed or lost: unmapped, or while the
// kernel's snapshot holds them, kept out of reach at their address for its
// restore (snapshot.cpp).
void memory_pages_release(kernel_state_type &kernel, const page_allocation_type &allocation);
// Zeroed pages for an allocation, or null: mapped afresh, or taken from those
// that a restore of the kernel's snapshot left over (snapshot.cpp).
void *memory_pages_map(kernel_state_type &kernel, u32 pages);

// Program memory's copies, inline (see user_call_begin above).
// The call under way asks for the first time whether its caller owns every
// address, and asks no more whatever the answer.
inline bool user_call_owns_all()
{
    const thread_type *caller = user_call.kernel->current;
    bool all = caller == nullptr || memory_owns_all(*user_call.kernel, caller->process);
    user_call.asking = all ? user_asking_type::NEVER : user_asking_type::EACH;
    return all;
}
// Whether a copy need not ask whose memory it touches.
inline bool user_call_unasked()
{
    return user_call.asking == user_asking_type::NEVER ||
           (user_call.asking == user_asking_type::ONCE && user_call_owns_all());
}
// The copies that ask.
bool user_read_asking(void *destination, u32 address, size_t bytes);
bool user_write_asking(u32 address, const void *source, size_t bytes);
// Inline, so that a copy for a caller that owns every address is the range's
// check and the copy.
inline bool user_read(void *destination, u32 address, size_t bytes)
{
    if (!user_call_unasked()) {
        return user_read_asking(destination, address, bytes);
    }
    return bytes == 0 || (user_range_plausible(address, bytes) &&
                          hosted_user_copy(destination, user_pointer(address), bytes));
}
inline bool user_write(u32 address, const void *source, size_t bytes)
{
    if (!user_call_unasked()) {
        return user_write_asking(address, source, bytes);
    }
    return bytes == 0 || (user_range_plausible(address, bytes) &&
                          hosted_user_copy(user_pointer(address), source, bytes));
}

// Destroys a mailbox: its services are withdrawn, its waiters find it gone.
void mailbox_remove(kernel_state_type &kernel, mailbox_id_type id);
// Destroys the mailboxes that `process` created, in the order of their ids.
void mailbox_process_end(kernel_state_type &kernel, const process_type *process);

// Handlers of the calls (calls.cpp, mailbox.cpp, memory.cpp, process.cpp), each of the
// shape of handler_type.
outcome_value_type mailbox_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);
outcome_value_type mailbox_destroy(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type mailbox_send(kernel_state_type &kernel, thread_type *thread,
                                const request_type &request, std::string *text);
outcome_value_type mailbox_receive(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type service_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);
outcome_value_type service_get(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request, std::string *text);
outcome_value_type memory_allocate(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type memory_deallocate(kernel_state_type &kernel, thread_type *thread,
                                     const request_type &request, std::string *text);
outcome_value_type process_parent_unblock(kernel_state_type &kernel, thread_type *thread,
                                          const request_type &request, std::string *text);
outcome_value_type process_child_wait(kernel_state_type &kernel, thread_type *thread,
                                      const request_type &request, std::string *text);
outcome_value_type thread_create(kernel_state_type &kernel, thread_type *thread,
                                 const request_type &request, std::string *text);
outcome_value_type thread_control(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);

// Loading a program image as a private copy (loader.cpp).
void *image_load(const std::string &path, void (**startup)(), std::string *error);
void image_gate_bind(void *image, u32 (*gate)(u32, const u32 *, u32));
// Puts a process's image in place before one of its threads runs (null: a
// peer, which has none).
void image_enter(void *image);
void image_close(void *image);
// The address ranges that a loaded image occupies.
std::vector<memory_range_type> image_ranges(void *image);
void *image_handle(void *image); // the dynamic loader's

// Images kept loaded between kernels (snapshot.cpp). A kept copy of `path`
// that no process holds, restored as first loaded, or else a new load, which
// with `keep` is made ready to be kept.
void *image_take(const std::string &path, bool keep, void (**startup)(), std::string *error);
// Closes a taken image, or with `keep` leaves it for a later image_take.
void image_give_back(void *image, bool keep);

} // namespace hosted

extern "C" hosted::kernel_debug_type orvex_debug;
