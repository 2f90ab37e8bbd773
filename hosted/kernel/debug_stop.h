// Where a debugger stops in a run it asked to (hosted/gdb/orvex.py): at a
// kernel call by its number, and where the run fails. None of it changes what
// the run does: the kernel only compares what orvex_debug asks with what it
// is doing anyway.
#pragma once

#include "state.h"

#include <string>

namespace hosted
{

// Called once call `sequence` of `thread` has completed, when it is the one
// numbered orvex_debug.call_break.
void debug_call_reached(const thread_type &thread, u64 sequence, u32 number);

// While orvex_debug.failure_stop is set: called for every console line,
// which says a check failed when it starts with "not ok"; at the end of a
// run in a deadlock, with the run's threads still in place; and where a
// limit or a stop leaves `thread`'s call undone.
void debug_console_line(const thread_type &thread, const std::string &text);
void debug_deadlock_reached(size_t deadlocked);
void debug_limit_reached(const thread_type &thread, bool stop_requested);

} // namespace hosted

// What a stop is for, read by the debugger at the stop.
enum : u32 {
    DEBUG_STOP_CALL = 1,     // `call` has completed; `text` names it
    DEBUG_STOP_CONSOLE = 2,  // `text` is the console line just written
    DEBUG_STOP_DEADLOCK = 3, // `call` threads are deadlocked
    DEBUG_STOP_LIMIT = 4,    // `text` names the limit; `call` is the run's calls
};
struct debug_stop_type {
    u32 kind;
    u32 process;
    u32 thread;
    u64 call;
    const char *text;
};

// The function a debugger's breakpoint sits on, at its first instruction,
// where the one argument lies just above the return address.
extern "C" void orvex_debug_stop(const debug_stop_type *stop);
