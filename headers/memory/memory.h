// The memory library: blocks of up to 1024 bytes from slab superblocks, whole
// pages beyond. Safe to call from every thread of a process.
#pragma once

#include <mutex/mutex.h>
#include <orvex/types.h>

enum : return_type {
    MEMORY_RETURN_SUCCESS = 0,
    MEMORY_RETURN_OUT_OF_MEMORY = 1,
};

struct slab_heap_type;

struct memory_structure_type {
    slab_heap_type *slab_heap;
};

// The library's state, one of each per process and shared by all its threads.
// memory_mutex guards the other two and everything the heap table reaches.
extern memory_structure_type memory_structure;
extern bool_type initialised;
extern mutex_type memory_mutex;

// Stores the address of at least `bytes` new bytes in *pointer. When the
// kernel refuses a page, *pointer is null and the heap is as it was.
return_type memory_allocate(void **pointer, u32 bytes);
// Releases what *pointer holds and sets *pointer to null. A null variable
// returns at once, before anything else, even on the first call of all.
return_type memory_deallocate(void **pointer);
// Sets the library up; memory_allocate and memory_deallocate call it themselves,
// under memory_mutex. When the kernel refuses the heap-table page the library
// stays uninitialised, and the next call tries again.
void memory_init();

// Typed front doors, so callers need no casts at every call. The variable is
// reached as what it is, through a void * of the doors' own, never as a
// void * it is not.
template <typename type> inline return_type memory_allocate(type **pointer, u32 bytes)
{
    void *address = nullptr;
    return_type result = memory_allocate(&address, bytes);
    *pointer = static_cast<type *>(address);
    return result;
}

template <typename type> inline return_type memory_deallocate(type **pointer)
{
    void *address = *pointer;
    return_type result = memory_deallocate(&address);
    *pointer = static_cast<type *>(address);
    return result;
}
