// The coreview server on the hosted kernel, driven by real client processes:
// start-up and its two failures, the requests of one connection, several
// connections, the service mailbox's own answers, and the failures the server
// lives through (refused threads and mailboxes, spells without memory, a lost
// service mailbox).
#include <client/client.h>
#include <kernel/kernel.h>
#include <run/file_system_session.h>

#include <file/file.h>
#include <ipc/ipc.h>
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

constexpr const char *LOG_IMAGE = ORVEX_IMAGE_DIRECTORY "/log.so";
constexpr const char *COREVIEW_IMAGE = ORVEX_IMAGE_DIRECTORY "/coreview.so";
// Console lines of the log service, one per record: "[class] URGENCY: message".
constexpr const char *SERVICE_EMERGENCY =
    "[coreview] EMERGENCY: Couldn't create a file system service.";
constexpr const char *WAIT_EMERGENCY = "[coreview] EMERGENCY: Couldn't wait for connections on the "
                                       "file system service; no more connections are accepted.";
constexpr const char *THREAD_ERROR =
    "[coreview] ERROR: Couldn't create a thread for a connection; the client was refused.";
constexpr u32 ANSWER_WAIT = 1000; // virtual milliseconds a client waits for an answer
constexpr u32 POLL_STEP = 10;
constexpr u32 MEMORY_PAUSE_LONGEST = 1000; // the longest pause of a thread refused memory
constexpr u32 RECEIVE_AREA_SIZE = 16384;
constexpr u32 READ_SIZE = sizeof(file_directory_entry_read_type);

u32 pages_of(u32 bytes)
{
    return (bytes + ORVEX_PAGE_SIZE - 1) / ORVEX_PAGE_SIZE;
}

using client::message_type;

// The next message on `mailbox`, if one comes within `wait` virtual
// milliseconds. Polls, so that a missing answer cannot hang the client.
std::optional<message_type> message_poll(mailbox_id_type mailbox, u32 wait)
{
    return client::message_poll(mailbox, {.quiet = wait});
}

void message_send(mailbox_id_type mailbox, u32 protocol, u32 message_class,
                  std::vector<u8> data = {})
{
    EXPECT_EQ(client::message_send(mailbox, {protocol, message_class, std::move(data)}),
              ORVEX_RETURN_SUCCESS);
}

mailbox_id_type service_mailbox_resolve()
{
    return client::service_find("file_system");
}

// A client of the file-system service, used on a peer's thread.
struct client_type {
    ipc_structure_type ipc_structure{};
    mailbox_id_type service_mailbox = 0;

    return_type connect()
    {
        return client::service_connect("file_system", &ipc_structure, &service_mailbox);
    }

    void send(u32 message_class, std::vector<u8> data = {}, u32 protocol = IPC_PROTOCOL_FILE_SYSTEM)
    {
        message_send(ipc_structure.output_mailbox_id, protocol, message_class, std::move(data));
    }

    std::optional<message_type> answer(u32 wait = ANSWER_WAIT)
    {
        return message_poll(ipc_structure.input_mailbox_id, wait);
    }
};

struct directory_read_type {
    std::string path;
    u32 start_entry;
    bool_type end_reached;
    u32 entries;
};

std::vector<u8> directory_read_bytes(const directory_read_type &read, u32 size = READ_SIZE)
{
    return client::directory_read_bytes(read.path, read.start_entry, read.end_reached, read.entries,
                                        size);
}

// Checks that `answer` is the directory read `read` sent back with no
// entries: the fixed part only, under the request's class.
void expect_directory_answer(const std::optional<message_type> &answer,
                             const directory_read_type &read)
{
    ASSERT_TRUE(answer.has_value()) << "no answer to a directory read of " << read.path;
    EXPECT_EQ(answer->protocol, IPC_PROTOCOL_FILE_SYSTEM);
    EXPECT_EQ(answer->message_class, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ);
    ASSERT_EQ(answer->data.size(), READ_SIZE);
    directory_read_type expected = read;
    expected.entries = 0;
    EXPECT_EQ(answer->data, directory_read_bytes(expected));
}

void expect_unsupported_answer(const std::optional<message_type> &answer, u32 protocol,
                               u32 message_class)
{
    ASSERT_TRUE(answer.has_value()) << "no answer to class 0x" << std::hex << message_class;
    EXPECT_EQ(answer->protocol, protocol);
    EXPECT_EQ(answer->message_class, message_class);
    return_type code = -1;
    ASSERT_EQ(answer->data.size(), sizeof(code));
    std::memcpy(&code, answer->data.data(), sizeof(code));
    EXPECT_EQ(code, IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED);
}

// A client that connects now is answered: the server still takes connections
// and serves them.
void expect_a_new_client_served()
{
    client_type later;
    ASSERT_EQ(later.connect(), IPC_RETURN_SUCCESS);
    later.send(IPC_FILE_SYSTEM_FILE_OPEN);
    expect_unsupported_answer(later.answer(), IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_OPEN);
}

// Boots the log service and coreview as the child of a parent process that
// waits for its release; clients are peers started afterwards.
class Coreview : public ::testing::Test
{
  protected:
    // A thread that never blocks ends the run at the limit instead of hanging
    // the test.
    kernel_type kernel{kernel_options_type{.call_limit = 5'000'000}};
    process_id_type log_process = 0;
    process_id_type parent_process = 0;
    process_id_type coreview_process = 0;
    std::optional<bool> parent_released;
    std::string coreview_image = COREVIEW_IMAGE;

    void start(bool with_log = true)
    {
        if (with_log) {
            log_process = kernel.process_start_image(LOG_IMAGE);
            ASSERT_NE(log_process, 0u);
        }
        parent_process = kernel.process_start("parent", [this] {
            parent_released = kernel_type::current()->child_wait(coreview_process);
        });
        coreview_process = kernel.process_start_image(coreview_image, parent_process);
        ASSERT_NE(coreview_process, 0u);
    }

    run_result_type run()
    {
        run_result_type result = kernel.run();
        EXPECT_NE(result.end, run_end_type::CALL_LIMIT) << kernel.run_result_format(result);
        return result;
    }

    void boot()
    {
        start();
        run();
        ASSERT_EQ(parent_released, true);
    }

    process_id_type client_start(std::function<void(client_type &)> steps)
    {
        return kernel.process_start("client", [steps] {
            client_type client;
            steps(client);
        });
    }

    // A client that connects, then goes through `steps`.
    process_id_type connected_client_start(std::function<void(client_type &)> steps)
    {
        return client_start([steps](client_type &client) {
            ASSERT_EQ(client.connect(), IPC_RETURN_SUCCESS);
            steps(client);
        });
    }

    // Makes the next `number` call of coreview answer `result`.
    void coreview_fault(u32 number, s32 result)
    {
        kernel.fault_add({number, coreview_process, 1, false, result});
    }

    std::vector<trace_entry_type> calls(process_id_type process, u32 number = 0) const
    {
        return client::trace_select(kernel, {.process = process, .number = number});
    }

    std::vector<trace_entry_type> thread_calls(thread_id_type thread, u32 number = 0) const
    {
        return client::trace_select(kernel, {.thread = thread, .number = number});
    }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> found;
        for (const console_line_type &line : kernel.console()) {
            if (line.process == log_process) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    std::vector<thread_information_type> coreview_threads() const
    {
        return kernel.process_information(coreview_process).threads;
    }

    // The threads of coreview alive now, by name.
    std::vector<std::string> coreview_threads_alive() const
    {
        std::vector<std::string> names;
        for (const thread_information_type &thread : coreview_threads()) {
            if (thread.alive) {
                names.push_back(thread.name);
            }
        }
        return names;
    }

    u64 coreview_pages() const
    {
        return kernel.process_information(coreview_process).pages;
    }

    // A start that fails leaves the parent waiting, registers nothing, and
    // ends coreview's only thread through the start-up routine.
    void expect_not_started()
    {
        process_information_type information = kernel.process_information(coreview_process);
        EXPECT_EQ(information.parent_unblocks, 0u);
        EXPECT_EQ(parent_released, false);
        EXPECT_EQ(information.process_names, std::vector<std::string>{"coreview"});
        EXPECT_EQ(information.thread_names, std::vector<std::string>{"Initialising"});
        ASSERT_EQ(information.threads.size(), 1u);
        EXPECT_FALSE(information.threads[0].alive);

        std::vector<trace_entry_type> own = calls(coreview_process);
        ASSERT_GE(own.size(), 2u);
        EXPECT_EQ(own[own.size() - 2].number, SYSTEM_CALL_COREVIEW_ENTRY_READ);
        const trace_entry_type &last = own.back();
        EXPECT_EQ(last.number, SYSTEM_CALL_THREAD_CONTROL);
        EXPECT_EQ(last.argument[0], information.threads[0].thread);
        EXPECT_EQ(last.argument[1], THREAD_TERMINATE);

        std::optional<mailbox_id_type> service;
        kernel.process_start("lookup", [&] { service = service_mailbox_resolve(); });
        run();
        EXPECT_EQ(service, 0u) << "\"file_system\" is registered";
    }
};

TEST_F(Coreview, StartNamesRegistersAndReleasesTheParentOnceBeforeTheFirstWait)
{
    start();
    run_result_type booted = run();
    ASSERT_EQ(parent_released, true);
    process_information_type information = kernel.process_information(coreview_process);
    EXPECT_EQ(information.process_names, std::vector<std::string>{"coreview"});
    EXPECT_EQ(information.thread_names,
              (std::vector<std::string>{"Initialising", "Service handler"}));
    EXPECT_EQ(information.parent_unblocks, 1u);

    // The log connection first, then the service, the release and the new
    // name.
    std::vector<trace_entry_type> own = calls(coreview_process);
    auto first = [&](u32 number, const std::string &text) -> u64 {
        for (const trace_entry_type &entry : own) {
            if (entry.number == number && entry.text == text &&
                entry.result == ORVEX_RETURN_SUCCESS) {
                return entry.sequence;
            }
        }
        return 0;
    };
    const u64 log_lookup = first(SYSTEM_CALL_SERVICE_GET, "log");
    const u64 registration = first(SYSTEM_CALL_SERVICE_CREATE, "file_system");
    const u64 release = first(SYSTEM_CALL_PROCESS_PARENT_UNBLOCK, "");
    const u64 renaming = first(SYSTEM_CALL_THREAD_NAME_SET, "Service handler");
    EXPECT_EQ(information.parent_unblock_sequence, release);
    EXPECT_LT(0u, log_lookup);
    EXPECT_LT(log_lookup, registration);
    EXPECT_LT(registration, release);
    EXPECT_LT(release, renaming);

    // The first wait is the receive the dispatcher is blocked in now: none
    // was made before the release.
    for (const trace_entry_type &entry : own) {
        if (entry.sequence > registration) {
            EXPECT_NE(entry.number, SYSTEM_CALL_MAILBOX_RECEIVE) << kernel.trace_format(entry);
        }
    }
    mailbox_id_type service = 0;
    kernel.process_start("lookup", [&] { service = service_mailbox_resolve(); });
    run();
    ASSERT_NE(service, 0u);
    auto dispatcher = std::find_if(booted.blocked.begin(), booted.blocked.end(), [&](auto &thread) {
        return thread.process == coreview_process;
    });
    ASSERT_NE(dispatcher, booted.blocked.end());
    EXPECT_EQ(dispatcher->thread_name, "Service handler");
    EXPECT_EQ(dispatcher->waiting_for, "a message in mailbox " + std::to_string(service));

    // Connections do not release the parent again.
    connected_client_start([](client_type &) {});
    run();
    EXPECT_EQ(kernel.process_information(coreview_process).parent_unblocks, 1u);
}

TEST_F(Coreview, WithoutALogServiceNothingIsRegisteredOrLogged)
{
    start(false);
    run();
    expect_not_started();
    EXPECT_TRUE(calls(coreview_process, SYSTEM_CALL_SERVICE_CREATE).empty());
    EXPECT_TRUE(calls(coreview_process, SYSTEM_CALL_MAILBOX_SEND).empty());
}

TEST_F(Coreview, RegistrationRefusedForWantOfMemoryIsLoggedAndTheParentNotReleased)
{
    start();
    coreview_fault(SYSTEM_CALL_SERVICE_CREATE, ORVEX_RETURN_OUT_OF_MEMORY);
    run();
    expect_not_started();
    EXPECT_EQ(log_lines(), std::vector<std::string>{SERVICE_EMERGENCY});
    // Beyond the log connection's request, the log record is all that was
    // sent.
    std::vector<trace_entry_type> sends = calls(coreview_process, SYSTEM_CALL_MAILBOX_SEND);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_NE(sends[1].text.find("class 0xC0000"), std::string::npos) << sends[1].text;
}

TEST_F(Coreview, DirectoryReadsAreAnsweredOnlyOnceMounted)
{
    boot();
    const directory_read_type read{"/some/directory", 3, TRUE, 77};
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        EXPECT_FALSE(client.answer()) << "answered before a mount";

        client.send(IPC_FILE_SYSTEM_MOUNT);
        EXPECT_FALSE(client.answer()) << "a mount is answered";
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        expect_directory_answer(client.answer(), read);

        client.send(IPC_FILE_SYSTEM_MOUNT);
        EXPECT_FALSE(client.answer()) << "a second mount is answered";
        const directory_read_type other{"/", 0, FALSE, 0};
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(other));
        expect_directory_answer(client.answer(), other);

        // Unmounting is not supported, and leaves the connection mounted.
        client.send(IPC_FILE_SYSTEM_UNMOUNT);
        expect_unsupported_answer(client.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                  IPC_FILE_SYSTEM_UNMOUNT);
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        expect_directory_answer(client.answer(), read);
        EXPECT_FALSE(client.answer());
    });
    run();
}

TEST_F(Coreview, OtherClassesAreAnsweredUnsupportedUnderTheirOwnClass)
{
    struct case_type {
        u32 protocol;
        u32 message_class;
        u32 length;
    };
    const case_type cases[] = {
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_RETURN_VALUE, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_OPEN, 12},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_CLOSE, 4},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_SEEK, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_READ, 8},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_WRITE, 100},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_ACL_READ, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_ACL_WRITE, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_UNMOUNT, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, 0x9FFFF, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, 0xA000C, 4},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_GENERAL_ECHO_REQUEST, 4},
        {IPC_PROTOCOL_FILE_SYSTEM, IPC_LOG_PRINT, 0},
        {IPC_PROTOCOL_FILE_SYSTEM, MESSAGE_CLASS_NONE, 0},
        // The protocol of the request comes back too, whatever it is.
        {IPC_PROTOCOL_GENERAL, IPC_FILE_SYSTEM_FILE_OPEN, 0},
        {IPC_PROTOCOL_LOG, 0xA000C, 0},
    };
    boot();
    connected_client_start([&](client_type &client) {
        for (const case_type &row : cases) {
            SCOPED_TRACE(testing::Message() << "protocol " << row.protocol << ", class 0x"
                                            << std::hex << row.message_class);
            client.send(row.message_class, std::vector<u8>(row.length, 0xA5), row.protocol);
            expect_unsupported_answer(client.answer(), row.protocol, row.message_class);
        }
        EXPECT_FALSE(client.answer());
    });
    run();
}

TEST_F(Coreview, FileInformationRequestsGetNoAnswer)
{
    boot();
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_FILE_GET_INFO);
        EXPECT_FALSE(client.answer()) << "answered before a mount";
        client.send(IPC_FILE_SYSTEM_MOUNT);
        client.send(IPC_FILE_SYSTEM_FILE_GET_INFO, std::vector<u8>(64, 'x'));
        EXPECT_FALSE(client.answer()) << "answered after a mount";
        // The connection is still served.
        client.send(IPC_FILE_SYSTEM_FILE_OPEN);
        expect_unsupported_answer(client.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                  IPC_FILE_SYSTEM_FILE_OPEN);
    });
    run();
}

// A short read names only part of the record; the rest of the answer is
// zero, whatever longer requests left in the server's area before.
TEST_F(Coreview, ShortDirectoryReadsAreAnsweredWholeWithTheUnsentPartZero)
{
    const directory_read_type full{std::string(FILE_PATH_NAME_SIZE - 1, 'p'), 0xFFFFFFFF, TRUE,
                                   0xFFFFFFFF};
    const u32 lengths[] = {0, 3, 1023, 1024, 1030, 1035};
    boot();
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_MOUNT);
        for (u32 length : lengths) {
            SCOPED_TRACE(testing::Message() << "a read of " << length << " bytes");
            client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(full));
            expect_directory_answer(client.answer(), full);

            const directory_read_type short_read{"/a", 5, TRUE, 9};
            std::vector<u8> sent = directory_read_bytes(short_read, length);
            client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, sent);
            std::optional<message_type> answer = client.answer();
            ASSERT_TRUE(answer.has_value());
            std::vector<u8> expected = sent;
            expected.resize(READ_SIZE, 0);
            std::memset(expected.data() + offsetof(file_directory_entry_read_type, entries), 0,
                        sizeof(u32));
            EXPECT_EQ(answer->data, expected);
        }
    });
    run();
}

// The server's area grows to the largest request so far and no further: a
// request that fits the area needs no second receive, and an area that a
// larger one replaced is given back.
TEST_F(Coreview, LargerRequestsAreReceivedWholeAndTheirAreaKeptInPlaceOfTheOld)
{
    struct case_type {
        u32 length;
        u32 area; // the area the server should hold afterwards
        u32 too_large_receives;
    };
    const case_type cases[] = {
        {RECEIVE_AREA_SIZE, RECEIVE_AREA_SIZE, 0},
        {RECEIVE_AREA_SIZE + 1, RECEIVE_AREA_SIZE + 1, 1},
        {20000, 20000, 2},
        {20000, 20000, 2},
        {1036, 20000, 2},
        {50000, 50000, 3},
        {30000, 50000, 3},
    };
    boot();
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_MOUNT);
        EXPECT_FALSE(client.answer());
        const u64 pages = coreview_pages();
        for (const case_type &row : cases) {
            SCOPED_TRACE(testing::Message() << "a read of " << row.length << " bytes");
            const directory_read_type read{"/large", row.length, FALSE, 1};
            client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                        directory_read_bytes(read, row.length));
            expect_directory_answer(client.answer(), read);

            std::vector<u8> unsupported(row.length, 0x5A);
            client.send(IPC_FILE_SYSTEM_FILE_WRITE, unsupported);
            expect_unsupported_answer(client.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                      IPC_FILE_SYSTEM_FILE_WRITE);

            u32 too_large = 0;
            for (const trace_entry_type &entry :
                 calls(coreview_process, SYSTEM_CALL_MAILBOX_RECEIVE)) {
                too_large += entry.result == ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE;
            }
            EXPECT_EQ(too_large, row.too_large_receives);
            EXPECT_EQ(coreview_pages(), pages + pages_of(row.area) - pages_of(RECEIVE_AREA_SIZE));
        }
    });
    run();
}

// The pauses of a thread that memory is refused `tries` times in a row.
std::vector<u32> memory_pauses(u32 tries)
{
    std::vector<u32> pauses;
    for (u32 pause = 10; pauses.size() < tries; pause = std::min(2 * pause, 1000u)) {
        pauses.push_back(pause);
    }
    return pauses;
}

// Memory refused for a while at each place coreview needs it. The thread
// that needs it tries again after 10, 20, 40 ... ms, at most a second, logs
// the spell once as it starts and once as it ends, and then gives every
// answer it owes; nothing else is sent, nothing is closed, and a later client
// is served as usual.
struct memory_spell_case_type {
    const char *what;
    const char *start_line;
    const char *end_line;
    // Refuses memory at the right moment and checks what the client is owed.
    std::function<void(client_type &, std::function<void()> refuse)> steps;
};

constexpr u32 SPELL_TRIES = 12;
constexpr u32 SPELL_WAIT = 10 * ANSWER_WAIT; // longer than the twelve pauses

void PrintTo(const memory_spell_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class CoreviewMemorySpell : public Coreview,
                            public testing::WithParamInterface<memory_spell_case_type>
{
  public:
    // Refuses coreview's next SPELL_TRIES page allocations.
    void refuse()
    {
        for (u64 nth = 1; nth <= SPELL_TRIES; nth++) {
            kernel.fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, coreview_process, nth, false,
                              ORVEX_RETURN_OUT_OF_MEMORY});
        }
    }
};

TEST_P(CoreviewMemorySpell, IsWaitedOutWithDoublingPausesAndLoggedOnce)
{
    const memory_spell_case_type &row = GetParam();
    start();
    if (row.steps == nullptr) {
        refuse(); // the dispatcher's own area, before it first waits
    }
    run();
    ASSERT_EQ(parent_released, true);
    connected_client_start([&](client_type &client) {
        if (row.steps != nullptr) {
            row.steps(client, [this] { refuse(); });
        }
        const directory_read_type read{"/after", 0, FALSE, 0};
        client.send(IPC_FILE_SYSTEM_MOUNT);
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        expect_directory_answer(client.answer(), read);

        expect_a_new_client_served();
    });
    run();

    std::vector<trace_entry_type> refused;
    for (const trace_entry_type &entry : calls(coreview_process, SYSTEM_CALL_MEMORY_ALLOCATE)) {
        if (entry.injected) {
            refused.push_back(entry);
        }
    }
    ASSERT_EQ(refused.size(), SPELL_TRIES);
    const thread_id_type thread = refused[0].thread;
    std::vector<u32> pauses;
    for (const trace_entry_type &entry : thread_calls(thread, SYSTEM_CALL_THREAD_CONTROL)) {
        EXPECT_EQ(entry.thread, thread);
        if (entry.argument[1] == THREAD_SLEEP) {
            pauses.push_back(entry.argument[2]);
        }
    }
    EXPECT_EQ(pauses, memory_pauses(SPELL_TRIES));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{row.start_line, row.end_line}));
    for (const trace_entry_type &entry : calls(coreview_process, SYSTEM_CALL_MAILBOX_SEND)) {
        EXPECT_EQ(entry.text.find("class 0x7,"), std::string::npos) << "a connection was closed";
    }
}

constexpr const char *WAIT_SPELL =
    "[coreview] WARNING: Out of memory while waiting for connections; trying again.";
constexpr const char *WAIT_SPELL_END =
    "[coreview] INFORMATIVE: Memory is back; waiting for connections again.";
constexpr const char *CONNECTION_SPELL =
    "[coreview] WARNING: Out of memory to receive a request on a connection; trying again.";
constexpr const char *CONNECTION_SPELL_END =
    "[coreview] INFORMATIVE: Memory is back; a connection receives its requests again.";

INSTANTIATE_TEST_SUITE_P(
    Coreview, CoreviewMemorySpell,
    testing::Values(
        memory_spell_case_type{"DispatchersArea", WAIT_SPELL, WAIT_SPELL_END, nullptr},
        memory_spell_case_type{"ConnectionsArea", CONNECTION_SPELL, CONNECTION_SPELL_END,
                               [](client_type &, std::function<void()> refuse) {
                                   refuse();
                                   client_type waiting;
                                   ASSERT_EQ(waiting.connect(), IPC_RETURN_SUCCESS);
                                   waiting.send(IPC_FILE_SYSTEM_FILE_READ);
                                   expect_unsupported_answer(waiting.answer(),
                                                             IPC_PROTOCOL_FILE_SYSTEM,
                                                             IPC_FILE_SYSTEM_FILE_READ);
                               }},
        // The spell ends when the area comes, whether or not the client
        // ever sends a request.
        memory_spell_case_type{"ConnectionsAreaOfASilentClient", CONNECTION_SPELL,
                               CONNECTION_SPELL_END,
                               [](client_type &, std::function<void()> refuse) {
                                   refuse();
                                   client_type silent;
                                   ASSERT_EQ(silent.connect(), IPC_RETURN_SUCCESS);
                               }},
        memory_spell_case_type{
            "LargerRequest", CONNECTION_SPELL, CONNECTION_SPELL_END,
            [](client_type &client, std::function<void()> refuse) {
                refuse();
                client.send(IPC_FILE_SYSTEM_FILE_WRITE, std::vector<u8>(RECEIVE_AREA_SIZE + 1, 1));
                client.send(IPC_FILE_SYSTEM_FILE_SEEK);
                expect_unsupported_answer(client.answer(SPELL_WAIT), IPC_PROTOCOL_FILE_SYSTEM,
                                          IPC_FILE_SYSTEM_FILE_WRITE);
                expect_unsupported_answer(client.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                          IPC_FILE_SYSTEM_FILE_SEEK);
            }},
        // A message larger than the dispatcher's area, at the head of the
        // service mailbox, is taken as soon as memory comes; what queued
        // behind it is answered next.
        memory_spell_case_type{"LargeServiceMessage", WAIT_SPELL, WAIT_SPELL_END,
                               [](client_type &client, std::function<void()> refuse) {
                                   refuse();
                                   mailbox_id_type own = client.ipc_structure.input_mailbox_id;
                                   std::vector<u8> echo(5000, 0xEE);
                                   std::memcpy(echo.data(), &own, sizeof own);
                                   message_send(client.service_mailbox, IPC_PROTOCOL_GENERAL,
                                                IPC_GENERAL_ECHO_REQUEST, echo);
                                   message_send(
                                       client.service_mailbox, IPC_PROTOCOL_GENERAL,
                                       IPC_GENERAL_IDENTIFY_REQUEST,
                                       std::vector<u8>(echo.begin(), echo.begin() + sizeof own));
                                   std::optional<message_type> answer = client.answer(SPELL_WAIT);
                                   ASSERT_TRUE(answer.has_value());
                                   EXPECT_EQ(answer->message_class, IPC_GENERAL_ECHO_REPLY);
                                   answer = client.answer();
                                   ASSERT_TRUE(answer.has_value());
                                   EXPECT_EQ(answer->message_class, IPC_GENERAL_IDENTIFY_REPLY);
                               }}),
    [](const testing::TestParamInfo<memory_spell_case_type> &info) { return info.param.what; });

// Memory that does not come for an hour holds the connection that needs it,
// and that one alone: it tries once a second without a word to its client,
// other connections and the service mailbox are served meanwhile, and the
// request is answered once memory is back.
TEST_F(Coreview, MemoryThatStaysAwayHoldsOnlyTheConnectionThatNeedsIt)
{
    constexpr u32 HOUR = 3'600'000;
    boot();
    mailbox_id_type waiting_client = 0;
    connected_client_start([&](client_type &client) {
        waiting_client = client.ipc_structure.input_mailbox_id;
        client_type other;
        ASSERT_EQ(other.connect(), IPC_RETURN_SUCCESS);
        kernel.fault_add(
            {SYSTEM_CALL_MEMORY_ALLOCATE, coreview_process, 1, true, ORVEX_RETURN_OUT_OF_MEMORY});
        client.send(IPC_FILE_SYSTEM_FILE_WRITE, std::vector<u8>(RECEIVE_AREA_SIZE + 1, 1));
        system_sleep(HOUR);

        other.send(IPC_FILE_SYSTEM_ACL_READ);
        expect_unsupported_answer(other.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                  IPC_FILE_SYSTEM_ACL_READ);
        mailbox_id_type own = other.ipc_structure.input_mailbox_id;
        message_send(other.service_mailbox, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST,
                     std::vector<u8>(reinterpret_cast<u8 *>(&own),
                                     reinterpret_cast<u8 *>(&own) + sizeof own));
        std::optional<message_type> echo = other.answer();
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(echo->message_class, IPC_GENERAL_ECHO_REPLY);

        EXPECT_FALSE(client.answer(0)) << "the waiting connection sent something";
        kernel.faults_clear();
        expect_unsupported_answer(client.answer(MEMORY_PAUSE_LONGEST + POLL_STEP),
                                  IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_WRITE);
    });
    run();

    std::vector<trace_entry_type> refused;
    for (const trace_entry_type &entry : calls(coreview_process, SYSTEM_CALL_MEMORY_ALLOCATE)) {
        if (entry.injected) {
            refused.push_back(entry);
        }
    }
    // About one try a second, by the one thread, with the same pauses all along.
    ASSERT_GT(refused.size(), HOUR / MEMORY_PAUSE_LONGEST);
    ASSERT_LT(refused.size(), HOUR / MEMORY_PAUSE_LONGEST + 20);
    std::vector<u32> pauses;
    for (const trace_entry_type &entry : thread_calls(refused[0].thread)) {
        EXPECT_FALSE(entry.number == SYSTEM_CALL_MAILBOX_SEND &&
                     entry.argument[0] == waiting_client && entry.sequence > refused[0].sequence &&
                     entry.sequence < refused.back().sequence)
            << "sent to the waiting client: " << kernel.trace_format(entry);
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL && entry.argument[1] == THREAD_SLEEP) {
            pauses.push_back(entry.argument[2]);
        }
    }
    EXPECT_EQ(pauses, memory_pauses(static_cast<u32>(refused.size())));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{CONNECTION_SPELL, CONNECTION_SPELL_END}));
    EXPECT_EQ(coreview_threads_alive(),
              (std::vector<std::string>{"Service handler", "Handling connection",
                                        "Handling connection"}));
}

TEST_F(Coreview, TwoClientsGetAThreadEachThatAnswersOnlyItsOwnClient)
{
    boot();
    mailbox_id_type own_mailbox[2] = {};
    mailbox_id_type connection_mailbox[2] = {};
    for (int index = 0; index < 2; index++) {
        connected_client_start([&, index](client_type &client) {
            own_mailbox[index] = client.ipc_structure.input_mailbox_id;
            connection_mailbox[index] = client.ipc_structure.output_mailbox_id;
            // The second client starts after the first has been served.
            system_sleep(index == 0 ? 0 : 3 * ANSWER_WAIT);
            const directory_read_type read{index == 0 ? "/first" : "/second", 0, FALSE, 0};
            client.send(IPC_FILE_SYSTEM_MOUNT);
            client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
            expect_directory_answer(client.answer(), read);
            client.send(IPC_FILE_SYSTEM_FILE_OPEN);
            expect_unsupported_answer(client.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                      IPC_FILE_SYSTEM_FILE_OPEN);
            // Nothing meant for the other client comes here.
            EXPECT_FALSE(client.answer(6 * ANSWER_WAIT));
        });
    }
    run();
    EXPECT_NE(connection_mailbox[0], connection_mailbox[1]);
    EXPECT_EQ(coreview_threads_alive(),
              (std::vector<std::string>{"Service handler", "Handling connection",
                                        "Handling connection"}));

    // Each connection thread receives on its own mailbox and sends to its own
    // client alone.
    std::vector<thread_information_type> threads = coreview_threads();
    ASSERT_EQ(threads.size(), 3u);
    for (int index = 0; index < 2; index++) {
        SCOPED_TRACE(testing::Message() << "connection " << index);
        thread_id_type thread = threads[1 + index].thread;
        std::vector<trace_entry_type> sends = thread_calls(thread, SYSTEM_CALL_MAILBOX_SEND);
        ASSERT_EQ(sends.size(), 3u); // the connection reply and two answers
        for (const trace_entry_type &send : sends) {
            EXPECT_EQ(send.argument[0], own_mailbox[index]);
        }
        for (const trace_entry_type &receive : thread_calls(thread, SYSTEM_CALL_MAILBOX_RECEIVE)) {
            EXPECT_EQ(receive.argument[0], connection_mailbox[index]);
        }
    }
}

// A coreview image to run: the hosted one, or the one shipped, whose every
// kernel call is a trapped far call.
struct image_case_type {
    const char *what;
    const char *path;
};

void PrintTo(const image_case_type &image, std::ostream *output)
{
    *output << image.what;
}

class CoreviewImage : public Coreview, public testing::WithParamInterface<image_case_type>
{
};

// Ten thousand connections held at once by one client process, each with a
// directory read of its own outstanding before any answer is taken: every
// one has a thread of its own, and every answer comes back on the connection
// that asked, naming what it asked.
TEST_P(CoreviewImage, TenThousandConnectionsAtOnceAreEachAnsweredOnTheirOwn)
{
    constexpr u32 CONNECTIONS = 10'000;
    coreview_image = GetParam().path;
    boot();
    auto read_of = [](u32 index) {
        return directory_read_type{"/connection/" + std::to_string(index), index, FALSE, index};
    };
    std::vector<ipc_structure_type> connections(CONNECTIONS);
    std::string problem;
    u32 answered = 0;
    kernel.process_start("client", [&] {
        const mailbox_id_type service = service_mailbox_resolve();
        for (u32 index = 0; index < CONNECTIONS; index++) {
            connections[index].output_mailbox_id = service;
            return_type result = ipc_service_connection_request(&connections[index]);
            if (result != IPC_RETURN_SUCCESS) {
                problem = "connection " + std::to_string(index) + " refused with code " +
                          std::to_string(result);
                return;
            }
            message_send(connections[index].output_mailbox_id, IPC_PROTOCOL_FILE_SYSTEM,
                         IPC_FILE_SYSTEM_MOUNT);
        }
        for (u32 index = 0; index < CONNECTIONS; index++) {
            message_send(connections[index].output_mailbox_id, IPC_PROTOCOL_FILE_SYSTEM,
                         IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                         directory_read_bytes(read_of(index)));
        }
        for (u32 index = 0; index < CONNECTIONS; index++) {
            directory_read_type expected = read_of(index);
            expected.entries = 0;
            const message_type owed{IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                                    directory_read_bytes(expected)};
            std::optional<message_type> answer =
                message_poll(connections[index].input_mailbox_id, ANSWER_WAIT);
            if (answer != owed) {
                problem = "connection " + std::to_string(index) +
                          (answer ? " got another answer than its own" : " got no answer");
                return;
            }
            answered++;
        }
    });
    run();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(answered, CONNECTIONS);
    std::vector<std::string> alive = coreview_threads_alive();
    EXPECT_EQ(std::count(alive.begin(), alive.end(), "Handling connection"),
              std::ptrdiff_t{CONNECTIONS});
}

INSTANTIATE_TEST_SUITE_P(
    Coreview, CoreviewImage,
    testing::Values(image_case_type{"Hosted", COREVIEW_IMAGE},
                    image_case_type{"Exact", ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf"}),
    [](const testing::TestParamInfo<image_case_type> &info) { return info.param.what; });

TEST_F(Coreview, EchoAndIdentifyOnTheServiceMailboxCreateNoThread)
{
    boot();
    client_start([&](client_type &) {
        mailbox_id_type service = service_mailbox_resolve();
        ASSERT_NE(service, 0u);
        mailbox_id_type own = 0;
        ASSERT_EQ(system_call_mailbox_create(&own, MAILBOX_SIZE_DEFAULT), ORVEX_RETURN_SUCCESS);
        std::vector<u8> request(sizeof(own));
        std::memcpy(request.data(), &own, sizeof(own));

        message_send(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, request);
        std::optional<message_type> echo = message_poll(own, ANSWER_WAIT);
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(echo->message_class, IPC_GENERAL_ECHO_REPLY);
        EXPECT_TRUE(echo->data.empty());

        message_send(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_IDENTIFY_REQUEST, request);
        std::optional<message_type> identify = message_poll(own, ANSWER_WAIT);
        ASSERT_TRUE(identify.has_value());
        EXPECT_EQ(identify->message_class, IPC_GENERAL_IDENTIFY_REPLY);
        EXPECT_EQ(std::string(identify->data.begin(), identify->data.end()), "ipc 0.0.1");
    });
    run();
    EXPECT_TRUE(calls(coreview_process, SYSTEM_CALL_THREAD_CREATE).empty());
    EXPECT_EQ(coreview_threads_alive(), std::vector<std::string>{"Service handler"});
}

// The client is told at once, the dispatcher goes on, and the next client is
// served.
TEST_F(Coreview, ARefusedThreadRefusesTheClient)
{
    boot();
    client_start([&](client_type &client) {
        coreview_fault(SYSTEM_CALL_THREAD_CREATE, ORVEX_RETURN_OUT_OF_MEMORY);
        EXPECT_EQ(client.connect(), IPC_RETURN_FAILED_MAILBOX_RECEIVE);
        EXPECT_EQ(client.ipc_structure.output_mailbox_id, client.service_mailbox);

        client_type next;
        ASSERT_EQ(next.connect(), IPC_RETURN_SUCCESS);
        next.send(IPC_FILE_SYSTEM_FILE_OPEN);
        expect_unsupported_answer(next.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                  IPC_FILE_SYSTEM_FILE_OPEN);
    });
    run();
    EXPECT_EQ(coreview_threads_alive(),
              (std::vector<std::string>{"Service handler", "Handling connection"}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{THREAD_ERROR});
}

// A log service that has stopped reading, its mailbox for coreview full: the
// line about the refused thread is lost at once rather than waited for, so
// the dispatcher goes on and the next client is served.
TEST_F(Coreview, AFullLogMailboxDoesNotHoldTheDispatcher)
{
    mailbox_id_type log_mailbox = 0;
    kernel.process_start("log", [&] {
        ipc_structure_type service{};
        ASSERT_EQ(ipc_service_create("log", &service, nullptr), IPC_RETURN_SUCCESS);
        u32 area[16];
        message_parameter_type request{IPC_PROTOCOL_GENERAL, MESSAGE_CLASS_NONE, sizeof area, TRUE,
                                       area};
        ASSERT_EQ(system_call_mailbox_receive(service.input_mailbox_id, &request),
                  ORVEX_RETURN_SUCCESS);
        ASSERT_EQ(request.message_class, IPC_GENERAL_CONNECTION_REQUEST);
        ipc_structure_type end{0, area[0]};
        ASSERT_EQ(ipc_connection_establish(&end), IPC_RETURN_SUCCESS);
        log_mailbox = end.input_mailbox_id;
        message_parameter_type filler{IPC_PROTOCOL_LOG, IPC_LOG_PRINT, 0, FALSE, nullptr};
        while (system_call_mailbox_send(log_mailbox, &filler) == ORVEX_RETURN_SUCCESS) {
        }
        system_call_mailbox_receive(service.input_mailbox_id, &request); // for good
    });
    start(false);
    run();
    ASSERT_EQ(parent_released, true);
    client_start([&](client_type &client) {
        coreview_fault(SYSTEM_CALL_THREAD_CREATE, ORVEX_RETURN_OUT_OF_MEMORY);
        EXPECT_EQ(client.connect(), IPC_RETURN_FAILED_MAILBOX_RECEIVE);
        client_type next;
        ASSERT_EQ(next.connect(), IPC_RETURN_SUCCESS);
        next.send(IPC_FILE_SYSTEM_FILE_OPEN);
        expect_unsupported_answer(next.answer(), IPC_PROTOCOL_FILE_SYSTEM,
                                  IPC_FILE_SYSTEM_FILE_OPEN);
    });
    run();
    std::vector<s32> log_sends;
    for (const trace_entry_type &send : calls(coreview_process, SYSTEM_CALL_MAILBOX_SEND)) {
        if (send.argument[0] == log_mailbox) {
            log_sends.push_back(send.result);
        }
    }
    EXPECT_EQ(log_sends, std::vector<s32>{ORVEX_RETURN_MAILBOX_FULL});
    EXPECT_EQ(coreview_threads_alive(),
              (std::vector<std::string>{"Service handler", "Handling connection"}));
}

// A connection that cannot be set up ends its own thread and gives its area
// back; the dispatcher, an established connection and later ones carry on.
struct failed_connection_type {
    const char *what;
    u32 number; // the call of the new connection's thread that fails
    s32 result;
    bool refused;      // the client hears of it; otherwise no reply can reach it
    bool mailbox_made; // the thread made its connection mailbox, and must destroy it
};

void PrintTo(const failed_connection_type &row, std::ostream *output)
{
    *output << row.what;
}

class CoreviewFailedConnection : public Coreview,
                                 public testing::WithParamInterface<failed_connection_type>
{
};

TEST_P(CoreviewFailedConnection, EndsItsThreadAloneAndReleasesItsArea)
{
    const failed_connection_type &row = GetParam();
    boot();
    const u64 pages = coreview_pages();
    std::optional<return_type> failed_connect;
    // The established client is served before and after the failure, and a
    // later client connects as usual.
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_MOUNT);
        system_sleep(2 * ANSWER_WAIT);
        const directory_read_type read{"/still", 0, FALSE, 0};
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        expect_directory_answer(client.answer(), read);

        expect_a_new_client_served();
    });
    client_start([&](client_type &client) {
        system_sleep(ANSWER_WAIT);
        coreview_fault(row.number, row.result);
        failed_connect = client.connect();
    });
    run();

    if (row.refused) {
        EXPECT_EQ(failed_connect, IPC_RETURN_FAILED_MAILBOX_RECEIVE);
    } else {
        EXPECT_FALSE(failed_connect.has_value()) << "a connection reply reached the client";
    }
    std::vector<thread_information_type> threads = coreview_threads();
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_TRUE(threads[0].alive) << "the dispatcher";
    EXPECT_TRUE(threads[1].alive) << "the established connection";
    EXPECT_FALSE(threads[2].alive) << "the failed connection";
    EXPECT_TRUE(threads[3].alive) << "the later connection";
    std::vector<trace_entry_type> failed = thread_calls(threads[2].thread);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().number, SYSTEM_CALL_THREAD_CONTROL);
    EXPECT_EQ(failed.back().argument[0], threads[2].thread);
    EXPECT_EQ(failed.back().argument[1], THREAD_TERMINATE);
    // Nobody knows the id of a mailbox whose reply never went out: left
    // behind, it would be lost to the process for good.
    auto destroy = std::find_if(failed.begin(), failed.end(), [](const trace_entry_type &entry) {
        return entry.number == SYSTEM_CALL_MAILBOX_DESTROY;
    });
    if (row.mailbox_made) {
        ASSERT_NE(destroy, failed.end()) << "the connection mailbox was left behind";
        EXPECT_EQ(destroy->result, ORVEX_RETURN_SUCCESS);
        EXPECT_EQ(kernel.mailbox_queued(destroy->argument[0]), -1);
    } else {
        EXPECT_EQ(destroy, failed.end()) << "no mailbox was made, so none is destroyed";
    }
    // Two areas are held, the established connection's and the later one's.
    EXPECT_EQ(coreview_pages(), pages + 2 * pages_of(RECEIVE_AREA_SIZE));
}

INSTANTIATE_TEST_SUITE_P(
    Coreview, CoreviewFailedConnection,
    testing::Values(failed_connection_type{"NoConnectionMailbox", SYSTEM_CALL_MAILBOX_CREATE,
                                           ORVEX_RETURN_OUT_OF_MEMORY, true, false},
                    failed_connection_type{"ConnectionReplyRefused", SYSTEM_CALL_MAILBOX_SEND,
                                           ORVEX_RETURN_ACCESS_DENIED, false, true}),
    [](const testing::TestParamInfo<failed_connection_type> &info) { return info.param.what; });

// Two connections whose clients are each other's connection mailboxes, as a
// client can make them where ids are reused: it connects, destroys its own
// mailbox and asks for a second connection naming the first one's mailbox as
// its own, and the second connection's mailbox may take the first one's
// client id. Neither connection answers the other's answers: the run comes to
// rest, and a new client is served.
TEST(CoreviewConnections, ThatAreEachOthersClientsDoNotAnswerEachOtherForEver)
{
    bool mutual = false;
    for (u64 seed = 0; seed < 32; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        kernel_type kernel({.seed = seed, .call_limit = 200'000, .id_reuse = true});
        process_id_type parent = kernel.process_start("parent", [] {});
        ASSERT_NE(kernel.process_start_image(LOG_IMAGE), 0u);
        process_id_type coreview = kernel.process_start_image(COREVIEW_IMAGE, parent);
        ASSERT_NE(coreview, 0u);
        kernel.run(); // until the server waits for connections
        mailbox_id_type first_client = 0, first_connection = 0;
        bool served = false;
        kernel.process_start("client", [&] {
            client_type first;
            ASSERT_EQ(first.connect(), IPC_RETURN_SUCCESS);
            first_client = first.ipc_structure.input_mailbox_id;
            first_connection = first.ipc_structure.output_mailbox_id;
            ASSERT_EQ(system_call_mailbox_destroy(first_client), ORVEX_RETURN_SUCCESS);
            std::vector<u8> request(sizeof first_connection);
            std::memcpy(request.data(), &first_connection, sizeof first_connection);
            message_send(first.service_mailbox, IPC_PROTOCOL_GENERAL,
                         IPC_GENERAL_CONNECTION_REQUEST, request);
            system_sleep(ANSWER_WAIT);
            client_type later;
            ASSERT_EQ(later.connect(), IPC_RETURN_SUCCESS);
            later.send(IPC_FILE_SYSTEM_FILE_OPEN);
            std::optional<message_type> answer = later.answer();
            served = answer.has_value() && answer->message_class == IPC_FILE_SYSTEM_FILE_OPEN;
        });
        run_result_type result = kernel.run();
        EXPECT_NE(result.end, run_end_type::CALL_LIMIT) << kernel.run_result_format(result);
        EXPECT_TRUE(served);
        // The second connection's mailbox, as its reply to the first one
        // named it, if it made one.
        for (const trace_entry_type &entry : client::trace_select(
                 kernel, {.process = coreview, .number = SYSTEM_CALL_MAILBOX_SEND})) {
            mailbox_id_type named = 0;
            if (entry.argument[0] == first_connection &&
                entry.message.message_class == IPC_GENERAL_CONNECTION_REPLY &&
                entry.message.kept >= sizeof named) {
                std::memcpy(&named, entry.message.data, sizeof named);
                mutual |= named == first_client;
            }
        }
    }
    EXPECT_TRUE(mutual) << "no seed gave the second connection the first one's client id";
}

// A reply that finds the client's mailbox gone ends the connection: its
// mailbox and area go back and its thread ends, so that no later answer can
// reach whichever mailbox gets the departed client's id next. The dispatcher
// and other connections carry on.
TEST_F(Coreview, AConnectionWhoseClientIsGoneEnds)
{
    boot();
    const u64 pages = coreview_pages();
    mailbox_id_type gone_connection = 0;
    return_type later_send = ORVEX_RETURN_SUCCESS;
    connected_client_start([&](client_type &client) {
        gone_connection = client.ipc_structure.output_mailbox_id;
        client.send(IPC_FILE_SYSTEM_MOUNT);
        const directory_read_type before{"/before", 0, FALSE, 0};
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(before));
        expect_directory_answer(client.answer(), before);

        coreview_fault(SYSTEM_CALL_MAILBOX_SEND, ORVEX_RETURN_MAILBOX_UNAVAILABLE);
        client.send(IPC_FILE_SYSTEM_FILE_OPEN);
        EXPECT_FALSE(client.answer().has_value()) << "an answer the kernel refused";
        later_send = client::message_send(
            gone_connection, {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_OPEN, {}});

        expect_a_new_client_served();
    });
    run();

    EXPECT_EQ(later_send, ORVEX_RETURN_MAILBOX_UNAVAILABLE) << "the connection mailbox stayed";
    EXPECT_EQ(kernel.mailbox_queued(gone_connection), -1);
    std::vector<thread_information_type> threads = coreview_threads();
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_TRUE(threads[0].alive) << "the dispatcher";
    EXPECT_FALSE(threads[1].alive) << "the connection whose client is gone";
    EXPECT_TRUE(threads[2].alive) << "the later connection";
    // Only the later connection's area is held.
    EXPECT_EQ(coreview_pages(), pages + pages_of(RECEIVE_AREA_SIZE));
}

// Once the service mailbox cannot be waited on, the dispatcher says so once
// and ends instead of waiting again for ever in vain; the connections it made
// are still served.
struct lost_service_mailbox_type {
    const char *what;
    bool destroyed; // otherwise access to it is refused
    s32 receive_result;
};

void PrintTo(const lost_service_mailbox_type &row, std::ostream *output)
{
    *output << row.what;
}

class CoreviewLostServiceMailbox : public Coreview,
                                   public testing::WithParamInterface<lost_service_mailbox_type>
{
};

TEST_P(CoreviewLostServiceMailbox, EndsTheDispatcherAfterOneEmergencyAndKeepsConnections)
{
    const lost_service_mailbox_type &row = GetParam();
    boot();
    connected_client_start([&](client_type &client) {
        client.send(IPC_FILE_SYSTEM_MOUNT);
        EXPECT_FALSE(client.answer());
        if (row.destroyed) {
            mailbox_id_type service = client.service_mailbox;
            kernel.thread_start(coreview_process,
                                [service] { system_call_mailbox_destroy(service); });
        } else {
            // The echo makes the dispatcher receive afresh, and be refused.
            coreview_fault(SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_ACCESS_DENIED);
            std::vector<u8> request(sizeof(mailbox_id_type));
            std::memcpy(request.data(), &client.ipc_structure.input_mailbox_id, request.size());
            message_send(client.service_mailbox, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST,
                         request);
            std::optional<message_type> echo = client.answer();
            ASSERT_TRUE(echo.has_value());
            EXPECT_EQ(echo->message_class, IPC_GENERAL_ECHO_REPLY);
        }
        system_sleep(ANSWER_WAIT);
        const directory_read_type read{"/after", 1, FALSE, 0};
        client.send(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read_bytes(read));
        expect_directory_answer(client.answer(), read);
    });
    run();

    EXPECT_EQ(log_lines(), std::vector<std::string>{WAIT_EMERGENCY});
    EXPECT_EQ(calls(coreview_process, SYSTEM_CALL_THREAD_CREATE).size(), 1u);
    std::vector<thread_information_type> threads = coreview_threads();
    ASSERT_GE(threads.size(), 2u);
    EXPECT_FALSE(threads[0].alive) << "the dispatcher";
    EXPECT_TRUE(threads[1].alive) << "the connection";

    // After the failed receive the dispatcher logs, and the start-up routine
    // ends it.
    std::vector<trace_entry_type> dispatcher = thread_calls(threads[0].thread);
    auto last_receive = std::find_if(dispatcher.rbegin(), dispatcher.rend(), [](auto &entry) {
        return entry.number == SYSTEM_CALL_MAILBOX_RECEIVE;
    });
    ASSERT_NE(last_receive, dispatcher.rend());
    EXPECT_EQ(last_receive->result, row.receive_result);
    std::vector<u32> after;
    for (auto entry = last_receive.base(); entry != dispatcher.end(); ++entry) {
        after.push_back(entry->number);
    }
    EXPECT_EQ(after, (std::vector<u32>{SYSTEM_CALL_MAILBOX_SEND, SYSTEM_CALL_COREVIEW_ENTRY_READ,
                                       SYSTEM_CALL_THREAD_CONTROL}));
}

INSTANTIATE_TEST_SUITE_P(
    Coreview, CoreviewLostServiceMailbox,
    testing::Values(lost_service_mailbox_type{"Destroyed", true, ORVEX_RETURN_MAILBOX_UNAVAILABLE},
                    lost_service_mailbox_type{"Denied", false, ORVEX_RETURN_ACCESS_DENIED}),
    [](const testing::TestParamInfo<lost_service_mailbox_type> &info) { return info.param.what; });

// The session as a newcomer sees it: each request and each answer in words,
// against the real server.
struct session_case_type {
    const char *what;
    std::vector<std::string> arguments;
    int result;
    // The lines after the connection, all of them.
    std::vector<std::string> lines;
};

void PrintTo(const session_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class CoreviewSession : public Coreview, public testing::WithParamInterface<session_case_type>
{
  protected:
    // The output from the first request on, a line each.
    static std::vector<std::string> request_lines(const std::string &output)
    {
        std::vector<std::string> lines;
        std::istringstream stream(output);
        bool requests = false;
        for (std::string line; std::getline(stream, line);) {
            requests = requests || line.rfind("-> FILE_SYSTEM_", 0) == 0 ||
                       line.rfind("-> class ", 0) == 0;
            if (requests) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

TEST_P(CoreviewSession, PrintsEachRequestAndAnswer)
{
    const session_case_type &row = GetParam();
    boot();
    std::ostringstream output;
    EXPECT_EQ(file_system_session(kernel, row.arguments, output), row.result);
    EXPECT_EQ(request_lines(output.str()), row.lines) << output.str();
}

const std::string NO_ANSWER = "   no answer within 1000 ms";

INSTANTIATE_TEST_SUITE_P(
    Coreview, CoreviewSession,
    testing::Values(
        session_case_type{
            "Default",
            {},
            0,
            {"-> FILE_SYSTEM_MOUNT 0xA000A (no answer expected)", NO_ANSWER,
             "-> FILE_SYSTEM_DIRECTORY_ENTRY_READ 0xA0007 path \"/\" start 0 (1036 bytes)",
             "<- DIRECTORY_ENTRY_READ 0xA0007: path \"/\", start 0, end reached: no, 0 entries "
             "(1036 bytes)",
             "-> FILE_SYSTEM_FILE_GET_INFO 0xA0003 (no answer expected: the server recognises it "
             "and does "
             "not answer)",
             NO_ANSWER, "-> FILE_SYSTEM_UNMOUNT 0xA000B",
             "<- UNMOUNT 0xA000B: FUNCTION_UNSUPPORTED", "-> FILE_SYSTEM_FILE_OPEN 0xA0001",
             "<- FILE_OPEN 0xA0001: FUNCTION_UNSUPPORTED"}},
        session_case_type{
            "UserDriven",
            {"read-dir", "/x", "raw", "0xA000A", "read-dir", "/x", "raw", "0xA0005", "1", "0x2",
             "255", "raw", "0x9FFFF", "4", "get-info", "open"},
            0,
            {"-> FILE_SYSTEM_DIRECTORY_ENTRY_READ 0xA0007 path \"/x\" start 0 (1036 bytes) (no "
             "answer "
             "expected before a mount)",
             NO_ANSWER, "-> FILE_SYSTEM_MOUNT 0xA000A (raw, 0 bytes) (no answer expected)",
             NO_ANSWER,
             "-> FILE_SYSTEM_DIRECTORY_ENTRY_READ 0xA0007 path \"/x\" start 0 (1036 bytes)",
             "<- DIRECTORY_ENTRY_READ 0xA0007: path \"/x\", start 0, end reached: no, 0 entries "
             "(1036 bytes)",
             "-> FILE_SYSTEM_FILE_READ 0xA0005 (raw, 3 bytes: 01 02 ff)",
             "<- FILE_READ 0xA0005: FUNCTION_UNSUPPORTED", "-> class 0x9FFFF (raw, 1 byte: 04)",
             "<- class 0x9FFFF: FUNCTION_UNSUPPORTED",
             "-> FILE_SYSTEM_FILE_GET_INFO 0xA0003 (no answer expected: the server recognises it "
             "and does "
             "not answer)",
             NO_ANSWER, "-> FILE_SYSTEM_FILE_OPEN 0xA0001",
             "<- FILE_OPEN 0xA0001: FUNCTION_UNSUPPORTED"}},
        session_case_type{"ReadDirWithoutPath", {"mount", "read-dir"}, 2, {}},
        session_case_type{"UnknownCommand", {"mount", "list"}, 2, {}},
        session_case_type{"RawWithoutClass", {"raw"}, 2, {}},
        session_case_type{"RawClassTooLarge", {"raw", "0x100000000"}, 2, {}},
        session_case_type{"RawThenANumberThatIsNoByte", {"raw", "0xA0001", "256"}, 2, {}},
        session_case_type{"RawThenANegativeByte", {"raw", "0xA0001", "1", "-1"}, 2, {}}),
    [](const testing::TestParamInfo<session_case_type> &info) { return info.param.what; });

TEST_F(Coreview, SessionWithoutTheServiceReachesNothing)
{
    start(false);
    run();
    std::ostringstream output;
    EXPECT_EQ(file_system_session(kernel, {"mount"}, output), 1);
    EXPECT_NE(output.str().find("the service \"file_system\" was not found"), std::string::npos)
        << output.str();
    EXPECT_EQ(output.str().find("->"), std::string::npos) << output.str();
}

// A runner may hold the session on a peer of its own, the process that
// waited for coreview.
TEST_F(Coreview, SessionRunsOnTheCallersThreadDuringARun)
{
    boot();
    std::ostringstream output;
    std::optional<int> result;
    process_id_type peer = kernel.process_start("runner", [&] {
        result = file_system_session(kernel, {"mount", "read-dir", "/"}, output);
    });
    run();
    EXPECT_EQ(result, 0);
    EXPECT_NE(output.str().find("<- DIRECTORY_ENTRY_READ 0xA0007: path \"/\""), std::string::npos)
        << output.str();
    // The caller's own process was the client: it made the mailbox requests.
    EXPECT_FALSE(calls(peer, SYSTEM_CALL_MAILBOX_SEND).empty());
}

} // namespace
