// The hosted system's log service. It registers "log", serves each connection
// on a thread of its own, and writes every record it receives to the console
// as one line: "[class] URGENCY: message". Texts are read no further than
// their fields and anything unprintable is escaped, so a record cannot break
// or forge a console line. A record of the wrong kind is reported and skipped;
// nothing a client sends ends the service.
#include <ipc/ipc.h>
#include <log/log.h>
#include <memory/memory.h>
#include <string/string.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// Room for both texts with every byte escaped as \xNN, and the rest.
constexpr u32 LINE_SIZE = 2 * LOG_TEXT_SIZE * 4 + 64;
// A well-formed record fits; anything bigger is taken out into an area of
// its own so that it can be skipped.
constexpr u32 RECEIVE_AREA_SIZE = 1024;

tag_type empty_tag = {0, 0};

// A line under construction; `length` never passes LINE_SIZE - 1, so the
// text stays terminated.
struct line_type {
    char text[LINE_SIZE];
    u32 length;
};

void line_append(line_type *line, const char *text)
{
    while (*text != '\0' && line->length < LINE_SIZE - 1) {
        line->text[line->length++] = *text++;
    }
    line->text[line->length] = '\0';
}

// Appends a text of at most `size` bytes, which need not be terminated.
void line_append_field(line_type *line, const char *field, u32 size)
{
    static const char digits[] = "0123456789abcdef";
    for (u32 index = 0; index < size && field[index] != '\0'; index++) {
        const u8 byte = static_cast<u8>(field[index]);
        char escaped[5] = {static_cast<char>(byte), '\0'};
        if (byte == '\\') {
            escaped[1] = '\\';
            escaped[2] = '\0';
        } else if (byte < 0x20 || byte >= 0x7f) {
            escaped[0] = '\\';
            escaped[1] = 'x';
            escaped[2] = digits[byte >> 4];
            escaped[3] = digits[byte & 0xf];
            escaped[4] = '\0';
        }
        line_append(line, escaped);
    }
}

void line_append_urgency(line_type *line, u32 urgency)
{
    static const char *const names[] = {"EMERGENCY", "ERROR", "WARNING", "INFORMATIVE", "DEBUG"};
    if (urgency < sizeof names / sizeof names[0]) {
        line_append(line, names[urgency]);
        return;
    }
    char number[32];
    string_print_bounded(number, sizeof number, "URGENCY %u", urgency);
    line_append(line, number);
}

void record_print(const ipc_log_print_type *record)
{
    line_type line;
    line.length = 0;
    line.text[0] = '\0';
    line_append(&line, "[");
    line_append_field(&line, record->log_class, LOG_TEXT_SIZE);
    line_append(&line, "] ");
    line_append_urgency(&line, record->urgency);
    line_append(&line, ": ");
    line_append_field(&line, record->message, LOG_TEXT_SIZE);
    system_call_debug_print_simple(line.text);
}

void malformed_report(const message_parameter_type *message)
{
    char text[128];
    string_print_bounded(text, sizeof text,
                         "log: malformed record skipped (protocol %u, class %x, %u bytes).",
                         message->protocol, message->message_class, message->length);
    system_call_debug_print_simple(text);
}

bool record_well_formed(const message_parameter_type *message)
{
    return message->protocol == IPC_PROTOCOL_LOG && message->message_class == IPC_LOG_PRINT &&
           message->length == sizeof(ipc_log_print_type);
}

// Receives and prints records until the client closes the connection or its
// mailbox can no longer be used.
void connection_serve(ipc_structure_type *connection)
{
    alignas(u32) u8 area[RECEIVE_AREA_SIZE];
    for (;;) {
        u32 size = RECEIVE_AREA_SIZE;
        message_parameter_type message = ipc_message_parameter_make(
            IPC_PROTOCOL_LOG, MESSAGE_CLASS_NONE, RECEIVE_AREA_SIZE, TRUE, area);
        const return_type result = ipc_receive(connection->input_mailbox_id, &message, &size);
        bool closed = false;
        if (result == IPC_RETURN_SUCCESS) {
            if (message.message_class == IPC_GENERAL_CONNECTION_CLOSE &&
                message.protocol == IPC_PROTOCOL_GENERAL) {
                closed = true;
            } else if (record_well_formed(&message)) {
                record_print(static_cast<const ipc_log_print_type *>(message.data));
            } else {
                malformed_report(&message);
            }
        }
        if (message.data != area) {
            memory_deallocate(&message.data);
        }

        switch (result) {
        case IPC_RETURN_OUT_OF_MEMORY:
            // The oversized message stays at the head of the mailbox and would
            // be met again and again; this connection cannot go on.
            system_call_debug_print_simple(
                "log: no memory to skip an oversized record; connection closed.");
            closed = true;
            break;
        case IPC_RETURN_ACCESS_DENIED:
        case IPC_RETURN_MAILBOX_UNAVAILABLE:
            return;
        default:
            break;
        }
        if (closed) {
            ipc_connection_close(connection, FALSE);
            return;
        }
    }
}

} // namespace

int main(int, int)
{
    system_process_name_set("log");
    system_thread_name_set("Initialising");
    ipc_structure_type service{0, 0};
    if (ipc_service_create("log", &service, &empty_tag) != IPC_RETURN_SUCCESS) {
        system_call_debug_print_simple("log: could not register the service.");
        return -1;
    }
    system_call_process_parent_unblock();
    system_thread_name_set("Service handler");

    for (;;) {
        const return_type result = ipc_service_connection_wait(&service);
        if (result == IPC_RETURN_CONNECTION_REQUESTED) {
            // The new thread starts as a copy of this stack, so it has its own
            // copy of `connection`; the dispatcher may go on at once.
            ipc_structure_type connection{0, service.output_mailbox_id};
            const return_type created = system_thread_create();
            if (created == SYSTEM_RETURN_THREAD_NEW) {
                system_thread_name_set("Handling connection");
                if (ipc_connection_establish(&connection) == IPC_RETURN_SUCCESS) {
                    connection_serve(&connection);
                }
                return 0;
            }
            if (created != SYSTEM_RETURN_THREAD_OLD) {
                system_call_debug_print_simple("log: no thread for a connection; refused.");
                ipc_connection_refuse(connection.output_mailbox_id, TRUE);
            }
        } else if (result == IPC_RETURN_OUT_OF_MEMORY) {
            // Memory may come back once connections end; wait instead of
            // spinning.
            system_call_debug_print_simple("log: no memory to wait for connections.");
            system_sleep(1000);
        } else {
            system_call_debug_print_simple("log: the service mailbox is gone.");
            return -1;
        }
    }
}
