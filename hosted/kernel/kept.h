// The kept trace's storage: every call's record (records.h) one after the
// other in chunks of bytes that are never moved, and how a record reads as a
// trace entry, from the kept trace or from a thread's ring alike.
#pragma once

#include "records.h"

#include <cstddef>
#include <new>
#include <vector>

namespace hosted
{

// Room for a kept chunk: a large one is mapped whole, on its own, and given
// back whole.
void *kept_room_take(size_t bytes);
void kept_room_give(void *room, size_t bytes);
template <typename item_type> struct kept_allocator_type {
    using value_type = item_type;
    kept_allocator_type() = default;
    template <typename other_type> kept_allocator_type(const kept_allocator_type<other_type> &) {}
    item_type *allocate(size_t count)
    {
        return static_cast<item_type *>(kept_room_take(count * sizeof(item_type)));
    }
    void deallocate(item_type *room, size_t count)
    {
        kept_room_give(room, count * sizeof(item_type));
    }
    // Room that a chunk grows by is written before it is read: not zeroed.
    template <typename other_type> void construct(other_type *place)
    {
        ::new (static_cast<void *>(place)) other_type;
    }
    friend bool operator==(const kept_allocator_type &, const kept_allocator_type &)
    {
        return true;
    }
};
using kept_chunk_type = std::vector<u8, kept_allocator_type<u8>>;

// The kept trace: the records of `count` calls, a call's sequence being its
// place counting from 1. A place in the chunks fits in 32 bits, as the host's
// address space does; a chunk's records end where `ends` says, a record that
// did not fit starting the next chunk.
struct kept_trace_type {
    kept_trace_type() = default;
    kept_trace_type(const kept_trace_type &other)
    {
        *this = other;
    }
    // A copy holds the used part of each chunk alone, in chunks of the same
    // size that lie elsewhere.
    kept_trace_type &operator=(const kept_trace_type &other);

    std::vector<kept_chunk_type> chunks; // of a fixed size
    std::vector<u32> ends;               // of every chunk but the last
    u64 count = 0;
    size_t used = 0; // in the last chunk
    // The room the last chunk has made present, asked of it again once it
    // is used up: where it starts and its place in the trace, and its room;
    // null and 0 to ask at once.
    u8 *start = nullptr;
    u32 start_at = 0;
    size_t room = 0;
    // As much of the trace as was asked for as entries, and where the next
    // record to read lies.
    mutable std::vector<trace_entry_type> entries;
    mutable u32 entries_at = 0;
};

// Makes room for a record of `size` bytes at the end of the kept trace,
// moving the `written` bytes already written there along when it takes a
// new chunk. Out of line: a chunk grows seldom.
void kept_grow(kept_trace_type &kept, size_t size, size_t written);
// Where the next record goes, with room for `size` bytes; `*at` its place.
inline u8 *kept_place(kept_trace_type &kept, size_t size, size_t written, u32 *at)
{
    if (kept.used + size > kept.room) [[unlikely]] {
        kept_grow(kept, size, written);
    }
    *at = kept.start_at + static_cast<u32>(kept.used);
    return kept.start + kept.used;
}
// The bytes at `at`.
const u8 *kept_at(const kept_trace_type &kept, u32 at);

// Reads the record at `at` into `entry`, its sequence aside, and returns
// where the next one lies; records in order, as trace entries are read.
u32 kept_read(const kept_trace_type &kept, u32 at, const trace_decoder_type *decoder,
              trace_entry_type *entry);

// The entry that the record at `record` reads as, its sequence and thread's
// names aside; its string argument from `text` where a ring holds it (null:
// in the record), its message from the kept trace where the record says it
// lies there, a send's header named by `decoder` (null: by numbers). Returns
// where the record ends.
const u8 *record_read(const u8 *record, const std::string *text, const kept_trace_type &kept,
                      const trace_decoder_type *decoder, trace_entry_type *entry);

} // namespace hosted
