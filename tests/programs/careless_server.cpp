// A file-system server to run in coreview's place (`--coreview`), with a
// planted mishandling that only a refused kernel call shows: a reply it
// cannot send, for whatever reason, ends the connection, so that every later
// request of that client goes unanswered. Without faults it answers the
// default session as coreview does, and every other refusal it meets it
// takes soundly: it needs no memory, refuses a client it has no thread for,
// and waits on its service mailbox again after a pause.
#include <file/file.h>
#include <ipc/ipc.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

constexpr u32 AREA_SIZE = 2048;
constexpr u32 RETRY_PAUSE = 10; // virtual milliseconds

tag_type empty_tag = {0, 0};

// Answers one request as coreview does; false once its reply could not be
// sent, which ends the connection: the planted fault.
bool request_answer(message_parameter_type *message, mailbox_id_type client, bool *mounted)
{
    return_type unsupported = IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED;
    switch (message->message_class) {
    case IPC_FILE_SYSTEM_MOUNT:
        *mounted = true;
        return true;
    case IPC_FILE_SYSTEM_FILE_GET_INFO:
        return true;
    case IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ: {
        if (!*mounted) {
            return true;
        }
        u8 *record = static_cast<u8 *>(message->data);
        for (u32 index = message->length; index < sizeof(file_directory_entry_read_type); index++) {
            record[index] = 0;
        }
        reinterpret_cast<file_directory_entry_read_type *>(record)->entries = 0;
        message->length = sizeof(file_directory_entry_read_type);
        break;
    }
    default:
        message->data = &unsupported;
        message->length = sizeof unsupported;
        break;
    }
    return ipc_send(client, message) == IPC_RETURN_SUCCESS;
}

void connection_serve(mailbox_id_type client)
{
    u8 area[AREA_SIZE];
    ipc_structure_type connection{};
    connection.output_mailbox_id = client;
    if (ipc_connection_establish(&connection) != IPC_RETURN_SUCCESS) {
        return;
    }
    bool mounted = false;
    for (;;) {
        message_parameter_type message = ipc_message_parameter_make(
            IPC_PROTOCOL_FILE_SYSTEM, MESSAGE_CLASS_NONE, AREA_SIZE, TRUE, area);
        if (ipc_receive(connection.input_mailbox_id, &message, nullptr) != IPC_RETURN_SUCCESS) {
            continue;
        }
        if (!request_answer(&message, client, &mounted)) {
            return;
        }
    }
}

} // namespace

int main(int, int)
{
    system_process_name_set("coreview");
    ipc_structure_type service;
    if (ipc_service_create("file_system", &service, &empty_tag) != IPC_RETURN_SUCCESS) {
        return -1;
    }
    system_call_process_parent_unblock();
    u8 area[IPC_SERVICE_AREA_SIZE];
    for (;;) {
        switch (ipc_service_message_serve(&service, area)) {
        case IPC_RETURN_CONNECTION_REQUESTED:
            switch (system_thread_create()) {
            case SYSTEM_RETURN_THREAD_NEW:
                connection_serve(service.output_mailbox_id);
                return 0;
            case SYSTEM_RETURN_THREAD_OLD:
                break;
            default:
                ipc_connection_refuse(service.output_mailbox_id, FALSE);
                break;
            }
            break;
        case IPC_RETURN_SUCCESS:
            break;
        default:
            system_sleep(RETRY_PAUSE);
            break;
        }
    }
}
