// What the hosted kernel tells its host about a run: the trace's entries and
// how a trace line reads messages, the fault rules a host sets, console lines,
// how a run ended, and what a process is; part of the kernel's public face
// (kernel.h).
#pragma once

#include <orvex/system_calls.h>
#include <orvex/types.h>

#include <string>
#include <vector>

namespace hosted
{

// A message as a call sent or received it: its id (counting from 1 in the
// order of sends), its header and its first bytes.
constexpr u32 TRACE_MESSAGE_BYTES = 64;
// Words a call's details take (trace_entry_type::detail).
constexpr u32 TRACE_DETAILS = 4;

struct trace_message_type {
    u64 id = 0; // 0: the call moved no message
    process_id_type sender_process = 0;
    thread_id_type sender_thread = 0;
    u32 protocol = 0;
    u32 message_class = 0;
    u32 length = 0;
    u32 kept = 0; // bytes in `data`
    u8 data[TRACE_MESSAGE_BYTES] = {};
};

// What a trace line knows of the protocols: a class's name and a message's
// fields (each empty when not known), and whether those fields are text from
// its bytes, which a line shows whole.
struct trace_decoder_type {
    std::string (*class_text)(u32 protocol, u32 message_class);
    std::string (*fields_text)(const trace_message_type &message);
    bool (*fields_textual)(u32 protocol, u32 message_class);
};

// Entries other than COMPLETED are printed and observed, never kept in
// trace(), and have no sequence and no result.
enum class trace_event_type : u8 {
    COMPLETED, // the call completed
    BLOCKED,   // the call blocked; a later entry completes it
    SWITCHED,  // the seed switched threads after the thread's call
};

struct trace_entry_type {
    u64 sequence;
    u64 time; // virtual milliseconds
    process_id_type process;
    thread_id_type thread;
    u32 number;
    u32 argument_count;
    u32 argument[SYSTEM_CALL_ARGUMENTS_MAX];
    s32 result;
    bool injected;    // the result came from a fault rule
    std::string text; // the call's string argument or, for a send, the message's class
    // When the call was first made, and whether it blocked on the way: a
    // blocked call completes later than it started.
    u64 start_time = 0;
    bool blocked = false;
    trace_event_type event = trace_event_type::COMPLETED;
    trace_message_type message;
    // With `detailed`, what the call read from the records it was given and
    // wrote back into them, by call (a line shows them): COREVIEW_ENTRY_READ
    // the class, process, cluster and thread; MAILBOX_CREATE and
    // SERVICE_CREATE the new mailbox; SERVICE_GET the room, the count found
    // and the first two mailboxes; MEMORY_ALLOCATE and MEMORY_DEALLOCATE the
    // allocation's serial (its name "pagesN"); MAILBOX_RECEIVE the length a
    // message too large needs; THREAD_CREATE the new thread.
    bool detailed = false;
    u32 detail[TRACE_DETAILS] = {};
    // With trace_host_time, the host time it took to carry out: the attempt
    // that completed it and, for one that blocked, its first; only in what is
    // printed or observed.
    u64 host_nanoseconds = 0;
};

// A kernel call of `number` (0: any call) made by `process` (0: any process)
// answers `result` instead of being carried out: its `nth` matching occurrence
// (counting from 1), and with `onward` every one after it too. A rule with
// `from_call` counts calls from the run's `from_call`th on (counting from 1,
// as trace sequences do), and one with `lasting` acts for that many virtual
// milliseconds from then (or from the run's first call) and no longer: a
// spell, such as pages refused for a while. A rule with a `process_name`
// (and no `process`) takes the calls of every process that bears that name
// as the call is made, counted together.
struct fault_type {
    u32 number = 0;
    process_id_type process = 0;
    u64 nth = 1;
    bool onward = false;
    s32 result = 0;
    u64 from_call = 0;
    u64 lasting = 0;
    std::string process_name = {};
};

struct console_line_type {
    u64 time;
    process_id_type process;
    thread_id_type thread;
    std::string text;
};

enum class run_end_type {
    IDLE,       // every thread blocked, none asleep
    FINISHED,   // no thread left
    CONDITION,  // the caller's condition held
    CALL_LIMIT, // the call limit was reached
    STOPPED,    // stop_request() was called
};

struct blocked_thread_type {
    process_id_type process;
    thread_id_type thread;
    std::string process_name;
    std::string thread_name;
    std::string waiting_for;
    // At idle, why no thread can ever give what it waits for: a deadlock.
    // Empty when some thread still could, or the run did not end idle.
    std::string deadlock;
};

struct run_result_type {
    run_end_type end;
    std::vector<blocked_thread_type> blocked;
    // The thread whose call was left undone when a limit or a stop ended
    // the run; 0 otherwise.
    thread_id_type stopped_thread = 0;
    // A stop found that thread in its own code, making no kernel call, and
    // brought it into the kernel there (kernel_type::stop_in_program).
    bool stopped_in_program = false;

    // The blocked threads in a deadlock: none but at idle.
    size_t deadlocked() const
    {
        size_t count = 0;
        for (const blocked_thread_type &thread : blocked) {
            count += !thread.deadlock.empty();
        }
        return count;
    }
};

struct thread_information_type {
    thread_id_type thread;
    std::string name;
    bool alive;
};

struct process_information_type {
    process_id_type process;
    process_id_type parent;
    std::string name;
    std::vector<std::string> process_names; // every name set, in order
    std::vector<thread_information_type> threads;
    std::vector<std::string> thread_names; // every thread name set, in order
    u32 parent_unblocks;                   // SYSTEM_CALL_PROCESS_PARENT_UNBLOCK calls
    u64 parent_unblock_sequence;           // trace sequence of the first one, 0 if none
    u64 pages;                             // pages held
};

} // namespace hosted
