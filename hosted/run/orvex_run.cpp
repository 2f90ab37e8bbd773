// orvex-run: boots the hosted orvex kernel with program images, runs it until
// nothing more can happen, and prints what the programs wrote to the console;
// or explores many seeded runs of them, on one machine or, in shards, many.
// Everything the user gives is checked before anything boots; a mistake is
// named on standard error and ends the run with status 2.
#include "exhaustive_explore.h"
#include "explore.h"
#include "options.h"
#include "single_run.h"
#include "verdict.h"

using namespace hosted;

int main(int count, char **argument)
{
    options_type options;
    bool help = false;
    if (!options_parse(count, argument, &options, &help)) {
        return RUN_EXIT_USAGE;
    }
    if (help) {
        usage_print();
        return 0;
    }
    if (!options_check(options)) {
        return RUN_EXIT_USAGE;
    }
    protocol_class_names_use(options.class_names);
    if (options.mode == "merge") {
        return exhaustive_merge_wanted(options) ? exhaustive_merge(options)
                                                : explore_merge(options);
    }
    if (int status = schedule_shrink_main(count, argument, options.schedule); status >= 0) {
        return status;
    }
    if (options.explore.on && options.explore.exhaustive) {
        return exhaustive_explore_run(options);
    }
    return options.explore.on ? explore_run(options) : single_run(options);
}
