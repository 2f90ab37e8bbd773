// Three processes of this image, told apart by their process ids: the first
// makes the first mailbox and takes four messages from it, the other two
// send two each, with calls of their own before, between and after. The
// console says in which order the messages came, and each sender whether its
// sends found the mailbox, so that different schedules give different
// consoles; many give the same.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

constexpr mailbox_id_type FIRST_MAILBOX = 1;
constexpr u32 MESSAGES = 4;

process_id_type process_id()
{
    coreview_self_type self{};
    self.coreview_class = COREVIEW_CLASS_SELF_INFO;
    system_call_coreview_entry_read(&self);
    return self.process_id;
}

void collect()
{
    mailbox_id_type mailbox = 0;
    system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
    system_call_thread_name_set("collector");
    for (u32 count = 0; count < MESSAGES; count++) {
        char text[3] = {};
        message_parameter_type message{};
        message.protocol = 0;
        message.message_class = MESSAGE_CLASS_NONE;
        message.length = 2;
        message.block = true;
        message.data = text;
        if (system_call_mailbox_receive(mailbox, &message) != SYSTEM_RETURN_SUCCESS) {
            return;
        }
        system_call_debug_print_simple(text);
    }
}

void send(char name, char number)
{
    char text[2] = {name, number};
    message_parameter_type message{};
    message.protocol = 0;
    message.message_class = 1;
    message.length = sizeof text;
    message.block = true;
    message.data = text;
    char report[] = {name, number, ' ', 's', 'e', 'n', 't', 0};
    if (system_call_mailbox_send(FIRST_MAILBOX, &message) != SYSTEM_RETURN_SUCCESS) {
        report[3] = 'l';
        report[4] = 'o';
        report[5] = 's';
        report[6] = 't';
    }
    system_call_debug_print_simple(report);
}

} // namespace

int main(int, int)
{
    process_id_type process = process_id();
    if (process == 1) {
        collect();
        return 0;
    }
    char name = static_cast<char>('a' + process - 2);
    system_call_thread_name_set("sender");
    send(name, '1');
    system_call_thread_name_set("sender, between");
    send(name, '2');
    system_call_thread_name_set("sender, done");
    return 0;
}
