// Kernel calls of exact images: far calls through call gates, which fault on
// Linux and are taken as kernel calls by the fault handler.
#pragma once

#include <orvex/types.h>

#include <string>

namespace hosted
{

// The segment registers a program may load, in the order a trampoline
// keeps them.
struct segments_type {
    u32 ds, es, fs, gs;
};
// The flags a program may leave set that the kernel's code must not run
// with: alignment check, as the C library's and the kernel's copies make
// unaligned accesses, and direction, which the ABI has clear at every call.
constexpr u32 FLAGS_ALIGNMENT_CHECK = 1u << 18;
constexpr u32 FLAGS_DIRECTION = 1u << 10;

// Clears both and answers the flags as they were; for the first lines of
// every entry into the kernel and of every signal handler.
[[gnu::always_inline]] inline u32 host_flags_clear()
{
    u32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags) : : "memory");
    asm volatile("pushl %0\n\tpopfl"
                 :
                 : "r"(flags & ~(FLAGS_ALIGNMENT_CHECK | FLAGS_DIRECTION))
                 : "cc", "memory");
    return flags;
}

// Gives a program back the alignment check that host_flags_clear took; the
// direction flag stays clear, as the ABI has it at every return.
[[gnu::always_inline]] inline void host_flags_give_back(u32 flags)
{
    if ((flags & FLAGS_ALIGNMENT_CHECK) != 0) [[unlikely]] {
        asm volatile("pushfl\n\torl %0, (%%esp)\n\tpopfl"
                     :
                     : "i"(FLAGS_ALIGNMENT_CHECK)
                     : "cc", "memory");
    }
}

// Notes the host's own, before any image runs.
void host_segments_record();
// For a signal handler of the host process: puts the host's fs and gs back in
// place for the handler, as an exact image may have loaded others (the
// signal brings its own ds and es); the interrupted program gets its own back
// when the handler returns.
void host_segments_restore();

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
// For a fault report: the faulting instruction's address and bytes, when it
// lies in the running thread's exact image; empty otherwise.
std::string far_call_fault_instruction(void *context);
// For a fault report of a general protection fault: what is wrong with the far
// call it happened at in the running thread's exact image; empty when it is
// no far call there.
std::string far_call_fault_cause(void *context);

} // namespace hosted
