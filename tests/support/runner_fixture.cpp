// The scratch directory of a runner test, and its command lines run there.
#include "runner_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

std::string file_text(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void RunnerTest::SetUp()
{
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/orvex_runner_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    directory = name;
}

void RunnerTest::TearDown()
{
    std::filesystem::remove_all(directory);
}

std::string RunnerTest::path(const std::string &name) const
{
    return (directory / name).string();
}

outcome_type RunnerTest::shell(const std::string &command)
{
    // The redirections use absolute paths and truncate, so each call replaces the out and err
    // files of the one before.
    std::string line = "cd " + directory.string() + " && TMPDIR=" + directory.string() + " " +
                       command + " >" + path("out") + " 2>" + path("err");
    int status = std::system(line.c_str());
    // system returns a wait status, not an exit code: an exit with 3 arrives as 0x300 and is
    // unpacked to 3.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(path("out")),
            file_text(path("err"))};
}

outcome_type RunnerTest::run(const std::string &arguments)
{
    return shell(RUNNER + " " + arguments);
}
