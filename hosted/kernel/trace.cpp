// The trace: every kernel call as it completed, kept for tests and tools,
// and its rendering one call a line.
#include "kernel_internal.h"

#include <algorithm>
#include <cstdio>

namespace hosted
{

namespace
{

struct call_information_type {
    u32 number;
    const char *name;
};

constexpr call_information_type call_table[] = {
#define SYSTEM_CALL_ROW(name, number, arguments) {number, #name},
    SYSTEM_CALL_LIST(SYSTEM_CALL_ROW)
#undef SYSTEM_CALL_ROW
};

const call_information_type *call_information(u32 number)
{
    for (const call_information_type &row : call_table) {
        if (row.number == number) {
            return &row;
        }
    }
    return nullptr;
}

std::string text_quote(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char character : text) {
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(character);
        } else if (character >= 0x20 && character < 0x7F) {
            quoted += static_cast<char>(character);
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", character);
            quoted += escape;
        }
    }
    return quoted + "\"";
}

} // namespace

const char *kernel_call_name(u32 number)
{
    const call_information_type *row = call_information(number);
    return row != nullptr ? row->name : "UNKNOWN";
}

const char *kernel_result_name(s32 result)
{
    switch (result) {
#define ORVEX_RETURN_CASE(name, value)                                                             \
    case value:                                                                                    \
        return #name;
        ORVEX_RETURN_LIST(ORVEX_RETURN_CASE)
#undef ORVEX_RETURN_CASE
    default:
        return "UNKNOWN";
    }
}

void kernel_state_type::trace_add(thread_type *thread, const request_type &request, s32 result,
                                  bool injected, std::string text)
{
    // Written in place in the ring of recent calls, copied only when kept.
    trace_entry_type &entry = recent[calls % recent.size()];
    entry.sequence = ++calls;
    entry.time = time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.number = request.number;
    entry.argument_count = request.count;
    std::copy(request.argument.begin(), request.argument.end(), entry.argument);
    entry.result = result;
    entry.injected = injected;
    entry.text = std::move(text);
    if (options.trace_print) {
        printf("%s\n", kernel_running()->trace_format(entry).c_str());
    }
    if (options.trace_keep) {
        trace.push_back(entry);
    }
}

std::vector<const trace_entry_type *> kernel_state_type::recent_calls() const
{
    std::vector<const trace_entry_type *> list;
    u64 count = std::min<u64>(calls, recent.size());
    for (u64 sequence = calls - count; sequence < calls; sequence++) {
        list.push_back(&recent[sequence % recent.size()]);
    }
    return list;
}

std::string kernel_type::trace_format(const trace_entry_type &entry) const
{
    std::string line;
    char head[160];
    auto process = state->processes.find(entry.process);
    auto thread = state->threads.find(entry.thread);
    snprintf(head, sizeof(head), "%8llu ms  %u:%u %s/%s  ",
             static_cast<unsigned long long>(entry.time), entry.process, entry.thread,
             process != state->processes.end() ? process->second->name.c_str() : "?",
             thread != state->threads.end() ? thread->second->name.c_str() : "?");
    line = head;
    line += kernel_call_name(entry.number);
    line += "(";
    for (u32 index = 0; index < entry.argument_count; index++) {
        char word[16];
        u32 value = entry.argument[index];
        snprintf(word, sizeof(word), value < 0x10000 ? "%u" : "0x%x", value);
        line += (index > 0 ? ", " : "");
        line += word;
    }
    line += ")";
    if (entry.number == SYSTEM_CALL_THREAD_CONTROL && entry.argument_count == 3) {
        static const std::map<u32, const char *> classes = {
            {THREAD_TERMINATE, "terminate"},
            {THREAD_SUSPEND, "suspend"},
            {THREAD_RESUME, "resume"},
            {THREAD_SLEEP, "sleep"},
        };
        auto found = classes.find(entry.argument[1]);
        if (found != classes.end()) {
            line += std::string(" ") + found->second;
        }
    }
    if (!entry.text.empty()) {
        line +=
            " " + (entry.number == SYSTEM_CALL_MAILBOX_SEND ? entry.text : text_quote(entry.text));
    }
    line += " = ";
    line += kernel_result_name(entry.result);
    if (entry.injected) {
        line += " (injected)";
    }
    return line;
}

std::string kernel_type::run_result_format(const run_result_type &result) const
{
    static const char *const ends[] = {"idle", "finished", "condition met", "call limit reached"};
    std::string text = std::string("run ended: ") + ends[static_cast<int>(result.end)] + " at " +
                       std::to_string(state->time) + " ms, " + std::to_string(state->calls) +
                       " kernel calls\n";
    for (const blocked_thread_type &blocked : result.blocked) {
        text += "  blocked: process " + std::to_string(blocked.process) + " \"" +
                blocked.process_name + "\" thread " + std::to_string(blocked.thread) + " \"" +
                blocked.thread_name + "\" waiting for " + blocked.waiting_for + "\n";
    }
    return text;
}

} // namespace hosted
