// The hosted kernel: switching and fork-like creation, virtual time, images
// with private globals, bad calls answered with codes, fault rules, idle runs,
// program faults, parent release, reproducible exploration, and the stricter
// rules: teardown, id reuse, full sends, clock skew, the poll bound and
// pointer ownership, with the table of pages it asks.
#include <kernel/deadlock.h>
#include <kernel/kernel.h>
#include <kernel/page_table.h>
#include <kernel/trace.h>
#include <protocol/protocol.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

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

// Threads started apart share no addresses: each runs on a stack of its own
// that no other thread's run disturbs, so a pointer to a waiting thread's
// local is good in any other thread. A fork-like child shares its creator's
// addresses and has its own copy of what they hold. Every thread yields
// between rounds, in order and under seeded schedules.
TEST(Kernel, FamiliesKeepTheirStacksWhileOthersRun)
{
    constexpr u32 ROUNDS = 40;
    constexpr u32 MARKS = 64;
    struct seen_type {
        const u32 *marks = nullptr;
        u32 intact_rounds = 0;
    };
    for (u64 seed : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        kernel_type kernel({.explore = seed != 0, .seed = seed});
        std::map<std::string, seen_type> seen;
        const u32 *volatile published = nullptr;
        u32 foreign_reads = 0, foreign_bad = 0;
        // `marks` holds pattern + round + index at every round.
        auto rounds = [&](const std::string &name, u32 *marks, u32 pattern) {
            seen[name].marks = marks;
            for (u32 round = 0; round < ROUNDS; round++) {
                system_sleep(0);
                bool intact = true;
                for (u32 index = 0; index < MARKS; index++) {
                    intact = intact && marks[index] == pattern + round + index;
                    marks[index]++;
                }
                seen[name].intact_rounds += intact ? 1 : 0;
                if (published != nullptr) {
                    // The publisher waits in a yield with its marks one round on.
                    const u32 *other = published;
                    u32 first = other[0] - 0x3000000;
                    bool consistent = first <= ROUNDS;
                    for (u32 index = 0; index < MARKS; index++) {
                        consistent = consistent && other[index] == 0x3000000 + first + index;
                    }
                    foreign_reads++;
                    foreign_bad += consistent ? 0 : 1;
                }
            }
        };
        auto fill = [](u32 *marks, u32 pattern) {
            for (u32 index = 0; index < MARKS; index++) {
                marks[index] = pattern + index;
            }
        };
        process_id_type forking = kernel.process_start("forking", [&] {
            u32 marks[MARKS];
            fill(marks, 0x1000000);
            if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                fill(marks, 0x2000000);
                rounds("child", marks, 0x2000000);
                return;
            }
            rounds("creator", marks, 0x1000000);
        });
        kernel.thread_start(forking, [&] {
            u32 marks[MARKS];
            fill(marks, 0x3000000);
            rounds("started", marks, 0x3000000);
            published = nullptr;
        });
        kernel.process_start("other", [&] {
            u32 marks[MARKS];
            fill(marks, 0x4000000);
            rounds("other", marks, 0x4000000);
        });
        kernel.process_start("reader", [&] {
            while (seen["started"].marks == nullptr) {
                system_sleep(0);
            }
            published = seen["started"].marks;
            u32 marks[MARKS];
            fill(marks, 0x5000000);
            rounds("reader", marks, 0x5000000);
        });
        run_result_type result = kernel.run();
        EXPECT_EQ(result.end, run_end_type::FINISHED) << kernel.run_result_format(result);
        for (const char *name : {"creator", "child", "started", "other", "reader"}) {
            EXPECT_EQ(seen[name].intact_rounds, ROUNDS) << name;
        }
        EXPECT_EQ(seen["child"].marks, seen["creator"].marks);
        std::set<const u32 *> apart;
        for (const char *name : {"creator", "started", "other", "reader"}) {
            apart.insert(seen[name].marks);
        }
        EXPECT_EQ(apart.size(), 4u) << "threads started apart share stack addresses";
        EXPECT_GT(foreign_reads, 0u);
        EXPECT_EQ(foreign_bad, 0u);
    }
}

// Families end and start again, hundreds alive at once, far more in all than
// the 32-bit address space could hold stacks for if none were reused.
TEST(Kernel, ManyFamiliesComeAndGo)
{
    constexpr u32 WAVES = 16;
    constexpr u32 PER_WAVE = 500;
    kernel_type kernel({.trace_keep = false});
    u32 started = 0, ran = 0;
    kernel.process_start("starter", [&] {
        for (u32 wave = 0; wave < WAVES; wave++) {
            for (u32 child = 0; child < PER_WAVE; child++) {
                started += kernel.process_start("child", [&] {
                    system_call_thread_control(kernel.running_thread(), THREAD_SLEEP, 1);
                    ran++;
                }) != 0;
            }
            system_sleep(2);
        }
    });
    run_result_type result = kernel.run();
    EXPECT_EQ(result.end, run_end_type::FINISHED) << kernel.run_result_format(result);
    EXPECT_EQ(started, WAVES * PER_WAVE);
    EXPECT_EQ(ran, WAVES * PER_WAVE);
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
        {"a mailbox larger than the host's address space",
         [] {
             mailbox_id_type mailbox = 0;
             return system_call_mailbox_create(&mailbox, UINT32_MAX);
         },
         ORVEX_RETURN_OUT_OF_MEMORY},
        // Made where the host has the room, the mailbox cannot take such a
        // message, whose room would be 4 GiB.
        {"a message longer than 2 GiB",
         [] {
             mailbox_id_type mailbox = 0;
             return_type created = system_call_mailbox_create(&mailbox, 0x80000100);
             if (created != ORVEX_RETURN_SUCCESS) {
                 return created;
             }
             message_parameter_type message{0, 0, 0x80000001, FALSE, nullptr};
             return system_call_mailbox_send(mailbox, &message);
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

// Sleeping, for no time a yield, and suspending apply to the caller alone:
// asked of another thread, running or ended, they fail at once and the caller
// runs on; a yield of its own lets the thread queued after it run first.
TEST(Kernel, ThreadControlSleepsAndSuspendsOnlyTheCaller)
{
    enum class target_type { SELF, OTHER, ENDED };
    struct case_type {
        const char *what;
        target_type target;
        u32 control;
        u32 milliseconds;
        return_type expected;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> on{"after", "other"}, yielded{"other", "after"};
    const case_type cases[] = {
        {"a yield of its own", target_type::SELF, THREAD_SLEEP, 0, ORVEX_RETURN_SUCCESS, yielded},
        {"a yield of another thread", target_type::OTHER, THREAD_SLEEP, 0,
         ORVEX_RETURN_INVALID_ARGUMENT, on},
        {"a sleep of another thread", target_type::OTHER, THREAD_SLEEP, 5,
         ORVEX_RETURN_INVALID_ARGUMENT, on},
        {"a suspension of another thread", target_type::OTHER, THREAD_SUSPEND, 0,
         ORVEX_RETURN_INVALID_ARGUMENT, on},
        {"a yield of an ended thread", target_type::ENDED, THREAD_SLEEP, 0,
         ORVEX_RETURN_INVALID_ARGUMENT, on},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        thread_id_type ended = 0, other = 0;
        return_type result = -1;
        process_id_type process = kernel.process_start("ends", [] {});
        ended = kernel.process_information(process).threads.at(0).thread;
        kernel.thread_start(process, [&] {
            thread_id_type self = kernel.running_thread();
            thread_id_type target = row.target == target_type::SELF    ? self
                                    : row.target == target_type::OTHER ? other
                                                                       : ended;
            result = system_call_thread_control(target, row.control, row.milliseconds);
            print("after");
        });
        other = kernel.thread_start(process, [] { print("other"); });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << row.what;
        EXPECT_EQ(result, row.expected) << row.what;
        EXPECT_EQ(console_texts(kernel), row.lines) << row.what;
    }
}

// A process ends only threads of its own: a terminate of another process's
// thread fails and that thread runs on, here one asleep.
TEST(Kernel, AProcessEndsOnlyItsOwnThreads)
{
    struct case_type {
        const char *what;
        bool own;
        return_type expected;
        std::vector<std::string> lines;
    };
    const case_type cases[] = {
        {"a thread of its own", true, ORVEX_RETURN_SUCCESS, {"after"}},
        {"a thread of another process", false, ORVEX_RETURN_INVALID_ARGUMENT, {"after", "target"}},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        thread_id_type target = 0;
        return_type result = -1;
        process_id_type ender = kernel.process_start("ender", [&] {
            system_sleep(0);
            result = system_call_thread_control(target, THREAD_TERMINATE, 0);
            print("after");
        });
        process_id_type owner = row.own ? ender : kernel.process_start("owner", [] {});
        target = kernel.thread_start(owner, [] {
            system_sleep(1);
            print("target");
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << row.what;
        EXPECT_EQ(result, row.expected) << row.what;
        EXPECT_EQ(console_texts(kernel), row.lines) << row.what;
    }
}

// With ids reused, a process's stale terminate of a thread of its own that
// has ended may name another process's thread, which runs on all the same.
TEST(Kernel, AStaleTerminateOfAnEndedThreadEndsNoOtherProcesssThread)
{
    bool reused = false;
    for (u64 seed = 0; seed < 32; seed++) {
        kernel_type kernel({.seed = seed, .id_reuse = true});
        thread_id_type ended = 0, forked = 0;
        return_type result = -1;
        process_id_type stale = kernel.process_start("stale", [&] {
            system_sleep(2);
            result = system_call_thread_control(ended, THREAD_TERMINATE, 0);
        });
        ended = kernel.thread_start(stale, [] {});
        kernel.process_start("other", [&] {
            system_sleep(1);
            if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                forked = kernel.running_thread();
                system_sleep(2);
                print("forked thread ran on");
            }
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << seed;
        EXPECT_EQ(result, ORVEX_RETURN_INVALID_ARGUMENT) << seed;
        EXPECT_EQ(console_texts(kernel), std::vector<std::string>{"forked thread ran on"}) << seed;
        reused |= forked == ended;
    }
    EXPECT_TRUE(reused) << "no seed reused the ended thread's id";
}

// Threads run in the order they became runnable, however many are queued:
// every thread of a dozen makes a fork-like child and yields, so that the
// queue grows past its first room while its head has moved on. A yield with
// nobody asleep takes a shorter way than one with a sleeper, which must pick
// the same threads.
TEST(Kernel, RunnableThreadsRunInTheirOrderAsTheQueueGrows)
{
    constexpr u32 THREADS = 12;
    for (bool sleeper : {false, true}) {
        kernel_type kernel;
        if (sleeper) {
            kernel.process_start("sleeper", [] {
                system_sleep(1000);
                print("sleeper");
            });
        }
        process_id_type process = 0;
        std::vector<std::string> expected;
        for (u32 index = 0; index < THREADS; index++) {
            std::string name = "t" + std::to_string(index);
            entry_type entry = [name] {
                print(name + " first");
                if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
                    print(name + " child");
                    return;
                }
                system_sleep(0);
                print(name + " again");
            };
            if (index == 0) {
                process = kernel.process_start("queue", entry);
            } else {
                kernel.thread_start(process, entry);
            }
            expected.push_back(name + " first");
        }
        for (u32 index = 0; index < THREADS; index++) {
            std::string name = "t" + std::to_string(index);
            expected.push_back(name + " child");
            expected.push_back(name + " again");
        }
        if (sleeper) {
            expected.push_back("sleeper");
        }
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED) << "sleeper " << sleeper;
        EXPECT_EQ(console_texts(kernel), expected) << "sleeper " << sleeper;
    }
}

// Sleepers wake in the order of their wake-up times, those of one time in the
// order they went to sleep, each when the clock reaches its time.
TEST(Kernel, SleepersWakeByTimeAndThenInTheOrderTheySlept)
{
    kernel_type kernel;
    const std::pair<const char *, u32> sleepers[] = {
        {"a", 3}, {"b", 1}, {"c", 3}, {"d", 1}, {"e", 9}};
    process_id_type process = 0;
    for (const auto &[name, milliseconds] : sleepers) {
        entry_type entry = [&kernel, name, milliseconds] {
            system_sleep(milliseconds);
            print(std::string(name) + " at " + std::to_string(kernel.time()));
        };
        process = process == 0 ? kernel.process_start("sleepers", entry)
                               : (kernel.thread_start(process, entry), process);
    }
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(console_texts(kernel),
              (std::vector<std::string>{"b at 1", "d at 1", "a at 3", "c at 3", "e at 9"}));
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
        message_parameter_type message{1, MESSAGE_CLASS_NONE, 0, TRUE, nullptr};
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

// Messages of many lengths go into one mailbox in rounds, some taken out
// between rounds, so that the queue wraps and grows while it holds some and
// freed room is taken again by messages of other lengths; each comes out in
// the order sent, with its length, class and bytes.
TEST(Kernel, QueuedMessagesComeOutInOrderWithTheirBytes)
{
    const u32 lengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 64, 65, 100, 1000, 4096, 4097};
    const std::vector<std::pair<u32, u32>> rounds = {{3, 2}, {7, 4}, {13, 11}, {2, 1}, {30, 37}};
    auto pattern = [](u32 sequence, u32 index) { return static_cast<u8>(sequence * 7 + index); };
    u32 sent = 0, received = 0;
    std::vector<std::string> problems;
    kernel_type kernel;
    kernel.process_start("program", [&] {
        mailbox_id_type mailbox = 0;
        EXPECT_EQ(system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT), ORVEX_RETURN_SUCCESS);
        std::vector<u8> bytes(8192);
        for (const auto &[sends, receives] : rounds) {
            for (u32 count = 0; count < sends; count++, sent++) {
                u32 length = lengths[sent % std::size(lengths)];
                for (u32 index = 0; index < length; index++) {
                    bytes[index] = pattern(sent, index);
                }
                message_parameter_type message{3, sent, length, FALSE, bytes.data()};
                EXPECT_EQ(system_call_mailbox_send(mailbox, &message), ORVEX_RETURN_SUCCESS);
            }
            for (u32 count = 0; count < receives; count++, received++) {
                std::fill(bytes.begin(), bytes.end(), 0xEE);
                message_parameter_type message{0, MESSAGE_CLASS_NONE, 8192, FALSE, bytes.data()};
                EXPECT_EQ(system_call_mailbox_receive(mailbox, &message), ORVEX_RETURN_SUCCESS);
                u32 length = lengths[received % std::size(lengths)];
                bool same = message.message_class == received && message.length == length &&
                            bytes[length] == 0xEE;
                for (u32 index = 0; index < length && same; index++) {
                    same = bytes[index] == pattern(received, index);
                }
                if (!same) {
                    problems.push_back("message " + std::to_string(received));
                }
            }
        }
        message_parameter_type message{0, MESSAGE_CLASS_NONE, 8192, FALSE, bytes.data()};
        EXPECT_EQ(system_call_mailbox_receive(mailbox, &message), ORVEX_RETURN_MAILBOX_EMPTY);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(sent, received);
    EXPECT_EQ(problems, std::vector<std::string>{});
}

// Message bytes that end just before a page without access are copied; one
// byte further the call fails and the kernel goes on. A receive that cannot
// write the bytes leaves the message queued for a receive that can. Lengths
// on both sides of each way the copy takes (a few bytes, 4, 8 and 16 at
// either end, 16 at a time, the string copy); and the call's record itself,
// up to the edge and over it.
TEST(Kernel, CopiesUpToAnInaccessiblePageSucceedAndOneByteFurtherFail)
{
    const size_t page = ORVEX_PAGE_SIZE;
    u8 *area = static_cast<u8 *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    u8 *end = area + page;
    std::vector<std::string> problems;
    kernel_type kernel;
    kernel.process_start("program", [&] {
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        for (u32 length :
             {1u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 20u, 32u, 33u, 48u, 255u, 256u, 257u, 1000u}) {
            std::string what = std::to_string(length) + " bytes: ";
            for (u32 index = 0; index < length; index++) {
                end[index - length] = static_cast<u8>(index * 5 + length);
            }
            message_parameter_type over{1, 1, length, FALSE, end - length + 1};
            if (system_call_mailbox_send(mailbox, &over) != ORVEX_RETURN_INVALID_ARGUMENT) {
                problems.push_back(what + "a send over the edge did not fail");
            }
            message_parameter_type fits{1, 1, length, FALSE, end - length};
            if (system_call_mailbox_send(mailbox, &fits) != ORVEX_RETURN_SUCCESS) {
                problems.push_back(what + "a send up to the edge failed");
            }
            std::fill(area, end, 0);
            message_parameter_type into{0, MESSAGE_CLASS_NONE, length, FALSE, end - length + 1};
            if (system_call_mailbox_receive(mailbox, &into) != ORVEX_RETURN_INVALID_ARGUMENT) {
                problems.push_back(what + "a receive over the edge did not fail");
            }
            into = {0, MESSAGE_CLASS_NONE, length, FALSE, end - length};
            if (system_call_mailbox_receive(mailbox, &into) != ORVEX_RETURN_SUCCESS ||
                into.length != length) {
                problems.push_back(what + "the message was not kept for the next receive");
            }
            for (u32 index = 0; index < length; index++) {
                if (end[index - length] != static_cast<u8>(index * 5 + length)) {
                    problems.push_back(what + "byte " + std::to_string(index) + " differs");
                    break;
                }
            }
        }
        const message_parameter_type sent{1, 1, 0, FALSE, nullptr};
        for (u32 over : {0u, 1u}) {
            auto *record = reinterpret_cast<message_parameter_type *>(end - sizeof(sent) + over);
            if (over == 1) {
                std::memcpy(record, &sent, sizeof(sent) - 1);
            } else {
                *record = sent;
            }
            return_type expected = over == 1 ? ORVEX_RETURN_INVALID_ARGUMENT : ORVEX_RETURN_SUCCESS;
            std::string what = over == 1 ? "a record over the edge: " : "a record up to the edge: ";
            if (system_call_mailbox_send(mailbox, record) != expected) {
                problems.push_back(what + "the send");
            }
            if (over == 0) {
                *record = {0, MESSAGE_CLASS_NONE, 0, FALSE, nullptr};
            }
            if (system_call_mailbox_receive(mailbox, record) != expected) {
                problems.push_back(what + "the receive");
            }
        }
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(problems, std::vector<std::string>{});
    munmap(area, 2 * page);
}

// A string argument is read up to its terminator wherever it lies: across a
// page, or ending on the last byte before a page without access; one that
// reaches that page before its terminator is refused.
TEST(Kernel, StringsAreReadUpToTheirTerminatorWhereverTheyLie)
{
    const size_t page = ORVEX_PAGE_SIZE;
    char *area = static_cast<char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + 2 * page, page, PROT_NONE), 0);
    char *edge = area + 2 * page; // the first byte without access
    struct case_type {
        const char *what;
        char *start;
        size_t length; // bytes before the terminator; none when it would lie at the edge
        return_type result;
    };
    const case_type cases[] = {
        {"ends on the last byte before the edge", edge - 301, 300, ORVEX_RETURN_SUCCESS},
        {"crosses a page", area + page - 150, 300, ORVEX_RETURN_SUCCESS},
        {"short, just before the edge", edge - 4, 3, ORVEX_RETURN_SUCCESS},
        {"reaches the edge", edge - 300, 300, ORVEX_RETURN_INVALID_ARGUMENT},
        {"starts at the edge", edge, 0, ORVEX_RETURN_INVALID_ARGUMENT},
    };
    for (const case_type &row : cases) {
        std::fill(area, edge, 'y');
        if (row.start + row.length < edge) {
            std::fill(row.start, row.start + row.length, 's');
            row.start[row.length] = 0;
        }
        kernel_type kernel;
        return_type result = -1;
        kernel.process_start("strings",
                             [&] { result = system_call_debug_print_simple(row.start); });
        kernel.run();
        EXPECT_EQ(result, row.result) << row.what;
        std::vector<std::string> lines;
        if (row.result == ORVEX_RETURN_SUCCESS) {
            lines.push_back(std::string(row.length, 's'));
        }
        EXPECT_EQ(console_texts(kernel), lines) << row.what;
    }
    munmap(area, 3 * page);
}

// The kept trace reads as the calls were printed when they completed: texts,
// sends that moved a message and sends that did not, messages longer than
// the bytes an entry keeps, a call that blocked, an injected result.
TEST(Kernel, KeptTraceReadsAsPrintedWhenTheCallsCompleted)
{
    char *printed = nullptr;
    size_t printed_size = 0;
    FILE *output = open_memstream(&printed, &printed_size);
    kernel_type kernel({.trace_print = true,
                        .trace_output = output,
                        .trace_filter = [](const trace_entry_type &entry) {
                            return entry.event == trace_event_type::COMPLETED;
                        }});
    kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_DESTROY, .result = ORVEX_RETURN_ACCESS_DENIED});
    // Outside the program's stack, which a new thread shares as a copy.
    std::vector<u8> bytes(200, 'x');
    bytes.back() = 0;
    kernel.process_start("program", [&bytes] {
        print("a line of text that is longer than a short string");
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("kept", &service, nullptr);
        for (u32 length : {0u, 4u, 63u, 64u, 65u, 200u}) {
            message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            message = {0, MESSAGE_CLASS_NONE, 200, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
        message_parameter_type missing{1, 2, 8, FALSE, bytes.data()};
        system_call_mailbox_send(mailbox + 100, &missing);
        system_call_mailbox_destroy(mailbox);
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_sleep(5);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        message_parameter_type waited{0, MESSAGE_CLASS_NONE, 200, TRUE, bytes.data()};
        system_call_mailbox_receive(service, &waited);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    fclose(output);
    std::string kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        kept += kernel.trace_format(entry) + "\n";
    }
    EXPECT_EQ(kept, std::string(printed, printed_size));
    for (const char *part : {"\"a line of text", "\"kept\"", "MAILBOX_UNAVAILABLE\t[protocol 1",
                             "(injected)", "resumed>", "200 bytes"}) {
        EXPECT_NE(kept.find(part), std::string::npos) << part;
    }
    free(printed);
}

// A sleep is a wait as any other: shown when it begins and completed once
// its thread runs again, with the time it waited, and kept when it
// completes; a yield completes at once; a sleep still under way when the run
// ends has only begun.
TEST(Kernel, ASleepIsShownBlockedAndResumed)
{
    std::vector<std::string> shown;
    kernel_type *running = nullptr;
    kernel_type kernel({.trace_observer = [&](const trace_entry_type &entry) {
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL) {
            shown.push_back(running->trace_format(entry));
        }
    }});
    running = &kernel;
    kernel.process_start("sleeper", [] {
        system_sleep(0);
        system_sleep(30);
        system_sleep(20);
    });
    kernel.process_start("long sleeper", [] { system_sleep(1000); });
    EXPECT_EQ(kernel.run([&] { return kernel.time() >= 50; }).end, run_end_type::CONDITION);
    auto line = [](u64 time, u32 thread, const char *name, const std::string &call) {
        char start[16];
        snprintf(start, sizeof(start), "%8llu ms\t", static_cast<unsigned long long>(time));
        return start + std::to_string(thread) + ":" + std::to_string(thread) + "\t\"" + name +
               "\"/\"\"\t" + call;
    };
    std::string sleep_30 = "THREAD_CONTROL(thread 1, sleep, 30 ms)";
    std::string sleep_20 = "THREAD_CONTROL(thread 1, sleep, 20 ms)";
    std::vector<std::string> expected = {
        line(0, 1, "sleeper", "THREAD_CONTROL(thread 1, sleep, 0 ms)\t= SUCCESS"),
        line(0, 2, "long sleeper", "THREAD_CONTROL(thread 2, sleep, 1000 ms) <unfinished ...>"),
        line(0, 1, "sleeper", sleep_30 + " <unfinished ...>"),
        line(30, 1, "sleeper", "<... " + sleep_30 + " resumed>\t= SUCCESS\twaited 30 ms from 0 ms"),
        line(30, 1, "sleeper", sleep_20 + " <unfinished ...>"),
        line(50, 1, "sleeper",
             "<... " + sleep_20 + " resumed>\t= SUCCESS\twaited 20 ms from 30 ms"),
    };
    EXPECT_EQ(shown, expected);
    std::vector<std::string> kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL) {
            kept.push_back(kernel.trace_format(entry));
        }
    }
    EXPECT_EQ(kept, (std::vector<std::string>{expected[0], expected[3], expected[5]}));
}

// Each call's line shows what the kernel wrote back into the records it was
// given, after the result, as the program then finds it (the new mailbox, the
// mailboxes a lookup found, the pages, the ids, the length a message too
// large needs, the new thread), and what it read from them in its argument
// (an entry's class, a lookup's room, the pages given back); a call that
// failed shows nothing written.
TEST(Kernel, TraceLinesShowWhatTheCallsReadAndWroteBack)
{
    kernel_type kernel;
    std::vector<std::pair<std::string, std::string>> expected; // the call, and its line's end
    kernel.process_start("program", [&expected] {
        mailbox_id_type mailbox = 0, first = 0, second = 0, found[2] = {};
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        expected.push_back({"MAILBOX_CREATE(id at stack-0x",
                            ", size 0x100000, MAILBOX_ANY, MAILBOX_ANY, MAILBOX_ANY)\t= SUCCESS\t"
                            "wrote mailbox " +
                                std::to_string(mailbox)});
        mailbox_id_type refused = 0;
        system_call_mailbox_create(&refused, 0);
        expected.push_back({"MAILBOX_CREATE(", ")\t= INVALID_ARGUMENT"});
        system_call_service_create("twice", &first, nullptr);
        system_call_service_create("twice", &second, nullptr);
        expected.push_back(
            {"SERVICE_CREATE(\"twice\"", "= SUCCESS\twrote mailbox " + std::to_string(first)});
        expected.push_back(
            {"SERVICE_CREATE(\"twice\"", "= SUCCESS\twrote mailbox " + std::to_string(second)});
        service_parameter_type parameter{1, found};
        system_call_service_get("twice", &parameter, nullptr);
        expected.push_back({"SERVICE_GET(\"twice\", found stack-0x",
                            " with room 1, tag NULL)\t= TOO_MANY_SERVICES\twrote count 2, "
                            "mailbox " +
                                std::to_string(found[0])});
        parameter = {2, found};
        system_call_service_get("twice", &parameter, nullptr);
        expected.push_back({"SERVICE_GET(", " with room 2, tag NULL)\t= SUCCESS\twrote count 2, "
                                            "mailboxes " +
                                                std::to_string(found[0]) + " " +
                                                std::to_string(found[1])});
        parameter = {2, found};
        system_call_service_get("none", &parameter, nullptr);
        expected.push_back(
            {"SERVICE_GET(\"none\"", " with room 2, tag NULL)\t= PROTOCOL_UNAVAILABLE"});
        void *pages = nullptr;
        system_call_memory_allocate(&pages, 2);
        expected.push_back({"MEMORY_ALLOCATE(", "pages 2, 1)\t= SUCCESS\twrote pages1"});
        system_call_memory_deallocate(&pages);
        expected.push_back(
            {"MEMORY_DEALLOCATE(address at stack-0x", " holding pages1)\t= SUCCESS"});
        coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
        system_call_coreview_entry_read(&self);
        expected.push_back({"COREVIEW_ENTRY_READ(record stack-0x",
                            " of class SELF_INFO)\t= SUCCESS\twrote process " +
                                std::to_string(self.process_id) + ", cluster 0, thread " +
                                std::to_string(self.thread_id)});
        self = {COREVIEW_CLASS_UPTIME_INFO, 0, 0, 0};
        system_call_coreview_entry_read(&self);
        expected.push_back({"COREVIEW_ENTRY_READ(", " of class UPTIME_INFO)\t= NOT_IMPLEMENTED"});
        u8 bytes[100] = {};
        message_parameter_type message{1, 2, sizeof(bytes), FALSE, bytes};
        system_call_mailbox_send(mailbox, &message);
        message = {0, MESSAGE_CLASS_NONE, 10, FALSE, bytes};
        system_call_mailbox_receive(mailbox, &message);
        expected.push_back(
            {"MAILBOX_RECEIVE(", ")\t= MAILBOX_MESSAGE_TOO_LARGE\twrote length 100"});
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            return;
        }
        expected.push_back({"THREAD_CREATE()", "\t= THREAD_OLD\tnew thread 2"});
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    std::vector<std::string> lines;
    for (const trace_entry_type &entry : kernel.trace()) {
        lines.push_back(kernel.trace_format(entry));
    }
    auto line = lines.begin();
    for (const auto &[call, end] : expected) {
        line = std::find_if(line, lines.end(), [&](const std::string &text) {
            return text.find(call) != std::string::npos;
        });
        ASSERT_NE(line, lines.end()) << call;
        EXPECT_TRUE(line->size() >= end.size() &&
                    line->compare(line->size() - end.size(), end.size(), end) == 0)
            << *line << "\n  should end: " << end;
        line++;
    }
}

// The kept trace holds every field the observer was given, the raw arguments
// and call numbers too, for calls whose arguments past the second are 0 and
// calls where one is not, with texts, messages, waits, injected results, a
// number that is no call and times past 32 bits between them.
TEST(Kernel, KeptTraceHoldsEveryFieldAsObserved)
{
    std::vector<trace_entry_type> observed;
    kernel_type kernel({.trace_observer = [&observed](const trace_entry_type &entry) {
        if (entry.event == trace_event_type::COMPLETED) {
            observed.push_back(entry);
        }
    }});
    kernel.fault_add({.number = SYSTEM_CALL_THREAD_CONTROL, .nth = 2, .result = 7});
    std::vector<u8> bytes(100, 'z');
    kernel.process_start("program", [&bytes] {
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("fields", &service, nullptr);
        system_call_thread_control(0x11111111, 0x22222222, 0x33333333);
        system_call_thread_control(0x44444444, THREAD_RESUME, 0);
        system_call_thread_control(0, THREAD_SUSPEND, 0x55555555);
        system_gate<0x12345>(1u, 2u, 3u); // no call, by a number past 16 bits
        for (u32 length : {0u, 16u, 100u}) {
            message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            // Past 2^32 ms, where a time no longer fits 32 bits.
            system_sleep(0xFFFFFFF0);
            system_sleep(0xFFFFFFF0);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        message_parameter_type waited{0, MESSAGE_CLASS_NONE, 100, TRUE, bytes.data()};
        system_call_mailbox_receive(service, &waited);
        print("done");
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    const std::vector<trace_entry_type> &kept = kernel.trace();
    ASSERT_EQ(kept.size(), observed.size());
    bool rest = false, detailed = false;
    ASSERT_GT(kept.back().time, u64{1} << 32);
    for (size_t index = 0; index < kept.size(); index++) {
        const trace_entry_type &entry = kept[index], &seen = observed[index];
        SCOPED_TRACE(testing::Message() << "call " << index << ": " << kernel.trace_format(seen));
        rest = rest || seen.argument[2] != 0;
        EXPECT_EQ(entry.sequence, seen.sequence);
        EXPECT_EQ(entry.time, seen.time);
        EXPECT_EQ(entry.start_time, seen.start_time);
        EXPECT_EQ(entry.process, seen.process);
        EXPECT_EQ(entry.thread, seen.thread);
        EXPECT_EQ(entry.number, seen.number);
        EXPECT_EQ(entry.argument_count, seen.argument_count);
        EXPECT_EQ(std::vector<u32>(std::begin(entry.argument), std::end(entry.argument)),
                  std::vector<u32>(std::begin(seen.argument), std::end(seen.argument)));
        EXPECT_EQ(entry.result, seen.result);
        EXPECT_EQ(entry.injected, seen.injected);
        EXPECT_EQ(entry.blocked, seen.blocked);
        EXPECT_EQ(entry.text, seen.text);
        EXPECT_EQ(entry.detailed, seen.detailed);
        EXPECT_EQ(std::vector<u32>(std::begin(entry.detail), std::end(entry.detail)),
                  std::vector<u32>(std::begin(seen.detail), std::end(seen.detail)));
        detailed = detailed || seen.detailed;
        EXPECT_EQ(entry.message.id, seen.message.id);
        EXPECT_EQ(entry.message.sender_process, seen.message.sender_process);
        EXPECT_EQ(entry.message.sender_thread, seen.message.sender_thread);
        EXPECT_EQ(entry.message.protocol, seen.message.protocol);
        EXPECT_EQ(entry.message.message_class, seen.message.message_class);
        EXPECT_EQ(entry.message.length, seen.message.length);
        ASSERT_EQ(entry.message.kept, seen.message.kept);
        EXPECT_EQ(std::vector<u8>(entry.message.data, entry.message.data + entry.message.kept),
                  std::vector<u8>(seen.message.data, seen.message.data + seen.message.kept));
    }
    EXPECT_TRUE(rest) << "no call had an argument past the second";
    EXPECT_TRUE(detailed) << "no call had details";
    // The waits as they were: the second sleep from before 2^32 ms to past
    // it, the receive from the start for longer than 32 bits count.
    constexpr u64 SLEEP = 0xFFFFFFF0;
    std::vector<std::pair<u64, u64>> waits;
    for (const trace_entry_type &entry : kept) {
        if (entry.blocked) {
            waits.emplace_back(entry.start_time, entry.time);
        }
    }
    EXPECT_EQ(waits,
              (std::vector<std::pair<u64, u64>>{{0, SLEEP}, {SLEEP, 2 * SLEEP}, {0, 2 * SLEEP}}));
}

// A record of large ids, of a wait longer than 32 bits count, of a time past
// them and of arguments past the record's head reads as it was made, from the
// kept trace and from a ring alike; no program reaches such ids in a test's
// time.
TEST(Kernel, RecordsHoldWideIdsAndLongWaits)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "in the ring");
        hosted::kernel_state_type kernel;
        kernel.options.trace_keep = keep;
        hosted::process_type process{};
        process.id = 0x10001;
        hosted::thread_type thread{};
        thread.id = 0x20002;
        thread.process = &process;
        thread.call_blocked = true;
        thread.call_start_time = 5;
        kernel.time = (u64{3} << 32) + 7;
        hosted::request_type request{SYSTEM_CALL_THREAD_CONTROL, 3, {0x20002, THREAD_SLEEP, 9}};
        hosted::trace_call_begin(kernel);
        hosted::trace_add(kernel, &thread, request, 7, 0);
        std::vector<trace_entry_type> recent = hosted::trace_recent_calls(kernel, &thread);
        ASSERT_EQ(recent.size(), 1u);
        std::vector<trace_entry_type> read = recent;
        if (keep) {
            ASSERT_EQ(hosted::trace_entries(kernel).size(), 1u);
            read.push_back(hosted::trace_entries(kernel)[0]);
        }
        for (const trace_entry_type &entry : read) {
            EXPECT_EQ(entry.sequence, 1u);
            EXPECT_EQ(entry.process, 0x10001u);
            EXPECT_EQ(entry.thread, 0x20002u);
            EXPECT_EQ(entry.time, kernel.time);
            EXPECT_TRUE(entry.blocked);
            EXPECT_EQ(entry.start_time, 5u);
            EXPECT_EQ(entry.result, 7);
            EXPECT_EQ(entry.argument[2], 9u);
            EXPECT_EQ(entry.argument_count, 3u);
        }
    }
}

// Each thread's ring of recent calls, which fault reports print, reads as
// the kept trace's last calls of that thread, long after the ring's records
// were first written over: texts, sends, messages, injected results and
// waits only where the call had them.
TEST(Kernel, RecentCallsReadAsTheKeptTraceOfTheirThread)
{
    kernel_type kernel;
    kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_DESTROY, .result = ORVEX_RETURN_ACCESS_DENIED});
    std::vector<u8> bytes(100, 'y');
    bytes.back() = 0;
    process_id_type process = kernel.process_start("program", [&bytes] {
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("ring", &service, nullptr);
        for (u32 round = 0; round < 3; round++) {
            print("round " + std::to_string(round));
            for (u32 length : {4u, 100u}) {
                message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
                system_call_mailbox_send(mailbox, &message);
                message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
                system_call_mailbox_receive(mailbox, &message);
            }
            system_call_mailbox_destroy(mailbox);
            system_call_thread_name_set(round % 2 == 0 ? "even" : "");
            system_call_init();
        }
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_sleep(5);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        for (u32 round = 0; round < 2; round++) {
            message_parameter_type waited{0, MESSAGE_CLASS_NONE, 100, TRUE, bytes.data()};
            system_call_mailbox_receive(service, &waited);
            system_call_init();
        }
    });
    kernel.process_start("sender", [&bytes] {
        mailbox_id_type service = 0;
        service_parameter_type parameter{1, &service};
        system_call_service_get("ring", &parameter, nullptr);
        system_sleep(10);
        message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
        system_call_mailbox_send(service, &late);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    // The line as printed, with what it leaves out for some calls.
    auto line = [&kernel](const trace_entry_type &entry) {
        return std::to_string(entry.sequence) + " " + kernel.trace_format(entry) + " text \"" +
               entry.text + "\" message " + std::to_string(entry.message.id);
    };
    std::map<thread_id_type, std::vector<std::string>> kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        kept[entry.thread].push_back(line(entry));
    }
    for (thread_id_type thread : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "thread " << thread);
        std::vector<std::string> recent;
        for (const trace_entry_type &entry : kernel.thread_recent_calls(thread)) {
            recent.push_back(line(entry));
        }
        const std::vector<std::string> &all = kept[thread];
        ASSERT_FALSE(all.empty());
        size_t shown = std::min<size_t>(all.size(), 16);
        EXPECT_EQ(recent,
                  std::vector<std::string>(all.end() - static_cast<long>(shown), all.end()));
    }
    EXPECT_GT(kept[1].size(), 16u) << "the first thread's ring was written over";
    EXPECT_EQ(kernel.process_information(process).threads.size(), 2u);
}

// A message's send and its receive show the same first bytes in the trace,
// whether the kernel kept them beside the message or in a buffer of their own.
TEST(Kernel, TracedMessagesShowTheirFirstBytes)
{
    const u32 lengths[] = {1, 15, 16, 17, 32, 64, 100};
    auto pattern = [](u32 length, u32 index) { return static_cast<u8>(length * 3 + index); };
    std::vector<std::string> problems;
    u32 noted = 0;
    kernel_type kernel({.trace_observer = [&](const trace_entry_type &entry) {
        const trace_message_type &message = entry.message;
        if (entry.event != trace_event_type::COMPLETED || message.id == 0) {
            return;
        }
        noted++;
        bool same = message.kept == std::min(message.length, TRACE_MESSAGE_BYTES);
        for (u32 index = 0; index < message.kept && same; index++) {
            same = message.data[index] == pattern(message.length, index);
        }
        if (!same) {
            problems.push_back("message " + std::to_string(message.id) + " of " +
                               std::to_string(message.length) + " bytes");
        }
    }});
    // Outside the program's stack, which the kernel may hold elsewhere.
    std::vector<u8> bytes(128);
    kernel.process_start("program", [&] {
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        for (u32 length : lengths) {
            for (u32 index = 0; index < length; index++) {
                bytes[index] = pattern(length, index);
            }
            message_parameter_type message{1, 2, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            std::fill(bytes.begin(), bytes.end(), 0);
            message = {0, MESSAGE_CLASS_NONE, 128, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(noted, 2 * std::size(lengths));
    EXPECT_EQ(problems, std::vector<std::string>{});
}

// With the trace neither kept nor shown, a thread's ring keeps only the
// message bytes its lines show, and its lines read as they do with the trace
// kept: texts, words, codes and dumps, short and past what a line shows; as
// the protocols' decoder reads them, and without one, by protocol, class
// number and bytes.
TEST(Kernel, RecentCallsReadTheSameWithTheTraceOff)
{
    struct sent_type {
        u32 protocol;
        u32 message_class;
        u32 length;
    };
    constexpr u32 FILE_SYSTEM = 10u << 16;
    const sent_type sent[] = {
        {1, 0, 16},                 // words
        {1, 0, 20},                 // a dump, cut short
        {12, 12u << 16, 100},       // log text
        {10, FILE_SYSTEM + 7, 100}, // a directory entry's path
        {10, FILE_SYSTEM, 4},       // a code
        {10, FILE_SYSTEM + 5, 40},  // a dump of a file-system record
        {7, 0x70001, 64},           // a dump of any other
        {7, 0x70001, 15},           // and a short one
    };
    auto lines = [&sent](bool trace_keep, const trace_decoder_type *decoder) {
        kernel_type kernel({.trace_decoder = decoder, .trace_keep = trace_keep});
        std::vector<u8> bytes(100);
        for (size_t index = 0; index < bytes.size(); index++) {
            bytes[index] = static_cast<u8>(index < 70 ? 'a' + index % 26 : index == 70 ? 0 : index);
        }
        kernel.process_start("program", [&] {
            mailbox_id_type mailbox = 0;
            system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
            for (const sent_type &row : sent) {
                message_parameter_type message{row.protocol, row.message_class, row.length, FALSE,
                                               bytes.data()};
                system_call_mailbox_send(mailbox, &message);
                message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
                system_call_mailbox_receive(mailbox, &message);
            }
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        std::vector<std::string> text;
        for (const trace_entry_type &entry : kernel.thread_recent_calls(1)) {
            text.push_back(kernel.trace_format(entry));
        }
        return text;
    };
    struct decoded_type {
        const trace_decoder_type *decoder;
        std::vector<const char *> parts;
    };
    const decoded_type decodings[] = {
        {&protocol_trace_decoder,
         {"words ", "text \"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl\"",
          "path \"abcdefgh", "code ", "LOG_PRINT 0xC0000",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 ...",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f\n"}},
        {nullptr,
         {"protocol 12 class 0xC0000, 100 bytes, data 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e "
          "6f 70 ...",
          "protocol 1 class 0x0, 16 bytes, data 61 62",
          "protocol 10 class 0xA0000, 4 bytes, data 61 62 63 64\n",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f\n"}},
    };
    for (const decoded_type &decoding : decodings) {
        std::vector<std::string> off = lines(false, decoding.decoder);
        std::vector<std::string> kept = lines(true, decoding.decoder);
        EXPECT_EQ(off, kept);
        std::string all;
        for (const std::string &line : kept) {
            all += line + "\n";
        }
        for (const char *part : decoding.parts) {
            EXPECT_NE(all.find(part), std::string::npos) << part << " in\n" << all;
        }
        if (decoding.decoder == nullptr) {
            EXPECT_EQ(all.find("text \""), std::string::npos) << all; // no protocol's knowledge
        }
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

// A call that a fault rule answers is not carried out, yet its line shows
// what the program passed, read as the call reads it: its text, up to memory
// the caller cannot reach, what it reads from its records, and the rule's
// result, with nothing written back.
TEST(Kernel, AnInjectedCallShowsWhatItWasGiven)
{
    const size_t page = ORVEX_PAGE_SIZE;
    char *area = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    char *edge = area + page; // the first byte without access
    std::fill(edge - 5, edge, 'e');
    struct case_type {
        const char *what;
        u32 number;
        return_type result; // the rule's
        std::function<void(const char *)> call;
        const char *text;               // where the program's text lies: a literal, or at the edge
        std::vector<std::string> shown; // in the line's call, in order
        std::string end;                // of the line
    };
    const auto lookup = [](const char *name) {
        mailbox_id_type found = 0;
        service_parameter_type parameter{1, &found};
        system_call_service_get(name, &parameter, nullptr);
    };
    const auto offer = [](const char *name) {
        mailbox_id_type service = 0;
        system_call_service_create(name, &service, nullptr);
    };
    const auto name_thread = [](const char *text) { system_call_thread_name_set(text); };
    const std::string denied = "= ACCESS_DENIED (injected)";
    const case_type cases[] = {
        {"a lookup",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_ACCESS_DENIED,
         lookup,
         "file_system",
         {"SERVICE_GET(\"file_system\", found ", " with room 1, tag "},
         denied},
        {"a lookup answered found",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_SUCCESS,
         lookup,
         "file_system",
         {"SERVICE_GET(\"file_system\", found ", " with room 1, tag "},
         "= SUCCESS (injected)"},
        {"a service",
         SYSTEM_CALL_SERVICE_CREATE,
         ORVEX_RETURN_SUCCESS,
         offer,
         "kept",
         {"SERVICE_CREATE(\"kept\", id at "},
         "= SUCCESS (injected)"},
        {"a print",
         SYSTEM_CALL_DEBUG_PRINT_SIMPLE,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *text) { system_call_debug_print_simple(text); },
         "a line\n",
         {"DEBUG_PRINT_SIMPLE(\"a line\\x0a\")"},
         denied},
        {"a process name",
         SYSTEM_CALL_PROCESS_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *text) { system_call_process_name_set(text); },
         "renamed",
         {"PROCESS_NAME_SET(\"renamed\")"},
         denied},
        {"a thread name",
         SYSTEM_CALL_THREAD_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         name_thread,
         "worker",
         {"THREAD_NAME_SET(\"worker\")"},
         denied},
        {"a text that runs into memory without access",
         SYSTEM_CALL_THREAD_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         name_thread,
         edge - 5,
         {"THREAD_NAME_SET(\"eeeee\")"},
         denied},
        {"no text",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_ACCESS_DENIED,
         lookup,
         nullptr,
         {"SERVICE_GET(\"\", found "},
         denied},
        {"an entry read",
         SYSTEM_CALL_COREVIEW_ENTRY_READ,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *) {
             coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
             system_call_coreview_entry_read(&self);
         },
         nullptr,
         {"COREVIEW_ENTRY_READ(record ", " of class SELF_INFO)"},
         denied},
        {"a send",
         SYSTEM_CALL_MAILBOX_SEND,
         ORVEX_RETURN_MAILBOX_FULL,
         [](const char *) {
             mailbox_id_type mailbox = 0;
             system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
             u32 word = 0;
             message_parameter_type message{12, 12u << 16, sizeof(word), TRUE, &word};
             system_call_mailbox_send(mailbox, &message);
         },
         nullptr,
         {"MAILBOX_SEND(mailbox 1, record "},
         "= MAILBOX_FULL (injected)\t[protocol 12 class 0xC0000, 4 bytes]"},
    };
    for (const case_type &row : cases) {
        kernel_type kernel;
        kernel.fault_add({.number = row.number, .result = row.result});
        process_id_type process = kernel.process_start("program", [&row] { row.call(row.text); });
        kernel.run();
        std::vector<std::string> injected;
        for (const trace_entry_type &entry : kernel.trace()) {
            if (entry.injected) {
                injected.push_back(kernel.trace_format(entry));
            }
        }
        ASSERT_EQ(injected.size(), 1u) << row.what;
        const std::string &line = injected[0];
        size_t at = line.find('\t' + row.shown[0]);
        for (const std::string &part : row.shown) {
            at = line.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in " << line;
        }
        EXPECT_TRUE(line.ends_with(row.end)) << line;
        // Not carried out: nothing printed or named.
        EXPECT_EQ(console_texts(kernel), std::vector<std::string>{}) << row.what;
        process_information_type information = kernel.process_information(process);
        EXPECT_EQ(information.name, "program") << row.what;
        EXPECT_EQ(information.threads.at(0).name, "") << row.what;
    }
    munmap(area, 2 * page);
}

// A send a rule refused shows its message's header as the same message's
// header reads where it is delivered: named by the decoder (ours, a
// developer's named class, one left unnamed), by protocol and number without
// one; alike in the kept trace and in the printed lines.
TEST(Kernel, ARefusedSendShowsItsHeaderAsADeliveredOneDoes)
{
    protocol_class_names_use({{0x640000, {"BANK_TRANSFER", "bank.classes", 1}}});
    struct case_type {
        u32 protocol;
        u32 message_class;
        u32 length;
        const char *decoded;
        const char *undecoded;
    };
    const case_type cases[] = {
        {12, 12u << 16, 13, "LOG_PRINT 0xC0000, 13 bytes", "protocol 12 class 0xC0000, 13 bytes"},
        {100, 0x640000, 8, "BANK_TRANSFER 0x640000, 8 bytes",
         "protocol 100 class 0x640000, 8 bytes"},
        {100, 0x650000, 4, "class 0x650000, 4 bytes", "protocol 100 class 0x650000, 4 bytes"},
    };
    const trace_decoder_type *const decoders[] = {&protocol_trace_decoder, nullptr};
    for (const case_type &row : cases) {
        for (const trace_decoder_type *decoder : decoders) {
            for (bool printed : {false, true}) {
                char *text = nullptr;
                size_t size = 0;
                FILE *output = open_memstream(&text, &size);
                kernel_type kernel({.trace_print = printed,
                                    .trace_output = output,
                                    .trace_decoder = decoder,
                                    .trace_keep = !printed});
                // The second send is refused, the first delivered.
                kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_SEND,
                                  .nth = 2,
                                  .result = ORVEX_RETURN_MAILBOX_FULL});
                kernel.process_start("program", [&row] {
                    mailbox_id_type mailbox = 0;
                    system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
                    char bytes[16] = "abcdefghijklmn";
                    message_parameter_type message{row.protocol, row.message_class, row.length,
                                                   FALSE, bytes};
                    system_call_mailbox_send(mailbox, &message);
                    system_call_mailbox_send(mailbox, &message);
                });
                EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
                std::vector<std::string> sends;
                for (const trace_entry_type &entry : kernel.trace()) {
                    if (entry.number == SYSTEM_CALL_MAILBOX_SEND) {
                        sends.push_back(kernel.trace_format(entry));
                    }
                }
                fclose(output);
                std::istringstream lines(text);
                free(text);
                for (std::string line; std::getline(lines, line);) {
                    if (line.find("MAILBOX_SEND(") != std::string::npos) {
                        sends.push_back(line);
                    }
                }
                std::string header = decoder != nullptr ? row.decoded : row.undecoded;
                ASSERT_EQ(sends.size(), 2u) << header;
                EXPECT_NE(sends[0].find("= SUCCESS\tmessage 1 " + header), std::string::npos)
                    << sends[0];
                EXPECT_TRUE(sends[1].ends_with("= MAILBOX_FULL (injected)\t[" + header + "]"))
                    << sends[1];
            }
        }
    }
    protocol_class_names_use({});
}

TEST(Kernel, IdleRunListsTheBlockedThreads)
{
    kernel_type kernel;
    kernel.process_start("waiter", [] {
        system_call_thread_name_set("receiver");
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        message_parameter_type message{1, MESSAGE_CLASS_NONE, 0, TRUE, nullptr};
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

// --- Stricter rules ---------------------------------------------------------

namespace
{

constexpr u32 MESSAGE_BOOKKEEPING = 16; // what the kernel counts for each message
// A mailbox that one word fills.
constexpr u32 ONE_WORD_MAILBOX = sizeof(u32) + MESSAGE_BOOKKEEPING;
constexpr return_type NOT_YET = -1000; // a call that has not returned

mailbox_id_type mailbox_make(u32 size = MAILBOX_SIZE_DEFAULT)
{
    mailbox_id_type mailbox = 0;
    EXPECT_EQ(system_call_mailbox_create(&mailbox, size), ORVEX_RETURN_SUCCESS);
    return mailbox;
}

return_type word_send(mailbox_id_type mailbox, u32 word, bool block = true)
{
    message_parameter_type message{0, 0, sizeof(word), block ? TRUE : FALSE, &word};
    return system_call_mailbox_send(mailbox, &message);
}

return_type word_receive(mailbox_id_type mailbox, u32 *word, bool block = true)
{
    message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(*word), block ? TRUE : FALSE,
                                   word};
    return system_call_mailbox_receive(mailbox, &message);
}

return_type service_find(const char *name, mailbox_id_type *mailbox)
{
    service_parameter_type parameter{1, mailbox};
    return system_call_service_get(name, &parameter, nullptr);
}

u64 now()
{
    return kernel_type::current()->time();
}

} // namespace

// Takes the host's address space in pieces of a MiB until none is left, then
// gives back `kept` of them: room for the host's own allocations, far less
// than the heap's reserve.
std::vector<void *> address_space_take(u32 kept)
{
    constexpr size_t PIECE = 1u << 20;
    std::vector<void *> pieces;
    pieces.reserve(4096);
    for (;;) {
        void *piece =
            mmap(nullptr, PIECE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (piece == MAP_FAILED) {
            break;
        }
        pieces.push_back(piece);
    }
    for (u32 index = 0; index < kept && !pieces.empty(); index++) {
        munmap(pieces.back(), PIECE);
        pieces.pop_back();
    }
    return pieces;
}

// A mailbox's size and its queued messages take no more than the host can
// give: with its address space used up, a large mailbox and a message that
// needs new room are refused as out of memory, as a real kernel runs out,
// while a small mailbox and a short message still go; once the space is
// back, the large message goes too. Run apart, as a death test, since the
// space is the whole host process's.
// The run of the test below, which ends the process: status 0 when every
// call answered as expected, each call's answer on standard error.
[[noreturn]] void mailbox_room_run()
{
    constexpr u32 LARGE = (16u << 20) + 1; // its room is 32 MiB
    kernel_type kernel;
    std::vector<std::pair<const char *, return_type>> results;
    kernel.process_start("sender", [&] {
        void *source = mmap(nullptr, LARGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mailbox_id_type large = 0, small = 0, later = 0;
        results.emplace_back("large mailbox", system_call_mailbox_create(&large, 64u << 20));
        std::vector<void *> pieces = address_space_take(16);
        results.emplace_back("large mailbox without room",
                             system_call_mailbox_create(&later, 8u << 20));
        results.emplace_back("small mailbox without room",
                             system_call_mailbox_create(&small, MAILBOX_SIZE_DEFAULT));
        message_parameter_type message{0, 0, LARGE, FALSE, source};
        results.emplace_back("large message without room",
                             system_call_mailbox_send(large, &message));
        results.emplace_back("short message without room", word_send(large, 7, false));
        for (void *piece : pieces) {
            munmap(piece, 1u << 20);
        }
        results.emplace_back("large message with room", system_call_mailbox_send(large, &message));
    });
    kernel.run();
    const std::vector<return_type> expected = {ORVEX_RETURN_SUCCESS, ORVEX_RETURN_OUT_OF_MEMORY,
                                               ORVEX_RETURN_SUCCESS, ORVEX_RETURN_OUT_OF_MEMORY,
                                               ORVEX_RETURN_SUCCESS, ORVEX_RETURN_SUCCESS};
    bool all = results.size() == expected.size();
    for (size_t index = 0; index < results.size(); index++) {
        bool right = index < expected.size() && results[index].second == expected[index];
        fprintf(stderr, "%s: %d%s\n", results[index].first, results[index].second,
                right ? "" : " (wrong)");
        all = all && right;
    }
    _exit(all ? 0 : 1);
}

TEST(KernelDeathTest, MailboxesTakeNoMoreThanTheHostCanGive)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator needs the address space this test uses up";
#endif
    EXPECT_EXIT(mailbox_room_run(), testing::ExitedWithCode(0), "large message with room: 0\n");
}

// An owner fills a one-word mailbox, registers a service and ends at 10 ms;
// a sender waits for room in the full mailbox, and a late client looks the
// service up and sends to it at 20 ms. An image given a page ends too.
TEST(KernelStrict, ProcessEndTearsDownWhatItOwned)
{
    struct case_type {
        bool teardown;
        run_end_type end;
        return_type waiting_send, lookup, late_send;
        u64 image_pages;
    };
    const case_type cases[] = {
        {false, run_end_type::IDLE, NOT_YET, ORVEX_RETURN_SUCCESS, ORVEX_RETURN_SUCCESS, 1},
        {true, run_end_type::FINISHED, ORVEX_RETURN_MAILBOX_UNAVAILABLE,
         ORVEX_RETURN_PROTOCOL_UNAVAILABLE, ORVEX_RETURN_MAILBOX_UNAVAILABLE, 0},
    };
    for (const case_type &row : cases) {
        kernel_type kernel({.process_teardown = row.teardown});
        mailbox_id_type full = 0;
        return_type waiting_send = NOT_YET, lookup = NOT_YET, late_send = NOT_YET;
        kernel.process_start("owner", [&] {
            full = mailbox_make(ONE_WORD_MAILBOX);
            EXPECT_EQ(word_send(full, 1), ORVEX_RETURN_SUCCESS);
            mailbox_id_type service = 0;
            EXPECT_EQ(system_call_service_create("owned", &service, nullptr), ORVEX_RETURN_SUCCESS);
            system_sleep(10);
        });
        kernel.process_start("sender", [&] { waiting_send = word_send(full, 2); });
        kernel.process_start("late", [&] {
            system_sleep(20);
            mailbox_id_type service = 0;
            lookup = service_find("owned", &service);
            // The registration's mailbox, still known to a client that
            // looked it up before the owner ended.
            late_send = word_send(full + 1, 3);
        });
        process_id_type image =
            kernel.process_start_image(std::string(ORVEX_IMAGE_DIRECTORY) + "/memory_probe.so");
        kernel.process_start("ender", [&] {
            mailbox_id_type probe = 0;
            while (service_find("memory_probe", &probe) != ORVEX_RETURN_SUCCESS) {
                system_sleep(1);
            }
            EXPECT_EQ(kernel.process_information(image).pages, 1u);
            u32 request[2] = {0, 0}; // no reply mailbox: the probe ends
            message_parameter_type message{0, 0, sizeof(request), TRUE, request};
            EXPECT_EQ(system_call_mailbox_send(probe, &message), ORVEX_RETURN_SUCCESS);
        });
        SCOPED_TRACE(row.teardown ? "with teardown" : "without teardown");
        EXPECT_EQ(kernel.run().end, row.end);
        EXPECT_EQ(waiting_send, row.waiting_send);
        EXPECT_EQ(lookup, row.lookup);
        EXPECT_EQ(late_send, row.late_send);
        EXPECT_EQ(kernel.process_information(image).pages, row.image_pages);
        EXPECT_EQ(kernel.mailbox_queued(full), row.teardown ? -1 : 1);
    }
}

// A client creates a mailbox and ends; a second client then creates one and
// a new thread; a server replies to the first client's mailbox. With reuse
// some seeds give the second client the first one's ids, so the stale reply
// reaches it; without, none does.
TEST(KernelStrict, IdsMayBeReusedBySeedSoAStaleReplyReachesAnotherClient)
{
    struct outcome_type {
        bool mailbox_reused = false, thread_reused = false, misdelivered = false;
        return_type reply = NOT_YET;
    };
    auto run = [](bool reuse, u64 seed) {
        outcome_type outcome;
        kernel_type kernel({.seed = seed, .process_teardown = true, .id_reuse = reuse});
        mailbox_id_type first = 0, second = 0;
        thread_id_type first_thread = 0;
        kernel.process_start("first", [&] {
            first = mailbox_make();
            coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
            EXPECT_EQ(system_call_coreview_entry_read(&self), ORVEX_RETURN_SUCCESS);
            first_thread = self.thread_id;
        });
        kernel.process_start("second", [&] {
            system_sleep(1);
            second = mailbox_make();
            return_type created = system_thread_create();
            if (created == SYSTEM_RETURN_THREAD_NEW) {
                return;
            }
            system_sleep(2);
            u32 word = 0;
            outcome.misdelivered = word_receive(second, &word, false) == ORVEX_RETURN_SUCCESS;
        });
        kernel.process_start("server", [&] {
            system_sleep(2);
            outcome.reply = word_send(first, 7);
        });
        kernel.run();
        outcome.mailbox_reused = first == second;
        for (const thread_information_type &thread : kernel.process_information(2).threads) {
            outcome.thread_reused |= thread.thread == first_thread;
        }
        return outcome;
    };
    bool mailbox_reused = false, thread_reused = false, fresh = false;
    for (u64 seed = 0; seed < 32; seed++) {
        outcome_type without = run(false, seed);
        EXPECT_FALSE(without.mailbox_reused || without.thread_reused) << seed;
        EXPECT_EQ(without.reply, ORVEX_RETURN_MAILBOX_UNAVAILABLE) << seed;

        outcome_type with = run(true, seed);
        EXPECT_EQ(with.misdelivered, with.mailbox_reused) << seed;
        EXPECT_EQ(with.reply,
                  with.mailbox_reused ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_MAILBOX_UNAVAILABLE)
            << seed;
        mailbox_reused |= with.mailbox_reused;
        thread_reused |= with.thread_reused;
        fresh |= !with.mailbox_reused;
    }
    EXPECT_TRUE(mailbox_reused) << "no seed reused a mailbox id";
    EXPECT_TRUE(thread_reused) << "no seed reused a thread id";
    EXPECT_TRUE(fresh) << "every seed reused the mailbox id";
}

// One thread waits for a message in a mailbox that another thread of its
// process destroys and replaces: the waiter finds its mailbox gone, even when
// the new mailbox has the old id and a message.
TEST(KernelStrict, AWaiterFindsItsDestroyedMailboxGoneWhateverItsIdNamesNow)
{
    bool reused = false;
    for (u64 seed = 0; seed < 32; seed++) {
        kernel_type kernel({.seed = seed, .id_reuse = true});
        mailbox_id_type old_mailbox = 0, new_mailbox = 0;
        return_type waited = NOT_YET;
        process_id_type process = kernel.process_start("owner", [&] {
            old_mailbox = mailbox_make();
            u32 word = 0;
            waited = word_receive(old_mailbox, &word);
        });
        kernel.thread_start(process, [&] {
            system_sleep(1);
            EXPECT_EQ(system_call_mailbox_destroy(old_mailbox), ORVEX_RETURN_SUCCESS);
            new_mailbox = mailbox_make();
            EXPECT_EQ(word_send(new_mailbox, 5), ORVEX_RETURN_SUCCESS);
        });
        kernel.run();
        EXPECT_EQ(waited, ORVEX_RETURN_MAILBOX_UNAVAILABLE) << seed;
        reused |= old_mailbox == new_mailbox;
    }
    EXPECT_TRUE(reused) << "no seed reused the id";
}

// A mailbox registered for a service is destroyed, or goes with its process's
// end, and a new mailbox is made at once, which with ids reused may take its
// id: the service is withdrawn all the same, and its name resolves to
// nothing, never to the new mailbox.
TEST(KernelStrict, AWithdrawnServiceNamesNoMailboxWhateverItsIdNamesNow)
{
    enum class end_type { DESTROYED, PROCESS_ENDED };
    for (end_type end : {end_type::DESTROYED, end_type::PROCESS_ENDED}) {
        bool reused = false;
        for (u64 seed = 0; seed < 32; seed++) {
            SCOPED_TRACE(testing::Message()
                         << (end == end_type::DESTROYED ? "destroyed" : "process ended")
                         << ", seed " << seed);
            kernel_type kernel({.seed = seed, .process_teardown = true, .id_reuse = true});
            mailbox_id_type registered = 0, made = 0, found = 0;
            return_type lookup = NOT_YET;
            kernel.process_start("offers", [&] {
                ASSERT_EQ(system_call_service_create("withdrawn", &registered, nullptr),
                          ORVEX_RETURN_SUCCESS);
                if (end == end_type::DESTROYED) {
                    ASSERT_EQ(system_call_mailbox_destroy(registered), ORVEX_RETURN_SUCCESS);
                    made = mailbox_make();
                    lookup = service_find("withdrawn", &found);
                }
            });
            if (end == end_type::PROCESS_ENDED) {
                kernel.process_start("later", [&] {
                    system_sleep(1);
                    made = mailbox_make();
                    lookup = service_find("withdrawn", &found);
                });
            }
            EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
            EXPECT_EQ(lookup, ORVEX_RETURN_PROTOCOL_UNAVAILABLE);
            EXPECT_EQ(found, 0u);
            reused |= made == registered;
        }
        EXPECT_TRUE(reused) << "no seed reused the service's mailbox id";
    }
}

// A receiver fills its one-word mailbox and takes a message out at 5 ms; a
// sender meanwhile sends to it, blocking.
TEST(KernelStrict, ABlockingSendToAFullMailboxMayFailBySeed)
{
    auto run = [](bool send_full, u64 seed) {
        kernel_type kernel({.seed = seed, .send_full = send_full});
        mailbox_id_type mailbox = 0;
        return_type sent = NOT_YET;
        u64 sent_at = 0;
        kernel.process_start("receiver", [&] {
            mailbox = mailbox_make(ONE_WORD_MAILBOX);
            EXPECT_EQ(word_send(mailbox, 1), ORVEX_RETURN_SUCCESS);
            system_sleep(5);
            u32 word = 0;
            EXPECT_EQ(word_receive(mailbox, &word), ORVEX_RETURN_SUCCESS);
        });
        kernel.process_start("sender", [&] {
            sent = word_send(mailbox, 2);
            sent_at = now();
        });
        kernel.run();
        return std::make_pair(sent, sent_at);
    };
    std::set<std::pair<return_type, u64>> seen;
    for (u64 seed = 0; seed < 16; seed++) {
        EXPECT_EQ(run(false, seed), std::make_pair(return_type(ORVEX_RETURN_SUCCESS), u64(5)));
        seen.insert(run(true, seed));
    }
    EXPECT_EQ(seen, (std::set<std::pair<return_type, u64>>{{ORVEX_RETURN_SUCCESS, 5},
                                                           {ORVEX_RETURN_MAILBOX_FULL, 0}}));
}

// A worker yields twenty times while another thread sleeps. With skew, a
// wake-up at most 10 ms away may come while the worker could still run; a
// farther one never does.
TEST(KernelStrict, TimeMayMoveToANearWakeUpWhileThreadsCouldRun)
{
    auto run = [](bool skew, u64 seed, u32 pause) {
        kernel_type kernel({.seed = seed, .time_skew = skew});
        std::vector<u64> times;
        u64 woke = 0;
        kernel.process_start("worker", [&] {
            for (int round = 0; round < 20; round++) {
                system_sleep(0);
                times.push_back(now());
            }
        });
        kernel.process_start("sleeper", [&] {
            system_sleep(pause);
            woke = now();
        });
        kernel.run();
        EXPECT_EQ(woke, pause) << "the sleeper wakes at its own time";
        return times.back();
    };
    struct case_type {
        u32 pause;
        bool may_move;
    };
    for (const case_type row : {case_type{10, true}, case_type{11, false}}) {
        bool moved = false;
        for (u64 seed = 0; seed < 16; seed++) {
            EXPECT_EQ(run(false, seed, row.pause), 0u) << seed;
            moved |= run(true, seed, row.pause) == row.pause;
        }
        EXPECT_EQ(moved, row.may_move) << "a pause of " << row.pause << " ms";
    }
}

// A poller asks its mailbox for a message without waiting, for ever, until a
// sleeper sends one at 5 ms.
TEST(KernelStrict, APollerCannotFreezeTheClock)
{
    struct case_type {
        u64 poll_bound;
        run_end_type end;
        u64 time;
    };
    const case_type cases[] = {
        {kernel_options_type{}.poll_bound, run_end_type::FINISHED, 5},
        {0, run_end_type::CALL_LIMIT, 0},
    };
    for (const case_type &row : cases) {
        kernel_type kernel({.call_limit = 500000, .poll_bound = row.poll_bound});
        mailbox_id_type mailbox = 0;
        kernel.process_start("poller", [&] {
            mailbox = mailbox_make();
            u32 word = 0;
            while (word_receive(mailbox, &word, false) == ORVEX_RETURN_MAILBOX_EMPTY) {
            }
        });
        kernel.process_start("sleeper", [&] {
            system_sleep(5);
            EXPECT_EQ(word_send(mailbox, 1), ORVEX_RETURN_SUCCESS);
        });
        EXPECT_EQ(kernel.run().end, row.end) << row.poll_bound;
        EXPECT_EQ(kernel.time(), row.time) << row.poll_bound;
        if (row.poll_bound != 0) {
            EXPECT_GE(kernel.calls(), row.poll_bound);
        }
    }
}

// The threads at work before a stop: those alive whose last call lies among
// the run's last calls asked for, by id; one that ended, or whose last call
// lies before them, is not among them.
TEST(Kernel, ThreadsCallingAreThoseWhoseLastCallLiesInTheStretch)
{
    kernel_type kernel({.call_limit = 200});
    kernel.process_start("ended", [] { system_call_thread_name_set("ended"); });
    kernel.process_start("waiting", [] {
        u32 word = 0;
        word_receive(mailbox_make(), &word, true);
    });
    kernel.process_start("spinning", [] {
        for (;;) {
            system_sleep(0);
        }
    });
    EXPECT_EQ(kernel.run().end, run_end_type::CALL_LIMIT);
    EXPECT_EQ(kernel.threads_calling(200), (std::vector<thread_id_type>{2, 3}));
    EXPECT_EQ(kernel.threads_calling(50), std::vector<thread_id_type>{3});
    EXPECT_EQ(kernel.threads_calling(0), std::vector<thread_id_type>{});
}

// The poll bound switches a thread that never waits out after exactly its
// bound of calls in a row, and once a thread sleeps, moves the clock exactly
// its bound of calls after the sleep began, however that falls within the
// bursts of the threads that poll.
TEST(KernelStrict, ThePollBoundCountsEveryCall)
{
    for (u64 bound : {1u, 2u, 3u, 7u, 40u}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        kernel_type *running = nullptr;
        u64 began = 0; // calls made when the sleep began
        kernel_type kernel({.trace_observer =
                                [&](const trace_entry_type &entry) {
                                    if (entry.event == trace_event_type::BLOCKED &&
                                        entry.number == SYSTEM_CALL_THREAD_CONTROL) {
                                        began = running->calls();
                                    }
                                },
                            .call_limit = 100000,
                            .poll_bound = bound});
        running = &kernel;
        bool woken = false;
        auto poll = [&woken] {
            while (!woken) {
                system_call_init();
            }
        };
        kernel.process_start("first poller", poll);
        kernel.process_start("second poller", poll);
        thread_id_type sleeper = 0;
        kernel.process_start("sleeper", [&] {
            sleeper = kernel.running_thread();
            for (u64 call = 0; call < 2 * bound + 1; call++) {
                system_call_init();
            }
            system_sleep(5);
            woken = true;
        });
        ASSERT_EQ(kernel.run().end, run_end_type::FINISHED);
        const std::vector<trace_entry_type> &trace = kernel.trace();
        auto slept = std::find_if(trace.begin(), trace.end(), [](const trace_entry_type &entry) {
            return entry.number == SYSTEM_CALL_THREAD_CONTROL;
        });
        ASSERT_NE(slept, trace.end());
        EXPECT_TRUE(slept->blocked);
        EXPECT_EQ(slept->start_time, 0u);
        EXPECT_EQ(slept->time, 5u);
        auto moved = std::find_if(trace.begin(), trace.end(),
                                  [](const trace_entry_type &entry) { return entry.time == 5; });
        ASSERT_NE(moved, trace.end());
        ASSERT_GT(began, 0u);
        EXPECT_EQ(moved->sequence, began + bound + 1);
        // Up to the sleep, every thread's calls come in runs of the bound,
        // but the sleeper's last, which its sleep ends.
        size_t run = 0;
        for (auto entry = trace.begin(); entry->sequence <= began; ++entry) {
            run++;
            if (entry->sequence == began) {
                if (entry->thread == sleeper) {
                    EXPECT_LT(run, bound);
                } else {
                    EXPECT_EQ(run, bound);
                }
            } else if (entry[1].thread != entry->thread) {
                EXPECT_EQ(run, bound) << "the run ending at call " << entry->sequence;
                run = 0;
            }
        }
    }
}

// Host time is measured only when asked for, in what is observed: the kept
// trace never holds it, so that it stays the same from run to run.
TEST(Kernel, HostTimeIsObservedOnlyWhenAskedAndNeverKept)
{
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        u64 observed = 0, completed = 0;
        kernel_type kernel({.trace_observer =
                                [&](const trace_entry_type &entry) {
                                    observed += entry.host_nanoseconds;
                                    completed += entry.event == trace_event_type::COMPLETED;
                                },
                            .trace_host_time = asked});
        kernel.process_start("program", [] {
            mailbox_id_type mailbox = 0;
            system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
            for (u32 round = 0; round < 20; round++) {
                word_send(mailbox, round);
                u32 word = 0;
                word_receive(mailbox, &word);
            }
            system_sleep(5);
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        EXPECT_GT(completed, 40u);
        EXPECT_EQ(observed > 0, asked);
        for (const trace_entry_type &entry : kernel.trace()) {
            EXPECT_EQ(entry.host_nanoseconds, 0u) << kernel.trace_format(entry);
        }
    }
}

// The address of a local of a frame that has returned: below the caller's
// stack pointer, where the kernel's frames of the caller's next call lie.
[[gnu::noinline]] u32 dead_local_address()
{
    volatile u8 local[2048];
    local[0] = 0;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(&local[0]));
}

// A call that names the caller's own stack below its stack pointer, a dead
// local, fails, with ownership or without: the kernel's frames of the call
// lie there, which a receive would write over. A message it could not take
// stays queued for a receive into a live area, and a live local still goes.
TEST(Kernel, ADeadLocalOfTheCallerIsNoAreaOfACall)
{
    enum class use_type { RECEIVE_AREA, RECEIVE_RECORD, SEND_DATA, LIVE_LOCAL };
    struct case_type {
        const char *what;
        use_type use;
        return_type expected;
    };
    const case_type cases[] = {
        {"a receive into a dead local", use_type::RECEIVE_AREA, ORVEX_RETURN_INVALID_ARGUMENT},
        {"a receive record in a dead local", use_type::RECEIVE_RECORD,
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"a send from a dead local", use_type::SEND_DATA, ORVEX_RETURN_INVALID_ARGUMENT},
        {"a receive into a live local", use_type::LIVE_LOCAL, ORVEX_RETURN_SUCCESS},
    };
    for (const case_type &row : cases) {
        for (bool ownership : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.what << (ownership ? "" : ", no ownership"));
            kernel_type kernel({.pointer_ownership = ownership});
            return_type result = -1, later = -1;
            u8 received[2048] = {};
            kernel.process_start("dead", [&] {
                u8 sent[2048];
                std::memset(sent, 0xA5, sizeof(sent));
                mailbox_id_type mailbox = 0;
                ASSERT_EQ(system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT),
                          ORVEX_RETURN_SUCCESS);
                u32 dead = dead_local_address();
                void *dead_area = reinterpret_cast<void *>(static_cast<uintptr_t>(dead));
                message_parameter_type message{0, 0, sizeof(sent), FALSE, sent};
                if (row.use == use_type::SEND_DATA) {
                    message.data = dead_area;
                    result = system_call_mailbox_send(mailbox, &message);
                    return;
                }
                ASSERT_EQ(system_call_mailbox_send(mailbox, &message), ORVEX_RETURN_SUCCESS);
                u8 live[2048];
                message_parameter_type receive{0, MESSAGE_CLASS_NONE, sizeof(live), FALSE,
                                               row.use == use_type::RECEIVE_AREA ? dead_area
                                                                                 : live};
                result = system_call_mailbox_receive(
                    mailbox, row.use == use_type::RECEIVE_RECORD
                                 ? reinterpret_cast<message_parameter_type *>(dead_area)
                                 : &receive);
                receive = {0, MESSAGE_CLASS_NONE, sizeof(received), FALSE, received};
                later = system_call_mailbox_receive(mailbox, &receive);
            });
            EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
            EXPECT_EQ(result, row.expected);
            if (row.use != use_type::SEND_DATA) {
                // Taken by the first receive or left for the second.
                bool queued = row.expected != ORVEX_RETURN_SUCCESS;
                EXPECT_EQ(later, queued ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_MAILBOX_EMPTY);
                EXPECT_EQ(received[2047], queued ? 0xA5 : 0);
            }
        }
    }
}

// Which memory a process may name: the probe image prints strings at
// addresses a host peer names, and the peer prints at addresses the probe
// names; with ownership the other side's memory is an invalid argument.
TEST(KernelStrict, APointerMustLieInMemoryTheCallerOwns)
{
    struct probe_answer_type {
        return_type result;
        u32 global, stack, page;
    };
    enum class caller_type { PROBE, PEER };
    enum class memory_type {
        PROBE_GLOBAL,
        PROBE_STACK,
        PROBE_PAGE,
        PEER_GLOBAL,
        PEER_HEAP,
        PEER_STACK,
        OTHER_PEERS_PAGE,
    };
    struct case_type {
        const char *what;
        caller_type caller;
        memory_type memory;
        bool owned; // when ownership is checked
    };
    const case_type cases[] = {
        {"the probe's own global", caller_type::PROBE, memory_type::PROBE_GLOBAL, true},
        {"the probe's own stack", caller_type::PROBE, memory_type::PROBE_STACK, true},
        {"the probe's own page", caller_type::PROBE, memory_type::PROBE_PAGE, true},
        {"a peer's global, named by the probe", caller_type::PROBE, memory_type::PEER_GLOBAL,
         false},
        {"a peer's heap, named by the probe", caller_type::PROBE, memory_type::PEER_HEAP, false},
        {"a peer's stack, named by the probe", caller_type::PROBE, memory_type::PEER_STACK, false},
        {"the probe's stack, named by a peer", caller_type::PEER, memory_type::PROBE_STACK, false},
        {"the probe's global, named by a peer", caller_type::PEER, memory_type::PROBE_GLOBAL,
         false},
        {"the probe's page, named by a peer", caller_type::PEER, memory_type::PROBE_PAGE, false},
        {"a peer's own heap", caller_type::PEER, memory_type::PEER_HEAP, true},
        {"a peer's own stack", caller_type::PEER, memory_type::PEER_STACK, true},
        {"a page another peer was given", caller_type::PEER, memory_type::OTHER_PEERS_PAGE, true},
    };
    static const char peer_global[] = "peer global";
    for (bool ownership : {true, false}) {
        kernel_type kernel({.pointer_ownership = ownership});
        kernel.process_start_image(std::string(ORVEX_IMAGE_DIRECTORY) + "/memory_probe.so");
        void *other_page = nullptr;
        kernel.process_start("giver", [&] {
            EXPECT_EQ(system_call_memory_allocate(&other_page, 1), ORVEX_RETURN_SUCCESS);
            static_cast<char *>(other_page)[0] = '\0';
        });
        std::vector<std::pair<const char *, return_type>> results;
        return_type foreign_free = NOT_YET;
        kernel.process_start("peer", [&] {
            mailbox_id_type probe = 0;
            while (service_find("memory_probe", &probe) != ORVEX_RETURN_SUCCESS) {
                system_sleep(1);
            }
            mailbox_id_type reply = mailbox_make();
            auto ask = [&](u32 address) {
                u32 request[2] = {address, reply};
                message_parameter_type message{0, 0, sizeof(request), TRUE, request};
                EXPECT_EQ(system_call_mailbox_send(probe, &message), ORVEX_RETURN_SUCCESS);
                probe_answer_type answer{};
                message = {0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, &answer};
                EXPECT_EQ(system_call_mailbox_receive(reply, &message), ORVEX_RETURN_SUCCESS);
                return answer;
            };
            const probe_answer_type own = ask(0);
            const std::string heap(64, 'h');
            const char peer_stack[] = "peer stack";
            for (const case_type &row : cases) {
                u32 address = 0;
                switch (row.memory) {
                case memory_type::PROBE_GLOBAL:
                    address = own.global;
                    break;
                case memory_type::PROBE_STACK:
                    address = own.stack;
                    break;
                case memory_type::PROBE_PAGE:
                    address = own.page;
                    break;
                case memory_type::PEER_GLOBAL:
                    address = system_call_word(peer_global);
                    break;
                case memory_type::PEER_HEAP:
                    address = system_call_word(heap.c_str());
                    break;
                case memory_type::PEER_STACK:
                    address = system_call_word(peer_stack);
                    break;
                case memory_type::OTHER_PEERS_PAGE:
                    address = system_call_word(other_page);
                    break;
                }
                const char *text = reinterpret_cast<const char *>(uintptr_t(address));
                results.push_back({row.what, row.caller == caller_type::PROBE
                                                 ? ask(address).result
                                                 : system_call_debug_print_simple(text)});
            }
            if (ownership) {
                // Without the check this would unmap the probe's page.
                void *probe_page = reinterpret_cast<void *>(uintptr_t(own.page));
                foreign_free = system_call_memory_deallocate(&probe_page);
            }
        });
        kernel.run();
        if (ownership) {
            EXPECT_EQ(foreign_free, ORVEX_RETURN_INVALID_ARGUMENT)
                << "a peer freed the probe's page";
        }
        ASSERT_EQ(results.size(), std::size(cases));
        for (size_t index = 0; index < results.size(); index++) {
            const bool allowed = !ownership || cases[index].owned;
            EXPECT_EQ(results[index].second,
                      allowed ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_INVALID_ARGUMENT)
                << results[index].first << (ownership ? ", with ownership" : ", without");
        }
    }
}

// The page table against a plain model (allocations by address) through a
// seeded run of allocations and frees that lie side by side, across the
// table's leaves (4 MiB each) and at the top of the space: every address
// near an edge is held by the allocation that covers it or by none, an
// interior address starts none, and a range touches exactly the allocations
// it overlaps.
TEST(KernelStrict, ThePageTableAnswersAsAModelOfItsAllocations)
{
    constexpr uintptr_t PAGE = ORVEX_PAGE_SIZE;
    constexpr uintptr_t LEAF = uintptr_t(1024) * PAGE;
    // Where allocations may start, in pages: around two leaf edges, at the
    // start of a leaf after leaves that hold none, and the last pages of the
    // space.
    const uintptr_t bases[] = {LEAF - 8 * PAGE, 2 * LEAF - 2 * PAGE, 8 * LEAF, 0u - 32 * PAGE};
    page_table_type table;
    std::map<uintptr_t, page_allocation_type> model;
    std::mt19937 random(7);
    auto model_holding = [&](uintptr_t address) -> const page_allocation_type * {
        auto after = model.upper_bound(address);
        if (after == model.begin()) {
            return nullptr;
        }
        const page_allocation_type &allocation = std::prev(after)->second;
        uintptr_t start = reinterpret_cast<uintptr_t>(allocation.address);
        return address - start < uintptr_t(allocation.pages) * PAGE ? &allocation : nullptr;
    };
    auto same = [](const page_allocation_type *a, const page_allocation_type *b) {
        return a == nullptr ? b == nullptr : b != nullptr && a->serial == b->serial;
    };
    u64 serial = 1;
    for (int step = 0; step < 500; step++) {
        uintptr_t start = bases[random() % std::size(bases)] + (random() % 16) * PAGE;
        u32 pages = random() % 2 == 0 ? 1 : 1 + random() % 12; // single pages are edges too
        if (start + uintptr_t(pages) * PAGE - 1 < start) {
            continue; // past the end of the space
        }
        bool free = true;
        for (u32 page = 0; page < pages; page++) {
            free = free && model_holding(start + page * PAGE) == nullptr;
        }
        if (free && random() % 2 == 0) {
            page_allocation_type allocation{reinterpret_cast<void *>(start), pages,
                                            process_id_type(random() % 3), serial++};
            table.insert(allocation);
            model[start] = allocation;
        } else if (const page_allocation_type *held = table.holding(start)) {
            model.erase(reinterpret_cast<uintptr_t>(held->address));
            table.erase(held);
        }
        ASSERT_EQ(table.size(), model.size());
        // Every address first, then ranges, which walk from one allocation
        // to the next and over leaves that hold none.
        for (uintptr_t base : bases) {
            for (uintptr_t offset = 0; offset < 40 * PAGE && base + offset >= base;
                 offset += PAGE / 2) {
                for (uintptr_t address : {base + offset - 1, base + offset}) {
                    const page_allocation_type *expected = model_holding(address);
                    ASSERT_TRUE(same(table.holding(address), expected))
                        << std::hex << address << " at step " << std::dec << step;
                    bool starts = expected != nullptr &&
                                  reinterpret_cast<uintptr_t>(expected->address) == address;
                    ASSERT_TRUE(same(table.starting_at(reinterpret_cast<void *>(address)),
                                     starts ? expected : nullptr))
                        << std::hex << address;
                }
            }
        }
        for (uintptr_t base : bases) {
            const uintptr_t low = base - 4 * PAGE;
            for (uintptr_t from = low; from - low < 44 * PAGE && from >= low; from += PAGE / 2) {
                // Six pages on, or to the end of the space.
                uintptr_t end = UINTPTR_MAX - from < 6 * PAGE ? UINTPTR_MAX : from + 6 * PAGE;
                std::set<u64> touched, expected;
                table.any_touching(from, end, [&](const page_allocation_type &allocation) {
                    touched.insert(allocation.serial);
                    return false;
                });
                // Allocations are whole pages: each that the range overlaps
                // holds its first byte or the start of a page in it.
                for (uintptr_t address = from; address - from < end - from;
                     address = (address / PAGE + 1) * PAGE) {
                    if (const page_allocation_type *held = model_holding(address)) {
                        expected.insert(held->serial);
                    }
                    if (address / PAGE == UINTPTR_MAX / PAGE) {
                        break;
                    }
                }
                ASSERT_EQ(touched, expected) << std::hex << from;
            }
        }
        std::set<u64> everywhere, all;
        table.any_touching(0, UINTPTR_MAX, [&](const page_allocation_type &allocation) {
            everywhere.insert(allocation.serial);
            return false;
        });
        for (const auto &[address, allocation] : model) {
            all.insert(allocation.serial);
        }
        ASSERT_EQ(everywhere, all) << "at step " << step;
    }
    // A copy answers as the model, also over a table that held other
    // allocations.
    page_table_type over;
    over.insert({reinterpret_cast<void *>(bases[0]), 40, 1, serial++});
    over = table;
    const page_table_type made(table);
    for (uintptr_t base : bases) {
        for (uintptr_t offset = 0; offset < 40 * PAGE && base + offset >= base; offset += PAGE) {
            const page_allocation_type *expected = model_holding(base + offset);
            ASSERT_TRUE(same(over.holding(base + offset), expected)) << std::hex << base + offset;
            ASSERT_TRUE(same(made.holding(base + offset), expected)) << std::hex << base + offset;
        }
    }
    std::vector<u64> ordered, expected;
    for (const page_allocation_type *allocation : table.by_address()) {
        ordered.push_back(allocation->serial);
    }
    for (const auto &[address, allocation] : model) {
        expected.push_back(allocation.serial);
    }
    EXPECT_EQ(ordered, expected);
    EXPECT_FALSE(model.empty()) << "the run left nothing to order";
}

// --- Where a run ends -------------------------------------------------------

namespace
{

struct ping_pong_type {
    run_end_type end;
    std::vector<std::string> trace; // as printed
};

// Two processes play ping-pong with blocking receives, so that woken threads
// carry out their calls again, while a fork-like pair takes turns in its
// region and sleeps.
ping_pong_type ping_pong_run(kernel_type &kernel, std::function<bool()> until = nullptr)
{
    mailbox_id_type ping = 0, pong = 0;
    kernel.process_start("ping", [&] {
        ping = mailbox_make();
        while (pong == 0) {
            system_sleep(0);
        }
        for (u32 round = 0; round < 4; round++) {
            u32 word = 0;
            word_send(pong, round);
            word_receive(ping, &word);
        }
    });
    kernel.process_start("pong", [&] {
        pong = mailbox_make();
        for (u32 round = 0; round < 4; round++) {
            u32 word = 0;
            word_receive(pong, &word);
            word_send(ping, word);
        }
    });
    kernel.process_start("forks", [] {
        u32 turns = system_thread_create() == SYSTEM_RETURN_THREAD_NEW ? 3 : 2;
        for (u32 turn = 0; turn < turns; turn++) {
            system_sleep(turn % 2);
        }
    });
    ping_pong_type run{kernel.run(until ? until : [] { return false; }).end, {}};
    for (const trace_entry_type &entry : kernel.trace()) {
        run.trace.push_back(kernel.trace_format(entry));
    }
    return run;
}

} // namespace

// A call limit ends the run after exactly the call it names, and a condition
// after the first call at or past it that returns at once, with the same
// calls made up to there as in the whole run, whichever thread's call comes
// next: one running on, one woken to carry out its call again, one of another
// family or one of the same.
TEST(KernelEnd, ALimitOrAConditionCutsTheRunAtItsCall)
{
    for (u64 seed : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        kernel_options_type options{.explore = seed != 0, .seed = seed};
        kernel_type whole_kernel(options);
        const ping_pong_type whole = ping_pong_run(whole_kernel);
        ASSERT_EQ(whole.end, run_end_type::FINISHED);
        ASSERT_GT(whole.trace.size(), 20u);
        auto prefix = [&](size_t calls) {
            return std::vector<std::string>(whole.trace.begin(),
                                            whole.trace.begin() + static_cast<long>(calls));
        };
        for (u64 calls = 1; calls < whole.trace.size(); calls++) {
            kernel_options_type limited_options = options;
            limited_options.call_limit = calls;
            kernel_type limited(limited_options);
            const ping_pong_type cut = ping_pong_run(limited);
            EXPECT_EQ(cut.end, run_end_type::CALL_LIMIT) << "limit " << calls;
            EXPECT_EQ(cut.trace, prefix(calls)) << "limit " << calls;

            kernel_type conditioned(options);
            const ping_pong_type held =
                ping_pong_run(conditioned, [&] { return conditioned.calls() >= calls; });
            ASSERT_GE(held.trace.size(), calls) << "condition " << calls;
            EXPECT_EQ(held.trace, prefix(held.trace.size())) << "condition " << calls;
            if (held.trace.size() < whole.trace.size()) {
                EXPECT_EQ(held.end, run_end_type::CONDITION) << "condition " << calls;
            }
        }
    }
}

// --- Deadlocks at idle --------------------------------------------------------

namespace
{

const std::string DEADLOCK_PROBE = std::string(ORVEX_IMAGE_DIRECTORY) + "/deadlock_probe.so";
const std::string MEMORY_PROBE = std::string(ORVEX_IMAGE_DIRECTORY) + "/memory_probe.so";

struct deadlock_case_type {
    const char *what;
    bool teardown;
    std::function<void(kernel_type &)> start;
    // The deadlocked threads by name, each with the start of its reason;
    // every other blocked thread could still be woken.
    std::map<std::string, std::string> deadlocked;
    // Without a note of the ids in messages, a process that could run may
    // know any.
    bool ids_from_messages = true;
};

void PrintTo(const deadlock_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class KernelDeadlock : public testing::TestWithParam<deadlock_case_type>
{
};

// A client of the memory probe: it sends a request naming a reply mailbox,
// takes the answer, and waits for a second message on `waited`: the reply
// mailbox, which the probe was told of, or a fresh one, which nobody was.
void probe_client_start(kernel_type &kernel, bool on_reply_mailbox)
{
    kernel.process_start("client", [on_reply_mailbox] {
        system_call_thread_name_set("waiter");
        mailbox_id_type probe = 0;
        while (service_find("memory_probe", &probe) != ORVEX_RETURN_SUCCESS) {
            system_sleep(1);
        }
        mailbox_id_type reply = mailbox_make();
        u32 request[2] = {0, reply};
        message_parameter_type message{0, 0, sizeof(request), TRUE, request};
        EXPECT_EQ(system_call_mailbox_send(probe, &message), ORVEX_RETURN_SUCCESS);
        u32 answer[4] = {};
        message_parameter_type answered{0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, answer};
        EXPECT_EQ(system_call_mailbox_receive(reply, &answered), ORVEX_RETURN_SUCCESS);
        u32 word = 0;
        word_receive(on_reply_mailbox ? reply : mailbox_make(), &word);
    });
}

const char *const NOBODY_KNOWS = "no service offers the mailbox and no thread that could run";

} // namespace

TEST_P(KernelDeadlock, MarksExactlyTheThreadsNothingCanWake)
{
    const deadlock_case_type &row = GetParam();
    kernel_type kernel(
        {.process_teardown = row.teardown, .ids_from_messages = row.ids_from_messages});
    row.start(kernel);
    run_result_type result = kernel.run();
    ASSERT_EQ(result.end, run_end_type::IDLE) << kernel.run_result_format(result);
    std::map<std::string, std::string> deadlocked;
    for (const blocked_thread_type &thread : result.blocked) {
        if (!thread.deadlock.empty()) {
            deadlocked[thread.thread_name] = thread.deadlock;
        }
    }
    EXPECT_EQ(result.deadlocked(), deadlocked.size());
    ASSERT_EQ(deadlocked.size(), row.deadlocked.size()) << kernel.run_result_format(result);
    for (const auto &[name, reason] : row.deadlocked) {
        EXPECT_EQ(deadlocked[name].rfind(reason, 0), 0u) << name << ": " << deadlocked[name] << "\n"
                                                         << kernel.run_result_format(result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelDeadlock,
    testing::Values(
        deadlock_case_type{"TwoThreadsWaitForEachOther",
                           false,
                           [](kernel_type &kernel) { kernel.process_start_image(DEADLOCK_PROBE); },
                           {{"first", NOBODY_KNOWS}, {"second", NOBODY_KNOWS}}},
        deadlock_case_type{"AServerWaitsForItsNextClient",
                           false,
                           [](kernel_type &kernel) { kernel.process_start_image(MEMORY_PROBE); },
                           {}},
        deadlock_case_type{"AReplyMailboxTheServerWasSent",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start_image(MEMORY_PROBE);
                               probe_client_start(kernel, true);
                           },
                           {}},
        deadlock_case_type{"AMailboxNobodyWasTold",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start_image(MEMORY_PROBE);
                               probe_client_start(kernel, false);
                           },
                           {{"waiter", NOBODY_KNOWS}}},
        deadlock_case_type{"AMailboxNobodyWasToldWithoutANoteOfIds",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start_image(MEMORY_PROBE);
                               probe_client_start(kernel, false);
                           },
                           {},
                           false},
        // The owner of a full mailbox waits for ever, on another mailbox:
        // nobody takes a message out, and with teardown nobody can end it.
        deadlock_case_type{"RoomInAMailboxWhoseOwnerWaitsForEver",
                           true,
                           [](kernel_type &kernel) {
                               static mailbox_id_type full;
                               kernel.process_start("owner", [] {
                                   system_call_thread_name_set("owner");
                                   full = mailbox_make(ONE_WORD_MAILBOX);
                                   u32 word = 0;
                                   word_receive(mailbox_make(), &word);
                               });
                               kernel.process_start("sender", [] {
                                   system_call_thread_name_set("sender");
                                   word_send(full, 1);
                                   word_send(full, 2);
                               });
                           },
                           {{"owner", NOBODY_KNOWS},
                            {"sender", "no thread of its owner, process 1 \"owner\", can run"}}},
        deadlock_case_type{"ASuspendedThreadNobodyCanResume",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start("held", [] {
                                   system_call_thread_name_set("held");
                                   system_shutdown();
                               });
                           },
                           {{"held", "no thread that could run again knows its id"}}},
        // Its process serves a service, and may resume it.
        deadlock_case_type{"ASuspendedThreadBesideAServer",
                           false,
                           [](kernel_type &kernel) {
                               process_id_type server = kernel.process_start("server", [] {
                                   mailbox_id_type service = 0;
                                   system_call_service_create("peer", &service, nullptr);
                                   u32 word = 0;
                                   word_receive(service, &word);
                               });
                               kernel.thread_start(server, [] { system_shutdown(); });
                           },
                           {}},
        deadlock_case_type{"AParentWaitingForAChildThatWaitsForEver",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start("parent", [] {
                                   system_call_thread_name_set("parent");
                                   kernel_type *self = kernel_type::current();
                                   self->child_wait(self->process_start_image(
                                       DEADLOCK_PROBE, self->current_process()));
                               });
                           },
                           {{"parent", "no thread of process 2 \"deadlock_probe.so\" can run"},
                            {"first", NOBODY_KNOWS},
                            {"second", NOBODY_KNOWS}}},
        // A server child could still release its parent when a client comes.
        deadlock_case_type{"AParentWaitingForAServerChild",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start("parent", [] {
                                   kernel_type *self = kernel_type::current();
                                   self->child_wait(self->process_start_image(
                                       MEMORY_PROBE, self->current_process()));
                               });
                           },
                           {}}),
    [](const testing::TestParamInfo<deadlock_case_type> &info) { return info.param.what; });

// The owner of a message's mailbox learns every id that four of its bytes
// spell, at any offset, whatever surrounds it: the same ids as a look at every
// window finds, in text, in zeros and in bytes of small values.
TEST(KernelDeadlock, AMessageTeachesItsOwnerEveryIdItsBytesSpell)
{
    kernel_state_type kernel;
    kernel.mailboxes.resize(300);
    const u32 limit = 300;
    std::mt19937 random(5);
    for (u8 filler : {u8('a'), u8(0), u8(0xFF)}) {
        for (u32 length = 0; length <= 40; length++) {
            for (int trial = 0; trial < 20; trial++) {
                std::vector<u8> bytes(length, filler);
                for (u8 &byte : bytes) {
                    byte = random() % 3 == 0 ? u8(random() % 3) : byte;
                }
                if (length >= 4) {
                    u32 id = 1 + random() % (limit - 1);
                    std::memcpy(bytes.data() + random() % (length - 3), &id, sizeof id);
                }
                process_type owner{};
                process_learn_message(kernel, &owner, bytes.data(), length);
                process_type expected{};
                for (u32 at = 0; at + 4 <= length; at++) {
                    u32 value;
                    std::memcpy(&value, bytes.data() + at, sizeof value);
                    if (value != 0 && value < limit) {
                        process_learn(&expected, value);
                    }
                }
                EXPECT_EQ(owner.learned, expected.learned)
                    << "length " << length << ", filler " << int(filler);
            }
        }
    }
}
