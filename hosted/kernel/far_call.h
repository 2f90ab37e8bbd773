// Kernel calls of exact images: far calls through call gates, which fault on
// Linux and are taken as kernel calls by the fault handler.
#pragma once

#include "host/cpu.h"

#include <orvex/types.h>

#include <string>

namespace hosted
{

// Whether Linux lets the host process's system calls through: allow
// (SYSCALL_DISPATCH_FILTER_ALLOW) while the kernel's code runs, block while an
// exact image's does (exact_image.cpp).
extern "C" volatile u8 exact_image_system_calls;

// What a signal handler of the host process does first: the flags cleared,
// the host's segment registers in place (see host_segments_restore) and
// Linux calls allowed. It answers what it found, for host_signal_leave.
struct host_signal_type {
    u8 system_calls;
};
[[gnu::always_inline]] inline host_signal_type host_signal_enter()
{
    host_flags_clear();
    host_signal_type found{exact_image_system_calls};
    exact_image_system_calls = 0;
    host_segments_restore();
    return found;
}
// For a handler that returns to the code it interrupted.
inline void host_signal_leave(host_signal_type found)
{
    exact_image_system_calls = found.system_calls;
}

// The fault handler's part. A far call through a call gate made by the
// running thread's exact image is taken as its kernel call: the saved
// context is changed to resume on the thread's own stack, where the call is
// made with the host's segment registers, and true is returned. Anything
// else is left as it is.
bool far_call_trap(int signal_number, void *context);
// Far calls trapped so far, for tests and benchmarks.
u64 far_call_traps();

} // namespace hosted
