// The build installed into a prefix, as another project uses it: the example
// project in examples/echo, built out of tree against the installed package,
// gets both forms of its images, its client's checks pass on the installed
// runner, and a sweep of its server's calls fails only what faults take; a
// project configured for 64 bits is told how to configure.
#include "support/command_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

const std::string BUILD = ORVEX_BUILD_DIRECTORY;
const std::string SOURCE = ORVEX_SOURCE_DIRECTORY;

// A fresh directory, removed with the fixture.
class Installed : public testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvex-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        prefix = scratch + "/prefix";
        std::string output =
            command_output("cmake --install " + BUILD + " --prefix " + prefix + " 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
    }

    void TearDown() override
    {
        if (!scratch.empty()) {
            command_output("rm -rf " + scratch);
        }
    }

    // Configures examples/echo in `directory` with `options`; the output.
    std::string example_configure(const std::string &directory, const std::string &options)
    {
        return command_output("cmake -S " + SOURCE + "/examples/echo -B " + directory +
                                  " -G Ninja -DCMAKE_PREFIX_PATH=" + prefix + " " + options +
                                  " 2>&1",
                              &status);
    }

    // Configures and builds examples/echo in `directory` as a project of its
    // own, with the installed toolchain file; the output of the step that failed.
    std::string example_build(const std::string &directory)
    {
        std::string output = example_configure(directory, "-DCMAKE_TOOLCHAIN_FILE=" + prefix +
                                                              "/share/orvex/i386-linux.cmake");
        return status != 0 ? output
                           : command_output("cmake --build " + directory + " 2>&1", &status);
    }

    std::string scratch;
    std::string prefix;
    int status = 0;
};

struct fault_effect_type {
    const char *call; // of the server, process 1
    std::vector<const char *> results;
    const char *why;
};

// What a sweep of the echo server's calls alone fails: exactly the faults
// that take from its client what no server could give it. A refused receive
// on the connection, tried again, costs the client nothing.
void server_sweep_check(const std::string &runner, const std::string &images)
{
    const fault_effect_type effects[] = {
        {"SERVICE_CREATE#1", {"OUT_OF_MEMORY", "ACCESS_DENIED", "INVALID_ARGUMENT"}, "no service"},
        {"MAILBOX_RECEIVE#1", {"ACCESS_DENIED", "MAILBOX_UNAVAILABLE"}, "the service mailbox gone"},
        {"MAILBOX_CREATE#1", {"OUT_OF_MEMORY", "INVALID_ARGUMENT"}, "the connection refused"},
        {"MAILBOX_SEND#1",
         {"ACCESS_DENIED", "MAILBOX_UNAVAILABLE", "MAILBOX_FULL", "MAILBOX_MESSAGE_TOO_LARGE",
          "INVALID_ARGUMENT"},
         "the connection's reply lost"},
        {"MAILBOX_SEND#2",
         {"ACCESS_DENIED", "MAILBOX_UNAVAILABLE", "MAILBOX_FULL", "MAILBOX_MESSAGE_TOO_LARGE",
          "INVALID_ARGUMENT"},
         "the first text's answer lost"},
        {"MAILBOX_SEND#3",
         {"ACCESS_DENIED", "MAILBOX_UNAVAILABLE", "MAILBOX_FULL", "MAILBOX_MESSAGE_TOO_LARGE",
          "INVALID_ARGUMENT"},
         "the second text's answer lost"},
    };
    int status = 0;
    std::string json = images + "sweep.json";
    std::string output = command_output(runner + " explore --sweep@1 --json " + json + " image " +
                                            images + "server.so " + images + "client.so 2>&1",
                                        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    nlohmann::json results = nlohmann::json::parse(command_output("cat " + json));
    for (const nlohmann::json &entry : results.at("sweep").at("cases")) {
        EXPECT_NE(entry.at("option")[1].get<std::string>().find("@1="), std::string::npos)
            << "a case of the client's calls: " << entry;
    }
    std::set<std::string> failed;
    for (const nlohmann::json &group : results.at("groups")) {
        for (const nlohmann::json &one : group.at("runs")) {
            failed.insert(one.at("option")[1].get<std::string>());
        }
    }
    for (const fault_effect_type &effect : effects) {
        for (const char *result : effect.results) {
            std::string rule = std::string(effect.call) + "@1=" + result;
            EXPECT_EQ(failed.erase(rule), 1u) << rule << ": " << effect.why << "\n" << output;
        }
    }
    for (const std::string &rule : failed) {
        ADD_FAILURE() << rule << " fails, which the server could mask\n" << output;
    }
}

TEST_F(Installed, BuildsAndChecksAProjectOfItsOwn)
{
    std::string echo = scratch + "/echo";
    std::string output = example_build(echo);
    ASSERT_EQ(status, 0) << output;
    output = command_output("ctest --test-dir " + echo + " --output-on-failure 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("100% tests passed, 0 tests failed out of 5"), std::string::npos)
        << output;

    // Each form of the images: a static i386 executable, and a shared object
    // with no dependencies that the installed runner boots.
    std::string elf = command_output("readelf -h -l " + echo + "/images/echo_server.elf 2>&1");
    EXPECT_NE(elf.find("EXEC (Executable file)"), std::string::npos) << elf;
    EXPECT_NE(elf.find("Intel 80386"), std::string::npos) << elf;
    EXPECT_EQ(elf.find("INTERP"), std::string::npos) << elf;
    std::string dynamic = command_output("readelf -d " + echo + "/images/echo_server.so 2>&1");
    EXPECT_EQ(dynamic.find("NEEDED"), std::string::npos) << dynamic;
    for (const char *form : {"so", "elf"}) {
        std::string images = echo + "/images/echo_";
        std::string run = command_output(prefix + "/bin/orvex-run image " + images + "server." +
                                             form + " " + images + "client." + form + " 2>&1",
                                         &status);
        EXPECT_EQ(status, 0) << run;
        for (const char *line :
             {"ok 1 - the service \"echo\" is found", "ok 2 - a connection is made",
              "ok 3 - a text comes back as it was sent", "ok 4 - an empty text comes back"}) {
            EXPECT_NE(run.find(std::string("echo client ") + line), std::string::npos)
                << form << ": " << line << "\n"
                << run;
        }
    }
    server_sweep_check(prefix + "/bin/orvex-run", echo + "/images/echo_");
}

// The installed gdb extension on the installed runner and the example's
// images, built as a project builds them by default, without -g: where gdb
// cannot unwind past their code, `orvex bt` still shows the frames up to
// there and says why it stops, rather than failing with nothing shown.
TEST_F(Installed, TheDebuggerShowsAThreadOfAnImageWithoutDebugInformation)
{
    std::string echo = scratch + "/echo";
    std::string output = example_build(echo);
    ASSERT_EQ(status, 0) << output;
    std::string images = echo + "/images/echo_";
    output = command_output("timeout 120 gdb -batch -nx -iex 'set pagination off' -x " + prefix +
                                "/share/orvex/gdb/orvex.py -ex 'orvex break-call 10' -ex run "
                                "-ex 'orvex bt 1' --args " +
                                prefix + "/bin/orvex-run image " + images + "server.so " + images +
                                "client.so 2>&1 </dev/null",
                            &status);
    EXPECT_NE(output.find("ipc_service_connection_wait (ipc_structure="), std::string::npos)
        << output;
    EXPECT_NE(output.find(" in main () from "), std::string::npos) << output;
    // Where this gdb stops unwinding, the note says so; nothing fails.
    bool unwound = output.find(" in startup () ") != std::string::npos;
    bool noted = output.find("(orvex: gdb could not unwind further: ") != std::string::npos;
    EXPECT_TRUE(unwound || noted) << output;
    EXPECT_EQ(output.find("Error occurred in Python"), std::string::npos) << output;
}

// The installed runner's own job takes the images installed beside it: with
// the demo installed in coreview's place, its job runs the demo.
TEST_F(Installed, TheRunnerTakesTheImagesInstalledBesideIt)
{
    std::string images = prefix + "/lib/orvex/images/";
    ASSERT_EQ(std::system(("cp " + images + "demo.so " + images + "coreview.so").c_str()), 0);
    std::string output = command_output("cd / && " + prefix + "/bin/orvex-run 2>&1");
    EXPECT_NE(output.find("demo       main: creating two workers"), std::string::npos) << output;
}

TEST_F(Installed, TellsA64BitProjectHowToConfigure)
{
    std::string output = example_configure(scratch + "/wide", "-DCMAKE_CXX_FLAGS=-m64");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("-DCMAKE_TOOLCHAIN_FILE=" + prefix + "/share/orvex/i386-linux.cmake"),
              std::string::npos)
        << output;
}

} // namespace
