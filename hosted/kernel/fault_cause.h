// What a fault is and where it stopped, in words: the cause from the signal
// and the machine's context, and the place as image, offset, function and
// source line.
#pragma once

#include "state.h"

#include <orvex/types.h>

#include <csignal>
#include <string>

namespace hosted
{

// "stack overflow: ...", "null pointer access at 0x0": what the signal says
// the program did at `pc`; `kernel` may be null.
std::string fault_cause(int signal_number, const siginfo_t *information, u32 pc,
                        const kernel_state_type *kernel, void *context);
// "coreview.so+0x1234 in request_handle at servers/.../coreview.cpp:120": a
// hosted image by offset, an exact image by its link address, anything else
// by the object the host loaded it from; `kernel` may be null.
std::string fault_location(const kernel_state_type *kernel, u32 pc);

} // namespace hosted
