// The hosted kernel's stricter rules: teardown, id reuse, full sends, clock
// skew, the poll bound, and the threads at work before a stop.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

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
