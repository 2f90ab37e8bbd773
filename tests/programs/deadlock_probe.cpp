// Two threads that wait for each other: each takes a message before it sends
// one, on mailboxes that no other process is told of, so neither ever comes.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

static void deadlock_probe_pass(const char *name, mailbox_id_type in, mailbox_id_type out)
{
    system_thread_name_set(name);
    u32 token = 0;
    message_parameter_type receive{0, MESSAGE_CLASS_NONE, sizeof(token), TRUE, &token};
    if (system_call_mailbox_receive(in, &receive) != ORVEX_RETURN_SUCCESS) {
        return;
    }
    message_parameter_type send{0, 0, sizeof(token), TRUE, &token};
    system_call_mailbox_send(out, &send);
}

int main(int, int)
{
    mailbox_id_type first = 0;
    mailbox_id_type second = 0;
    if (system_call_mailbox_create(&first, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS ||
        system_call_mailbox_create(&second, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    system_call_debug_print_simple("each thread waits for the other's message first");
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        deadlock_probe_pass("second", second, first);
        return 0;
    }
    deadlock_probe_pass("first", first, second);
    return 0;
}
