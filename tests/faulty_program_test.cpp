// Faulty programs as a user meets them: each row is a small program of the
// test build (tests/programs/), run by orvex-run in its hosted form, its
// exact form or both, and the run must end with the row's status and print
// the row's line. A program may fault, misuse a call or poke at the host;
// whatever it does, the host process lives to say so.
//
// Rows come in blocks, one per kind of fault, each instantiated on its own.
#include "support/text_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";
const std::string IMAGES = ORVEX_IMAGE_DIRECTORY;

// orvex-run's statuses.
constexpr int FINISHED = 0;
constexpr int PROGRAM_FAULT = 70;

enum class form_type { HOSTED, EXACT, BOTH };

struct faulty_row_type {
    const char *program; // tests/programs/<program>.cpp
    form_type forms;
    int status;
    const char *line;             // a regular expression that some line of the output matches
    const char *absent = nullptr; // a text that must appear nowhere in it
};

void PrintTo(const faulty_row_type &row, std::ostream *output)
{
    *output << row.program;
}

std::string row_name(const testing::TestParamInfo<faulty_row_type> &info)
{
    return info.param.program;
}

struct outcome_type {
    int status; // -1 for an ending by a signal
    std::string output;
};

std::string file_text(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The image alone, its console and report in one text. The time limit only
// keeps a broken mend from hanging the suite.
outcome_type image_run(const std::string &path)
{
    std::filesystem::path output = std::filesystem::temp_directory_path() /
                                   ("faulty_program_test_" + std::to_string(getpid()) + ".out");
    std::string command =
        RUNNER + " --time-limit 20 image '" + path + "' >'" + output.string() + "' 2>&1";
    int status = std::system(command.c_str());
    outcome_type outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(output)};
    std::filesystem::remove(output);
    return outcome;
}

class FaultyProgram : public testing::TestWithParam<faulty_row_type>
{
};

TEST_P(FaultyProgram, EndsWithItsStatusAndItsReport)
{
    const faulty_row_type &row = GetParam();
    std::vector<std::string> suffixes;
    if (row.forms != form_type::EXACT) {
        suffixes.push_back(".so");
    }
    if (row.forms != form_type::HOSTED) {
        suffixes.push_back(".elf");
    }
    text_pattern line(std::string("(^|\n)[^\n]*") + row.line);
    for (const std::string &suffix : suffixes) {
        std::string path = IMAGES + "/" + row.program + suffix;
        SCOPED_TRACE(path);
        outcome_type outcome = image_run(path);
        EXPECT_EQ(outcome.status, row.status) << outcome.output;
        EXPECT_TRUE(line.search(outcome.output)) << row.line << "\nin:\n" << outcome.output;
        if (row.absent != nullptr) {
            EXPECT_EQ(outcome.output.find(row.absent), std::string::npos) << outcome.output;
        }
    }
}

// --- Reference rows: a program that ends well and one that faults ----------

const faulty_row_type reference_rows[] = {
    {"startup_probe", form_type::BOTH, FINISHED, "run ended: finished"},
    {"fault_probe", form_type::BOTH, PROGRAM_FAULT,
     "hosted kernel: program fault: undefined behaviour caught by UBSan"},
};
INSTANTIATE_TEST_SUITE_P(Reference, FaultyProgram, testing::ValuesIn(reference_rows), row_name);

// --- The alignment-check and direction flags --------------------------------

const faulty_row_type flag_rows[] = {
    // The kernel's copies run with the flag clear; the program gets it back.
    {"faulty_alignment_call", form_type::BOTH, FINISHED, "the flag came back"},
    // The program's own unaligned access is its fault, reported as such.
    {"faulty_alignment_fault", form_type::BOTH, PROGRAM_FAULT,
     "program fault: an unaligned access at 0x[0-9a-f]+ with the "
     "alignment-check flag set"},
};
INSTANTIATE_TEST_SUITE_P(Flags, FaultyProgram, testing::ValuesIn(flag_rows), row_name);

// --- Linux system calls from an image -------------------------------------

const faulty_row_type linux_call_rows[] = {
    // Linux reports the 32-bit syscall instruction at the vDSO's entry, so no
    // filter by address can tell it from the kernel's own calls.
    {"faulty_linux_call", form_type::EXACT, PROGRAM_FAULT,
     "program fault: a Linux system call \\(number 4\\) from an exact image", "reached the host"},
};
INSTANTIATE_TEST_SUITE_P(LinuxCalls, FaultyProgram, testing::ValuesIn(linux_call_rows), row_name);

} // namespace
