// Services and connections: registering and looking up a named service, the
// wait on a service mailbox (which answers echo and identify itself), both
// sides of the connection handshake, and closing a connection.
#include "message.h"

#include <ipc/ipc.h>
#include <memory/memory.h>
#include <string/string.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

constexpr u32 IPC_RESOLVE_PAUSE = 1000; // milliseconds between two lookups
constexpr u32 IPC_REQUEST_AREA_SIZE = 100;
constexpr u32 IPC_REPLY_ROOM = 50;
constexpr u32 IPC_BAD_PACKET_TEXT_SIZE = 100;
constexpr const char *IPC_IDENTIFICATION = "ipc 0.0.1";

// For conditions the caller cannot recover from: one line on the kernel's
// console, then this thread ends; the process's other threads go on.
[[noreturn]] void ipc_fatal(const char *text)
{
    system_call_debug_print_simple(text);
    system_exit();
}

void ipc_general_send(mailbox_id_type mailbox_id, u32 message_class, void *data, u32 length)
{
    message_parameter_type message =
        ipc_message_parameter_make(IPC_PROTOCOL_GENERAL, message_class, length, TRUE, data);
    system_call_mailbox_send(mailbox_id, &message);
}

// The answers to echo and identify go to whatever mailbox the request names.
// They are offered without waiting: a requester whose mailbox is full, or
// that never reads it, loses its answer instead of holding the service.
void ipc_answer_offer(mailbox_id_type mailbox_id, u32 message_class, void *data, u32 length)
{
    message_parameter_type message =
        ipc_message_parameter_make(IPC_PROTOCOL_GENERAL, message_class, length, FALSE, data);
    system_call_mailbox_send(mailbox_id, &message);
}

void ipc_bad_packet_report(u32 message_class)
{
    char text[IPC_BAD_PACKET_TEXT_SIZE];
    string_print_bounded(text, sizeof text, "Bad packet received (class = %x).", message_class);
    system_call_debug_print_simple(text);
}

// Answers a new client mailbox may find that were meant for an earlier holder
// of its id: the replies a service mailbox offers to whatever mailbox a
// request names, and the answers of a connection of another protocol to a
// client that has gone. A service answers a connection request with none of
// them, so passing them over costs a well-behaved service nothing.
bool ipc_is_stray_answer(u32 message_class)
{
    return message_class == IPC_GENERAL_ECHO_REPLY || message_class == IPC_GENERAL_IDENTIFY_REPLY ||
           (message_class >> 16) > IPC_PROTOCOL_GENERAL;
}

bool ipc_is_request(u32 message_class)
{
    return message_class == IPC_GENERAL_ECHO_REQUEST ||
           message_class == IPC_GENERAL_IDENTIFY_REQUEST ||
           message_class == IPC_GENERAL_CONNECTION_REQUEST;
}

// Handles one message taken from a service mailbox. Returns true for a
// connection request, whose client mailbox it stores in the service's
// output_mailbox_id.
bool ipc_service_message_handle(ipc_structure_type *ipc_structure, message_parameter_type *message)
{
    // A request names its reply mailbox in its first word; one too short to
    // hold it names none, and the area's first word is then stale.
    if (!ipc_is_request(message->message_class) || message->length < sizeof(mailbox_id_type)) {
        ipc_bad_packet_report(message->message_class);
        return false;
    }

    // Read before any reply text overwrites the area.
    mailbox_id_type reply_mailbox_id = *static_cast<mailbox_id_type *>(message->data);
    switch (message->message_class) {
    case IPC_GENERAL_ECHO_REQUEST:
        ipc_answer_offer(reply_mailbox_id, IPC_GENERAL_ECHO_REPLY, message->data, 0);
        return false;
    case IPC_GENERAL_IDENTIFY_REQUEST: {
        char *text = static_cast<char *>(message->data);
        string_copy(text, IPC_IDENTIFICATION);
        ipc_answer_offer(reply_mailbox_id, IPC_GENERAL_IDENTIFY_REPLY, text, string_length(text));
        return false;
    }
    default:
        ipc_structure->output_mailbox_id = reply_mailbox_id;
        return true;
    }
}

// The client's side of the handshake after its request went: waits on its
// new mailbox for the service's reply, into `data` (IPC_REQUEST_AREA_SIZE
// bytes, of which IPC_REPLY_ROOM are offered).
return_type ipc_connection_reply_receive(ipc_structure_type *ipc_structure, u32 *data)
{
    // Stray answers of any size are taken out and passed over, a large one
    // into an area of its own that goes back at once. Any other message, or
    // a stray past IPC_STRAYS_MAX, is the answer: one longer than the room
    // ends the thread, one of another kind fails the request.
    for (u32 strays = 0;; strays++) {
        message_parameter_type message = ipc_message_parameter_make(
            IPC_PROTOCOL_GENERAL, MESSAGE_CLASS_NONE, IPC_REPLY_ROOM, TRUE, data);
        u32 size = IPC_REPLY_ROOM;
        return_type received = ipc_receive(ipc_structure->input_mailbox_id, &message, &size);
        bool fits = message.data == data;
        if (!fits) {
            memory_deallocate(&message.data);
        }
        switch (received) {
        case IPC_RETURN_SUCCESS:
            break;
        case IPC_RETURN_OUT_OF_MEMORY:
            return IPC_RETURN_OUT_OF_MEMORY;
        case IPC_RETURN_ACCESS_DENIED:
        case IPC_RETURN_MAILBOX_UNAVAILABLE:
            return IPC_RETURN_INVALID_ARGUMENT;
        default:
            ipc_fatal("ipc_service_connection_request failed.");
        }
        if (ipc_is_stray_answer(message.message_class) && strays < IPC_STRAYS_MAX) {
            continue;
        }
        if (!fits) {
            ipc_fatal("ipc_service_connection_request failed.");
        }
        if (message.message_class != IPC_GENERAL_CONNECTION_REPLY &&
            message.message_class != IPC_GENERAL_CONNECTION_REFUSED) {
            return IPC_RETURN_FAILED_MAILBOX_RECEIVE;
        }
        // A refusal, or a reply too short to name a mailbox (which would
        // leave our own request's word in the area), is no connection.
        if (message.message_class == IPC_GENERAL_CONNECTION_REFUSED ||
            message.length < sizeof(mailbox_id_type)) {
            return IPC_RETURN_FAILED_MAILBOX_RECEIVE;
        }
        ipc_structure->output_mailbox_id = data[0];
        return IPC_RETURN_SUCCESS;
    }
}

} // namespace

return_type ipc_service_create(const char *service_name, ipc_structure_type *ipc_structure,
                               tag_type *tag)
{
    if (ipc_structure == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    switch (system_call_service_create(service_name, &ipc_structure->input_mailbox_id, tag)) {
    case ORVEX_RETURN_SUCCESS:
        return IPC_RETURN_SUCCESS;
    case ORVEX_RETURN_OUT_OF_MEMORY:
        return IPC_RETURN_OUT_OF_MEMORY;
    default:
        ipc_fatal("ipc_service_create failed.");
    }
}

// `timeout` counts the tries after the first, one second apart;
// IPC_TIMEOUT_NEVER tries until found. A failed try is followed by a pause
// even when it was the last, so a lookup that never succeeds takes
// timeout + 1 seconds.
return_type ipc_service_resolve(const char *service_name, mailbox_id_type *mailbox_id,
                                u32 *number_of_mailbox_ids, time_type timeout, tag_type *tag)
{
    if (number_of_mailbox_ids == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    // The kernel writes the count and the mailboxes only when it finds the
    // service, so the record is filled once, before the first try.
    service_parameter_type parameter;
    parameter.max_services = *number_of_mailbox_ids;
    parameter.mailbox_id = mailbox_id;

    // A 64-bit count, so that no time-out short of IPC_TIMEOUT_NEVER can wrap
    // it into a lookup without end.
    time_type tries = 0;
    do {
        switch (system_call_service_get(service_name, &parameter, tag)) {
        case ORVEX_RETURN_SUCCESS:
            *number_of_mailbox_ids = parameter.max_services;
            return IPC_RETURN_SUCCESS;
        case ORVEX_RETURN_TOO_MANY_SERVICES:
            *number_of_mailbox_ids = parameter.max_services;
            return IPC_RETURN_TOO_MANY_SERVICES;
        default:
            break;
        }
        if (timeout != 0) {
            system_sleep(IPC_RESOLVE_PAUSE);
        }
        tries++;
    } while (timeout == IPC_TIMEOUT_NEVER || tries <= timeout);
    return IPC_RETURN_SERVICE_UNAVAILABLE;
}

// A message bigger than the area is taken out into an area of its own size,
// handled like any other and released, so that it cannot stay at the head of
// the mailbox once memory for it can be had.
return_type ipc_service_message_serve(ipc_structure_type *ipc_structure, void *area)
{
    if (ipc_structure == nullptr || area == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    message_parameter_type message = ipc_message_parameter_make(
        IPC_PROTOCOL_GENERAL, MESSAGE_CLASS_NONE, IPC_SERVICE_AREA_SIZE, TRUE, area);
    u32 size = IPC_SERVICE_AREA_SIZE;

    return_type result = ipc_receive(ipc_structure->input_mailbox_id, &message, &size);
    bool requested = false;
    if (result == IPC_RETURN_SUCCESS) {
        requested = ipc_service_message_handle(ipc_structure, &message);
    }
    if (message.data != area) {
        memory_deallocate(&message.data);
    }

    switch (result) {
    case IPC_RETURN_SUCCESS:
        return requested ? IPC_RETURN_CONNECTION_REQUESTED : IPC_RETURN_SUCCESS;
    case IPC_RETURN_ACCESS_DENIED:
    case IPC_RETURN_MAILBOX_UNAVAILABLE:
        return IPC_RETURN_INVALID_ARGUMENT;
    default:
        return result;
    }
}

// Holds one area of IPC_SERVICE_AREA_SIZE bytes for the whole call.
return_type ipc_service_connection_wait(ipc_structure_type *ipc_structure)
{
    if (ipc_structure == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    void *area = nullptr;
    if (memory_allocate(&area, IPC_SERVICE_AREA_SIZE) != MEMORY_RETURN_SUCCESS || area == nullptr) {
        return IPC_RETURN_OUT_OF_MEMORY;
    }

    for (;;) {
        return_type result = ipc_service_message_serve(ipc_structure, area);
        switch (result) {
        case IPC_RETURN_CONNECTION_REQUESTED:
        case IPC_RETURN_INVALID_ARGUMENT:
        case IPC_RETURN_OUT_OF_MEMORY:
            memory_deallocate(&area);
            return result;
        default:
            break;
        }
    }
}

// On every return but success the client mailbox stays, its id in
// input_mailbox_id.
return_type ipc_service_connection_request(ipc_structure_type *ipc_structure)
{
    if (ipc_structure == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    if (system_call_mailbox_create(&ipc_structure->input_mailbox_id, MAILBOX_SIZE_DEFAULT) !=
        ORVEX_RETURN_SUCCESS) {
        ipc_fatal("Failed to create a mailbox.");
    }

    u32 data[IPC_REQUEST_AREA_SIZE / sizeof(u32)];
    data[0] = ipc_structure->input_mailbox_id;
    message_parameter_type message = ipc_message_parameter_make(
        IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, sizeof(mailbox_id_type), TRUE, data);

    return_type result = system_call_mailbox_send(ipc_structure->output_mailbox_id, &message);
    switch (result) {
    case ORVEX_RETURN_SUCCESS:
        break;
    case ORVEX_RETURN_ACCESS_DENIED:
    case ORVEX_RETURN_MAILBOX_UNAVAILABLE:
        return IPC_RETURN_INVALID_ARGUMENT;
    default:
        // The request never reached the service, so no reply will come; the
        // caller gets the send's own translation (a full service mailbox
        // reads as IPC_RETURN_MAILBOX_FULL and may be tried again).
        return ipc_send_result(result);
    }

    return ipc_connection_reply_receive(ipc_structure, data);
}

return_type ipc_connection_establish(ipc_structure_type *ipc_structure)
{
    if (ipc_structure == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    if (system_call_mailbox_create(&ipc_structure->input_mailbox_id, MAILBOX_SIZE_DEFAULT) !=
        ORVEX_RETURN_SUCCESS) {
        system_call_debug_print_simple("Failed to create a mailbox.");
        ipc_connection_refuse(ipc_structure->output_mailbox_id, TRUE);
        return IPC_RETURN_FAILED_MAILBOX_CREATE;
    }
    // The client's mailbox was gone and its id is now ours: there is no
    // client, and a reply would come back to us as its first request.
    if (ipc_structure->input_mailbox_id == ipc_structure->output_mailbox_id) {
        system_call_mailbox_destroy(ipc_structure->input_mailbox_id);
        return IPC_RETURN_MAILBOX_UNAVAILABLE;
    }

    // The reply's four bytes are the structure's first field, the new mailbox.
    message_parameter_type message =
        ipc_message_parameter_make(IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REPLY,
                                   sizeof(mailbox_id_type), TRUE, ipc_structure);
    if (system_call_mailbox_send(ipc_structure->output_mailbox_id, &message) !=
        ORVEX_RETURN_SUCCESS) {
        system_call_debug_print_simple("Failed to establish the connection.");
        return IPC_RETURN_FAILED_MAILBOX_SEND;
    }
    return IPC_RETURN_SUCCESS;
}

return_type ipc_connection_refuse(mailbox_id_type mailbox_id, bool_type block)
{
    message_parameter_type message = ipc_message_parameter_make(
        IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REFUSED, 0, block, nullptr);
    return ipc_send(mailbox_id, &message);
}

return_type ipc_connection_close(ipc_structure_type *ipc_structure, bool_type notify)
{
    if (ipc_structure == nullptr) {
        return IPC_RETURN_INVALID_ARGUMENT;
    }
    if (notify) {
        ipc_general_send(ipc_structure->output_mailbox_id, IPC_GENERAL_CONNECTION_CLOSE, nullptr,
                         0);
    }
    system_call_mailbox_destroy(ipc_structure->input_mailbox_id);
    return IPC_RETURN_SUCCESS;
}
