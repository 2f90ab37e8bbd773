// What the hosted kernel's tests share: a run's console texts, and the calls
// their programs make most, each a line.
#pragma once

#include <kernel/kernel.h>

#include <orvex/return_values.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel_fixture
{

constexpr u32 MESSAGE_BOOKKEEPING = 16; // what the kernel counts for each message
// A mailbox that one word fills.
constexpr u32 ONE_WORD_MAILBOX = sizeof(u32) + MESSAGE_BOOKKEEPING;
constexpr return_type NOT_YET = -1000; // a call that has not returned

inline std::vector<std::string> console_texts(const hosted::kernel_type &kernel)
{
    std::vector<std::string> texts;
    for (const hosted::console_line_type &line : kernel.console()) {
        texts.push_back(line.text);
    }
    return texts;
}

inline void print(const std::string &text)
{
    system_call_debug_print_simple(text.c_str());
}

inline mailbox_id_type mailbox_make(u32 size = MAILBOX_SIZE_DEFAULT)
{
    mailbox_id_type mailbox = 0;
    EXPECT_EQ(system_call_mailbox_create(&mailbox, size), ORVEX_RETURN_SUCCESS);
    return mailbox;
}

inline return_type word_send(mailbox_id_type mailbox, u32 word, bool block = true)
{
    message_parameter_type message{0, 0, sizeof(word), block ? TRUE : FALSE, &word};
    return system_call_mailbox_send(mailbox, &message);
}

inline return_type word_receive(mailbox_id_type mailbox, u32 *word, bool block = true)
{
    message_parameter_type message{0, MESSAGE_CLASS_NONE, sizeof(*word), block ? TRUE : FALSE,
                                   word};
    return system_call_mailbox_receive(mailbox, &message);
}

inline return_type service_find(const char *name, mailbox_id_type *mailbox)
{
    service_parameter_type parameter{1, mailbox};
    return system_call_service_get(name, &parameter, nullptr);
}

inline u64 now()
{
    return hosted::kernel_type::current()->time();
}

} // namespace kernel_fixture
