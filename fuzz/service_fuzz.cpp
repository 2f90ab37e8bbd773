// Messages to a service mailbox, served by ipc_service_connection_wait in a
// peer server. Echo and identify requests must be answered to the mailbox
// their first word names, connection requests must come out of the wait with
// that mailbox, and every other message must be reported once as a bad
// packet, whatever its size; afterwards an echo is still answered.
//
// Input, repeated: a class byte (below 0xC0: a general class or the first
// past them; otherwise a whole word follows), a protocol byte, a reply byte
// (which mailbox the first word names: the client's, the service's, or a word
// from the input), a length half-word (with bit 15 set the other bits count
// 8-byte units, reaching past the wait's area), then the data.
#include "system.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace
{

constexpr u32 GENERAL_CLASSES = 9;
constexpr size_t MESSAGES_MAX = 48;
constexpr const char *IDENTIFICATION = "ipc 0.0.1";
constexpr const char *BAD_PACKET = "Bad packet received (class = ";

struct message_type {
    u32 protocol;
    u32 message_class;
    u8 reply; // 0: the client's mailbox, 1: the service's, 2: the input's word
    std::vector<u8> data;
};

bool is_request(u32 message_class)
{
    return message_class == IPC_GENERAL_ECHO_REQUEST ||
           message_class == IPC_GENERAL_IDENTIFY_REQUEST ||
           message_class == IPC_GENERAL_CONNECTION_REQUEST;
}

message_type message_read(fuzz::reader_type &reader)
{
    message_type message;
    u8 selector = reader.byte();
    message.message_class = selector < 0xC0 ? selector % GENERAL_CLASSES : reader.word();
    message.protocol = reader.byte();
    message.reply = reader.byte() % 3;
    size_t bytes = reader.length();
    // A request names its reply mailbox in its first word.
    if (is_request(message.message_class)) {
        bytes = std::max<size_t>(bytes, sizeof(mailbox_id_type));
    }
    message.data = reader.bytes(bytes);
    return message;
}

mailbox_id_type word_of(const std::vector<u8> &data)
{
    mailbox_id_type word = 0;
    if (!data.empty()) {
        memcpy(&word, data.data(), std::min(data.size(), sizeof word));
    }
    return word;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<message_type> messages =
        fuzz::input_records_read<message_type>(data, size, MESSAGES_MAX, message_read);

    hosted::kernel_type kernel(fuzz::kernel_options());
    std::vector<mailbox_id_type> requested;
    std::string failure;
    bool finished = false;
    // What the wait must do, known once the client has its mailbox.
    std::vector<mailbox_id_type> requests_owed;
    size_t bad_packets_owed = 0;
    // The client's last connection request, sent once it is done, brings the
    // server out of its wait, which gives back its area: the peers' heap is
    // the host program's and outlives this kernel, so an area still held when
    // the input ends would be lost, one for every input.
    bool stopping = false;

    process_id_type server = kernel.process_start("server", [&] {
        ipc_structure_type service{};
        if (ipc_service_create("fuzz", &service, nullptr) != IPC_RETURN_SUCCESS) {
            failure = "the service was not registered";
            return;
        }
        system_call_process_parent_unblock();
        for (;;) {
            return_type result = ipc_service_connection_wait(&service);
            if (result != IPC_RETURN_CONNECTION_REQUESTED) {
                failure = "the wait returned " + std::to_string(result);
                return;
            }
            if (stopping) {
                return;
            }
            requested.push_back(service.output_mailbox_id);
        }
    });
    kernel.process_start("client", [&] {
        if (!kernel.child_wait(server)) {
            failure = "the server did not start";
            return;
        }
        mailbox_id_type service = client::service_find("fuzz");
        if (service == 0) {
            failure = "no service";
            return;
        }
        mailbox_id_type own = 0;
        system_call_mailbox_create(&own, MAILBOX_SIZE_DEFAULT);

        struct reply_type {
            u32 message_class;
            std::vector<u8> data;
        };
        std::deque<reply_type> replies_owed;
        std::vector<u8> identification(IDENTIFICATION, IDENTIFICATION + strlen(IDENTIFICATION));
        for (message_type &message : messages) {
            if (is_request(message.message_class) && message.reply != 2) {
                mailbox_id_type named = message.reply == 0 ? own : service;
                memcpy(message.data.data(), &named, sizeof named);
            }
            mailbox_id_type named = word_of(message.data);
            bool to_self = named == service;
            switch (is_request(message.message_class) ? message.message_class
                                                      : MESSAGE_CLASS_NONE) {
            case IPC_GENERAL_ECHO_REQUEST:
                if (named == own) {
                    replies_owed.push_back({IPC_GENERAL_ECHO_REPLY, {}});
                }
                bad_packets_owed += to_self; // the reply comes back as a packet of class 1
                break;
            case IPC_GENERAL_IDENTIFY_REQUEST:
                if (named == own) {
                    replies_owed.push_back({IPC_GENERAL_IDENTIFY_REPLY, identification});
                }
                bad_packets_owed += to_self;
                break;
            case IPC_GENERAL_CONNECTION_REQUEST:
                requests_owed.push_back(named);
                break;
            default:
                bad_packets_owed++;
                break;
            }
            if (client::message_send(service, {message.protocol, message.message_class,
                                               message.data}) != ORVEX_RETURN_SUCCESS) {
                failure = "a message could not be sent";
                return;
            }
        }
        std::vector<u8> echo(4);
        memcpy(echo.data(), &own, 4);
        client::message_send(service, {IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, echo});
        replies_owed.push_back({IPC_GENERAL_ECHO_REPLY, {}});
        while (!replies_owed.empty()) {
            client::message_type got{};
            if (client::message_receive(own, &got, client::waiting_type::BLOCK) !=
                    ORVEX_RETURN_SUCCESS ||
                got.message_class != replies_owed.front().message_class ||
                got.data != replies_owed.front().data) {
                failure = "reply of class " + std::to_string(got.message_class) + ", owed " +
                          std::to_string(replies_owed.front().message_class);
                return;
            }
            replies_owed.pop_front();
        }
        stopping = true;
        client::message_send(service, {IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST,
                                       std::vector<u8>(sizeof(mailbox_id_type))});
        finished = true;
    });

    fuzz::run_check(kernel, failure, finished, hosted::run_end_type::FINISHED);
    if (requested != requests_owed) {
        fuzz::fail("connection requests: " + std::to_string(requested.size()) + " came out, " +
                       std::to_string(requests_owed.size()) + " owed",
                   &kernel);
    }
    size_t bad_packets =
        std::count_if(kernel.console().begin(), kernel.console().end(),
                      [&](const hosted::console_line_type &line) {
                          return line.process == server && line.text.rfind(BAD_PACKET, 0) == 0;
                      });
    if (bad_packets != bad_packets_owed) {
        fuzz::fail("bad packets reported: " + std::to_string(bad_packets) + ", owed " +
                       std::to_string(bad_packets_owed),
                   &kernel);
    }
    return 0;
}
