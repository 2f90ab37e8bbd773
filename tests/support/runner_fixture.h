// What tests of orvex-run as a user starts it share: a scratch directory of
// each test's own, in which the runner's command lines run, and what they
// printed there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";
const std::string IMAGES = ORVEX_IMAGE_DIRECTORY;

// How a command ended: its exit status (-1 when it did not exit) and what it
// wrote to standard output and standard error.
struct outcome_type {
    int status;
    std::string out;
    std::string err;
};

// The whole of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path &path);

class RunnerTest : public testing::Test
{
  protected:
    std::filesystem::path directory;

    void SetUp() override;
    void TearDown() override;

    // `name` in the scratch directory.
    std::string path(const std::string &name) const;

    // A shell command line, run in the scratch directory (where the runner's
    // default schedules folder goes, and with TMPDIR there), its output kept.
    outcome_type shell(const std::string &command);

    // The runner with `arguments`, as words of a shell command line.
    outcome_type run(const std::string &arguments);
};
