// Where a debugger stops in a run it asked to (hosted/gdb/orvex.py): at a
// kernel call by its number, and at a console line. Neither changes what the
// run does: the kernel only compares what orvex_debug asks with what it is
// doing anyway.
#pragma once

#include "state.h"

#include <string>

namespace hosted
{

// Called once call `record` of `thread` has completed, when it is the one
// numbered orvex_debug.call_break.
void debug_call_reached(const thread_type &thread, const call_record_type &record);

// Called for every console line while orvex_debug.console_stop is set.
void debug_console_line(const thread_type &thread, const std::string &text);

} // namespace hosted

// What a stop is for, read by the debugger at the stop.
enum : u32 {
    DEBUG_STOP_CALL = 1,    // `call` has completed; `text` names it
    DEBUG_STOP_CONSOLE = 2, // `text` is the console line just written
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
