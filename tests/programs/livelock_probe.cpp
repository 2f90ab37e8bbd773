// Two threads that each hold one lock and spin on the other's: a lock is a
// mailbox holding one token, taken by receiving it. Each takes its own lock,
// tells the other and waits until told back, then polls the other's lock and
// yields between tries, for ever: neither blocks, and neither gets on, under
// any seed.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

void token_send(mailbox_id_type mailbox)
{
    u32 token = 0;
    message_parameter_type message{0, 0, sizeof(token), TRUE, &token};
    system_call_mailbox_send(mailbox, &message);
}

return_type token_receive(mailbox_id_type mailbox, bool block)
{
    u32 token = 0;
    message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(token), block ? TRUE : FALSE,
                                   &token};
    return system_call_mailbox_receive(mailbox, &message);
}

struct side_type {
    const char *name;
    mailbox_id_type own;   // the lock it takes
    mailbox_id_type other; // the lock it spins on
    mailbox_id_type told;  // where it hears that the other holds its lock
    mailbox_id_type tell;  // where it says that it holds its own
};

void side_run(const side_type &side)
{
    system_thread_name_set(side.name);
    token_receive(side.own, true);
    token_send(side.tell);
    token_receive(side.told, true);
    while (token_receive(side.other, false) != ORVEX_RETURN_SUCCESS) {
        system_sleep(0);
    }
    system_call_debug_print_simple(side.name);
}

} // namespace

int main(int, int)
{
    mailbox_id_type mailbox[4] = {};
    for (mailbox_id_type &created : mailbox) {
        if (system_call_mailbox_create(&created, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS) {
            return -1;
        }
    }
    mailbox_id_type table = mailbox[0], chair = mailbox[1];
    token_send(table);
    token_send(chair);
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        side_run({"holds the table, spins on the chair", table, chair, mailbox[2], mailbox[3]});
        return 0;
    }
    side_run({"holds the chair, spins on the table", chair, table, mailbox[3], mailbox[2]});
    return 0;
}
