// The trace: each completed call recorded in its thread's ring and passed on
// to the kept trace, the printed lines and the observer; what it offers the
// calls' handlers and the run loop.
#pragma once

#include "state.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace hosted
{

// The host's clock, for trace_host_time, in nanoseconds.
u64 trace_clock_now();
// A call is begun or carried out again: its host time starts, when asked for.
inline void trace_call_begin(kernel_state_type &kernel)
{
    if (kernel.options.trace_host_time) [[unlikely]] {
        kernel.call_clock_start = trace_clock_now();
    }
}

// What trace_add leaves to be done out of line.
void trace_record_finish(kernel_state_type &kernel, thread_type *thread, call_record_type &record);

// Records a completed call in its thread's ring, `flags` saying what of it
// the call under way did not note, and passes it on to the trace. Inline, as
// every call passes it, with the rest out of the way.
inline void trace_add(kernel_state_type &kernel, thread_type *thread, const request_type &request,
                      s32 result, u8 flags)
{
    u32 count = thread->recent_count;
    thread->recent_count = count + 1 != 0 ? count + 1 : 1u << 31;
    call_record_type &record = thread->recent[count % thread->recent.size()];
    record.sequence = ++kernel.calls;
    record.time = kernel.time;
    record.number = request.number;
    static_assert(sizeof(record.argument) == sizeof(request.argument));
    std::memcpy(record.argument, request.argument.data(), sizeof(record.argument));
    record.result = result;
    record.argument_count = static_cast<u8>(request.count);
    flags |= kernel.call_notes;
    if (thread->call_blocked) {
        thread->call_blocked = false;
        record.start_time = thread->call_start_time;
        flags |= RECORD_BLOCKED;
    }
    if (!kernel.call_text.empty()) {
        flags |= RECORD_TEXT;
    }
    record.flags = flags;
    if ((flags & (RECORD_SEND | RECORD_TEXT)) != 0 || kernel.trace_passes) {
        trace_record_finish(kernel, thread, record);
    }
}

void trace_block_show(kernel_state_type &kernel, thread_type *thread, const request_type &request);
// The call under way blocked: printed and observed as unfinished. Inline, as
// every call that blocks passes it.
inline void trace_block(kernel_state_type &kernel, thread_type *thread, const request_type &request)
{
    if (kernel.trace_shows) {
        trace_block_show(kernel, thread, request);
    }
}

// The seed switched threads after the last call.
void trace_switch(kernel_state_type &kernel, thread_type *thread);

// Notes the message that `thread`'s call under way moved, which then
// completes. Inline, as every send and receive makes one.
inline void trace_message_note(kernel_state_type &kernel, thread_type *thread,
                               message_type &message)
{
    kernel.call_notes |= RECORD_MESSAGE;
    kernel.call_message_kept = &message.kept_at;
    trace_message_type &noted =
        thread->recent[thread->recent_count % thread->recent.size()].message;
    noted.id = message.id;
    noted.sender_process = message.sender_process;
    noted.sender_thread = message.sender_thread;
    noted.protocol = message.protocol;
    noted.message_class = message.message_class;
    noted.length = message.length;
    // A short message lies in its slot, which has room for MESSAGE_SHORT
    // bytes: copied as that many, past its end, which is never shown.
    static_assert(MESSAGE_INLINE_BYTES >= MESSAGE_SHORT);
    u32 length = message.length;
    if (length <= MESSAGE_SHORT) [[likely]] {
        noted.kept = length;
        std::memcpy(noted.data, message.inline_bytes.data(), MESSAGE_SHORT);
        return;
    }
    // A ring that nothing but a line is written from keeps what a line shows:
    // a message's text whole, any other's MESSAGE_SHORT bytes at most.
    const trace_decoder_type *decoder = kernel.options.trace_decoder;
    bool whole =
        kernel.trace_passes ||
        (decoder != nullptr && decoder->fields_textual(message.protocol, message.message_class));
    u32 kept = whole ? std::min(length, TRACE_MESSAGE_BYTES) : MESSAGE_SHORT;
    noted.kept = kept;
    std::memcpy(noted.data, message.bytes(), kept);
}

// Notes the details of `thread`'s call under way (trace_entry_type::detail),
// which then completes: written where its record goes, as for a message.
inline void trace_detail_note(kernel_state_type &kernel, thread_type *thread, u32 first,
                              u32 second = 0, u32 third = 0, u32 fourth = 0)
{
    kernel.call_notes |= RECORD_DETAIL;
    call_record_type &record = thread->recent[thread->recent_count % thread->recent.size()];
    record.detail[0] = first;
    record.detail[1] = second;
    record.detail[2] = third;
    record.detail[3] = fourth;
    static_assert(TRACE_DETAILS == 4);
}

// Notes a send's text for the call under way.
inline void trace_send_note(kernel_state_type &kernel, const send_text_type &send)
{
    kernel.call_send = send;
    kernel.call_notes |= RECORD_SEND;
}

// `thread`'s last calls, oldest first.
std::vector<trace_entry_type> trace_recent_calls(const kernel_state_type &kernel,
                                                 const thread_type *thread);
// The kept trace as entries.
const std::vector<trace_entry_type> &trace_entries(const kernel_state_type &kernel);

} // namespace hosted
