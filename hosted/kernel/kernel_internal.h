// The hosted kernel's inner records, shared by its source files: processes,
// threads, mailboxes, services, and the handlers of the calls.
#pragma once

#include "kernel.h"

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <array>
#include <deque>
#include <map>
#include <random>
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

enum class thread_state_type { RUNNABLE, BLOCKED, SLEEPING, SUSPENDED, DEAD };

struct thread_type {
    thread_id_type id;
    process_type *process;
    std::string name;
    thread_state_type state = thread_state_type::RUNNABLE;
    // The saved context, a pointer into the stack region; null before the
    // thread first runs.
    void *context = nullptr;
    bool started = false;
    // The live part of the region, [context, top), while another thread
    // holds the region.
    std::vector<u8> stack;
    // How the thread goes on when it next runs: it resumes with `result`, or
    // carries out `pending` again (a call that blocked).
    bool retry = false;
    u32 result = 0;
    request_type pending{};
    // What a blocked thread waits for.
    std::string waiting_for;
    u64 wait_key = 0;
    u64 wake_time = 0;
    entry_type entry; // host entry, or empty for an image
    void (*image_startup)() = nullptr;
};

struct page_allocation_type {
    void *address;
    u32 pages;
    process_id_type owner;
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
    void *image = nullptr; // dlopen handle
};

struct message_type {
    u32 protocol;
    u32 message_class;
    std::vector<u8> data;
};

struct mailbox_type {
    mailbox_id_type id;
    process_id_type owner;
    u64 capacity;
    u64 used = 0;
    std::deque<message_type> queue;
};

struct service_type {
    std::string name;
    mailbox_id_type mailbox;
};

// What a handler decided for the calling thread.
// RETURN: the caller goes on with the result; BLOCK: it waits; YIELD: it goes
// to the back of the queue with the result; EXIT: it ends.
enum class outcome_type { RETURN, BLOCK, YIELD, EXIT };

struct outcome_value_type {
    outcome_type outcome;
    s32 result;
};

inline outcome_value_type returning(s32 result)
{
    return {outcome_type::RETURN, result};
}

// Blocks the caller on `key`; the call is carried out again once woken.
inline outcome_value_type blocking(thread_type *thread, u64 key, std::string what)
{
    thread->wait_key = key;
    thread->waiting_for = std::move(what);
    return {outcome_type::BLOCK, 0};
}

// Wait keys: what a blocked thread waits on, so an event wakes exactly its
// waiters.
constexpr u64 WAIT_MAILBOX_MESSAGE = 1ull << 32;
constexpr u64 WAIT_MAILBOX_ROOM = 2ull << 32;
constexpr u64 WAIT_CHILD = 3ull << 32;

struct kernel_state_type {
    kernel_options_type options;
    std::mt19937_64 random;
    u64 time = 0;
    u64 calls = 0;
    std::vector<trace_entry_type> trace;
    std::array<trace_entry_type, 16> recent; // a ring of the last calls, for fault reports
    std::vector<console_line_type> console;
    struct fault_rule_type {
        fault_type fault;
        u64 seen = 0;
    };
    std::vector<fault_rule_type> faults;

    std::map<process_id_type, process_type *> processes;
    std::vector<std::unique_ptr<process_type>> process_storage;
    std::vector<std::unique_ptr<thread_type>> thread_storage;
    std::map<thread_id_type, thread_type *> threads;
    process_id_type next_process = 1;
    thread_id_type next_thread = 1;
    std::deque<thread_type *> runnable;
    std::map<u64, std::vector<thread_type *>> waiters; // blocked threads by wait key
    std::vector<thread_type *> sleeping;
    thread_type *current = nullptr;

    std::map<void *, page_allocation_type> pages; // by address
    std::map<mailbox_id_type, mailbox_type> mailboxes;
    mailbox_id_type next_mailbox = 1;
    std::vector<service_type> services;

    thread_type *thread_new(process_type *process);
    process_type *process_new(const std::string &name, process_id_type parent);
    void thread_make_runnable(thread_type *thread);
    void thread_end(thread_type *thread);
    void wake(u64 key);
    outcome_value_type call_handle(thread_type *thread, const request_type &request);
    void trace_add(thread_type *thread, const request_type &request, s32 result, bool injected,
                   std::string text);
    bool fault_match(thread_type *thread, u32 number, s32 *result);
    // The calls in the ring, oldest first.
    std::vector<const trace_entry_type *> recent_calls() const;
};

constexpr u32 KERNEL_PAGE_SIZE = 4096;

// The kernel whose run() is under way, and the top of the stack region.
kernel_type *kernel_running();
kernel_state_type *kernel_running_state();
u8 *kernel_region_top();

// Catches program faults: a fault inside user_read or user_write fails the
// copy, any other is reported and ends the host process.
void faults_catch();

// Reading and writing a program's memory: a bad address fails the call, it
// does not bring the kernel down.
bool user_read(void *destination, u32 address, size_t bytes);
bool user_write(u32 address, const void *source, size_t bytes);
// Reads a NUL-terminated string of at most `limit` bytes.
bool user_string(u32 address, size_t limit, std::string *string);

// Handlers of the mailbox and service calls (mailbox.cpp).
outcome_value_type mailbox_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request);
outcome_value_type mailbox_destroy(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request);
outcome_value_type mailbox_send(kernel_state_type &kernel, thread_type *thread,
                                const request_type &request, std::string *text);
outcome_value_type mailbox_receive(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request);
outcome_value_type service_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);
outcome_value_type service_get(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request, std::string *text);

// Loading a program image as a private copy (loader.cpp).
void *image_load(const std::string &path, void (**startup)(), std::string *error);
void image_gate_bind(void *image, u32 (*gate)(u32, const u32 *, u32));
void image_close(void *image);

} // namespace hosted
