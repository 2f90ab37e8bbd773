// A tiny orvex server: it registers the service "echo" and sends every text
// that a client sends on its connection back to it, one connection at a time.
#include "echo.h"

#include <ipc/ipc.h>
#include <memory/memory.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

tag_type empty_tag = {0, 0};

// Answers each text of the connection until the client closes it or its
// mailbox goes away. A receive that fails leaves the text queued, so it is
// tried again; a reply that cannot be sent is lost alone, and the client's
// later texts are still answered.
void connection_serve(ipc_structure_type *connection)
{
    alignas(u32) u8 area[ECHO_TEXT_SIZE];
    for (;;) {
        u32 size = sizeof area;
        message_parameter_type message =
            ipc_message_parameter_make(ECHO_PROTOCOL, MESSAGE_CLASS_NONE, sizeof area, TRUE, area);
        return_type received = ipc_receive(connection->input_mailbox_id, &message, &size);
        bool closed = received == IPC_RETURN_SUCCESS && message.protocol == IPC_PROTOCOL_GENERAL &&
                      message.message_class == IPC_GENERAL_CONNECTION_CLOSE;
        if (received == IPC_RETURN_SUCCESS && message.message_class == ECHO_TEXT) {
            message_parameter_type reply = ipc_message_parameter_make(
                ECHO_PROTOCOL, ECHO_TEXT, message.length, TRUE, message.data);
            closed =
                ipc_send(connection->output_mailbox_id, &reply) == IPC_RETURN_MAILBOX_UNAVAILABLE;
        }
        // A text larger than the area came in an area of its own.
        if (message.data != area) {
            memory_deallocate(&message.data);
        }
        // Pages come back in time; see main.
        if (received == IPC_RETURN_OUT_OF_MEMORY) {
            system_sleep(10);
        }
        if (closed) {
            return;
        }
    }
}

} // namespace

int main(int, int)
{
    system_process_name_set("echo");
    ipc_structure_type service{0, 0};
    if (ipc_service_create(ECHO_SERVICE_NAME, &service, &empty_tag) != IPC_RETURN_SUCCESS) {
        system_call_debug_print_simple("echo: could not register the service");
        return -1;
    }
    system_call_process_parent_unblock();
    system_thread_name_set("Service handler");
    for (;;) {
        return_type result = ipc_service_connection_wait(&service);
        if (result == IPC_RETURN_INVALID_ARGUMENT) {
            system_call_debug_print_simple("echo: the service mailbox is gone");
            return -1;
        }
        // Pages come back in time; trying again at once would spin in no
        // virtual time, and the time that ends a shortage would never come.
        if (result == IPC_RETURN_OUT_OF_MEMORY) {
            system_sleep(10);
            continue;
        }
        if (result != IPC_RETURN_CONNECTION_REQUESTED) {
            continue;
        }
        ipc_structure_type connection{0, service.output_mailbox_id};
        return_type established = ipc_connection_establish(&connection);
        if (established == IPC_RETURN_SUCCESS) {
            connection_serve(&connection);
        }
        // A connection whose reply could not be sent keeps its new mailbox,
        // which no one else knows: closed here, or each such client would
        // cost the server a mailbox for good.
        if (established == IPC_RETURN_SUCCESS || established == IPC_RETURN_FAILED_MAILBOX_SEND) {
            ipc_connection_close(&connection, FALSE);
        }
    }
}
