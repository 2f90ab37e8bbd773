// The IPC library: the message record, protocols and classes, sending and
// receiving with translated results, services and the connection handshake.
#pragma once

#include <orvex/records.h>
#include <orvex/types.h>

enum : u32 {
    IPC_PROTOCOL_NONE = 0,
    IPC_PROTOCOL_GENERAL = 1,
    IPC_PROTOCOL_MOUSE = 2,
    IPC_PROTOCOL_KEYBOARD = 3,
    IPC_PROTOCOL_CONSOLE = 4,
    IPC_PROTOCOL_VIDEO = 5,
    IPC_PROTOCOL_PCI = 6,
    IPC_PROTOCOL_ETHERNET = 7,
    IPC_PROTOCOL_IPV4 = 8,
    IPC_PROTOCOL_BLOCK = 9,
    IPC_PROTOCOL_FILE_SYSTEM = 10,
    IPC_PROTOCOL_VIRTUAL_FILE_SYSTEM = 11,
    IPC_PROTOCOL_LOG = 12,
    IPC_PROTOCOL_SERIAL = 13,
    IPC_PROTOCOL_SOUND = 14,
};

// Classes of the general protocol, answered on every service mailbox.
enum : u32 {
    IPC_GENERAL_ECHO_REQUEST = 0,
    IPC_GENERAL_ECHO_REPLY = 1,
    IPC_GENERAL_IDENTIFY_REQUEST = 2,
    IPC_GENERAL_IDENTIFY_REPLY = 3,
    IPC_GENERAL_CONNECTION_REQUEST = 4,
    IPC_GENERAL_CONNECTION_REPLY = 5,
    IPC_GENERAL_CONNECTION_REFUSED = 6,
    IPC_GENERAL_CONNECTION_CLOSE = 7,
};

// Classes of the other protocols start at the protocol number shifted left 16.
enum : u32 {
    IPC_FILE_SYSTEM_RETURN_VALUE = IPC_PROTOCOL_FILE_SYSTEM << 16,
    IPC_FILE_SYSTEM_FILE_OPEN,
    IPC_FILE_SYSTEM_FILE_CLOSE,
    IPC_FILE_SYSTEM_FILE_GET_INFO,
    IPC_FILE_SYSTEM_FILE_SEEK,
    IPC_FILE_SYSTEM_FILE_READ,
    IPC_FILE_SYSTEM_FILE_WRITE,
    IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
    IPC_FILE_SYSTEM_ACL_READ,
    IPC_FILE_SYSTEM_ACL_WRITE,
    IPC_FILE_SYSTEM_MOUNT,
    IPC_FILE_SYSTEM_UNMOUNT,
};
static_assert(IPC_FILE_SYSTEM_UNMOUNT == 0xA000B);

enum : u32 {
    IPC_LOG_PRINT = IPC_PROTOCOL_LOG << 16,
};
static_assert(IPC_LOG_PRINT == 0xC0000);

enum : return_type {
    IPC_RETURN_SUCCESS = 0,
    IPC_RETURN_OUT_OF_MEMORY = 1,
    IPC_RETURN_INVALID_ARGUMENT = 2,
    IPC_RETURN_CONNECTION_REQUESTED = 3,
    IPC_RETURN_TOO_MANY_SERVICES = 4,
    IPC_RETURN_FAILED_MAILBOX_CREATE = 5,
    IPC_RETURN_FAILED_MAILBOX_SEND = 6,
    IPC_RETURN_FAILED_MAILBOX_RECEIVE = 7,
    IPC_RETURN_SERVICE_UNAVAILABLE = 8,
    IPC_RETURN_ACCESS_DENIED = 9,
    IPC_RETURN_MAILBOX_UNAVAILABLE = 10,
    IPC_RETURN_MESSAGE_TOO_LARGE = 11,
    IPC_RETURN_MAILBOX_EMPTY = 12,
    IPC_RETURN_MAILBOX_FULL = 13,
};

// File-system result codes, sent as a 4-byte return_type.
enum : return_type {
    IPC_RETURN_FILE_SYSTEM_SUCCESS = 0,
    IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED = 1,
};

// One end of a connection or a service. input_mailbox_id comes first: the
// connection reply sends it as its data.
struct ipc_structure_type {
    mailbox_id_type input_mailbox_id;
    mailbox_id_type output_mailbox_id;
};
static_assert(sizeof(ipc_structure_type) == 8);
static_assert(offsetof(ipc_structure_type, input_mailbox_id) == 0);
static_assert(offsetof(ipc_structure_type, output_mailbox_id) == 4);

constexpr u32 IPC_SERVICE_AREA_SIZE = 1024;
// The most stray answers a connection request passes over: as many requests
// as a service mailbox of MAILBOX_SIZE_DEFAULT holds when each counts 16
// bytes, every one of which its dispatcher may answer to a reused id. A flood
// past it is a peer's doing, and the request gives up rather than be held.
constexpr u32 IPC_STRAYS_MAX = MAILBOX_SIZE_DEFAULT / 16;
constexpr time_type IPC_TIMEOUT_NEVER = ~time_type(0);

// The record of a send of `length` bytes at `data`, or of a receive into an
// area of `length` bytes at `data` (class MESSAGE_CLASS_NONE); `block`
// whether the call may wait.
constexpr message_parameter_type ipc_message_parameter_make(u32 protocol, u32 message_class,
                                                            u32 length, bool_type block, void *data)
{
    return message_parameter_type{protocol, message_class, length, block, data};
}

return_type ipc_send(mailbox_id_type mailbox_id, message_parameter_type *message_parameter);
// When the waiting message does not fit, a blocking receive with a size
// pointer takes an area of the message's size into the record's data and
// stores its size in *buffer_size; the old area stays the caller's.
return_type ipc_receive(mailbox_id_type mailbox_id, message_parameter_type *message_parameter,
                        u32 *buffer_size);

return_type ipc_service_create(const char *service_name, ipc_structure_type *ipc_structure,
                               tag_type *tag);
return_type ipc_service_resolve(const char *service_name, mailbox_id_type *mailbox_id,
                                u32 *number_of_mailbox_ids, time_type timeout, tag_type *tag);
// Answers echo and identify itself and returns IPC_RETURN_CONNECTION_REQUESTED
// with the client's mailbox in output_mailbox_id; IPC_RETURN_OUT_OF_MEMORY when
// its area, or one for a message larger than it, cannot be had (the message
// stays queued); IPC_RETURN_INVALID_ARGUMENT when the mailbox cannot be used.
return_type ipc_service_connection_wait(ipc_structure_type *ipc_structure);
// One message of the wait, received into the caller's `area` of
// IPC_SERVICE_AREA_SIZE bytes: IPC_RETURN_SUCCESS once an echo or identify is
// answered or a bad packet reported, otherwise as the wait, or the failure of
// the receive.
return_type ipc_service_message_serve(ipc_structure_type *ipc_structure, void *area);
// Connects a client: IPC_RETURN_SUCCESS with the server's connection mailbox
// in output_mailbox_id once the service replies. A reused mailbox id may bring
// answers meant for an earlier holder: echo and identify replies and classes
// of other protocols are passed over, up to IPC_STRAYS_MAX of them. Any other
// answer, a refusal or one stray more gives IPC_RETURN_FAILED_MAILBOX_RECEIVE;
// IPC_RETURN_OUT_OF_MEMORY when a stray larger than the reply cannot be taken
// out (it stays queued). The client's mailbox stays on every failure.
return_type ipc_service_connection_request(ipc_structure_type *ipc_structure);
// IPC_RETURN_MAILBOX_UNAVAILABLE, with nothing sent, when the client's mailbox
// is the connection's own: the client is gone and its id was handed out again.
return_type ipc_connection_establish(ipc_structure_type *ipc_structure);
// Tells the client at `mailbox_id` that no connection will come, so that its
// request returns; with `block` FALSE the refusal is lost rather than waiting
// for room in a full mailbox, as a dispatcher's must be. Returns the send's
// result.
return_type ipc_connection_refuse(mailbox_id_type mailbox_id, bool_type block);
return_type ipc_connection_close(ipc_structure_type *ipc_structure, bool_type notify);
