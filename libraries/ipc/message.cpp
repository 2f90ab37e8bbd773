// Sending and receiving one message, with the kernel's results translated into
// the library's own codes. A receive whose message does not fit may take a
// larger area from the memory library and receive into that.
#include "message.h"

#include <ipc/ipc.h>
#include <memory/memory.h>
#include <system/system_calls.h>

return_type ipc_send_result(return_type kernel_result)
{
    switch (kernel_result) {
    case ORVEX_RETURN_SUCCESS:
        return IPC_RETURN_SUCCESS;
    case ORVEX_RETURN_MAILBOX_UNAVAILABLE:
        return IPC_RETURN_MAILBOX_UNAVAILABLE;
    case ORVEX_RETURN_MAILBOX_FULL:
        return IPC_RETURN_MAILBOX_FULL;
    case ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE:
        return IPC_RETURN_MESSAGE_TOO_LARGE;
    case ORVEX_RETURN_INVALID_ARGUMENT:
        return IPC_RETURN_INVALID_ARGUMENT;
    default:
        return IPC_RETURN_FAILED_MAILBOX_SEND;
    }
}

// A too-large answer has no fixed translation: the caller decides whether it
// may take a larger area.
return_type ipc_receive_result(return_type kernel_result)
{
    switch (kernel_result) {
    case ORVEX_RETURN_SUCCESS:
        return IPC_RETURN_SUCCESS;
    case ORVEX_RETURN_ACCESS_DENIED:
        return IPC_RETURN_ACCESS_DENIED;
    case ORVEX_RETURN_MAILBOX_UNAVAILABLE:
        return IPC_RETURN_MAILBOX_UNAVAILABLE;
    case ORVEX_RETURN_MAILBOX_EMPTY:
        return IPC_RETURN_MAILBOX_EMPTY;
    case ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE:
        return IPC_RETURN_MESSAGE_TOO_LARGE;
    default:
        return IPC_RETURN_FAILED_MAILBOX_RECEIVE;
    }
}

return_type ipc_send(mailbox_id_type mailbox_id, message_parameter_type *message_parameter)
{
    return ipc_send_result(system_call_mailbox_send(mailbox_id, message_parameter));
}

// The kernel keeps a message that does not fit queued and reports the size it
// needs in `length`. A blocking receive that may grow its area takes one of
// exactly that size and receives again. The caller's old area is never
// released here: it may be on the caller's stack.
static return_type ipc_receive_larger(mailbox_id_type mailbox_id,
                                      message_parameter_type *message_parameter, u32 *buffer_size)
{
    if (!message_parameter->block || buffer_size == nullptr) {
        return IPC_RETURN_MESSAGE_TOO_LARGE;
    }

    // Taken into a local first, so that on failure the record still names the
    // caller's area and the message stays queued for a later try.
    void *area = nullptr;
    if (memory_allocate(&area, message_parameter->length) != MEMORY_RETURN_SUCCESS ||
        area == nullptr) {
        return IPC_RETURN_OUT_OF_MEMORY;
    }
    *buffer_size = message_parameter->length;
    message_parameter->data = area;

    // From here the new area and its size are the caller's whatever the
    // second receive reports.
    return ipc_receive_result(system_call_mailbox_receive(mailbox_id, message_parameter));
}

return_type ipc_receive(mailbox_id_type mailbox_id, message_parameter_type *message_parameter,
                        u32 *buffer_size)
{
    return_type result = system_call_mailbox_receive(mailbox_id, message_parameter);
    if (result == ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE && message_parameter != nullptr) {
        return ipc_receive_larger(mailbox_id, message_parameter, buffer_size);
    }
    return ipc_receive_result(result);
}
