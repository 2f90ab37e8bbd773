// The runner under gdb, in batch mode, as the README's "Debugging" section
// shows it: the images' symbols are found, a breakpoint in the server is hit,
// the extension lists the program threads and shows the backtrace of one
// that is not running, whether its stack is copied out of its family's region
// or in place in a region of its own, and backtraces end at the thread
// trampoline. gdb looks at another thread as its own and gives the running
// one back. Exact images take breakpoints by name and by address, before the
// run and during it, and gdb steps through them.
#include "support/command_output.h"
#include "support/text_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";
const std::string EXTENSION = ORVEX_SOURCE_DIRECTORY "/hosted/gdb/orvex.py";

// gdb's output for `commands`, each a -ex, with the extension loaded, on the
// runner with `arguments`; the time-out only guards against a debugger that
// hangs.
std::string gdb_run(const std::vector<std::string> &commands, const std::string &arguments = "")
{
    std::string command = "timeout 120 gdb -batch -nx -iex 'set pagination off' -iex 'set "
                          "breakpoint pending on' -x " +
                          EXTENSION;
    for (const std::string &line : commands) {
        command += " -ex '" + line + "'";
    }
    return command_output(command + " --args " + RUNNER + " " + arguments + " 2>&1 </dev/null");
}

// The lines of a backtrace in `output` that follow the line holding `after`.
std::vector<std::string> frames_after(const std::string &output, const std::string &after)
{
    std::vector<std::string> frames;
    size_t at = output.find(after);
    if (at == std::string::npos) {
        return frames;
    }
    std::istringstream lines(output.substr(output.find('\n', at) + 1));
    for (std::string line; std::getline(lines, line) && line.rfind("#", 0) == 0;) {
        frames.push_back(line);
    }
    return frames;
}

// The same frames, one a line, to search as one text.
std::string frames_text(const std::string &output, const std::string &after)
{
    std::string text;
    for (const std::string &frame : frames_after(output, after)) {
        text += frame + "\n";
    }
    return text;
}

class Debugger : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "gdb is not installed";
        }
    }
};

TEST_F(Debugger, StopsInTheServerAndShowsItsThreads)
{
    std::string output =
        gdb_run({"break handle_connection", "run", "echo ==bt\\n", "bt", "echo ==threads\\n",
                 "orvex threads", "echo ==dispatcher\\n", "orvex bt 3", "echo ==session\\n",
                 "orvex bt 5", "echo ==end\\n", "kill"});

    EXPECT_NE(output.find("Breakpoint 1, (anonymous namespace)::handle_connection"),
              std::string::npos)
        << output;
    // The connection thread is a copy of the dispatcher's stack, so its
    // backtrace runs through the dispatcher down to the trampoline, and stops.
    std::vector<std::string> running = frames_after(output, "==bt");
    ASSERT_GE(running.size(), 3u) << output;
    EXPECT_NE(running.front().find("handle_connection"), std::string::npos) << output;
    EXPECT_NE(output.find("connections_dispatch"), std::string::npos) << output;
    EXPECT_NE(running.back().find("thread_trampoline"), std::string::npos) << output;

    text_pattern dispatcher(R"(\n\s+3\s+"coreview"\s+3\s+"Service handler"\s+blocked\s+a message)");
    text_pattern connection(R"(\n\*\s+3\s+"coreview"\s+6\s+"[^"]*"\s+runnable)");
    EXPECT_TRUE(dispatcher.search(output)) << output;
    EXPECT_TRUE(connection.search(output)) << output;

    // The dispatcher is not running: its stack is a saved copy, waiting in a
    // receive on the service mailbox.
    std::vector<std::string> waiting = frames_after(output, "==dispatcher");
    ASSERT_GE(waiting.size(), 3u) << output;
    std::string joined = frames_text(output, "==dispatcher");
    EXPECT_NE(joined.find("system_call_mailbox_receive"), std::string::npos) << output;
    EXPECT_NE(joined.find("connections_dispatch"), std::string::npos) << output;
    EXPECT_NE(waiting.back().find("thread_trampoline"), std::string::npos) << output;

    // The session is alone in its family: its stack stays in its own region,
    // waiting for coreview's answer to its connection request.
    std::vector<std::string> session = frames_after(output, "==session");
    ASSERT_GE(session.size(), 3u) << output;
    joined = frames_text(output, "==session");
    EXPECT_NE(joined.find("ipc_service_connection_request"), std::string::npos) << output;
    EXPECT_NE(joined.find("file_system_session"), std::string::npos) << output;
    EXPECT_NE(session.back().find("thread_trampoline"), std::string::npos) << output;
}

// Looking at a thread whose stack is copied out borrows its family's region,
// the running thread's own among them; its frames are the same before and
// after.
TEST_F(Debugger, ASavedBacktraceLeavesTheRunningThreadAsItWas)
{
    std::string output = gdb_run({"break handle_connection", "run", "echo ==before\\n", "bt",
                                  "echo ==saved\\n", "orvex bt 3", "orvex bt 2", "orvex bt 5",
                                  "echo ==after\\n", "bt", "echo ==end\\n", "kill"});
    std::vector<std::string> before = frames_after(output, "==before");
    ASSERT_FALSE(before.empty()) << output;
    EXPECT_EQ(frames_after(output, "==after"), before) << output;
}

// The exact coreview's kernel calls are far calls that fault: gdb lets them
// through, and the extension adds the image's symbols, so a thread of it
// that waits in the kernel shows its own frames.
TEST_F(Debugger, RunsTheExactImageAndShowsItsFrames)
{
    const std::string image = ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf";
    // The session's first send is its connection request: coreview waits on
    // its service mailbox by then.
    std::string output =
        gdb_run({"break hosted::mailbox_send if thread->id == 5", "run", "echo ==coreview\\n",
                 "orvex bt 3", "echo ==end\\n", "delete", "continue"},
                "--coreview " + image);
    EXPECT_EQ(output.find("SIGSEGV"), std::string::npos) << output;
    EXPECT_NE(output.find("orvex: symbols of " + image + " added"), std::string::npos) << output;
    std::string joined = frames_text(output, "==coreview");
    EXPECT_NE(joined.find("far_call_trampoline"), std::string::npos) << output;
    EXPECT_NE(joined.find("in ipc_service_message_serve"), std::string::npos) << output;
    EXPECT_NE(joined.find("in startup"), std::string::npos) << output;
    // Let through, the calls carry the session to its end.
    EXPECT_NE(output.find("end reached: no"), std::string::npos) << output;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// Exact images of different programs lie at the same addresses: each
// thread's frames are named by its own image's symbols, and the running
// thread's are in place again afterwards.
TEST_F(Debugger, NamesEachExactImagesFramesByItsOwnSymbols)
{
    const std::string demo = ORVEX_TARGET_IMAGE_DIRECTORY "/demo.elf";
    const std::string coreview = ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf";
    // The demo's first thread sleeps by the time coreview (thread 3) sends
    // its connection request to the log service.
    std::string output = gdb_run({"break hosted::mailbox_send if thread->id == 3", "run",
                                  "echo ==demo\\n", "orvex bt 1", "echo ==coreview\\n",
                                  "orvex bt 3", "echo ==running\\n", "bt", "echo ==end\\n", "kill"},
                                 "image " + demo + " " ORVEX_IMAGE_DIRECTORY "/log.so " + coreview);
    std::string sleeping = frames_text(output, "==demo");
    EXPECT_NE(sleeping.find("in system_sleep"), std::string::npos) << output;
    EXPECT_NE(sleeping.find("in main"), std::string::npos) << output;
    EXPECT_NE(sleeping.find("in startup"), std::string::npos) << output;
    EXPECT_EQ(sleeping.find("log_init"), std::string::npos) << output;
    for (const char *marker : {"==coreview", "==running"}) {
        std::string sending = frames_text(output, marker);
        EXPECT_NE(sending.find("in log_init"), std::string::npos) << marker << "\n" << output;
        EXPECT_NE(sending.find("in startup"), std::string::npos) << marker << "\n" << output;
    }
}

// A program fault stops gdb in the kernel's report, before anything of it is
// printed, with the faulting code further up; where UBSan traps it, gdb has
// stopped at the trap first. Continuing prints the report.
TEST_F(Debugger, StopsAtAProgramFaultBeforeItsReport)
{
    std::string output =
        gdb_run({"python gdb.events.stop.connect(lambda event: gdb.execute(\"bt\"))", "run",
                 "continue", "continue"},
                "image " ORVEX_IMAGE_DIRECTORY "/fault_probe.so");
    size_t stop = output.find("orvex: a program fault");
    ASSERT_NE(stop, std::string::npos) << output;
    // The stop's backtrace: the report, the handler, the signal frame, then
    // the program's faulting line.
    // At the function's first line or a little past it, as the build laid it out.
    size_t report = output.find("\n#0  ", output.find("\nBreakpoint", stop));
    ASSERT_NE(report, std::string::npos) << output;
    std::string first = output.substr(report, output.find('\n', report + 1) - report);
    EXPECT_NE(first.find(" hosted::fault_report ("), std::string::npos) << output;
    size_t end = output.find("\n\n", report);
    std::string frames = output.substr(report, end - report);
    EXPECT_NE(frames.find("<signal handler called>"), std::string::npos) << output;
    EXPECT_NE(frames.find(" main () at " ORVEX_SOURCE_DIRECTORY "/tests/programs/fault_probe.cpp"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("hosted kernel: program fault", stop), std::string::npos) << output;
    EXPECT_NE(output.find("exited with code 0106"), std::string::npos) << output;
}

TEST_F(Debugger, NamesAThreadThatDoesNotExist)
{
    std::string output =
        gdb_run({"break handle_connection", "run", "orvex bt 99", "orvex thread 99",
                 "echo ==usage\\n", "orvex thread three", "kill"});
    EXPECT_NE(output.find("orvex: no program thread 99"), std::string::npos) << output;
    EXPECT_NE(
        output.find("orvex: no program thread 99", output.find("orvex: no program thread 99") + 1),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("usage: orvex thread", output.find("==usage")), std::string::npos)
        << output;
}

// `orvex thread N` makes a waiting thread gdb's own: its frames are gdb's
// frames, `up` walks them; `orvex thread` gives the running one back, whose
// frames are as before, and a command that resumes the program gives it back
// first, so the session goes on to its end.
TEST_F(Debugger, LooksAtAWaitingThreadAndGivesTheRunningOneBack)
{
    std::string output = gdb_run({"break handle_connection",
                                  "run",
                                  "echo ==before\\n",
                                  "bt",
                                  "echo ==selected\\n",
                                  "orvex thread 3",
                                  "echo ==bt\\n",
                                  "bt",
                                  "echo ==up\\n",
                                  "up",
                                  "echo ==threads\\n",
                                  "orvex threads",
                                  "echo ==back\\n",
                                  "orvex thread",
                                  "echo ==after\\n",
                                  "bt",
                                  "echo ==again\\n",
                                  "orvex thread 5",
                                  "echo ==end\\n",
                                  "delete",
                                  "continue"});
    std::vector<std::string> before = frames_after(output, "==before");
    ASSERT_FALSE(before.empty()) << output;
    EXPECT_NE(before.front().find("handle_connection"), std::string::npos) << output;

    // Thread 3 waits in its receive: gdb's own backtrace is now its own.
    std::vector<std::string> selected = frames_after(output, "==bt");
    ASSERT_GE(selected.size(), 5u) << output;
    EXPECT_NE(selected.front().find("#0 "), std::string::npos) << output;
    std::string joined = frames_text(output, "==bt");
    EXPECT_NE(joined.find("system_call_mailbox_receive"), std::string::npos) << output;
    EXPECT_NE(joined.find("connections_dispatch"), std::string::npos) << output;
    EXPECT_EQ(joined.find("handle_connection"), std::string::npos) << output;
    EXPECT_NE(selected.back().find("thread_trampoline"), std::string::npos) << output;
    std::vector<std::string> up = frames_after(output, "==up");
    ASSERT_FALSE(up.empty()) << output;
    EXPECT_EQ(up.front().substr(0, 3), "#1 ") << output;
    EXPECT_EQ(up.front().substr(4), selected[1].substr(4)) << output;
    text_pattern looked_at(R"(\n>\s+3\s+"coreview"\s+3\s+"Service handler"\s+blocked)");
    EXPECT_TRUE(looked_at.search(output)) << output;

    EXPECT_NE(output.find("thread 3 given back", output.find("==back")), std::string::npos)
        << output;
    EXPECT_EQ(frames_after(output, "==after"), before) << output;
    // The session's thread, alone in its region, given back by `continue`.
    EXPECT_NE(output.find("thread 5 given back", output.find("==end")), std::string::npos)
        << output;
    EXPECT_NE(output.find("end reached: no"), std::string::npos) << output;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

TEST_F(Debugger, ShowsTheBacktraceOfEveryThread)
{
    std::string output = gdb_run({"break handle_connection", "run", "echo ==all\\n", "orvex bt all",
                                  "echo ==end\\n", "kill"});
    size_t all = output.find("==all");
    ASSERT_NE(all, std::string::npos) << output;
    std::string part = output.substr(all, output.find("==end") - all);
    for (const char *heading :
         {"\nthread 5 \"\" of process 4 \"fs-session\", blocked a message in mailbox 5:\n#0 ",
          "\nthread 3 \"Service handler\" of process 3 \"coreview\", blocked a message in "
          "mailbox 4:\n#0 ",
          "\n* thread 6 \"Handling connection\" of process 3 \"coreview\", runnable:\n#0 "}) {
        EXPECT_NE(part.find(heading), std::string::npos) << heading << "\n" << output;
    }
    size_t ends = 0;
    for (size_t at = part.find("thread_trampoline"); at != std::string::npos;
         at = part.find("thread_trampoline", at + 1)) {
        ends++;
    }
    EXPECT_EQ(ends, 5u) << output;
}

// At the fault report's stop the faulting thread runs on the kernel's signal
// stack: its backtrace starts at the faulting line, past the signal frame,
// and `orvex thread` selects that frame.
TEST_F(Debugger, ShowsTheFaultingThreadAtTheFaultStop)
{
    std::string output = gdb_run({"run", "echo ==bt\\n", "orvex bt 1", "echo ==thread\\n",
                                  "orvex thread 1", "echo ==end\\n", "kill"},
                                 "image " ORVEX_IMAGE_DIRECTORY "/fault_probe.so");
    std::vector<std::string> frames = frames_after(output, "==bt");
    ASSERT_GE(frames.size(), 3u) << output;
    EXPECT_NE(frames.front().find("main () at " ORVEX_SOURCE_DIRECTORY
                                  "/tests/programs/fault_probe.cpp:12"),
              std::string::npos)
        << output;
    EXPECT_NE(frames.back().find("thread_trampoline"), std::string::npos) << output;
    EXPECT_EQ(output.find("corrupt stack"), std::string::npos) << output;
    size_t thread = output.find("==thread");
    EXPECT_NE(output.find(" main () at ", thread), std::string::npos) << output;
    EXPECT_LT(output.find(" main () at ", thread), output.find("==end")) << output;
}

// The address of `symbol` in the image at `path`, as gdb takes it.
std::string symbol_address(const std::string &path, const std::string &symbol)
{
    std::string line = command_output("nm " + path + " | grep " + symbol);
    return "0x" + line.substr(0, line.find(' '));
}

// An exact image built with its lines: breakpoints by name and by address
// set before the run are put into the image once it is mapped, its symbols
// come by themselves, `next` goes to the next line and `finish` back to the
// caller, and the session still ends as it does without a debugger.
TEST_F(Debugger, StopsAndStepsInAnExactImage)
{
    const std::string image = ORVEX_IMAGE_DIRECTORY "/coreview.elf";
    std::string address = symbol_address(image, "handle_connection");
    ASSERT_EQ(address.size(), 10u) << address;
    std::string output =
        gdb_run({"break *" + address, "break request_receive", "run", "continue", "echo ==next\\n",
                 "next", "next", "echo ==finish\\n", "delete 2", "break ipc_receive", "continue",
                 "finish", "echo ==end\\n", "delete", "continue"},
                "--coreview " + image);
    EXPECT_NE(output.find("orvex: symbols of " + image + " added"), std::string::npos) << output;
    EXPECT_EQ(output.find("Cannot insert"), std::string::npos) << output;
    EXPECT_NE(output.find("Breakpoint 1, (anonymous namespace)::handle_connection"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Breakpoint 2, (anonymous namespace)::request_receive"),
              std::string::npos)
        << output;
    // Each `next` prints the line it stopped at.
    text_pattern line(R"(==next\n\d+\t[^\n]*\n\d+\t[^\n]*\n==finish)");
    EXPECT_TRUE(line.search(output)) << output;
    size_t finish = output.find("Breakpoint 3.1, ipc_receive", output.find("==finish"));
    ASSERT_NE(finish, std::string::npos) << output;
    EXPECT_NE(output.find(" in (anonymous namespace)::request_receive", finish), std::string::npos)
        << output;
    EXPECT_NE(output.find("Value returned", finish), std::string::npos) << output;
    EXPECT_NE(output.find("end reached: no"), std::string::npos) << output;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// A breakpoint on a far call itself is an int3 over the call's first byte:
// the kernel still takes the call beneath it, both when the thread stops
// there and when gdb steps off the breakpoint and the far call traps under it.
TEST_F(Debugger, TakesAKernelCallUnderABreakpoint)
{
    const std::string image = ORVEX_IMAGE_DIRECTORY "/coreview.elf";
    std::string line = command_output("objdump -d " + image + " | grep -m1 lcall");
    std::string address = "0x" + line.substr(line.find_first_not_of(' '),
                                             line.find(':') - line.find_first_not_of(' '));
    std::string output =
        gdb_run({"break *" + address, "run", "continue", "continue", "delete", "continue"},
                "--coreview " + image);
    EXPECT_NE(output.find("Breakpoint 1, "), std::string::npos) << output;
    EXPECT_EQ(output.find("program fault"), std::string::npos) << output;
    EXPECT_NE(output.find("end reached: no"), std::string::npos) << output;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// A breakpoint set after the start goes into the image mapped then, which
// the debugger could not write into while the image was a shared mapping.
TEST_F(Debugger, TakesABreakpointInAnExactImageAfterTheStart)
{
    const std::string image = ORVEX_IMAGE_DIRECTORY "/coreview.elf";
    std::string output = gdb_run({"break hosted::mailbox_send if thread->id == 5", "run", "delete",
                                  "break *" + symbol_address(image, "handle_connection"),
                                  "continue", "delete", "continue"},
                                 "--coreview " + image);
    EXPECT_EQ(output.find("Cannot insert"), std::string::npos) << output;
    EXPECT_NE(output.find("Breakpoint 2, (anonymous namespace)::handle_connection"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// Two exact images take turns in the window: each breakpoint by name is hit
// in the image that has the function, with that image's symbols, and both
// programs run as they do without a debugger.
TEST_F(Debugger, FollowsTheSwapsOfExactImages)
{
    const std::string demo = ORVEX_IMAGE_DIRECTORY "/demo.elf";
    const std::string coreview = ORVEX_IMAGE_DIRECTORY "/coreview.elf";
    std::string arguments = "image " + demo + " " ORVEX_IMAGE_DIRECTORY "/log.so " + coreview;
    std::string output = gdb_run({"break worker_run", "break server_start", "run", "bt 1",
                                  "continue", "bt 1", "delete", "continue"},
                                 arguments);
    std::string plain = command_output(RUNNER + " " + arguments + " 2>&1");
    EXPECT_EQ(output.find("Cannot insert"), std::string::npos) << output;
    EXPECT_NE(output.find("demo.cpp"), std::string::npos) << output;
    EXPECT_NE(output.find("in (anonymous namespace)::server_start"), std::string::npos) << output;
    size_t end = plain.find("run ended:");
    ASSERT_NE(end, std::string::npos) << plain;
    EXPECT_NE(output.find(plain.substr(end, plain.find('\n', end) - end)), std::string::npos)
        << output << "\n"
        << plain;
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
}

// The lines of a trace file that complete a call, in the order the calls
// are numbered: not those of a call that blocks, nor the seed's switches.
std::vector<std::string> completed_calls(const std::string &path)
{
    std::vector<std::string> calls;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.find("<unfinished ...>") == std::string::npos &&
            line.find("\t--- ") == std::string::npos) {
            calls.push_back(line);
        }
    }
    return calls;
}

// The run stops once the call of the number asked is done, in the thread
// that made it, which runs; continued, the run is the one it is without a
// debugger, its trace byte for byte.
TEST_F(Debugger, StopsAtAKernelCallByItsNumberAndLeavesTheRunAsItWas)
{
    char directory[] = "/tmp/debugger_test.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string plain = std::string(directory) + "/plain.txt";
    const std::string stopped = std::string(directory) + "/stopped.txt";
    command_output(RUNNER + " --seed 7 --trace-file " + plain + " >/dev/null 2>&1");
    // A call two thirds into the run, however long the session is.
    std::vector<std::string> calls = completed_calls(plain);
    ASSERT_GE(calls.size(), 30u);
    const std::string number = std::to_string(calls.size() * 2 / 3);
    const std::string &line = calls[calls.size() * 2 / 3 - 1];
    std::string output = gdb_run({"orvex break-call " + number, "run", "echo ==threads\\n",
                                  "orvex threads", "echo ==end\\n", "continue"},
                                 "--seed 7 --trace-file " + stopped);
    std::vector<std::string> call;
    ASSERT_TRUE(text_pattern("orvex: kernel call " + number +
                             " done: ([A-Z_]+), by process ([0-9]+), thread ([0-9]+)\\.")
                    .search(output, &call))
        << output;
    EXPECT_TRUE(text_pattern("\\n\\*\\s+" + call[2] + "\\s+\"[^\"]*\"\\s+" + call[3] + "\\s")
                    .search(output))
        << output;
    EXPECT_NE(line.find("\t" + call[2] + ":" + call[3] + "\t"), std::string::npos) << line;
    EXPECT_NE(line.find(call[1] + "("), std::string::npos) << line;
    EXPECT_EQ(completed_calls(stopped), calls);
    EXPECT_NE(output.find("exited normally"), std::string::npos) << output;
    std::filesystem::remove_all(directory);
}

// The first seed from 1 under which the runner, given `arguments`, prints
// `failure`: the failure the test looks at; 0 when none of the first 100 does.
unsigned seed_failing(const std::string &arguments, const std::string &failure)
{
    for (unsigned seed = 1; seed <= 100; seed++) {
        std::string output =
            command_output(RUNNER + " --seed " + std::to_string(seed) + " " + arguments + " 2>&1");
        if (output.find(failure) != std::string::npos) {
            return seed;
        }
    }
    return 0;
}

struct failure_stop_case_type {
    const char *what;
    std::string arguments;         // the failing run
    const char *failure;           // what it prints under a seed that makes it fail; null: unseeded
    std::string heading;           // the stop's first line
    std::vector<std::string> look; // commands at the stop
    std::vector<std::string> shown; // each in their output
};

void PrintTo(const failure_stop_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class DebuggerFailureStop : public Debugger,
                            public testing::WithParamInterface<failure_stop_case_type>
{
};

// Where the run fails, it stops with its threads in place, the failing one's
// frames leading into its program; continued, it ends as it does alone.
TEST_P(DebuggerFailureStop, StopsWhereTheRunFails)
{
    const failure_stop_case_type &row = GetParam();
    std::string arguments = row.arguments;
    if (row.failure != nullptr) {
        unsigned seed = seed_failing(arguments, row.failure);
        ASSERT_NE(seed, 0u) << "no seed makes it fail";
        arguments = "--seed " + std::to_string(seed) + " " + arguments;
    }
    std::vector<std::string> commands = {"orvex break-failure", "run", "echo ==look\\n"};
    commands.insert(commands.end(), row.look.begin(), row.look.end());
    commands.insert(commands.end(), {"echo ==end\\n", "continue"});
    std::string output = gdb_run(commands, arguments);
    size_t stop = output.find("orvex: " + row.heading);
    ASSERT_NE(stop, std::string::npos) << output;
    size_t look = output.find("==look", stop);
    ASSERT_NE(look, std::string::npos) << output;
    std::string looked = output.substr(look, output.find("==end", look) - look);
    for (const std::string &shown : row.shown) {
        EXPECT_NE(looked.find(shown), std::string::npos) << shown << "\n" << output;
    }
    EXPECT_NE(output.find("[Inferior 1 (process"), std::string::npos) << output;
}

const std::string PROGRAMS = ORVEX_SOURCE_DIRECTORY "/tests/programs/";

INSTANTIATE_TEST_SUITE_P(
    Debugger, DebuggerFailureStop,
    testing::Values(
        failure_stop_case_type{"AFailingCheck",
                               "image " ORVEX_IMAGE_DIRECTORY "/race_probe.so",
                               "not ok",
                               "a failing check: \"not ok 1 - an addition was lost\", by process "
                               "1, thread 1.",
                               {"orvex thread 1", "bt"},
                               {" main () at " + PROGRAMS + "race_probe.cpp"}},
        // Each thread holds the lock the other waits for.
        failure_stop_case_type{
            "ADeadlock",
            "image " ORVEX_IMAGE_DIRECTORY "/lock_order_probe.so",
            "orvex-run: deadlock:",
            "a deadlock: 2 threads wait for what no thread can ever give",
            {"orvex bt all"},
            {"\"chair, then table\"", "\"table, then chair\"",
             "lock_take (lock=", "locks_use (name=", PROGRAMS + "lock_order_probe.cpp"}},
        failure_stop_case_type{"TheCallLimit",
                               "--call-limit 1000 image " ORVEX_IMAGE_DIRECTORY
                               "/call_loop_probe.so",
                               nullptr,
                               "the call limit stopped the run, in process 1, thread 1, before "
                               "its next call.",
                               {"orvex thread 1", "bt"},
                               {" main () at " + PROGRAMS + "call_loop_probe.cpp"}}),
    [](const testing::TestParamInfo<failure_stop_case_type> &info) { return info.param.what; });

TEST_F(Debugger, NamesWhatItCannotStopAt)
{
    std::string output =
        gdb_run({"orvex break-call x", "orvex break-call", "orvex break-failure now"});
    EXPECT_NE(output.find("usage: orvex break-call N"), std::string::npos) << output;
    EXPECT_NE(output.find("usage: orvex break-failure [off]"), std::string::npos) << output;
}

// A failure that a seed found, shrunk to a schedule, replays under gdb: the
// run stops at the call after which the schedule switches, in the thread
// switched out, and goes on to the same failure.
TEST_F(Debugger, ReplaysAShrunkScheduleToItsSwitch)
{
    const std::string image = "image " ORVEX_IMAGE_DIRECTORY "/lock_order_probe.so";
    unsigned seed = seed_failing(image, "orvex-run: deadlock:");
    ASSERT_NE(seed, 0u) << "no seed makes it fail";
    char directory[] = "/tmp/debugger_test.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string schedule = std::string(directory) + "/lock_order.schedule";
    command_output(RUNNER + " --seed " + std::to_string(seed) + " --shrink " + schedule + " " +
                   image + " >/dev/null 2>&1");
    std::ifstream file(schedule);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> point;
    ASSERT_TRUE(
        text_pattern("\nswitch ([0-9]+) [0-9]+ [A-Z_]+ [0-9]+:([0-9]+) ").search(text, &point))
        << text;
    std::string output = gdb_run({"orvex break-call " + point[1], "run", "echo ==frame\\n",
                                  "frame function locks_use", "echo ==end\\n", "continue"},
                                 "--schedule " + schedule);
    EXPECT_NE(output.find("orvex: kernel call " + point[1] +
                          " done: MAILBOX_RECEIVE, by process 1, "
                          "thread " +
                          point[2] + "."),
              std::string::npos)
        << text << output;
    size_t frame = output.find("==frame");
    ASSERT_NE(frame, std::string::npos) << output;
    EXPECT_NE(output.find("locks_use (name=", frame), std::string::npos) << output;
    EXPECT_NE(output.find("orvex-run: deadlock: 2 threads"), std::string::npos) << output;
    std::filesystem::remove_all(directory);
}

} // namespace
