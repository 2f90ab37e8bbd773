// The smallest seed of each failing group shrunk to a schedule with few
// forced switches that still fails, by the runner's own --shrink.
#pragma once

#include "explore_report.h"

#include <string>

namespace hosted
{

// Each group's smallest seed run again alone with `--shrink`, its schedule
// written to `directory` as seed-N.schedule, and what the shrink found kept
// in the group.
void explore_groups_shrink(exploration_type *exploration, const std::string &directory);

} // namespace hosted
