// Room for the kept trace's chunks: a small one from the heap, a large one
// mapped whole and aligned to a huge page, so that a long run's chunks can lie
// on huge pages.
#include "kept.h"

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

} // namespace hosted
