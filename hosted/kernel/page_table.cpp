// The page table's allocations and the leaves that index their pages.
#include "page_table.h"

#include <algorithm>

namespace hosted
{

// Points the leaf entry of each page of the allocation at `slot`; slot 0 clears them. An
// allocation of no pages marks nothing.
void page_table_type::pages_mark(const page_allocation_type &allocation, u32 slot)
{
    u32 first = static_cast<u32>(reinterpret_cast<uintptr_t>(allocation.address) / ORVEX_PAGE_SIZE);
    for (u32 page = first; page != first + allocation.pages; page++) {
        // Page 0x401 falls in leaf 1, entry 1: its upper bits pick the leaf, its low ten the
        // entry.
        std::vector<u32> &leaf = leaves[page >> LEAF_BITS];
        if (leaf.empty()) {
            leaf.resize(size_t(LEAF_MASK) + 1);
        }
        leaf[page & LEAF_MASK] = slot;
    }
}

page_table_type &page_table_type::operator=(const page_table_type &other)
{
    if (&other == this) {
        return *this;
    }
    // Old marks go while the old slots still tell which pages carry them; one left behind would
    // name a slot of the copied table.
    for (const page_allocation_type &allocation : slots) {
        pages_mark(allocation, 0);
    }
    slots = other.slots;
    free_slots = other.free_slots;
    for (size_t index = 0; index < slots.size(); index++) {
        pages_mark(slots[index], static_cast<u32>(index + 1));
    }
    return *this;
}

void page_table_type::insert(const page_allocation_type &allocation)
{
    u32 slot;
    if (free_slots.empty()) {
        slots.push_back(allocation);
        // Taken after the push, the size is the new slot's number counted from 1, as 0 means no
        // allocation.
        slot = static_cast<u32>(slots.size());
    } else {
        slot = free_slots.back();
        free_slots.pop_back();
        slots[slot - 1] = allocation;
    }
    pages_mark(allocation, slot);
}

void page_table_type::erase(const page_allocation_type *allocation)
{
    u32 slot = static_cast<u32>(allocation - slots.data()) + 1;
    // The marks go before the page count, which says how many to clear.
    pages_mark(*allocation, 0);
    slots[slot - 1].pages = 0;
    free_slots.push_back(slot);
}

std::vector<const page_allocation_type *> page_table_type::by_address() const
{
    std::vector<const page_allocation_type *> list;
    list.reserve(size());
    for (const page_allocation_type &allocation : slots) {
        if (allocation.pages != 0) {
            list.push_back(&allocation);
        }
    }
    // Reused slots leave the allocations out of address order.
    std::sort(list.begin(), list.end(),
              [](const page_allocation_type *a, const page_allocation_type *b) {
                  return a->address < b->address;
              });
    return list;
}

} // namespace hosted
