// One run of orvex-run, told as it goes: the banner, what the runner and the
// session say, the console, how the run ended and the verdict, with the
// trace, its summary and the timeline when asked for.
#pragma once

#include "options.h"

namespace hosted
{

// Returns the run's exit status.
int single_run(options_type &options);

// The wall-clock limit of a run: at the limit the kernel is asked to stop at
// the next kernel call; a program that makes none within a second more is
// brought into the kernel where it runs, and the run ends as at a call. Only
// where that cannot be done is it reported from the signal handler, which
// then calls `ended` (async-signal safe, given the report) and ends the
// process with the limit's status.
void time_limit_set(kernel_type &kernel, u64 seconds, void (*ended)(const char *report) = nullptr);
void time_limit_clear();

} // namespace hosted
