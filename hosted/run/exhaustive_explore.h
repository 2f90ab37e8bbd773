// orvex-run explore --exhaustive: every schedule of fs or of images with at
// most K forced switches (exhaustive.h), walked by worker processes that each
// boot once and restore a snapshot per run, each run judged as a seeded one
// is; a report per depth (schedules, what the reduction left out, complete or
// cut), failures grouped with the schedule file that replays the one of
// fewest switches, JSON that shards merge, and a state file to resume from.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace hosted
{

// Returns 0 when no schedule failed and every depth was complete, 1 when one
// failed, 3 when a limit cut the walk, 2 for a state file that does not fit.
int exhaustive_explore_run(const options_type &options);

// Whether the files to merge are an exhaustive exploration's shards (by the
// first one), and their merge.
bool exhaustive_merge_wanted(const options_type &options);
int exhaustive_merge(const options_type &options);

} // namespace hosted
