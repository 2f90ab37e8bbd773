// The slab layer on its own: size classes, the heap table and the building and
// linking of superblocks in pages that the test owns.
#include <memory/slab.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The fill is not zero, so a pointer or slot that initialisation should have cleared but skipped
// reads as non-null and fails its check.
constexpr u8 PAGE_FILL = 0xA5;

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of
// std::unique_ptr would use delete.
struct page_free_type {
    void operator()(void *page) const
    {
        std::free(page);
    }
};

// A page-aligned page full of a fill byte, so that a superblock built in it
// shows which bytes building wrote.
std::unique_ptr<u8, page_free_type> page_new()
{
    // std::aligned_alloc is given the page size as both alignment and length, which meets the rule
    // that the length be a multiple of the alignment.
    u8 *page = static_cast<u8 *>(std::aligned_alloc(ORVEX_PAGE_SIZE, ORVEX_PAGE_SIZE));
    std::memset(page, PAGE_FILL, ORVEX_PAGE_SIZE);
    return std::unique_ptr<u8, page_free_type>(page);
}

// The result is only a view of the page: the unique_ptr keeps ownership, so the superblock is gone
// once that goes out of scope.
slab_superblock_type *superblock_of(const std::unique_ptr<u8, page_free_type> &page)
{
    return reinterpret_cast<slab_superblock_type *>(page.get());
}

// A cleared heap table in a page of its own, for building superblocks.
struct SlabSuperblock : ::testing::Test {
    // Members are initialised in declaration order, so table_page has to stay above heap, which is
    // taken from it. GoogleTest builds a new fixture for each test, so no superblock linked by one
    // test shows up in another's table.
    std::unique_ptr<u8, page_free_type> table_page = page_new();
    slab_heap_type *heap = reinterpret_cast<slab_heap_type *>(table_page.get());
    void SetUp() override
    {
        ASSERT_EQ(slab_heap_init(heap), TRUE);
    }
};

// The block must not lie below the page: the difference is cast to an unsigned type, so a negative
// one would come out as a huge offset.
u32 offset_of(const void *block, const void *page)
{
    return static_cast<u32>(static_cast<const u8 *>(block) - static_cast<const u8 *>(page));
}

TEST(SlabHeapIndex, SizesAtTheBordersOfEachClass)
{
    struct case_type {
        u32 size;
        s32 index;
    };
    // Class n holds blocks of 8 << n bytes, so each border is tried on both sides: 64 still fits
    // class 3, while 65 moves to class 4. Size 0 shares class 0, and above 1024 there is no class,
    // hence -1. The last two sizes would be negative as signed numbers, so a signed comparison
    // would wrongly take them for small ones.
    const case_type cases[] = {
        {0, 0},
        {1, 0},
        {8, 0},
        {9, 1},
        {16, 1},
        {17, 2},
        {32, 2},
        {33, 3},
        {64, 3},
        {65, 4},
        {128, 4},
        {129, 5},
        {256, 5},
        {257, 6},
        {512, 6},
        {513, 7},
        {1023, 7},
        {1024, 7},
        {1025, -1},
        {4096, -1},
        {0x80000000u, -1},
        {0xFFFFFFFFu, -1},
    };
    for (const case_type &test : cases) {
        EXPECT_EQ(slab_heap_index(test.size), test.index) << "size " << test.size;
    }
}

TEST(SlabHeapIndex, EachClassIsTheSmallestThatHoldsTheSize)
{
    for (u32 size = 0; size <= 1024; size++) {
        const s32 index = slab_heap_index(size);
        // The two range checks are fatal because the index is used as a subscript of
        // slab_block_size right after them.
        ASSERT_GE(index, 0) << size;
        ASSERT_LT(index, static_cast<s32>(SLAB_CLASSES)) << size;
        EXPECT_GE(static_cast<u32>(slab_block_size[index]), size);
        // Class 0 has no smaller neighbour to compare with. For size 33 the index is 3: 64 holds
        // it and the next class down, 32, does not.
        if (index > 0) {
            EXPECT_LT(static_cast<u32>(slab_block_size[index - 1]), size);
        }
    }
}

TEST(SlabHeap, InitClearsEverySlotNotOnlyTheClasses)
{
    auto page = page_new();
    slab_heap_type *heap = reinterpret_cast<slab_heap_type *>(page.get());
    EXPECT_EQ(slab_heap_init(heap), TRUE);
    for (u32 slot = 0; slot < SLAB_HEAP_SLOTS; slot++) {
        EXPECT_EQ(heap->block[slot], nullptr) << "slot " << slot;
    }
}

TEST_F(SlabSuperblock, OfEachClassThreadsAllItsBlocksInAddressOrder)
{
    struct case_type {
        s32 index;
        u32 size;
        u32 blocks;
        u32 spare;
    };
    // A page has 4096 - 24 = 4072 bytes after the header. The block count is that divided by the
    // block size, and the spare is the remainder: for class 3, 4072 / 64 gives 63 blocks and
    // leaves 40 bytes.
    const case_type cases[] = {
        {0, 8, 509, 0},    {1, 16, 254, 8},   {2, 32, 127, 8},  {3, 64, 63, 40},
        {4, 128, 31, 104}, {5, 256, 15, 232}, {6, 512, 7, 488}, {7, 1024, 3, 1000},
    };
    for (const case_type &test : cases) {
        SCOPED_TRACE(testing::Message() << "class " << test.index);
        auto page = page_new();
        slab_superblock_type *superblock = superblock_of(page);
        ASSERT_EQ(slab_superblock_init(superblock, heap, test.index), TRUE);
        const slab_superblock_header_type &header = superblock->header;
        EXPECT_EQ(header.buffer_size, test.size);
        EXPECT_EQ(header.total_blocks, test.blocks);
        EXPECT_EQ(header.free_blocks, test.blocks);
        // Checks the row itself: header, blocks and spare must add up to exactly one page, or the
        // offsets below would be measured against wrong numbers.
        EXPECT_EQ(24 + test.blocks * test.size + test.spare, ORVEX_PAGE_SIZE);

        // Forward from free_list: every block once, lowest first, each one's
        // previous link the block before it.
        const void *previous = nullptr;
        u32 count = 0;
        // The bound on count ends the walk if the list loops back on itself. It lets one block too
        // many through, so the count check after the loop fails instead of the test hanging.
        for (const void *block = header.free_list; block != nullptr && count <= test.blocks;
             block = static_cast<const slab_block_type *>(block)->next, count++) {
            EXPECT_EQ(offset_of(block, page.get()), 24 + count * test.size);
            EXPECT_EQ(static_cast<const slab_block_type *>(block)->previous, previous);
            previous = block;
        }
        EXPECT_EQ(count, test.blocks);

        // The spare bytes at the end of the page are never part of a block.
        for (u32 offset = ORVEX_PAGE_SIZE - test.spare; offset < ORVEX_PAGE_SIZE; offset++) {
            ASSERT_EQ(page.get()[offset], PAGE_FILL) << "offset " << offset;
        }
        // The page is freed when this iteration ends, so the table must not go on pointing into
        // it.
        heap->block[test.index] = nullptr;
    }
}

TEST_F(SlabSuperblock, OfClassSevenHasThreeBlocksAtKnownOffsets)
{
    auto page = page_new();
    u8 *base = page.get();
    slab_superblock_type *superblock = superblock_of(page);
    ASSERT_EQ(slab_superblock_init(superblock, heap, 7), TRUE);

    // Blocks of 1024 bytes follow the 24-byte header directly: 24, 24 + 1024 = 1048 and 24 + 2048
    // = 2072.
    slab_block_type *first = reinterpret_cast<slab_block_type *>(base + 24);
    slab_block_type *second = reinterpret_cast<slab_block_type *>(base + 1048);
    slab_block_type *third = reinterpret_cast<slab_block_type *>(base + 2072);
    EXPECT_EQ(superblock->header.free_list, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->next, nullptr);
    EXPECT_EQ(third->previous, second);
    EXPECT_EQ(second->previous, first);
    EXPECT_EQ(first->previous, nullptr);
    EXPECT_EQ(superblock->header.free_blocks, 3u);
    EXPECT_EQ(superblock->header.total_blocks, 3u);
}

TEST_F(SlabSuperblock, OfClassZeroEndsAtTheEndOfThePage)
{
    auto page = page_new();
    slab_superblock_type *superblock = superblock_of(page);
    ASSERT_EQ(slab_superblock_init(superblock, heap, 0), TRUE);
    ASSERT_EQ(superblock->header.total_blocks, 509u);

    const void *last = nullptr;
    for (const void *block = superblock->header.free_list; block != nullptr;
         block = static_cast<const slab_block_type *>(block)->next) {
        last = block;
    }
    // The last of the 509 blocks starts at 24 + 508 * 8 = 4088, so its 8 bytes end exactly at
    // 4096.
    EXPECT_EQ(offset_of(last, page.get()) + 8, ORVEX_PAGE_SIZE);
}

TEST_F(SlabSuperblock, OfOneClassAreLinkedAtTheTail)
{
    // All three pages live until the test ends, because the superblocks in them point at one
    // another.
    auto first_page = page_new();
    auto second_page = page_new();
    auto third_page = page_new();
    slab_superblock_type *first = superblock_of(first_page);
    slab_superblock_type *second = superblock_of(second_page);
    slab_superblock_type *third = superblock_of(third_page);

    ASSERT_EQ(slab_superblock_init(first, heap, 3), TRUE);
    EXPECT_EQ(heap->block[3], first);
    EXPECT_EQ(first->header.previous_superblock, nullptr);
    EXPECT_EQ(first->header.next_superblock, nullptr);

    ASSERT_EQ(slab_superblock_init(second, heap, 3), TRUE);
    EXPECT_EQ(heap->block[3], first);
    EXPECT_EQ(first->header.next_superblock, second);
    EXPECT_EQ(second->header.previous_superblock, first);
    EXPECT_EQ(second->header.next_superblock, nullptr);

    // Two superblocks cannot tell linking at the tail from linking right after the first; the
    // third can, as it must come after the second.
    ASSERT_EQ(slab_superblock_init(third, heap, 3), TRUE);
    EXPECT_EQ(heap->block[3], first);
    EXPECT_EQ(first->header.next_superblock, second);
    EXPECT_EQ(second->header.next_superblock, third);
    EXPECT_EQ(third->header.previous_superblock, second);
    EXPECT_EQ(third->header.next_superblock, nullptr);

    // The table holds the class's first superblock alone: every other slot,
    // of the other classes and past them, stays null.
    for (u32 slot = 0; slot < SLAB_HEAP_SLOTS; slot++) {
        if (slot != 3) {
            EXPECT_EQ(heap->block[slot], nullptr) << "slot " << slot;
        }
    }
}

TEST_F(SlabSuperblock, OfNoClassChangesNothing)
{
    // With a superblock already listed, the table and the list are not empty, so a stray change to
    // either has something to damage.
    auto listed_page = page_new();
    slab_superblock_type *listed = superblock_of(listed_page);
    ASSERT_EQ(slab_superblock_init(listed, heap, 7), TRUE);

    auto page = page_new();
    // The copies are taken after the listed superblock is built and just before the refused call,
    // so any difference comes from that call alone.
    const std::vector<u8> page_before(page.get(), page.get() + ORVEX_PAGE_SIZE);
    const std::vector<u8> heap_before(table_page.get(), table_page.get() + ORVEX_PAGE_SIZE);
    const std::vector<u8> listed_before(listed_page.get(), listed_page.get() + ORVEX_PAGE_SIZE);

    // The index -1 is what slab_heap_index gives for a size above 1024, so this is the refusal
    // that an oversized request would meet.
    EXPECT_EQ(slab_superblock_init(superblock_of(page), heap, -1), FALSE);

    EXPECT_EQ(std::memcmp(page.get(), page_before.data(), ORVEX_PAGE_SIZE), 0);
    EXPECT_EQ(std::memcmp(table_page.get(), heap_before.data(), ORVEX_PAGE_SIZE), 0);
    EXPECT_EQ(std::memcmp(listed_page.get(), listed_before.data(), ORVEX_PAGE_SIZE), 0);
}

} // namespace
