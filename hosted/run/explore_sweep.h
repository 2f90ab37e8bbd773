// A sweep of faults: a first run, under the exploration's first seed, whose
// calls each give cases (a kernel call answering a failure, or a spell
// without memory from it), every case then run under every seed.
#pragma once

#include "explore_report.h"
#include "options.h"

namespace hosted
{

// The first run and the cases made of it, in `exploration`: 0, or an exit
// status after saying why there are none (RUN_EXIT_USAGE for a process named
// that the first run did not have). The calls swept are those of the
// processes named; by default for fs coreview's (the session and the runner
// are the runner's own), for images every process's.
int explore_sweep_prepare(const options_type &options, exploration_type *exploration);

} // namespace hosted
