// Receives into a dead local: a local of a function that has returned, below
// the stack pointer, where the kernel's frames of the next call lie. It says
// what the receive was answered; a kernel that wrote there would not come
// back to let it.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>

namespace
{

constexpr u32 AREA_SIZE = 1024;

__attribute__((noinline)) u8 *dead_local()
{
    volatile u8 local[AREA_SIZE];
    local[0] = 0;
    u8 *address = const_cast<u8 *>(&local[0]);
    asm volatile("" : "+r"(address));
    return address;
}

} // namespace

int main(int, int)
{
    mailbox_id_type mailbox = 0;
    if (system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    u8 sent[AREA_SIZE];
    for (u32 index = 0; index < AREA_SIZE; index++) {
        sent[index] = 0xA5;
    }
    message_parameter_type message = {0, 0, AREA_SIZE, TRUE, sent};
    if (system_call_mailbox_send(mailbox, &message) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    message_parameter_type receive = {0, MESSAGE_CLASS_NONE, AREA_SIZE, TRUE, dead_local()};
    return_type result = system_call_mailbox_receive(mailbox, &receive);
    system_call_debug_print_simple(result == ORVEX_RETURN_INVALID_ARGUMENT
                                       ? "a receive into a dead local: an invalid argument"
                                       : "a receive into a dead local: not refused");
    return 0;
}
