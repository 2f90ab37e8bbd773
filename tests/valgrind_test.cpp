// The runner under valgrind's memcheck: the demo and the main job, with the
// hosted coreview and with the exact one, report no error. The kernel tells
// valgrind about the stack regions it switches to and about the stacks it
// copies into them, so nothing needs suppressing.
#include "support/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace
{

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";

struct valgrind_case_type {
    const char *what;
    const char *arguments;
    const char *expected; // in the runner's own output
};

void PrintTo(const valgrind_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class Valgrind : public testing::TestWithParam<valgrind_case_type>
{
  protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
        if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "valgrind is not installed";
        }
    }
};

TEST_P(Valgrind, ReportsNoError)
{
    const valgrind_case_type &row = GetParam();
    // Valgrind's own lines start with ==PID==; with --error-exitcode any
    // error makes the status 99.
    std::string command = "valgrind -q --error-exitcode=99 --error-limit=no " + RUNNER + " " +
                          row.arguments + " 2>&1";
    int status;
    std::string output = command_output(command, &status);
    ASSERT_NE(status, -1) << "cannot run " << command;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(output.find("=="), std::string::npos) << output;
    EXPECT_NE(output.find(row.expected), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Run, Valgrind,
    testing::Values(valgrind_case_type{"Demo", "demo", "run ended: finished at 2000 ms"},
                    valgrind_case_type{"MainJob", "--trace", "end reached: no"},
                    valgrind_case_type{"SeededMainJob", "--seed 3", "end reached: no"},
                    // Its kernel calls are far calls, which valgrind takes
                    // for illegal instructions.
                    valgrind_case_type{"ExactMainJob",
                                       "--coreview " ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf",
                                       "end reached: no"}),
    [](const testing::TestParamInfo<valgrind_case_type> &info) { return info.param.what; });

} // namespace
