// Two runs' traces compared call for call: the same calls by the same
// threads at the same virtual times, with the same results, texts and value
// arguments. Addresses are left out, as two builds of a program lay out
// their memory differently.
#pragma once

#include <kernel/kernel.h>

#include <orvex/system_calls.h>

#include <cstdio>
#include <string>
#include <vector>

namespace trace_compare
{

// Which argument words of a call are addresses, one bit per word.
inline u32 address_words(u32 number)
{
    switch (number) {
    case SYSTEM_CALL_COREVIEW_ENTRY_READ:
    case SYSTEM_CALL_MAILBOX_CREATE:
    case SYSTEM_CALL_MEMORY_ALLOCATE:
    case SYSTEM_CALL_MEMORY_DEALLOCATE:
    case SYSTEM_CALL_DEBUG_PRINT_SIMPLE:
    case SYSTEM_CALL_PROCESS_NAME_SET:
    case SYSTEM_CALL_THREAD_NAME_SET:
        return 1u << 0;
    case SYSTEM_CALL_MAILBOX_SEND:
    case SYSTEM_CALL_MAILBOX_RECEIVE:
        return 1u << 1;
    case SYSTEM_CALL_SERVICE_CREATE:
    case SYSTEM_CALL_SERVICE_GET:
        return 0x7;
    default:
        return 0;
    }
}

// One call as compared: addresses shown as "*".
inline std::string call_line(const hosted::trace_entry_type &entry)
{
    char head[96];
    snprintf(head, sizeof head, "%llu ms %u:%u %s(", static_cast<unsigned long long>(entry.time),
             entry.process, entry.thread, hosted::kernel_call_name(entry.number));
    std::string line = head;
    for (u32 index = 0; index < entry.argument_count; index++) {
        line += index > 0 ? ", " : "";
        line += (address_words(entry.number) >> index & 1) != 0
                    ? "*"
                    : std::to_string(entry.argument[index]);
    }
    line += ") \"" + entry.text + "\" = " + hosted::kernel_result_name(entry.result);
    return line + (entry.injected ? " (injected)" : "");
}

// Empty when the traces agree; otherwise the first call where they part.
inline std::string difference(const std::vector<hosted::trace_entry_type> &expected,
                              const std::vector<hosted::trace_entry_type> &actual)
{
    for (size_t index = 0; index < expected.size() || index < actual.size(); index++) {
        std::string want = index < expected.size() ? call_line(expected[index]) : "(no call)";
        std::string got = index < actual.size() ? call_line(actual[index]) : "(no call)";
        if (want != got) {
            return "call " + std::to_string(index + 1) + " of " + std::to_string(expected.size()) +
                   ": " + got + ", where the other run made " + want;
        }
    }
    return "";
}

} // namespace trace_compare
