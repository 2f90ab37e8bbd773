// The hosted kernel: switching and fork-like creation, virtual time, images
// with private globals, bad calls answered with codes, fault rules, idle runs,
// program faults, parent release and reproducible exploration.
#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <functional>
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

TEST(Kernel, BadCallsAreAnsweredWithCodes)
{
    struct case_type {
        const char *what;
        std::function<return_type()> call;
        s32 expected;
    };
    static const char read_only[] = "read-only";
    const std::vector<case_type> cases = {
        {"null self record", [] { return system_call_coreview_entry_read(nullptr); },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"unknown call number", [] { return return_type(system_gate<99>()); },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"zero pages",
         [] {
             void *page = nullptr;
             return system_call_memory_allocate(&page, 0);
         },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"more pages than the kernel gives",
         [] {
             void *page = nullptr;
             return system_call_memory_allocate(&page, 1u << 20);
         },
         ORVEX_RETURN_OUT_OF_MEMORY},
        {"release of an address never handed out",
         [] {
             void *page = reinterpret_cast<void *>(0x12345000);
             return system_call_memory_deallocate(&page);
         },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"record at an unmapped address",
         [] {
             return system_call_mailbox_send(
                 1, reinterpret_cast<message_parameter_type *>(uintptr_t(0xFFFFF000)));
         },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"string at an unmapped address",
         [] { return system_call_debug_print_simple(reinterpret_cast<const char *>(0x10)); },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"result written to read-only memory",
         [] {
             return system_call_mailbox_create(
                 reinterpret_cast<mailbox_id_type *>(const_cast<char *>(read_only)),
                 MAILBOX_SIZE_DEFAULT);
         },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"control of a thread that does not exist",
         [] { return system_call_thread_control(999, THREAD_SLEEP, 1); },
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"unknown thread control class",
         [] {
             coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
             system_call_coreview_entry_read(&self);
             return system_call_thread_control(self.thread_id, 77, 0);
         },
         ORVEX_RETURN_INVALID_ARGUMENT},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        return_type result = -1;
        kernel.process_start("bad", [&] { result = row.call(); });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << row.what;
        EXPECT_EQ(result, row.expected) << row.what;
    }
}

// What programs rely on from mailboxes and the scheduler, each row a program
// whose threads print what they get, in the order they get it.
TEST(Kernel, MailboxesAndSchedulingBehaveAsProgramsRelyOn)
{
    struct case_type {
        const char *what;
        std::function<void()> program;
        std::vector<std::string> lines;
    };
    // A mailbox that one empty message fills.
    auto small_mailbox = [] {
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, 16);
        return mailbox;
    };
    auto send = [](mailbox_id_type mailbox, bool_type block) {
        message_parameter_type message{1, 2, 0, block, nullptr};
        return system_call_mailbox_send(mailbox, &message);
    };
    auto receive = [](mailbox_id_type mailbox) {
        message_parameter_type message{1, 0xFFFFFFFF, 0, TRUE, nullptr};
        return system_call_mailbox_receive(mailbox, &message);
    };
    const std::vector<case_type> cases = {
        {"a received message gives its room back",
         [&] {
             mailbox_id_type mailbox = small_mailbox();
             print(kernel_result_name(send(mailbox, FALSE)));
             print(kernel_result_name(send(mailbox, FALSE)));
             print(kernel_result_name(receive(mailbox)));
             print(kernel_result_name(send(mailbox, FALSE)));
         },
         {"SUCCESS", "MAILBOX_FULL", "SUCCESS", "SUCCESS"}},
        {"destroying a mailbox wakes the senders waiting for room",
         [&] {
             mailbox_id_type mailbox = small_mailbox();
             send(mailbox, FALSE);
             if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                 print(std::string("sender: ") + kernel_result_name(send(mailbox, TRUE)));
                 return;
             }
             system_sleep(10);
             print("destroying");
             system_call_mailbox_destroy(mailbox);
             system_sleep(10);
         },
         {"destroying", "sender: MAILBOX_UNAVAILABLE"}},
        {"destroying a mailbox wakes its receiver",
         [&] {
             mailbox_id_type mailbox = small_mailbox();
             if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                 print(std::string("receiver: ") + kernel_result_name(receive(mailbox)));
                 return;
             }
             system_sleep(10);
             print("destroying");
             system_call_mailbox_destroy(mailbox);
             system_sleep(10);
         },
         {"destroying", "receiver: MAILBOX_UNAVAILABLE"}},
        {"sleep 0 lets another runnable thread go first",
         [] {
             if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                 print("new");
                 return;
             }
             system_sleep(0);
             print("old");
         },
         {"new", "old"}},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        kernel.process_start("program", row.program);
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << row.what;
        EXPECT_EQ(console_texts(kernel), row.lines) << row.what;
    }
}

// A name may be 255 bytes long and a printed line 4095, each with its
// terminator; one byte more is refused, and nothing of it is kept.
TEST(Kernel, StringArgumentsEndWithinTheirLimits)
{
    using kept_type = bool (*)(const kernel_type &, process_id_type, const std::string &);
    struct limit_type {
        const char *what;
        return_type (*call)(const char *);
        size_t limit; // the longest string accepted
        kept_type kept;
    };
    const limit_type limits[] = {
        {"process name", system_call_process_name_set, 255,
         [](const kernel_type &kernel, process_id_type process, const std::string &text) {
             return kernel.process_information(process).name == text;
         }},
        {"thread name", system_call_thread_name_set, 255,
         [](const kernel_type &kernel, process_id_type process, const std::string &text) {
             return kernel.process_information(process).thread_names ==
                    std::vector<std::string>{text};
         }},
        {"service name",
         [](const char *name) {
             mailbox_id_type mailbox = 0;
             return system_call_service_create(name, &mailbox, nullptr);
         },
         255,
         [](const kernel_type &kernel, process_id_type, const std::string &) {
             return kernel.mailbox_queued(1) == 0;
         }},
        {"printed line", system_call_debug_print_simple, 4095,
         [](const kernel_type &kernel, process_id_type, const std::string &text) {
             return console_texts(kernel) == std::vector<std::string>{text};
         }},
    };
    for (const limit_type &row : limits) {
        for (size_t length : {row.limit, row.limit + 1}) {
            kernel_type kernel;
            const std::string text(length, 'n');
            return_type result = -1;
            process_id_type process =
                kernel.process_start("strings", [&] { result = row.call(text.c_str()); });
            kernel.run();
            const bool accepted = length == row.limit;
            EXPECT_EQ(result, accepted ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_INVALID_ARGUMENT)
                << row.what << " of " << length << " bytes";
            EXPECT_EQ(row.kept(kernel, process, text), accepted)
                << row.what << " of " << length << " bytes";
        }
    }
}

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

TEST(Kernel, FaultRulesAnswerChosenCalls)
{
    kernel_type kernel;
    std::vector<return_type> results;
    process_id_type process = kernel.process_start("faulty", [&] {
        for (int index = 0; index < 5; index++) {
            results.push_back(system_call_process_name_set("name"));
        }
    });
    kernel.process_start("other", [] { system_call_process_name_set("other"); });
    kernel.fault_add({SYSTEM_CALL_PROCESS_NAME_SET, process, 2, false, ORVEX_RETURN_ACCESS_DENIED});
    kernel.fault_add({SYSTEM_CALL_PROCESS_NAME_SET, process, 4, true, ORVEX_RETURN_OUT_OF_MEMORY});
    kernel.run();
    EXPECT_EQ(results, (std::vector<return_type>{ORVEX_RETURN_SUCCESS, ORVEX_RETURN_ACCESS_DENIED,
                                                 ORVEX_RETURN_SUCCESS, ORVEX_RETURN_OUT_OF_MEMORY,
                                                 ORVEX_RETURN_OUT_OF_MEMORY}));
    EXPECT_EQ(kernel.process_information(process + 1).name, "other");
    size_t injected = 0;
    for (const trace_entry_type &entry : kernel.trace()) {
        injected += entry.injected;
    }
    EXPECT_EQ(injected, 3u);
}

TEST(Kernel, IdleRunListsTheBlockedThreads)
{
    kernel_type kernel;
    kernel.process_start("waiter", [] {
        system_call_thread_name_set("receiver");
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        message_parameter_type message{1, 0xFFFFFFFF, 0, TRUE, nullptr};
        system_call_mailbox_receive(mailbox, &message);
    });
    run_result_type result = kernel.run();
    EXPECT_EQ(result.end, run_end_type::IDLE);
    ASSERT_EQ(result.blocked.size(), 1u);
    EXPECT_EQ(result.blocked[0].process_name, "waiter");
    EXPECT_EQ(result.blocked[0].thread_name, "receiver");
    EXPECT_EQ(result.blocked[0].waiting_for, "a message in mailbox 1");
}

TEST(Kernel, ParentWaitsForItsChildsRelease)
{
    kernel_type kernel;
    std::vector<std::string> events;
    kernel.process_start("parent", [&] {
        kernel_type *self = kernel_type::current();
        process_id_type parent = self->current_process();
        process_id_type child = self->process_start(
            "child",
            [&] {
                system_sleep(50);
                system_call_process_parent_unblock();
                system_call_process_parent_unblock();
                system_sleep(50);
            },
            parent);
        process_id_type silent = self->process_start(
            "silent", [] { system_sleep(20); }, parent);
        for (process_id_type waited : {child, silent}) {
            bool released = self->child_wait(waited);
            events.push_back("released " + std::to_string(released) + " at " +
                             std::to_string(self->time()));
        }
    });
    kernel.run();
    EXPECT_EQ(events, (std::vector<std::string>{"released 1 at 50", "released 0 at 50"}));
    EXPECT_EQ(kernel.process_information(2).parent_unblocks, 2u);
}

TEST(Kernel, ExplorationIsReproducibleBySeed)
{
    auto run = [](u64 seed) {
        kernel_type kernel({.explore = true, .seed = seed});
        kernel.process_start("workers", [] {
            for (int index = 0; index < 3; index++) {
                if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                    for (int round = 0; round < 5; round++) {
                        system_call_thread_name_set("worker");
                    }
                    return;
                }
            }
        });
        kernel.run();
        std::vector<std::pair<thread_id_type, u32>> calls;
        for (const trace_entry_type &entry : kernel.trace()) {
            calls.push_back({entry.thread, entry.number});
        }
        return calls;
    };
    EXPECT_EQ(run(7), run(7));
    bool differs = false;
    for (u64 seed = 1; seed <= 20 && !differs; seed++) {
        differs = run(seed) != run(0);
    }
    EXPECT_TRUE(differs) << "the seed never changed the schedule";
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
        "program fault .* in process 1 \"faulty\", thread 1 \"crasher\"\nlast kernel "
        "calls:\n.*THREAD_NAME_SET");
}
