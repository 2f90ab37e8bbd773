// Slab superblocks: eight size classes of fixed-size blocks, each class a list
// of one-page superblocks that carry their own header and free list.
#pragma once

#include <orvex/types.h>

constexpr u32 SLAB_CLASSES = 8;
constexpr u32 SLAB_HEAP_SLOTS = ORVEX_PAGE_SIZE / sizeof(void *);

extern const s32 slab_block_size[SLAB_CLASSES];

// The heap table: block[i] is the first superblock of class i, or null. The
// other slots stay null.
struct slab_heap_type {
    void *block[SLAB_HEAP_SLOTS];
};
static_assert(sizeof(slab_heap_type) == ORVEX_PAGE_SIZE);
static_assert(SLAB_CLASSES <= SLAB_HEAP_SLOTS);

struct slab_superblock_header_type {
    u32 buffer_size;
    void *previous_superblock;
    void *next_superblock;
    void *free_list;
    u32 free_blocks;
    u32 total_blocks;
};
static_assert(sizeof(slab_superblock_header_type) == 24);
static_assert(offsetof(slab_superblock_header_type, buffer_size) == 0);
static_assert(offsetof(slab_superblock_header_type, previous_superblock) == 4);
static_assert(offsetof(slab_superblock_header_type, next_superblock) == 8);
static_assert(offsetof(slab_superblock_header_type, free_list) == 12);
static_assert(offsetof(slab_superblock_header_type, free_blocks) == 16);
static_assert(offsetof(slab_superblock_header_type, total_blocks) == 20);

struct slab_superblock_type {
    slab_superblock_header_type header;
    u8 buffer[ORVEX_PAGE_SIZE - sizeof(slab_superblock_header_type)];
};
static_assert(sizeof(slab_superblock_type) == ORVEX_PAGE_SIZE);

// The links a free block carries in its first 8 bytes.
struct slab_block_type {
    void *previous;
    void *next;
};
static_assert(sizeof(slab_block_type) == 8);

// The smallest class whose blocks hold `buffer_size` bytes, or -1 above 1024.
s32 slab_heap_index(u32 buffer_size);
bool_type slab_heap_init(slab_heap_type *heap);
// Builds a superblock in the fresh page and appends it to class `index`,
// walking the class list to its last superblock.
bool_type slab_superblock_init(slab_superblock_type *superblock, slab_heap_type *heap, s32 index);
// Links a superblock that is in no list after `last`, the last superblock of
// class `index`, or as the class's first when `last` is null (the list is
// then empty).
void slab_superblock_link(slab_superblock_type *superblock, slab_heap_type *heap, s32 index,
                          slab_superblock_type *last);
