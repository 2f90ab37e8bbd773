// A sweep of faults: a first run, under the exploration's first seed, whose
// calls each give cases (a kernel call answering a failure, or a spell
// without memory from it), every case then run under every seed.
#pragma once

#include "explore_report.h"
#include "options.h"

namespace hosted
{

// The first run and the cases made of it, in `exploration`; false after
// saying why there are none. For fs the calls swept are coreview's (the
// session and the runner are the runner's own); for images, every process's.
bool explore_sweep_prepare(const options_type &options, exploration_type *exploration);

} // namespace hosted
