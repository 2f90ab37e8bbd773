// The trace: every completed call recorded in its thread's ring, and passed
// on as asked to the kept trace, the printed lines and the observer; a call
// that blocks is shown when it blocks and when it resumes.
#include "trace.h"

#include "debug_stop.h"
#include "trace_print.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace hosted
{

namespace
{

void trace_emit(kernel_state_type &kernel, const trace_entry_type &entry)
{
    if (kernel.options.trace_observer) {
        kernel.options.trace_observer(entry);
    }
    if (!kernel.options.trace_print ||
        (kernel.options.trace_filter && !kernel.options.trace_filter(entry))) {
        return;
    }
    FILE *output = kernel.options.trace_output != nullptr ? kernel.options.trace_output : stderr;
    fprintf(output, "%s\n", trace_line(kernel, entry).c_str());
}

void entry_fill(trace_entry_type &entry, u64 time, thread_type *thread, const request_type &request)
{
    entry.time = time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.number = request.number;
    entry.argument_count = request.count;
    static_assert(sizeof(entry.argument) == sizeof(request.argument));
    std::memcpy(entry.argument, request.argument.data(), sizeof(entry.argument));
}

// Only the bytes the message kept: the rest of `data` is never shown. A
// record's message is its call's only with RECORD_MESSAGE.
void message_copy(trace_message_type *to, const trace_message_type &from, bool present)
{
    constexpr size_t HEADER = offsetof(trace_message_type, data);
    if (!present) {
        std::memset(static_cast<void *>(to), 0, HEADER);
        return;
    }
    std::memcpy(static_cast<void *>(to), &from, HEADER);
    std::memcpy(to->data, from.data, from.kept);
}

trace_entry_type entry_of(const thread_type &thread, const call_record_type &record)
{
    trace_entry_type entry{};
    entry.sequence = record.sequence;
    entry.time = record.time;
    entry.process = thread.process->id;
    entry.thread = thread.id;
    entry.number = record.number;
    entry.argument_count = record.argument_count;
    std::memcpy(entry.argument, record.argument, sizeof(entry.argument));
    entry.result = record.result;
    entry.injected = (record.flags & RECORD_INJECTED) != 0;
    if (record.flags & RECORD_SEND) {
        entry.text = trace_send_text(record.send);
    } else if (record.flags & RECORD_TEXT) {
        entry.text = record.text;
    }
    if (record.flags & RECORD_DETAIL) {
        entry.detailed = true;
        std::memcpy(entry.detail, record.detail, sizeof(entry.detail));
    }
    entry.blocked = (record.flags & RECORD_BLOCKED) != 0;
    entry.start_time = entry.blocked ? record.start_time : record.time;
    entry.event = trace_event_type::COMPLETED;
    message_copy(&entry.message, record.message, (record.flags & RECORD_MESSAGE) != 0);
    return entry;
}

// Out of the way of a call that is kept and not shown, the common case.
[[gnu::noinline]] void trace_show(kernel_state_type &kernel, thread_type &thread,
                                  const call_record_type &record)
{
    trace_entry_type entry = entry_of(thread, record);
    if (kernel.options.trace_host_time) {
        entry.host_nanoseconds =
            thread.call_host_time + trace_clock_now() - kernel.call_clock_start;
        thread.call_host_time = 0;
    }
    trace_emit(kernel, entry);
}

} // namespace

u64 trace_clock_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000u + static_cast<u64>(now.tv_nsec);
}

void trace_record_finish(kernel_state_type &kernel, thread_type *thread, call_record_type &record)
{
    // A kernel that a debugger asks to stop passes every record on (kernel.cpp).
    if (record.sequence == orvex_debug.call_break) [[unlikely]] {
        debug_call_reached(*thread, record);
    }
    if (record.flags & RECORD_SEND) {
        record.send = kernel.call_send;
    }
    // The text changes places with the record's, so that both keep their
    // room from call to call.
    if (record.flags & RECORD_TEXT) {
        record.text.swap(kernel.call_text);
        kernel.call_text.clear();
    }
    if (kernel.trace_shows) {
        trace_show(kernel, *thread, record);
    }
    if (kernel.options.trace_keep) {
        kept_add(kernel, *thread, record);
    }
}

const std::vector<trace_entry_type> &trace_entries(const kernel_state_type &kernel)
{
    const kept_trace_type &kept = kernel.kept;
    for (u64 index = kept.entries.size(); index < kept.count; index++) {
        kept.entries.push_back(kept_entry(kept, index));
    }
    return kept.entries;
}

void trace_block_show(kernel_state_type &kernel, thread_type *thread, const request_type &request)
{
    if (kernel.options.trace_host_time) {
        thread->call_host_time += trace_clock_now() - kernel.call_clock_start;
    }
    trace_entry_type entry{};
    entry_fill(entry, kernel.time, thread, request);
    entry.start_time = kernel.time;
    entry.event = trace_event_type::BLOCKED;
    trace_emit(kernel, entry);
}

void trace_switch(kernel_state_type &kernel, thread_type *thread)
{
    if (!kernel.trace_shows) {
        return;
    }
    trace_entry_type entry{};
    entry.time = entry.start_time = kernel.time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.event = trace_event_type::SWITCHED;
    trace_emit(kernel, entry);
}

std::vector<trace_entry_type> trace_recent_calls(const kernel_state_type &,
                                                 const thread_type *thread)
{
    std::vector<trace_entry_type> list;
    u64 size = thread->recent.size();
    u64 count = std::min<u64>(thread->recent_count, size);
    for (u64 index = thread->recent_count - count; index < thread->recent_count; index++) {
        list.push_back(entry_of(*thread, thread->recent[index % size]));
    }
    return list;
}

} // namespace hosted
