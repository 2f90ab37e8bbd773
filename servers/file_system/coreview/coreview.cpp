// coreview, the file-system server. main brings the server up (names, the log
// connection, the "file_system" service, the parent's release) and then hands
// each connection request to a fork-like thread of its own, which serves that
// one client in handle_connection for as long as the process lives.
#include "coreview.h"

#include <file/file.h>
#include <ipc/ipc.h>
#include <log/log.h>
#include <memory/memory.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// The process name doubles as the log class: log_structure keeps only the
// pointer, so the string must live as long as the process.
constexpr const char *COREVIEW_NAME = "coreview";
constexpr const char *SERVICE_NAME = "file_system";
constexpr u32 RECEIVE_AREA_SIZE = 16384;
constexpr u32 MESSAGE_CLASS_ANY = 0xFFFFFFFF;
// When an area cannot be had, the thread pauses before it tries again: memory
// may be freed meanwhile, and a retry without a pause would hold the
// processor. A connection thread doubles its pause up to the longest; after
// the last try memory is taken to be gone for good.
constexpr u32 MEMORY_RETRY_PAUSE_FIRST = 10;     // milliseconds
constexpr u32 MEMORY_RETRY_PAUSE_LONGEST = 1000; // milliseconds
constexpr u32 MEMORY_RETRIES = 10;

// The kernel-information entries the server offers. No request reads the
// catalogue yet: directory reads report no entries.
[[maybe_unused]] constexpr coreview_entry_type coreview[] = {
    {FILE_ENTRY_TYPE_DIRECTORY, "thread", COREVIEW_CLASS_THREAD_INFO},
    {FILE_ENTRY_TYPE_DIRECTORY, "process", COREVIEW_CLASS_PROCESS_INFO},
    {FILE_ENTRY_TYPE_FILE, "uptime", COREVIEW_CLASS_UPTIME_INFO},
    {FILE_ENTRY_TYPE_FILE, "memory", COREVIEW_CLASS_MEMORY_INFO},
    {FILE_ENTRY_TYPE_DIRECTORY, "cpu", COREVIEW_CLASS_CPU_INFO},
    {FILE_ENTRY_TYPE_FILE, "orvex", COREVIEW_CLASS_ORVEX_INFO},
    {FILE_ENTRY_TYPE_FILE, "video", COREVIEW_CLASS_VIDEO_INFO},
    {FILE_ENTRY_TYPE_FILE, "self", COREVIEW_CLASS_SELF_INFO},
    {FILE_ENTRY_TYPE_FILE, "port", COREVIEW_CLASS_PORT_INFO},
    {FILE_ENTRY_TYPE_FILE, "irq", COREVIEW_CLASS_IRQ_INFO},
};
static_assert(sizeof(coreview) / sizeof(coreview[0]) == 10);

// Passed to the log lookup and to the service registration.
tag_type empty_tag = {0, 0};
// Zero until log_init fills it; only the dispatcher thread uses it.
log_structure_type log_structure;

// The state of one connection. It lives on the stack of the thread that
// serves the connection, and nothing else touches it.
struct connection_type {
    ipc_structure_type ipc_structure;         // our connection mailbox, the client's mailbox
    message_parameter_type message_parameter; // every receive and reply
    u8 *data;                                 // the receive area
    u32 data_size;                            // its size; it only grows
    bool_type mounted;
    return_type return_value; // the code of an unsupported reply
};

// Tells a client that no connection will come, so that its request returns
// instead of waiting for a reply for ever.
void connection_refuse(mailbox_id_type reply_mailbox_id)
{
    message_parameter_type message_parameter;
    message_parameter.protocol = IPC_PROTOCOL_GENERAL;
    message_parameter.message_class = IPC_GENERAL_CONNECTION_REFUSED;
    message_parameter.length = 0;
    message_parameter.block = TRUE;
    message_parameter.data = nullptr;
    ipc_send(reply_mailbox_id, &message_parameter);
}

// Replies keep the protocol and class of the request in the record.
void reply_send(connection_type *connection)
{
    ipc_send(connection->ipc_structure.output_mailbox_id, &connection->message_parameter);
}

// The answer is the request's own record with no entries. A client that sent
// less than the fixed part still gets all of it; the part it did not send is
// zero rather than whatever an earlier request left in the area.
void directory_entry_read_answer(connection_type *connection)
{
    message_parameter_type &message_parameter = connection->message_parameter;
    for (u32 index = message_parameter.length; index < sizeof(file_directory_entry_read_type);
         index++) {
        connection->data[index] = 0;
    }
    file_directory_entry_read_type *directory_entry_read =
        reinterpret_cast<file_directory_entry_read_type *>(connection->data);
    directory_entry_read->entries = 0;
    message_parameter.length = sizeof(file_directory_entry_read_type);
    reply_send(connection);
}

void unsupported_answer(connection_type *connection)
{
    connection->return_value = IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED;
    connection->message_parameter.data = &connection->return_value;
    connection->message_parameter.length = sizeof(connection->return_value);
    reply_send(connection);
}

void request_handle(connection_type *connection)
{
    switch (connection->message_parameter.message_class) {
    case IPC_FILE_SYSTEM_MOUNT:
        connection->mounted = TRUE;
        break;
    case IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ:
        // Before a mount there is nothing to read from, and no answer.
        if (connection->mounted) {
            directory_entry_read_answer(connection);
        }
        break;
    case IPC_FILE_SYSTEM_FILE_GET_INFO:
        // Recognised, but not answered: there is no file to describe yet.
        break;
    default:
        unsupported_answer(connection);
        break;
    }
}

// Receives the next request into the connection's area. A request larger
// than the area comes in a new area of its size, which replaces the old one
// from then on.
return_type request_receive(connection_type *connection)
{
    message_parameter_type &message_parameter = connection->message_parameter;
    message_parameter.data = connection->data;
    message_parameter.protocol = IPC_PROTOCOL_FILE_SYSTEM;
    message_parameter.message_class = MESSAGE_CLASS_ANY;
    message_parameter.length = connection->data_size;
    return_type result = ipc_receive(connection->ipc_structure.input_mailbox_id, &message_parameter,
                                     &connection->data_size);
    if (message_parameter.data != connection->data) {
        memory_deallocate(&connection->data);
        connection->data = static_cast<u8 *>(message_parameter.data);
    }
    return result;
}

// Serves one client. Returns when the connection could not be established,
// or when memory for a request that does not fit never comes; otherwise it
// serves until the process ends.
void handle_connection(mailbox_id_type reply_mailbox_id)
{
    connection_type connection;
    connection.mounted = FALSE;
    connection.data_size = RECEIVE_AREA_SIZE;
    connection.data = nullptr;
    if (memory_allocate(&connection.data, connection.data_size) != MEMORY_RETURN_SUCCESS ||
        connection.data == nullptr) {
        connection_refuse(reply_mailbox_id);
        return;
    }

    connection.ipc_structure.output_mailbox_id = reply_mailbox_id;
    if (ipc_connection_establish(&connection.ipc_structure) != IPC_RETURN_SUCCESS) {
        memory_deallocate(&connection.data);
        return;
    }

    connection.message_parameter.block = TRUE;
    u32 retries = 0;
    u32 pause = MEMORY_RETRY_PAUSE_FIRST;
    for (;;) {
        return_type result = request_receive(&connection);
        if (result == IPC_RETURN_OUT_OF_MEMORY) {
            // The request is still queued and blocks the ones behind it.
            // Without memory for it the connection cannot go on: the client
            // is told it is closed rather than left waiting.
            if (++retries > MEMORY_RETRIES) {
                ipc_connection_close(&connection.ipc_structure, TRUE);
                memory_deallocate(&connection.data);
                return;
            }
            system_sleep(pause);
            pause = pause * 2 < MEMORY_RETRY_PAUSE_LONGEST ? pause * 2 : MEMORY_RETRY_PAUSE_LONGEST;
            continue;
        }
        retries = 0;
        pause = MEMORY_RETRY_PAUSE_FIRST;
        if (result != IPC_RETURN_SUCCESS) {
            continue;
        }
        request_handle(&connection);
    }
}

// Names, log connection, service registration, then the parent may go on.
// Returns false when the server cannot start; the parent is then never
// released.
bool server_start(ipc_structure_type *ipc_structure)
{
    system_process_name_set(COREVIEW_NAME);
    system_thread_name_set("Initialising");

    // Without a log service nothing can be reported, so nothing is.
    if (log_init(&log_structure, COREVIEW_NAME, &empty_tag) != LOG_RETURN_SUCCESS) {
        return false;
    }
    if (ipc_service_create(SERVICE_NAME, ipc_structure, &empty_tag) != IPC_RETURN_SUCCESS) {
        log_print(&log_structure, LOG_URGENCY_EMERGENCY, "Couldn't create a file system service.");
        return false;
    }

    system_call_process_parent_unblock();
    system_thread_name_set("Service handler");
    return true;
}

// Waits for a connection request. A wait without memory for its area is
// tried again after a pause, since memory may come back; it fails for good
// when the service mailbox can no longer be used, or when memory stays gone.
return_type connection_wait(ipc_structure_type *ipc_structure)
{
    for (u32 retries = 0;; retries++) {
        return_type result = ipc_service_connection_wait(ipc_structure);
        if (result != IPC_RETURN_OUT_OF_MEMORY || retries == MEMORY_RETRIES) {
            return result;
        }
        if (retries == 0) {
            log_print(&log_structure, LOG_URGENCY_WARNING,
                      "Out of memory while waiting for connections; trying again.");
        }
        system_sleep(MEMORY_RETRY_PAUSE_LONGEST);
    }
}

// Waits for connection requests and gives each a thread. Returns 0 in a
// connection thread that has finished, and -1 in the dispatcher once it can
// no longer wait: waiting again would fail at once for ever. Established
// connections go on being served.
int connections_dispatch(ipc_structure_type *ipc_structure)
{
    for (;;) {
        if (connection_wait(ipc_structure) != IPC_RETURN_CONNECTION_REQUESTED) {
            log_print(&log_structure, LOG_URGENCY_EMERGENCY,
                      "Couldn't wait for connections on the file system service; no more "
                      "connections are accepted.");
            return -1;
        }

        // The next wait overwrites ipc_structure; the new thread finds the
        // client in its own copy of this local.
        mailbox_id_type reply_mailbox_id = ipc_structure->output_mailbox_id;
        switch (system_thread_create()) {
        case SYSTEM_RETURN_THREAD_NEW:
            system_thread_name_set("Handling connection");
            handle_connection(reply_mailbox_id);
            return 0;
        case SYSTEM_RETURN_THREAD_OLD:
            break;
        default:
            connection_refuse(reply_mailbox_id);
            log_print(&log_structure, LOG_URGENCY_ERROR,
                      "Couldn't create a thread for a connection; the client was refused.");
            break;
        }
    }
}

} // namespace

int main(int, int)
{
    ipc_structure_type ipc_structure;
    if (!server_start(&ipc_structure)) {
        return -1;
    }
    return connections_dispatch(&ipc_structure);
}
