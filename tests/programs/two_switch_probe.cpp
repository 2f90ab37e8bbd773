// A fault that takes two forced switches at particular calls. Two writers
// each fill a record in two halves with a kernel call between; the second
// writer's call is the send that wakes the checker, which looks at both
// records once. Only the first writer switched out right after its call, for
// the second, and the second switched out right after its send, for the
// checker, shows both records half written; one switch alone never does.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// Each writer's calls before its first half.
constexpr int WRITER_STEPS = 4;

struct record_type {
    volatile u32 first_half;
    volatile u32 second_half;
};

record_type records[2];

void steps(const char *name)
{
    for (int step = 0; step < WRITER_STEPS; step++) {
        system_call_thread_name_set(name);
    }
}

void first_write()
{
    steps("first writer");
    records[0].first_half = 1;
    system_call_thread_name_set("first writer, half way");
    records[0].second_half = 1;
}

void second_write(mailbox_id_type checker)
{
    steps("second writer");
    records[1].first_half = 1;
    char text[1] = {'!'};
    message_parameter_type message{};
    message.message_class = 1;
    message.length = sizeof text;
    message.block = true;
    message.data = text;
    system_call_mailbox_send(checker, &message);
    records[1].second_half = 1;
}

bool half_written(const record_type &record)
{
    return record.first_half != record.second_half;
}

} // namespace

int main(int, int)
{
    system_thread_name_set("checker");
    system_call_debug_print_simple("1..1");
    mailbox_id_type mailbox = 0;
    system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        first_write();
        return 0;
    }
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        second_write(mailbox);
        return 0;
    }
    char text[1] = {};
    message_parameter_type message{};
    message.message_class = MESSAGE_CLASS_NONE;
    message.length = sizeof text;
    message.block = true;
    message.data = text;
    system_call_mailbox_receive(mailbox, &message);
    system_call_debug_print_simple(half_written(records[0]) && half_written(records[1])
                                       ? "not ok 1 - both records were half written"
                                       : "ok 1 - no two records half written at once");
    return 0;
}
