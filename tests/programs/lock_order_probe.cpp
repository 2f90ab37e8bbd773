// Two threads that take the same two locks in opposite orders: a lock is a
// mailbox holding one token, taken by receiving it and given back by sending
// it. Run one after the other they both finish; where a switch falls between
// a thread's two takes, each holds the lock the other waits for.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

void lock_take(mailbox_id_type lock)
{
    u32 token = 0;
    message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(token), TRUE, &token};
    system_call_mailbox_receive(lock, &message);
}

void lock_give(mailbox_id_type lock)
{
    u32 token = 0;
    message_parameter_type message{0, 0, sizeof(token), TRUE, &token};
    system_call_mailbox_send(lock, &message);
}

void locks_use(const char *name, mailbox_id_type first, mailbox_id_type second)
{
    system_thread_name_set(name);
    lock_take(first);
    lock_take(second);
    system_call_debug_print_simple(name);
    lock_give(second);
    lock_give(first);
}

} // namespace

int main(int, int)
{
    mailbox_id_type table = 0;
    mailbox_id_type chair = 0;
    if (system_call_mailbox_create(&table, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS ||
        system_call_mailbox_create(&chair, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    lock_give(table);
    lock_give(chair);
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        locks_use("table, then chair", table, chair);
        return 0;
    }
    locks_use("chair, then table", chair, table);
    return 0;
}
