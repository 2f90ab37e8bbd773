// The debugger's stop: a function that does nothing, kept out of line so that
// a breakpoint on it is hit with its argument in place.
#include "debug_stop.h"

extern "C" [[gnu::noinline]] void orvex_debug_stop(const debug_stop_type *stop)
{
    asm volatile("" : : "r"(stop) : "memory");
}

namespace hosted
{

void debug_call_reached(const thread_type &thread, u64 sequence, u32 number)
{
    debug_stop_type stop{DEBUG_STOP_CALL, thread.process->id, thread.id, sequence,
                         kernel_call_name(number)};
    orvex_debug_stop(&stop);
}

void debug_console_line(const thread_type &thread, const std::string &text)
{
    debug_stop_type stop{DEBUG_STOP_CONSOLE, thread.process->id, thread.id, 0, text.c_str()};
    orvex_debug_stop(&stop);
}

void debug_deadlock_reached(size_t deadlocked)
{
    debug_stop_type stop{DEBUG_STOP_DEADLOCK, 0, 0, deadlocked, ""};
    orvex_debug_stop(&stop);
}

void debug_limit_reached(const thread_type &thread, bool stop_requested)
{
    const char *limit = stop_requested ? "a stop (the time limit)" : "the call limit";
    debug_stop_type stop{DEBUG_STOP_LIMIT, thread.process->id, thread.id, 0, limit};
    orvex_debug_stop(&stop);
}

} // namespace hosted
