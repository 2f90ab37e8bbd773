// The hosted kernel's threads and scheduling: switching and fork-like
// creation, bad calls answered with codes, thread control, the runnable
// queue's order, sleepers and virtual time, idle runs, parent release,
// reproducible exploration, and where a limit or a condition ends a run.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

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
