// The hosted kernel: switching and fork-like creation, virtual time, images
// with private globals, bad calls answered with codes, fault rules, idle runs,
// program faults, parent release and reproducible exploration.
#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hosted;

namespace
{

std::vector<std::string> console_texts(const kernel_type &kernel)
{
    std::vector<std::string> texts;
    for (const console_line_type &line : kernel.console()) {
        texts.push_back(line.text);
    }
    return texts;
}

void print(const std::string &text)
{
    system_call_debug_print_simple(text.c_str());
}

} // namespace

TEST(Kernel, ForkLikeCreationCopiesTheStackAtTheSameAddresses)
{
    kernel_type kernel;
    kernel.process_start("fork", [] {
        int value = 41;
        int *pointer = &value;
        return_type result = system_thread_create();
        if (result == SYSTEM_RETURN_THREAD_NEW) {
            // The child's copy of `value` lives at the same address.
            (*pointer)++;
            print("new " + std::to_string(value));
            return;
        }
        system_sleep(5);
        print((result == SYSTEM_RETURN_THREAD_OLD ? "old " : "failed ") + std::to_string(value));
    });
    run_result_type result = kernel.run();
    EXPECT_EQ(result.end, run_end_type::FINISHED);
    EXPECT_EQ(console_texts(kernel), (std::vector<std::string>{"new 42", "old 41"}));
    EXPECT_EQ(kernel.time(), 5u);
}
