// The pages handed out to programs, indexed by page: which allocation holds
// an address takes the same few loads however many there are, as the
// ownership check asks it for most pointers that calls pass.
#pragma once

#include <orvex/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hosted
{

struct page_allocation_type {
    void *address;
    u32 pages;
    process_id_type owner;
    u64 serial; // allocations count from 1, so the trace can name one
};

inline size_t allocation_bytes(const page_allocation_type &allocation)
{
    return size_t(allocation.pages) * ORVEX_PAGE_SIZE;
}

class page_table_type
{
  public:
    page_table_type() = default;
    // A copy marks the pages of the allocations alone, never the whole table:
    // a snapshot's restore copies it for every input of a fuzzer.
    page_table_type(const page_table_type &other)
    {
        *this = other;
    }
    page_table_type &operator=(const page_table_type &other);
    // The allocation that holds `address`, or null.
    const page_allocation_type *holding(uintptr_t address) const
    {
        u32 slot = slot_of(static_cast<u32>(address / ORVEX_PAGE_SIZE));
        return slot == 0 ? nullptr : &slots[slot - 1];
    }
    // The allocation that starts at `address`, or null.
    const page_allocation_type *starting_at(const void *address) const
    {
        const page_allocation_type *allocation = holding(reinterpret_cast<uintptr_t>(address));
        return allocation != nullptr && allocation->address == address ? allocation : nullptr;
    }
    // Whether an allocation that holds some of [start, end) satisfies `test`.
    template <typename test_type>
    bool any_touching(uintptr_t start, uintptr_t end, test_type test) const
    {
        if (start >= end) {
            return false;
        }
        u64 page = start / ORVEX_PAGE_SIZE;
        const u64 last = (end - 1) / ORVEX_PAGE_SIZE;
        while (page <= last) {
            if (leaves[page >> LEAF_BITS].empty()) {
                page = (page | LEAF_MASK) + 1; // no allocation in the whole leaf
                continue;
            }
            u32 slot = slot_of(static_cast<u32>(page));
            if (slot == 0) {
                page++;
                continue;
            }
            const page_allocation_type &allocation = slots[slot - 1];
            if (test(allocation)) {
                return true;
            }
            page = reinterpret_cast<uintptr_t>(allocation.address) / ORVEX_PAGE_SIZE +
                   allocation.pages;
        }
        return false;
    }
    // Adds an allocation whose pages no other holds.
    void insert(const page_allocation_type &allocation);
    // Takes out an allocation that holding() or starting_at() gave.
    void erase(const page_allocation_type *allocation);
    // The allocations in the order of their addresses; valid until the next
    // insert (erase leaves the other slots in place, so each listed one may
    // be erased while the list is walked).
    std::vector<const page_allocation_type *> by_address() const;
    size_t size() const
    {
        return slots.size() - free_slots.size();
    }

  private:
    // Page numbers of a 32-bit space: a top table of leaves, each made when
    // an allocation first lies in it.
    static constexpr u32 LEAF_BITS = 10;
    static constexpr u32 LEAF_MASK = (1u << LEAF_BITS) - 1;
    static constexpr u32 PAGE_BITS = 20;
    static_assert(sizeof(uintptr_t) == 4 && ORVEX_PAGE_SIZE == 1u << (32 - PAGE_BITS),
                  "the table covers a 32-bit space of 4 KiB pages");

    // The slot of the allocation that holds page `page`, counting from 1, or 0.
    u32 slot_of(u32 page) const
    {
        const std::vector<u32> &leaf = leaves[page >> LEAF_BITS];
        return leaf.empty() ? 0 : leaf[page & LEAF_MASK];
    }
    void pages_mark(const page_allocation_type &allocation, u32 slot);

    std::vector<std::vector<u32>> leaves =
        std::vector<std::vector<u32>>(size_t(1) << (PAGE_BITS - LEAF_BITS));
    std::vector<page_allocation_type> slots; // a free one has no pages
    std::vector<u32> free_slots;
};

} // namespace hosted
