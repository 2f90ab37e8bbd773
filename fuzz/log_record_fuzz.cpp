// Records to the log service. A client connects with the log client, sends
// the fuzzed messages on its connection and then one ordinary record. Each
// well-formed record must come out as one console line of its own, each other
// message as one report of a malformed record, and the last line must be the
// ordinary record, intact.
//
// Input, repeated: a kind byte (below 0xA0: a well-formed record whose 516
// bytes follow; otherwise a protocol byte, a class word and a length
// half-word, counted in 8-byte units with bit 15 set, then the data).
#include "system.h"

#include <log/log.h>

#include <cstring>

namespace
{

constexpr size_t MESSAGES_MAX = 48;
constexpr const char *MALFORMED = "log: malformed record skipped";
constexpr const char *LAST_LINE = "[fuzz] INFORMATIVE: the last record";

struct message_type {
    u32 protocol;
    u32 message_class;
    std::vector<u8> data;
    bool well_formed;
};

message_type message_read(fuzz::reader_type &reader)
{
    if (reader.byte() < 0xA0) {
        return {IPC_PROTOCOL_LOG, IPC_LOG_PRINT, reader.bytes(sizeof(ipc_log_print_type)), true};
    }
    message_type message;
    message.protocol = reader.byte();
    message.message_class = reader.word();
    // A close would end the connection; it is not a record.
    if (message.protocol == IPC_PROTOCOL_GENERAL &&
        message.message_class == IPC_GENERAL_CONNECTION_CLOSE) {
        message.message_class = IPC_GENERAL_ECHO_REQUEST;
    }
    size_t bytes = reader.length();
    message.data = reader.bytes(bytes);
    message.well_formed = message.protocol == IPC_PROTOCOL_LOG &&
                          message.message_class == IPC_LOG_PRINT &&
                          bytes == sizeof(ipc_log_print_type);
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<message_type> messages =
        fuzz::input_records_read<message_type>(data, size, MESSAGES_MAX, message_read);

    const fuzz::booted_type &system = fuzz::system_restored({"log.so"});
    hosted::kernel_type &kernel = *system.kernel;
    process_id_type log = system.processes[0];
    std::string failure;
    bool finished = false;
    kernel.process_start("client", [&] {
        log_structure_type structure{};
        if (log_init(&structure, "fuzz", nullptr) != LOG_RETURN_SUCCESS) {
            failure = "no log service";
            return;
        }
        for (message_type &message : messages) {
            if (client::message_send(structure.ipc_structure.output_mailbox_id,
                                     {message.protocol, message.message_class, message.data}) !=
                ORVEX_RETURN_SUCCESS) {
                failure = "a message could not be sent";
                return;
            }
        }
        log_print(&structure, LOG_URGENCY_INFORMATIVE, "the last record");
        finished = true;
    });

    hosted::run_result_type result = kernel.run();
    if (result.end != hosted::run_end_type::IDLE) {
        fuzz::fail(kernel.run_result_format(result), &kernel);
    }
    if (!failure.empty() || !finished) {
        fuzz::fail(failure.empty() ? "the client did not finish" : failure, &kernel);
    }
    std::vector<std::string> lines;
    for (const hosted::console_line_type &line : kernel.console()) {
        if (line.process == log) {
            lines.push_back(line.text);
        }
    }
    if (lines.size() != messages.size() + 1) {
        fuzz::fail("the log service wrote " + std::to_string(lines.size()) + " lines for " +
                       std::to_string(messages.size() + 1) + " messages",
                   &kernel);
    }
    for (size_t index = 0; index < messages.size(); index++) {
        bool malformed = lines[index].rfind(MALFORMED, 0) == 0;
        if (malformed == messages[index].well_formed ||
            lines[index].find('\n') != std::string::npos) {
            fuzz::fail("message " + std::to_string(index) + " came out as: " + lines[index],
                       &kernel);
        }
    }
    if (lines.back() != LAST_LINE) {
        fuzz::fail("the last record came out as: " + lines.back(), &kernel);
    }
    return 0;
}
