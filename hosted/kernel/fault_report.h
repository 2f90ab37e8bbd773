// The report of a fault, a program's or the kernel's.
#pragma once

#include <orvex/types.h>

#include <csignal>

namespace hosted
{

// Reports a fault that no guarded copy caught, on standard error, with
// everything flushed, and ends the host process.
[[noreturn]] void fault_report(int signal_number, siginfo_t *information, void *context);
// The same for a fault that the kernel found itself, at `pc` of the running
// thread.
[[noreturn]] void fault_report_program(const char *cause, u32 pc);
// The same once a sanitizer has reported an error and would end the process.
[[noreturn]] void fault_report_sanitizer();

// A fault is the kernel's when it stops the kernel's own code (the host
// process's exit status is then KERNEL_EXIT_KERNEL_FAULT) and a program's
// otherwise (KERNEL_EXIT_FAULT). The kernel's code runs from each entry of
// the gate to its return and in the run loop.

} // namespace hosted
