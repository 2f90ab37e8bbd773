// The run loop: which thread runs, for how long, and how a run ends.
#include "kernel_internal.h"

#include <algorithm>

namespace hosted
{

namespace
{

kernel_type *running_kernel;
kernel_state_type *running_state;

// Makes a kernel the running one for the length of its run(), and the outer
// one again after it.
class running_scope_type
{
  public:
    running_scope_type(kernel_type *kernel, kernel_state_type *state)
        : outer_kernel(running_kernel), outer_state(running_state)
    {
        running_kernel = kernel;
        running_state = state;
        orvex_debug.kernel = state;
    }
    ~running_scope_type()
    {
        running_kernel = outer_kernel;
        running_state = outer_state;
        orvex_debug.kernel = outer_state;
    }
    running_scope_type(const running_scope_type &) = delete;
    running_scope_type &operator=(const running_scope_type &) = delete;

  private:
    kernel_type *outer_kernel;
    kernel_state_type *outer_state;
};

// The call the thread goes on with: the one it blocked in, or its next.
call_type call_next(thread_type *thread)
{
    if (thread->retry) {
        region_switch(thread);
        return call_type{thread->pending, false, {}, call_step_type::GO_ON};
    }
    return *thread_run(thread);
}

// The call limit, or a stop that was asked for.
bool call_limit_reached(const kernel_state_type &kernel)
{
    return (kernel.options.call_limit != 0 && kernel.calls >= kernel.options.call_limit) ||
           kernel.stop_requested;
}

// What a call that returned means for the burst of the thread that made it.
call_step_type call_step(kernel_state_type &kernel)
{
    if (*kernel.until && (*kernel.until)()) {
        return call_step_type::CONDITION;
    }
    if (scheduler_preempt(kernel, kernel.calls - kernel.burst_start)) {
        kernel.trace_switch(kernel.current);
        return call_step_type::PREEMPT;
    }
    return call_step_type::GO_ON;
}

// Runs `thread` for as long as its calls return at once. Returns true when
// the run must end, with `end` set.
bool thread_burst(kernel_state_type &kernel, thread_type *thread, run_end_type *end)
{
    kernel.burst_start = kernel.calls;
    for (;;) {
        call_type call = call_next(thread);
        if (!call.handled) {
            if (call_limit_reached(kernel)) {
                // The call is left undone, to be carried out if the run goes on.
                thread->pending = call.request;
                thread->retry = true;
                kernel.runnable.push_front(thread);
                kernel.stopped_thread = thread->id;
                *end = kernel.stop_requested ? run_end_type::STOPPED : run_end_type::CALL_LIMIT;
                return true;
            }
            call.outcome = kernel.call_handle(thread, call.request);
            if (call.outcome.outcome == outcome_type::RETURN) {
                call.step = call_step(kernel);
            }
        }
        switch (call.outcome.outcome) {
        case outcome_type::EXIT:
            kernel.thread_end(thread);
            return false;
        case outcome_type::WAIT:
        case outcome_type::PAUSE:
            return false;
        case outcome_type::YIELD:
            thread->result = static_cast<u32>(call.outcome.result);
            kernel.runnable.push_back(thread);
            return false;
        case outcome_type::RETURN:
            thread->result = static_cast<u32>(call.outcome.result);
            break;
        }
        switch (call.step) {
        case call_step_type::CONDITION:
            kernel.runnable.push_front(thread);
            *end = run_end_type::CONDITION;
            return true;
        case call_step_type::PREEMPT:
            kernel.runnable.push_back(thread);
            return false;
        case call_step_type::GO_ON:
            break;
        }
    }
}

// With nothing runnable and nobody asleep: idle if any thread is left.
run_end_type run_end_quiet(const kernel_state_type &kernel)
{
    bool any = std::any_of(kernel.threads.begin(), kernel.threads.end(), [](auto &pair) {
        return pair.second->state != thread_state_type::DEAD;
    });
    return any ? run_end_type::IDLE : run_end_type::FINISHED;
}

std::vector<blocked_thread_type> run_blocked(const kernel_state_type &kernel)
{
    std::vector<blocked_thread_type> blocked;
    for (auto &[id, thread] : kernel.threads) {
        if (thread->state == thread_state_type::BLOCKED ||
            thread->state == thread_state_type::SUSPENDED ||
            thread->state == thread_state_type::SLEEPING) {
            blocked.push_back({thread->process->id, thread->id, thread->process->name, thread->name,
                               thread->state == thread_state_type::SLEEPING
                                   ? "sleep until " + std::to_string(thread->wake_time) + " ms"
                                   : thread->waiting_for});
        }
    }
    return blocked;
}

run_end_type run_loop(kernel_state_type &kernel, const std::function<bool()> &until)
{
    for (;;) {
        if (scheduler_clock_early(kernel)) {
            scheduler_time_advance(kernel);
        }
        thread_type *thread = scheduler_pick(kernel);
        if (thread == nullptr) {
            if (scheduler_time_advance(kernel)) {
                continue;
            }
            return run_end_quiet(kernel);
        }
        kernel.current = thread;
        kernel.until = &until;
        kernel.burst = true;
        run_end_type end = run_end_type::FINISHED;
        bool stop = thread_burst(kernel, thread, &end);
        kernel.burst = false;
        kernel.current = nullptr;
        if (stop) {
            return end;
        }
    }
}

} // namespace

run_result_type kernel_type::run(std::function<bool()> until)
{
    running_scope_type scope(this, state.get());
    run_result_type result;
    state->stopped_thread = 0;
    result.end = run_loop(*state, until);
    result.stopped_thread = state->stopped_thread;
    result.blocked = run_blocked(*state);
    return result;
}

bool call_direct(call_type *call, u32 *result)
{
    kernel_state_type *kernel = running_state;
    // Creation copies the creator's stack as it was when it entered the
    // kernel, so it is made from the run loop's side.
    if (kernel == nullptr || !kernel->burst || call->request.number == SYSTEM_CALL_THREAD_CREATE ||
        call_limit_reached(*kernel)) {
        return false;
    }
    call->outcome = kernel->call_handle(kernel->current, call->request);
    call->handled = true;
    if (call->outcome.outcome != outcome_type::RETURN) {
        return false;
    }
    call->step = call_step(*kernel);
    if (call->step != call_step_type::GO_ON) {
        return false;
    }
    kernel->current->result = static_cast<u32>(call->outcome.result);
    *result = kernel->current->result;
    return true;
}

kernel_type *kernel_running()
{
    return running_kernel;
}

kernel_state_type *kernel_running_state()
{
    return running_state;
}

kernel_type *kernel_type::current()
{
    return running_kernel;
}

} // namespace hosted
