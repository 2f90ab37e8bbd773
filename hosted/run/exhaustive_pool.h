// The parent of an exhaustive walk's workers: it starts one process per
// assignment, takes their lines into the summary, shows its progress on a
// terminal, and when a run ends its worker, counts that run as a failure and
// starts the worker again past it.
#pragma once

#include "exhaustive_summary.h"
#include "exhaustive_worker.h"
#include "options.h"

#include <string>
#include <vector>

namespace hosted
{

// Whether the workers all ran to their end; false with why in
// `boot_problem` when the system did not come up, or with a message on
// standard error when a worker could not be started or watched.
bool exhaustive_pool_run(const options_type &options,
                         const std::vector<exhaustive_assignment_type> &assignments,
                         exhaustive_summary_type *summary, std::string *boot_problem);

} // namespace hosted
