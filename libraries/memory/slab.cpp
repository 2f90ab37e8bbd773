// The slab layer: size classes, the heap table and the building of superblocks.
// It makes no kernel call and takes no lock; the front end calls it under
// memory_mutex with pages it has obtained.
#include <memory/slab.h>

const s32 slab_block_size[SLAB_CLASSES] = {8, 16, 32, 64, 128, 256, 512, 1024};

// The space a superblock has for blocks, after its header.
constexpr u32 SLAB_BUFFER_SIZE = ORVEX_PAGE_SIZE - sizeof(slab_superblock_header_type);

// The largest class must still thread a free list of at least two blocks.
static_assert(SLAB_BUFFER_SIZE / 1024 >= 2);

s32 slab_heap_index(u32 buffer_size)
{
    if (buffer_size <= 8) {
        return 0;
    }
    if (buffer_size > 1024) {
        return -1;
    }
    // The class of 2^(k + 3) bytes holds every size from 2^(k + 2) + 1 up:
    // the bit length of buffer_size - 1 picks it without a loop.
    return 32 - __builtin_clz(buffer_size - 1) - 3;
}

bool_type slab_heap_init(slab_heap_type *heap)
{
    for (u32 slot = 0; slot < SLAB_HEAP_SLOTS; slot++) {
        heap->block[slot] = nullptr;
    }
    return TRUE;
}

// The last superblock of a class list that is not empty.
static slab_superblock_type *slab_class_last(void *first)
{
    slab_superblock_type *superblock = static_cast<slab_superblock_type *>(first);
    while (superblock->header.next_superblock != nullptr) {
        superblock = static_cast<slab_superblock_type *>(superblock->header.next_superblock);
    }
    return superblock;
}

void slab_superblock_link(slab_superblock_type *superblock, slab_heap_type *heap, s32 index,
                          slab_superblock_type *last)
{
    superblock->header.previous_superblock = last;
    superblock->header.next_superblock = nullptr;
    if (last == nullptr) {
        heap->block[index] = superblock;
    } else {
        last->header.next_superblock = superblock;
    }
}

bool_type slab_superblock_init(slab_superblock_type *superblock, slab_heap_type *heap, s32 index)
{
    if (index == -1) {
        return FALSE;
    }
    const u32 block_size = static_cast<u32>(slab_block_size[index]);
    superblock->header.buffer_size = block_size;
    slab_superblock_link(superblock, heap, index,
                         heap->block[index] == nullptr ? nullptr
                                                       : slab_class_last(heap->block[index]));

    const u32 blocks = SLAB_BUFFER_SIZE / block_size;
    superblock->header.total_blocks = blocks;
    superblock->header.free_blocks = blocks;

    // The free list runs in address order, so a new superblock hands out its
    // lowest block first.
    u8 *buffer = superblock->buffer;
    for (u32 block = 0; block < blocks; block++) {
        slab_block_type *link = reinterpret_cast<slab_block_type *>(buffer + block * block_size);
        link->previous = block == 0 ? nullptr : buffer + (block - 1) * block_size;
        link->next = block + 1 == blocks ? nullptr : buffer + (block + 1) * block_size;
    }
    superblock->header.free_list = buffer;
    return TRUE;
}
