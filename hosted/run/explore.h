// Many seeded runs of the same programs: worker processes, each booting the
// system once and restoring a snapshot of it for every run, report a small
// record per run through a pipe; a run that ends its worker (a fault) is
// judged from how the worker ended, and a new worker goes on after it.
#pragma once

#include "options.h"

namespace hosted
{

// Returns 0 when no run failed, 1 when one did.
int explore_run(const options_type &options);
// The report and JSON of an exploration from its shards' JSON files.
int explore_merge(const options_type &options);

} // namespace hosted
