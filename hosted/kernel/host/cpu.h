// The processor's state that the kernel's code needs as the host left it and
// a program may change: the flags and the data segment registers.
#pragma once

#include <orvex/types.h>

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
// every entry into the kernel and of every signal handler. Loading the flags
// is slow, so they are loaded only when one is set.
[[gnu::always_inline]] inline u32 host_flags_clear()
{
    u32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags) : : "memory");
    if ((flags & (FLAGS_ALIGNMENT_CHECK | FLAGS_DIRECTION)) != 0) [[unlikely]] {
        asm volatile("pushl %0\n\tpopfl"
                     :
                     : "r"(flags & ~(FLAGS_ALIGNMENT_CHECK | FLAGS_DIRECTION))
                     : "cc", "memory");
    }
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

// The host's data segment selectors, which the kernel's code needs (the C
// library finds its thread's data through gs); a program may load others.
// Read by the exact images' trampolines, by name.
extern "C" [[gnu::visibility("hidden")]] segments_type host_segments;
// Notes the host's own, before any image runs.
void host_segments_record();
// For a signal handler of the host process: puts the host's fs and gs back in
// place for the handler, as an exact image may have loaded others (the
// signal brings its own ds and es); the interrupted program gets its own back
// when the handler returns.
void host_segments_restore();

} // namespace hosted
