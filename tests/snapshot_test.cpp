// Snapshots of a booted system: a run from a restored snapshot must be the
// run of a fresh boot, call for call, whatever ran since the snapshot.
#include <client/client.h>
#include <client/coreview_model.h>
#include <kernel/kernel.h>

#include <file/file.h>
#include <ipc/ipc.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

constexpr const char *LOG_IMAGE = ORVEX_IMAGE_DIRECTORY "/log.so";
constexpr const char *COREVIEW_IMAGE = ORVEX_IMAGE_DIRECTORY "/coreview.so";
constexpr u32 RECEIVE_AREA_SIZE = 16384; // coreview's first area for a connection's requests

using client::message_type;

message_type mount()
{
    return {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT, {}};
}

message_type directory_read(const std::string &path)
{
    return {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
            client::directory_read_bytes(path)};
}

message_type unsupported(u32 message_class, u32 size = 4)
{
    return {IPC_PROTOCOL_FILE_SYSTEM, message_class, std::vector<u8>(size, 0x5A)};
}

// What a client does after the system is booted. On the connection opened
// before the snapshot (by a peer that has ended since) answers cannot be
// read: they stay queued on that peer's mailbox.
struct session_type {
    const char *name;
    bool new_connection;
    std::vector<message_type> requests;
    bool answers_read;
    // Each request but a mount waits for its answer before the next is sent,
    // so that a long session cannot fill both ends' mailboxes.
    bool lockstep = false;
};

// Everything a run shows: each call as the trace prints it, the console, how
// the run ended, and the answers the client read.
struct outcome_type {
    std::vector<std::string> trace;
    std::vector<std::string> console;
    std::string end;
    std::vector<message_type> answers;
};

// The log service and coreview, booted, with one connection opened by a peer
// that sent a mount and ended.
struct system_type {
    kernel_type kernel;
    ipc_structure_type opened{};

    explicit system_type(const kernel_options_type &options) : kernel(options) {}

    void boot()
    {
        ASSERT_NE(kernel.process_start_image(LOG_IMAGE), 0u);
        ASSERT_NE(kernel.process_start_image(COREVIEW_IMAGE), 0u);
        ASSERT_EQ(kernel.run().end, run_end_type::IDLE);
        return_type connected = IPC_RETURN_SERVICE_UNAVAILABLE;
        kernel.process_start("opener", [this, &connected] {
            connected = client::service_connect("file_system", &opened);
            client::message_send(opened.output_mailbox_id, mount());
        });
        ASSERT_EQ(kernel.run().end, run_end_type::IDLE);
        ASSERT_EQ(connected, IPC_RETURN_SUCCESS);
    }

    // With `shown` false the trace is not read, so that nothing of it is
    // turned into entries yet.
    outcome_type session_run(const session_type &session, bool shown = true)
    {
        outcome_type outcome;
        kernel.process_start("client", [&] {
            ipc_structure_type connection = opened;
            if (session.new_connection &&
                client::service_connect("file_system", &connection) != IPC_RETURN_SUCCESS) {
                return;
            }
            for (const message_type &request : session.requests) {
                client::message_send(connection.output_mailbox_id, request);
                message_type answer{};
                if (session.lockstep && request.message_class != IPC_FILE_SYSTEM_MOUNT &&
                    client::message_receive(connection.input_mailbox_id, &answer,
                                            client::waiting_type::BLOCK) == ORVEX_RETURN_SUCCESS) {
                    outcome.answers.push_back(answer);
                }
            }
            while (session.answers_read) {
                std::optional<message_type> answer =
                    client::message_poll(connection.input_mailbox_id, {.quiet = 100});
                if (!answer) {
                    break;
                }
                outcome.answers.push_back(*answer);
            }
        });
        run_result_type result = kernel.run();
        if (!shown) {
            return outcome;
        }
        for (const trace_entry_type &entry : kernel.trace()) {
            outcome.trace.push_back(kernel.trace_format(entry));
        }
        for (const console_line_type &line : kernel.console()) {
            outcome.console.push_back(std::to_string(line.time) + " " +
                                      std::to_string(line.process) + ":" +
                                      std::to_string(line.thread) + " " + line.text);
        }
        outcome.end = kernel.run_result_format(result);
        return outcome;
    }
};

// The kernel as tests run it, and with the seed's choices and a real
// kernel's teardown, so that the seed's state and the ids freed count too.
const kernel_options_type plain_options{.call_limit = 5'000'000};
const kernel_options_type seeded_options{.explore = true,
                                         .seed = 7,
                                         .call_limit = 5'000'000,
                                         .process_teardown = true,
                                         .id_reuse = true,
                                         .send_full = true,
                                         .time_skew = true};

// And with a poll bound that switches threads many times in a session, so
// that where a restored run switches follows from the counts put back.
constexpr u64 POLL_BOUND = 3;
const kernel_options_type bounded_options{.call_limit = 5'000'000, .poll_bound = POLL_BOUND};

outcome_type fresh_run(const kernel_options_type &options, const session_type &session)
{
    system_type system(options);
    system.boot();
    return system.session_run(session);
}

void expect_same(const outcome_type &restored, const outcome_type &fresh, const char *name)
{
    SCOPED_TRACE(name);
    size_t common = std::min(restored.trace.size(), fresh.trace.size());
    for (size_t index = 0; index < common; index++) {
        ASSERT_EQ(restored.trace[index], fresh.trace[index]) << "call " << index;
    }
    EXPECT_EQ(restored.trace.size(), fresh.trace.size());
    EXPECT_EQ(restored.console, fresh.console);
    EXPECT_EQ(restored.end, fresh.end);
    EXPECT_EQ(restored.answers, fresh.answers);
}

const std::vector<session_type> &sessions()
{
    // Enough calls that the kept trace grows past its first chunks, which a
    // restore must cut back.
    static const std::vector<message_type> many_reads = [] {
        std::vector<message_type> reads(20000, directory_read("/many"));
        reads.insert(reads.begin(), mount());
        return reads;
    }();
    static const std::vector<session_type> table = {
        {"nothing", false, {}, false},
        {"mount and read on a new connection",
         true,
         {mount(), directory_read("/"), unsupported(IPC_FILE_SYSTEM_FILE_OPEN)},
         true},
        {"answers left queued on a new connection",
         true,
         {mount(), directory_read("/a"), unsupported(IPC_FILE_SYSTEM_UNMOUNT)},
         false},
        {"reads before and after a mount",
         true,
         {directory_read("/before"), mount(), directory_read("/after"),
          unsupported(IPC_FILE_SYSTEM_FILE_READ, 2000)},
         true},
        // The opener's connection was mounted before the snapshot: its reads
        // are answered, onto the ended opener's mailbox.
        {"reads on the connection from before",
         false,
         {directory_read("/x"), directory_read("/y")},
         false},
        // A request larger than the area makes coreview free the area it
        // held at the snapshot and take a larger one: a later restore must
        // find the old area at its address, or coreview faults on it.
        {"a large request on the connection from before",
         false,
         {unsupported(IPC_FILE_SYSTEM_FILE_WRITE, RECEIVE_AREA_SIZE + 5000), directory_read("/z")},
         false},
        {"a long session", true, many_reads, true, true},
        {"a large request on a new connection",
         true,
         {mount(), unsupported(IPC_FILE_SYSTEM_FILE_WRITE, RECEIVE_AREA_SIZE * 2),
          directory_read("/big")},
         true},
    };
    return table;
}

class SnapshotRuns : public ::testing::TestWithParam<kernel_options_type>
{
};

size_t long_session_index()
{
    for (size_t index = 0; index < sessions().size(); index++) {
        if (sessions()[index].lockstep) {
            return index;
        }
    }
    return 0;
}

TEST_P(SnapshotRuns, MatchFreshBoots)
{
    std::vector<outcome_type> fresh;
    for (const session_type &session : sessions()) {
        fresh.push_back(fresh_run(GetParam(), session));
    }
    system_type system(GetParam());
    system.boot();
    std::string error;
    ASSERT_TRUE(system.kernel.snapshot_take(&error)) << error;
    // Forwards, backwards and each twice in a row: whatever ran before a
    // restore leaves nothing behind.
    std::vector<size_t> order;
    for (size_t index = 0; index < sessions().size(); index++) {
        order.push_back(index);
    }
    for (size_t index = sessions().size(); index-- > 0;) {
        order.push_back(index);
        order.push_back(index);
    }
    for (size_t index : order) {
        ASSERT_TRUE(system.kernel.snapshot_restore());
        expect_same(system.session_run(sessions()[index]), fresh[index], sessions()[index].name);
    }
}

INSTANTIATE_TEST_SUITE_P(Snapshot, SnapshotRuns,
                         ::testing::Values(plain_options, seeded_options, bounded_options),
                         [](const ::testing::TestParamInfo<kernel_options_type> &info) {
                             return info.param.explore                    ? "Seeded"
                                    : info.param.poll_bound == POLL_BOUND ? "Bounded"
                                                                          : "Plain";
                         });

// A snapshot taken after a long history keeps all of it: a run from its
// restore is the run that followed the snapshot, call for call.
TEST(Snapshot, KeepsALongHistory)
{
    system_type system(plain_options);
    system.boot();
    const session_type &long_session = sessions()[long_session_index()];
    system.session_run(long_session, false);
    std::string error;
    ASSERT_TRUE(system.kernel.snapshot_take(&error)) << error;
    const session_type &after = sessions()[1];
    outcome_type first = system.session_run(after);
    ASSERT_GT(first.trace.size(), 65536u);
    ASSERT_TRUE(system.kernel.snapshot_restore());
    expect_same(system.session_run(after), first, after.name);
}

// The runs compared above are real runs of the server: a new connection gets
// every answer it is owed.
TEST(Snapshot, RestoredSystemServesItsClients)
{
    system_type system(plain_options);
    system.boot();
    std::string error;
    ASSERT_TRUE(system.kernel.snapshot_take(&error)) << error;
    for (const session_type &session : sessions()) {
        if (!session.new_connection || !session.answers_read) {
            continue;
        }
        SCOPED_TRACE(session.name);
        std::vector<coreview_model::request_type> requests;
        for (const message_type &request : session.requests) {
            requests.push_back({request.protocol, request.message_class, request.data});
        }
        std::vector<message_type> owed;
        for (const coreview_model::answer_type &answer : coreview_model::answers_owed(requests)) {
            owed.push_back({answer.protocol, answer.message_class, answer.data});
        }
        ASSERT_TRUE(system.kernel.snapshot_restore());
        outcome_type outcome = system.session_run(session);
        EXPECT_FALSE(owed.empty());
        EXPECT_EQ(outcome.answers, owed);
    }
}

// Answers on the ended opener's mailbox pile up in one run and are gone
// after the next restore.
TEST(Snapshot, RestoreEmptiesWhatWasQueuedSince)
{
    system_type system(plain_options);
    system.boot();
    std::string error;
    ASSERT_TRUE(system.kernel.snapshot_take(&error)) << error;
    mailbox_id_type answers = system.opened.input_mailbox_id;
    s64 queued = system.kernel.mailbox_queued(answers);
    session_type reads{"reads", false, {directory_read("/1"), directory_read("/2")}, false};
    system.session_run(reads);
    EXPECT_EQ(system.kernel.mailbox_queued(answers), queued + 2);
    u64 calls = system.kernel.calls();
    ASSERT_TRUE(system.kernel.snapshot_restore());
    EXPECT_EQ(system.kernel.mailbox_queued(answers), queued);
    EXPECT_LT(system.kernel.calls(), calls);
    system.session_run(reads);
    EXPECT_EQ(system.kernel.mailbox_queued(answers), queued + 2);
}

// The memory probe prints the text at an address it is given. Its image's
// global text and its page's text are overwritten from the host after the
// snapshot: a restore gives both back.
struct probe_answer_type {
    return_type result;
    u32 global;
    u32 stack;
    u32 page;
};

// Asks the probe registered as `service` about `word`, from a process of
// its own, and returns its answer; `answer` holds what an unanswered question
// leaves.
template <typename answer_type>
answer_type probe_request(kernel_type &kernel, const char *service, u32 word, answer_type answer)
{
    kernel.process_start("asker", [&] {
        mailbox_id_type probe = client::service_find(service);
        mailbox_id_type reply = 0;
        system_call_mailbox_create(&reply, 256);
        u32 request[2] = {word, reply};
        message_parameter_type message{0, 0, sizeof(request), TRUE, request};
        system_call_mailbox_send(probe, &message);
        message_parameter_type received{0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, &answer};
        system_call_mailbox_receive(reply, &received);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::IDLE);
    return answer;
}

probe_answer_type probe_ask(kernel_type &kernel, u32 address)
{
    return probe_request(kernel, "memory_probe", address, probe_answer_type{});
}

std::string console_last(const kernel_type &kernel)
{
    return kernel.console().empty() ? "" : kernel.console().back().text;
}

TEST(Snapshot, RestoresTheImagesWritableBytesAndPages)
{
    kernel_type kernel;
    ASSERT_NE(kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/memory_probe.so"), 0u);
    probe_answer_type addresses = probe_ask(kernel, 0);
    ASSERT_NE(addresses.page, 0u);
    std::string error;
    ASSERT_TRUE(kernel.snapshot_take(&error)) << error;
    struct case_type {
        const char *name;
        u32 address;
        const char *text; // as the probe wrote it
    };
    const case_type cases[] = {{"the image's global", addresses.global, "global"},
                               {"the probe's page", addresses.page, "p"}};
    for (const case_type &test : cases) {
        SCOPED_TRACE(test.name);
        char *text = reinterpret_cast<char *>(static_cast<uintptr_t>(test.address));
        std::strcpy(text, "host");
        EXPECT_EQ(probe_ask(kernel, test.address).result, ORVEX_RETURN_SUCCESS);
        EXPECT_EQ(console_last(kernel), "host");
        ASSERT_TRUE(kernel.snapshot_restore());
        EXPECT_EQ(probe_ask(kernel, test.address).result, ORVEX_RETURN_SUCCESS);
        EXPECT_EQ(console_last(kernel), test.text);
    }
}

// Whether a host peer may name any address follows from whether a process
// runs an image, which a restore puts back too: a peer started after one may
// not name the probe's memory, even when as many processes have started since
// as there were, running no image, before the restore.
TEST(Snapshot, APeerStartedAfterARestoreMayNotNameAnImagesMemory)
{
    kernel_type kernel;
    std::string error;
    ASSERT_TRUE(kernel.snapshot_take(&error)) << error;
    for (const char *name : {"first peer", "second peer"}) {
        kernel.process_start(name, [] {
            EXPECT_EQ(system_call_debug_print_simple("a peer's own text"), ORVEX_RETURN_SUCCESS);
        });
    }
    ASSERT_EQ(kernel.run().end, run_end_type::FINISHED);
    ASSERT_TRUE(kernel.snapshot_restore());
    ASSERT_NE(kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/memory_probe.so"), 0u);
    return_type named = ORVEX_RETURN_SUCCESS;
    kernel.process_start("asker", [&] {
        mailbox_id_type probe = client::service_find("memory_probe");
        mailbox_id_type reply = 0;
        system_call_mailbox_create(&reply, 256);
        u32 request[2] = {0, reply};
        message_parameter_type message{0, 0, sizeof(request), TRUE, request};
        system_call_mailbox_send(probe, &message);
        probe_answer_type answer{};
        message = {0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, &answer};
        ASSERT_EQ(system_call_mailbox_receive(reply, &message), ORVEX_RETURN_SUCCESS);
        named = system_call_debug_print_simple(
            reinterpret_cast<const char *>(static_cast<uintptr_t>(answer.global)));
    });
    EXPECT_EQ(kernel.run().end, run_end_type::IDLE);
    EXPECT_EQ(named, ORVEX_RETURN_INVALID_ARGUMENT);
}

// The probe ends after the snapshot, which would free its stack region for
// the next family; after a restore it answers from its own stack again, and
// the region is the probe's still, not a peer's.
TEST(Snapshot, RestoresAProgramThatEndedSince)
{
    kernel_type kernel;
    ASSERT_NE(kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/memory_probe.so"), 0u);
    probe_answer_type addresses = probe_ask(kernel, 0);
    std::string error;
    ASSERT_TRUE(kernel.snapshot_take(&error)) << error;
    kernel.process_start("ender", [] {
        u32 request[2] = {0, 0}; // no reply mailbox: the probe ends
        message_parameter_type message{0, 0, sizeof(request), TRUE, request};
        system_call_mailbox_send(client::service_find("memory_probe"), &message);
    });
    ASSERT_EQ(kernel.run().end, run_end_type::FINISHED);
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(kernel.snapshot_restore());
        probe_answer_type again = probe_ask(kernel, addresses.stack);
        EXPECT_EQ(again.result, ORVEX_RETURN_SUCCESS);
        EXPECT_EQ(again.stack, addresses.stack);
        EXPECT_EQ(console_last(kernel), "stack");
        // The probe's stack is an image's, which a peer may not name.
        return_type named = ORVEX_RETURN_SUCCESS;
        kernel.process_start("namer", [&] {
            named = system_call_debug_print_simple(
                reinterpret_cast<const char *>(static_cast<uintptr_t>(addresses.stack)));
        });
        kernel.run();
        EXPECT_EQ(named, ORVEX_RETURN_INVALID_ARGUMENT);
    }
}

// The page probe is given pages, tells how many of their bytes were not
// zero and fills them.
struct page_answer_type {
    return_type result;
    u32 dirty_bytes;
};

page_answer_type pages_ask(kernel_type &kernel, u32 pages)
{
    return probe_request(kernel, "page_probe", pages,
                         page_answer_type{ORVEX_RETURN_INVALID_ARGUMENT, 0});
}

// Pages allocated since the snapshot, which a restore takes back, are handed
// out again as fresh pages come: zeroed, whatever was written in them.
TEST(Snapshot, PagesHandedOutAgainComeZeroed)
{
    kernel_type kernel;
    ASSERT_NE(kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/page_probe.so"), 0u);
    ASSERT_EQ(kernel.run().end, run_end_type::IDLE);
    std::string error;
    ASSERT_TRUE(kernel.snapshot_take(&error)) << error;
    for (u32 pages : {4u, 4u, 1u, 4u, 1u}) {
        SCOPED_TRACE(pages);
        ASSERT_TRUE(kernel.snapshot_restore());
        page_answer_type answer = pages_ask(kernel, pages);
        EXPECT_EQ(answer.result, ORVEX_RETURN_SUCCESS);
        EXPECT_EQ(answer.dirty_bytes, 0u);
    }
}

// Every line of the console and the trace, and how the run ended.
std::vector<std::string> run_shown(kernel_type &kernel)
{
    run_result_type result = kernel.run();
    std::vector<std::string> shown;
    for (const console_line_type &line : kernel.console()) {
        shown.push_back(std::to_string(line.time) + " " + line.text);
    }
    for (const trace_entry_type &entry : kernel.trace()) {
        shown.push_back(kernel.trace_format(entry));
    }
    shown.push_back(kernel.run_result_format(result));
    return shown;
}

// A run stopped while the demo's threads sleep, taken as a snapshot, goes on
// from its restore as it went on the first time: the sleepers wake at their
// times.
TEST(Snapshot, ContinuesARunStoppedWhileThreadsSleep)
{
    kernel_type kernel;
    ASSERT_NE(kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/demo.so"), 0u);
    run_result_type stopped = kernel.run([&] { return kernel.console().size() >= 4; });
    ASSERT_EQ(stopped.end, run_end_type::CONDITION);
    bool sleeping = std::any_of(stopped.blocked.begin(), stopped.blocked.end(),
                                [](const blocked_thread_type &thread) {
                                    return thread.waiting_for.rfind("sleep until", 0) == 0;
                                });
    ASSERT_TRUE(sleeping) << kernel.run_result_format(stopped);
    std::string error;
    ASSERT_TRUE(kernel.snapshot_take(&error)) << error;
    std::vector<std::string> first = run_shown(kernel);
    ASSERT_TRUE(kernel.snapshot_restore());
    EXPECT_EQ(run_shown(kernel), first);
}

TEST(Snapshot, RefusedWhileAHostPeerLivesOrAnExactImageRuns)
{
    struct case_type {
        const char *name;
        void (*start)(kernel_type &kernel);
        const char *reason;
    };
    const case_type cases[] = {
        {"a peer waiting for a message",
         [](kernel_type &kernel) {
             kernel.process_start("waiting", [] {
                 mailbox_id_type mailbox = 0;
                 system_call_mailbox_create(&mailbox, 64);
                 client::message_type message{};
                 client::message_receive(mailbox, &message, client::waiting_type::BLOCK);
             });
         },
         "host peer has a thread alive"},
        {"an exact image",
         [](kernel_type &kernel) {
             kernel.process_start_image(ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf");
         },
         "exact image"},
    };
    for (const case_type &test : cases) {
        SCOPED_TRACE(test.name);
        kernel_type kernel;
        test.start(kernel);
        kernel.run();
        std::string error;
        EXPECT_FALSE(kernel.snapshot_take(&error));
        EXPECT_NE(error.find(test.reason), std::string::npos) << error;
        EXPECT_FALSE(kernel.snapshot_restore());
    }
}

TEST(Snapshot, RefusedDuringARun)
{
    kernel_type kernel;
    std::string error;
    bool taken = true;
    bool restored = true;
    kernel.process_start("taker", [&] {
        taken = kernel.snapshot_take(&error);
        restored = kernel.snapshot_restore();
    });
    kernel.run();
    EXPECT_FALSE(taken);
    EXPECT_FALSE(restored);
    EXPECT_NE(error.find("between runs"), std::string::npos) << error;
}

} // namespace
