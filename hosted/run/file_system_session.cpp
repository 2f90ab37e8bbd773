// A client session with the "file_system" service: the commands are read
// first, then sent one by one on one connection, each followed by a bounded
// wait for its answer, and both are printed decoded.
#include "file_system_session.h"

#include <client/client.h>
#include <protocol/protocol.h>

#include <file/file.h>
#include <ipc/ipc.h>
#include <system/system.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>

namespace hosted
{

// Printed under "commands:" when parsing fails. The words listed must match those commands_parse
// compares against, and the last line must match the list it builds for empty arguments.
const char *const file_system_session_usage =
    "  mount              mark the connection mounted (the server does not answer)\n"
    "  read-dir PATH      read the directory PATH (answered once mounted, with no entries)\n"
    "  get-info           ask for file information (the server does not answer)\n"
    "  unmount            ask to unmount (answered: unsupported)\n"
    "  open               ask to open a file (answered: unsupported)\n"
    "  raw CLASS [BYTE..] send a request of CLASS (such as 0xA0005) carrying the BYTEs\n"
    "  with no command, the default session: mount, read-dir /, get-info, unmount, open\n";

namespace
{

constexpr time_type LOOKUP_TRIES = 5; // after the first, one second apart
constexpr size_t BYTES_SHOWN = 16;

// One parsed command, ready to send: `data` is the complete message body, already laid out as
// bytes.
struct session_request_type {
    u32 message_class;
    std::vector<u8> data;
    // Changes only how request_text describes the request; sending is the same either way.
    bool raw;
};

using client::message_type;

// Two hex digits per byte, separated by spaces, cut after BYTES_SHOWN: the bytes 1 and 255 give
// "01 ff", while 17 bytes give the first 16 followed by " ...".
std::string bytes_text(const std::vector<u8> &data)
{
    std::string text;
    char byte[4];
    for (size_t index = 0; index < data.size() && index < BYTES_SHOWN; index++) {
        snprintf(byte, sizeof byte, "%02x", data[index]);
        text += (index == 0 ? "" : " ");
        text += byte;
    }
    if (data.size() > BYTES_SHOWN) {
        text += " ...";
    }
    return text;
}

std::string return_code_text(return_type code)
{
    switch (code) {
    case IPC_RETURN_FILE_SYSTEM_SUCCESS:
        return "SUCCESS";
    case IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED:
        return "FUNCTION_UNSUPPORTED";
    default:
        return "code " + std::to_string(code);
    }
}

// The caller must have checked that `data` holds at least one whole record, since the copy below
// reads that many bytes unconditionally. Bytes beyond the record show up only in the printed
// total.
std::string directory_read_text(const std::vector<u8> &data)
{
    file_directory_entry_read_type record;
    // Copied out rather than cast, because a byte vector's storage is not an object of the record
    // type.
    std::memcpy(&record, data.data(), sizeof record);
    std::ostringstream text;
    text << "path " << client::text_quoted(record.path_name, sizeof record.path_name) << ", start "
         << record.start_entry << ", end reached: " << (record.end_reached ? "yes" : "no") << ", "
         << record.entries << (record.entries == 1 ? " entry" : " entries") << " (" << data.size()
         << " bytes)";
    return text.str();
}

std::string answer_text(const message_type &answer)
{
    std::string name = protocol_class_text(answer.protocol, answer.message_class, false);
    if (answer.protocol == IPC_PROTOCOL_FILE_SYSTEM &&
        answer.message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ &&
        answer.data.size() >= sizeof(file_directory_entry_read_type)) {
        return name + ": " + directory_read_text(answer.data);
    }
    if (answer.data.size() == sizeof(return_type)) {
        return_type code;
        std::memcpy(&code, answer.data.data(), sizeof code);
        return name + ": " + return_code_text(code);
    }
    std::string text = name + " protocol " + std::to_string(answer.protocol) + ", " +
                       std::to_string(answer.data.size()) + " bytes";
    return answer.data.empty() ? text : text + ": " + bytes_text(answer.data);
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is ten and "010" is 8. Returns
// nullopt unless the whole text is one number no larger than `largest`.
std::optional<u32> number_parse(const std::string &text, u32 largest)
{
    // strtoull accepts a minus sign and wraps the value, so "-18446744073709551615" would come
    // back as 1 and pass the range test.
    if (text.empty() || text[0] == '-') {
        return std::nullopt;
    }
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // A text without digits leaves `end` at its start, and "12x" leaves it at the x, so both fail
    // the first test. On overflow strtoull returns its largest value, which exceeds every u32
    // limit, so errno need not be read.
    if (*end != '\0' || value > largest) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

// A leading minus counts as numeric so that "-1" after `raw` is reported as not being a byte
// rather than as an unknown command. The cast is needed because isdigit is undefined for negative
// char values.
bool word_numeric(const std::string &word)
{
    return !word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-');
}

// The commands in order, or nullopt with the reason in `error`.
std::optional<std::vector<session_request_type>>
commands_parse(const std::vector<std::string> &arguments, std::string *error)
{
    if (arguments.empty()) {
        // The mount comes first because the directory read is answered only on a mounted
        // connection.
        return std::vector<session_request_type>{
            {IPC_FILE_SYSTEM_MOUNT, {}, false},
            {IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, client::directory_read_bytes("/"), false},
            {IPC_FILE_SYSTEM_FILE_GET_INFO, {}, false},
            {IPC_FILE_SYSTEM_UNMOUNT, {}, false},
            {IPC_FILE_SYSTEM_FILE_OPEN, {}, false},
        };
    }
    std::vector<session_request_type> requests;
    for (size_t index = 0; index < arguments.size(); index++) {
        const std::string &word = arguments[index];
        if (word == "mount") {
            requests.push_back({IPC_FILE_SYSTEM_MOUNT, {}, false});
        } else if (word == "get-info") {
            requests.push_back({IPC_FILE_SYSTEM_FILE_GET_INFO, {}, false});
        } else if (word == "unmount") {
            requests.push_back({IPC_FILE_SYSTEM_UNMOUNT, {}, false});
        } else if (word == "open") {
            requests.push_back({IPC_FILE_SYSTEM_FILE_OPEN, {}, false});
        } else if (word == "read-dir") {
            if (index + 1 == arguments.size()) {
                *error = "read-dir needs a PATH";
                return std::nullopt;
            }
            // The word after read-dir is taken as the path whatever it says, so "read-dir mount"
            // reads a directory named mount.
            const std::string &path = arguments[++index];
            // A path of exactly FILE_PATH_NAME_SIZE bytes is refused too, which leaves room for
            // the terminator.
            if (path.size() >= FILE_PATH_NAME_SIZE) {
                *error = "a PATH has at most " + std::to_string(FILE_PATH_NAME_SIZE - 1) + " bytes";
                return std::nullopt;
            }
            requests.push_back(
                {IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, client::directory_read_bytes(path), false});
        } else if (word == "raw") {
            std::optional<u32> message_class;
            // A missing CLASS and an unreadable one both leave `message_class` empty and so share
            // the error below.
            if (index + 1 < arguments.size()) {
                message_class = number_parse(arguments[index + 1], UINT32_MAX);
            }
            if (!message_class) {
                *error = "raw needs a CLASS, a number such as 0xA0005";
                return std::nullopt;
            }
            // Steps onto the CLASS; the loop below then always looks one word ahead. For "raw
            // 0xA0005 1 0x10 mount" it collects the bytes 01 and 10 and leaves `index` on 0x10, so
            // the outer loop goes on with mount.
            index++;
            session_request_type request{*message_class, {}, true};
            // The bytes run up to the next command; no command starts with a
            // digit, so a number that is no byte is a mistake, not a command.
            while (index + 1 < arguments.size() && word_numeric(arguments[index + 1])) {
                std::optional<u32> byte = number_parse(arguments[index + 1], 0xFF);
                if (!byte) {
                    *error = arguments[index + 1] + " is not a byte 0..255";
                    return std::nullopt;
                }
                request.data.push_back(static_cast<u8>(*byte));
                index++;
            }
            requests.push_back(std::move(request));
        } else {
            *error = "unknown command \"" + word + "\"";
            return std::nullopt;
        }
    }
    return requests;
}

// The next message on `mailbox` within `wait` virtual milliseconds, looked for
// without blocking, so that a request the server leaves unanswered cannot
// hold the session. The first look comes after one pause, and each pause
// doubles, so that a second without an answer takes eight looks, not a
// hundred.
std::optional<message_type> answer_wait(mailbox_id_type mailbox, u32 wait)
{
    system_sleep(client::POLL_STEP);
    return client::message_poll(mailbox, {.quiet = wait - client::POLL_STEP,
                                          .step_longest = wait,
                                          .area_size = client::READ_SIZE,
                                          .quiet_exact = true});
}

// What the server does with a request, as far as the session can tell from
// what it has sent before.
const char *expectation(u32 message_class, bool mounted)
{
    // Affects the printed line only; session_run waits for an answer whatever is returned here.
    switch (message_class) {
    case IPC_FILE_SYSTEM_MOUNT:
        return " (no answer expected)";
    case IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ:
        return mounted ? "" : " (no answer expected before a mount)";
    case IPC_FILE_SYSTEM_FILE_GET_INFO:
        return " (no answer expected: the server recognises it and does not answer)";
    default:
        return "";
    }
}

std::string request_text(const session_request_type &request, bool mounted)
{
    std::string text = "-> ";
    text += protocol_class_text(IPC_PROTOCOL_FILE_SYSTEM, request.message_class);
    if (request.raw) {
        text += " (raw, " + std::to_string(request.data.size()) +
                (request.data.size() == 1 ? " byte" : " bytes") +
                (request.data.empty() ? "" : ": " + bytes_text(request.data)) + ")";
    } else if (request.message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ) {
        file_directory_entry_read_type record;
        std::memcpy(&record, request.data.data(), sizeof record);
        text += " path " + client::text_quoted(record.path_name, sizeof record.path_name) +
                " start " + std::to_string(record.start_entry) + " (" +
                std::to_string(request.data.size()) + " bytes)";
    }
    return text + expectation(request.message_class, mounted);
}

int session_run(const std::vector<session_request_type> &requests, std::ostream &output,
                file_system_session_record_type *kept)
{
    output << "Looking up the service \"file_system\"...\n";
    mailbox_id_type service = client::service_find("file_system", LOOKUP_TRIES);
    if (service == 0) {
        output << "   the service \"file_system\" was not found\n";
        return 1;
    }
    output << "   found: service mailbox " << service << "\n";
    kept->found = true;

    ipc_structure_type connection{};
    connection.output_mailbox_id = service;
    output << "-> CONNECTION_REQUEST to the service mailbox\n";
    if (ipc_service_connection_request(&connection) != IPC_RETURN_SUCCESS) {
        output << "<- the connection was refused\n";
        return 1;
    }
    output << "<- CONNECTION_REPLY: connected; requests go to mailbox "
           << connection.output_mailbox_id << ", answers come to mailbox "
           << connection.input_mailbox_id << "\n";
    kept->connected = true;

    bool mounted = false;
    for (const session_request_type &request : requests) {
        output << request_text(request, mounted) << "\n";
        std::vector<u8> data = request.data;
        message_parameter_type record =
            ipc_message_parameter_make(IPC_PROTOCOL_FILE_SYSTEM, request.message_class,
                                       static_cast<u32>(data.size()), TRUE, data.data());
        return_type sent = ipc_send(connection.output_mailbox_id, &record);
        if (sent != IPC_RETURN_SUCCESS) {
            output << "   not sent: IPC result " << sent << "\n";
            continue;
        }
        mounted = mounted || request.message_class == IPC_FILE_SYSTEM_MOUNT;
        kept->requests.push_back({IPC_PROTOCOL_FILE_SYSTEM, request.message_class, data});
        std::optional<message_type> answer =
            answer_wait(connection.input_mailbox_id, FILE_SYSTEM_SESSION_WAIT);
        if (answer) {
            output << "<- " << answer_text(*answer) << "\n";
            kept->answers.push_back(*answer);
        } else {
            output << "   no answer within " << FILE_SYSTEM_SESSION_WAIT << " ms\n";
        }
    }
    // An answer nothing was owed, such as a second answer to the last
    // request, would otherwise go unseen.
    while (std::optional<message_type> answer =
               answer_wait(connection.input_mailbox_id, FILE_SYSTEM_SESSION_WAIT)) {
        output << "<- after the last request: " << answer_text(*answer) << "\n";
        kept->answers.push_back(*answer);
    }
    return 0;
}

} // namespace

// Runs the same parser as the session and drops the requests, so commands can be rejected without
// a kernel. `error` is written only when the result is false.
bool file_system_session_check(const std::vector<std::string> &arguments, std::string *error)
{
    return commands_parse(arguments, error).has_value();
}

std::string file_system_answer_text(const message_type &answer)
{
    return answer_text(answer);
}

int file_system_session(kernel_type &kernel, const std::vector<std::string> &arguments,
                        std::ostream &output, file_system_session_record_type *record)
{
    file_system_session_record_type unkept;
    record = record != nullptr ? record : &unkept;
    std::string error;
    std::optional<std::vector<session_request_type>> requests = commands_parse(arguments, &error);
    if (!requests) {
        output << "fs: " << error << "\ncommands:\n" << file_system_session_usage;
        return 2;
    }
    if (kernel_type::current() == &kernel) {
        return session_run(*requests, output, record);
    }

    std::optional<int> result;
    kernel.process_start("fs-session", [&] { result = session_run(*requests, output, record); });
    kernel.run([&] { return result.has_value(); });
    // A session cut short by the kernel (a call limit, say) reached nothing.
    return result.value_or(1);
}

} // namespace hosted
