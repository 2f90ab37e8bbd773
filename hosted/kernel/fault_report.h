// The report of a program fault.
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

} // namespace hosted
