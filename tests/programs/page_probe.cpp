// A program that is given pages on request and answers whether they came
// zeroed, then fills them, so that pages handed out again show it. For tests
// of the pages a snapshot's restore takes back and hands out again.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>

struct page_probe_request_type {
    u32 pages;
    mailbox_id_type reply_mailbox;
};
static_assert(sizeof(page_probe_request_type) == 8);

struct page_probe_answer_type {
    return_type result;
    u32 dirty_bytes; // bytes of the new pages that were not zero
};
static_assert(sizeof(page_probe_answer_type) == 8);

int main(int, int)
{
    mailbox_id_type mailbox = 0;
    if (system_call_service_create("page_probe", &mailbox, nullptr) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    for (;;) {
        page_probe_request_type request{};
        message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(request), TRUE, &request};
        if (system_call_mailbox_receive(mailbox, &message) != ORVEX_RETURN_SUCCESS) {
            return -1;
        }
        page_probe_answer_type answer{ORVEX_RETURN_SUCCESS, 0};
        void *pages = nullptr;
        answer.result = system_call_memory_allocate(&pages, request.pages);
        if (answer.result == ORVEX_RETURN_SUCCESS) {
            volatile u8 *bytes = static_cast<u8 *>(pages);
            for (u32 index = 0; index < request.pages * ORVEX_PAGE_SIZE; index++) {
                answer.dirty_bytes += bytes[index] != 0;
                bytes[index] = 0xA5;
            }
        }
        message_parameter_type reply{0, 0, sizeof(answer), TRUE, &answer};
        system_call_mailbox_send(request.reply_mailbox, &reply);
    }
}
