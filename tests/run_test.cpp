// The runner as a user meets it: what each invocation prints, where, and
// its exit status. Bad input is named by the path or word the user gave, on
// standard error, before anything boots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";
const std::string IMAGES = ORVEX_IMAGE_DIRECTORY;

struct outcome_type {
    int status;
    std::string out;
    std::string err;
};

std::string file_text(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char character : word) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

// Files that are no program images, made fresh for each test.
class Run : public testing::Test
{
  protected:
    std::filesystem::path directory;

    void SetUp() override
    {
        char name[] = "/tmp/run_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        std::ofstream(directory / "notes.txt") << "not a program\n";
        std::filesystem::create_directory(directory / "folder");
        elf_write("wide.so", ELFCLASS64, EM_X86_64);
        elf_write("arm.so", ELFCLASS32, EM_ARM);
    }

    void TearDown() override
    {
        std::filesystem::remove_all(directory);
    }

    void elf_write(const char *name, unsigned char elf_class, Elf32_Half machine)
    {
        Elf32_Ehdr header{};
        std::copy(ELFMAG, ELFMAG + SELFMAG, header.e_ident);
        header.e_ident[EI_CLASS] = elf_class;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_type = ET_DYN;
        header.e_machine = machine;
        std::ofstream file(directory / name, std::ios::binary);
        file.write(reinterpret_cast<const char *>(&header), sizeof header);
    }

    // `@` at the start of a word stands for the test's directory.
    outcome_type run(const std::vector<std::string> &arguments)
    {
        std::string command = RUNNER;
        for (std::string word : arguments) {
            if (!word.empty() && word[0] == '@') {
                word = (directory / word.substr(1)).string();
            }
            command += " " + shell_quote(word);
        }
        command += " >" + (directory / "out").string() + " 2>" + (directory / "err").string();
        int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(directory / "out"),
                file_text(directory / "err")};
    }
};

struct run_case_type {
    const char *what;
    std::vector<std::string> arguments;
    int status;
    const char *message; // expected in the output of the status: stderr if 2, else stdout
};

void PrintTo(const run_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class RunInvocation : public Run, public testing::WithParamInterface<run_case_type>
{
};

TEST_P(RunInvocation, ExitsWithItsStatusAndSaysWhy)
{
    const run_case_type &row = GetParam();
    outcome_type outcome = run(row.arguments);
    std::string message = row.message;
    size_t at = message.find('@');
    if (at != std::string::npos) {
        message.replace(at, 1, directory.string() + "/");
    }
    EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
    if (row.status == 2) {
        // Nothing booted: the mistake is all there is, on standard error.
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    } else {
        EXPECT_NE((outcome.out + outcome.err).find(message), std::string::npos)
            << outcome.out << outcome.err;
    }
}

const std::string SEED_FORM =
    "--seed takes a decimal or 0x-prefixed hexadecimal unsigned 64-bit number, not ";

INSTANTIATE_TEST_SUITE_P(
    Run, RunInvocation,
    testing::Values(
        run_case_type{"MainJob", {}, 0, "end reached: no, 0 entries"},
        run_case_type{"Demo", {"demo"}, 0, "run ended: finished at 2000 ms"},
        run_case_type{"SeedHexadecimalLargest",
                      {"--seed", "0xFFFFFFFFFFFFFFFF", "demo"},
                      0,
                      "seed 18446744073709551615 (0xffffffffffffffff)"},
        run_case_type{"SeedDecimal", {"demo", "--seed", "7"}, 0, "seed 7 (0x7)"},
        run_case_type{"SeedWord", {"--seed", "abc"}, 2, "not \"abc\""},
        run_case_type{"SeedNegative", {"--seed", "-1"}, 2, "not \"-1\""},
        run_case_type{"SeedExponent", {"--seed", "1e3"}, 2, "not \"1e3\""},
        run_case_type{"SeedTooLarge", {"--seed", "18446744073709551616"}, 2, "not \"1844"},
        run_case_type{"SeedHexadecimalTooLong", {"--seed", "0x10000000000000000"}, 2, "not \"0x1"},
        run_case_type{"SeedEmpty", {"--seed", ""}, 2, "not \"\""},
        run_case_type{"SeedBareHexadecimalPrefix", {"--seed", "0x"}, 2, "not \"0x\""},
        run_case_type{"SeedMissing", {"demo", "--seed"}, 2, "--seed needs a number"},
        run_case_type{"UnknownOption", {"--bogus", "demo"}, 2, "unknown option --bogus"},
        run_case_type{"UnknownMode", {"list"}, 2, "unknown command \"list\""},
        run_case_type{"DemoWithExtraWords", {"demo", "extra"}, 2, "demo takes no arguments"},
        run_case_type{"SessionByteTooLarge",
                      {"fs", "raw", "0xA0005", "300"},
                      2,
                      "fs: 300 is not a byte 0..255"},
        run_case_type{"SessionUnknownCommand", {"fs", "list"}, 2, "fs: unknown command \"list\""},
        run_case_type{"SessionPathMissing", {"fs", "read-dir"}, 2, "fs: read-dir needs a PATH"},
        run_case_type{"ImageWithoutPath", {"image"}, 2, "image needs at least one PATH"},
        run_case_type{
            "ImageMissing", {"image", "@missing.so"}, 2, "@missing.so: No such file or directory"},
        run_case_type{"ImageDirectory", {"image", "@folder"}, 2, "@folder: is a directory"},
        run_case_type{"ImageDevice", {"image", "/dev/zero"}, 2, "/dev/zero: is not a regular file"},
        run_case_type{"ImageText", {"image", "@notes.txt"}, 2, "@notes.txt: not an ELF file"},
        run_case_type{"Image64Bit", {"image", "@wide.so"}, 2, "@wide.so: a 64-bit ELF file"},
        run_case_type{"ImageOtherMachine",
                      {"image", "@arm.so"},
                      2,
                      "@arm.so: an ELF file for another machine"},
        run_case_type{"ImageExactNeedsAMissingService",
                      {"image", IMAGES + "/coreview.elf"},
                      1,
                      "process 1 \"coreview\" ended after looking up the service \"log\", which "
                      "no process offers"},
        run_case_type{"ImageExactWithItsHostedService",
                      {"image", IMAGES + "/log.so", IMAGES + "/coreview.elf"},
                      0,
                      "run ended: idle"},
        run_case_type{"MainJobExactCoreview",
                      {"--coreview", IMAGES + "/coreview.elf"},
                      0,
                      "end reached: no, 0 entries"},
        run_case_type{"MainJobCoreviewMissing",
                      {"--coreview", "@missing.elf"},
                      2,
                      "@missing.elf: No such file or directory"},
        run_case_type{"MainJobCoreviewPathMissing", {"--coreview"}, 2, "--coreview needs a PATH"},
        run_case_type{"ImageNeedsAMissingService",
                      {"image", IMAGES + "/coreview.so"},
                      1,
                      "process 1 \"coreview\" ended after looking up the service \"log\", which "
                      "no process offers"},
        run_case_type{"ImageWithItsService",
                      {"image", IMAGES + "/log.so", IMAGES + "/coreview.so"},
                      0,
                      "run ended: idle"},
        run_case_type{"MainJobWithoutLog",
                      {"--no-log"},
                      1,
                      "coreview ended without releasing its parent: it could not start"}),
    [](const testing::TestParamInfo<run_case_type> &info) { return info.param.what; });

// Every bad path is named, not only the first.
TEST_F(Run, NamesEveryBadImage)
{
    outcome_type outcome = run({"image", "@notes.txt", IMAGES + "/demo.so", "@folder"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("notes.txt: not an ELF file"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("folder: is a directory"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("demo.so"), std::string::npos) << outcome.err;
}

TEST_F(Run, SessionOfTheUsersOwnIsDescribed)
{
    outcome_type outcome = run({"fs", "mount", "read-dir", "/tmp"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(
        outcome.out.find("A client connects and sends, on one connection: mount read-dir /tmp"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("path \"/tmp\", start 0, end reached: no"), std::string::npos)
        << outcome.out;
}

} // namespace
