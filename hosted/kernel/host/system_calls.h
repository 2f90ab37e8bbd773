// Linux system calls made by program code, which would act on the host
// process behind the kernel's back, stopped.
#pragma once

#include <orvex/types.h>

namespace hosted
{

// A program talks to its kernel through kernel calls only; a Linux system
// call made by its code would act on the host process behind the kernel's
// back. Linux's system call user dispatch stops every one: while an image's
// code runs the selector byte says block, and a call then raises SIGSYS,
// which the fault handler reports, whatever instruction made it and whatever
// address Linux gives it (a 32-bit syscall instruction is reported at the
// vDSO's entry, not where it is). The kernel's own code runs with it saying
// allow: each way into the kernel from an image (the fault handler, the
// trampoline, the rewritten sites' entry) switches it first, and each way
// back switches it last. Signal returns pass through the vDSO, which
// dispatch always lets through.
//
// Where dispatch cannot be had (a Linux before 5.11), a seccomp filter
// stops the calls made from the image window: int 0x80, and the 64-bit
// calls of an image that jumped to the host's 64-bit code selector, but not a
// 32-bit syscall instruction, which Linux reports at the vDSO. Either stays
// for the host process's life. Under valgrind, which makes the calls of the
// code it runs itself, neither can be set and images run without them.
// Here the window is [low, high) and `selector` the dispatch's byte, which
// its callers switch. Done once; later calls change nothing.
void system_calls_forbid(u32 low, u32 high, volatile u8 *selector);

} // namespace hosted
