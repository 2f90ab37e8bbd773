// A program that prints, for a peer, the string at an address the peer names,
// and answers the result; asked for address 0 it answers its own addresses,
// and a request naming no reply mailbox ends it. For tests of which memory a
// process may name in a kernel call and of what its end frees.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>

struct memory_probe_request_type {
    u32 address;
    mailbox_id_type reply_mailbox;
};
static_assert(sizeof(memory_probe_request_type) == 8);

struct memory_probe_answer_type {
    return_type result;
    u32 global; // a string in the image
    u32 stack;  // a string on the probe's stack
    u32 page;   // a string in a page the probe was given
};
static_assert(sizeof(memory_probe_answer_type) == 16);

static char memory_probe_global[] = "global";

static void memory_probe_answer(const memory_probe_request_type &request,
                                memory_probe_answer_type *answer)
{
    message_parameter_type message{0, 0, sizeof(*answer), TRUE, answer};
    system_call_mailbox_send(request.reply_mailbox, &message);
}

int main(int, int)
{
    char stack_text[] = "stack";
    void *page = nullptr;
    if (system_call_memory_allocate(&page, 1) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    char *page_text = static_cast<char *>(page);
    page_text[0] = 'p';
    page_text[1] = '\0';
    mailbox_id_type mailbox = 0;
    if (system_call_service_create("memory_probe", &mailbox, nullptr) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    for (;;) {
        memory_probe_request_type request{};
        message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(request), TRUE, &request};
        if (system_call_mailbox_receive(mailbox, &message) != ORVEX_RETURN_SUCCESS) {
            return -1;
        }
        if (request.reply_mailbox == 0) {
            return 0;
        }
        memory_probe_answer_type answer{ORVEX_RETURN_SUCCESS, system_call_word(memory_probe_global),
                                        system_call_word(stack_text), system_call_word(page)};
        if (request.address != 0) {
            answer.result = system_call_debug_print_simple(
                reinterpret_cast<const char *>(static_cast<uintptr_t>(request.address)));
        }
        memory_probe_answer(request, &answer);
    }
}
