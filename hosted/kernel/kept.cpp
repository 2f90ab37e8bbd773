// The kept trace: every call's record one after the other in chunks of bytes
// that grow in place and never move; a small chunk's room from the heap, a
// large one's mapped whole and given back whole. And how a record reads as an
// entry.
#include "kept.h"

#include "trace_print.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace hosted
{

namespace
{

// Room of this size or more is mapped on its own.
constexpr size_t KEPT_MAPPED = 2u << 20;

// The kept trace grows a chunk at a time, each reserved whole, and within a
// chunk by doubling from a small step, the new pages made present by one
// request to the host in place of a fault for each. A short run costs a step.
constexpr size_t KEPT_CHUNK = 4u << 20;
constexpr size_t KEPT_STEP_BYTES = 16u << 10;

// Small pages: huge ones cost less to fill, but only where the host has them
// at hand; where it must first gather them, a long run's fresh memory costs
// several times the run (measured: a million round trips kept took 1.1x to
// 3.5x those with the trace off, from run to run, against 1.4x every time).
void chunk_add(std::vector<kept_chunk_type> *chunks)
{
    chunks->emplace_back().reserve(KEPT_CHUNK);
}

// Makes `chunk` hold at least `count` bytes. A chunk copied by a snapshot has
// room for its bytes only: it gets its whole room back once it grows.
void chunk_grow(kept_chunk_type *chunk, size_t count)
{
    if (count <= chunk->size()) {
        return;
    }
    if (chunk->capacity() < KEPT_CHUNK) {
        chunk->reserve(KEPT_CHUNK);
    }
    size_t size = std::min(chunk->capacity(), std::max((count + KEPT_STEP_BYTES - 1) /
                                                           KEPT_STEP_BYTES * KEPT_STEP_BYTES,
                                                       2 * chunk->size()));
    uintptr_t page = ORVEX_PAGE_SIZE;
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(chunk->data() + chunk->size()) + page - 1) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(chunk->data() + size) & ~(page - 1);
    if (start < end) {
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
    }
    chunk->resize(size);
}

// The room of a message's kept bytes: a short one takes a fixed
// MESSAGE_SHORT, copied without a call.
u32 message_room(u32 kept)
{
    return kept > 0 && kept <= MESSAGE_SHORT ? MESSAGE_SHORT : kept;
}

} // namespace

void *kept_room_take(size_t bytes)
{
    if (bytes < KEPT_MAPPED) {
        void *room = std::malloc(bytes);
        if (room == nullptr) {
            throw std::bad_alloc();
        }
        return room;
    }
    void *room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return room;
}

void kept_room_give(void *room, size_t bytes)
{
    if (bytes < KEPT_MAPPED) {
        std::free(room);
    } else {
        munmap(room, bytes);
    }
}

void kept_grow(kept_trace_type &kept, size_t size, size_t written)
{
    if (kept.chunks.empty() || kept.used + size > KEPT_CHUNK) {
        u8 *old = kept.start + kept.used;
        if (!kept.chunks.empty()) {
            kept.ends.push_back(static_cast<u32>(kept.used));
        }
        chunk_add(&kept.chunks);
        chunk_grow(&kept.chunks.back(), size);
        if (written > 0) {
            std::memcpy(kept.chunks.back().data(), old, written);
        }
        kept.used = 0;
    }
    kept_chunk_type &chunk = kept.chunks.back();
    chunk_grow(&chunk, kept.used + size);
    kept.start = chunk.data();
    kept.room = chunk.size();
    kept.start_at = static_cast<u32>((kept.chunks.size() - 1) * KEPT_CHUNK);
}

const u8 *kept_at(const kept_trace_type &kept, u32 at)
{
    return kept.chunks[at / KEPT_CHUNK].data() + at % KEPT_CHUNK;
}

const u8 *record_read(const u8 *record, const std::string *text, const kept_trace_type &kept,
                      const trace_decoder_type *decoder, trace_entry_type *entry)
{
    call_record_type head;
    std::memcpy(&head, record, sizeof(head));
    entry->time = head.time;
    entry->process = head.process;
    entry->thread = head.thread;
    entry->number = head.number;
    entry->argument_count = head.argument_count;
    std::memcpy(entry->argument, head.argument, sizeof(head.argument));
    entry->result = head.result;
    entry->injected = (head.flags & RECORD_INJECTED) != 0;
    entry->blocked = (head.flags & RECORD_BLOCKED) != 0;
    entry->event = trace_event_type::COMPLETED;
    const u8 *at = record + sizeof(head);
    auto take = [&at](void *to, size_t bytes) {
        std::memcpy(to, at, bytes);
        at += bytes;
    };
    if (head.flags & (RECORD_MESSAGE | RECORD_MESSAGE_AT)) {
        const u8 *message = at;
        if (head.flags & RECORD_MESSAGE_AT) {
            u32 message_at;
            take(&message_at, sizeof(message_at));
            message = kept_at(kept, message_at);
        }
        std::memcpy(static_cast<void *>(&entry->message), message, RECORD_MESSAGE_HEADER);
        std::memcpy(entry->message.data, message + RECORD_MESSAGE_HEADER, entry->message.kept);
        if (head.flags & RECORD_MESSAGE) {
            at += RECORD_MESSAGE_HEADER + message_room(entry->message.kept);
        }
    } else if (head.flags & RECORD_DETAIL) {
        entry->detailed = true;
        take(entry->detail, sizeof(entry->detail));
    }
    if (head.flags & RECORD_SEND) {
        send_text_type send{entry->message.protocol, entry->message.message_class,
                            entry->message.length};
        if (!(head.flags & RECORD_SEND_SAME)) {
            take(&send.protocol, sizeof(u32));
            take(&send.message_class, sizeof(u32));
            take(&send.length, sizeof(u32));
        }
        entry->text = trace_send_text(decoder, send);
    }
    entry->start_time = entry->time;
    if (head.flags & RECORD_BLOCKED) {
        take(&entry->start_time, sizeof(u64));
    }
    if (head.flags & RECORD_TEXT) {
        if (text != nullptr) {
            entry->text = *text;
        } else {
            u32 length;
            take(&length, sizeof(length));
            entry->text.assign(reinterpret_cast<const char *>(at), length);
            at += length;
        }
    }
    if (head.flags & RECORD_ARGUMENTS_REST) {
        take(entry->argument + RECORD_ARGUMENTS,
             (SYSTEM_CALL_ARGUMENTS_MAX - RECORD_ARGUMENTS) * sizeof(u32));
    }
    if (head.flags & RECORD_TIME_HIGH) {
        u32 high;
        take(&high, sizeof(high));
        entry->time |= static_cast<u64>(high) << 32;
        if (!entry->blocked) {
            entry->start_time = entry->time;
        }
    }
    if (head.flags & RECORD_NUMBER) {
        take(&entry->number, sizeof(u32));
    }
    size_t length = static_cast<size_t>(at - record);
    return record + (length + 3) / 4 * 4;
}

u32 kept_read(const kept_trace_type &kept, u32 at, const trace_decoder_type *decoder,
              trace_entry_type *entry)
{
    size_t chunk = at / KEPT_CHUNK;
    if (chunk < kept.ends.size() && at % KEPT_CHUNK == kept.ends[chunk]) {
        at = static_cast<u32>((chunk + 1) * KEPT_CHUNK);
    }
    const u8 *record = kept_at(kept, at);
    return at + static_cast<u32>(record_read(record, nullptr, kept, decoder, entry) - record);
}

kept_trace_type &kept_trace_type::operator=(const kept_trace_type &from)
{
    kept_trace_type &to = *this;
    to.chunks.resize(from.chunks.size());
    for (size_t index = 0; index < from.chunks.size(); index++) {
        to.chunks[index].resize(from.chunks[index].size());
        size_t used = index + 1 == from.chunks.size() ? from.used : from.ends[index];
        std::copy_n(from.chunks[index].begin(), used, to.chunks[index].begin());
    }
    to.ends = from.ends;
    to.count = from.count;
    to.used = from.used;
    // The copy's chunks lie elsewhere.
    to.start = nullptr;
    to.start_at = 0;
    to.room = 0;
    to.entries = from.entries;
    to.entries_at = from.entries_at;
    return *this;
}

} // namespace hosted
