// The dispatch of a call by its number: a fault rule's answer or its
// handler's, and its record once it completes.
#pragma once

#include "state.h"

namespace hosted
{

// Whether the kernel's own code runs: from each entry of the gate to its
// return, and in the run loop; not while a program's code does.
extern bool kernel_code_running;

// Carries out `thread`'s call of `request` (again, for a call that blocked)
// and records it once it completes.
outcome_value_type call_handle(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request);

} // namespace hosted
