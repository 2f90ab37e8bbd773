// The runner as a user meets it: what each invocation prints, where, and
// its exit status. Bad input is named by the path or word the user gave, on
// standard error, before anything boots.
#include "support/runner_fixture.h"
#include "support/text_pattern.h"

#include <orvex/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Puts a word in single quotes so the shell passes it on unchanged. An apostrophe can't stand
// inside such quotes, so it closes them, adds an escaped one and opens them again: `it's` becomes
// `'it'\''s'`. An empty word becomes `''` and so still counts as an argument, which the rows with
// an empty seed or an empty path depend on.
std::string shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char character : word) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

// Files that are no program images, made fresh for each test.
class Run : public RunnerTest
{
  protected:
    // The base's set-up runs before anything is written, since every file here goes into
    // `directory`. Each file stands for one reason to refuse an image, so the rows can expect a
    // different message for each.
    void SetUp() override
    {
        RunnerTest::SetUp();
        std::ofstream(directory / "notes.txt") << "not a program\n";
        std::filesystem::create_directory(directory / "folder");
        // `elf_write` lays out a 32-bit header whatever class it is given, so this file is 64-bit
        // only by its class byte. The message about a 64-bit file therefore has to come from the
        // identification bytes and not from the rest of the header.
        elf_write("wide.so", ELFCLASS64, EM_X86_64);
        elf_write("arm.so", ELFCLASS32, EM_ARM);
        // The class and machine are right here, so the cut below is the one thing wrong with the
        // file. The 24 bytes kept of the 52-byte header still hold the identification, type,
        // machine and version fields; a shorter cut would lose the machine and could test
        // something else.
        elf_write("cut.so", ELFCLASS32, EM_386);
        std::filesystem::resize_file(directory / "cut.so", 24);
    }

    // Writes a bare ELF header with no program behind it. The fields not set stay zero, so the
    // file has no program headers and serves only as an image to be refused. The stream closes
    // when the method returns, so the bytes are on disk before `SetUp` resizes the file.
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
        // The runner's own path goes in as it stands; only the arguments are quoted. The shell
        // splits the command, so a RUNNER with a space or a shell sign in it would break here.
        std::string command = RUNNER;
        // The word is taken by value, because the replacement below changes it and the caller's
        // list must stay as it was: some tests run the same arguments twice.
        for (std::string word : arguments) {
            // Only a leading `@` is replaced, so `@notes.txt` becomes a path in the test's
            // directory while a fault rule such as `MAILBOX_RECEIVE#2@3=MAILBOX_EMPTY` goes
            // through untouched. The emptiness check comes first because an empty word is a valid
            // argument here.
            if (!word.empty() && word[0] == '@') {
                word = (directory / word.substr(1)).string();
            }
            command += " " + shell_quote(word);
        }
        return shell(command);
    }
};

// One invocation and what it must give. `what` also becomes part of the test's name, so it has to
// be unique in the table and made of letters and digits.
struct run_case_type {
    const char *what;
    std::vector<std::string> arguments;
    // In these tables 2 goes with a mistake in the command line or in a file it names, 1 with a
    // process that ended for want of a service, 4 with a deadlock and 0 with a run that came to
    // its end.
    int status;
    const char *message; // expected in the output of the status: stderr if 2, else stdout
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter, so a
// failure names the row instead of dumping the bytes of the struct.
void PrintTo(const run_case_type &row, std::ostream *output)
{
    *output << row.what;
}

// Joins the files that `Run` prepares with a row of the table. Each row is a test of its own and
// so gets freshly made files.
class RunInvocation : public Run, public testing::WithParamInterface<run_case_type>
{
};

TEST_P(RunInvocation, ExitsWithItsStatusAndSaysWhy)
{
    const run_case_type &row = GetParam();
    outcome_type outcome = run(row.arguments);
    std::string message = row.message;
    // Unlike in `run`, the `@` may stand anywhere in the message, as in `--classes @folder: cannot
    // be read`. Only the first one is replaced, and the slash is added by hand, so the result
    // matches the path that `run` built for the same word. A message that needs a literal `@`
    // can't be written in this table.
    size_t at = message.find('@');
    if (at != std::string::npos) {
        message.replace(at, 1, directory.string() + "/");
    }
    EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
    if (row.status == 2) {
        // Nothing booted: the mistake is all there is, on standard error.
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        // Standard output has to be completely empty, so a header or a seed line printed before
        // the arguments are checked would fail every row with status 2.
        EXPECT_EQ(outcome.out, "");
    } else {
        // For the other statuses the two streams are joined before the search, so a row passes
        // whichever of them carries its message. Only the rows with status 2 pin the stream down.
        EXPECT_NE((outcome.out + outcome.err).find(message), std::string::npos)
            << outcome.out << outcome.err;
    }
}

const std::string SEED_FORM =
    "--seed takes a decimal or 0x-prefixed hexadecimal unsigned 64-bit number, not ";

// Messages are matched as parts of the output, so a row may give just the start of a long one:
// `not "1844` is enough for the seed 18446744073709551616, which is one more than the largest
// 64-bit number. The neighbouring value 18446744073709551615, written in hexadecimal, must still
// be accepted. The function at the end turns each row's `what` into the test's name.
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
        run_case_type{"RuleUnknown",
                      {"--rule", "reuse=off"},
                      2,
                      "--rule takes NAME=off or NAME=on; the rules are teardown, id-reuse, "
                      "send-full, time-skew"},
        run_case_type{"RuleWithoutState", {"--rule", "teardown"}, 2, "--rule takes NAME=off"},
        run_case_type{"RuleStateUnknown", {"--rule", "teardown=no"}, 2, "--rule takes NAME=off"},
        run_case_type{"RuleMissing", {"demo", "--rule"}, 2, "--rule takes NAME=off"},
        run_case_type{"UnknownMode", {"list"}, 2, "unknown command \"list\""},
        run_case_type{"TraceFilterWithoutValue",
                      {"--trace=coreview"},
                      2,
                      "--trace: \"coreview\" is no filter: process=NAME|ID, thread=NAME|ID, "
                      "call=NAME, mailbox=ID or failed"},
        run_case_type{"ClassesNotAFileOfClasses",
                      {"--classes", "@notes.txt"},
                      2,
                      "--classes @notes.txt: line 1: a line names one class, its number and its "
                      "name (\"0xC80000 BANK_TRANSFER\"), not \"not a program\""},
        run_case_type{"ClassesDirectory",
                      {"--classes", "@folder", "demo"},
                      2,
                      "--classes @folder: cannot be read: Is a directory"},
        run_case_type{"ClassesMissing", {"demo", "--classes"}, 2, "--classes needs a PATH"},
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
        run_case_type{
            "ImageHeaderCut", {"image", "@cut.so"}, 2, "@cut.so: truncated: 24 bytes, fewer than"},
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
        run_case_type{"MainJobCoreviewPathEmpty", {"--coreview", ""}, 2, "--coreview needs a PATH"},
        run_case_type{"ImageNeedsAMissingService",
                      {"image", IMAGES + "/coreview.so"},
                      1,
                      "process 1 \"coreview\" ended after looking up the service \"log\", which "
                      "no process offers"},
        run_case_type{"ImageWithItsService",
                      {"image", IMAGES + "/log.so", IMAGES + "/coreview.so"},
                      0,
                      "run ended: idle"},
        // A lookup in vain is forgiven when the process then offers the
        // service itself, and one that a fault rule refused says nothing.
        run_case_type{"ImageOffersTheServiceItFoundMissing",
                      {"image", IMAGES + "/departed_probe.so"},
                      0,
                      "run ended: finished"},
        run_case_type{
            "ImageLookupRefusedByAFaultRule",
            {"--fault", "SERVICE_GET=PROTOCOL_UNAVAILABLE", "image", IMAGES + "/departed_probe.so"},
            0,
            "run ended: finished"},
        run_case_type{"ImageDeadlock",
                      {"image", IMAGES + "/deadlock_probe.so"},
                      4,
                      "orvex-run: deadlock: 2 threads wait for what no thread can ever give\n"
                      "  process 1 \"deadlock_probe.so\", thread 1 \"first\": a message in "
                      "mailbox 1; no service offers the mailbox"},
        run_case_type{"MainJobWithoutLog",
                      {"--no-log"},
                      1,
                      "coreview ended without releasing its parent: it could not start"}),
    [](const testing::TestParamInfo<run_case_type> &info) { return info.param.what; });

// A set of options for the teardown rule, and whether the second copy of the probe should then
// still find what the first one offered.
struct rule_case_type {
    std::vector<std::string> rules;
    bool found; // the second process finds the service of the first, ended
};

// Process teardown is on unless switched off: the service of a process that
// has ended is gone. The options act in the order given.
TEST_F(Run, TeardownIsOnUnlessSwitchedOff)
{
    // The last two rows are the ones that test order: each switches teardown off and then on
    // again, so the later option has to win. If the first option won, or if `--lenient` overrode a
    // rule given after it, `found` would come out true.
    const rule_case_type rows[] = {
        {{}, false},
        {{"--rule", "teardown=off"}, true},
        {{"--lenient"}, true},
        {{"--lenient", "--rule", "teardown=on"}, false},
        {{"--rule", "teardown=off", "--rule", "teardown=on"}, false},
    };
    for (const rule_case_type &row : rows) {
        std::vector<std::string> arguments = row.rules;
        // The probe is started twice from the same file, so the second process can look for the
        // service of the first after that one has ended. The first letter tells the image names,
        // which need the IMAGES path in front, from the command word `image`, which doesn't.
        for (const char *word : {"image", "departed_probe.so", "departed_probe.so"}) {
            arguments.push_back(word[0] == 'd' ? IMAGES + "/" + word : word);
        }
        outcome_type outcome = run(arguments);
        size_t found = outcome.out.find("found the service of a process that has ended");
        // The row passes when the presence of the line equals `found`, so the same check covers
        // the rows where the line must be absent. The options are printed on failure because the
        // rows have no names.
        EXPECT_EQ(found != std::string::npos, row.found)
            << testing::PrintToString(row.rules) << "\n"
            << outcome.out;
    }
}

// The seeded rules act in a seeded run, and each can be switched off.
TEST_F(Run, SeededRuleCanBeSwitchedOff)
{
    // Both runs have the same seed and differ only in the `time-skew` rule, so a difference
    // between their traces comes from that rule. This holds only as long as a seed gives the same
    // trace each time, which TraceOfASeedIsTheSameEveryRun checks.
    outcome_type strict = run({"--seed", "7", "--trace"});
    outcome_type skewless = run({"--seed", "7", "--trace", "--rule", "time-skew=off"});
    EXPECT_EQ(strict.status, 0) << strict.err;
    EXPECT_EQ(skewless.status, 0) << skewless.err;
    EXPECT_NE(strict.err, skewless.err);
    outcome_type help = run({"--help"});
    for (const char *rule :
         {"teardown", "id-reuse (seeded)", "send-full (seeded)", "time-skew (seeded)"}) {
        // The line break and two spaces in front tie the match to the start of an entry in the
        // help, and the space behind it keeps a longer rule name from passing for this one.
        EXPECT_NE(help.out.find(std::string("\n  ") + rule + " "), std::string::npos) << rule;
    }
}

// Every bad path is named, not only the first.
TEST_F(Run, NamesEveryBadImage)
{
    // A good image stands between the two bad ones. Naming the folder shows that the checks go on
    // past the first mistake, and the last expectation shows that the good image isn't blamed
    // along with them.
    outcome_type outcome = run({"image", "@notes.txt", IMAGES + "/demo.so", "@folder"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("notes.txt: not an ELF file"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("folder: is a directory"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("demo.so"), std::string::npos) << outcome.err;
}

TEST_F(Run, SessionOfTheUsersOwnIsDescribed)
{
    // `mount` takes no argument and `read-dir` takes one, so the words after `fs` have to be split
    // into two commands. The line expected below shows both of them sent over a single connection.
    outcome_type outcome = run({"fs", "mount", "read-dir", "/tmp"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(
        outcome.out.find("A client connects and sends, on one connection: mount read-dir /tmp"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("path \"/tmp\", start 0, end reached: no"), std::string::npos)
        << outcome.out;
}

// A program that faults: the report says why and where, names the thread
// with its own last calls and its process's console, and everything printed
// or gathered before it reaches its files: the console, the trace, its
// summary and the timeline.
TEST_F(Run, FaultIsReportedAndNothingIsLost)
{
    // Every kind of output is asked for at once, because the fault ends the program in the middle
    // of its run and each of them still has to be written out. The trace and its summary share
    // `trace.txt`; the timeline has a file of its own.
    outcome_type outcome =
        run({"--seed", "5", "--trace-file", "@trace.txt", "--trace-summary", "--timeline",
             "@timeline.json", "image", IMAGES + "/fault_probe.so"});
    EXPECT_EQ(outcome.status, 70) << outcome.err;
    EXPECT_NE(outcome.out.find("seed 5 (0x5)"), std::string::npos) << outcome.out;
    EXPECT_TRUE(text_pattern("Console \\(virtual time\\):\n +0 ms  fault_probe\\.so +about to "
                             "write through a null pointer\n")
                    .search(outcome.out))
        << outcome.out;
    std::string trace = file_text(directory / "trace.txt");
    EXPECT_NE(trace.find("DEBUG_PRINT_SIMPLE(\"about to write through a null pointer\")"),
              std::string::npos)
        << trace;
    // A row of the summary holds five counts, the host time and the name of the call. The four
    // zeros after the first count say that the probe's prints neither failed nor waited, so the
    // faulting program leaves a complete row behind.
    EXPECT_TRUE(
        text_pattern("\n +[0-9]+ +0 +0 +0 +0 +[0-9]+\\.[0-9]  DEBUG_PRINT_SIMPLE\n").search(trace))
        << trace;
    // `parse` throws on text that breaks off, so a timeline left without its closing brackets
    // fails the test here, before any event is looked at.
    nlohmann::json timeline = nlohmann::json::parse(file_text(directory / "timeline.json"));
    const nlohmann::json &events = timeline.at("traceEvents");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json &event) {
        return event.at("ph") == "X" && event.at("name") == "DEBUG_PRINT_SIMPLE";
    })) << timeline;
    // The fault may show in two ways. Where the probe is built with UBSan the check traps before
    // the write and the signal is ILL; otherwise the write itself raises SEGV at address 0.
    // Everything after the first line must be the same in both cases, down to the order of the
    // thread, its calls and its console.
    text_pattern report(
        "program fault: (undefined behaviour caught by UBSan .*\\(ILL\\)|null pointer access "
        "at 0x0 \\(SEGV\\))\n"
        "  at fault_probe\\.so\\+0x[0-9a-f]+ in main at .*fault_probe\\.cpp:[0-9]+\n"
        "  thread: process 1 \"fault_probe\\.so\", thread 1 \"faulting\"\n"
        "  its last kernel calls:\n"
        "(    .*\n)*    .*DEBUG_PRINT_SIMPLE\\(\"about to write through a null pointer\"\\).*\n"
        "  console lines of process 1:\n"
        "    +0 ms  about to write through a null pointer\n");
    EXPECT_TRUE(report.search(outcome.err)) << outcome.err;
}

// A runaway program, the limit that has to stop it and the thread to be blamed for it.
struct limit_case_type {
    const char *what;
    std::vector<std::string> arguments;
    const char *limit;
    // This is matched straight after `running: process 1 "`, so it starts with the image's name
    // and carries the quotes between: `spin_probe.so", thread 1 "spinning"`.
    const char *thread;
    // An exact image to assemble as @image.elf first, when given.
    const char *image_source = nullptr;
};

// Shows the row by its name when a test fails, as for the rows of RunInvocation.
void PrintTo(const limit_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class RunLimit : public Run, public testing::WithParamInterface<limit_case_type>
{
};

// A runaway program ends the run with status 3 and a report that names the
// thread that was running.
TEST_P(RunLimit, StopsTheRunAndNamesTheRunningThread)
{
    const limit_case_type &row = GetParam();
    if (row.image_source != nullptr) {
        std::string stem = (directory / "image").string();
        // The stream is a temporary and closes at the end of this statement, so the source is
        // complete on disk before the assembler opens it.
        std::ofstream(stem + ".s") << row.image_source;
        // Builds a static 32-bit image with the host's `as` and `ld`, entered at `start` and
        // linked with no library, so nothing runs before the code in the row. ASSERT ends the test
        // when either tool fails; otherwise the runner would be given an image that isn't there
        // and the failure would point to the wrong place.
        ASSERT_EQ(std::system(("as --32 -o " + stem + ".o " + stem + ".s && ld -m elf_i386 " +
                               "-static -nostdlib -e start -o " + stem + ".elf " + stem + ".o")
                                  .c_str()),
                  0);
    }
    outcome_type outcome = run(row.arguments);
    EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find(row.limit), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("running: process 1 \"") + row.thread),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("its last kernel calls:\n"), std::string::npos) << outcome.err;
    // A thread alone at work is the only one named.
    EXPECT_EQ(outcome.err.find("also making kernel calls"), std::string::npos) << outcome.err;
}

// The looping probe is run under both limits. With `--call-limit 0` it has to reach the time limit
// although it never stops making calls, so 0 can't mean that no call is allowed. The probes that
// make no calls while they spin also expect the longer message, since the run can't be ended for
// them at a kernel call.
INSTANTIATE_TEST_SUITE_P(
    Run, RunLimit,
    testing::Values(
        limit_case_type{"CallLimit",
                        {"--call-limit", "1000", "image", IMAGES + "/call_loop_probe.so"},
                        "the call limit of 1000 kernel calls was reached",
                        "call_loop_probe.so\", thread 1 \"looping\""},
        limit_case_type{
            "TimeLimitWithCalls",
            {"--time-limit", "1", "--call-limit", "0", "image", IMAGES + "/call_loop_probe.so"},
            "the time limit of 1 s was reached",
            "call_loop_probe.so\", thread 1 \"looping\""},
        limit_case_type{"TimeLimitWithoutCalls",
                        {"--time-limit", "1", "image", IMAGES + "/spin_probe.so"},
                        "the time limit of 1 s was reached (--time-limit), and the running "
                        "program made no kernel call",
                        "spin_probe.so\", thread 1 \"spinning\""},
        // The runner's own handler needs the host's thread-data selector,
        // which the program has replaced.
        limit_case_type{"TimeLimitOfAnImageWithItsOwnSegments",
                        {"--time-limit", "1", "image", "@image.elf"},
                        "the time limit of 1 s was reached (--time-limit), and the running "
                        "program made no kernel call",
                        "image.elf\", thread 1 \"\"",
                        ".globl start\nstart:\n    lcall $384, $0\n    xorl %eax, %eax\n"
                        "    movl %eax, %gs\n1:  jmp 1b\n"}),
    [](const testing::TestParamInfo<limit_case_type> &info) { return info.param.what; });

// Two threads that take two locks in opposite orders finish one after the
// other, unseeded; some seed switches between one's two takes, and both wait
// for ever, which the runner reports as a deadlock.
TEST_F(Run, ALockOrderDeadlockIsFoundUnderSomeSeed)
{
    const std::string image = IMAGES + "/lock_order_probe.so";
    outcome_type unseeded = run({"image", image});
    EXPECT_EQ(unseeded.status, 0) << unseeded.out << unseeded.err;
    outcome_type deadlocked{};
    // Tries the seeds in turn and stops at the first one that deadlocks. Status 0 is fine on the
    // way, since under many seeds the threads may miss each other, but any other status ends the
    // test at once instead of being passed over as a seed without luck.
    for (int seed = 1; seed <= 100 && deadlocked.status != 4; seed++) {
        deadlocked = run({"--seed", std::to_string(seed), "image", image});
        ASSERT_TRUE(deadlocked.status == 0 || deadlocked.status == 4)
            << deadlocked.out << deadlocked.err;
    }
    ASSERT_EQ(deadlocked.status, 4) << "no seed of the first 100 deadlocks";
    // Which thread is listed first and which mailbox it waits for depend on the seed that was
    // found, so the pattern takes either thread and either mailbox. The count of two waiting
    // threads is fixed.
    EXPECT_TRUE(text_pattern("orvex-run: deadlock: 2 threads wait for what no thread can ever "
                             "give\n"
                             "  process 1 \"lock_order_probe\\.so\", thread [12] \"(chair, then "
                             "table|table, then chair)\": a message in mailbox [12]; ")
                    .search(deadlocked.err))
        << deadlocked.err;
}

// A program that makes no kernel calls, stopped by the time limit, ends the
// run as at a call: its console, the trace summary and the timeline are all
// written, in both forms.
TEST_F(Run, TimeLimitWithoutCallsKeepsEveryOutput)
{
    // The same program is run as a shared object and as an exact image. The patterns below accept
    // both endings, and SCOPED_TRACE tells which of the two failed.
    for (const char *image : {"/spin_probe.so", "/spin_probe.elf"}) {
        SCOPED_TRACE(image);
        outcome_type outcome = run({"--time-limit", "1", "--trace-summary", "--timeline",
                                    "@timeline.json", "image", IMAGES + image});
        EXPECT_EQ(outcome.status, 3) << outcome.err;
        // The closing `run ended` line has to follow the console directly, which shows that the
        // run went through its normal ending although the program was stopped where it ran.
        EXPECT_TRUE(text_pattern("Console \\(virtual time\\):\n +0 ms  spin_probe\\.(so|elf) "
                                 "spinning without kernel calls\nrun ended: stopped")
                        .search(outcome.out))
            << outcome.out;
        EXPECT_TRUE(text_pattern("made no kernel call in the second after it: it was stopped where "
                                 "it ran\n  running: process 1 "
                                 "\"spin_probe\\.(so|elf)\", thread 1 \"spinning\"")
                        .search(outcome.err))
            << outcome.err;
        // With no trace file given, the summary goes to standard error. Its row reads one call and
        // four zeros: the single print the probe makes before it starts to spin.
        EXPECT_TRUE(text_pattern("Trace summary \\(virtual time; host us: .*\\):\n(.*\n)* +1 +0 "
                                 "+0 +0 +0 +[0-9]+\\.[0-9]  DEBUG_PRINT_SIMPLE\n")
                        .search(outcome.err))
            << outcome.err;
        // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
        // The assertion can then print the file's text, which says more than a parser's exception
        // would.
        nlohmann::json timeline =
            nlohmann::json::parse(file_text(directory / "timeline.json"), nullptr, false);
        ASSERT_FALSE(timeline.is_discarded()) << file_text(directory / "timeline.json");
        const nlohmann::json &events = timeline["traceEvents"];
        // Not every event has to carry both keys, so `value` supplies an empty string where `at`
        // would throw.
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json &event) {
            return event.value("ph", "") == "X" && event.value("name", "") == "DEBUG_PRINT_SIMPLE";
        })) << timeline;
    }
}

// Splits a text into lines without their line breaks. A break at the very end adds no empty line,
// so `a\nb\n` gives two lines and an empty text gives none; the tests that count lines rely on
// this.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Two threads that each spin on a lock the other holds: a limit's report
// names both, whichever of them was running, each with its own last calls,
// and the same seed gives the same report.
TEST_F(Run, ALimitNamesBothSidesOfALivelock)
{
    const std::string image = IMAGES + "/livelock_probe.so";
    const std::vector<std::string> sides = {"holds the chair, spins on the table",
                                            "holds the table, spins on the chair"};
    std::set<std::string> running;
    // The empty string stands for a run without a seed and "0" for a run with seed 0. Two
    // different schedules are needed so that each side is caught running at one of the stops.
    for (const char *seed : {"", "0"}) {
        std::vector<std::string> arguments = {"--call-limit", "1000", "image", image};
        // This tests for an empty string, not for the number: the first character of "0" is the
        // digit, which isn't zero.
        if (*seed != 0) {
            arguments.insert(arguments.begin(), {"--seed", seed});
        }
        outcome_type outcome = run(arguments);
        ASSERT_EQ(outcome.status, 3) << outcome.out << outcome.err;
        std::vector<std::string> lines = lines_of(outcome.err);
        for (const std::string &side : sides) {
            std::string named = "process 1 \"livelock_probe.so\", thread ";
            // Finds the line that introduces one side, by the process it names and by the thread
            // name in quotes at its end. The lines of the calls carry the thread's name too, but
            // in another form, so they aren't taken for the heading.
            auto heading = std::find_if(lines.begin(), lines.end(), [&](const std::string &line) {
                return line.find(named) != std::string::npos && line.ends_with("\"" + side + "\"");
            });
            ASSERT_NE(heading, lines.end()) << side << "\n" << outcome.err;
            if (heading->starts_with("  running: ")) {
                running.insert(side);
            } else {
                EXPECT_TRUE(heading->starts_with("  also making kernel calls before the limit: "))
                    << *heading;
            }
            // The lines read below are the heading, its subheading and sixteen calls, indexes 0 to
            // 17, so at least 18 lines have to remain from the heading on. Without this check a
            // short report would be read past its end.
            ASSERT_GT(lines.end() - heading, 17) << outcome.err;
            EXPECT_EQ(heading[1], "  its last kernel calls:");
            for (int call = 2; call < 18; call++) {
                // The names field of a trace line ends with the thread's name in quotes and a tab.
                // Finding this side there in all sixteen lines shows that the calls of the two
                // threads aren't mixed in one list.
                EXPECT_NE(heading[call].find("\"/\"" + side + "\"\t"), std::string::npos)
                    << heading[call];
            }
        }
        if (*seed != 0) {
            // Only the seeded run is repeated and compared, report against report.
            EXPECT_EQ(run(arguments).err, outcome.err);
        }
    }
    // The set gathers who was running over both runs, so it reaches two only when the stops catch
    // different sides. A change to how threads are switched can make both runs stop on the same
    // side; then another seed is needed here, not a looser check.
    EXPECT_EQ(running.size(), 2u) << "each side running at one of the stops";
}

// Splits a trace line at its tabs. Empty fields are kept and what follows the last tab is always
// added, so a line with no tab gives one field and the result is never empty. The tests read the
// fields by position: time, process and thread, names, call, result and, where there are any,
// notes.
std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The same seed gives the same trace, byte for byte: no host address leaks
// into it. The seed's switches are marked.
TEST_F(Run, TraceOfASeedIsTheSameEveryRun)
{
    outcome_type first = run({"--seed", "7", "--trace"});
    outcome_type second = run({"--seed", "7", "--trace"});
    EXPECT_EQ(first.status, 0) << first.err;
    // Two empty traces would also be equal, so the trace has to be of some length before the
    // comparison means anything.
    EXPECT_GT(lines_of(first.err).size(), 100u);
    EXPECT_EQ(first.err, second.err);
    EXPECT_NE(first.err.find("\t--- the seed switches threads\n"), std::string::npos);
    // On a 32-bit host, libraries are commonly mapped at addresses that begin with 0xf7. Such an
    // address could happen to be the same in both runs and slip through the comparison, so it is
    // looked for on its own.
    EXPECT_EQ(text_pattern("0x[fF]7[0-9a-fA-F]{6}").search(first.err), false)
        << "a host address in the trace";
}

// Every line splits on tabs into time, process:thread, names, the call and
// its result; a blocked call shows when it blocked and when it resumed; each
// message received names the send that queued it.
TEST_F(Run, TraceDecodesCallsAndPairsMessages)
{
    outcome_type outcome = run({"--trace"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::map<std::string, int> sent, received;
    text_pattern message(R"(message ([0-9]+) )");
    size_t resumed = 0;
    for (const std::string &line : lines_of(outcome.err)) {
        std::vector<std::string> fields = fields_of(line);
        ASSERT_GE(fields.size(), 4u) << line;
        EXPECT_TRUE(text_pattern(" *[0-9]+ ms").match(fields[0])) << line;
        EXPECT_TRUE(text_pattern("[0-9]+:[0-9]+").match(fields[1])) << line;
        EXPECT_TRUE(text_pattern("\".*\"/\".*\"").match(fields[2])) << line;
        // A call that blocks is printed first without a result, so its line stops after the call.
        // It is left out of the checks below; its result comes on the later line that starts with
        // `<... `.
        if (fields[3].find("<unfinished ...>") != std::string::npos) {
            EXPECT_EQ(fields.size(), 4u) << line;
            continue;
        }
        ASSERT_GE(fields.size(), 5u) << line;
        EXPECT_EQ(fields[4].rfind("= ", 0), 0u) << line;
        if (fields[3].rfind("<... ", 0) == 0) {
            resumed++;
            EXPECT_NE(line.find("waited "), std::string::npos) << line;
        }
        std::vector<std::string> match;
        if (fields.size() > 5 && message.search(fields[5], &match)) {
            // A line whose note names a message is either the send or the receive of it. A resumed
            // receive still has its call's name in the fourth field, so it is counted on the right
            // side.
            bool send = fields[3].find("MAILBOX_SEND") != std::string::npos;
            (send ? sent : received)[match[1]]++;
            if (!send) {
                // The lines are read in the order they were printed, so a count of one at this
                // point means that the send came earlier and came once. A message that was never
                // sent gets a fresh zero from the map and fails.
                EXPECT_EQ(sent[match[1]], 1) << "received before it was sent: " << line;
            }
        }
    }
    // These two counts keep the loop from passing on a trace in which nothing blocked and no
    // message was received.
    EXPECT_GT(resumed, 5u);
    EXPECT_GT(received.size(), 10u);
    for (const auto &[id, count] : received) {
        EXPECT_EQ(count, 1) << "message " << id;
    }
    EXPECT_NE(outcome.err.find("MAILBOX_SEND(mailbox 6, record stack-"), std::string::npos);
    EXPECT_NE(outcome.err.find("FILE_SYSTEM_DIRECTORY_ENTRY_READ 0xA0007, 1036 bytes, from "),
              std::string::npos);
    EXPECT_NE(outcome.err.find("path \"/\""), std::string::npos);
}

TEST_F(Run, TraceFilterKeepsOnlyTheCallsAsked)
{
    // Terms with the same key widen the filter and terms with different keys narrow it: a line
    // must be from coreview and be one of the two calls. If the two calls had to hold together, no
    // line would be left and the count below would fail. The second name is in lower case, while
    // the trace prints it in capitals.
    outcome_type outcome = run({"--trace=process=coreview,call=MAILBOX_SEND,call=mailbox_receive"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines = lines_of(outcome.err);
    ASSERT_GT(lines.size(), 5u);
    for (const std::string &line : lines) {
        std::vector<std::string> fields = fields_of(line);
        ASSERT_GE(fields.size(), 4u) << line;
        EXPECT_EQ(fields[2].rfind("\"coreview\"/", 0), 0u) << line;
        EXPECT_TRUE(fields[3].find("MAILBOX_SEND") != std::string::npos ||
                    fields[3].find("MAILBOX_RECEIVE") != std::string::npos)
            << line;
    }
    outcome_type mailbox = run({"--trace=mailbox=4"});
    for (const std::string &line : lines_of(mailbox.err)) {
        // The comma belongs to the match: without it a line about mailbox 40 would pass as one
        // about mailbox 4.
        EXPECT_NE(line.find("mailbox 4,"), std::string::npos) << line;
    }
}

// The default session waits one virtual second for each request that gets
// no answer (and once more after its last request), looking after pauses that
// double (10, 10, 20 ... ms, the last cut to end the second), so a second
// costs eight looks, not a hundred.
TEST_F(Run, SessionWaitsASecondForAnUnansweredRequestWithFewLooks)
{
    outcome_type outcome =
        run({"--trace=process=fs-session,call=MAILBOX_RECEIVE,call=THREAD_CONTROL"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    size_t empty = 0;
    std::vector<u32> pauses;
    text_pattern sleep(R"(THREAD_CONTROL\(thread [0-9]+, sleep, ([0-9]+) ms\))");
    for (const std::string &line : lines_of(outcome.err)) {
        std::vector<std::string> match;
        // Adds one for each line whose result is an empty mailbox. The filter has already left
        // only the session's own calls, so nobody else's empty looks are counted.
        empty += line.find("= MAILBOX_EMPTY") != std::string::npos;
        // A sleep that blocks has two lines, and the unfinished one is skipped so that each pause
        // is counted once.
        if (line.find("<unfinished") == std::string::npos && sleep.search(line, &match)) {
            pauses.push_back(static_cast<u32>(std::stoul(match[1])));
        }
    }
    // The eight pauses add up to the 1000 ms of one wait: the first seven make 640, and the next
    // doubling, 640, is cut to the 360 that are left.
    const std::vector<u32> second = {10, 10, 20, 40, 80, 160, 320, 360};
    size_t seconds = 0;
    // Counts the full runs of eight pauses. After a hit the search goes on behind all eight, so no
    // pause is counted for two seconds, and other pauses in between are stepped over.
    for (auto found = pauses.begin();
         (found = std::search(found, pauses.end(), second.begin(), second.end())) != pauses.end();
         found += second.size()) {
        seconds++;
    }
    EXPECT_GE(seconds, 2u) << outcome.err;
    // The equality works both ways: more looks within a second fail it, and so does an empty look
    // that belongs to no full second of waiting.
    EXPECT_EQ(empty, 8 * seconds) << outcome.err;
    size_t unanswered = 0;
    // Moving on by one character is enough to keep the same hit from being found again.
    for (size_t at = 0;
         (at = outcome.out.find("no answer within 1000 ms", at)) != std::string::npos; at++) {
        unanswered++;
    }
    EXPECT_EQ(unanswered, 2u) << outcome.out;
}

// The summary's counts add up to the run's kernel calls; every row, of a
// call, the total or a process, ends with the host time the calls took,
// which is not compared, as it varies from run to run.
TEST_F(Run, TraceSummaryCountsEveryCall)
{
    outcome_type outcome = run({"--trace-summary", "--trace-file", "@trace.txt"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> match;
    // The run's own count on standard output is the figure that the total row and the sum over the
    // processes are both held against.
    ASSERT_TRUE(text_pattern("([0-9]+) kernel calls").search(outcome.out, &match));
    std::string trace = file_text(directory / "trace.txt");
    std::vector<std::string> total;
    ASSERT_TRUE(
        text_pattern("\n +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)\\.[0-9]  "
                     "total\n")
            .search(trace, &total))
        << trace;
    // The sixth group is the whole part of the host time. Its value varies, but over a full run it
    // can't be zero if the time is measured at all.
    EXPECT_NE(total[6], "0") << "no host time: " << trace;
    size_t rows = 0;
    for (const std::string &line : lines_of(trace.substr(trace.find("Trace summary")))) {
        // Headings and empty lines are let through here. Every other line after the start of the
        // summary has to read as a row, so a new kind of heading must be added to this condition.
        if (line.empty() || line.find("  call") != std::string::npos ||
            line.rfind("Trace summary", 0) == 0 || line == "By process:") {
            continue;
        }
        rows++;
        EXPECT_TRUE(text_pattern("( +[0-9]+){5} +[0-9]+\\.[0-9]  [^ ].*").match(line)) << line;
    }
    EXPECT_GT(rows, 10u) << trace;
    EXPECT_EQ(total[1], match[1]);
    // The split by process adds up to the same calls, each process named.
    size_t split = trace.find("\nBy process:\n");
    ASSERT_NE(split, std::string::npos) << trace;
    text_pattern process_row(
        "\n +([0-9]+) +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+\\.[0-9]  [0-9]+ \"([^\"]*)\"");
    std::string rest = trace.substr(split);
    unsigned long long calls = 0;
    std::vector<std::string> names;
    // Each turn takes the first row left and cuts the text behind it. The pattern begins with a
    // line break but doesn't take the one after the row, so that break is still there to begin the
    // next match.
    for (std::vector<std::string> process; process_row.search(rest, &process);) {
        calls += std::stoull(process[1]);
        names.push_back(process[2]);
        rest = rest.substr(rest.find(process[0]) + process[0].size());
    }
    EXPECT_EQ(std::to_string(calls), match[1]) << trace;
    EXPECT_NE(std::find(names.begin(), names.end(), "coreview"), names.end()) << trace;
    // The groups are, in order, the calls, the errors, the looks at an empty mailbox and the calls
    // that blocked. The expectations below read them by number, so a new column has to be followed
    // here.
    text_pattern receive(
        R"(\n +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +[0-9]+ +[0-9]+\.[0-9]  MAILBOX_RECEIVE\n)");
    std::vector<std::string> row;
    ASSERT_TRUE(receive.search(trace, &row)) << trace;
    EXPECT_GT(std::stoi(row[4]), 0) << "blocked receives";
    // The session's looks at an empty mailbox are counted apart, not as errors.
    EXPECT_EQ(row[2], "0") << trace;
    EXPECT_GT(std::stoi(row[3]), 0) << trace;
    // An injected failure is an error, whatever it says.
    outcome_type injected = run(
        {"--fault", "MAILBOX_RECEIVE#2@3=MAILBOX_EMPTY", "--trace-summary", "--trace=process=3"});
    ASSERT_TRUE(receive.search(injected.err, &row)) << injected.err;
    // The injected result has the same name as an ordinary look at an empty mailbox, yet it has to
    // appear in the error column. No trace file is given in this run, so the summary is read from
    // standard error.
    EXPECT_EQ(row[2], "1") << injected.err;
}

// --trace=failed prints only the calls that completed with a failure, the
// session's empty looks and an injected failure among them, and narrows
// with the other terms.
TEST_F(Run, TraceFilterOfFailedCallsShowsOnlyThem)
{
    outcome_type outcome = run({"--trace=failed"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines = lines_of(outcome.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string &line : lines) {
        // In a run with nothing injected the session's looks at an empty mailbox are the only
        // failures, so every line must show that result. A real failure in the default run would
        // turn up here.
        EXPECT_NE(line.find("\t= MAILBOX_EMPTY"), std::string::npos) << line;
    }
    outcome_type injected = run(
        {"--fault", "MAILBOX_RECEIVE#2@3=MAILBOX_UNAVAILABLE", "--trace=failed,process=coreview"});
    lines = lines_of(injected.err);
    ASSERT_FALSE(lines.empty()) << injected.err;
    // The injected failure has to be the very first line. Narrowing to coreview keeps out the
    // session's empty looks, which belong to another process.
    EXPECT_TRUE(text_pattern(".*\tMAILBOX_RECEIVE\\(mailbox 4, record stack-0x[0-9a-f]+\\)\t= "
                             "MAILBOX_UNAVAILABLE \\(injected\\)")
                    .match(lines[0]))
        << injected.err;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("= SUCCESS"), std::string::npos) << line;
        // An unfinished line has no result yet and so can't count as failed. The filter has to
        // hold such a line back until the call completes.
        EXPECT_EQ(line.find("<unfinished"), std::string::npos) << line;
    }
}

// The timeline is Chrome Trace Event JSON: named tracks, slices, and flows
// whose every start has its one end, later, inside a slice of the receiver.
TEST_F(Run, TimelinePairsEverySendWithItsReceive)
{
    outcome_type outcome = run({"--timeline", "@timeline.json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    nlohmann::json timeline = nlohmann::json::parse(file_text(directory / "timeline.json"));
    const nlohmann::json &events = timeline.at("traceEvents");
    // The maps and the list hold pointers into `timeline`, which must therefore stay alive and
    // unchanged until the end of the test.
    std::map<u64, const nlohmann::json *> starts, finishes;
    std::vector<const nlohmann::json *> slices;
    std::set<std::string> thread_names;
    size_t counters = 0;
    for (const nlohmann::json &event : events) {
        std::string phase = event.at("ph");
        if (phase == "s" || phase == "f") {
            auto &side = phase == "s" ? starts : finishes;
            // An id may be used once for a start and once for an end. A second use would overwrite
            // the first in the map and hide it, so it is caught before it is stored.
            EXPECT_EQ(side.count(event.at("id")), 0u) << event;
            side[event.at("id")] = &event;
        } else if (phase == "X") {
            slices.push_back(&event);
        } else if (phase == "M" && event.at("name") == "thread_name") {
            thread_names.insert(event.at("args").at("name"));
        } else if (phase == "C") {
            counters++;
        }
    }
    // Tells whether a flow's end lies in a slice of the given call on the same thread. The range
    // leaves out its own end: a slice at 5 with duration 2 holds 5 and 6 but not 7. A slice of no
    // duration holds nothing, so even a call that took no virtual time needs some width.
    auto inside_slice = [&](const nlohmann::json &flow, const char *call) {
        for (const nlohmann::json *slice : slices) {
            u64 ts = (*slice)["ts"], dur = (*slice)["dur"], at = flow["ts"];
            if ((*slice)["tid"] == flow["tid"] && (*slice)["name"] == call && ts <= at &&
                at < ts + dur) {
                return true;
            }
        }
        return false;
    };
    EXPECT_GT(starts.size(), 10u);
    for (const auto &[id, finish] : finishes) {
        // This must be an assertion, since the next line follows the pointer stored under the id
        // and a missing one would be null.
        ASSERT_EQ(starts.count(id), 1u) << "a flow that ends without a start: " << *finish;
        const nlohmann::json &start = *starts[id];
        EXPECT_LE(start.at("ts").get<u64>(), finish->at("ts").get<u64>()) << *finish;
        EXPECT_TRUE(inside_slice(start, "MAILBOX_SEND")) << start;
        EXPECT_TRUE(inside_slice(*finish, "MAILBOX_RECEIVE")) << *finish;
        // Binds the arrow's end to the slice around it; a viewer would otherwise tie it to the
        // next slice that begins.
        EXPECT_EQ(finish->value("bp", ""), "e");
        // Both ends are named by the message's class.
        EXPECT_EQ(start.at("name"), finish->at("name")) << *finish;
    }
    std::set<std::string> flow_names;
    for (const auto &[id, start] : starts) {
        flow_names.insert(start->at("name"));
    }
    EXPECT_TRUE(flow_names.count("CONNECTION_REQUEST")) << outcome.err;
    EXPECT_TRUE(flow_names.count("FILE_SYSTEM_DIRECTORY_ENTRY_READ 0xA0007"));
    // Each slice carries its call as the trace reads it, with the result and
    // what the call moved or wrote back.
    size_t written = 0, moved = 0;
    for (const nlohmann::json *slice : slices) {
        const nlohmann::json &arguments = slice->at("args");
        std::string call = arguments.at("call");
        // The slice's name has to be the start of the call text, up to the opening bracket, so
        // `MAILBOX_SEND` can't stand over the arguments of another call.
        EXPECT_EQ(call.rfind(slice->at("name").get<std::string>() + "(", 0), 0u) << *slice;
        std::string notes = arguments.value("notes", "");
        written += notes.rfind("wrote mailbox ", 0) == 0;
        moved += notes.find("message ") != std::string::npos;
    }
    EXPECT_GT(written, 0u);
    EXPECT_GT(moved, 0u);
    // Each end was shown above to have a start with its id, so equal numbers mean that no start is
    // left without its end.
    EXPECT_EQ(finishes.size(), starts.size());
    EXPECT_TRUE(thread_names.count("3 Service handler")) << outcome.err;
    EXPECT_TRUE(thread_names.count("6 Handling connection"));
    EXPECT_GT(counters, 0u);
    // A receive that waited lasts as long as it waited.
    bool long_receive = std::any_of(slices.begin(), slices.end(), [](const nlohmann::json *slice) {
        // Timeline times are in microseconds, so this asks for a receive that lasted at least one
        // virtual second.
        return (*slice)["name"] == "MAILBOX_RECEIVE" && (*slice)["dur"].get<u64>() >= 1000000;
    });
    EXPECT_TRUE(long_receive);
}

// --classes names a developer's own classes wherever ours are named: the
// trace's lines, the session's, the timeline's slices and arrows, and the
// picture drawn from it. A file that names no class the run sends changes
// nothing, byte for byte, and a name changes nothing but the class's text.
TEST_F(Run, ClassesNameTheDevelopersClassesWhereverOursAreNamed)
{
    std::ofstream(directory / "bank.classes") << "# the bank's\n0xC80000 BANK_TRANSFER\n";
    std::ofstream(directory / "unused.classes") << "0xC80001 BANK_UNUSED\n";
    struct told_type {
        std::string out, trace, timeline;
    };
    // Runs the same session with the given class files and returns all it printed or wrote. The
    // name keeps the files of the three runs apart; the rest of the arguments is the same, so a
    // difference between two results comes from the classes alone.
    auto tell = [&](const std::vector<std::string> &classes, const std::string &name) {
        std::vector<std::string> arguments = classes;
        const std::vector<std::string> rest = {"--trace-file",
                                               "@" + name + ".trace",
                                               "--timeline-ticks",
                                               "--timeline",
                                               "@" + name + ".json",
                                               "fs",
                                               "mount",
                                               "raw",
                                               "0xC80000",
                                               "1",
                                               "2",
                                               "3"};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        outcome_type outcome = run(arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        return told_type{outcome.out, file_text(directory / (name + ".trace")),
                         file_text(directory / (name + ".json"))};
    };
    told_type plain = tell({}, "plain");
    told_type unused = tell({"--classes", "@unused.classes"}, "unused");
    // The option is given twice, so both files have to be taken in: the second, which names a
    // class the run doesn't use, mustn't push out the name from the first.
    told_type named = tell({"--classes", "@bank.classes", "--classes", "@unused.classes"}, "named");
    // Makes sure that the run does send the class, and shows the unnamed form that `unnamed` below
    // has to bring back.
    ASSERT_NE(plain.trace.find("message 6 class 0xC80000, 3 bytes"), std::string::npos)
        << plain.trace;
    EXPECT_EQ(unused.out, plain.out);
    EXPECT_EQ(unused.trace, plain.trace);
    EXPECT_EQ(unused.timeline, plain.timeline);
    // Undoes the naming in a text: `message 6 BANK_TRANSFER 0xC80000, 3 bytes` becomes `message 6
    // class 0xC80000, 3 bytes`. If the result then equals the plain run, the name was the only
    // change. The position needn't move past the replacement, since that doesn't contain the name
    // and can't be found again.
    auto unnamed = [](std::string text) {
        const std::string name = "BANK_TRANSFER 0xC80000";
        for (size_t at = 0; (at = text.find(name, at)) != std::string::npos;) {
            text.replace(at, name.size(), "class 0xC80000");
        }
        return text;
    };
    EXPECT_EQ(unnamed(named.out), plain.out);
    EXPECT_EQ(unnamed(named.trace), plain.trace);
    EXPECT_EQ(unnamed(named.timeline), plain.timeline);
    EXPECT_NE(named.out.find("-> BANK_TRANSFER 0xC80000 (raw, 3 bytes: 01 02 03)\n"
                             "<- BANK_TRANSFER 0xC80000: FUNCTION_UNSUPPORTED\n"),
              std::string::npos)
        << named.out;
    EXPECT_TRUE(text_pattern("\tMAILBOX_SEND\\(mailbox 6, record stack-0x[0-9a-f]+\\)\t= "
                             "SUCCESS\tmessage 6 BANK_TRANSFER 0xC80000, 3 bytes, data 01 02 03\n")
                    .search(named.trace))
        << named.trace;
    EXPECT_NE(named.trace.find("resumed>\t= SUCCESS\tmessage 6 BANK_TRANSFER 0xC80000, 3 bytes, "
                               "from 4:5, data 01 02 03"),
              std::string::npos)
        << named.trace;
    size_t arrows = 0, slices = 0;
    nlohmann::json timeline = nlohmann::json::parse(named.timeline);
    for (const nlohmann::json &event : timeline.at("traceEvents")) {
        arrows += (event.at("ph") == "s" || event.at("ph") == "f") &&
                  event.at("name") == "BANK_TRANSFER 0xC80000";
        slices +=
            event.at("ph") == "X" &&
            event.at("args").value("notes", "").find("BANK_TRANSFER 0xC80000") != std::string::npos;
    }
    EXPECT_EQ(arrows, 4u) << "the request and its answer, each sent and received";
    // Two messages, each with a slice for its send and one for its receive, whose notes must carry
    // the name as the arrows do.
    EXPECT_EQ(slices, 4u);
    // The file names have no directory, so the command relies on being run in the test's own,
    // where the named run has just written `named.json` and from where the picture is read back.
    outcome_type picture = shell("python3 " ORVEX_SOURCE_DIRECTORY
                                 "/scripts/timeline-picture --ticks named.json named.svg");
    ASSERT_EQ(picture.status, 0) << picture.err;
    // The picture shows the name alone, without the number that follows it in the trace.
    EXPECT_NE(file_text(directory / "named.svg").find(">BANK_TRANSFER</text>"), std::string::npos);
}

// With --timeline-ticks every call is a tick of its own: no two slices that
// did not wait start together, calls made in no virtual time take width, the
// run is as long as its events, and each slice keeps its virtual times in its
// arguments.
TEST_F(Run, TimelineTicksGiveEveryCallATickOfItsOwn)
{
    outcome_type outcome = run({"--timeline-ticks", "--timeline", "@timeline.json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    nlohmann::json timeline = nlohmann::json::parse(file_text(directory / "timeline.json"));
    std::set<u64> starts;
    size_t slices = 0, sleeps = 0;
    u64 latest_virtual = 0, latest = 0;
    for (const nlohmann::json &event : timeline.at("traceEvents")) {
        if (event.at("ph") != "X") {
            continue;
        }
        slices++;
        u64 ts = event.at("ts"), dur = event.at("dur");
        EXPECT_GE(dur, 1u) << event;
        // The set is shared by all threads, so no two calls of the whole run may start at the same
        // tick, even on different tracks. The insertion reports a start that is already there.
        EXPECT_TRUE(starts.insert(ts).second) << "two slices start at one tick: " << event;
        latest = std::max(latest, ts + dur);
        const nlohmann::json &arguments = event.at("args");
        if (arguments.contains("virtual ms")) {
            latest_virtual = std::max(latest_virtual, arguments.at("virtual ms").get<u64>());
        }
        std::string call = arguments.at("call");
        sleeps += call.find(", sleep, ") != std::string::npos;
    }
    EXPECT_GT(slices, 100u);
    EXPECT_GT(sleeps, 10u);
    // The ticks replace the virtual times on the axis, so the arguments are the place where those
    // can still be read. The session's waits take the clock to at least 3000 ms.
    EXPECT_GE(latest_virtual, 3000u) << "the session's virtual times are kept";
    // The end is held to fewer than four ticks a call: with 200 slices the run has to end before
    // tick 800. If sleeps kept their real length, the seconds of waiting would go far beyond that,
    // which is why the test first makes sure that there are sleeps.
    EXPECT_LT(latest, 4 * slices) << "the run is as long as its events, not its virtual time";
}

} // namespace
