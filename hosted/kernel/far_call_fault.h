// What a fault report tells of a fault at a far call or elsewhere in the
// running thread's exact image.
#pragma once

#include <string>

namespace hosted
{

// For a fault report: the faulting instruction's address and bytes, when it
// lies in the running thread's exact image; empty otherwise.
std::string far_call_fault_instruction(void *context);
// For a fault report of a general protection fault: what is wrong with the far
// call it happened at in the running thread's exact image; empty when it is
// no far call there.
std::string far_call_fault_cause(void *context);

} // namespace hosted
