// Processes and threads: making and ending them, and the calls on threads and
// on a child's release of its parent.
#include "process.h"

#include "deadlock.h"
#include "image.h"
#include "mailbox.h"
#include "pages.h"
#include "region.h"
#include "run.h"
#include "scheduler.h"
#include "trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

namespace hosted
{

namespace
{

// Makes `item` the one of its id in `table`.
template <typename item_type> void id_table_set(std::vector<item_type *> *table, item_type *item)
{
    if (item->id >= table->size()) {
        table->resize(item->id + 1);
    }
    (*table)[item->id] = item;
}

} // namespace

thread_type *thread_new(kernel_state_type &kernel, process_type *process)
{
    kernel.thread_storage.push_back(std::make_unique<thread_type>());
    thread_type *thread = kernel.thread_storage.back().get();
    thread->id = scheduler_id_take(kernel, &kernel.thread_ids);
    thread->process = process;
    process->threads.push_back(thread);
    id_table_set(&kernel.threads, thread);
    process_learn(process, thread->id);
    return thread;
}

process_type *process_new(kernel_state_type &kernel, const std::string &name,
                          process_id_type parent)
{
    kernel.process_storage.push_back(std::make_unique<process_type>());
    process_type *process = kernel.process_storage.back().get();
    process->id = kernel.next_process++;
    process->parent = parent;
    process->name = name;
    id_table_set(&kernel.processes, process);
    return process;
}

void thread_end(kernel_state_type &kernel, thread_type *thread)
{
    if (thread->state == thread_state_type::DEAD) {
        return;
    }
    thread->state = thread_state_type::DEAD;
    thread->stack.clear();
    thread->stack.shrink_to_fit();
    kernel.runnable.remove(thread);
    kernel.sleeping.erase(std::remove(kernel.sleeping.begin(), kernel.sleeping.end(), thread),
                          kernel.sleeping.end());
    region_leave(thread);
    scheduler_id_free(kernel, &kernel.thread_ids, thread->id);
    // A parent waiting for a child that can no longer release it is told so.
    scheduler_wake(kernel, &thread->process->child_waiters, WAIT_CHILD | thread->process->id);
    process_type *process = thread->process;
    bool alive = std::any_of(process->threads.begin(), process->threads.end(),
                             [](thread_type *t) { return t->state != thread_state_type::DEAD; });
    if (!alive && kernel.options.process_teardown) {
        process_end(kernel, process);
    }
}

void process_end(kernel_state_type &kernel, process_type *process)
{
    if (process->ended) {
        return;
    }
    process->ended = true;
    mailbox_process_end(kernel, process);
    memory_process_end(kernel, process);
}

// The answer is a copy, not a view of the live record. An unknown id gives an empty one; ended
// threads are listed too, marked false in their last field.
process_information_type kernel_type::process_information(process_id_type process) const
{
    process_information_type information{};
    const process_type *found = state->process_find(process);
    if (found == nullptr) {
        return information;
    }
    const process_type &record = *found;
    information.process = record.id;
    information.parent = record.parent;
    information.name = record.name;
    information.process_names = record.process_names;
    information.thread_names = record.thread_names;
    for (thread_type *thread : record.threads) {
        information.threads.push_back(
            {thread->id, thread->name, thread->state != thread_state_type::DEAD});
    }
    information.parent_unblocks = record.parent_unblocks;
    information.parent_unblock_sequence = record.parent_unblock_sequence;
    information.pages = record.pages;
    return information;
}

outcome_value_type process_parent_unblock(kernel_state_type &kernel, thread_type *thread,
                                          const request_type &, std::string *)
{
    process_type *process = thread->process;
    if (process->parent_unblocks++ == 0) {
        process->parent_unblock_sequence = kernel.calls + 1;
    }
    scheduler_wake(kernel, &process->child_waiters, WAIT_CHILD | process->id);
    return returning(ORVEX_RETURN_SUCCESS);
}

// Answers 1 once the child has released its parent, 0 when it never can.
outcome_value_type process_child_wait(kernel_state_type &kernel, thread_type *thread,
                                      const request_type &request, std::string *)
{
    process_type *child = kernel.process_find(request.argument[0]);
    if (child == nullptr) {
        return returning(0);
    }
    // Asked before the threads are, so a child that released its parent and then ended still
    // answers 1.
    if (child->parent_unblocks > 0) {
        return returning(1);
    }
    bool alive = std::any_of(child->threads.begin(), child->threads.end(),
                             [](thread_type *t) { return t->state != thread_state_type::DEAD; });
    // With no thread left to release the parent or to end, nothing here would wake the waiter, so
    // it must not block.
    if (!alive) {
        return returning(0);
    }
    // The key and the list must be the ones that process_parent_unblock and thread_end wake.
    return blocking(thread, WAIT_CHILD | child->id, &child->child_waiters, "release by child ",
                    child->id);
}

outcome_value_type thread_create(kernel_state_type &kernel, thread_type *thread,
                                 const request_type &, std::string *)
{
    // The copy is of the creator's region: on a stack of the program's own
    // making, both threads would run on one stack.
    if (!region_holds_stack(thread)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    thread_type *child = thread_new(kernel, thread->process);
    child->name = thread->name;
    // The new thread is the creator's stack at the same addresses, stopped in
    // this very call; it resumes from it as the new thread.
    region_fork(thread, child);
    child->result = ORVEX_RETURN_THREAD_NEW;
    scheduler_thread_ready(kernel, child);
    trace_detail_note(kernel, thread, child->id);
    return returning(ORVEX_RETURN_THREAD_OLD);
}

namespace
{

// A sleep blocks as other waits do: shown when it begins, and carried out
// again once the clock has woken its thread, when it completes.
outcome_value_type thread_sleep(kernel_state_type &kernel, thread_type *thread,
                                const request_type &request)
{
    u32 milliseconds = request.argument[2];
    if (milliseconds == 0) {
        return {outcome_type::YIELD, ORVEX_RETURN_SUCCESS};
    }
    if (thread->call_blocked) {
        return returning(ORVEX_RETURN_SUCCESS);
    }
    if (kernel.sleeping.empty()) {
        kernel.clock_calls = kernel.calls;
    }
    thread->state = thread_state_type::SLEEPING;
    thread->wake_time = kernel.time + milliseconds;
    thread->result = ORVEX_RETURN_SUCCESS;
    thread->pending = request;
    thread->retry = true;
    thread->call_blocked = true;
    thread->call_start_time = kernel.time;
    trace_block(kernel, thread, request);
    kernel.sleeping.push_back(thread);
    return {outcome_type::PAUSE, 0};
}

// The thread joins no list, so neither time nor a wake of waiters brings it back; THREAD_RESUME
// from another thread does.
outcome_value_type thread_suspend(thread_type *thread)
{
    thread->state = thread_state_type::SUSPENDED;
    thread->waiting_what = "resume";
    thread->waiting_numbered = false;
    thread->result = ORVEX_RETURN_SUCCESS;
    return {outcome_type::PAUSE, 0};
}

} // namespace

outcome_value_type thread_control(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *)
{
    thread_type *target = kernel.thread_find(request.argument[0]);
    if (target == nullptr || target->state == thread_state_type::DEAD) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    bool self = target == thread;
    switch (request.argument[1]) {
    case THREAD_TERMINATE:
        if (self) {
            return {outcome_type::EXIT, 0};
        }
        // Only the process's own: with ids reused, a stale id of its own
        // ended thread may name another process's by now.
        if (target->process != thread->process) {
            return returning(ORVEX_RETURN_INVALID_ARGUMENT);
        }
        thread_end(kernel, target);
        return returning(ORVEX_RETURN_SUCCESS);
    case THREAD_SLEEP:
        return self ? thread_sleep(kernel, thread, request)
                    : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    case THREAD_SUSPEND:
        return self ? thread_suspend(thread) : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    case THREAD_RESUME:
        if (target->state == thread_state_type::SUSPENDED) {
            scheduler_thread_ready(kernel, target);
        }
        return returning(ORVEX_RETURN_SUCCESS);
    default:
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
}

} // namespace hosted
