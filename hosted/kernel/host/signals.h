// The host process's signals that program faults raise.
#pragma once

#include <csignal>

namespace hosted
{

typedef void (*signal_handler_type)(int signal_number, siginfo_t *information, void *context);

// Has `handler` take every signal a program's fault can raise (a bad access,
// a bad instruction, an arithmetic fault, a stopped system call, a breakpoint
// or the trap flag, an abort), on an alternate stack of its own, so that a fault on an
// exhausted stack is still taken; the handler may take the next one while it
// runs.
void signals_catch(signal_handler_type handler);

} // namespace hosted
