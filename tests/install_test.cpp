// The build installed into a prefix, as another project uses it: the example
// project in examples/echo, built out of tree against the installed package,
// gets both forms of its images, and its client's checks pass on the
// installed runner; a project configured for 64 bits is told how to configure.
#include "support/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

    std::string scratch;
    std::string prefix;
    int status = 0;
};

TEST_F(Installed, BuildsAndChecksAProjectOfItsOwn)
{
    std::string echo = scratch + "/echo";
    std::string output = example_configure(echo, "-DCMAKE_TOOLCHAIN_FILE=" + prefix +
                                                     "/share/orvex/i386-linux.cmake");
    ASSERT_EQ(status, 0) << output;
    output = command_output("cmake --build " + echo + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    output = command_output("ctest --test-dir " + echo + " --output-on-failure 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("100% tests passed, 0 tests failed out of 4"), std::string::npos)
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
}

// The installed gdb extension on the installed runner and the example's
// images, built as a project builds them by default, without -g: where gdb
// cannot unwind past their code, `orvex bt` still shows the frames up to
// there and says why it stops, rather than failing with nothing shown.
TEST_F(Installed, TheDebuggerShowsAThreadOfAnImageWithoutDebugInformation)
{
    std::string echo = scratch + "/echo";
    std::string output = example_configure(echo, "-DCMAKE_TOOLCHAIN_FILE=" + prefix +
                                                     "/share/orvex/i386-linux.cmake");
    ASSERT_EQ(status, 0) << output;
    output = command_output("cmake --build " + echo + " 2>&1", &status);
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
