// Bringing a thread that runs its own code into the kernel, for a stop asked
// from a signal handler (kernel_type::stop_in_program): the thread is made to
// resume in an entry of the kernel's, where the call it makes is left undone
// as at any call a stop finds.
#pragma once

#include <csignal>

namespace hosted
{

// Whether stop_in_program brought the running thread in during the run;
// cleared as a run starts.
extern volatile sig_atomic_t stopped_in_program;

} // namespace hosted
