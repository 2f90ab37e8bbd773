// The hosted kernel's deadlocks at idle: exactly the threads nothing can
// wake, and the ids a message's bytes teach its receiver.
#include "support/kernel_fixture.h"

#include <kernel/deadlock.h>
#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

namespace
{

// Boots small sets of processes in a hosted kernel, lets it run until it is idle, and compares the
// blocked threads that carry a deadlock reason with a table. A row's `start` function sets up the
// processes, the parameterized test runs them, and the threads' names link the result to the row's
// expectations. The last test runs no kernel: it hands random message bytes to the routine that
// notes ids and checks the outcome against a plain scan of four-byte windows.
const std::string DEADLOCK_PROBE = std::string(ORVEX_IMAGE_DIRECTORY) + "/deadlock_probe.so";
const std::string MEMORY_PROBE = std::string(ORVEX_IMAGE_DIRECTORY) + "/memory_probe.so";

// Rows fill this by position, so the order of the fields matters; a row may leave out the last one
// and keep its default.
struct deadlock_case_type {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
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

// Googletest finds this through the argument's namespace, so it must stay beside the type; without
// it a failing row would be printed as raw bytes.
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
    // The flag is captured by value because the body runs inside kernel.run(), after this function
    // has returned.
    kernel.process_start("client", [on_reply_mailbox] {
        system_call_thread_name_set("waiter");
        mailbox_id_type probe = 0;
        // The client may run before the probe has created its service; sleeping between tries lets
        // the probe get there.
        while (service_find("memory_probe", &probe) != ORVEX_RETURN_SUCCESS) {
            system_sleep(1);
        }
        mailbox_id_type reply = mailbox_make();
        // The second word is how the probe's process comes to know the reply mailbox: the id
        // travels as plain message bytes.
        u32 request[2] = {0, reply};
        message_parameter_type message{0, 0, sizeof(request), TRUE, request};
        EXPECT_EQ(system_call_mailbox_send(probe, &message), ORVEX_RETURN_SUCCESS);
        u32 answer[4] = {};
        message_parameter_type answered{0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, answer};
        EXPECT_EQ(system_call_mailbox_receive(reply, &answered), ORVEX_RETURN_SUCCESS);
        u32 word = 0;
        // The fresh mailbox is made only when the flag is false, and its id goes into no message.
        // The row's outcome hangs on this choice alone.
        word_receive(on_reply_mailbox ? reply : mailbox_make(), &word);
    });
}

// Only the start of a reason, since the test compares prefixes; whatever the kernel adds after it
// is not checked.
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
        // A thread with an empty reason is blocked but could still be woken, so it is left out.
        if (!thread.deadlock.empty()) {
            deadlocked[thread.thread_name] = thread.deadlock;
        }
    }
    // Threads are keyed by name, so two marked threads with one name would merge into one entry;
    // the kernel's own count shows that up.
    EXPECT_EQ(result.deadlocked(), deadlocked.size());
    ASSERT_EQ(deadlocked.size(), row.deadlocked.size()) << kernel.run_result_format(result);
    for (const auto &[name, reason] : row.deadlocked) {
        // rfind from position 0 tests for a prefix. A name that was not marked yields an empty
        // string here, which fails the test, so with equal sizes the two sets of names must match.
        EXPECT_EQ(deadlocked[name].rfind(reason, 0), 0u) << name << ": " << deadlocked[name] << "\n"
                                                         << kernel.run_result_format(result);
    }
}

// The closing lambda names the tests, as in
// Kernel/KernelDeadlock.MarksExactlyTheThreadsNothingCanWake/AServerWaitsForItsNextClient. Several
// rows differ from a neighbour in one condition, so that condition must account for the different
// marks.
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
                               // The probe can still be woken by a new client and was sent this
                               // mailbox's id, so it might yet write to the waiter.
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
                               // The same processes as in the row before; with ids not noted, the
                               // probe has to be taken to know even the fresh mailbox, so the
                               // waiter is no longer marked.
                               probe_client_start(kernel, false);
                           },
                           {},
                           false},
        // The owner of a full mailbox waits for ever, on another mailbox:
        // nobody takes a message out, and with teardown nobody can end it.
        deadlock_case_type{"RoomInAMailboxWhoseOwnerWaitsForEver",
                           true,
                           [](kernel_type &kernel) {
                               // Static because both bodies run after this function has returned,
                               // when a captured local would be gone.
                               static mailbox_id_type full;
                               // Started first for two reasons: the expected text calls it process
                               // 1, and `full` must be set before the sender uses it.
                               kernel.process_start("owner", [] {
                                   system_call_thread_name_set("owner");
                                   full = mailbox_make(ONE_WORD_MAILBOX);
                                   u32 word = 0;
                                   word_receive(mailbox_make(), &word);
                               });
                               kernel.process_start("sender", [] {
                                   system_call_thread_name_set("sender");
                                   word_send(full, 1);
                                   // The first word takes up the room, so this send blocks until
                                   // the owner receives, which it never does.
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
                                   // Here the call leaves the thread suspended, not ended, so the
                                   // run goes idle with it still blocked.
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
                                   // Offering a service is what keeps this wait from being a
                                   // deadlock: a later client could find the mailbox by name.
                                   system_call_service_create("peer", &service, nullptr);
                                   u32 word = 0;
                                   word_receive(service, &word);
                               });
                               // Placed in the server's own process, since a thread there may know
                               // its id; alone in a process it would be marked, as in the row
                               // before.
                               kernel.thread_start(server, [] { system_shutdown(); });
                           },
                           {}},
        deadlock_case_type{"AParentWaitingForAChildThatWaitsForEver",
                           false,
                           [](kernel_type &kernel) {
                               kernel.process_start("parent", [] {
                                   system_call_thread_name_set("parent");
                                   kernel_type *self = kernel_type::current();
                                   // The child is started first and its id goes straight to the
                                   // wait. Being stuck passes upward: both threads of the child
                                   // are marked, so the parent is too.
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
    // The table's size bounds the ids that count: with 300 entries these are 1 to 299, and `limit`
    // has to agree with it.
    kernel.mailboxes.resize(300);
    const u32 limit = 300;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(5);
    // Letters and 0xFF bytes read as values far above the limit, while zeros let one small byte
    // spell several ids: on a little-endian machine 01 00 00 00 reads as 1 and 00 01 00 00 as 256,
    // both below 300.
    for (u8 filler : {u8('a'), u8(0), u8(0xFF)}) {
        for (u32 length = 0; length <= 40; length++) {
            for (int trial = 0; trial < 20; trial++) {
                std::vector<u8> bytes(length, filler);
                for (u8 &byte : bytes) {
                    // About a third of the bytes become 0, 1 or 2, which makes overlapping windows
                    // that hold ids likely.
                    byte = random() % 3 == 0 ? u8(random() % 3) : byte;
                }
                // Shorter messages have no room for an id, and length - 3 would be zero or wrap
                // around. At length 10 the offset falls between 0 and 6, so the last copy ends
                // exactly at the end.
                if (length >= 4) {
                    u32 id = 1 + random() % (limit - 1);
                    std::memcpy(bytes.data() + random() % (length - 3), &id, sizeof id);
                }
                process_type owner{};
                process_learn_message(kernel, &owner, bytes.data(), length);
                process_type expected{};
                // Writing the bound as at + 4 <= length avoids an unsigned subtraction, so lengths
                // 0 to 3 give no window and nothing is expected to be learned.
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
