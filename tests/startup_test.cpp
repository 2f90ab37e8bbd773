// The start-up routine and the memory routines it carries, in images as the
// hosted kernel runs them: the kernel hears from a program before its main
// runs, and the program's own memmove, memset, memcpy and memcmp do what the
// compiler's calls expect of them.
#include <kernel/kernel.h>

#include <orvex/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

const std::string PROBE_IMAGE = std::string(ORVEX_IMAGE_DIRECTORY) + "/builtins_probe.so";

TEST(Startup, MakesItsFirstCallBeforeMainRuns)
{
    kernel_type kernel;
    process_id_type process = kernel.process_start_image(PROBE_IMAGE);
    ASSERT_NE(process, 0u);
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    std::vector<u32> calls;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.process == process) {
            calls.push_back(entry.number);
        }
    }
    // SYSTEM_CALL_INIT once, before the first line main prints; the thread
    // ends through the kernel once main returns.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], SYSTEM_CALL_INIT);
    EXPECT_EQ(calls[1], SYSTEM_CALL_DEBUG_PRINT_SIMPLE);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), SYSTEM_CALL_INIT), 1);
    EXPECT_EQ(calls.back(), SYSTEM_CALL_THREAD_CONTROL);
}

TEST(Startup, MemoryRoutinesDoWhatTheCompilersCallsExpect)
{
    kernel_type kernel;
    process_id_type process = kernel.process_start_image(PROBE_IMAGE);
    ASSERT_NE(process, 0u);
    kernel.run();
    std::vector<std::string> lines;
    for (const console_line_type &line : kernel.console()) {
        lines.push_back(line.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "memmove up, overlapping: ababcdehij",
                         "memmove down, overlapping: cdefgfghij",
                         "memmove apart: abcdefabcj",
                         "memmove nothing: abcdefghij",
                         "memset: azzzefghij",
                         "memset of a wide value: AAcdefghij",
                         "memset nothing: abcdefghij",
                         "memcpy: abcdeVWXYZ",
                         "memcmp of equal bytes: equal",
                         "memcmp of a lower last byte: below",
                         "memcmp of a higher last byte: above",
                         "memcmp of bytes above 0x7f: above",
                         "memcmp short of the difference: equal",
                         "memcmp of nothing: equal",
                     }));
}

} // namespace
