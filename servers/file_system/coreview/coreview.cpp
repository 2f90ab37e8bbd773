// coreview, the file-system server. main brings the server up (names, the log
// connection, the "file_system" service, the parent's release) and then hands
// each connection request to a fork-like thread of its own, which serves that
// one client in handle_connection for as long as the process lives.
#include "coreview.h"

#include <file/file.h>
#include <ipc/ipc.h>
#include <log/log.h>
#include <memory/memory.h>
#include <mutex/mutex.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// The process name doubles as the log class: log_structure keeps only the
// pointer, so the string must live as long as the process.
constexpr const char *COREVIEW_NAME = "coreview";
constexpr const char *SERVICE_NAME = "file_system";
constexpr u32 RECEIVE_AREA_SIZE = 16384;
// When memory cannot be had, the thread pauses before it tries again: memory
// may be freed meanwhile, and a retry without a pause would hold the
// processor. The pause doubles up to the longest and stays there; a shortage
// is taken to pass, however long it lasts.
constexpr u32 MEMORY_RETRY_PAUSE_FIRST = 10;     // milliseconds
constexpr u32 MEMORY_RETRY_PAUSE_LONGEST = 1000; // milliseconds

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
// Zero until log_init fills it; every thread logs through it, the dispatcher
// and each connection in a spell without memory.
log_structure_type log_structure;

// The mailboxes of the process's established connections, so that a
// connection can tell that its client is another of them: two connections
// that are each other's clients would answer each other's answers for ever.
// Ids by open addressing with linear probing, 0 marking a free slot (no
// mailbox has id 0), never more than three quarters full.
// FIXME: past that, a connection goes unnoted, and a pair of unnoted ones
// could still answer each other.
constexpr u32 CONNECTIONS_NOTED_SLOTS = 8192;
constexpr u32 CONNECTIONS_NOTED_MAX = CONNECTIONS_NOTED_SLOTS / 4 * 3;
struct connections_noted_type {
    mutex_type lock; // the threads take turns at the table
    u32 count;
    mailbox_id_type slot[CONNECTIONS_NOTED_SLOTS];
};
connections_noted_type connections_noted;

u32 noted_home(mailbox_id_type mailbox_id)
{
    return (mailbox_id * 2654435761u) & (CONNECTIONS_NOTED_SLOTS - 1);
}

u32 noted_next(u32 slot)
{
    return (slot + 1) & (CONNECTIONS_NOTED_SLOTS - 1);
}

// The slot that holds `mailbox_id`, or the free one where a search for it
// ends; the table is never full, so there is one.
u32 noted_find(mailbox_id_type mailbox_id)
{
    u32 slot = noted_home(mailbox_id);
    while (connections_noted.slot[slot] != 0 && connections_noted.slot[slot] != mailbox_id) {
        slot = noted_next(slot);
    }
    return slot;
}

// Notes a connection's own mailbox; false when the table has no room left.
bool connection_note(mailbox_id_type mailbox_id)
{
    mutex_wait(connections_noted.lock);
    bool room = connections_noted.count < CONNECTIONS_NOTED_MAX;
    if (room) {
        connections_noted.slot[noted_find(mailbox_id)] = mailbox_id;
        connections_noted.count++;
    }
    mutex_signal(connections_noted.lock);
    return room;
}

bool connection_noted(mailbox_id_type mailbox_id)
{
    mutex_wait(connections_noted.lock);
    bool noted = connections_noted.slot[noted_find(mailbox_id)] == mailbox_id;
    mutex_signal(connections_noted.lock);
    return noted;
}

// Takes a noted mailbox out, moving each later id of its run back into the
// hole where its search would still find it.
void connection_unnote(mailbox_id_type mailbox_id)
{
    mutex_wait(connections_noted.lock);
    u32 hole = noted_find(mailbox_id);
    if (connections_noted.slot[hole] == mailbox_id) {
        connections_noted.count--;
        for (u32 slot = noted_next(hole); connections_noted.slot[slot] != 0;
             slot = noted_next(slot)) {
            u32 home = noted_home(connections_noted.slot[slot]);
            constexpr u32 MASK = CONNECTIONS_NOTED_SLOTS - 1;
            if (((slot - home) & MASK) >= ((slot - hole) & MASK)) {
                connections_noted.slot[hole] = connections_noted.slot[slot];
                hole = slot;
            }
        }
        connections_noted.slot[hole] = 0;
    }
    mutex_signal(connections_noted.lock);
}

// The state of one connection. It lives on the stack of the thread that
// serves the connection, and nothing else touches it.
struct connection_type {
    ipc_structure_type ipc_structure;         // our connection mailbox, the client's mailbox
    message_parameter_type message_parameter; // every receive and reply
    u8 *data;                                 // the receive area
    u32 data_size;                            // its size; it only grows
    bool noted;                               // its mailbox is in connections_noted
    bool_type mounted;
    return_type return_value; // the code of an unsupported reply
};

// A spell without memory, as one thread lives through it: the pause before
// its next try (0 outside a spell) and the two log lines that mark it.
struct memory_spell_type {
    u32 pause;
    const char *start_text;
    const char *end_text;
};

// The first refusal of a spell is logged; every refusal is followed by a pause.
void memory_spell_pause(memory_spell_type *spell)
{
    if (spell->pause == 0) {
        log_print(&log_structure, LOG_URGENCY_WARNING, spell->start_text);
        spell->pause = MEMORY_RETRY_PAUSE_FIRST;
    }
    system_sleep(spell->pause);
    spell->pause = spell->pause * 2 < MEMORY_RETRY_PAUSE_LONGEST ? spell->pause * 2
                                                                 : MEMORY_RETRY_PAUSE_LONGEST;
}

void memory_spell_end(memory_spell_type *spell)
{
    if (spell->pause != 0) {
        log_print(&log_structure, LOG_URGENCY_INFORMATIVE, spell->end_text);
        spell->pause = 0;
    }
}

// Replies keep the protocol and class of the request in the record. Returns
// false once the client's mailbox is gone; any other failure loses this reply
// alone.
bool reply_send(connection_type *connection)
{
    return ipc_send(connection->ipc_structure.output_mailbox_id, &connection->message_parameter) !=
           IPC_RETURN_MAILBOX_UNAVAILABLE;
}

// The answer is the request's own record with no entries. A client that sent
// less than the fixed part still gets all of it; the part it did not send is
// zero rather than whatever an earlier request left in the area.
bool directory_entry_read_answer(connection_type *connection)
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
    return reply_send(connection);
}

bool unsupported_answer(connection_type *connection)
{
    connection->return_value = IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED;
    connection->message_parameter.data = &connection->return_value;
    connection->message_parameter.length = sizeof(connection->return_value);
    return reply_send(connection);
}

// Returns false once the client is found gone.
bool request_handle(connection_type *connection)
{
    switch (connection->message_parameter.message_class) {
    case IPC_FILE_SYSTEM_MOUNT:
        connection->mounted = TRUE;
        return true;
    case IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ:
        // Before a mount there is nothing to read from, and no answer.
        return !connection->mounted || directory_entry_read_answer(connection);
    case IPC_FILE_SYSTEM_FILE_GET_INFO:
        // Recognised, but not answered: there is no file to describe yet.
        return true;
    default:
        return unsupported_answer(connection);
    }
}

// Receives the next request into the connection's area. A request larger
// than the area comes in a new area of its size, which replaces the old one
// from then on.
return_type request_receive(connection_type *connection)
{
    message_parameter_type &message_parameter = connection->message_parameter;
    message_parameter = ipc_message_parameter_make(IPC_PROTOCOL_FILE_SYSTEM, MESSAGE_CLASS_NONE,
                                                   connection->data_size, TRUE, connection->data);
    return_type result = ipc_receive(connection->ipc_structure.input_mailbox_id, &message_parameter,
                                     &connection->data_size);
    if (message_parameter.data != connection->data) {
        memory_deallocate(&connection->data);
        connection->data = static_cast<u8 *>(message_parameter.data);
    }
    return result;
}

// Ends an established connection without a word to its client.
void connection_end(connection_type *connection)
{
    if (connection->noted) {
        connection_unnote(connection->ipc_structure.input_mailbox_id);
    }
    ipc_connection_close(&connection->ipc_structure, FALSE);
    memory_deallocate(&connection->data);
}

// Serves one client. Returns when the connection could not be established or
// its client is gone; otherwise it serves until the process ends. Without
// memory, for its area or for a request larger than it, it waits for memory
// as long as it takes: the request stays queued, and only this connection
// waits with it. Kept out of line, so that a debugger stops in it by name
// where each connection begins.
__attribute__((noinline)) void handle_connection(mailbox_id_type reply_mailbox_id)
{
    memory_spell_type spell = {0,
                               "Out of memory to receive a request on a connection; trying again.",
                               "Memory is back; a connection receives its requests again."};
    connection_type connection;
    connection.mounted = FALSE;
    connection.data_size = RECEIVE_AREA_SIZE;
    connection.data = nullptr;
    while (memory_allocate(&connection.data, connection.data_size) != MEMORY_RETURN_SUCCESS ||
           connection.data == nullptr) {
        memory_spell_pause(&spell);
    }
    memory_spell_end(&spell);

    connection.ipc_structure.output_mailbox_id = reply_mailbox_id;
    return_type established = ipc_connection_establish(&connection.ipc_structure);
    if (established != IPC_RETURN_SUCCESS) {
        // A reply that could not be sent leaves the new mailbox behind, and
        // nobody else knows its id: without this each such client would cost
        // the process a mailbox for good.
        if (established == IPC_RETURN_FAILED_MAILBOX_SEND) {
            ipc_connection_close(&connection.ipc_structure, FALSE);
        }
        memory_deallocate(&connection.data);
        return;
    }
    // Noted first and then asked: of two connections that are each other's
    // clients, the later to come here finds the other noted.
    connection.noted = connection_note(connection.ipc_structure.input_mailbox_id);
    if (connection_noted(reply_mailbox_id)) {
        connection_end(&connection);
        return;
    }

    for (;;) {
        return_type result = request_receive(&connection);
        if (result == IPC_RETURN_OUT_OF_MEMORY) {
            memory_spell_pause(&spell);
            continue;
        }
        if (result != IPC_RETURN_SUCCESS) {
            continue;
        }
        memory_spell_end(&spell);
        if (!request_handle(&connection)) {
            // A departed client's mailbox id may be handed to a new mailbox,
            // which would then receive this connection's answers: the
            // connection ends with its client.
            connection_end(&connection);
            return;
        }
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

// Gives the client a thread of its own. Returns true in that thread once its
// connection is over, false in the dispatcher.
bool connection_start(mailbox_id_type reply_mailbox_id)
{
    switch (system_thread_create()) {
    case SYSTEM_RETURN_THREAD_NEW:
        system_thread_name_set("Handling connection");
        handle_connection(reply_mailbox_id);
        return true;
    case SYSTEM_RETURN_THREAD_OLD:
        return false;
    default:
        // Offered without waiting, like every answer of the dispatcher: a
        // client whose mailbox is full must not hold it.
        ipc_connection_refuse(reply_mailbox_id, FALSE);
        log_print(&log_structure, LOG_URGENCY_ERROR,
                  "Couldn't create a thread for a connection; the client was refused.");
        return false;
    }
}

// Serves the service mailbox and gives each connection request a thread.
// Returns 0 in a connection thread that has finished, and -1 in the
// dispatcher once the service mailbox can no longer be used: waiting again
// would fail at once for ever. Established connections go on being served.
//
// The receive area is held for good, so that only a message larger than it
// needs memory. Without memory the dispatcher waits for it as long as it
// takes; a large message stays at the head of the mailbox meanwhile, and
// everything behind it waits with it.
int connections_dispatch(ipc_structure_type *ipc_structure)
{
    memory_spell_type spell = {0, "Out of memory while waiting for connections; trying again.",
                               "Memory is back; waiting for connections again."};
    void *area = nullptr;
    while (memory_allocate(&area, IPC_SERVICE_AREA_SIZE) != MEMORY_RETURN_SUCCESS ||
           area == nullptr) {
        memory_spell_pause(&spell);
    }
    memory_spell_end(&spell);

    for (;;) {
        switch (ipc_service_message_serve(ipc_structure, area)) {
        case IPC_RETURN_OUT_OF_MEMORY:
            memory_spell_pause(&spell);
            break;
        case IPC_RETURN_INVALID_ARGUMENT:
            memory_deallocate(&area);
            log_print(&log_structure, LOG_URGENCY_EMERGENCY,
                      "Couldn't wait for connections on the file system service; no more "
                      "connections are accepted.");
            return -1;
        case IPC_RETURN_SUCCESS:
            memory_spell_end(&spell);
            break;
        case IPC_RETURN_CONNECTION_REQUESTED:
            memory_spell_end(&spell);
            // The next message overwrites ipc_structure; the new thread finds
            // the client in its own copy of the argument.
            if (connection_start(ipc_structure->output_mailbox_id)) {
                return 0;
            }
            break;
        default:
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
