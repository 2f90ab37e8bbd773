// The kept trace's storage: a fixed record of each call and a log of bytes
// beside them, in chunks that are never moved.
#pragma once

#include "records.h"

#include <cstddef>
#include <new>
#include <vector>

namespace hosted
{

// The kept trace: a fixed record of each call, and its message, a send's
// text and its string argument in a log of bytes beside them, both in chunks
// that are never moved; and as much of it as was asked for as entries.
// A call's sequence is its place in the trace, counting from 1, and only a
// call that blocked has a start time of its own. Every page of the trace is
// one the host zeroes, so a record holds what most calls have: the low half
// of the time, a number that fits a byte and the first two arguments, and
// `bytes` the rest where it is not 0. A place in `bytes` fits in 32 bits, as
// the host's address space does.
constexpr u32 KEPT_ARGUMENTS = 2;
struct kept_call_type {
    u32 time;
    u32 extra; // where what lies in `bytes` starts
    process_id_type process;
    thread_id_type thread;
    u32 argument[KEPT_ARGUMENTS];
    s32 result;
    u8 number;
    u8 argument_count;
    u16 flags;
};
static_assert(sizeof(void *) == 4 && sizeof(kept_call_type) == 32);

// Room for a kept chunk: a large one is mapped whole, on its own,
// so that a long run's chunks can lie on huge pages.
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
template <typename item_type>
using kept_chunk_type = std::vector<item_type, kept_allocator_type<item_type>>;

struct kept_trace_type {
    kept_trace_type() = default;
    kept_trace_type(const kept_trace_type &other)
    {
        *this = other;
    }
    // A copy holds the used part of each chunk alone, in chunks of the same
    // size that lie elsewhere.
    kept_trace_type &operator=(const kept_trace_type &other);

    std::vector<kept_chunk_type<kept_call_type>> calls; // chunks of a fixed size
    std::vector<kept_chunk_type<u8>> bytes;             // chunks of a fixed size
    u64 count = 0;                                      // calls kept
    size_t bytes_used = 0;                              // in the last chunk of bytes
    // The room the last chunks have made present, asked of them again once
    // it is used up: the next call's place and its end, both null to ask at
    // once; and the last chunk of bytes, where it lies in the trace's bytes
    // and its room, 0 to ask at once.
    kept_call_type *call_next = nullptr;
    kept_call_type *call_end = nullptr;
    u8 *bytes_start = nullptr;
    u32 bytes_at = 0;
    size_t bytes_room = 0;
    mutable std::vector<trace_entry_type> entries;
};

struct kernel_state_type;
// Keeps `thread`'s completed call, whose record its ring holds.
void kept_add(kernel_state_type &kernel, const thread_type &thread, const call_record_type &record);
// The `index`th call kept, as an entry.
trace_entry_type kept_entry(const kept_trace_type &kept, u64 index);

} // namespace hosted
