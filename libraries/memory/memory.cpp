// The memory library's front end: blocks of up to 1024 bytes from the slab
// superblocks, whole pages from the kernel beyond that, all under one lock.
//
// A class list holds only superblocks with a free block: the allocation that
// takes the last block unlinks its superblock, and the release that gives a
// full superblock a block back appends it at the tail again. So the head of a
// class list, when there is one, always has a block to hand out, however many
// superblocks of the class are full. The last superblock of each class is
// kept here, beside the heap table, so that the append needs no walk.
#include <memory/memory.h>
#include <memory/slab.h>
#include <system/system_calls.h>

memory_structure_type memory_structure = {nullptr};
bool_type initialised = FALSE;
mutex_type memory_mutex = MUTEX_UNLOCKED;

// Guarded by memory_mutex like the heap table; null while a class is empty.
static slab_superblock_type *memory_class_last[SLAB_CLASSES];

// Asks the kernel for `pages` pages into *pointer. On refusal *pointer is
// null, whatever the kernel left in it.
static bool memory_pages_obtain(void **pointer, u32 pages)
{
    if (system_call_memory_allocate(pointer, pages) != ORVEX_RETURN_SUCCESS ||
        *pointer == nullptr) {
        *pointer = nullptr;
        return false;
    }
    return true;
}

void memory_init()
{
    if (initialised) {
        return;
    }
    void **table = reinterpret_cast<void **>(&memory_structure.slab_heap);
    if (!memory_pages_obtain(table, 1)) {
        return;
    }
    slab_heap_init(memory_structure.slab_heap);
    for (slab_superblock_type *&last : memory_class_last) {
        last = nullptr;
    }
    initialised = TRUE;
}

static slab_superblock_type *memory_superblock_of(void *block)
{
    return reinterpret_cast<slab_superblock_type *>(reinterpret_cast<uintptr_t>(block) &
                                                    ~uintptr_t{ORVEX_PAGE_SIZE - 1});
}

static return_type memory_pages_allocate(void **pointer, u32 bytes)
{
    const u32 pages = bytes / ORVEX_PAGE_SIZE + (bytes % ORVEX_PAGE_SIZE != 0 ? 1 : 0);
    return memory_pages_obtain(pointer, pages) ? MEMORY_RETURN_SUCCESS
                                               : MEMORY_RETURN_OUT_OF_MEMORY;
}

// Takes a superblock that has just become full out of its class list.
static void memory_superblock_unlink(slab_superblock_type *superblock, slab_heap_type *heap,
                                     s32 index)
{
    slab_superblock_header_type &header = superblock->header;
    slab_superblock_type *previous =
        static_cast<slab_superblock_type *>(header.previous_superblock);
    slab_superblock_type *next = static_cast<slab_superblock_type *>(header.next_superblock);
    if (previous == nullptr) {
        heap->block[index] = next;
    } else {
        previous->header.next_superblock = next;
    }
    if (next != nullptr) {
        next->header.previous_superblock = previous;
    } else {
        memory_class_last[index] = previous;
    }
    header.previous_superblock = nullptr;
    header.next_superblock = nullptr;
}

static return_type memory_block_allocate(void **pointer, s32 index)
{
    slab_heap_type *heap = memory_structure.slab_heap;
    slab_superblock_type *superblock = static_cast<slab_superblock_type *>(heap->block[index]);
    if (superblock == nullptr) {
        // Nothing is linked until the page is there, so a refusal leaves the
        // heap untouched.
        void *page = nullptr;
        if (!memory_pages_obtain(&page, 1)) {
            *pointer = nullptr;
            return MEMORY_RETURN_OUT_OF_MEMORY;
        }
        superblock = static_cast<slab_superblock_type *>(page);
        slab_superblock_init(superblock, heap, index);
        memory_class_last[index] = superblock;
    }

    slab_superblock_header_type &header = superblock->header;
    slab_block_type *block = static_cast<slab_block_type *>(header.free_list);
    slab_block_type *next = static_cast<slab_block_type *>(block->next);
    if (next != nullptr) {
        next->previous = nullptr;
    }
    header.free_list = next;
    header.free_blocks--;
    if (header.free_blocks == 0) {
        memory_superblock_unlink(superblock, heap, index);
    }
    *pointer = block;
    return MEMORY_RETURN_SUCCESS;
}

return_type memory_allocate(void **pointer, u32 bytes)
{
    mutex_wait(memory_mutex);
    if (!initialised) {
        memory_init();
        if (!initialised) {
            mutex_signal(memory_mutex);
            *pointer = nullptr;
            return MEMORY_RETURN_OUT_OF_MEMORY;
        }
    }
    const s32 index = slab_heap_index(bytes);
    const return_type result =
        index == -1 ? memory_pages_allocate(pointer, bytes) : memory_block_allocate(pointer, index);
    mutex_signal(memory_mutex);
    return result;
}

static void memory_block_release(slab_block_type *block, slab_superblock_type *superblock)
{
    slab_superblock_header_type &header = superblock->header;
    slab_block_type *first = static_cast<slab_block_type *>(header.free_list);
    block->previous = nullptr;
    block->next = first;
    if (first != nullptr) {
        first->previous = block;
    }
    header.free_list = block;
    if (header.free_blocks++ == 0) {
        // Full superblocks are in no list; this one has a block again and
        // goes to the tail of its class.
        const s32 index = slab_heap_index(header.buffer_size);
        slab_superblock_link(superblock, memory_structure.slab_heap, index,
                             memory_class_last[index]);
        memory_class_last[index] = superblock;
    }
}

return_type memory_deallocate(void **pointer)
{
    if (*pointer == nullptr) {
        return MEMORY_RETURN_SUCCESS;
    }
    mutex_wait(memory_mutex);
    // Only a page allocation can come before the heap table exists, and its
    // release needs no heap, so a refused table page does not stop it.
    memory_init();
    void *address = *pointer;
    slab_superblock_type *superblock = memory_superblock_of(address);
    if (address == superblock) {
        system_call_memory_deallocate(pointer);
    } else {
        memory_block_release(static_cast<slab_block_type *>(address), superblock);
    }
    mutex_signal(memory_mutex);
    *pointer = nullptr;
    return MEMORY_RETURN_SUCCESS;
}
