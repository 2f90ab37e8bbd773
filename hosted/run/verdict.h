// How a run ended in the runner's judgement: its own (a program fault, a
// limit reached, a program that could not do its work, a fault of the hosted
// kernel itself) and what the programs said of themselves (a failed check).
// A single run turns the verdict into its exit status; an exploration groups
// the runs that failed by the verdict's signature.
#pragma once

#include <string>

namespace hosted
{

enum class verdict_kind_type : unsigned char {
    PASSED,
    // A program reported a check that failed (`not ok` on the console, a
    // plan it fell short of, `Bail out!`), or the default session got an
    // answer other than the ones it was owed.
    CHECK_FAILED,
    // A program could not do its work: it ended after looking up a service
    // nobody offers, coreview did not start, the session found no server.
    WORK_FAILED,
    LIMIT, // the call limit or the time limit ended the run
    // The run ended idle with threads that wait for what no thread can ever
    // give.
    DEADLOCK,
    PROGRAM_FAULT, // a program faulted; the report names where
    KERNEL_FAULT,  // the hosted kernel or the runner itself failed
};

struct verdict_type {
    verdict_kind_type kind = verdict_kind_type::PASSED;
    // What runs that failed the same way share, and nothing that varies from
    // seed to seed: the fault site, or the first failing check.
    std::string signature;
    // Everything said about this run's failure, for a reader.
    std::string detail;

    bool passed() const
    {
        return kind == verdict_kind_type::PASSED;
    }
};

// The single run's exit statuses.
enum : int {
    RUN_EXIT_WORK_FAILED = 1,
    RUN_EXIT_USAGE = 2,
    RUN_EXIT_LIMIT = 3,
    RUN_EXIT_DEADLOCK = 4,
    RUN_EXIT_CHECK_FAILED = 5,
    RUN_EXIT_FAULT = 70,
    RUN_EXIT_KERNEL_FAULT = 71,
};

inline int verdict_exit_status(verdict_kind_type kind)
{
    switch (kind) {
    case verdict_kind_type::PASSED:
        return 0;
    case verdict_kind_type::CHECK_FAILED:
        return RUN_EXIT_CHECK_FAILED;
    case verdict_kind_type::WORK_FAILED:
        return RUN_EXIT_WORK_FAILED;
    case verdict_kind_type::LIMIT:
        return RUN_EXIT_LIMIT;
    case verdict_kind_type::DEADLOCK:
        return RUN_EXIT_DEADLOCK;
    case verdict_kind_type::PROGRAM_FAULT:
        return RUN_EXIT_FAULT;
    case verdict_kind_type::KERNEL_FAULT:
        return RUN_EXIT_KERNEL_FAULT;
    }
    return RUN_EXIT_KERNEL_FAULT;
}

// "check failed", as reports and JSON name a kind.
inline const char *verdict_kind_name(verdict_kind_type kind)
{
    switch (kind) {
    case verdict_kind_type::PASSED:
        return "passed";
    case verdict_kind_type::CHECK_FAILED:
        return "check failed";
    case verdict_kind_type::WORK_FAILED:
        return "could not do its work";
    case verdict_kind_type::LIMIT:
        return "limit reached";
    case verdict_kind_type::DEADLOCK:
        return "deadlock";
    case verdict_kind_type::PROGRAM_FAULT:
        return "program fault";
    case verdict_kind_type::KERNEL_FAULT:
        return "kernel fault";
    }
    return "kernel fault";
}

} // namespace hosted
