// Checks the echo server as a client of it: finds the service, connects,
// sends texts and compares what comes back, printing one TAP line per check
// ("ok N - what" or "not ok N - what") on the console.
#include "echo.h"

#include <ipc/ipc.h>
#include <string/string.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

tag_type empty_tag = {0, 0};
u32 checks_done = 0;

void check(bool passed, const char *what)
{
    char line[128];
    checks_done++;
    string_print_bounded(line, sizeof line, "%s %u - %s", passed ? "ok" : "not ok", checks_done,
                         what);
    system_call_debug_print_simple(line);
}

// Sends `text` and waits for the server's answer into `answer`.
bool round_trip(const ipc_structure_type *connection, const char *text, char *answer)
{
    u32 length = string_length(text) + 1;
    message_parameter_type request = ipc_message_parameter_make(ECHO_PROTOCOL, ECHO_TEXT, length,
                                                                TRUE, const_cast<char *>(text));
    if (ipc_send(connection->output_mailbox_id, &request) != IPC_RETURN_SUCCESS) {
        return false;
    }
    message_parameter_type reply =
        ipc_message_parameter_make(ECHO_PROTOCOL, MESSAGE_CLASS_NONE, ECHO_TEXT_SIZE, TRUE, answer);
    return ipc_receive(connection->input_mailbox_id, &reply, nullptr) == IPC_RETURN_SUCCESS &&
           reply.message_class == ECHO_TEXT && reply.length == length;
}

bool same(const char *one, const char *other)
{
    while (*one != '\0' && *one == *other) {
        one++;
        other++;
    }
    return *one == *other;
}

} // namespace

int main(int, int)
{
    system_process_name_set("echo client");
    system_call_debug_print_simple("1..4");
    mailbox_id_type mailboxes[4];
    u32 count = 4;
    bool found = ipc_service_resolve(ECHO_SERVICE_NAME, mailboxes, &count, 5, &empty_tag) ==
                     IPC_RETURN_SUCCESS &&
                 count > 0;
    check(found, "the service \"echo\" is found");
    ipc_structure_type connection{0, found ? mailboxes[0] : 0};
    bool connected = found && ipc_service_connection_request(&connection) == IPC_RETURN_SUCCESS;
    check(connected, "a connection is made");
    static const char *const texts[] = {"hello, orvex", ""};
    for (const char *text : texts) {
        char answer[ECHO_TEXT_SIZE] = {};
        check(connected && round_trip(&connection, text, answer) && same(answer, text),
              text[0] != '\0' ? "a text comes back as it was sent" : "an empty text comes back");
    }
    if (connected) {
        ipc_connection_close(&connection, TRUE);
    }
    return 0;
}
