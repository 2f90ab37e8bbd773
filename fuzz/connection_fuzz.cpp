// Message sequences to coreview's connection handler. A client connects,
// sends the fuzzed requests, then a mount and a directory read, and checks
// every answer against what each request is owed: nothing for a mount or a
// file-information request, its own record with no entries for a directory
// read once mounted, and the unsupported code under its own protocol and
// class for anything else. Then the service mailbox must still answer an
// echo, and the run must end idle with nothing spinning. Each input starts
// from a restored snapshot of log and coreview booted and idle.
//
// Input: a shortage byte first (below), then, repeated: a class byte (below
// 0xC0: one of the file-system classes or the first class past them;
// otherwise a whole word follows), a protocol byte (odd: the file-system
// protocol; otherwise the byte itself), a length half-word (with bit 15 set
// the other bits count 8-byte units, reaching past the handler's first area),
// then as many data bytes as the input still has.
//
// The shortage byte picks a passing shortage that no answer may show: none;
// coreview's page allocations refused from the n-th on for a while (two more
// bytes: n, and the spell's length in quarter seconds); or a run of
// coreview's receives, the dispatcher's among them, answering a failure that
// leaves the message queued (three more bytes: the first, how many, which
// failure); or coreview's first thread or connection mailbox creations
// refused (one more byte: which, and how many), when the client, refused,
// asks again. Coreview must print nothing on the console but a line for each
// connection mailbox it could not create.
#include "system.h"

#include <client/client.h>
#include <client/coreview_model.h>

#include <file/file.h>

#include <cstring>
#include <deque>

namespace
{

constexpr u32 FILE_SYSTEM_CLASSES = 13; // 0xA0000 to 0xA000B, and 0xA000C
constexpr size_t REQUESTS_MAX = 48;
constexpr const char *LAST_PATH = "/last";
constexpr u32 SPELL_STEP = 250; // virtual milliseconds
// What a receive may answer without taking the message.
constexpr s32 RECEIVE_FAILURES[] = {ORVEX_RETURN_MAILBOX_EMPTY, ORVEX_RETURN_INVALID_ARGUMENT,
                                    ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE};

using coreview_model::answer_type;
using coreview_model::request_type;

request_type request_read(fuzz::reader_type &reader)
{
    request_type request;
    u8 selector = reader.byte();
    request.message_class = selector < 0xC0
                                ? IPC_FILE_SYSTEM_RETURN_VALUE + selector % FILE_SYSTEM_CLASSES
                                : reader.word();
    u8 protocol = reader.byte();
    request.protocol = (protocol & 1) ? IPC_PROTOCOL_FILE_SYSTEM : protocol;
    request.data = reader.bytes(reader.length());
    return request;
}

// What a shortage makes coreview do that a client sees: refuse connections.
struct shortage_type {
    u32 refusals = 0;
    u32 mailbox_refusals = 0; // of them, for want of a connection mailbox
};

// Sets up the input's shortage for coreview's process.
shortage_type shortage_begin(fuzz::reader_type &reader, hosted::kernel_type &kernel,
                             process_id_type coreview)
{
    shortage_type shortage;
    switch (reader.byte() % 4) {
    case 1: {
        u64 first = reader.byte() % 8 + 1;
        u64 length = u64(reader.byte() % 32) * SPELL_STEP;
        kernel.fault_add(
            {SYSTEM_CALL_MEMORY_ALLOCATE, coreview, first, true, ORVEX_RETURN_OUT_OF_MEMORY});
        kernel.process_start("memory comes back", [&kernel, length] {
            system_sleep(length);
            kernel.faults_clear();
        });
        break;
    }
    case 2: {
        u64 first = reader.byte() % 32 + 1;
        u64 count = reader.byte() % 4 + 1;
        s32 failure = RECEIVE_FAILURES[reader.byte() % std::size(RECEIVE_FAILURES)];
        for (u64 nth = first; nth < first + count; nth++) {
            kernel.fault_add({SYSTEM_CALL_MAILBOX_RECEIVE, coreview, nth, false, failure});
        }
        break;
    }
    case 3: {
        u8 choice = reader.byte();
        bool mailbox = choice & 1;
        shortage.refusals = (choice >> 1) % 4 + 1;
        shortage.mailbox_refusals = mailbox ? shortage.refusals : 0;
        for (u64 nth = 1; nth <= shortage.refusals; nth++) {
            kernel.fault_add({mailbox ? SYSTEM_CALL_MAILBOX_CREATE : SYSTEM_CALL_THREAD_CREATE,
                              coreview, nth, false, ORVEX_RETURN_OUT_OF_MEMORY});
        }
        break;
    }
    default:
        break;
    }
    return shortage;
}

std::string describe(const answer_type &answer)
{
    char text[96];
    snprintf(text, sizeof text, "protocol %u class 0x%x, %zu bytes", answer.protocol,
             answer.message_class, answer.data.size());
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::booted_type &booted = fuzz::system_restored({"log.so", "coreview.so"});
    hosted::kernel_type &kernel = *booted.kernel;
    const process_id_type coreview = booted.processes[1];
    fuzz::reader_type shortage{data, data + size};
    const shortage_type expected = shortage_begin(shortage, kernel, coreview);
    size_t taken = static_cast<size_t>(shortage.at - data);
    std::vector<request_type> requests = fuzz::input_records_read<request_type>(
        data + taken, size - taken, REQUESTS_MAX, request_read);
    fuzz::input_keep(data, size);

    requests.push_back({IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT, {}});
    requests.push_back({IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                        client::directory_read_bytes(LAST_PATH)});
    std::vector<answer_type> owed_list = coreview_model::answers_owed(requests);
    std::deque<answer_type> owed(owed_list.begin(), owed_list.end());

    std::string failure;
    bool finished = false;
    kernel.process_start("client", [&] {
        mailbox_id_type service = 0;
        ipc_structure_type connection{};
        return_type connected = IPC_RETURN_FAILED_MAILBOX_RECEIVE;
        for (u32 attempt = 0; attempt <= expected.refusals && connected != IPC_RETURN_SUCCESS;
             attempt++) {
            connected = client::service_connect("file_system", &connection, &service);
        }
        if (connected != IPC_RETURN_SUCCESS) {
            failure = service == 0 ? "no file_system service" : "the connection was refused";
            return;
        }
        for (const request_type &request : requests) {
            if (client::message_send(connection.output_mailbox_id, request) !=
                ORVEX_RETURN_SUCCESS) {
                failure = "a request could not be sent";
                return;
            }
        }
        while (!owed.empty()) {
            answer_type expected = owed.front();
            owed.pop_front();
            answer_type seen{};
            return_type got = client::message_receive(connection.input_mailbox_id, &seen,
                                                      client::waiting_type::BLOCK);
            if (got != ORVEX_RETURN_SUCCESS || !(seen == expected)) {
                failure = "answer " + describe(seen) + ", owed " + describe(expected);
                return;
            }
        }
        std::vector<u8> echo(4);
        memcpy(echo.data(), &connection.input_mailbox_id, 4);
        client::message_send(service, {IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, echo});
        client::message_type reply{};
        if (client::message_receive(connection.input_mailbox_id, &reply,
                                    client::waiting_type::BLOCK) != ORVEX_RETURN_SUCCESS ||
            reply.message_class != IPC_GENERAL_ECHO_REPLY || !reply.data.empty()) {
            failure = "the service mailbox did not answer an echo";
            return;
        }
        finished = true;
    });
    fuzz::run_check(kernel, failure, finished);
    u32 mailbox_lines = 0;
    for (const hosted::console_line_type &line : kernel.console()) {
        if (line.process != coreview) {
            continue;
        }
        if (line.text != "Failed to create a mailbox." ||
            ++mailbox_lines > expected.mailbox_refusals) {
            fuzz::fail("coreview printed \"" + line.text + "\"", &kernel);
        }
    }
    return 0;
}
