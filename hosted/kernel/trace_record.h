// A completed call's record as the trace stores it, alike in the kept trace
// and in its thread's ring (trace.h writes it, kept.h reads it).
#pragma once

#include "kernel.h"

#include <orvex/system_calls.h>

#include <cstddef>
#include <string>

namespace hosted
{

// A send's text, "[LOG_PRINT 0xC0000, 13 bytes]", as the numbers
// it is written from when shown.
struct send_text_type {
    u32 protocol = 0;
    u32 message_class = 0;
    u32 length = 0;
};

// A completed call as the trace stores it, alike in the kept trace and in
// its thread's ring: this head, then what its flags name, in this order, each
// written only when present, so that a call with none costs the head alone:
// a message's header and kept bytes, or where the kept trace holds them
// since its send, or the call's details (no call has both); a send's text by
// its numbers, unless they are the message's; the start time of a call that
// blocked; its string argument, by length and bytes (a ring holds it in its
// slot's string); the arguments past the head's, one of them not 0; the
// time's high half, not 0; the number, past a byte. A record ends on a
// multiple of four bytes.
enum call_record_flag_type : u16 {
    RECORD_INJECTED = 1,    // the result came from a fault rule
    RECORD_BLOCKED = 2,     // its start time
    RECORD_MESSAGE = 4,     // its message's header and kept bytes
    RECORD_SEND = 8,        // a send's text
    RECORD_TEXT = 16,       // its string argument
    RECORD_DETAIL = 32,     // its details
    RECORD_MESSAGE_AT = 64, // in place of RECORD_MESSAGE: where the message's send put them
    RECORD_SEND_SAME = 128, // with RECORD_SEND: the numbers of its message, not written again
    RECORD_ARGUMENTS_REST = 256,
    RECORD_TIME_HIGH = 512,
    RECORD_NUMBER = 1024,
};
constexpr u32 RECORD_ARGUMENTS = 2;
struct call_record_type {
    u32 time;
    process_id_type process;
    thread_id_type thread;
    u32 argument[RECORD_ARGUMENTS];
    s32 result;
    u8 number;
    u8 argument_count;
    u16 flags;
};
static_assert(sizeof(call_record_type) == 28 && alignof(call_record_type) == 4);
constexpr size_t RECORD_MESSAGE_HEADER = offsetof(trace_message_type, data);
// The most a record takes but for its string argument.
constexpr size_t RECORD_MOST =
    sizeof(call_record_type) + RECORD_MESSAGE_HEADER + TRACE_MESSAGE_BYTES + 3 * sizeof(u32) +
    sizeof(u64) + (SYSTEM_CALL_ARGUMENTS_MAX - RECORD_ARGUMENTS) * sizeof(u32) + 2 * sizeof(u32);
static_assert(TRACE_DETAILS * sizeof(u32) <= RECORD_MESSAGE_HEADER + TRACE_MESSAGE_BYTES);
// A message's room is this many bytes or more, so a short message's bytes
// are copied as this many, past its end; what lies there is never shown.
constexpr u32 MESSAGE_SHORT = 16;

// A call in its thread's ring of recent calls: its sequence and number, and
// with the trace kept, where the kept trace holds its record, else the
// record itself. A thread's ring is cold when it runs again, so what most
// calls write lies in two lines of their own.
struct alignas(64) ring_call_type {
    u64 sequence = 0;
    u32 number = 0;
    u32 kept_at = 0;
    alignas(4) u8 record[RECORD_MOST] = {};
    std::string text; // its string argument, with RECORD_TEXT
};
static_assert(offsetof(ring_call_type, record) + sizeof(call_record_type) + RECORD_MESSAGE_HEADER +
                      MESSAGE_SHORT <=
                  128,
              "a call with a short message writes two lines");

} // namespace hosted
