// The run queue, the wait lists, virtual time, and the seeded choices: which
// thread runs, when the clock moves early, when a send fails, which id is
// handed out.
#pragma once

#include "schedule.h"
#include "state.h"

#include <string>
#include <vector>

namespace hosted
{

// Makes `thread` runnable at the back of the queue. Inline, as every wake and
// start makes one.
inline void scheduler_thread_ready(kernel_state_type &kernel, thread_type *thread)
{
    thread->state = thread_state_type::RUNNABLE;
    if (kernel.options.steps_note) [[unlikely]] {
        kernel.step_woke = true;
    }
    thread->waiting_what = nullptr;
    thread->wait_key = 0;
    kernel.runnable.push_back(thread);
}

// Wakes the threads on an object's list of waiters, in the order they
// blocked, that still wait on `key`; inline, since every send and receive
// makes one.
inline void scheduler_wake(kernel_state_type &kernel, std::vector<thread_type *> *list, u64 key)
{
    if (list == nullptr || list->empty()) {
        return;
    }
    // Making a thread runnable never touches a wait list, so the list is
    // walked in place, and keeps its capacity: the same keys block again soon.
    for (thread_type *thread : *list) {
        if (thread->state == thread_state_type::BLOCKED && thread->wait_key == key) {
            scheduler_thread_ready(kernel, thread);
        }
    }
    list->clear();
}
// Wakes the waiters of an object that is gone.
void scheduler_wake_gone(kernel_state_type &kernel, std::vector<thread_type *> *list, u64 key);

// What `thread` waits for, as a blocked thread's report says it: "a message in
// mailbox 3", "resume"; empty when it waits for nothing.
std::string thread_waiting_for(const thread_type *thread);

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
    size_t index = kernel.options.schedule_fixed ? 0 : kernel.random() % kernel.runnable.size();
    if (kernel.schedule.out != nullptr) [[unlikely]] {
        return schedule_pick(kernel, index);
    }
    return index == 0 ? kernel.runnable.pop_front() : kernel.runnable.take(index);
}
// Moves the clock to the earliest wake-up and wakes every thread due then;
// false when nobody sleeps.
bool scheduler_time_advance(kernel_state_type &kernel);
// Whether the running thread is switched out after a call that returned, the
// `burst_calls`th it made since it was switched in: in exploration mode one
// call in four, by the seed or where a replayed schedule says; at the poll bound every one, so that
// the clock can move and a thread that never waits cannot keep the others from running. Inline, as
// it is asked after every such call.
inline bool scheduler_preempt(kernel_state_type &kernel, u64 burst_calls)
{
    u64 bound = kernel.options.poll_bound;
    if (bound != 0 && (burst_calls >= bound ||
                       (!kernel.sleeping.empty() && kernel.calls - kernel.clock_calls >= bound))) {
        return true;
    }
    if (!kernel.options.explore) {
        return false;
    }
    return schedule_choice(kernel, !kernel.options.schedule_fixed && kernel.random() % 4 == 0);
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

} // namespace hosted
