// Program faults as signals bring them: a fault inside a guarded copy
// (user_copy.h) fails the copy, an exact image's far call is its kernel call,
// and any other fault in a program ends the run with a report of where it
// happened.
#include "faults.h"

#include "far_call.h"
#include "fault_report.h"
#include "user_copy.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

namespace hosted
{

namespace
{

void fault_catch(int signal_number, siginfo_t *information, void *context)
{
    // It returns only to the kernel's code: a copy that failed, or the
    // trampoline of a trapped call, which blocks Linux calls again itself.
    host_signal_enter();
    if ((signal_number == SIGSEGV || signal_number == SIGBUS) && user_copy_fixed_up(context)) {
        return;
    }
    if (far_call_trap(signal_number, context)) {
        return;
    }
    fault_report(signal_number, information, context);
}

} // namespace

void faults_catch()
{
    static u8 alternate_stack[64 << 10];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof(alternate_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction action {
    };
    action.sa_sigaction = fault_catch;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // A breakpoint or the trap flag in a program raises SIGTRAP, which would
    // end the host process unreported where no debugger takes it.
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace hosted
