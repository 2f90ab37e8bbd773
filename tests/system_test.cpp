// The system library on the hosted kernel: what it asks of the kernel, and
// that its results do not depend on the kernel's answers where they must not.
#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace hosted;

namespace
{

// The calls of one kind that `process` made, in order.
std::vector<trace_entry_type> calls_of(const kernel_type &kernel, u32 number)
{
    // Selects by call number alone, over the kernel's whole trace, so the tests that count calls
    // run a single process per kernel.
    std::vector<trace_entry_type> calls;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.number == number) {
            calls.push_back(entry);
        }
    }
    return calls;
}

} // namespace

TEST(System, SleepsAskTheKernelForMilliseconds)
{
    struct case_type {
        std::function<return_type()> sleep;
        u32 milliseconds;
    };
    // Microseconds become whole milliseconds as the quotient by 1000 plus one: 999 gives 0 + 1 =
    // 1, and 1000 gives 1 + 1 = 2, so even an exact millisecond gains one. The largest u32 gives
    // 4294967 + 1 = 4294968; adding before dividing in 32 bits would wrap instead.
    const std::vector<case_type> cases = {
        {[] { return system_sleep(0); }, 0},
        {[] { return system_sleep(1500); }, 1500},
        {[] { return system_sleep_microseconds(0); }, 1},
        {[] { return system_sleep_microseconds(999); }, 1},
        {[] { return system_sleep_microseconds(1000); }, 2},
        {[] { return system_sleep_microseconds(1999); }, 2},
        {[] { return system_sleep_microseconds(4294967295u); }, 4294968},
    };
    for (const case_type &row : cases) {
        // A new kernel for each row keeps the call counts and the virtual clock from carrying over
        // from the row before.
        kernel_type kernel;
        return_type result = -1;
        kernel.process_start("sleeper", [&] { result = row.sleep(); });
        kernel.run();
        SCOPED_TRACE(row.milliseconds);
        EXPECT_EQ(result, SYSTEM_RETURN_SUCCESS);
        std::vector<trace_entry_type> controls = calls_of(kernel, SYSTEM_CALL_THREAD_CONTROL);
        // Asserted rather than expected, since the lines below index the first element.
        ASSERT_EQ(controls.size(), 1u);
        EXPECT_EQ(controls[0].argument[0], controls[0].thread);
        EXPECT_EQ(controls[0].argument[1], THREAD_SLEEP);
        EXPECT_EQ(controls[0].argument[2], row.milliseconds);
        // The sleeper does nothing else that takes virtual time, so the clock at the end equals
        // the sleep asked for.
        EXPECT_EQ(kernel.time(), row.milliseconds);
        // The thread's id was asked for right before.
        EXPECT_EQ(calls_of(kernel, SYSTEM_CALL_COREVIEW_ENTRY_READ).size(), 1u);
    }
}

TEST(System, ThreadCreationReturnsInBothThreadsOrFailsInTheCallerOnly)
{
    for (bool refused : {false, true}) {
        kernel_type kernel;
        std::vector<return_type> results;
        // Both threads return from the one create call into this same lambda, so push_back runs
        // once in each and the shared vector collects both results.
        process_id_type process =
            kernel.process_start("creator", [&] { results.push_back(system_thread_create()); });
        if (refused) {
            // The fault names the process by id, so it is added after process_start, and before
            // run so that it is in place when the call is made.
            kernel.fault_add(
                {SYSTEM_CALL_THREAD_CREATE, process, 1, false, ORVEX_RETURN_OUT_OF_MEMORY});
        }
        kernel.run();
        process_information_type information = kernel.process_information(process);
        if (refused) {
            EXPECT_EQ(results, std::vector<return_type>{SYSTEM_RETURN_THREAD_CREATE_FAILED});
            EXPECT_EQ(information.threads.size(), 1u);
        } else {
            // The order matters too: the creating thread records its result before the new one
            // does.
            EXPECT_EQ(results, (std::vector<return_type>{SYSTEM_RETURN_THREAD_OLD,
                                                         SYSTEM_RETURN_THREAD_NEW}));
            EXPECT_EQ(information.threads.size(), 2u);
        }
    }
}

TEST(System, ResultsIgnoreTheKernelsAnswer)
{
    struct case_type {
        u32 number;
        std::function<return_type()> call;
    };
    // Each of these wrappers reports success even when the kernel call beneath it is refused.
    const std::vector<case_type> cases = {
        {SYSTEM_CALL_PROCESS_NAME_SET, [] { return system_process_name_set("name"); }},
        {SYSTEM_CALL_THREAD_NAME_SET, [] { return system_thread_name_set("name"); }},
        {SYSTEM_CALL_THREAD_CONTROL, [] { return system_sleep(10); }},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        return_type result = -1;
        process_id_type process = kernel.process_start("caller", [&] { result = row.call(); });
        // Refuses the very call the row's wrapper makes; a wrapper that passed the kernel's answer
        // on would fail the check below.
        kernel.fault_add({row.number, process, 1, false, ORVEX_RETURN_INVALID_ARGUMENT});
        kernel.run();
        EXPECT_EQ(result, SYSTEM_RETURN_SUCCESS) << kernel_call_name(row.number);
    }
}

TEST(System, ExitEndsOnlyTheCallerAndShutdownHoldsIt)
{
    kernel_type kernel;
    std::vector<std::string> events;
    kernel.process_start("threads", [&] {
        // The new thread is named before it shuts down so that the blocked list can identify it at
        // the end. Were system_shutdown to return, this thread would run on through the code below
        // and add a second event.
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_thread_name_set("held");
            system_shutdown();
        }
        // This second thread must end inside system_exit. If it came back there would be two
        // events, and if it took the whole process with it there would be none.
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_exit();
        }
        // Sleeping lets the other two threads run before the first one records that it outlived
        // them.
        system_sleep(10);
        events.push_back("first thread runs on");
    });
    run_result_type result = kernel.run();
    EXPECT_EQ(events, std::vector<std::string>{"first thread runs on"});
    // Only the held thread is left, blocked rather than spinning.
    EXPECT_EQ(result.end, run_end_type::IDLE);
    ASSERT_EQ(result.blocked.size(), 1u);
    EXPECT_EQ(result.blocked[0].thread_name, "held");
}

TEST(System, ExitHoldsTheThreadWhenTerminationComesBack)
{
    kernel_type kernel;
    bool returned = false;
    // The flag is set only if system_exit returns to its caller, which must not happen even when
    // the kernel fails to end the thread.
    process_id_type process = kernel.process_start("stubborn", [&] {
        system_exit();
        returned = true;
    });
    // Answers the thread control call with success in place of carrying it out, so the thread is
    // still alive after asking to be ended.
    kernel.fault_add({SYSTEM_CALL_THREAD_CONTROL, process, 1, false, ORVEX_RETURN_SUCCESS});
    run_result_type result = kernel.run();
    EXPECT_FALSE(returned);
    // An idle end with one blocked thread shows that the survivor waits in the kernel instead of
    // looping.
    EXPECT_EQ(result.end, run_end_type::IDLE);
    EXPECT_EQ(result.blocked.size(), 1u);
}
