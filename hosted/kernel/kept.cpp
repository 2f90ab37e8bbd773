// The kept trace: a fixed record of each call and the rest in a log of bytes,
// in chunks that grow in place and never move; a small chunk's room from the
// heap, a large one's mapped whole and aligned to a huge page, so that a long
// run's chunks can lie on huge pages.
#include "kept.h"

#include "state.h"
#include "trace_print.h"

#include <algorithm>
#include <cstring>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace hosted
{

namespace
{

constexpr size_t HUGE_PAGE = 2u << 20;

size_t huge_pages_round(size_t bytes)
{
    return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

// The kept trace grows a chunk at a time, each reserved whole, and within a
// chunk by doubling from a small step, the new pages made present by one
// request to the host in place of a fault for each. A short run costs a step.
constexpr size_t KEPT_CALLS_CHUNK = 65536;
constexpr size_t KEPT_BYTES_CHUNK = 4u << 20;
constexpr size_t KEPT_STEP_BYTES = 16u << 10;

// Every chunk but a run's first lies on huge pages: a short run keeps its
// cost of a few small pages.
template <typename item_type>
void chunk_add(std::vector<kept_chunk_type<item_type>> *chunks, size_t size)
{
    kept_chunk_type<item_type> &chunk = chunks->emplace_back();
    chunk.reserve(size);
    if (chunks->size() > 1) {
        madvise(chunk.data(), size * sizeof(item_type), MADV_HUGEPAGE);
    }
}

// Makes `chunk`, of `whole` items in the end, hold at least `count` items.
// A chunk copied by a snapshot has room for its items only: it gets its
// whole room back once it grows.
template <typename item_type>
void chunk_grow(kept_chunk_type<item_type> *chunk, size_t whole, size_t count)
{
    if (count <= chunk->size()) {
        return;
    }
    if (chunk->capacity() < whole) {
        chunk->reserve(whole);
    }
    constexpr size_t STEP = KEPT_STEP_BYTES / sizeof(item_type);
    size_t size =
        std::min(chunk->capacity(), std::max((count + STEP - 1) / STEP * STEP, 2 * chunk->size()));
    uintptr_t page = ORVEX_PAGE_SIZE;
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(chunk->data() + chunk->size()) + page - 1) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(chunk->data() + size) & ~(page - 1);
    if (start < end) {
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
    }
    chunk->resize(size);
}

// Those a record's flags name are the same bits, taken as they are.
enum kept_flag_type : u16 {
    KEPT_INJECTED = RECORD_INJECTED,
    KEPT_BLOCKED = RECORD_BLOCKED, // its start time
    KEPT_MESSAGE = RECORD_MESSAGE, // its message's header and kept bytes
    KEPT_SEND_TEXT = RECORD_SEND,  // a send's text, by its numbers
    KEPT_TEXT = RECORD_TEXT,       // the string argument, by its length and bytes
    KEPT_DETAIL = RECORD_DETAIL,   // the call's details
    KEPT_MESSAGE_AT = 64,          // in place of KEPT_MESSAGE: where the message's send kept it
    KEPT_SEND_SAME = 128,          // in place of KEPT_SEND_TEXT: the numbers of its message
    KEPT_ARGUMENTS_REST = 256,     // the arguments past the record's, one of them not 0
    KEPT_TIME_HIGH = 512,          // the time's high half, not 0
    KEPT_NUMBER = 1024,            // the number, past a byte
};
constexpr u16 KEPT_AS_RECORDED =
    KEPT_INJECTED | KEPT_BLOCKED | KEPT_MESSAGE | KEPT_SEND_TEXT | KEPT_TEXT | KEPT_DETAIL;

constexpr size_t ARGUMENTS_REST = SYSTEM_CALL_ARGUMENTS_MAX - KEPT_ARGUMENTS;

bool arguments_rest(const call_record_type &record)
{
    const u32 *rest = record.argument + KEPT_ARGUMENTS;
    return (rest[0] | rest[1] | rest[2]) != 0;
}
static_assert(ARGUMENTS_REST == 3);

constexpr size_t MESSAGE_HEADER = offsetof(trace_message_type, data);

// The room of a message's kept bytes: a short one takes a fixed
// MESSAGE_SHORT, copied without a call, as its record holds them.
u32 message_room(u32 kept)
{
    return kept > 0 && kept <= MESSAGE_SHORT ? MESSAGE_SHORT : kept;
}

// Room for at most `size` more bytes of one call's extra, and where it
// starts; the caller counts what it wrote as used.
// Room in the chunks, a new one when the last has too little; out of line.
[[gnu::noinline]] void kept_bytes_grow(kept_trace_type &kept, size_t size)
{
    if (kept.bytes.empty() || kept.bytes_used + size > KEPT_BYTES_CHUNK) {
        chunk_add(&kept.bytes, KEPT_BYTES_CHUNK);
        kept.bytes_used = 0;
    }
    kept_chunk_type<u8> &chunk = kept.bytes.back();
    chunk_grow(&chunk, KEPT_BYTES_CHUNK, kept.bytes_used + size);
    kept.bytes_start = chunk.data();
    kept.bytes_room = chunk.size();
    kept.bytes_at = static_cast<u32>((kept.bytes.size() - 1) * KEPT_BYTES_CHUNK);
}

u8 *kept_bytes_room(kept_trace_type &kept, size_t size, u32 *at)
{
    if (kept.bytes_used + size > kept.bytes_room) [[unlikely]] {
        kept_bytes_grow(kept, size);
    }
    *at = kept.bytes_at + static_cast<u32>(kept.bytes_used);
    return kept.bytes_start + kept.bytes_used;
}

const u8 *kept_bytes_at(const kept_trace_type &kept, u64 at)
{
    return kept.bytes[at / KEPT_BYTES_CHUNK].data() + at % KEPT_BYTES_CHUNK;
}

u16 kept_flags(const kernel_state_type &kernel, const call_record_type &record)
{
    const trace_message_type &message = record.message;
    const send_text_type &send = record.send;
    bool noted = (record.flags & RECORD_MESSAGE) != 0;
    bool sent = (record.flags & RECORD_SEND) != 0;
    bool same = noted && sent && send.protocol == message.protocol &&
                send.message_class == message.message_class && send.length == message.length;
    u16 flags =
        (record.flags & KEPT_AS_RECORDED) | (arguments_rest(record) ? KEPT_ARGUMENTS_REST : 0) |
        (record.time >> 32 != 0 ? KEPT_TIME_HIGH : 0) | (record.number > 0xFF ? KEPT_NUMBER : 0);
    if (noted && *kernel.call_message_kept != KEPT_NONE) {
        flags ^= KEPT_MESSAGE | KEPT_MESSAGE_AT;
    }
    if (same) {
        flags ^= KEPT_SEND_TEXT | KEPT_SEND_SAME;
    }
    return flags;
}

// The most a call's extra takes but for its text: a start time, a message's
// header and kept bytes, or where they lie, a send's text or the details,
// the arguments past the record's, the time's high half and the number.
constexpr size_t KEPT_EXTRA_MOST = sizeof(u64) + MESSAGE_HEADER + TRACE_MESSAGE_BYTES +
                                   sizeof(u32) + TRACE_DETAILS * sizeof(u32) +
                                   ARGUMENTS_REST * sizeof(u32) + 2 * sizeof(u32);

// A call's extra, at `at`, which is `offset` in the kept bytes; returns where
// it ends.
u8 *kept_bytes_put(kernel_state_type &kernel, const call_record_type &record, u16 flags, u8 *at,
                   u32 offset)
{
    const trace_message_type &message = record.message;
    auto put = [&at](const void *from, size_t bytes) {
        std::memcpy(at, from, bytes);
        at += bytes;
    };
    if (flags & KEPT_BLOCKED) {
        put(&record.start_time, sizeof(u64));
    }
    if (flags & KEPT_MESSAGE) {
        *kernel.call_message_kept = offset + (flags & KEPT_BLOCKED ? sizeof(u64) : 0);
        put(&message, MESSAGE_HEADER);
        if (message_room(message.kept) == MESSAGE_SHORT) {
            put(message.data, MESSAGE_SHORT);
        } else {
            put(message.data, message.kept);
        }
    }
    if (flags & KEPT_MESSAGE_AT) {
        u32 message_at = static_cast<u32>(*kernel.call_message_kept);
        put(&message_at, sizeof(message_at));
    }
    if (flags & KEPT_SEND_TEXT) {
        put(&record.send.protocol, sizeof(u32));
        put(&record.send.message_class, sizeof(u32));
        put(&record.send.length, sizeof(u32));
    }
    if (flags & KEPT_DETAIL) {
        put(record.detail, sizeof(record.detail));
    }
    if (flags & KEPT_TEXT) {
        u32 length = static_cast<u32>(record.text.size());
        put(&length, sizeof(length));
        put(record.text.data(), length);
    }
    if (flags & KEPT_ARGUMENTS_REST) {
        put(record.argument + KEPT_ARGUMENTS, ARGUMENTS_REST * sizeof(u32));
    }
    if (flags & KEPT_TIME_HIGH) {
        u32 high = static_cast<u32>(record.time >> 32);
        put(&high, sizeof(high));
    }
    if (flags & KEPT_NUMBER) {
        put(&record.number, sizeof(u32));
    }
    return at;
}

// Room for the next call, in a new chunk when the last is full.
[[gnu::noinline]] void kept_calls_room(kept_trace_type &kept)
{
    size_t index = kept.count % KEPT_CALLS_CHUNK;
    if (index == 0) {
        chunk_add(&kept.calls, KEPT_CALLS_CHUNK);
    }
    kept_chunk_type<kept_call_type> &chunk = kept.calls.back();
    chunk_grow(&chunk, KEPT_CALLS_CHUNK, index + 1);
    kept.call_next = chunk.data() + index;
    kept.call_end = chunk.data() + chunk.size();
}

// The used part of chunks of a fixed size, into chunks of the same size: the
// kept trace's chunks are large and mostly unused.
template <typename item_type>
void chunks_copy(const std::vector<kept_chunk_type<item_type>> &from,
                 std::vector<kept_chunk_type<item_type>> &to, size_t last_used)
{
    to.resize(from.size());
    for (size_t index = 0; index < from.size(); index++) {
        to[index].resize(from[index].size());
        size_t used = index + 1 == from.size() ? last_used : from[index].size();
        std::copy_n(from[index].begin(), used, to[index].begin());
    }
}

} // namespace

void *kept_room_take(size_t bytes)
{
    if (bytes < HUGE_PAGE) {
        void *room = std::malloc(bytes);
        if (room == nullptr) {
            throw std::bad_alloc();
        }
        return room;
    }
    // Mapped a huge page larger, and trimmed to start on a huge page's bound.
    size_t whole = huge_pages_round(bytes);
    void *mapped = mmap(nullptr, whole + HUGE_PAGE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    u8 *start = static_cast<u8 *>(mapped);
    u8 *room = reinterpret_cast<u8 *>(huge_pages_round(reinterpret_cast<uintptr_t>(start)));
    if (room > start) {
        munmap(start, static_cast<size_t>(room - start));
    }
    u8 *end = start + whole + HUGE_PAGE;
    if (end > room + whole) {
        munmap(room + whole, static_cast<size_t>(end - (room + whole)));
    }
    return room;
}

void kept_room_give(void *room, size_t bytes)
{
    if (bytes < HUGE_PAGE) {
        std::free(room);
    } else {
        munmap(room, huge_pages_round(bytes));
    }
}

void kept_add(kernel_state_type &kernel, const thread_type &thread, const call_record_type &record)
{
    kept_trace_type &kept = kernel.kept;
    if (kept.call_next == kept.call_end) [[unlikely]] {
        kept_calls_room(kept);
    }
    kept_call_type &call = *kept.call_next++;
    call.time = static_cast<u32>(record.time);
    call.extra = 0;
    call.process = thread.process->id;
    call.thread = thread.id;
    call.argument[0] = record.argument[0];
    call.argument[1] = record.argument[1];
    static_assert(KEPT_ARGUMENTS == 2);
    call.result = record.result;
    call.number = static_cast<u8>(record.number);
    call.argument_count = static_cast<u8>(record.argument_count);
    // Kept in locals: the bytes written below may alias the record.
    u16 flags = kept_flags(kernel, record);
    call.flags = flags;
    kept.count++;
    if ((flags & ~KEPT_INJECTED) == 0) {
        return;
    }
    size_t most = KEPT_EXTRA_MOST + (flags & KEPT_TEXT ? sizeof(u32) + record.text.size() : 0);
    u32 extra;
    u8 *start = kept_bytes_room(kept, most, &extra);
    call.extra = extra;
    kept.bytes_used +=
        static_cast<size_t>(kept_bytes_put(kernel, record, flags, start, extra) - start);
}

trace_entry_type kept_entry(const kept_trace_type &kept, u64 index)
{
    const kept_call_type &call = kept.calls[index / KEPT_CALLS_CHUNK][index % KEPT_CALLS_CHUNK];
    trace_entry_type entry{};
    entry.sequence = index + 1;
    entry.time = call.time;
    entry.process = call.process;
    entry.thread = call.thread;
    entry.number = call.number;
    entry.argument_count = call.argument_count;
    std::memcpy(entry.argument, call.argument, sizeof(call.argument));
    entry.result = call.result;
    entry.injected = (call.flags & KEPT_INJECTED) != 0;
    entry.blocked = (call.flags & KEPT_BLOCKED) != 0;
    entry.event = trace_event_type::COMPLETED;
    if ((call.flags & ~KEPT_INJECTED) == 0) {
        entry.start_time = entry.time;
        return entry;
    }
    const u8 *at = kept_bytes_at(kept, call.extra);
    auto take = [&at](void *to, size_t bytes) {
        std::memcpy(to, at, bytes);
        at += bytes;
    };
    if (call.flags & KEPT_BLOCKED) {
        take(&entry.start_time, sizeof(u64));
    }
    const u8 *message = at;
    if (call.flags & KEPT_MESSAGE_AT) {
        u32 message_at;
        take(&message_at, sizeof(message_at));
        message = kept_bytes_at(kept, message_at);
    }
    if (call.flags & (KEPT_MESSAGE | KEPT_MESSAGE_AT)) {
        std::memcpy(static_cast<void *>(&entry.message), message, MESSAGE_HEADER);
        std::memcpy(entry.message.data, message + MESSAGE_HEADER, entry.message.kept);
    }
    if (call.flags & KEPT_MESSAGE) {
        at += MESSAGE_HEADER + message_room(entry.message.kept);
    }
    send_text_type send{entry.message.protocol, entry.message.message_class, entry.message.length};
    if (call.flags & KEPT_SEND_TEXT) {
        take(&send.protocol, sizeof(u32));
        take(&send.message_class, sizeof(u32));
        take(&send.length, sizeof(u32));
    }
    if (call.flags & (KEPT_SEND_TEXT | KEPT_SEND_SAME)) {
        entry.text = trace_send_text(send);
    }
    if (call.flags & KEPT_DETAIL) {
        entry.detailed = true;
        take(entry.detail, sizeof(entry.detail));
    }
    if (call.flags & KEPT_TEXT) {
        u32 length;
        take(&length, sizeof(length));
        entry.text.assign(reinterpret_cast<const char *>(at), length);
        at += length;
    }
    if (call.flags & KEPT_ARGUMENTS_REST) {
        take(entry.argument + KEPT_ARGUMENTS, ARGUMENTS_REST * sizeof(u32));
    }
    if (call.flags & KEPT_TIME_HIGH) {
        u32 high;
        take(&high, sizeof(high));
        entry.time |= static_cast<u64>(high) << 32;
    }
    if (call.flags & KEPT_NUMBER) {
        take(&entry.number, sizeof(u32));
    }
    if (!entry.blocked) {
        entry.start_time = entry.time;
    }
    return entry;
}

kept_trace_type &kept_trace_type::operator=(const kept_trace_type &from)
{
    kept_trace_type &to = *this;
    size_t calls_chunk = from.calls.empty() ? 0 : from.calls.front().size();
    size_t full = from.calls.empty() ? 0 : (from.calls.size() - 1) * calls_chunk;
    chunks_copy(from.calls, to.calls, from.count - full);
    chunks_copy(from.bytes, to.bytes, from.bytes_used);
    to.count = from.count;
    to.bytes_used = from.bytes_used;
    // The copy's chunks lie elsewhere.
    to.call_next = to.call_end = nullptr;
    to.bytes_start = nullptr;
    to.bytes_at = 0;
    to.bytes_room = 0;
    to.entries = from.entries;
    return *this;
}

} // namespace hosted
