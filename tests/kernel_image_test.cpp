// The hosted kernel's images and stacks: private globals, images kept
// loaded, a stack cleared before another process has it, and program faults,
// stack overflows and overruns reported with their process, thread and last
// calls.
#include <kernel/kernel.h>

#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

using namespace hosted;

TEST(Kernel, ImagesHavePrivateGlobalsAndReturningThreadsEndAlone)
{
    kernel_type kernel;
    const std::string image = std::string(ORVEX_IMAGE_DIRECTORY) + "/startup_probe.so";
    process_id_type first = kernel.process_start_image(image);
    process_id_type second = kernel.process_start_image(image);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);

    for (process_id_type process : {first, second}) {
        std::vector<std::string> lines;
        std::vector<u64> times;
        for (const console_line_type &line : kernel.console()) {
            if (line.process == process) {
                lines.push_back(line.text);
                times.push_back(line.time);
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "globals fresh", "first child returns 0", "first thread returns -1",
                             "second child runs on after the first thread ended"}));
        EXPECT_EQ(times, (std::vector<u64>{0, 0, 10, 100}));
        // Each thread ended itself, through its own id.
        std::vector<thread_id_type> ended;
        for (const trace_entry_type &entry : kernel.trace()) {
            if (entry.process == process && entry.number == SYSTEM_CALL_THREAD_CONTROL &&
                entry.argument[1] == THREAD_TERMINATE) {
                EXPECT_EQ(entry.argument[0], entry.thread);
                ended.push_back(entry.thread);
            }
        }
        EXPECT_EQ(ended.size(), 3u);
    }
}

// Kernels one after another keep their images loaded; each start of a kept
// copy finds the globals as first loaded, whatever the last run left there.
TEST(Kernel, KeptImagesStartWithTheirGlobalsAsLoaded)
{
    const std::string image = std::string(ORVEX_IMAGE_DIRECTORY) + "/startup_probe.so";
    for (int round = 0; round < 3; round++) {
        kernel_type kernel({.images_keep = round < 2});
        process_id_type first = kernel.process_start_image(image);
        process_id_type second = kernel.process_start_image(image);
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        std::vector<std::string> greetings;
        for (const console_line_type &line : kernel.console()) {
            if (line.text.rfind("globals", 0) == 0) {
                greetings.push_back(line.text);
            }
        }
        EXPECT_EQ(greetings, (std::vector<std::string>{"globals fresh", "globals fresh"}))
            << "round " << round;
    }
}

TEST(KernelDeathTest, ProgramFaultIsReportedWithProcessThreadAndLastCalls)
{
    EXPECT_EXIT(
        {
            kernel_type kernel;
            kernel.process_start("faulty", [] {
                system_call_thread_name_set("crasher");
                volatile uintptr_t nowhere = 0x10;
                *reinterpret_cast<volatile int *>(nowhere) = 1;
            });
            kernel.run();
        },
        testing::ExitedWithCode(KERNEL_EXIT_FAULT),
        "program fault: null pointer access at 0x10 \\(SEGV\\)\n  at .*\n  thread: process 1 "
        "\"faulty\", thread 1 \"crasher\"\n  its last kernel calls:\n.*THREAD_NAME_SET");
}

// Deeper than any stack; each frame touches its bytes, so the recursion meets
// the guard below the thread's region page by page.
volatile u32 recursion_depth_max = UINT32_MAX;

u32 recurse(u32 depth)
{
    volatile u8 frame[512];
    frame[depth % sizeof(frame)] = static_cast<u8>(depth);
    if (depth == recursion_depth_max) {
        return 0;
    }
    return recurse(depth + 1) + frame[0];
}

TEST(KernelDeathTest, AStackOverflowIsReportedAsOne)
{
    EXPECT_EXIT(
        {
            kernel_type kernel;
            kernel.process_start("deep", [] { recurse(0); });
            kernel.run();
        },
        testing::ExitedWithCode(KERNEL_EXIT_FAULT),
        "program fault: stack overflow: the guard below a thread's stack region was touched");
}

// Writes `bytes` bytes upward from a local, as an overrun of a local array
// does: through a pointer that no sanitizer follows, so that the guard above
// the region is what stops it.
[[gnu::noinline, gnu::no_sanitize_address]] void overrun_upward(u32 bytes)
{
    volatile u8 local[16];
    volatile u8 *at = local;
    asm volatile("" : "+r"(at));
    for (u32 index = 0; index < bytes; index++) {
        at[index] = 0xA5;
    }
}

TEST(KernelDeathTest, AnOverrunPastTheTopOfAStackIsReportedAsOne)
{
    EXPECT_EXIT(
        {
            kernel_type kernel;
            kernel.process_start("overrun", [] {
                system_call_thread_name_set("overrunning");
                overrun_upward(16u << 10);
            });
            kernel.run();
        },
        testing::ExitedWithCode(KERNEL_EXIT_FAULT),
        "program fault: stack overrun upward: the guard above a thread's stack region was "
        "touched.*\n.*\n  thread: process 1 \"overrun\", thread 1 \"overrunning\"\n  its "
        "last kernel calls:\n.*THREAD_NAME_SET");
}

// Fills a local array with a pattern and says where it lay.
[[gnu::noinline]] uintptr_t stack_pattern_leave(u8 pattern)
{
    volatile u8 local[4096];
    for (volatile u8 &byte : local) {
        byte = pattern;
    }
    return reinterpret_cast<uintptr_t>(&local[0]);
}

// The same, 16 KiB deeper than the caller's frame, below whatever the next
// thread's first frames take.
[[gnu::noinline]] uintptr_t stack_pattern_leave_deep(u8 pattern)
{
    volatile u8 padding[16u << 10];
    padding[0] = 0;
    return stack_pattern_leave(pattern) + padding[0];
}

// Counts the bytes of `pattern` in the 4096 at `address`, dead stack of the
// caller's own, read as plain memory.
[[gnu::noinline, gnu::no_sanitize_address]] u32 stack_pattern_count(uintptr_t address, u8 pattern)
{
    const volatile u8 *bytes = reinterpret_cast<const volatile u8 *>(address);
    u32 count = 0;
    for (u32 index = 0; index < 4096; index++) {
        count += bytes[index] == pattern ? 1 : 0;
    }
    return count;
}

// An ended family's region goes to the next process that starts, with
// nothing of what the first left on it.
TEST(Kernel, AStackRegionIsClearedBeforeAnotherProcessHasIt)
{
    kernel_type kernel;
    uintptr_t left = 0, own = 0;
    kernel.process_start("first", [&] { left = stack_pattern_leave_deep(0x5A); });
    ASSERT_EQ(kernel.run().end, run_end_type::FINISHED);
    u32 found = UINT32_MAX;
    kernel.process_start("second", [&] {
        volatile u8 local = 0;
        own = reinterpret_cast<uintptr_t>(&local);
        found = stack_pattern_count(left, 0x5A);
    });
    ASSERT_EQ(kernel.run().end, run_end_type::FINISHED);
    // The same region, taken again: the pattern lay below where the second runs.
    ASSERT_LT(left, own);
    ASSERT_LT(own - left, 512u << 10);
    EXPECT_EQ(found, 0u);
}

// With no address space left for another stack region, a start fails with
// the reason and the kernel goes on with what it has: the regions leave the
// heap room, so that every family started runs, calls and forks, with the
// trace kept. Run apart, as a death test, since what it maps stays mapped.
TEST(KernelDeathTest, AStartWithoutRoomForItsStackFailsCleanly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator needs the address space this test uses up";
#endif
    EXPECT_EXIT(
        {
            kernel_type kernel(kernel_options_type{});
            u32 started = 0;
            u32 forked = 0;
            while (kernel.process_start("late", [&] {
                system_call_debug_print_simple("started");
                if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                    forked++;
                }
            }) != 0) {
                started++;
            }
            kernel.run();
            _exit(started > 0 && forked == started ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "hosted kernel: no stack region for a new thread of \"late\": Cannot allocate memory");
}
