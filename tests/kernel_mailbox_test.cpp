// The hosted kernel's mailboxes and messages: what programs rely on of
// sends, receives and their order, the bytes a queue gives back, and no more
// mailbox room than the host can give.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace hosted;
using namespace kernel_fixture;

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
