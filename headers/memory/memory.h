// The memory library: blocks of up to 1024 bytes from slab superblocks, whole
// pages beyond. Safe to call from every thread of a process.
#pragma once

#include <orvex/types.h>

enum : return_type {
    MEMORY_RETURN_SUCCESS = 0,
    MEMORY_RETURN_OUT_OF_MEMORY = 1,
};

struct slab_heap_type;

struct memory_structure_type {
    slab_heap_type *slab_heap;
};

// Stores the address of at least `bytes` new bytes in *pointer. When the
// kernel refuses a page, *pointer is null and the heap is as it was.
return_type memory_allocate(void **pointer, u32 bytes);
// Releases what *pointer holds (null is allowed) and sets *pointer to null.
return_type memory_deallocate(void **pointer);
// Sets the library up; memory_allocate and memory_deallocate call it themselves.
void memory_init();

// Typed front doors, so callers need no casts at every call.
template <typename type> inline return_type memory_allocate(type **pointer, u32 bytes)
{
    return memory_allocate(reinterpret_cast<void **>(pointer), bytes);
}

template <typename type> inline return_type memory_deallocate(type **pointer)
{
    return memory_deallocate(reinterpret_cast<void **>(pointer));
}
