// The path of a call and the run loop: a call carried out on the calling
// thread's stack, the next thread picked and switched to, and how a run ends.
#pragma once

#include "state.h"

#include <algorithm>
#include <cstdint>

namespace hosted
{

// The program side of every kernel call: carries out the call on the calling
// thread's stack, and one that returns there at once with no switch; any
// other goes on to call_pass or call_make. Returns the result the thread goes
// on or resumes with.
u32 kernel_gate_entry(u32 number, const u32 *words, u32 count);
// The same for a call whose words were copied off the program's stack,
// whose stack pointer is `stack` once the call returns (an exact image's).
u32 kernel_gate_entry_at(u32 number, const u32 *words, u32 count, uintptr_t stack);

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
// bound from quiet_until on (call_step_checked). Inline, as every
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

// A call that kernel_gate_entry could not complete on the calling thread's
// stack, carried out or not: the thread goes on to the next one to run,
// straight when that is of another family and the run goes on, or else
// through the run loop. Returns the result the thread resumes with.
u32 call_make(call_type *call);
// The same for a call that the thread carried out and whose outcome ends its
// burst (it waits, pauses or yields), which needs none of those checks.
u32 call_pass(thread_type *self, outcome_value_type outcome);
// The same for a yield: out of exploration and with nobody asleep, the caller
// goes to the back of the queue and the next thread comes off its front in
// one step.
u32 call_yield(thread_type *self, s32 result);

// The kernel whose run() is under way; null between runs.
kernel_type *kernel_running();

} // namespace hosted
