// The run loop: which thread runs, for how long, and how a run ends. What
// follows a call is one sequence (complete it, pick the next thread, carry
// out the blocked call it was woken from, switch), run on the stack of the
// thread whose call it was, which then jumps straight to the next thread as
// long as that one's stack lies in another region; else, and for an end, the
// run loop on the host's stack takes over, running the same sequence, so a
// seed gives the same run either way. The loop itself only starts and ends
// a run.
#include "run.h"

#include "calls.h"
#include "deadlock.h"
#include "debug_stop.h"
#include "member_switch.h"
#include "process.h"
#include "program_stop.h"
#include "region.h"
#include "scheduler.h"
#include "trace.h"

#include <algorithm>
#include <csignal>

namespace hosted
{

kernel_state_type *running_state;

namespace
{

kernel_type *running_kernel;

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

// What runs after a burst: a thread, or with none the end of the run. A
// thread whose burst is not begun (`loop`) is one the run loop begins: a
// member of the family of the thread that picked it, whose blocked call must
// be carried out again, which cannot be done on its family's stack.
struct step_type {
    thread_type *thread;
    run_end_type end;
    bool loop = false;
};

void burst_begin(kernel_state_type &kernel, thread_type *thread)
{
    kernel.current = thread;
    kernel.burst = true;
    kernel.burst_start = kernel.calls;
}

void burst_end(kernel_state_type &kernel)
{
    kernel.burst = false;
    kernel.current = nullptr;
}

enum class burst_type {
    GO_ON, // the thread runs on with its result
    OVER,  // the next thread is picked
    END,   // the run ends
};

// Carries out `thread`'s call of `request`, unless the thread did, and what
// it means for its burst. A retried call's request is the one the thread
// keeps, read where it lies rather than copied.
[[gnu::always_inline]] inline burst_type call_finish(kernel_state_type &kernel, thread_type *thread,
                                                     const request_type &request,
                                                     call_done_type *call, run_end_type *end)
{
    if (!call->handled) {
        if (call_limit_reached(kernel)) {
            // The call is left undone, to be carried out if the run goes on.
            thread->pending = request;
            thread->retry = true;
            kernel.runnable.push_front(thread);
            kernel.stopped_thread = thread->id;
            *end = kernel.stop_requested ? run_end_type::STOPPED : run_end_type::CALL_LIMIT;
            if (orvex_debug.failure_stop != 0) [[unlikely]] {
                debug_limit_reached(*thread, kernel.stop_requested != 0);
            }
            return burst_type::END;
        }
        call->outcome = call_handle(kernel, thread, request);
        if (call->outcome.outcome == outcome_type::RETURN) {
            call->step = call_step(kernel);
        }
    }
    switch (call->outcome.outcome) {
    case outcome_type::EXIT:
        thread_end(kernel, thread);
        return burst_type::OVER;
    case outcome_type::WAIT:
    case outcome_type::PAUSE:
        return burst_type::OVER;
    case outcome_type::YIELD:
        thread->result = static_cast<u32>(call->outcome.result);
        kernel.runnable.push_back(thread);
        return burst_type::OVER;
    case outcome_type::RETURN:
        thread->result = static_cast<u32>(call->outcome.result);
        break;
    }
    switch (call->step) {
    case call_step_type::CONDITION:
        kernel.runnable.push_front(thread);
        *end = run_end_type::CONDITION;
        return burst_type::END;
    case call_step_type::PREEMPT:
        kernel.runnable.push_back(thread);
        return burst_type::OVER;
    case call_step_type::GO_ON:
        break;
    }
    return burst_type::GO_ON;
}

// Readies the blocked call a woken thread carries out again before it runs
// on; call_finish reads its request from the thread.
[[gnu::always_inline]] inline call_done_type call_retry(thread_type *thread)
{
    region_switch(thread);
    return {false, {}, call_step_type::GO_ON};
}

// With nothing runnable and nobody asleep: idle if any thread is left.
run_end_type run_end_quiet(const kernel_state_type &kernel)
{
    bool any = std::any_of(kernel.threads.begin(), kernel.threads.end(), [](thread_type *thread) {
        return thread != nullptr && thread->state != thread_state_type::DEAD;
    });
    return any ? run_end_type::IDLE : run_end_type::FINISHED;
}

std::vector<blocked_thread_type> run_blocked(const kernel_state_type &kernel)
{
    std::vector<blocked_thread_type> blocked;
    for (thread_type *thread : kernel.threads) {
        if (thread == nullptr) {
            continue;
        }
        if (thread->state == thread_state_type::BLOCKED ||
            thread->state == thread_state_type::SUSPENDED ||
            thread->state == thread_state_type::SLEEPING) {
            blocked.push_back({thread->process->id, thread->id, thread->process->name, thread->name,
                               thread->state == thread_state_type::SLEEPING
                                   ? "sleep until " + std::to_string(thread->wake_time) + " ms"
                                   : thread_waiting_for(thread),
                               ""});
        }
    }
    return blocked;
}

// The next thread to run once a burst is over, the clock moved on as far as
// needed; or, with none, how the run ends.
[[gnu::always_inline]] inline step_type run_next(kernel_state_type &kernel)
{
    for (;;) {
        if (scheduler_clock_early(kernel)) {
            scheduler_time_advance(kernel);
        }
        thread_type *thread = scheduler_pick(kernel);
        if (thread != nullptr) {
            return {thread, run_end_type::FINISHED};
        }
        if (!scheduler_time_advance(kernel)) {
            return {nullptr, run_end_quiet(kernel)};
        }
    }
}

// The one sequence after a call, on the run loop's stack or a thread's
// (`self`, null for the loop's): the next thread picked (`picked` where the
// caller made the pick), its burst begun and a blocked call it was woken
// from carried out again, until one runs on or the run ends.
[[gnu::always_inline]] inline step_type burst_pick(kernel_state_type &kernel, thread_type *self,
                                                   thread_type *picked)
{
    run_end_type end = run_end_type::FINISHED;
    for (;;) {
        step_type next =
            picked != nullptr ? step_type{picked, run_end_type::FINISHED} : run_next(kernel);
        picked = nullptr;
        thread_type *thread = next.thread;
        if (thread == nullptr) {
            return next;
        }
        // Another member of the family is copied over this very stack, from
        // the copier's; its retried call would run on this one.
        if (self != nullptr && thread != self && thread->region == self->region && thread->retry) {
            next.loop = true;
            return next;
        }
        burst_begin(kernel, thread);
        if (!thread->retry) {
            return next;
        }
        call_done_type again = call_retry(thread);
        switch (call_finish(kernel, thread, thread->pending, &again, &end)) {
        case burst_type::GO_ON:
            return next;
        case burst_type::OVER:
            burst_end(kernel);
            continue;
        case burst_type::END:
            burst_end(kernel);
            return {nullptr, end};
        }
    }
}

// The sequence's start: `thread`'s call of `request` completed, carried out
// first unless it was; the thread runs on, or the next one is picked.
[[gnu::always_inline]] inline step_type call_complete(kernel_state_type &kernel,
                                                      thread_type *thread,
                                                      const request_type &request,
                                                      call_done_type *call, thread_type *self)
{
    run_end_type end = run_end_type::FINISHED;
    switch (call_finish(kernel, thread, request, call, &end)) {
    case burst_type::GO_ON:
        return {thread, run_end_type::FINISHED};
    case burst_type::OVER:
        burst_end(kernel);
        return burst_pick(kernel, self, nullptr);
    case burst_type::END:
        burst_end(kernel);
        break;
    }
    return {nullptr, end};
}

// What a thread that ran the sequence on its own stack left to the run loop,
// which it jumped to with no call.
step_type handover;

// Runs the burst of the thread `kernel.current`, and those of the threads it
// and they hand the processor to, until the run ends; the loop's part is the
// calls a thread could not complete on its own stack, and the sequence that
// follows them.
run_end_type bursts_run(kernel_state_type &kernel)
{
    for (;;) {
        switch_type back = thread_run(kernel.current);
        step_type next = handover;
        if (back.call != nullptr) {
            call_type call = *back.call;
            next = call_complete(kernel, back.from, call.request, &call, nullptr);
        } else if (next.thread != nullptr) {
            next = burst_pick(kernel, nullptr, next.thread);
        }
        if (next.thread == nullptr) {
            return next.end;
        }
    }
}

// The run's start and end: the first thread picked, and how the run ended.
run_end_type run_loop(kernel_state_type &kernel, const std::function<bool()> &until)
{
    kernel.until = &until;
    step_type first = burst_pick(kernel, nullptr, nullptr);
    return first.thread != nullptr ? bursts_run(kernel) : first.end;
}

} // namespace

run_result_type kernel_type::run(std::function<bool()> until)
{
    running_scope_type scope(this, state.get());
    run_result_type result;
    state->stopped_thread = 0;
    stopped_in_program = 0;
    bool outer = kernel_code_running;
    kernel_code_running = true;
    result.end = run_loop(*state, until);
    kernel_code_running = outer;
    result.stopped_thread = state->stopped_thread;
    result.stopped_in_program = stopped_in_program != 0;
    result.blocked = run_blocked(*state);
    if (result.end == run_end_type::IDLE) {
        deadlock_find(*state, &result.blocked);
        if (orvex_debug.failure_stop != 0 && result.deadlocked() != 0) [[unlikely]] {
            debug_deadlock_reached(result.deadlocked());
        }
    }
    return result;
}

call_step_type call_step_checked(kernel_state_type &kernel)
{
    if (scheduler_preempt(kernel, kernel.calls - kernel.burst_start)) {
        trace_switch(kernel, kernel.current);
        return call_step_type::PREEMPT;
    }
    kernel.quiet_until = call_quiet_bound(kernel);
    return call_step_type::GO_ON;
}

namespace
{

// The sequence's end on `self`'s own stack: the thread it picked runs,
// straight when its stack can be put in place from here, else through the
// run loop, which also sees to an end. Returns the result `self` resumes
// with.
[[gnu::always_inline]] inline u32 call_switch(thread_type *self, step_type next)
{
    thread_type *thread = next.thread;
    if (thread == nullptr || next.loop) {
        handover = next;
        return thread_leave(self, nullptr);
    }
    if (thread != self && thread->region == self->region) {
        return thread_switch_member(self, thread);
    }
    region_switch(thread);
    return thread == self ? self->result : thread_switch(self, thread);
}

} // namespace

u32 call_make(call_type *call)
{
    kernel_state_type *kernel = running_state;
    thread_type *self = kernel != nullptr ? kernel->current : nullptr;
    // An end needs the run loop's own stack; so does a call not yet carried
    // out, and a thread's end.
    if (self == nullptr || !kernel->burst || !call->handled ||
        call->outcome.outcome == outcome_type::EXIT ||
        (call->outcome.outcome == outcome_type::RETURN &&
         call->step == call_step_type::CONDITION)) {
        return thread_leave(self, call);
    }
    return call_switch(self, call_complete(*kernel, self, call->request, call, self));
}

u32 call_pass(thread_type *self, outcome_value_type outcome)
{
    kernel_state_type &kernel = *running_state;
    call_done_type done{true, outcome, call_step_type::GO_ON};
    return call_switch(self, call_complete(kernel, self, self->pending, &done, self));
}

u32 call_yield(thread_type *self, s32 result)
{
    kernel_state_type &kernel = *running_state;
    // The general way puts the thread at the back and picks: with nobody
    // asleep the clock stays, and out of exploration the pick is the head.
    if (kernel.options.explore || !kernel.sleeping.empty()) {
        return call_pass(self, {outcome_type::YIELD, result});
    }
    self->result = static_cast<u32>(result);
    burst_end(kernel);
    return call_switch(self, burst_pick(kernel, self, kernel.runnable.rotate(self)));
}

kernel_type *kernel_running()
{
    return running_kernel;
}

kernel_type *kernel_type::current()
{
    return running_kernel;
}

} // namespace hosted
