// Program memory: the pages handed out, and which process owns an address.
//
// An image owns its image, the stack regions of its families of threads and
// the pages it was given. Host peers share the host program's memory, its heap
// and the pages any peer was given and their stacks included, so a peer owns
// everything but images, images' stacks and images' pages.
#include "memory.h"

#include "image.h"
#include "region.h"

#include <algorithm>
#include <sys/mman.h>

namespace hosted
{

namespace
{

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
        return !process_is_peer(kernel.process_find(allocation.owner));
    });
}

} // namespace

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

} // namespace hosted
