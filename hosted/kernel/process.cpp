// Processes and threads: making and ending them, starting images and host
// peers, and the calls on threads and on a child's release of its parent.
#include "kernel_internal.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

namespace hosted
{

thread_type *kernel_state_type::thread_new(process_type *process)
{
    thread_storage.push_back(std::make_unique<thread_type>());
    thread_type *thread = thread_storage.back().get();
    thread->id = scheduler_id_take(*this, &thread_ids);
    thread->process = process;
    process->threads.push_back(thread);
    id_table_set(&threads, thread);
    return thread;
}

process_type *kernel_state_type::process_new(const std::string &name, process_id_type parent)
{
    process_storage.push_back(std::make_unique<process_type>());
    process_type *process = process_storage.back().get();
    process->id = next_process++;
    process->parent = parent;
    process->name = name;
    id_table_set(&processes, process);
    return process;
}

void kernel_state_type::thread_end(thread_type *thread)
{
    if (thread->state == thread_state_type::DEAD) {
        return;
    }
    thread->state = thread_state_type::DEAD;
    thread->stack.clear();
    thread->stack.shrink_to_fit();
    runnable.remove(thread);
    sleeping.erase(std::remove(sleeping.begin(), sleeping.end(), thread), sleeping.end());
    region_leave(thread);
    scheduler_id_free(*this, &thread_ids, thread->id);
    // A parent waiting for a child that can no longer release it is told so.
    wake(&thread->process->child_waiters, WAIT_CHILD | thread->process->id);
    process_type *process = thread->process;
    bool alive = std::any_of(process->threads.begin(), process->threads.end(),
                             [](thread_type *t) { return t->state != thread_state_type::DEAD; });
    if (!alive && options.process_teardown) {
        process_end(process);
    }
}

void kernel_state_type::process_end(process_type *process)
{
    if (process->ended) {
        return;
    }
    process->ended = true;
    mailbox_process_end(*this, process);
    memory_process_end(*this, process);
}

process_id_type kernel_type::process_start_image(const std::string &path, process_id_type parent)
{
    void (*startup)() = nullptr;
    std::string error;
    void *image = image_take(path, state->options.images_keep, &startup, &error);
    if (image == nullptr) {
        fprintf(stderr, "hosted kernel: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 0;
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    stack_region_type *region = region_take(name);
    if (region == nullptr) {
        image_give_back(image, state->options.images_keep);
        return 0;
    }
    image_gate_bind(image, kernel_gate_entry);
    process_type *process = state->process_new(name, parent);
    thread_type *thread = state->thread_new(process);
    region_enter(region, thread);
    process->image = image;
    process->image_ranges = image_ranges(image);
    process->image_path = path;
    // A hosted image's base names its addresses in traces and reports; an
    // exact image lies at its link addresses and starts in the kernel.
    uintptr_t entry = reinterpret_cast<uintptr_t>(startup);
    Dl_info loaded{};
    for (const memory_range_type &range : process->image_ranges) {
        if (range.start <= entry && entry < range.end &&
            dladdr(reinterpret_cast<void *>(startup), &loaded) != 0) {
            process->image_base = loaded.dli_fbase;
        }
    }
    thread->image_startup = startup;
    state->thread_make_runnable(thread);
    return process->id;
}

process_id_type kernel_type::process_start(const std::string &name, entry_type entry,
                                           process_id_type parent)
{
    stack_region_type *region = region_take(name);
    if (region == nullptr) {
        return 0;
    }
    process_type *process = state->process_new(name, parent);
    thread_type *thread = state->thread_new(process);
    region_enter(region, thread);
    thread->entry = std::move(entry);
    state->thread_make_runnable(thread);
    return process->id;
}

thread_id_type kernel_type::thread_start(process_id_type process, entry_type entry)
{
    process_type *found = state->process_find(process);
    if (found == nullptr) {
        return 0;
    }
    stack_region_type *region = region_take(found->name);
    if (region == nullptr) {
        return 0;
    }
    thread_type *thread = state->thread_new(found);
    region_enter(region, thread);
    thread->entry = std::move(entry);
    state->thread_make_runnable(thread);
    return thread->id;
}

bool kernel_type::child_wait(process_id_type child)
{
    const u32 word[1] = {child};
    return kernel_gate_entry(KERNEL_CALL_CHILD_WAIT, word, 1) != 0;
}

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
    kernel.wake(&process->child_waiters, WAIT_CHILD | process->id);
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
    if (child->parent_unblocks > 0) {
        return returning(1);
    }
    bool alive = std::any_of(child->threads.begin(), child->threads.end(),
                             [](thread_type *t) { return t->state != thread_state_type::DEAD; });
    if (!alive) {
        return returning(0);
    }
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
    thread_type *child = kernel.thread_new(thread->process);
    child->name = thread->name;
    // The new thread is the creator's stack at the same addresses, stopped in
    // this very call; it resumes from it as the new thread.
    region_fork(thread, child);
    child->result = ORVEX_RETURN_THREAD_NEW;
    kernel.thread_make_runnable(child);
    return returning(ORVEX_RETURN_THREAD_OLD);
}

namespace
{

outcome_value_type thread_sleep(kernel_state_type &kernel, thread_type *thread, u32 milliseconds)
{
    if (milliseconds == 0) {
        return {outcome_type::YIELD, ORVEX_RETURN_SUCCESS};
    }
    if (kernel.sleeping.empty()) {
        kernel.clock_calls = kernel.calls;
    }
    thread->state = thread_state_type::SLEEPING;
    thread->wake_time = kernel.time + milliseconds;
    thread->result = ORVEX_RETURN_SUCCESS;
    kernel.sleeping.push_back(thread);
    return {outcome_type::PAUSE, 0};
}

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
        kernel.thread_end(target);
        return returning(ORVEX_RETURN_SUCCESS);
    case THREAD_SLEEP:
        return self ? thread_sleep(kernel, thread, request.argument[2])
                    : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    case THREAD_SUSPEND:
        return self ? thread_suspend(thread) : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    case THREAD_RESUME:
        if (target->state == thread_state_type::SUSPENDED) {
            kernel.thread_make_runnable(target);
        }
        return returning(ORVEX_RETURN_SUCCESS);
    default:
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
}

} // namespace hosted
