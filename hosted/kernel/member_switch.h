// The switch between two members of one family of threads, which share a
// stack region: made from the copier, a context of the kernel's own on a
// stack of its own, as no switch can copy over the stack it runs on.
#pragma once

#include "state.h"

#include <boost/context/detail/fcontext.hpp>

namespace hosted
{

// Where the copier stopped, for whoever resumes it; and what a jump from it
// brings, to tell it from a thread's (switch_arrive, region.h).
extern boost::context::detail::fcontext_t copier_context;
extern const switch_type copier_jump;
// The running thread `self` gives the processor straight to `next`, another
// member of its family: from a stack of the kernel's own, `self`'s stack is
// saved and `next`'s put in place. Returns the result `self` resumes with.
// Hidden, so that a call of it in tail position is a jump: the caller's frame
// is then no part of the stack that every such switch copies out and in.
[[gnu::visibility("hidden")]] u32 thread_switch_member(thread_type *self, thread_type *next);

} // namespace hosted
