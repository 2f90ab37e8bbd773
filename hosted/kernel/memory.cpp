// Program memory: the pages handed out, and which process owns an address.
//
// An image owns its image, the stack regions of its families of threads and
// the pages it was given. Host peers share the host program's memory, its heap
// and the pages any peer was given and their stacks included, so a peer owns
// everything but images, images' stacks and images' pages.
#include "kernel_internal.h"

#include <algorithm>
#include <sys/mman.h>

namespace hosted
{

namespace
{

// Keeps the byte count from wrapping: in a 32-bit size_t, 1 << 20 pages of 4 KiB would come to 0,
// while this limit stops at 1 << 28 bytes.
constexpr u32 PAGES_PER_ALLOCATION_MAX = 1u << 16; // 256 MiB

bool process_is_peer(const process_type *process)
{
    return process->image == nullptr;
}

// Callers use the result without a null test. An allocation's owner may have ended, as a peer's
// pages outlive it, so a process's record has to stay findable after process_end.
const process_type *process_of(const kernel_state_type &kernel, process_id_type id)
{
    return kernel.process_find(id);
}

// Decides who may release an allocation. With pointer_ownership off anyone may; with it on the
// owner may, and a peer may also release what another peer was given, since they share a heap.
bool pages_owned(const kernel_state_type &kernel, const page_allocation_type &allocation,
                 const process_type *process)
{
    if (!kernel.options.pointer_ownership || allocation.owner == process->id) {
        return true;
    }
    return process_is_peer(process) && process_is_peer(process_of(kernel, allocation.owner));
}

uintptr_t allocation_end(const page_allocation_type &allocation)
{
    return reinterpret_cast<uintptr_t>(allocation.address) + allocation_bytes(allocation);
}

// The end of the area of `process`'s own that holds `address`, or 0.
uintptr_t own_area_end(const kernel_state_type &kernel, const process_type *process,
                       uintptr_t address)
{
    // Pages, regions and images never overlap, so the cheapest to ask goes
    // first.
    if (const page_allocation_type *allocation = kernel.pages.holding(address)) {
        return allocation->owner == process->id ? allocation_end(*allocation) : 0;
    }
    const stack_region_type *region = region_holding(address);
    if (region != nullptr) {
        // A region on the free list has a null process, so it matches nobody.
        return region->process == process ? reinterpret_cast<uintptr_t>(region->top) : 0;
    }
    for (const memory_range_type &range : process->image_ranges) {
        if (address >= range.start && address < range.end) {
            return range.end;
        }
    }
    return 0;
}

// Hops from the end of one owned area to the next, so a range may span adjacent areas. With single
// pages owned at 0x1000 and 0x2000, [0x1800, 0x3000) moves start to 0x2000, then to 0x3000, and
// passes; a gap or a foreign area gives 0 and fails it. An empty range passes.
bool image_range_covered(const kernel_state_type &kernel, const process_type *process,
                         uintptr_t start, uintptr_t end)
{
    while (start < end) {
        uintptr_t area_end = own_area_end(kernel, process, start);
        if (area_end == 0) {
            return false;
        }
        start = area_end;
    }
    return true;
}

// Whether [start, end) touches an image, an image's stack or an image's pages.
bool images_touched(const kernel_state_type &kernel, uintptr_t start, uintptr_t end)
{
    for (const stack_region_type *region : regions_touched(start, end)) {
        if (region->process != nullptr && !process_is_peer(region->process)) {
            return true;
        }
    }
    // Most memory a peer names lies outside every image, so only a range
    // within their span asks each.
    memory_images_counted(kernel);
    if (start < kernel.image_span.end && kernel.image_span.start < end) {
        for (const std::unique_ptr<process_type> &process : kernel.process_storage) {
            for (const memory_range_type &range : process->image_ranges) {
                if (start < range.end && range.start < end) {
                    return true;
                }
            }
        }
    }
    return kernel.pages.any_touching(start, end, [&](const page_allocation_type &allocation) {
        return !process_is_peer(process_of(kernel, allocation.owner));
    });
}

} // namespace

// Writes `slot` for each page of the allocation; 0 clears them. Address 0x08049000 is page 0x8049,
// so its entry is 0x49 of leaf 0x20. A leaf once made stays, even when its entries go back to 0.
void page_table_type::pages_mark(const page_allocation_type &allocation, u32 slot)
{
    u32 first = static_cast<u32>(reinterpret_cast<uintptr_t>(allocation.address) / ORVEX_PAGE_SIZE);
    for (u32 page = first; page != first + allocation.pages; page++) {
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
    // The old marks must go while the old slots still say where they lie. Free slots have zero
    // pages and mark nothing.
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

// Reuses the slot freed last, or appends one. Appending may move the array, so pointers from
// holding(), starting_at() or by_address() must not be kept across an insert.
void page_table_type::insert(const page_allocation_type &allocation)
{
    u32 slot;
    if (free_slots.empty()) {
        slots.push_back(allocation);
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
    // The marks are cleared first, since pages_mark takes the page count from this same record,
    // which is then zeroed to show the slot is free.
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
    std::sort(list.begin(), list.end(),
              [](const page_allocation_type *a, const page_allocation_type *b) {
                  return a->address < b->address;
              });
    return list;
}

// Refreshes the cached facts about images, which are written through a const kernel. The span runs
// from the lowest start to the highest end: ranges [0x1000, 0x2000) and [0x5000, 0x6000) give
// [0x1000, 0x6000). The gap is inside it, so images_touched still has to ask each range.
void memory_images_count(const kernel_state_type &kernel)
{
    kernel.image_processes_seen = kernel.process_storage.size();
    kernel.image_processes = false;
    memory_range_type span{UINTPTR_MAX, 0};
    for (const std::unique_ptr<process_type> &process : kernel.process_storage) {
        kernel.image_processes |= !process_is_peer(process.get());
        for (const memory_range_type &range : process->image_ranges) {
            span = {std::min(span.start, range.start), std::max(span.end, range.end)};
        }
    }
    kernel.image_span = span; // with no image, {UINTPTR_MAX, 0}, which no range meets
}

// True when `process` owns all of [start, end). For a peer that is shown by absence, so an address
// where nothing is mapped passes too; an image must have the whole range covered by areas of its
// own.
bool memory_owned_elsewhere(const kernel_state_type &kernel, const process_type *process,
                            uintptr_t start, uintptr_t end)
{
    if (process_is_peer(process)) {
        return !images_touched(kernel, start, end);
    }
    return image_range_covered(kernel, process, start, end);
}

void memory_process_end(kernel_state_type &kernel, process_type *process)
{
    // A peer's pages belong to the host program's heap, which other peers
    // share and which outlives the process.
    if (process_is_peer(process)) {
        return;
    }
    for (const page_allocation_type *allocation : kernel.pages.by_address()) {
        if (allocation->owner == process->id) {
            memory_pages_release(kernel, *allocation);
            kernel.pages.erase(allocation);
        }
    }
    process->pages = 0;
}

outcome_value_type memory_allocate(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *)
{
    u32 pages = request.argument[1];
    if (pages == 0) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (pages > PAGES_PER_ALLOCATION_MAX) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    void *address = memory_pages_map(kernel, pages);
    if (address == nullptr) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    u32 word = static_cast<u32>(reinterpret_cast<uintptr_t>(address));
    // The table and the counts change only after the program has been given its address, so a
    // failed write has just the mapping to undo.
    if (!user_write(request.argument[0], &word, sizeof(word))) {
        munmap(address, size_t(pages) * ORVEX_PAGE_SIZE);
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    kernel.pages.insert({address, pages, thread->process->id, kernel.next_page_serial++});
    thread->process->pages += pages;
    return returning(ORVEX_RETURN_SUCCESS);
}

// argument[0] points to a word that holds the address, which must be the very start of an
// allocation: for three pages at 0x5000, 0x6000 is refused.
outcome_value_type memory_deallocate(kernel_state_type &kernel, thread_type *thread,
                                     const request_type &request, std::string *)
{
    u32 word;
    if (!user_read(&word, request.argument[0], sizeof(word))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    const page_allocation_type *found =
        kernel.pages.starting_at(reinterpret_cast<void *>(static_cast<uintptr_t>(word)));
    if (found == nullptr || !pages_owned(kernel, *found, thread->process)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    memory_pages_release(kernel, *found);
    // A peer may release pages counted for another peer, so its own count can be the smaller one;
    // the minimum keeps it from wrapping below 0. The allocation's page count has to be read
    // before erase zeroes it.
    thread->process->pages -= std::min<u64>(thread->process->pages, found->pages);
    kernel.pages.erase(found);
    return returning(ORVEX_RETURN_SUCCESS);
}

} // namespace hosted
