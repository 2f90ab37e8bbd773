// The trace: every completed call's record read back as an entry for the
// printed lines, the observer, the kept trace and a thread's last calls; a
// call that blocks is shown when it blocks and when it resumes.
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

// The observer gets the entry before the print options are looked at, so it also sees entries that
// the filter keeps out of the printed lines.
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

// Fills in what the request and its thread tell. A call that blocks has no record to read back
// yet, as trace_add writes one only on completion; the caller sets the event and the start time.
void entry_fill(trace_entry_type &entry, u64 time, thread_type *thread, const request_type &request)
{
    entry.time = time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.number = request.number;
    entry.argument_count = request.count;
    // The whole argument array is copied, whatever the count, so both arrays must have the same
    // size.
    static_assert(sizeof(entry.argument) == sizeof(request.argument));
    std::memcpy(entry.argument, request.argument.data(), sizeof(entry.argument));
}

// The entry of `thread`'s call in `slot`, its record at `record`.
trace_entry_type entry_of(const kernel_state_type &kernel, const ring_call_type &slot,
                          const u8 *record)
{
    trace_entry_type entry{};
    // With the trace kept, the string argument lies in the record itself; otherwise it stayed in
    // the ring's slot and is handed over from there.
    record_read(record, kernel.options.trace_keep ? nullptr : &slot.text, kernel.kept,
                kernel.options.trace_decoder, &entry);
    entry.sequence = slot.sequence;
    return entry;
}

} // namespace

u64 trace_clock_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000u + static_cast<u64>(now.tv_nsec);
}

// Writes the rare parts from `at` on, after those trace_add has written. Only the flags tell which
// parts are there, so their order is part of the record's format.
u8 *trace_record_rest(kernel_state_type &kernel, ring_call_type &slot, const request_type &request,
                      u16 flags, u8 *at)
{
    // A kept text may have any length, so what follows it may lie unaligned: memcpy, not a store
    // through a u32 pointer.
    auto put = [&at](const void *from, size_t bytes) {
        std::memcpy(at, from, bytes);
        at += bytes;
    };
    if (flags & RECORD_TEXT) {
        // A ring's text changes places with the call's, so that both keep
        // their room from call to call.
        if (kernel.options.trace_keep) {
            u32 length = static_cast<u32>(kernel.call_text.size());
            put(&length, sizeof(length));
            put(kernel.call_text.data(), length);
        } else {
            slot.text.swap(kernel.call_text);
        }
        // trace_add takes a text that is not empty as this call's, so one left here, or the older
        // one swapped in from the ring, would be recorded with the next call.
        kernel.call_text.clear();
    }
    if (flags & RECORD_ARGUMENTS_REST) {
        put(request.argument.data() + RECORD_ARGUMENTS,
            (SYSTEM_CALL_ARGUMENTS_MAX - RECORD_ARGUMENTS) * sizeof(u32));
    }
    if (flags & RECORD_TIME_HIGH) {
        // The head holds the time's low half: 0x100000005 ms is kept as 5 there and 1 here.
        u32 high = static_cast<u32>(kernel.time >> 32);
        put(&high, sizeof(high));
    }
    if (flags & RECORD_NUMBER) {
        put(&request.number, sizeof(u32));
    }
    return at;
}

void trace_record_finish(kernel_state_type &kernel, thread_type *thread, const ring_call_type &slot,
                         const u8 *record)
{
    // Tested before trace_shows, as trace_add also comes here for the break alone. Sequences start
    // at 1, so a break of 0 matches no call.
    if (slot.sequence == orvex_debug.call_break) [[unlikely]] {
        debug_call_reached(*thread, slot.sequence, slot.number);
    }
    if (!kernel.trace_shows) {
        return;
    }
    trace_entry_type entry = entry_of(kernel, slot, record);
    if (kernel.options.trace_host_time) {
        // Adds the time spent since the call was last taken up to what trace_block_show saved
        // before each wait: 300 ns before and 200 ns after give 500, without the wait.
        entry.host_nanoseconds =
            thread->call_host_time + trace_clock_now() - kernel.call_clock_start;
        thread->call_host_time = 0;
    }
    trace_emit(kernel, entry);
}

// Decodes only the records added since the last time and appends them to the entries held in the
// kept trace. Appending may move them, so a pointer to an entry must not be held across a later
// call.
const std::vector<trace_entry_type> &trace_entries(const kernel_state_type &kernel)
{
    const kept_trace_type &kept = kernel.kept;
    for (u64 index = kept.entries.size(); index < kept.count; index++) {
        trace_entry_type &entry = kept.entries.emplace_back();
        kept.entries_at = kept_read(kept, kept.entries_at, kernel.options.trace_decoder, &entry);
        // The record holds no sequence. trace_add raises the call counter and the kept count
        // together, so the record at index 0 is call 1.
        entry.sequence = index + 1;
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

// A switch is no call: it is shown, but goes into neither a ring nor the kept trace.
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

std::vector<trace_entry_type> trace_recent_calls(const kernel_state_type &kernel,
                                                 const thread_type *thread)
{
    std::vector<trace_entry_type> list;
    u64 size = thread->recent.size();
    u64 count = std::min<u64>(thread->recent_count, size);
    // The count runs on past the ring's size: with 8 places and a count of 11, indexes 3 to 10 are
    // read, from places 3 to 7 and then 0 to 2.
    for (u64 index = thread->recent_count - count; index < thread->recent_count; index++) {
        const ring_call_type &slot = thread->recent[index % size];
        const u8 *record =
            kernel.options.trace_keep ? kept_at(kernel.kept, slot.kept_at) : slot.record;
        list.push_back(entry_of(kernel, slot, record));
    }
    return list;
}

} // namespace hosted
