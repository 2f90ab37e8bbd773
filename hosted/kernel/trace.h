// The trace: each completed call's record (records.h) written once, straight
// into the kept trace when it is kept, else into its thread's ring, and
// passed on to the printed lines and the observer; what it offers the calls'
// handlers and the run loop.
#pragma once

#include "state.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace hosted
{

// Where the record of `thread`'s call under way goes, with room for the most
// a record takes but for its string argument, and with the trace kept its
// place there.
inline u8 *trace_record_place(kernel_state_type &kernel, thread_type *thread, u32 *at)
{
    if (kernel.options.trace_keep) {
        return kept_place(kernel.kept, RECORD_MOST, 0, at);
    }
    return thread->recent[thread->recent_count % thread->recent.size()].record;
}

// The host's clock, for trace_host_time, in nanoseconds.
u64 trace_clock_now();
// A call is begun or carried out again: it has noted nothing yet, and its
// host time starts, when asked for.
inline void trace_call_begin(kernel_state_type &kernel)
{
    kernel.call_notes = 0;
    kernel.call_noted = 0;
    if (kernel.options.trace_host_time) [[unlikely]] {
        kernel.call_clock_start = trace_clock_now();
    }
}

// A message's header as a record holds it: the start of trace_message_type,
// its id in halves, so that it lies on any multiple of four.
struct record_message_header_type {
    u32 id_low;
    u32 id_high;
    process_id_type sender_process;
    thread_id_type sender_thread;
    u32 protocol;
    u32 message_class;
    u32 length;
    u32 kept;
};
static_assert(sizeof(record_message_header_type) == RECORD_MESSAGE_HEADER &&
              offsetof(record_message_header_type, kept) == offsetof(trace_message_type, kept));

// What of a record is rare, out of line: the string argument, the arguments
// past the head's, the time's high half and a number past a byte; returns
// where the record ends.
u8 *trace_record_rest(kernel_state_type &kernel, ring_call_type &slot, const request_type &request,
                      u16 flags, u8 *at);
// What a completed call passes on out of line: a debugger's stop, the
// printed line and the observer.
void trace_record_finish(kernel_state_type &kernel, thread_type *thread, const ring_call_type &slot,
                         const u8 *record);

// Records a completed call, `flags` saying what of it the call under way did
// not note, and passes it on. Inline, as every call passes it, with the rare
// parts out of the way.
inline void trace_add(kernel_state_type &kernel, thread_type *thread, const request_type &request,
                      s32 result, u8 flags)
{
    u32 count = thread->recent_count;
    thread->recent_count = count + 1 != 0 ? count + 1 : 1u << 31;
    ring_call_type &slot = thread->recent[count % thread->recent.size()];
    u64 sequence = ++kernel.calls;
    slot.sequence = sequence;
    slot.number = request.number;
    u16 notes = kernel.call_notes;
    u16 all = flags | notes;
    if (!kernel.call_text.empty()) {
        all |= RECORD_TEXT;
    }
    const u32 *rest = request.argument.data() + RECORD_ARGUMENTS;
    static_assert(SYSTEM_CALL_ARGUMENTS_MAX - RECORD_ARGUMENTS == 3);
    all |= ((rest[0] | rest[1] | rest[2]) != 0 ? RECORD_ARGUMENTS_REST : 0) |
           (kernel.time >> 32 != 0 ? RECORD_TIME_HIGH : 0) |
           (request.number > 0xFF ? RECORD_NUMBER : 0);
    u8 *record = slot.record;
    bool keep = kernel.options.trace_keep;
    if (keep) {
        // The notes may lie in a chunk the record leaves for a new one, only
        // with a string argument, which no call that moves a message has.
        size_t text = all & RECORD_TEXT ? sizeof(u32) + kernel.call_text.size() : 0;
        size_t noted = notes & (RECORD_MESSAGE | RECORD_DETAIL) ? RECORD_MOST : 0;
        record = kept_place(kernel.kept, RECORD_MOST + text, noted, &slot.kept_at);
    }
    u8 *at = record + sizeof(call_record_type) + kernel.call_noted;
    if (all & RECORD_MESSAGE_AT) {
        std::memcpy(at, &kernel.call_message_at, sizeof(u32));
        at += sizeof(u32);
    }
    if ((all & (RECORD_SEND | RECORD_SEND_SAME)) == RECORD_SEND) {
        std::memcpy(at, &kernel.call_send, 3 * sizeof(u32));
        at += 3 * sizeof(u32);
        static_assert(sizeof(send_text_type) == 3 * sizeof(u32));
    }
    if (thread->call_blocked) {
        thread->call_blocked = false;
        all |= RECORD_BLOCKED;
        std::memcpy(at, &thread->call_start_time, sizeof(u64));
        at += sizeof(u64);
    }
    if (all & (RECORD_TEXT | RECORD_ARGUMENTS_REST | RECORD_TIME_HIGH | RECORD_NUMBER))
        [[unlikely]] {
        at = trace_record_rest(kernel, slot, request, all, at);
    }
    // Written in place, field by field: a head built aside and copied would
    // read its small fields back as a word before they are stored.
    call_record_type *head = ::new (static_cast<void *>(record)) call_record_type;
    head->time = static_cast<u32>(kernel.time);
    head->process = thread->process->id;
    head->thread = thread->id;
    head->argument[0] = request.argument[0];
    head->argument[1] = request.argument[1];
    head->result = result;
    head->number = static_cast<u8>(request.number);
    head->argument_count = static_cast<u8>(request.count);
    head->flags = all;
    if (keep) {
        kernel.kept.used += (static_cast<size_t>(at - record) + 3) / 4 * 4;
        kernel.kept.count++;
    }
    if (kernel.trace_shows || sequence == orvex_debug.call_break) [[unlikely]] {
        trace_record_finish(kernel, thread, slot, record);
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
// completes, written where its record goes; a receive of a message whose
// send the kept trace holds notes where it lies. Inline, as every send and
// receive makes one.
inline void trace_message_note(kernel_state_type &kernel, thread_type *thread,
                               message_type &message)
{
    if (message.kept_at != KEPT_NONE) {
        kernel.call_notes |= RECORD_MESSAGE_AT;
        kernel.call_message_at = static_cast<u32>(message.kept_at);
        return;
    }
    kernel.call_notes |= RECORD_MESSAGE;
    u32 record_at = 0;
    u8 *at = trace_record_place(kernel, thread, &record_at) + sizeof(call_record_type);
    if (kernel.options.trace_keep) {
        message.kept_at = record_at + sizeof(call_record_type);
    }
    // A short message lies in its slot, which has room for MESSAGE_SHORT
    // bytes: copied as that many, past its end, which is never shown.
    static_assert(MESSAGE_INLINE_BYTES >= MESSAGE_SHORT);
    u32 length = message.length;
    u32 kept = length;
    const u8 *bytes = message.inline_bytes.data();
    if (length > MESSAGE_SHORT) [[unlikely]] {
        // A ring that nothing but a line is written from keeps what a line
        // shows: a message's text whole, any other's MESSAGE_SHORT bytes at
        // most.
        const trace_decoder_type *decoder = kernel.options.trace_decoder;
        bool whole = kernel.trace_passes ||
                     (decoder != nullptr &&
                      decoder->fields_textual(message.protocol, message.message_class));
        kept = whole ? std::min(length, TRACE_MESSAGE_BYTES) : MESSAGE_SHORT;
        bytes = message.bytes();
    }
    ::new (static_cast<void *>(at)) record_message_header_type{static_cast<u32>(message.id),
                                                               static_cast<u32>(message.id >> 32),
                                                               message.sender_process,
                                                               message.sender_thread,
                                                               message.protocol,
                                                               message.message_class,
                                                               length,
                                                               kept};
    // A constant size, copied without a call, for the common short message.
    u32 room = MESSAGE_SHORT;
    if (kept <= MESSAGE_SHORT) [[likely]] {
        std::memcpy(at + sizeof(record_message_header_type), bytes, MESSAGE_SHORT);
    } else {
        room = kept;
        std::memcpy(at + sizeof(record_message_header_type), bytes, kept);
    }
    // What a message of no bytes keeps takes no room.
    kernel.call_noted =
        static_cast<u32>(sizeof(record_message_header_type)) + (kept > 0 ? room : 0);
    const send_text_type &send = kernel.call_send;
    if ((kernel.call_notes & RECORD_SEND) && send.protocol == message.protocol &&
        send.message_class == message.message_class && send.length == length) {
        kernel.call_notes |= RECORD_SEND_SAME;
    }
}

// Notes the details of `thread`'s call under way (trace_entry_type::detail),
// which then completes: written where its record goes, as for a message.
inline void trace_detail_note(kernel_state_type &kernel, thread_type *thread, u32 first,
                              u32 second = 0, u32 third = 0, u32 fourth = 0)
{
    kernel.call_notes |= RECORD_DETAIL;
    u32 record_at;
    u8 *at = trace_record_place(kernel, thread, &record_at) + sizeof(call_record_type);
    const u32 detail[TRACE_DETAILS] = {first, second, third, fourth};
    std::memcpy(at, detail, sizeof(detail));
    kernel.call_noted = sizeof(detail);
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
