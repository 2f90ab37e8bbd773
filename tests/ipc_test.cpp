// The IPC library against the hosted kernel: result translation, the receive
// that grows its area, service lookup in virtual time, the service mailbox's
// own answers, and both sides of the connection handshake. Peers are
// processes written here that call the library directly; kernel answers that
// cannot be provoked are injected.
#include <gtest/gtest.h>

#include <client/client.h>
#include <ipc/ipc.h>
#include <kernel/kernel.h>
#include <memory/memory.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using hosted::fault_type;
using hosted::kernel_type;
using hosted::run_end_type;
using hosted::trace_entry_type;

// A null with the tag's own pointer type, passed as the last argument wherever these tests create
// or resolve a service, so that the intent is readable at the call.
constexpr tag_type *NO_TAG = nullptr;

// Cases of the tables below print as their names.
template <typename case_type>
requires requires(const case_type &which)
{
    which.name;
}
// GoogleTest finds this overload by argument-dependent lookup, because the case types live in this
// same namespace. The constraint asks only that `which.name` be a valid expression, so a table
// type without a name, such as translation_type, keeps the default printing.
void PrintTo(const case_type &which, std::ostream *stream)
{
    *stream << which.name;
}

// Options for the kernel of a test. A run that is cut off by the limit ends with CALL_LIMIT, which
// IpcTest::run reports as a failure, so a new test with very many kernel calls has to stay below
// 200000.
hosted::kernel_options_type bounded()
{
    hosted::kernel_options_type options;
    // A wait that spins on one message would otherwise never end.
    options.call_limit = 200000;
    return options;
}

// Builds a message record in the argument order that suits the tests. For a send, `length` is the
// size of the message; for a receive it is the room in `data`. The record points at the caller's
// buffer, which therefore has to live as long as the record is used.
message_parameter_type record(u32 message_class, void *data, u32 length, bool_type block = TRUE,
                              u32 protocol = IPC_PROTOCOL_GENERAL)
{
    return ipc_message_parameter_make(protocol, message_class, length, block, data);
}

// Creates a mailbox for the calling peer directly through the kernel. A refusal is recorded as a
// test failure but does not stop the peer: EXPECT is used because the ASSERT macros return without
// a value and cannot stand in a function that returns one.
mailbox_id_type mailbox_new()
{
    mailbox_id_type mailbox = 0;
    EXPECT_EQ(system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT), ORVEX_RETURN_SUCCESS);
    return mailbox;
}

// Sends a general request whose first word names `reply`, claiming `length`
// bytes of it.
void request_send(mailbox_id_type to, u32 message_class, mailbox_id_type reply, u32 length)
{
    // Rounding down and adding one leaves at least one word to write `reply` into, and enough
    // bytes for any length: 0 and 3 give one word, 3000 gives 751 words or 3004 bytes.
    std::vector<u32> words(length / 4 + 1, 0x5a5a5a5a);
    // The word is set even when `length` does not cover it. With a length of 3 just three of its
    // four bytes are sent, and with 0 none, which is how the tests make requests that are too
    // short to name a mailbox.
    words[0] = reply;
    message_parameter_type message = record(message_class, words.data(), length);
    EXPECT_EQ(system_call_mailbox_send(to, &message), ORVEX_RETURN_SUCCESS);
}

// What a receive left in its record, copied out so that a test can check it after the run. The
// length is copied after a failure too, since a message that does not fit reports its size there;
// `data` is filled on success alone.
struct received_type {
    return_type result = -1;
    u32 protocol = 0;
    u32 message_class = 0;
    u32 length = 0;
    std::vector<u8> data;
};

// Receives one message of whatever class into a buffer of `room` bytes and returns a copy. With
// the default `block` the peer waits until a message comes, so a check that a mailbox is empty has
// to pass FALSE.
received_type receive_any(mailbox_id_type mailbox, u32 room = 1024, bool_type block = TRUE)
{
    std::vector<u8> area(room);
    message_parameter_type message = record(MESSAGE_CLASS_NONE, area.data(), room, block);
    received_type received;
    // The null size pointer keeps the library from replacing the area. A message larger than
    // `room` is then refused as too large, and `area` stays the buffer that holds the data.
    received.result = ipc_receive(mailbox, &message, nullptr);
    received.protocol = message.protocol;
    received.message_class = message.message_class;
    received.length = message.length;
    if (received.result == IPC_RETURN_SUCCESS) {
        received.data.assign(area.begin(), area.begin() + message.length);
    }
    return received;
}

// Fixture for the cases. A test starts peers as lambdas, adds faults for the process ids it got
// back, calls run(), and then reads the results the lambdas left in captured variables together
// with the kernel's trace and console. The lambdas execute during the run, so what they capture by
// reference has to outlive it, and checks on their results belong after it.
class IpcTest : public testing::Test
{
  protected:
    // GoogleTest makes a new fixture object for each test, so the trace, the faults, the mailboxes
    // and the virtual clock start fresh with this member.
    kernel_type kernel{bounded()};

    // The peers share the test program's memory library. Each case starts it
    // afresh, so that its pages come from this case's kernel and what a case
    // counts or refuses is its own, even when the whole file runs in one
    // process.
    void SetUp() override
    {
        memory_structure.slab_heap = nullptr;
        initialised = FALSE;
        memory_mutex = MUTEX_UNLOCKED;
    }

    // Runs the peers and fails the test if the call limit cut them off. An end with threads still
    // waiting is accepted, because servers made by service_start wait for ever. The fatal
    // assertion leaves this function only; the test body goes on with its own checks.
    void run()
    {
        hosted::run_result_type result = kernel.run();
        ASSERT_NE(result.end, run_end_type::CALL_LIMIT) << kernel.run_result_format(result);
    }

    // Selects trace entries by system call number and process. Tests that look at one peer pass
    // its id; the default of 0 is for a test that does not single out a process.
    std::vector<trace_entry_type> calls(u32 number, process_id_type process = 0) const
    {
        return client::trace_select(kernel, {.process = process, .number = number});
    }

    // Picks the sleeps out of the thread control calls: argument 1 is the operation and argument 2
    // the duration. The exact match on the duration tells the library's pauses of 1000
    // milliseconds from the short sleeps with which the tests order their peers.
    std::vector<trace_entry_type> sleeps(process_id_type process, u32 milliseconds) const
    {
        std::vector<trace_entry_type> found;
        for (const trace_entry_type &entry : calls(SYSTEM_CALL_THREAD_CONTROL, process)) {
            if (entry.argument[1] == THREAD_SLEEP && entry.argument[2] == milliseconds) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The console lines of one process in the order they were printed. Comparing the whole vector
    // with an expected one therefore checks the text, the order, and that nothing else was
    // printed.
    std::vector<std::string> console(process_id_type process) const
    {
        std::vector<std::string> lines;
        for (const hosted::console_line_type &line : kernel.console()) {
            if (line.process == process) {
                lines.push_back(line.text);
            }
        }
        return lines;
    }

    // Whether one thread of the process still exists after the run. Index 0, the default, is the
    // thread that process_start made; a missing index makes at() throw instead of reading past the
    // end.
    bool thread_alive(process_id_type process, size_t index = 0) const
    {
        return kernel.process_information(process).threads.at(index).alive;
    }
};

// --- Result translation -------------------------------------------------------

struct translation_type {
    // The code injected as the kernel's answer; the two fields after it are what ipc_send and
    // ipc_receive are expected to make of it.
    s32 kernel;
    return_type send;
    return_type receive;
};

// Every code the kernel lists, one beyond it, and negative ones. The two
// operations disagree on purpose for an access refusal and an invalid
// argument; a too-large answer to a receive without a size pointer is final.
const translation_type translations[] = {
    {ORVEX_RETURN_SUCCESS, IPC_RETURN_SUCCESS, IPC_RETURN_SUCCESS},
    {ORVEX_RETURN_NOT_IMPLEMENTED, IPC_RETURN_FAILED_MAILBOX_SEND,
     IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_OUT_OF_MEMORY, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_ACCESS_DENIED, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_ACCESS_DENIED},
    {ORVEX_RETURN_THREAD_NEW, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_THREAD_OLD, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_MAILBOX_UNAVAILABLE, IPC_RETURN_MAILBOX_UNAVAILABLE,
     IPC_RETURN_MAILBOX_UNAVAILABLE},
    {ORVEX_RETURN_MAILBOX_FULL, IPC_RETURN_MAILBOX_FULL, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE, IPC_RETURN_MESSAGE_TOO_LARGE,
     IPC_RETURN_MESSAGE_TOO_LARGE},
    {ORVEX_RETURN_MAILBOX_EMPTY, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_MAILBOX_EMPTY},
    {ORVEX_RETURN_PROTOCOL_UNAVAILABLE, IPC_RETURN_FAILED_MAILBOX_SEND,
     IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_TOO_MANY_SERVICES, IPC_RETURN_FAILED_MAILBOX_SEND,
     IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {ORVEX_RETURN_INVALID_ARGUMENT, IPC_RETURN_INVALID_ARGUMENT, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {18, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {INT32_MAX, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {-1, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
    {INT32_MIN, IPC_RETURN_FAILED_MAILBOX_SEND, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
};

// Sends and receives once per table row, with fault rules that answer the n-th send and the n-th
// receive with the code of row n. Call numbers count from 1 and separately for each system call,
// so row index 3, the access refusal, is met by the fourth send and the fourth receive, and the
// mailbox creation before the loop shifts neither.
TEST_F(IpcTest, SendAndReceiveTranslateEveryKernelResult)
{
    std::vector<return_type> sent, received;
    process_id_type peer = kernel.process_start("peer", [&] {
        mailbox_id_type mailbox = mailbox_new();
        u8 area[16];
        for (size_t index = 0; index < std::size(translations); index++) {
            // The record is built anew for each operation because a receive writes the class and
            // length of what it got into it; a reused record would carry the previous row's
            // values.
            message_parameter_type message = record(1, area, 4);
            sent.push_back(ipc_send(mailbox, &message));
            message = record(MESSAGE_CLASS_NONE, area, sizeof area);
            received.push_back(ipc_receive(mailbox, &message, nullptr));
        }
    });
    // The rules need the peer's id, which process_start returns, and they have to be in place
    // before run() lets the peer make its first call.
    for (size_t index = 0; index < std::size(translations); index++) {
        kernel.fault_add(
            {SYSTEM_CALL_MAILBOX_SEND, peer, index + 1, false, translations[index].kernel});
        kernel.fault_add(
            {SYSTEM_CALL_MAILBOX_RECEIVE, peer, index + 1, false, translations[index].kernel});
    }
    run();

    // A fatal check, since the loop below indexes `sent` and `received` by table row and a peer
    // that stopped early would leave them short.
    ASSERT_EQ(sent.size(), std::size(translations));
    for (size_t index = 0; index < std::size(translations); index++) {
        SCOPED_TRACE("kernel result " + std::to_string(translations[index].kernel));
        EXPECT_EQ(sent[index], translations[index].send);
        EXPECT_EQ(received[index], translations[index].receive);
    }
    // One kernel call per operation, every one answered by its rule.
    for (u32 number : {SYSTEM_CALL_MAILBOX_SEND, SYSTEM_CALL_MAILBOX_RECEIVE}) {
        // The count matters beyond tidiness: a retry inside the library would use up the rule of
        // the next row and shift the answers after it. The receive passes no size pointer, so the
        // too-large row makes no second receive either.
        std::vector<trace_entry_type> made = calls(number, peer);
        EXPECT_EQ(made.size(), std::size(translations));
        for (const trace_entry_type &entry : made) {
            // An injected mark on the entry shows that the rule gave the answer. Without this
            // check a code the kernel can also give by itself, such as success, could hide a rule
            // that did not apply.
            EXPECT_TRUE(entry.injected);
        }
    }
}

// Sends 12 bytes without the string's terminating zero and receives them into an area of exactly
// 12, which also shows that a message as large as the room fits. The expected string is compared
// by length, so an extra byte would be noticed.
TEST_F(IpcTest, SendAndReceiveCarryTheMessage)
{
    received_type got;
    return_type sent = -1;
    kernel.process_start("peer", [&] {
        mailbox_id_type mailbox = mailbox_new();
        char text[] = "twelve bytes";
        message_parameter_type message =
            record(IPC_FILE_SYSTEM_MOUNT, text, 12, TRUE, IPC_PROTOCOL_FILE_SYSTEM);
        sent = ipc_send(mailbox, &message);
        // The kernel copied it at send.
        std::memset(text, 0, sizeof text);
        got = receive_any(mailbox, 12);
    });
    run();
    EXPECT_EQ(sent, IPC_RETURN_SUCCESS);
    EXPECT_EQ(got.result, IPC_RETURN_SUCCESS);
    EXPECT_EQ(got.message_class, IPC_FILE_SYSTEM_MOUNT);
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "twelve bytes");
}

// --- A receive whose message does not fit ------------------------------------

constexpr u32 LARGE = 5000; // more than a slab block: the new area is pages of its own
// The caller's room in the large receives. At 16 bytes it cannot hold the message of 5000, so the
// first kernel receive is answered with a too-large result.
constexpr u32 SMALL = 16;

// What the receiver in IpcLargeTest::start saw, recorded inside the peer for checks after the run.
// The two pointers are kept for comparing addresses; the bytes behind them are copied into the
// vectors while the areas are still there.
struct large_receive_type {
    return_type result = -1;
    // Goes in as the size of the caller's area and comes back as the size of the area then in the
    // record: LARGE after the library replaced it, still SMALL when it did not.
    u32 buffer_size = SMALL;
    u32 length = 0;
    void *old_area = nullptr;
    void *data = nullptr;
    std::vector<u8> got;       // what the record's area holds afterwards
    std::vector<u8> old_bytes; // the caller's area afterwards
    s64 queued = -1;
    return_type later = -1; // a later receive with room enough
    std::vector<u8> later_got;
};

// The expected byte at an offset, reduced modulo 256: offsets 0, 1, 36 and 37 give 3, 10, 255 and
// 6. As 7 is odd, the values repeat only after 256 bytes, so data shifted by a smaller amount does
// not match.
u8 pattern(size_t index)
{
    return static_cast<u8>(index * 7 + 3);
}

// Shares one scenario among the tests of messages that do not fit. A test calls start(), may then
// add faults for `peer`, and runs the kernel; `outcome` holds what happened.
class IpcLargeTest : public IpcTest
{
  protected:
    large_receive_type outcome;
    process_id_type peer = 0;

    // The peer queues a LARGE-byte message on its own mailbox and receives it
    // into a SMALL area, with `block` and with or without a size pointer.
    void start(bool_type block, bool size_pointer)
    {
        // The flags are captured by value because start() returns before the peer runs. `peer` is
        // assigned here, so fault rules that name it can be added only after start().
        peer = kernel.process_start("receiver", [this, block, size_pointer] {
            mailbox_id_type mailbox = mailbox_new();
            std::vector<u8> message_bytes(LARGE);
            for (u32 index = 0; index < LARGE; index++) {
                message_bytes[index] = pattern(index);
            }
            message_parameter_type message =
                record(IPC_FILE_SYSTEM_FILE_READ, message_bytes.data(), LARGE);
            // The peer is the sole thread and sends to its own mailbox, so this send has to find
            // room at once; nobody else could take a message out to make some.
            EXPECT_EQ(ipc_send(mailbox, &message), IPC_RETURN_SUCCESS);

            // The fill value makes a write into the caller's area visible: the test of the grown
            // receive expects all 16 bytes to be 0xee still.
            std::vector<u8> area(SMALL, 0xee);
            outcome.old_area = area.data();
            message = record(MESSAGE_CLASS_NONE, area.data(), SMALL, block);
            outcome.result =
                ipc_receive(mailbox, &message, size_pointer ? &outcome.buffer_size : nullptr);
            outcome.length = message.length;
            outcome.data = message.data;
            // A changed pointer means that the library put a new area into the record. Its bytes
            // are copied up to buffer_size, whether or not the second receive succeeded, so the
            // size of `got` shows the size the library reported for it.
            if (message.data != nullptr && message.data != area.data()) {
                const u8 *bytes = static_cast<const u8 *>(message.data);
                outcome.got.assign(bytes, bytes + outcome.buffer_size);
            }
            outcome.old_bytes = area;
            // Read before the later receive, which takes a message that is still queued and would
            // turn a 1 into a 0.
            outcome.queued = kernel_type::current()->mailbox_queued(mailbox);

            std::vector<u8> room(LARGE);
            // A non-blocking receive with room for the whole message. It gets the message if the
            // first attempt left it queued and reports an empty mailbox if not; a blocking one
            // would wait for ever in the second case.
            message = record(MESSAGE_CLASS_NONE, room.data(), LARGE, FALSE);
            outcome.later = ipc_receive(mailbox, &message, nullptr);
            if (outcome.later == IPC_RETURN_SUCCESS) {
                outcome.later_got = room;
            }
        });
    }

    // Checks the size first, so the loop does not read past the end of a short vector and a
    // message with surplus bytes is rejected as well.
    bool holds_message(const std::vector<u8> &bytes) const
    {
        if (bytes.size() != LARGE) {
            return false;
        }
        for (u32 index = 0; index < LARGE; index++) {
            if (bytes[index] != pattern(index)) {
                return false;
            }
        }
        return true;
    }
};

// Follows a receive that grows: the kernel answers that the message is too large, the library
// allocates an area of the size reported, and a second receive fills it. The empty result of the
// later receive shows that the message was taken out.
TEST_F(IpcLargeTest, BlockingReceiveWithSizeTakesAnAreaOfTheMessagesSize)
{
    start(TRUE, true);
    run();
    EXPECT_EQ(outcome.result, IPC_RETURN_SUCCESS);
    EXPECT_EQ(outcome.buffer_size, LARGE);
    EXPECT_EQ(outcome.length, LARGE);
    EXPECT_NE(outcome.data, outcome.old_area);
    EXPECT_TRUE(holds_message(outcome.got));
    EXPECT_EQ(outcome.old_bytes, std::vector<u8>(SMALL, 0xee)) << "the old area was written";
    EXPECT_EQ(outcome.queued, 0);
    EXPECT_EQ(outcome.later, IPC_RETURN_MAILBOX_EMPTY);
    // The area came from the kernel as the pages that hold exactly LARGE bytes.
    bool pages_taken = false;
    // Searches for one allocation with the rounded-up page count, since the peer may also have
    // asked for pages for the heap itself. With pages of 4096 bytes, for example, 5000 + 4095 =
    // 9095 divided by 4096 gives 2.
    for (const trace_entry_type &entry : calls(SYSTEM_CALL_MEMORY_ALLOCATE, peer)) {
        pages_taken =
            pages_taken || entry.argument[1] == (LARGE + ORVEX_PAGE_SIZE - 1) / ORVEX_PAGE_SIZE;
    }
    EXPECT_TRUE(pages_taken);
}

// The two conditions for growing, each case lacking one: a non-blocking receive with a size
// pointer, and a blocking receive without it.
struct refusal_case_type {
    const char *name;
    bool_type block;
    bool size_pointer;
};

class IpcLargeRefusedTest : public IpcLargeTest,
                            public testing::WithParamInterface<refusal_case_type>
{
};

TEST_P(IpcLargeRefusedTest, LeavesTheMessageQueuedAndTakesNothing)
{
    start(GetParam().block, GetParam().size_pointer);
    run();
    EXPECT_EQ(outcome.result, IPC_RETURN_MESSAGE_TOO_LARGE);
    // The record reports the size of the message although nothing was delivered, so a caller can
    // provide an area of that size and try again.
    EXPECT_EQ(outcome.length, LARGE);
    EXPECT_EQ(outcome.data, outcome.old_area);
    EXPECT_EQ(outcome.buffer_size, SMALL);
    EXPECT_EQ(outcome.queued, 1);
    // No allocation at all is expected, not even one for the heap's own bookkeeping, so the
    // library has to decide against growing before it touches the memory library.
    EXPECT_TRUE(calls(SYSTEM_CALL_MEMORY_ALLOCATE, peer).empty()) << "an area was taken";
    EXPECT_EQ(outcome.later, IPC_RETURN_SUCCESS);
    EXPECT_TRUE(holds_message(outcome.later_got));
}

INSTANTIATE_TEST_SUITE_P(Ipc, IpcLargeRefusedTest,
                         testing::Values(refusal_case_type{"NonBlocking", FALSE, true},
                                         refusal_case_type{"NoSizePointer", TRUE, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The kernel answer injected into the second receive and the library result it has to become.
struct second_receive_case_type {
    const char *name;
    s32 kernel;
    return_type expected;
};

class IpcSecondReceiveTest : public IpcLargeTest,
                             public testing::WithParamInterface<second_receive_case_type>
{
};

// The second receive is translated like the first; the new area and its size
// are the caller's either way, so it can release or reuse them.
TEST_P(IpcSecondReceiveTest, FailureIsReportedWithTheNewAreaInPlace)
{
    start(TRUE, true);
    // Rule number 2 leaves the first receive to the kernel, which refuses the message as too large
    // and so starts the growth. The injected answer then meets the receive into the new area, and
    // the peer's later receive is the third call and is answered normally.
    kernel.fault_add({SYSTEM_CALL_MAILBOX_RECEIVE, peer, 2, false, GetParam().kernel});
    run();
    EXPECT_EQ(outcome.result, GetParam().expected);
    EXPECT_EQ(outcome.buffer_size, LARGE);
    ASSERT_NE(outcome.data, nullptr);
    EXPECT_NE(outcome.data, outcome.old_area);
    EXPECT_EQ(outcome.got.size(), LARGE) << "the new area is not of the message's size";
    // The injected answer stands in place of a delivery, so the message is still there for the
    // later receive to collect.
    EXPECT_EQ(outcome.queued, 1);
    EXPECT_EQ(outcome.later, IPC_RETURN_SUCCESS);
    EXPECT_TRUE(holds_message(outcome.later_got));
}

// These answers have the same translations as in the receive column of the table above.
// TooLargeAgain also shows that the area grows once: a further attempt would be the third receive,
// which has no rule and would succeed.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcSecondReceiveTest,
    testing::Values(
        second_receive_case_type{"AccessDenied", ORVEX_RETURN_ACCESS_DENIED,
                                 IPC_RETURN_ACCESS_DENIED},
        second_receive_case_type{"Unavailable", ORVEX_RETURN_MAILBOX_UNAVAILABLE,
                                 IPC_RETURN_MAILBOX_UNAVAILABLE},
        second_receive_case_type{"Empty", ORVEX_RETURN_MAILBOX_EMPTY, IPC_RETURN_MAILBOX_EMPTY},
        second_receive_case_type{"InvalidArgument", ORVEX_RETURN_INVALID_ARGUMENT,
                                 IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        second_receive_case_type{"TooLargeAgain", ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE,
                                 IPC_RETURN_MESSAGE_TOO_LARGE}),
    [](const auto &info) { return std::string(info.param.name); });

// The allocation between the two receives fails. The caller keeps its own area, pointer and size,
// and the message can still be fetched.
TEST_F(IpcLargeTest, NoMemoryForTheAreaIsReportedAndTheMessageStays)
{
    start(TRUE, true);
    kernel.fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, peer, 1, true, ORVEX_RETURN_OUT_OF_MEMORY});
    run();
    EXPECT_EQ(outcome.result, IPC_RETURN_OUT_OF_MEMORY);
    EXPECT_EQ(outcome.data, outcome.old_area);
    EXPECT_EQ(outcome.buffer_size, SMALL);
    EXPECT_EQ(outcome.queued, 1);
    // One receive that found the message too large and the peer's later one. A third call would
    // mean that the library received again although it had no area.
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_RECEIVE, peer).size(), 2u) << "received without an area";
    EXPECT_EQ(outcome.later, IPC_RETURN_SUCCESS);
}

// --- Service lookup -----------------------------------------------------------

struct lookup_type {
    return_type result = -1;
    u32 count = 0;
    std::vector<mailbox_id_type> found;
    u64 returned_at = 0;
};

// Runs one lookup inside a peer. `count` goes in as the number of mailbox ids there is room for
// and comes back as the number of services found, which may be larger than the room; the time is
// the kernel's virtual clock in milliseconds.
lookup_type lookup(const char *name, u32 room, time_type timeout)
{
    lookup_type outcome;
    outcome.found.assign(room, 0);
    outcome.count = room;
    outcome.result =
        ipc_service_resolve(name, outcome.found.data(), &outcome.count, timeout, NO_TAG);
    outcome.returned_at = kernel_type::current()->time();
    return outcome;
}

// A service that stays registered: the server waits on it for ever.
process_id_type service_start(kernel_type &kernel, const char *name, ipc_structure_type *service,
                              u32 delay = 0)
{
    // The lambda holds copies of the pointers, not of what they point to, so the name and the
    // structure passed in have to exist until the run is over. The structure also tells the test,
    // after the run, which mailbox the service got.
    return kernel.process_start(name, [name, service, delay] {
        if (delay != 0) {
            system_sleep(delay);
        }
        EXPECT_EQ(ipc_service_create(name, service, NO_TAG), IPC_RETURN_SUCCESS);
        ipc_service_connection_wait(service);
    });
}

// The time-out is in seconds. The expected number of tries is one more than that, because the
// first is made at once: 0 gives a single try and 5 gives six.
struct missing_case_type {
    const char *name;
    time_type timeout;
    size_t tries;
};

class IpcMissingServiceTest : public IpcTest, public testing::WithParamInterface<missing_case_type>
{
};

// A failed try is followed by a pause unless the time-out is 0, the last try
// included.
TEST_P(IpcMissingServiceTest, TriesOnceASecondThenGivesUp)
{
    lookup_type outcome;
    process_id_type client =
        kernel.process_start("client", [&] { outcome = lookup("nobody", 4, GetParam().timeout); });
    run();
    EXPECT_EQ(outcome.result, IPC_RETURN_SERVICE_UNAVAILABLE);
    std::vector<trace_entry_type> tries = calls(SYSTEM_CALL_SERVICE_GET, client);
    ASSERT_EQ(tries.size(), GetParam().tries);
    for (size_t index = 0; index < tries.size(); index++) {
        // Virtual time moves through the sleeps, so the tries fall on exact seconds: 0, 1000, 2000
        // and so on up to 5000 for a time-out of 5.
        EXPECT_EQ(tries[index].time, index * 1000) << "try " << index;
        EXPECT_EQ(tries[index].result, ORVEX_RETURN_PROTOCOL_UNAVAILABLE);
    }
    // With a time-out of 5 there are six tries and six pauses, so the lookup returns at 6000, not
    // 5000. With 0 there is one try and no pause, and it returns at time 0.
    const size_t pauses = GetParam().timeout == 0 ? 0 : GetParam().tries;
    EXPECT_EQ(sleeps(client, 1000).size(), pauses);
    EXPECT_EQ(outcome.returned_at, pauses * 1000);
    EXPECT_EQ(kernel.time(), pauses * 1000);
}

INSTANTIATE_TEST_SUITE_P(Ipc, IpcMissingServiceTest,
                         testing::Values(missing_case_type{"TimeoutZero", 0, 1},
                                         missing_case_type{"TimeoutFive", 5, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

// The try count follows from the delay, as tries are made at whole seconds. A registration at 1500
// is first seen by the try at 2000, the third; one at 7500 by the try at 8000, the ninth.
struct late_case_type {
    const char *name;
    time_type timeout;
    u32 delay; // until the service is registered
    size_t tries;
};

class IpcLateServiceTest : public IpcTest, public testing::WithParamInterface<late_case_type>
{
};

// Without a time-out the lookup goes on past any finite one.
TEST_P(IpcLateServiceTest, LookupFindsItAtTheFirstTryAfterItsRegistration)
{
    ipc_structure_type service{};
    lookup_type outcome;
    service_start(kernel, "late", &service, GetParam().delay);
    process_id_type client =
        kernel.process_start("client", [&] { outcome = lookup("late", 4, GetParam().timeout); });
    run();
    EXPECT_EQ(outcome.result, IPC_RETURN_SUCCESS);
    EXPECT_EQ(outcome.count, 1u);
    EXPECT_EQ(outcome.found[0], service.input_mailbox_id);
    EXPECT_NE(service.input_mailbox_id, 0u);
    EXPECT_EQ(calls(SYSTEM_CALL_SERVICE_GET, client).size(), GetParam().tries);
    // The try that finds the service is not followed by a pause, unlike a failed one, so there is
    // one sleep fewer than there are tries and the lookup returns at the time of its last try.
    EXPECT_EQ(sleeps(client, 1000).size(), GetParam().tries - 1);
    EXPECT_EQ(outcome.returned_at, (GetParam().tries - 1) * 1000);
}

INSTANTIATE_TEST_SUITE_P(Ipc, IpcLateServiceTest,
                         testing::Values(late_case_type{"BeforeTheThirdTry", 5, 1500, 3},
                                         late_case_type{"WithoutTimeOut", IPC_TIMEOUT_NEVER, 7500,
                                                        9}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IpcTest, LookupReportsTooManyServicesAtOnceWhateverTheTimeout)
{
    // Three servers register the same name while the lookups have room for two ids. Unlike a
    // missing service this is no reason to wait, because more time would not make the list
    // shorter.
    ipc_structure_type services[3] = {};
    for (ipc_structure_type &service : services) {
        service_start(kernel, "crowded", &service);
    }
    std::vector<lookup_type> outcomes;
    const time_type timeouts[] = {0, 5, IPC_TIMEOUT_NEVER};
    process_id_type client = kernel.process_start("client", [&] {
        system_sleep(10); // after the three registrations
        for (time_type timeout : timeouts) {
            outcomes.push_back(lookup("crowded", 2, timeout));
        }
    });
    run();
    ASSERT_EQ(outcomes.size(), std::size(timeouts));
    for (const lookup_type &outcome : outcomes) {
        EXPECT_EQ(outcome.result, IPC_RETURN_TOO_MANY_SERVICES);
        // The count reports all three services although just two fit, so a caller can learn how
        // much room to bring.
        EXPECT_EQ(outcome.count, 3u);
        // The time of the client's own sleep: none of the three lookups paused, not even the one
        // without a time-out.
        EXPECT_EQ(outcome.returned_at, 10u);
    }
    EXPECT_EQ(calls(SYSTEM_CALL_SERVICE_GET, client).size(), std::size(timeouts));
    EXPECT_TRUE(sleeps(client, 1000).empty());
}

// Running out of memory is the refusal that ipc_service_create hands back to its caller, without a
// console line. For the refusals in the ServiceCreateRefused test below it prints a line and ends
// the thread instead.
TEST_F(IpcTest, ServiceCreateReportsOutOfMemory)
{
    return_type result = -1;
    process_id_type server = kernel.process_start("server", [&] {
        ipc_structure_type service{};
        result = ipc_service_create("file_system", &service, NO_TAG);
    });
    kernel.fault_add({SYSTEM_CALL_SERVICE_CREATE, server, 1, false, ORVEX_RETURN_OUT_OF_MEMORY});
    run();
    EXPECT_EQ(result, IPC_RETURN_OUT_OF_MEMORY);
    EXPECT_TRUE(console(server).empty());
}

// --- The wait on a service mailbox -------------------------------------------

struct waiting_service_type {
    ipc_structure_type structure{};
    std::vector<return_type> returns;
    std::vector<mailbox_id_type> clients; // output_mailbox_id after each return
    std::vector<u64> pages;               // pages the server held after each return
};

// Registers `name` and waits `waits` times.
process_id_type waiting_service_start(kernel_type &kernel, const char *name,
                                      waiting_service_type *service, int waits)
{
    // Echoes, identifications and bad packets are handled inside a wait, and a connection request
    // makes it return. A client therefore has to send `waits` connection requests for the loop to
    // finish.
    return kernel.process_start("server", [name, service, waits] {
        EXPECT_EQ(ipc_service_create(name, &service->structure, NO_TAG), IPC_RETURN_SUCCESS);
        for (int index = 0; index < waits; index++) {
            service->returns.push_back(ipc_service_connection_wait(&service->structure));
            service->clients.push_back(service->structure.output_mailbox_id);
            // Hides the function's parameter of the same name, which the lambda does not capture;
            // the running kernel is looked up instead.
            kernel_type *kernel = kernel_type::current();
            service->pages.push_back(kernel->process_information(kernel->current_process()).pages);
        }
    });
}

// Finds the service's mailbox from within a client. The time-out lets a client that runs before
// the server has registered try again a second later. After a failed lookup the result is 0, the
// value the list was filled with.
mailbox_id_type service_find(const char *name)
{
    lookup_type found = lookup(name, 1, 5);
    EXPECT_EQ(found.result, IPC_RETURN_SUCCESS);
    return found.found[0];
}

// Checks that answers go to the mailbox given in the request's first word and to no other mailbox
// of the sender. The connection request comes last because it ends the server's single wait.
TEST_F(IpcTest, WaitAnswersEchoAndIdentifyToTheMailboxInTheFirstWord)
{
    waiting_service_type service;
    received_type echo, identify;
    mailbox_id_type named = 0, connecting = 0;
    process_id_type server = waiting_service_start(kernel, "svc", &service, 1);
    kernel.process_start("client", [&] {
        mailbox_id_type mailbox = service_find("svc");
        mailbox_id_type own = mailbox_new(); // never named: replies must not come here
        named = mailbox_new();
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, named, 4);
        echo = receive_any(named);
        request_send(mailbox, IPC_GENERAL_IDENTIFY_REQUEST, named, 4);
        identify = receive_any(named);
        connecting = mailbox_new();
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, connecting, 4);
        // Both answers have been received by now, so one sent to the wrong mailbox would already
        // be queued here.
        EXPECT_EQ(kernel_type::current()->mailbox_queued(own), 0);
    });
    run();

    EXPECT_EQ(echo.result, IPC_RETURN_SUCCESS);
    EXPECT_EQ(echo.protocol, IPC_PROTOCOL_GENERAL);
    EXPECT_EQ(echo.message_class, IPC_GENERAL_ECHO_REPLY);
    EXPECT_EQ(echo.length, 0u);
    EXPECT_EQ(identify.result, IPC_RETURN_SUCCESS);
    EXPECT_EQ(identify.protocol, IPC_PROTOCOL_GENERAL);
    EXPECT_EQ(identify.message_class, IPC_GENERAL_IDENTIFY_REPLY);
    // The string is built from as many bytes as the message has. A terminating zero sent along
    // with the text would make it ten characters long and the comparison would fail.
    EXPECT_EQ(std::string(identify.data.begin(), identify.data.end()), "ipc 0.0.1");
    // Both answers came in one call of the wait, which went on to the request.
    EXPECT_EQ(service.returns, std::vector<return_type>{IPC_RETURN_CONNECTION_REQUESTED});
    EXPECT_EQ(service.clients, std::vector<mailbox_id_type>{connecting});
    // One send for each of the two answers. The wait does not answer the connection request; it
    // reports the client's mailbox in output_mailbox_id and leaves the reply to its caller.
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_SEND, server).size(), 2u);
    EXPECT_TRUE(console(server).empty());
}

// A request too short to carry its reply mailbox names none: the area's first
// word is then what the previous message left, here a mailbox that did get an
// answer. Nothing may go there, and no connection may be reported to it.
TEST_F(IpcTest, WaitReportsBadPacketsAndGoesOn)
{
    waiting_service_type service;
    mailbox_id_type named = 0, connecting = 0;
    process_id_type server = waiting_service_start(kernel, "svc", &service, 1);
    kernel.process_start("client", [&] {
        mailbox_id_type mailbox = service_find("svc");
        named = mailbox_new();
        // This valid echo puts the id of `named` into the first word of the wait's area, where the
        // short requests that follow would find it if their length were not checked.
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, named, 4);
        EXPECT_EQ(receive_any(named).message_class, IPC_GENERAL_ECHO_REPLY);
        // Two packets of a class the wait does not serve, a reply and a file system request, then
        // three served classes whose length of 0 or 3 is below the four bytes of a mailbox id.
        request_send(mailbox, IPC_GENERAL_ECHO_REPLY, named, 4);
        request_send(mailbox, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, named, 4);
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, named, 0);
        request_send(mailbox, IPC_GENERAL_IDENTIFY_REQUEST, named, 3);
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, named, 0);
        connecting = mailbox_new();
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, connecting, 4);
    });
    run();

    // One line per bad packet, in the order sent, with the class in hexadecimal.
    EXPECT_EQ(console(server), (std::vector<std::string>{
                                   "Bad packet received (class = 1).",
                                   "Bad packet received (class = a0007).",
                                   "Bad packet received (class = 0).",
                                   "Bad packet received (class = 2).",
                                   "Bad packet received (class = 4).",
                               }));
    // The one send is the answer to the valid echo at the start, which the client has already
    // taken out; that is why `named` is empty as well.
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_SEND, server).size(), 1u) << "a bad packet was answered";
    EXPECT_EQ(kernel.mailbox_queued(named), 0);
    EXPECT_EQ(service.returns, std::vector<return_type>{IPC_RETURN_CONNECTION_REQUESTED});
    EXPECT_EQ(service.clients, std::vector<mailbox_id_type>{connecting});
}

// A message bigger than the wait's area is taken out into an area of its own
// and handled by its class; it cannot block the mailbox.
TEST_F(IpcTest, WaitTakesOutMessagesLargerThanItsArea)
{
    waiting_service_type service;
    received_type echo, identify;
    mailbox_id_type warm = 0, connecting = 0;
    process_id_type server = waiting_service_start(kernel, "svc", &service, 2);
    kernel.process_start("client", [&] {
        mailbox_id_type mailbox = service_find("svc");
        warm = mailbox_new();
        // This small request ends the first wait and gives a page count to compare with, taken
        // once the heap is set up. The four large messages then all fall into the second wait.
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, warm, 4);
        mailbox_id_type named = mailbox_new();
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, named, 3000);
        request_send(mailbox, IPC_FILE_SYSTEM_FILE_OPEN, named, 3000);
        request_send(mailbox, IPC_GENERAL_IDENTIFY_REQUEST, named, 1500);
        connecting = mailbox_new();
        // The reply mailbox is again the first word, here read from the area that was allocated
        // for this one message; the id has to be saved before that area is released.
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, connecting, 2000);
        echo = receive_any(named);
        identify = receive_any(named);
    });
    run();

    EXPECT_EQ(echo.message_class, IPC_GENERAL_ECHO_REPLY);
    EXPECT_EQ(echo.length, 0u);
    EXPECT_EQ(identify.message_class, IPC_GENERAL_IDENTIFY_REPLY);
    EXPECT_EQ(std::string(identify.data.begin(), identify.data.end()), "ipc 0.0.1");
    EXPECT_EQ(console(server), std::vector<std::string>{"Bad packet received (class = a0001)."});
    EXPECT_EQ(service.returns, (std::vector<return_type>{IPC_RETURN_CONNECTION_REQUESTED,
                                                         IPC_RETURN_CONNECTION_REQUESTED}));
    EXPECT_EQ(service.clients, (std::vector<mailbox_id_type>{warm, connecting}));
    EXPECT_EQ(kernel.mailbox_queued(service.structure.input_mailbox_id), 0);
    // Each big area went back when its message was handled.
    ASSERT_EQ(service.pages.size(), 2u);
    EXPECT_EQ(service.pages[1], service.pages[0]);
    // One release for each large message: the echo, the file system request, the identification
    // and the connection request. The wait's own area accounts for none of these calls.
    EXPECT_EQ(calls(SYSTEM_CALL_MEMORY_DEALLOCATE, server).size(), 4u);
}

// Echo and identify answers go to a mailbox the requester names; one that is
// full loses its answer, and the wait goes on at once instead of waiting for
// room that may never come.
TEST_F(IpcTest, WaitOffersAnswersWithoutWaitingForRoom)
{
    waiting_service_type service;
    mailbox_id_type full = 0, connecting = 0;
    process_id_type server = waiting_service_start(kernel, "svc", &service, 1);
    kernel.process_start("client", [&] {
        mailbox_id_type mailbox = service_find("svc");
        // Two empty messages fill a mailbox of 32 bytes, which would have
        // room for either answer.
        ASSERT_EQ(system_call_mailbox_create(&full, 32), ORVEX_RETURN_SUCCESS);
        // An empty message needs no data, so the record has a null pointer and a length of 0.
        message_parameter_type filler = record(IPC_GENERAL_ECHO_REPLY, nullptr, 0);
        for (int message = 0; message < 2; message++) {
            ASSERT_EQ(system_call_mailbox_send(full, &filler), ORVEX_RETURN_SUCCESS);
        }
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, full, 4);
        request_send(mailbox, IPC_GENERAL_IDENTIFY_REQUEST, full, 4);
        connecting = mailbox_new();
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, connecting, 4);
    });
    run();

    EXPECT_EQ(service.returns, std::vector<return_type>{IPC_RETURN_CONNECTION_REQUESTED});
    EXPECT_EQ(service.clients, std::vector<mailbox_id_type>{connecting});
    std::vector<trace_entry_type> sends = calls(SYSTEM_CALL_MAILBOX_SEND, server);
    ASSERT_EQ(sends.size(), 2u);
    for (const trace_entry_type &send : sends) {
        // Argument 0 of a send is the mailbox it goes to. Both answers were tried once and refused
        // as full, which a send that waits for room would not report: it would hold the server, as
        // nobody empties this mailbox.
        EXPECT_EQ(send.argument[0], full);
        EXPECT_EQ(send.result, ORVEX_RETURN_MAILBOX_FULL);
    }
    // The client has ended by now, but its mailbox can still be inspected. It holds the two
    // fillers and no answer.
    EXPECT_EQ(kernel.mailbox_queued(full), 2);
}

// One message at a time, into the caller's area: each kind reports what it
// was, and a connection request names the client.
TEST_F(IpcTest, OneMessageOfTheWaitReportsWhatItWas)
{
    // ipc_service_message_serve handles a single message and returns, so the server calls it four
    // times for the four messages sent. The calls with a missing argument come first and must not
    // consume one, or the last call would have nothing left to receive.
    ipc_structure_type service{};
    std::vector<return_type> results;
    mailbox_id_type connecting = 0, named = 0;
    process_id_type server = kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        std::vector<u8> area(IPC_SERVICE_AREA_SIZE);
        results.push_back(ipc_service_message_serve(&service, nullptr));
        results.push_back(ipc_service_message_serve(nullptr, area.data()));
        for (int message = 0; message < 4; message++) {
            results.push_back(ipc_service_message_serve(&service, area.data()));
        }
    });
    kernel.process_start("client", [&] {
        mailbox_id_type mailbox = service_find("svc");
        named = mailbox_new();
        request_send(mailbox, IPC_GENERAL_ECHO_REQUEST, named, 4);
        request_send(mailbox, IPC_FILE_SYSTEM_FILE_OPEN, named, 4);
        // Larger than the caller's area, yet it is answered and reported like the others.
        request_send(mailbox, IPC_GENERAL_IDENTIFY_REQUEST, named, 3000);
        connecting = mailbox_new();
        request_send(mailbox, IPC_GENERAL_CONNECTION_REQUEST, connecting, 4);
    });
    run();
    // After the two refusals the results follow the order of sending. A bad packet also counts as
    // success, since it was dealt with by printing its line; just the connection request has a
    // result of its own.
    EXPECT_EQ(results,
              (std::vector<return_type>{IPC_RETURN_INVALID_ARGUMENT, IPC_RETURN_INVALID_ARGUMENT,
                                        IPC_RETURN_SUCCESS, IPC_RETURN_SUCCESS, IPC_RETURN_SUCCESS,
                                        IPC_RETURN_CONNECTION_REQUESTED}));
    EXPECT_EQ(service.output_mailbox_id, connecting);
    // The answers to the echo and the identification, which the client did not read.
    EXPECT_EQ(kernel.mailbox_queued(named), 2);
    EXPECT_EQ(console(server), std::vector<std::string>{"Bad packet received (class = a0001)."});
}

TEST_F(IpcTest, WaitReportsNoMemoryForALargeMessageAndLeavesItQueued)
{
    return_type result = -1;
    ipc_structure_type service{};
    process_id_type server = kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        // The wait's own area then comes from a block already there.
        void *block = nullptr;
        // Allocating and releasing a block of the same size sets up the heap before memory is
        // refused. The wait can then get its own area without new pages, and the failure falls on
        // the area for the large message.
        EXPECT_EQ(memory_allocate(&block, IPC_SERVICE_AREA_SIZE), MEMORY_RETURN_SUCCESS);
        memory_deallocate(&block);
        kernel_type *kernel = kernel_type::current();
        // Added from inside the peer, after the preparation above; a rule in place before the run
        // would refuse the pages that the preparation itself needs.
        kernel->fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, kernel->current_process(), 1, true,
                           ORVEX_RETURN_OUT_OF_MEMORY});
        result = ipc_service_connection_wait(&service);
    });
    kernel.process_start("client", [&] {
        request_send(service_find("svc"), IPC_GENERAL_ECHO_REQUEST, mailbox_new(), 3000);
    });
    run();
    EXPECT_EQ(result, IPC_RETURN_OUT_OF_MEMORY);
    // A receive was made, so the failure came after the wait had its own area. The next test
    // covers the failure before that point.
    EXPECT_FALSE(calls(SYSTEM_CALL_MAILBOX_RECEIVE, server).empty());
    EXPECT_EQ(kernel.mailbox_queued(service.input_mailbox_id), 1);
}

TEST_F(IpcTest, WaitWithoutMemoryForItsAreaReceivesNothing)
{
    return_type result = -1;
    process_id_type server = kernel.process_start("server", [&] {
        ipc_structure_type service{};
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        result = ipc_service_connection_wait(&service);
    });
    // In place before the server runs, and with no block prepared, so this refusal meets the
    // allocation of the wait's own area.
    kernel.fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, server, 1, true, ORVEX_RETURN_OUT_OF_MEMORY});
    run();
    EXPECT_EQ(result, IPC_RETURN_OUT_OF_MEMORY);
    EXPECT_TRUE(calls(SYSTEM_CALL_MAILBOX_RECEIVE, server).empty());
}

// A missing structure, count or area is refused before any kernel call.
TEST_F(IpcTest, MissingArgumentsAreRefusedBeforeAnyCall)
{
    struct case_type {
        const char *name;
        std::function<return_type()> call;
    };
    // The area, the structure and the list are declared outside the peer because the table's
    // lambdas refer to them while the kernel runs.
    u8 area[IPC_SERVICE_AREA_SIZE];
    ipc_structure_type structure{};
    mailbox_id_type found[4];
    const case_type cases[] = {
        {"service create", [] { return ipc_service_create("name", nullptr, NO_TAG); }},
        {"service resolve", [&] { return ipc_service_resolve("name", found, nullptr, 5, NO_TAG); }},
        {"serve without a structure", [&] { return ipc_service_message_serve(nullptr, area); }},
        {"serve without an area", [&] { return ipc_service_message_serve(&structure, nullptr); }},
        {"connection request", [] { return ipc_service_connection_request(nullptr); }},
        {"connection establish", [] { return ipc_connection_establish(nullptr); }},
        {"connection close", [] { return ipc_connection_close(nullptr, TRUE); }},
    };
    std::vector<std::pair<return_type, size_t>> outcomes; // result, calls made
    kernel.process_start("caller", [&] {
        for (const case_type &test : cases) {
            // The growth of the trace over one call is the number of kernel calls made during it.
            // This works because the caller is the only process in the run, so no other entries
            // can come in between.
            const size_t before = kernel.trace().size();
            return_type result = test.call();
            outcomes.emplace_back(result, kernel.trace().size() - before);
        }
    });
    run();
    ASSERT_EQ(outcomes.size(), std::size(cases));
    for (size_t index = 0; index < std::size(cases); index++) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(outcomes[index].first, IPC_RETURN_INVALID_ARGUMENT);
        EXPECT_EQ(outcomes[index].second, 0u);
    }
}

// A kernel that reports a message too large for a receive without a record
// has nowhere to have put its size: the receive reports it and grows nothing.
TEST_F(IpcTest, ReceiveWithoutARecordIsNotLookedInto)
{
    // The size pointer is given and the result is too large, which would otherwise lead to a
    // larger area. With no record to hold the size or the new area, the receive has to stop after
    // the first call and leave `size` untouched.
    return_type result = -1;
    u32 size = 0;
    process_id_type peer =
        kernel.process_start("peer", [&] { result = ipc_receive(mailbox_new(), nullptr, &size); });
    kernel.fault_add(
        {SYSTEM_CALL_MAILBOX_RECEIVE, peer, 1, false, ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE});
    run();
    EXPECT_EQ(result, IPC_RETURN_MESSAGE_TOO_LARGE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_RECEIVE, peer).size(), 1u);
    EXPECT_TRUE(calls(SYSTEM_CALL_MEMORY_ALLOCATE, peer).empty());
}

TEST_F(IpcTest, WaitOnANullStructureTakesNothing)
{
    return_type result = -1;
    kernel.process_start("server", [&] { result = ipc_service_connection_wait(nullptr); });
    run();
    EXPECT_EQ(result, IPC_RETURN_INVALID_ARGUMENT);
    EXPECT_TRUE(calls(SYSTEM_CALL_MEMORY_ALLOCATE).empty());
    EXPECT_TRUE(calls(SYSTEM_CALL_MAILBOX_RECEIVE).empty());
}

// A mailbox that is gone or someone else's ends the wait, and the wait's area
// goes back each time: many such waits take no more memory than one.
TEST_F(IpcTest, WaitOnAnUnusableMailboxReleasesItsArea)
{
    struct case_type {
        const char *name;
        bool destroyed; // else another process's
    };
    mailbox_id_type foreign = 0;
    kernel.process_start("owner", [&] {
        foreign = mailbox_new();
        receive_any(foreign); // holds the mailbox for the whole run
    });
    std::vector<return_type> results;
    size_t allocations_after_one = 0;
    process_id_type server = kernel.process_start("server", [&] {
        // Each round waits once on a destroyed mailbox and once on the owner's, which makes 40
        // results from 20 rounds.
        for (int index = 0; index < 20; index++) {
            for (case_type which : {case_type{"destroyed", true}, case_type{"foreign", false}}) {
                // The first member is the input mailbox, on which the wait receives, and the
                // second the output mailbox. The destroyed case replaces the first below.
                ipc_structure_type service{foreign, 0};
                if (which.destroyed) {
                    service.input_mailbox_id = mailbox_new();
                    system_call_mailbox_destroy(service.input_mailbox_id);
                }
                results.push_back(ipc_service_connection_wait(&service));
            }
            // The baseline is taken after a full round, so that it covers both kinds of failure
            // and the setting up of the heap.
            if (index == 0) {
                kernel_type *kernel = kernel_type::current();
                for (const trace_entry_type &entry : kernel->trace()) {
                    // The condition is added as 0 or 1, which counts this process's allocation
                    // calls so far.
                    allocations_after_one += entry.number == SYSTEM_CALL_MEMORY_ALLOCATE &&
                                             entry.process == kernel->current_process();
                }
            }
        }
    });
    run();
    EXPECT_EQ(results, std::vector<return_type>(40, IPC_RETURN_INVALID_ARGUMENT));
    std::vector<s32> answers;
    for (const trace_entry_type &entry : calls(SYSTEM_CALL_MAILBOX_RECEIVE, server)) {
        answers.push_back(entry.result);
    }
    // The library gives the same result for both cases, so the kernel's own answers are counted to
    // show that each was met 20 times: access denied for the foreign mailbox and unavailable for
    // the destroyed one.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ORVEX_RETURN_ACCESS_DENIED), 20);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ORVEX_RETURN_MAILBOX_UNAVAILABLE), 20);
    EXPECT_NE(allocations_after_one, 0u);
    // The 19 rounds after the first asked the kernel for nothing more. An area lost per wait would
    // sooner or later have needed new pages.
    EXPECT_EQ(calls(SYSTEM_CALL_MEMORY_ALLOCATE, server).size(), allocations_after_one);
}

TEST_F(IpcTest, WaitEndsWhenItsServiceMailboxIsDestroyed)
{
    waiting_service_type service;
    u64 returned_at = 0;
    process_id_type server = kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service.structure, NO_TAG), IPC_RETURN_SUCCESS);
        service.returns.push_back(ipc_service_connection_wait(&service.structure));
        returned_at = kernel_type::current()->time();
    });
    // A second thread of the server's own process destroys the mailbox while the first is blocked
    // on it. The wait must return at that moment, at time 10, and not stay blocked.
    kernel.thread_start(server, [&] {
        system_sleep(10);
        system_call_mailbox_destroy(service.structure.input_mailbox_id);
    });
    run();
    EXPECT_EQ(service.returns, std::vector<return_type>{IPC_RETURN_INVALID_ARGUMENT});
    EXPECT_EQ(returned_at, 10u);
}

// --- The connection handshake -------------------------------------------------

TEST_F(IpcTest, HandshakeConnectsAClientToAThreadOfTheServer)
{
    ipc_structure_type service{}, client{};
    mailbox_id_type connection = 0;
    return_type waited = -1, established = -1, requested = -1;
    received_type request, reply;
    process_id_type server = kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("file_system", &service, NO_TAG), IPC_RETURN_SUCCESS);
        waited = ipc_service_connection_wait(&service);
        // Both threads return from this call with different results. The one that does not see
        // THREAD_NEW is the original and goes back to waiting for clients.
        if (system_thread_create() != SYSTEM_RETURN_THREAD_NEW) {
            // The dispatcher waits on; the new thread runs on a copy of this
            // frame, which must stay valid.
            ipc_service_connection_wait(&service);
            return;
        }
        // The new thread serves the connection from a structure of its own.
        ipc_structure_type end{0, service.output_mailbox_id};
        established = ipc_connection_establish(&end);
        connection = end.input_mailbox_id;
        request = receive_any(end.input_mailbox_id);
        message_parameter_type answer = record(request.message_class, request.data.data(),
                                               request.length, TRUE, request.protocol);
        EXPECT_EQ(ipc_send(end.output_mailbox_id, &answer), IPC_RETURN_SUCCESS);
    });
    process_id_type client_process = kernel.process_start("client", [&] {
        // The output is the service mailbox at first. A successful request replaces it with the
        // mailbox of the connection, so the message sent next reaches the serving thread and not
        // the dispatcher.
        client.output_mailbox_id = service_find("file_system");
        requested = ipc_service_connection_request(&client);
        char text[] = "hello";
        message_parameter_type message =
            record(IPC_FILE_SYSTEM_FILE_GET_INFO, text, 5, TRUE, IPC_PROTOCOL_FILE_SYSTEM);
        EXPECT_EQ(ipc_send(client.output_mailbox_id, &message), IPC_RETURN_SUCCESS);
        reply = receive_any(client.input_mailbox_id);
    });
    run();

    EXPECT_EQ(waited, IPC_RETURN_CONNECTION_REQUESTED);
    EXPECT_EQ(established, IPC_RETURN_SUCCESS);
    EXPECT_EQ(requested, IPC_RETURN_SUCCESS);
    // The two ends mirror each other: the client's input is what the server was told to answer to,
    // and the client's output is the mailbox the new thread made, which differs from the service
    // mailbox.
    EXPECT_EQ(service.output_mailbox_id, client.input_mailbox_id);
    EXPECT_EQ(client.output_mailbox_id, connection);
    EXPECT_NE(connection, service.input_mailbox_id);
    EXPECT_EQ(reply.protocol, IPC_PROTOCOL_FILE_SYSTEM);
    EXPECT_EQ(reply.message_class, IPC_FILE_SYSTEM_FILE_GET_INFO);
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "hello");
    EXPECT_EQ(kernel.process_information(server).threads.size(), 2u);
    // Both new mailboxes are made with the size the kernel expects.
    for (process_id_type process : {server, client_process}) {
        std::vector<trace_entry_type> created = calls(SYSTEM_CALL_MAILBOX_CREATE, process);
        // Exactly one for each side. The service mailbox does not appear here because it is made
        // by the service creation call.
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].argument[1], MAILBOX_SIZE_DEFAULT);
        EXPECT_EQ(created[0].argument[2], MAILBOX_ANY);
    }
}

TEST_F(IpcTest, ConnectionRefusedWhenTheServerHasNoMailbox)
{
    ipc_structure_type service{}, client{};
    return_type established = -1, requested = -1;
    process_id_type server = kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        EXPECT_EQ(ipc_service_connection_wait(&service), IPC_RETURN_CONNECTION_REQUESTED);
        ipc_structure_type end{0, service.output_mailbox_id};
        established = ipc_connection_establish(&end);
    });
    // The server's first mailbox creation is the one in ipc_connection_establish, as the service
    // got its mailbox through another system call. The client's own creation is not affected by a
    // rule for the server's process.
    kernel.fault_add({SYSTEM_CALL_MAILBOX_CREATE, server, 1, false, ORVEX_RETURN_OUT_OF_MEMORY});
    kernel.process_start("client", [&] {
        client.output_mailbox_id = service_find("svc");
        requested = ipc_service_connection_request(&client);
    });
    run();
    EXPECT_EQ(established, IPC_RETURN_FAILED_MAILBOX_CREATE);
    EXPECT_EQ(console(server), std::vector<std::string>{"Failed to create a mailbox."});
    // The client does not wait for ever: it is told of the refusal, which it reports as a failed
    // receive, and its output still names the service, so it could ask again.
    EXPECT_EQ(requested, IPC_RETURN_FAILED_MAILBOX_RECEIVE);
    EXPECT_EQ(client.output_mailbox_id, service.input_mailbox_id);
    // A count of 0 means that the mailbox exists and is empty; for a destroyed one the count is
    // -1, as the closing tests show.
    EXPECT_EQ(kernel.mailbox_queued(client.input_mailbox_id), 0) << "client mailbox gone";
}

TEST_F(IpcTest, EstablishReportsAReplyThatCannotBeSent)
{
    // No mailbox has the id 4242 in this run, so the connection's mailbox is created but the reply
    // that should announce it cannot be delivered.
    ipc_structure_type end{0, 4242};
    return_type established = -1;
    process_id_type server =
        kernel.process_start("server", [&] { established = ipc_connection_establish(&end); });
    run();
    EXPECT_EQ(established, IPC_RETURN_FAILED_MAILBOX_SEND);
    EXPECT_EQ(console(server), std::vector<std::string>{"Failed to establish the connection."});
    // The new mailbox stays in the structure after the failure, so releasing it is left to the
    // caller.
    EXPECT_EQ(kernel.mailbox_queued(end.input_mailbox_id), 0) << "connection mailbox gone";
}

struct request_send_case_type {
    const char *name;
    // When this is false, no rule is added and the kernel's own answer for the unknown mailbox is
    // tested; the `kernel` field is then not used.
    bool inject; // else the service mailbox does not exist
    s32 kernel;
    return_type expected;
};

class IpcRequestSendTest : public IpcTest,
                           public testing::WithParamInterface<request_send_case_type>
{
};

// No request reached the service, so the client waits for no reply.
TEST_P(IpcRequestSendTest, FailedSendReturnsWithoutWaiting)
{
    ipc_structure_type client{0, 4242};
    return_type requested = -1;
    process_id_type peer = kernel.process_start(
        "client", [&] { requested = ipc_service_connection_request(&client); });
    if (GetParam().inject) {
        kernel.fault_add({SYSTEM_CALL_MAILBOX_SEND, peer, 1, false, GetParam().kernel});
    }
    run();
    EXPECT_EQ(requested, GetParam().expected);
    EXPECT_EQ(client.output_mailbox_id, 4242u);
    EXPECT_EQ(kernel.mailbox_queued(client.input_mailbox_id), 0) << "client mailbox gone";
    // Waiting here would block for ever, since no service knows of the client.
    EXPECT_TRUE(calls(SYSTEM_CALL_MAILBOX_RECEIVE, peer).empty());
    EXPECT_TRUE(console(peer).empty());
}

// The translation differs from that of a plain send. An unavailable mailbox and a denied access
// both become an invalid argument, because the mailbox the caller passed in cannot be used; a
// plain ipc_send reports them as unavailable and as a failed send.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcRequestSendTest,
    testing::Values(request_send_case_type{"NoSuchMailbox", false, 0, IPC_RETURN_INVALID_ARGUMENT},
                    request_send_case_type{"Unavailable", true, ORVEX_RETURN_MAILBOX_UNAVAILABLE,
                                           IPC_RETURN_INVALID_ARGUMENT},
                    request_send_case_type{"AccessDenied", true, ORVEX_RETURN_ACCESS_DENIED,
                                           IPC_RETURN_INVALID_ARGUMENT},
                    request_send_case_type{"Full", true, ORVEX_RETURN_MAILBOX_FULL,
                                           IPC_RETURN_MAILBOX_FULL},
                    request_send_case_type{"TooLarge", true, ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE,
                                           IPC_RETURN_MESSAGE_TOO_LARGE},
                    request_send_case_type{"InvalidArgument", true, ORVEX_RETURN_INVALID_ARGUMENT,
                                           IPC_RETURN_INVALID_ARGUMENT},
                    request_send_case_type{"OutOfMemory", true, ORVEX_RETURN_OUT_OF_MEMORY,
                                           IPC_RETURN_FAILED_MAILBOX_SEND},
                    request_send_case_type{"Negative", true, -1, IPC_RETURN_FAILED_MAILBOX_SEND}),
    [](const auto &info) { return std::string(info.param.name); });

// The last message the server sends in answer to a request, after three strays, and the result the
// client has to return for it.
struct reply_case_type {
    const char *name;
    u32 message_class;
    u32 length;
    return_type expected;
};

class IpcReplyTest : public IpcTest, public testing::WithParamInterface<reply_case_type>
{
};

// Only a connection reply that carries a mailbox connects; a refusal, a short
// reply or an answer of another kind leaves the client unconnected, its own
// mailbox kept. Stray answers before it (meant for an earlier holder of the
// mailbox's id) are passed over, a large one through an area given back at
// once.
TEST_P(IpcReplyTest, ClientTakesOnlyAReplyThatNamesAMailbox)
{
    ipc_structure_type service{}, client{};
    return_type requested = -1;
    kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        EXPECT_EQ(ipc_service_connection_wait(&service), IPC_RETURN_CONNECTION_REQUESTED);
        // The first word, 777, plays the connection's mailbox id. The 64 bytes are enough for the
        // longest reply of the table, 50, and a length of 3 sends an incomplete id.
        std::vector<u32> words(16, 777);
        std::vector<u8> large(1036, 5);
        // Three kinds of answer that a client may find from earlier traffic. The one of 1036 bytes
        // is larger than the room the request keeps for a reply, so it takes the path through an
        // allocated area.
        for (auto [stray, length] : {std::pair<u32, u32>{IPC_GENERAL_ECHO_REPLY, 4u},
                                     std::pair<u32, u32>{IPC_GENERAL_IDENTIFY_REPLY, 1036u},
                                     std::pair<u32, u32>{IPC_FILE_SYSTEM_RETURN_VALUE, 4u}}) {
            message_parameter_type answer = record(stray, large.data(), length);
            EXPECT_EQ(ipc_send(service.output_mailbox_id, &answer), IPC_RETURN_SUCCESS);
        }
        message_parameter_type answer =
            record(GetParam().message_class, words.data(), GetParam().length);
        EXPECT_EQ(ipc_send(service.output_mailbox_id, &answer), IPC_RETURN_SUCCESS);
    });
    process_id_type peer = kernel.process_start("client", [&] {
        client.output_mailbox_id = service_find("svc");
        requested = ipc_service_connection_request(&client);
    });
    run();
    EXPECT_EQ(requested, GetParam().expected);
    // The request stores the id it was sent without using it, so 777 need not exist. After a
    // failure the output is still the service mailbox.
    EXPECT_EQ(client.output_mailbox_id,
              requested == IPC_RETURN_SUCCESS ? 777u : service.input_mailbox_id);
    EXPECT_EQ(kernel.mailbox_queued(client.input_mailbox_id), 0);
    // The large stray's pages, given back (the heap table is the server's,
    // as peers share the test program's memory library).
    EXPECT_EQ(calls(SYSTEM_CALL_MEMORY_ALLOCATE, peer).size(), 1u);
    EXPECT_EQ(calls(SYSTEM_CALL_MEMORY_DEALLOCATE, peer).size(), 1u);
    EXPECT_TRUE(console(peer).empty());
}

// A reply may be longer than the id, as the one of 50 bytes shows, but not shorter. The classes of
// the last three cases are no strays: the request ends at once with a failure and does not wait
// for a better answer.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcReplyTest,
    testing::Values(
        reply_case_type{"Reply", IPC_GENERAL_CONNECTION_REPLY, 4, IPC_RETURN_SUCCESS},
        reply_case_type{"ReplyOfFiftyBytes", IPC_GENERAL_CONNECTION_REPLY, 50, IPC_RETURN_SUCCESS},
        reply_case_type{"Refused", IPC_GENERAL_CONNECTION_REFUSED, 0,
                        IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        reply_case_type{"ReplyWithoutMailbox", IPC_GENERAL_CONNECTION_REPLY, 0,
                        IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        reply_case_type{"ReplyTooShort", IPC_GENERAL_CONNECTION_REPLY, 3,
                        IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        reply_case_type{"Request", IPC_GENERAL_ECHO_REQUEST, 4, IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        reply_case_type{"Close", IPC_GENERAL_CONNECTION_CLOSE, 0,
                        IPC_RETURN_FAILED_MAILBOX_RECEIVE},
        reply_case_type{"UnknownGeneralClass", 0x77, 4, IPC_RETURN_FAILED_MAILBOX_RECEIVE}),
    [](const auto &info) { return std::string(info.param.name); });

// A peer that answers with nothing but strays cannot hold the client: past
// the most it passes over, the next stray is the answer.
TEST_F(IpcTest, RequestGivesUpAfterTheMostStrays)
{
    // The two sides of the limit. With exactly the most strays the reply behind them is still
    // read; with one more, that stray takes the reply's place and the request fails.
    for (u32 strays : {IPC_STRAYS_MAX, IPC_STRAYS_MAX + 1}) {
        SCOPED_TRACE(testing::Message() << strays << " strays");
        // A kernel for each round, hiding the fixture's, so that the service name is registered
        // once and the trace counts a single request. The fixture's helpers work on the other
        // kernel and cannot be used in this loop.
        kernel_type kernel{bounded()};
        ipc_structure_type service{}, client{};
        return_type requested = -1;
        kernel.process_start("server", [&] {
            EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
            EXPECT_EQ(ipc_service_connection_wait(&service), IPC_RETURN_CONNECTION_REQUESTED);
            message_parameter_type stray = record(IPC_GENERAL_ECHO_REPLY, nullptr, 0);
            for (u32 sent = 0; sent < strays; sent++) {
                ASSERT_EQ(ipc_send(service.output_mailbox_id, &stray), IPC_RETURN_SUCCESS);
            }
            u32 word = 777;
            message_parameter_type reply = record(IPC_GENERAL_CONNECTION_REPLY, &word, 4);
            EXPECT_EQ(ipc_send(service.output_mailbox_id, &reply), IPC_RETURN_SUCCESS);
        });
        process_id_type peer = kernel.process_start("client", [&] {
            client.output_mailbox_id = service_find("svc");
            requested = ipc_service_connection_request(&client);
        });
        hosted::run_result_type result = kernel.run();
        ASSERT_EQ(result.end, run_end_type::FINISHED) << kernel.run_result_format(result);
        const bool connected = strays == IPC_STRAYS_MAX;
        EXPECT_EQ(requested, connected ? IPC_RETURN_SUCCESS : IPC_RETURN_FAILED_MAILBOX_RECEIVE);
        EXPECT_EQ(client.output_mailbox_id, connected ? 777u : service.input_mailbox_id);
        // The number of receives is the same in both rounds: the strays passed over plus one
        // message taken as the answer. The qualified name finds the namespace in spite of the
        // local variable `client`, since lookup before `::` ignores variables.
        EXPECT_EQ(
            client::trace_select(kernel, {.process = peer, .number = SYSTEM_CALL_MAILBOX_RECEIVE})
                .size(),
            IPC_STRAYS_MAX + 1u);
    }
}

// A stray larger than the reply's room needs an area of its own; without
// memory for it the request says so, the stray still queued and the client's
// mailbox kept.
TEST_F(IpcTest, RequestWithoutMemoryForALargeStrayReportsIt)
{
    ipc_structure_type service{}, client{};
    return_type requested = -1;
    kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        EXPECT_EQ(ipc_service_connection_wait(&service), IPC_RETURN_CONNECTION_REQUESTED);
        std::vector<u8> large(1036, 5);
        message_parameter_type stray = record(IPC_GENERAL_IDENTIFY_REPLY, large.data(), 1036);
        EXPECT_EQ(ipc_send(service.output_mailbox_id, &stray), IPC_RETURN_SUCCESS);
    });
    process_id_type peer = kernel.process_start("client", [&] {
        client.output_mailbox_id = service_find("svc");
        requested = ipc_service_connection_request(&client);
    });
    // The rule is for the client's process, so the server can still allocate what its own wait
    // needs.
    kernel.fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, peer, 1, true, ORVEX_RETURN_OUT_OF_MEMORY});
    run();
    EXPECT_EQ(requested, IPC_RETURN_OUT_OF_MEMORY);
    EXPECT_FALSE(calls(SYSTEM_CALL_MEMORY_ALLOCATE, peer).empty());
    EXPECT_EQ(client.output_mailbox_id, service.input_mailbox_id);
    // The stray is still there because its size was found out by a receive that did not take it.
    EXPECT_EQ(kernel.mailbox_queued(client.input_mailbox_id), 1);
    EXPECT_TRUE(console(peer).empty());
}

TEST_F(IpcTest, RequestWhoseClientMailboxIsUnusableReturns)
{
    std::vector<return_type> results;
    process_id_type peer = kernel.process_start("client", [&] {
        for (int index = 0; index < 2; index++) {
            // The request goes to a mailbox of the client's own, so it is sent.
            ipc_structure_type client{0, mailbox_new()};
            results.push_back(ipc_service_connection_request(&client));
        }
    });
    // Each round of the loop makes one receive, so rule 1 meets the first request and rule 2 the
    // second. Both refusals concern the client's own mailbox and come back as an invalid argument.
    kernel.fault_add({SYSTEM_CALL_MAILBOX_RECEIVE, peer, 1, false, ORVEX_RETURN_ACCESS_DENIED});
    kernel.fault_add(
        {SYSTEM_CALL_MAILBOX_RECEIVE, peer, 2, false, ORVEX_RETURN_MAILBOX_UNAVAILABLE});
    run();
    EXPECT_EQ(results, (std::vector<return_type>(2, IPC_RETURN_INVALID_ARGUMENT)));
    EXPECT_TRUE(console(peer).empty());
}

// --- Paths that never return ------------------------------------------------

// The thread prints its line and ends through the kernel rather than hold or
// spin; the process's other thread goes on, and the run ends with no thread
// left.
class IpcFatalTest : public IpcTest
{
  protected:
    // Set if the library call comes back, which it must not do in these tests.
    bool returned = false;
    bool other_went_on = false;

    // Starts a process with two threads: one makes the call under test, the other sleeps past it
    // and then sets its flag. If the library ended the whole process and not just the calling
    // thread, that flag would stay false. The call is copied into the lambda because it runs after
    // this function has returned.
    process_id_type start(std::function<void()> call)
    {
        process_id_type process = kernel.process_start("peer", [this, call] {
            call();
            returned = true;
        });
        kernel.thread_start(process, [this] {
            system_sleep(5);
            other_went_on = true;
        });
        return process;
    }

    // Runs the kernel itself because it needs more than run() checks: the end has to be FINISHED,
    // which a thread left blocked in the library would prevent.
    void expect_ended(process_id_type process, const std::string &line)
    {
        hosted::run_result_type result = kernel.run();
        EXPECT_EQ(result.end, run_end_type::FINISHED) << kernel.run_result_format(result);
        EXPECT_FALSE(returned);
        EXPECT_TRUE(other_went_on);
        EXPECT_EQ(console(process), std::vector<std::string>{line});
        EXPECT_FALSE(thread_alive(process, 0));
        bool terminated = false;
        // Sleeping goes through the same system call, so the operation in argument 1 has to be
        // looked at to find the termination.
        for (const trace_entry_type &entry : calls(SYSTEM_CALL_THREAD_CONTROL, process)) {
            terminated = terminated || entry.argument[1] == THREAD_TERMINATE;
        }
        EXPECT_TRUE(terminated);
    }
};

TEST_F(IpcFatalTest, ServiceCreateRefused)
{
    // Both rounds share the fixture's kernel. The old rules are cleared, the flags reset, and a
    // new process started, whose id keeps its console lines and trace entries apart from those of
    // the round before.
    for (s32 refusal : {ORVEX_RETURN_ACCESS_DENIED, ORVEX_RETURN_INVALID_ARGUMENT}) {
        SCOPED_TRACE(refusal);
        kernel.faults_clear();
        returned = other_went_on = false;
        process_id_type peer = start([] {
            ipc_structure_type service{};
            ipc_service_create("svc", &service, NO_TAG);
        });
        kernel.fault_add({SYSTEM_CALL_SERVICE_CREATE, peer, 1, false, refusal});
        expect_ended(peer, "ipc_service_create failed.");
    }
}

// Without a mailbox of its own the client has nowhere to receive a reply, and the request prints
// its line and ends the thread. The server's side returns an error for the same failure, as the
// ConnectionRefused test shows.
TEST_F(IpcFatalTest, RequestWithoutAClientMailbox)
{
    process_id_type peer = start([] {
        ipc_structure_type client{0, 4242};
        ipc_service_connection_request(&client);
    });
    kernel.fault_add({SYSTEM_CALL_MAILBOX_CREATE, peer, 1, false, ORVEX_RETURN_OUT_OF_MEMORY});
    expect_ended(peer, "Failed to create a mailbox.");
}

// At 60 bytes the reply exceeds the room the client has for it, while the 50 bytes in IpcReplyTest
// still fit. It is of the connection reply's class, so it is not passed over like a large stray,
// and the request cannot complete.
TEST_F(IpcFatalTest, RequestWhoseReplyCannotBeReceived)
{
    ipc_structure_type service{};
    kernel.process_start("server", [&] {
        EXPECT_EQ(ipc_service_create("svc", &service, NO_TAG), IPC_RETURN_SUCCESS);
        EXPECT_EQ(ipc_service_connection_wait(&service), IPC_RETURN_CONNECTION_REQUESTED);
        std::vector<u8> long_reply(60, 1);
        message_parameter_type answer = record(IPC_GENERAL_CONNECTION_REPLY, long_reply.data(), 60);
        EXPECT_EQ(ipc_send(service.output_mailbox_id, &answer), IPC_RETURN_SUCCESS);
    });
    process_id_type peer = start([] {
        ipc_structure_type client{0, service_find("svc")};
        ipc_service_connection_request(&client);
    });
    expect_ended(peer, "ipc_service_connection_request failed.");
}

// A refusal tells the client that no connection will come. To a full mailbox
// one that may not wait is lost at once; one that may waits for room.
class IpcRefuseTest : public IpcTest, public testing::WithParamInterface<bool_type>
{
};

// The sleeps fix the order: the client fills its mailbox at time 0, the server refuses the
// connection at 10, and the client starts to make room at 20.
TEST_P(IpcRefuseTest, ReachesTheClientAndWaitsForRoomOnlyWhenAllowed)
{
    mailbox_id_type full = 0;
    return_type refused = -1;
    std::vector<received_type> received;
    kernel.process_start("client", [&] {
        // Two empty messages fill a mailbox of 32 bytes.
        ASSERT_EQ(system_call_mailbox_create(&full, 32), ORVEX_RETURN_SUCCESS);
        message_parameter_type filler = record(IPC_GENERAL_ECHO_REPLY, nullptr, 0);
        for (int message = 0; message < 2; message++) {
            ASSERT_EQ(system_call_mailbox_send(full, &filler), ORVEX_RETURN_SUCCESS);
        }
        system_sleep(20); // after the refusal was made
        received.push_back(receive_any(full, 16, FALSE));
        received.push_back(receive_any(full, 16, FALSE));
        // By now both fillers are out. A refusal that was allowed to wait can enter the mailbox,
        // and the client blocks until it has; one that was merely offered is gone, and a blocking
        // receive would not end.
        received.push_back(receive_any(full, 16, GetParam()));
    });
    kernel.process_start("server", [&] {
        system_sleep(10);
        refused = ipc_connection_refuse(full, GetParam());
    });
    run();

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].message_class, IPC_GENERAL_ECHO_REPLY);
    EXPECT_EQ(received[1].message_class, IPC_GENERAL_ECHO_REPLY);
    if (GetParam()) {
        EXPECT_EQ(refused, IPC_RETURN_SUCCESS);
        EXPECT_EQ(received[2].result, IPC_RETURN_SUCCESS);
        EXPECT_EQ(received[2].protocol, IPC_PROTOCOL_GENERAL);
        EXPECT_EQ(received[2].message_class, IPC_GENERAL_CONNECTION_REFUSED);
        EXPECT_EQ(received[2].length, 0u);
    } else {
        // The server learns that the refusal was lost, and the client finds its mailbox empty.
        EXPECT_EQ(refused, IPC_RETURN_MAILBOX_FULL);
        EXPECT_EQ(received[2].result, IPC_RETURN_MAILBOX_EMPTY);
    }
}

INSTANTIATE_TEST_SUITE_P(Ipc, IpcRefuseTest, testing::Values(TRUE, FALSE), [](const auto &info) {
    return std::string(info.param ? "MayWait" : "Offered");
});

// --- Closing ------------------------------------------------------------------

class IpcCloseTest : public IpcTest, public testing::WithParamInterface<bool_type>
{
};

// Closes a connection whose two mailboxes belong to the same peer, so that the peer can look for
// the closing notice itself.
TEST_P(IpcCloseTest, DestroysTheInputMailboxAndNotifiesOnlyWhenAsked)
{
    ipc_structure_type end{};
    return_type closed = -1;
    received_type notice;
    process_id_type peer = kernel.process_start("peer", [&] {
        end.input_mailbox_id = mailbox_new();
        end.output_mailbox_id = mailbox_new();
        closed = ipc_connection_close(&end, GetParam());
        // Does not block, because without a notice there is nothing to wait for.
        notice = receive_any(end.output_mailbox_id, 16, FALSE);
    });
    run();
    EXPECT_EQ(closed, IPC_RETURN_SUCCESS);
    // The kernel gives -1 for a mailbox that no longer exists, as opposed to 0 for an empty one.
    EXPECT_EQ(kernel.mailbox_queued(end.input_mailbox_id), -1);
    if (GetParam()) {
        EXPECT_EQ(notice.result, IPC_RETURN_SUCCESS);
        EXPECT_EQ(notice.protocol, IPC_PROTOCOL_GENERAL);
        EXPECT_EQ(notice.message_class, IPC_GENERAL_CONNECTION_CLOSE);
        EXPECT_EQ(notice.length, 0u);
    } else {
        EXPECT_EQ(notice.result, IPC_RETURN_MAILBOX_EMPTY);
        EXPECT_TRUE(calls(SYSTEM_CALL_MAILBOX_SEND, peer).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Ipc, IpcCloseTest, testing::Values(TRUE, FALSE), [](const auto &info) {
    return std::string(info.param ? "Notify" : "Silent");
});

} // namespace
