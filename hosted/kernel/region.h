// Stack regions and the switch into and out of a thread: each family of
// threads has a region of its own, and members of one family take turns in
// it; threads jump to the run loop or straight to one another.
#pragma once

#include "member_switch.h"
#include "state.h"

#include <boost/context/detail/fcontext.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace hosted
{

// Tells a debugger the regions' size.
void region_setup();
// A free region for a new family of the process named `process`, or null with
// a message on standard error when none can be had.
stack_region_type *region_take(const std::string &process);
// Whether the host's address space still has room for `bytes` more and, past
// them, for the kernel's heap to grow by the reserve that regions and pages
// must leave it.
bool heap_room_left(size_t bytes = 0);
// The same for the heap's own growth by `bytes` (message buffers), which may
// take half of that reserve, as the reserve is kept for the heap.
bool heap_room_to_grow(size_t bytes);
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
// Where the run loop stopped, for whoever resumes it.
extern boost::context::detail::fcontext_t kernel_context;
// The state of the kernel whose run is under way; null between runs.
extern kernel_state_type *running_state;
inline kernel_state_type *kernel_running_state()
{
    return running_state;
}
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
// The region whose usable bytes hold `address`, or null.
const stack_region_type *region_holding(uintptr_t address);
// The regions that [start, end) touches, by address.
std::span<stack_region_type *const> regions_touched(uintptr_t start, uintptr_t end);
// Which guard of some region holds `address`, if any.
enum class region_guard_type { NONE, BELOW, ABOVE };
region_guard_type region_guard_holding(uintptr_t address);

} // namespace hosted
