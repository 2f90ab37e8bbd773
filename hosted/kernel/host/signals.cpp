// Signal handlers through sigaction, on an alternate stack.
#include "signals.h"

#include <orvex/types.h>

#include <initializer_list>

namespace hosted
{

void signals_catch(signal_handler_type handler)
{
    static u8 alternate_stack[64 << 10];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof(alternate_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction action {
    };
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // A breakpoint or the trap flag in a program raises SIGTRAP, which would
    // end the host process unreported where no debugger takes it; an abort
    // (an assertion, a heap the C library found corrupt) would too.
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP, SIGABRT}) {
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace hosted
