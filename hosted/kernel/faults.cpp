// Program faults as signals bring them: a fault inside a guarded copy
// (user_copy.h) fails the copy, an exact image's far call is its kernel call,
// and any other fault in a program ends the run with a report of where it
// happened.
#include "faults.h"

#include "far_call.h"
#include "fault_report.h"
#include "host/signals.h"
#include "user_copy.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

// Where a sanitizer runs, it calls back before it ends the process.
extern "C" [[gnu::weak]] void __sanitizer_set_death_callback(void (*callback)());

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
    signals_catch(fault_catch);
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(fault_report_sanitizer);
    }
}

} // namespace hosted
