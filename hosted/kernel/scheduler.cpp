// The run queue, the wait lists, virtual time, and the seeded choices: which
// thread runs, when the clock moves early, when a send fails, which id is
// handed out.
#include "scheduler.h"

#include <algorithm>
#include <iterator>

namespace hosted
{

std::string thread_waiting_for(const thread_type *thread)
{
    if (thread->waiting_what == nullptr) {
        return "";
    }
    std::string text = thread->waiting_what;
    return thread->waiting_numbered ? text + std::to_string(thread->waiting_id) : text;
}

void scheduler_wake_gone(kernel_state_type &kernel, std::vector<thread_type *> *list, u64 key)
{
    for (thread_type *thread : *list) {
        if (thread->state == thread_state_type::BLOCKED && thread->wait_key == key) {
            thread->wait_gone = true;
        }
    }
    scheduler_wake(kernel, list, key);
}

bool scheduler_time_advance(kernel_state_type &kernel)
{
    if (kernel.sleeping.empty()) {
        return false;
    }
    auto earliest = std::min_element(
        kernel.sleeping.begin(), kernel.sleeping.end(),
        [](thread_type *a, thread_type *b) { return a->wake_time < b->wake_time; });
    kernel.time = std::max(kernel.time, (*earliest)->wake_time);
    kernel.clock_calls = kernel.calls;
    // Those due wake in the order of their times, those of one time in the
    // order they went to sleep; the others keep their order. One pass takes
    // them out, however many sleep.
    auto is_due = [&](const thread_type *thread) { return thread->wake_time <= kernel.time; };
    std::vector<thread_type *> due;
    std::copy_if(kernel.sleeping.begin(), kernel.sleeping.end(), std::back_inserter(due), is_due);
    std::stable_sort(due.begin(), due.end(),
                     [](thread_type *a, thread_type *b) { return a->wake_time < b->wake_time; });
    std::erase_if(kernel.sleeping, is_due);
    for (thread_type *thread : due) {
        scheduler_thread_ready(kernel, thread);
    }
    return true;
}

namespace
{

// How far ahead the clock may skip to a wake-up while threads could run, in
// virtual milliseconds.
constexpr u64 TIME_SKEW_REACH = 10;

u64 next_wake_up(const kernel_state_type &kernel)
{
    u64 earliest = UINT64_MAX;
    for (const thread_type *thread : kernel.sleeping) {
        earliest = std::min(earliest, thread->wake_time);
    }
    return earliest;
}

bool poll_bound_reached(const kernel_state_type &kernel)
{
    return kernel.options.poll_bound != 0 && !kernel.sleeping.empty() &&
           kernel.calls - kernel.clock_calls >= kernel.options.poll_bound;
}

} // namespace

bool scheduler_clock_skewed(kernel_state_type &kernel)
{
    if (poll_bound_reached(kernel)) {
        return true;
    }
    // Only a near wake-up comes early: a far one would stand for threads
    // that ran for that long, and compounded, for a system frozen for good.
    return kernel.options.time_skew && next_wake_up(kernel) <= kernel.time + TIME_SKEW_REACH &&
           kernel.random() % 8 == 0;
}

bool scheduler_send_fails(kernel_state_type &kernel)
{
    return kernel.options.send_full && kernel.random() % 2 == 0;
}

u32 scheduler_id_take(kernel_state_type &kernel, id_pool_type *pool)
{
    if (!kernel.options.id_reuse || pool->freed.empty() || kernel.random() % 2 != 0) {
        return pool->next++;
    }
    size_t index = kernel.random() % pool->freed.size();
    u32 id = pool->freed[index];
    pool->freed.erase(pool->freed.begin() + static_cast<std::ptrdiff_t>(index));
    return id;
}

void scheduler_id_untake(id_pool_type *pool, u32 id)
{
    if (id + 1 == pool->next) {
        pool->next--;
    } else {
        pool->freed.push_back(id);
    }
}

void scheduler_id_free(kernel_state_type &kernel, id_pool_type *pool, u32 id)
{
    if (kernel.options.id_reuse) {
        pool->freed.push_back(id);
    }
}

} // namespace hosted
