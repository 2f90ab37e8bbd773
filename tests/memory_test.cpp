// The memory library's front end. Most cases run it over a small fake kernel
// gate that serves pages from the host, records every call and refuses a
// chosen page request; the concurrent case runs it on the hosted kernel.
#include <memory/memory.h>
#include <memory/slab.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>
#include <system_gate.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{

// Works as a mask because the page size is a power of two; with 4096-byte pages, which the
// expected numbers below assume, it is 0xFFF.
constexpr uintptr_t PAGE_MASK = ORVEX_PAGE_SIZE - 1;
// Not zero on purpose: a header field or link that the library leaves unwritten in a new page then
// reads as 0xA5 bytes instead of passing for a null pointer or a zero count.
constexpr u8 FRESH_PAGE_FILL = 0xA5;
// What the fake kernel leaves in the variable of a refused request: garbage
// that would fault if the library used it.
void *const REFUSED_ADDRESS = reinterpret_cast<void *>(uintptr_t{0xDEAD0000});

uintptr_t address_of(const void *pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Tells the two kinds of allocation apart. A page allocation starts at offset 0, while a block
// cannot, because the superblock header takes the start of its page.
u32 page_offset(const void *pointer)
{
    return static_cast<u32>(address_of(pointer) & PAGE_MASK);
}

// For a block this is the address of its superblock, whose header lies at the start of the same
// page.
uintptr_t page_of(const void *pointer)
{
    return address_of(pointer) & ~PAGE_MASK;
}

// ---------------------------------------------------------------------------
// The fake kernel.

struct kernel_call_type {
    u32 number;
    // The variable's address as the library passed it. The cases compare it with their own
    // variables and with the heap table pointer to see where the kernel was told to write.
    void **variable;
    u32 pages;     // MEMORY_ALLOCATE
    void *address; // the page handed out or released
    bool refused;
};

// Stands in for the kernel's page calls during one case. It keeps a log of the calls for the cases
// to assert on and owns the host memory behind each page run until that run is released or the
// fake is destroyed.
struct fake_kernel_type {
    std::vector<kernel_call_type> calls;
    // Keyed by the first page only, so a release that names an address inside a run is not found
    // here and counts as a fault.
    std::map<uintptr_t, u32> held; // first page → page count
    u32 page_requests = 0;
    // Decides, by the request's number (counting from 1), whether to refuse it.
    std::function<bool(u32 request)> refuse;
    // Refusals answer success and leave a null page: a kernel that reports
    // success and hands nothing out.
    bool refuse_as_success = false;
    // Collected here instead of asserted on the spot, because the gate runs inside library calls;
    // the fixture's TearDown expects the list to be empty.
    std::vector<std::string> faults; // calls that the library should not make

    // Frees what the library still holds at the end of a case, such as the heap table and the
    // superblocks, which no case hands back.
    ~fake_kernel_type()
    {
        for (const auto &[address, pages] : held) {
            std::free(reinterpret_cast<void *>(address));
        }
    }

    // Serves one request for a run of pages. A refusal still writes to the variable, so the
    // library must set the caller's variable to null itself after a failure.
    u32 allocate(void **variable, u32 pages)
    {
        // Counted before the refusal is decided, so the first request is number 1 and refused
        // requests count too. Cases rely on this to aim a refusal at `page_requests + 1`.
        page_requests++;
        if (refuse && refuse(page_requests)) {
            *variable = refuse_as_success ? nullptr : REFUSED_ADDRESS;
            // A refused request is logged with a null address and `refused` set, so `calls` shows
            // attempts as well as pages handed out.
            calls.push_back({SYSTEM_CALL_MEMORY_ALLOCATE, variable, pages, nullptr, true});
            return refuse_as_success ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_OUT_OF_MEMORY;
        }
        // std::aligned_alloc wants a size that is a multiple of the alignment, which a whole
        // number of pages is.
        void *page = std::aligned_alloc(ORVEX_PAGE_SIZE, pages * ORVEX_PAGE_SIZE);
        std::memset(page, FRESH_PAGE_FILL, pages * ORVEX_PAGE_SIZE);
        held[address_of(page)] = pages;
        *variable = page;
        calls.push_back({SYSTEM_CALL_MEMORY_ALLOCATE, variable, pages, page, false});
        return ORVEX_RETURN_SUCCESS;
    }

    // Leaves `*variable` as it was, so a null that a case sees after a release was not written
    // here.
    u32 deallocate(void **variable)
    {
        void *address = *variable;
        // Logged before the address is looked up, so a wrong release appears in the log as well as
        // in `faults`.
        calls.push_back({SYSTEM_CALL_MEMORY_DEALLOCATE, variable, 0, address, false});
        auto found = held.find(address_of(address));
        if (found == held.end()) {
            std::ostringstream text;
            text << "released " << address << ", which the kernel did not hand out";
            faults.push_back(text.str());
            return ORVEX_RETURN_INVALID_ARGUMENT;
        }
        std::free(address);
        held.erase(found);
        return ORVEX_RETURN_SUCCESS;
    }

    // Every byte of every page held, to show that a call changed nothing.
    std::map<uintptr_t, std::vector<u8>> snapshot() const
    {
        // Keyed by address, so comparing two snapshots shows pages gained or lost as well as
        // changed bytes.
        std::map<uintptr_t, std::vector<u8>> bytes;
        for (const auto &[address, pages] : held) {
            const u8 *first = reinterpret_cast<const u8 *>(address);
            bytes[address].assign(first, first + pages * ORVEX_PAGE_SIZE);
        }
        return bytes;
    }
};

// The gate is a plain function with no argument for its state, so the fixture points this at its
// own kernel in SetUp and clears it in TearDown.
fake_kernel_type *fake_kernel;

// Takes the place of the kernel entry: it unpacks the argument words and passes them to the fake.
// Addresses travel in u32 words, so the variables passed in must lie where 32 bits can reach them.
u32 fake_gate(u32 number, const u32 *words, u32 count)
{
    switch (number) {
    case SYSTEM_CALL_MEMORY_ALLOCATE:
        // A wrong word count or third word is noted as a fault, but the request is still served,
        // so the case runs on and fails in TearDown.
        if (count != 3 || words[2] != 1) {
            fake_kernel->faults.push_back("MEMORY_ALLOCATE without its third word of 1");
        }
        return fake_kernel->allocate(reinterpret_cast<void **>(words[0]), words[1]);
    case SYSTEM_CALL_MEMORY_DEALLOCATE:
        return fake_kernel->deallocate(reinterpret_cast<void **>(words[0]));
    default:
        fake_kernel->faults.push_back("unexpected call " + std::to_string(number));
        return ORVEX_RETURN_NOT_IMPLEMENTED;
    }
}

// ---------------------------------------------------------------------------
// The heap checker.

u32 class_size(s32 index)
{
    return static_cast<u32>(slab_block_size[index]);
}

// Checks the heap reached from `heap` against the superblocks the library has
// built and the blocks handed out and not yet released. Returns the first
// fault found, or an empty string when the heap is sound.
std::string heap_check(const slab_heap_type *heap, const std::set<uintptr_t> &superblocks,
                       const std::unordered_set<uintptr_t> &live_blocks)
{
    // Works in three passes, each relying on the one before: walk the class lists, place the live
    // blocks in their superblocks, then match each superblock's free list and counts against both.
    // It returns at the first fault, since later reads would follow damaged links.
    std::ostringstream fault;
    // The table has more slots than there are classes. The page arrives filled with 0xA5, so a
    // null here shows that the library cleared the spare slots too.
    for (u32 slot = SLAB_CLASSES; slot < SLAB_HEAP_SLOTS; slot++) {
        if (heap->block[slot] != nullptr) {
            fault << "unused slot " << slot << " is not null";
            return fault.str();
        }
    }

    std::map<uintptr_t, s32> listed; // superblock → class list it is on
    for (s32 index = 0; index < static_cast<s32>(SLAB_CLASSES); index++) {
        const void *previous = nullptr;
        for (const void *next = heap->block[index]; next != nullptr;) {
            const auto *superblock = static_cast<const slab_superblock_type *>(next);
            const slab_superblock_header_type &header = superblock->header;
            // Tested before any header field is read, so a stray link is reported by its address
            // instead of being followed.
            if (!superblocks.contains(address_of(next))) {
                fault << "class " << index << " lists " << next << ", no superblock";
                return fault.str();
            }
            // Also ends the walk on a circular list: the second visit to a superblock fails to
            // insert. A superblock on two class lists is caught the same way.
            if (!listed.emplace(address_of(next), index).second) {
                fault << "superblock " << next << " listed twice";
                return fault.str();
            }
            if (header.buffer_size != class_size(index)) {
                fault << "class " << index << " lists " << next << " of size "
                      << header.buffer_size;
                return fault.str();
            }
            // `previous` is null for the head, so this also checks that the first superblock on a
            // list has no link backwards.
            if (header.previous_superblock != previous) {
                fault << "superblock " << next << " has a wrong previous link";
                return fault.str();
            }
            // One half of the listing rule: a full superblock must be off its list. The last check
            // in this function covers the other half.
            if (header.free_blocks == 0) {
                fault << "full superblock " << next << " is listed in class " << index;
                return fault.str();
            }
            previous = next;
            next = header.next_superblock;
        }
    }

    std::unordered_map<uintptr_t, u32> live_in; // superblock → its blocks handed out
    for (uintptr_t block : live_blocks) {
        // A block does not record its superblock; clearing the low bits of its address must lead
        // there.
        const uintptr_t page = block & ~PAGE_MASK;
        if (!superblocks.contains(page)) {
            fault << "live block " << std::hex << block << " is in no superblock";
            return fault.str();
        }
        const u32 size = reinterpret_cast<const slab_superblock_type *>(page)->header.buffer_size;
        const u32 offset = static_cast<u32>(block - page);
        // Blocks follow the header without gaps. For size 1024 the valid offsets are 24, 1048 and
        // 2072; offset 1000 fails, as (1000 - 24) % 1024 is 976.
        if (offset < sizeof(slab_superblock_header_type) ||
            (offset - sizeof(slab_superblock_header_type)) % size != 0) {
            fault << "live block " << std::hex << block << " is not on a block border";
            return fault.str();
        }
        live_in[page]++;
    }

    for (uintptr_t page : superblocks) {
        const auto *superblock = reinterpret_cast<const slab_superblock_type *>(page);
        const slab_superblock_header_type &header = superblock->header;
        const s32 index = slab_heap_index(header.buffer_size);
        // The negative index is tested first because class_size would otherwise read before the
        // table. The block count is what fits behind the 24-byte header: 4072 / 8 = 509 blocks for
        // class 0 and 4072 / 1024 = 3 for class 7.
        if (index < 0 || class_size(index) != header.buffer_size ||
            header.total_blocks != (ORVEX_PAGE_SIZE - 24) / header.buffer_size ||
            header.free_blocks > header.total_blocks) {
            fault << "superblock " << std::hex << page << " has a broken header";
            return fault.str();
        }
        u32 count = 0;
        const void *previous = nullptr;
        // `count` goes up after each block passes, so when the loop ends it is the true length of
        // the free list.
        for (const void *block = header.free_list; block != nullptr; count++) {
            const u32 offset = static_cast<u32>(address_of(block) - page);
            // Reaching total_blocks with a block still to come means the list is circular or too
            // long, so this bounds the walk. The other tests run before the block's links are
            // read.
            if (count == header.total_blocks || page_of(block) != page || offset < 24 ||
                (offset - 24) % header.buffer_size != 0) {
                fault << "free list of " << std::hex << page << " leaves its blocks at " << block;
                return fault.str();
            }
            const auto *link = static_cast<const slab_block_type *>(block);
            if (link->previous != previous) {
                fault << "free block " << block << " has a wrong previous link";
                return fault.str();
            }
            // A block in both sets would be handed out a second time while its owner still uses
            // it.
            if (live_blocks.contains(address_of(block))) {
                fault << "block " << block << " is both free and handed out";
                return fault.str();
            }
            previous = block;
            block = link->next;
        }
        if (count != header.free_blocks) {
            fault << "superblock " << std::hex << page << " counts " << std::dec
                  << header.free_blocks << " free blocks, its list holds " << count;
            return fault.str();
        }
        // Each block must be either on the free list or handed out. With three blocks in total,
        // one free and one live, one has been lost. A superblock with no live block gets a zero
        // entry from the map lookup.
        if (count + live_in[page] != header.total_blocks) {
            fault << "superblock " << std::hex << page << " has lost blocks";
            return fault.str();
        }
        const auto on_list = listed.find(page);
        // The other half of the listing rule: a superblock with a free block must be on the list
        // of its own class, or allocations could not find that block.
        if (header.free_blocks != 0 && (on_list == listed.end() || on_list->second != index)) {
            fault << "superblock " << std::hex << page << " has a free block but is not listed";
            return fault.str();
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// Cases over the fake kernel.

struct Memory : ::testing::Test {
    fake_kernel_type kernel;

    void SetUp() override
    {
        // Each case starts from a process that has not used the library yet,
        // even when several cases share one process.
        memory_structure.slab_heap = nullptr;
        // Reset together with the heap pointer: a set flag beside a null table would make the
        // library skip fetching it.
        initialised = FALSE;
        memory_mutex = MUTEX_UNLOCKED;
        fake_kernel = &kernel;
        orvex_hosted_gate = fake_gate;
    }

    void TearDown() override
    {
        EXPECT_EQ(kernel.faults, std::vector<std::string>{});
        EXPECT_EQ(memory_mutex, MUTEX_UNLOCKED);
        // The heap pointer is left as it is here and goes stale once `kernel` frees its pages, so
        // library calls must wait for the next SetUp to reset it.
        orvex_hosted_gate = nullptr;
        fake_kernel = nullptr;
    }

    // Superblocks are the pages held that are neither the heap table nor a
    // page allocation still live.
    std::set<uintptr_t> superblocks(const std::set<uintptr_t> &live_pages = {}) const
    {
        // Before the table exists its pointer is null, which matches no held page, so nothing is
        // left out by mistake.
        std::set<uintptr_t> pages;
        for (const auto &[address, count] : kernel.held) {
            if (address != address_of(memory_structure.slab_heap) &&
                !live_pages.contains(address)) {
                pages.insert(address);
            }
        }
        return pages;
    }

    // Valid for blocks of up to 1024 bytes only. A page allocation has no header, so this would
    // read the caller's own data.
    const slab_superblock_header_type &header_of(const void *block) const
    {
        return reinterpret_cast<const slab_superblock_type *>(page_of(block))->header;
    }
};

// The sizes sit on both sides of each class border, such as 64 and 65. A request for 0 bytes still
// gets a real block from the smallest class.
TEST_F(Memory, EachSizeGetsABlockOfTheSmallestClassThatHoldsIt)
{
    struct case_type {
        u32 bytes;
        u32 block_size;
    };
    const case_type cases[] = {
        {0, 8},     {1, 8},     {8, 8},     {9, 16},     {16, 16},     {17, 32},
        {32, 32},   {33, 64},   {64, 64},   {65, 128},   {128, 128},   {129, 256},
        {256, 256}, {257, 512}, {512, 512}, {513, 1024}, {1024, 1024},
    };
    std::unordered_set<uintptr_t> live;
    for (const case_type &test : cases) {
        void *block = nullptr;
        ASSERT_EQ(memory_allocate(&block, test.bytes), MEMORY_RETURN_SUCCESS);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(header_of(block).buffer_size, test.block_size) << "bytes " << test.bytes;
        EXPECT_EQ(address_of(block) % 8, 0u);
        // Offset 0 would mean that whole pages were handed out, and a release would then take the
        // address for a page allocation.
        EXPECT_NE(page_offset(block), 0u);
        live.insert(address_of(block));
    }
    EXPECT_EQ(heap_check(memory_structure.slab_heap, superblocks(), live), "");
}

// Requests above 1024 bytes bypass the slab heap. The sizes cover the first large request and the
// page borders: 4096 bytes need one page, 4097 need two and 16385 need five.
TEST_F(Memory, LargeRequestsGetWholePagesInTheCallersVariable)
{
    struct case_type {
        u32 bytes;
        u32 pages;
    };
    const case_type cases[] = {{1025, 1}, {4095, 1},  {4096, 1}, {4097, 2},
                               {8192, 2}, {16384, 4}, {16385, 5}};
    // With the heap table in place, each round is exactly one call each way.
    memory_init();
    for (const case_type &test : cases) {
        SCOPED_TRACE(testing::Message() << "bytes " << test.bytes);
        void *pages = nullptr;
        const size_t before = kernel.calls.size();
        ASSERT_EQ(memory_allocate(&pages, test.bytes), MEMORY_RETURN_SUCCESS);
        const kernel_call_type call = kernel.calls.back();
        EXPECT_EQ(call.number, SYSTEM_CALL_MEMORY_ALLOCATE);
        // The library must pass on the caller's own variable, not a local copy, both here and in
        // the release below.
        EXPECT_EQ(call.variable, &pages);
        EXPECT_EQ(call.pages, test.pages);
        EXPECT_EQ(pages, call.address);
        EXPECT_EQ(page_offset(pages), 0u);
        // Writes to the full requested length, so a run with too few pages would be overrun here.
        std::memset(pages, 0x5A, test.bytes);

        ASSERT_EQ(memory_deallocate(&pages), MEMORY_RETURN_SUCCESS);
        EXPECT_EQ(pages, nullptr);
        EXPECT_EQ(kernel.calls.back().number, SYSTEM_CALL_MEMORY_DEALLOCATE);
        EXPECT_EQ(kernel.calls.back().variable, &pages);
        EXPECT_EQ(kernel.calls.back().address, call.address);
        EXPECT_EQ(kernel.calls.size() - before, 2u);
        // Only the heap table is left, so the round kept no page behind.
        EXPECT_EQ(kernel.held.size(), 1u);
    }
}

// The typed doors put a block and a refusal into a typed variable just as the
// untyped ones do, and a release sets it to null.
TEST_F(Memory, TypedVariablesGetTheBlockTheRefusalAndTheRelease)
{
    // Starts from a value that is not null, so a call that forgot to write the variable would
    // show.
    u8 *small = reinterpret_cast<u8 *>(uintptr_t(0x1234));
    ASSERT_EQ(memory_allocate(&small, 100), MEMORY_RETURN_SUCCESS);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(header_of(small).buffer_size, 128u);
    u32 *large = nullptr;
    ASSERT_EQ(memory_allocate(&large, 5000), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(page_offset(large), 0u);
    // The last u32 of the request: 5000 / 4 is 1250 elements, so index 1249 ends exactly at byte
    // 5000.
    large[1249] = 7;

    ASSERT_EQ(memory_deallocate(&small), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(small, nullptr);
    ASSERT_EQ(memory_deallocate(&large), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(large, nullptr);

    // Set only now, so the allocations above succeed. The 5000-byte request then has to go to the
    // kernel and meets the refusal.
    kernel.refuse = [](u32) { return true; };
    u8 *refused = reinterpret_cast<u8 *>(uintptr_t(0x1234));
    EXPECT_EQ(memory_allocate(&refused, 5000), MEMORY_RETURN_OUT_OF_MEMORY);
    EXPECT_EQ(refused, nullptr);
}

TEST_F(Memory, FirstAllocationFetchesTheHeapTableFirstAndOnlyOnce)
{
    void *first = nullptr;
    ASSERT_EQ(memory_allocate(&first, 16), MEMORY_RETURN_SUCCESS);
    // One request for the heap table and one for the superblock that holds the block.
    ASSERT_EQ(kernel.calls.size(), 2u);
    EXPECT_EQ(kernel.calls[0].variable, reinterpret_cast<void **>(&memory_structure.slab_heap));
    EXPECT_EQ(kernel.calls[0].pages, 1u);
    EXPECT_EQ(initialised, TRUE);
    ASSERT_NE(memory_structure.slab_heap, nullptr);
    EXPECT_EQ(address_of(memory_structure.slab_heap), address_of(kernel.calls[0].address));
    EXPECT_EQ(kernel.calls[1].pages, 1u); // the class-1 superblock
    EXPECT_EQ(page_of(first), address_of(kernel.calls[1].address));

    void *second = nullptr;
    void *pages = nullptr;
    ASSERT_EQ(memory_allocate(&second, 16), MEMORY_RETURN_SUCCESS);
    ASSERT_EQ(memory_deallocate(&first), MEMORY_RETURN_SUCCESS);
    ASSERT_EQ(memory_allocate(&pages, 5000), MEMORY_RETURN_SUCCESS);
    ASSERT_EQ(memory_deallocate(&pages), MEMORY_RETURN_SUCCESS);
    // The second small block comes from the existing superblock and the small release stays inside
    // the library, so the large pair adds the only two calls.
    ASSERT_EQ(kernel.calls.size(), 4u);
    for (const kernel_call_type &call : kernel.calls) {
        if (&call != &kernel.calls[0]) {
            EXPECT_NE(call.variable, reinterpret_cast<void **>(&memory_structure.slab_heap));
        }
    }
}

TEST_F(Memory, FirstReleaseFetchesTheHeapTableFirstAndOnlyOnce)
{
    // Pages straight from the kernel: the only thing a process can hand to
    // memory_deallocate before it has allocated anything.
    void *pages = nullptr;
    void *more = nullptr;
    ASSERT_EQ(system_call_memory_allocate(&pages, 2), ORVEX_RETURN_SUCCESS);
    ASSERT_EQ(system_call_memory_allocate(&more, 1), ORVEX_RETURN_SUCCESS);
    // Drops the two direct requests from the log, so index 0 below is the library's first call.
    // The pages themselves stay in `held`.
    kernel.calls.clear();

    ASSERT_EQ(memory_deallocate(&pages), MEMORY_RETURN_SUCCESS);
    // The library sets itself up even when its first job is a release, so the table request comes
    // before the release of the pages.
    ASSERT_EQ(kernel.calls.size(), 2u);
    EXPECT_EQ(kernel.calls[0].number, SYSTEM_CALL_MEMORY_ALLOCATE);
    EXPECT_EQ(kernel.calls[0].variable, reinterpret_cast<void **>(&memory_structure.slab_heap));
    EXPECT_EQ(kernel.calls[1].number, SYSTEM_CALL_MEMORY_DEALLOCATE);
    EXPECT_EQ(kernel.calls[1].variable, &pages);
    EXPECT_EQ(pages, nullptr);
    EXPECT_EQ(initialised, TRUE);

    ASSERT_EQ(memory_deallocate(&more), MEMORY_RETURN_SUCCESS);
    ASSERT_EQ(kernel.calls.size(), 3u);
    EXPECT_EQ(kernel.calls[2].number, SYSTEM_CALL_MEMORY_DEALLOCATE);
}

TEST_F(Memory, ReleasingNullReturnsAtOnceEvenAsTheFirstCall)
{
    void *nothing = nullptr;
    EXPECT_EQ(memory_deallocate(&nothing), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(nothing, nullptr);
    // The test for null comes before the set-up, so not even the heap table is requested.
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(initialised, FALSE);

    void *block = nullptr;
    ASSERT_EQ(memory_allocate(&block, 1), MEMORY_RETURN_SUCCESS);
    const size_t calls = kernel.calls.size();
    EXPECT_EQ(memory_deallocate(&nothing), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(kernel.calls.size(), calls);
}

// A superblock holds three 1024-byte blocks: 4096 - 24 leaves 4072 bytes, and the 1000 left over
// are too few for a fourth. The fourth allocation therefore needs a new page.
TEST_F(Memory, ClassSevenFillsOneSuperblockThenTakesAnother)
{
    void *block[4] = {};
    for (void *&each : block) {
        ASSERT_EQ(memory_allocate(&each, 1024), MEMORY_RETURN_SUCCESS);
    }
    // Heap table, then one superblock for three blocks, then another.
    ASSERT_EQ(kernel.calls.size(), 3u);
    const uintptr_t first_page = address_of(kernel.calls[1].address);
    const uintptr_t second_page = address_of(kernel.calls[2].address);
    // A new superblock hands out its blocks from the lowest address up: 24, 24 + 1024 = 1048, then
    // 24 + 2048 = 2072.
    EXPECT_EQ(address_of(block[0]), first_page + 24);
    EXPECT_EQ(address_of(block[1]), first_page + 1048);
    EXPECT_EQ(address_of(block[2]), first_page + 2072);
    EXPECT_EQ(address_of(block[3]), second_page + 24);

    // The full first superblock is off the list; a release brings it back
    // behind the second.
    const slab_heap_type *heap = memory_structure.slab_heap;
    EXPECT_EQ(address_of(heap->block[7]), second_page);
    ASSERT_EQ(memory_deallocate(&block[1]), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(address_of(heap->block[7]), second_page);
    const auto *second = reinterpret_cast<const slab_superblock_type *>(second_page);
    EXPECT_EQ(address_of(second->header.next_superblock), first_page);

    std::unordered_set<uintptr_t> live = {address_of(block[0]), address_of(block[2]),
                                          address_of(block[3])};
    EXPECT_EQ(heap_check(heap, superblocks(), live), "");
}

// 600 bytes fall into the 1024-byte class, so three allocations fill a superblock exactly and
// leave the class list empty.
TEST_F(Memory, AFullSuperblockIsUnlistedUntilABlockComesBack)
{
    void *block[3] = {};
    for (void *&each : block) {
        ASSERT_EQ(memory_allocate(&each, 600), MEMORY_RETURN_SUCCESS);
    }
    const slab_heap_type *heap = memory_structure.slab_heap;
    EXPECT_EQ(heap->block[7], nullptr);
    // A reference into the page, not a copy, so the checks after the release see the header as the
    // library has changed it.
    const slab_superblock_header_type &header = header_of(block[0]);
    EXPECT_EQ(header.free_blocks, 0u);
    EXPECT_EQ(header.free_list, nullptr);

    ASSERT_EQ(memory_deallocate(&block[2]), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(address_of(heap->block[7]), page_of(block[0]));
    // It is alone on the list again, so both links must be null, with nothing left over from
    // before it was taken off.
    EXPECT_EQ(header.previous_superblock, nullptr);
    EXPECT_EQ(header.next_superblock, nullptr);
    std::unordered_set<uintptr_t> live = {address_of(block[0]), address_of(block[1])};
    EXPECT_EQ(heap_check(heap, superblocks(), live), "");
}

// The free list works as a stack within a superblock. With 1024 bytes the three blocks also fill
// the superblock, so the same order must hold while it leaves and rejoins its class list.
TEST_F(Memory, ABlockReleasedIsTheNextHandedOut)
{
    for (u32 bytes : {8u, 100u, 1024u}) {
        SCOPED_TRACE(testing::Message() << "bytes " << bytes);
        void *block[3] = {};
        for (void *&each : block) {
            ASSERT_EQ(memory_allocate(&each, bytes), MEMORY_RETURN_SUCCESS);
        }
        void *const first = block[0];
        void *const middle = block[1];
        void *const last = block[2];

        ASSERT_EQ(memory_deallocate(&block[1]), MEMORY_RETURN_SUCCESS);
        ASSERT_EQ(memory_allocate(&block[1], bytes), MEMORY_RETURN_SUCCESS);
        EXPECT_EQ(block[1], middle);

        // Released first then last, so the blocks must come back last then first.
        ASSERT_EQ(memory_deallocate(&block[0]), MEMORY_RETURN_SUCCESS);
        ASSERT_EQ(memory_deallocate(&block[2]), MEMORY_RETURN_SUCCESS);
        ASSERT_EQ(memory_allocate(&block[2], bytes), MEMORY_RETURN_SUCCESS);
        ASSERT_EQ(memory_allocate(&block[0], bytes), MEMORY_RETURN_SUCCESS);
        EXPECT_EQ(block[2], last);
        EXPECT_EQ(block[0], first);
        for (void *&each : block) {
            ASSERT_EQ(memory_deallocate(&each), MEMORY_RETURN_SUCCESS);
        }
    }
}

// Covers both paths: sizes up to 1024 bytes return to a superblock, larger ones go back to the
// kernel.
TEST_F(Memory, EveryReleaseLeavesTheVariableNull)
{
    for (u32 bytes : {0u, 8u, 1000u, 1024u, 1025u, 4096u, 20000u}) {
        void *pointer = nullptr;
        ASSERT_EQ(memory_allocate(&pointer, bytes), MEMORY_RETURN_SUCCESS);
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(memory_deallocate(&pointer), MEMORY_RETURN_SUCCESS);
        EXPECT_EQ(pointer, nullptr) << "bytes " << bytes;
    }
}

// A refused page at each point where the library asks for one: the call
// reports it, the variable is null, no page changed, and the next call works.
TEST_F(Memory, ARefusedPageLeavesTheHeapAsItWas)
{
    struct case_type {
        const char *name;
        std::function<void(std::vector<void *> &)> before; // allocations made first
        u32 bytes;
        bool as_success = false; // the refusal reads as a success without a page
    };
    // An ASSERT in a lambda returns from the lambda only, so a failure here is recorded but does
    // not stop the case.
    const auto allocate = [](std::vector<void *> &live, u32 bytes, u32 count) {
        for (u32 index = 0; index < count; index++) {
            void *pointer = nullptr;
            ASSERT_EQ(memory_allocate(&pointer, bytes), MEMORY_RETURN_SUCCESS);
            live.push_back(pointer);
        }
    };
    // The cases share one heap, and their order matters. The first fetches the heap table, so the
    // last two, which allocate nothing beforehand, have their superblock or large request refused
    // and not the table. Three 1024-byte blocks fill one superblock and six fill two, so the next
    // request in that class needs a page.
    const case_type cases[] = {
        {"superblock of an empty class", [&](auto &live) { allocate(live, 8, 1); }, 64},
        {"superblock when the class is full", [&](auto &live) { allocate(live, 1024, 3); }, 1024},
        {"superblock after two full ones", [&](auto &live) { allocate(live, 513, 6); }, 1000},
        {"large request", [&](auto &live) { allocate(live, 1024, 2); }, 9000},
        {"superblock, success without a page", [](auto &) {}, 200, true},
        {"large request, success without a page", [](auto &) {}, 9000, true},
    };
    for (const case_type &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<void *> live;
        test.before(live);
        const std::map<uintptr_t, std::vector<u8>> before = kernel.snapshot();
        // The preparation is done, so this is the number of the next page request, the one the
        // call under test has to make.
        const u32 refused = kernel.page_requests + 1;
        // Refuses that one number, so the same allocation can succeed when it is repeated below.
        kernel.refuse = [refused](u32 request) { return request == refused; };
        kernel.refuse_as_success = test.as_success;

        void *pointer = reinterpret_cast<void *>(uintptr_t{0x1234});
        EXPECT_EQ(memory_allocate(&pointer, test.bytes), MEMORY_RETURN_OUT_OF_MEMORY);
        EXPECT_EQ(pointer, nullptr);
        EXPECT_EQ(memory_mutex, MUTEX_UNLOCKED);
        // Exactly one request was made: the library did reach the kernel, and it did not try again
        // by itself.
        EXPECT_EQ(kernel.page_requests, refused);
        EXPECT_TRUE(kernel.snapshot() == before);

        // The kernel gives the page the next time.
        ASSERT_EQ(memory_allocate(&pointer, test.bytes), MEMORY_RETURN_SUCCESS);
        ASSERT_NE(pointer, nullptr);
        live.push_back(pointer);
        std::unordered_set<uintptr_t> blocks;
        std::set<uintptr_t> pages;
        for (void *each : live) {
            // The list mixes both kinds, and heap_check must be told which held pages are not
            // superblocks.
            if (page_offset(each) == 0) {
                pages.insert(address_of(each));
            } else {
                blocks.insert(address_of(each));
            }
        }
        EXPECT_EQ(heap_check(memory_structure.slab_heap, superblocks(pages), blocks), "");
        for (void *&each : live) {
            ASSERT_EQ(memory_deallocate(&each), MEMORY_RETURN_SUCCESS);
        }
        kernel.refuse = nullptr;
    }
}

TEST_F(Memory, ARefusedHeapTableLeavesTheLibraryUninitialised)
{
    // Request 1 is the heap table, which the library needs before it can look for a block.
    kernel.refuse = [](u32 request) { return request == 1; };
    void *pointer = reinterpret_cast<void *>(uintptr_t{0x1234});
    EXPECT_EQ(memory_allocate(&pointer, 100), MEMORY_RETURN_OUT_OF_MEMORY);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(initialised, FALSE);
    EXPECT_EQ(memory_structure.slab_heap, nullptr);
    EXPECT_EQ(memory_mutex, MUTEX_UNLOCKED);
    EXPECT_TRUE(kernel.held.empty());

    // The next call asks for the table again, then does its own work.
    ASSERT_EQ(memory_allocate(&pointer, 100), MEMORY_RETURN_SUCCESS);
    // The refused table request, the repeated one, and then the superblock for the 128-byte class.
    ASSERT_EQ(kernel.calls.size(), 3u);
    EXPECT_EQ(kernel.calls[1].variable, reinterpret_cast<void **>(&memory_structure.slab_heap));
    EXPECT_FALSE(kernel.calls[1].refused);
    EXPECT_EQ(initialised, TRUE);
    EXPECT_EQ(header_of(pointer).buffer_size, 128u);
}

// Handing pages back does not need the slab heap, so the release must go through even when the
// library cannot set itself up.
TEST_F(Memory, ARefusedHeapTableStillLetsPagesGoBack)
{
    void *pages = nullptr;
    ASSERT_EQ(system_call_memory_allocate(&pages, 3), ORVEX_RETURN_SUCCESS);
    // Request 1 was the direct call above, so request 2 is the heap table that memory_deallocate
    // asks for.
    kernel.refuse = [](u32 request) { return request == 2; };

    EXPECT_EQ(memory_deallocate(&pages), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(pages, nullptr);
    EXPECT_EQ(initialised, FALSE);
    EXPECT_EQ(memory_structure.slab_heap, nullptr);
    // The three pages went back and no table was kept.
    EXPECT_TRUE(kernel.held.empty());

    void *block = nullptr;
    ASSERT_EQ(memory_allocate(&block, 8), MEMORY_RETURN_SUCCESS);
    EXPECT_EQ(initialised, TRUE);
    EXPECT_EQ(header_of(block).buffer_size, 8u);
}

// ---------------------------------------------------------------------------
// Long random runs against a model of what each owner holds.

// Each owner writes its own window of one stretch of noise, so that a byte
// that another owner or the library wrote shows, and a check is one compare.
constexpr u32 NOISE_SIZE = 1 << 16;
// Must stay below NOISE_SIZE, as the difference is the number of places where an owner's window
// can start.
constexpr u32 ALLOCATION_MAX = 20000;

// Built on the first call and kept from then on. The fixed seed gives the same bytes in each run,
// so a failure can be repeated.
const u8 *noise()
{
    static const std::vector<u8> bytes = [] {
        std::vector<u8> noise(NOISE_SIZE);
        std::mt19937 random(0x5EED);
        for (u8 &byte : noise) {
            byte = static_cast<u8>(random());
        }
        return noise;
    }();
    return bytes.data();
}

const u8 *owner_bytes(u32 owner)
{
    // Starts run from 0 to 45535, so a window of 20000 bytes ends inside the noise. Owner 1 starts
    // at 7919 and owner 6 at 47514 - 45536 = 1978. As 7919 and 45536 share no factor, 45536 owners
    // in a row get different starts.
    return noise() + (owner * 7919u) % (NOISE_SIZE - ALLOCATION_MAX);
}

struct allocation_type {
    u8 *address;
    u32 bytes;
    u32 owner;
};

// The live allocations of a process, by address; each owner fills its own
// allocation with bytes of its own.
struct model_type {
    std::map<uintptr_t, allocation_type> live;
    std::vector<uintptr_t> order;         // the same addresses, to pick one at random
    std::unordered_set<uintptr_t> blocks; // the same addresses, split by kind
    std::set<uintptr_t> pages;
    // Goes up with each insertion and is not lowered by a removal, so an address that is used
    // again gets different bytes and stale contents do not pass for new ones.
    u32 owners = 0;

    // Returns a fault, or "" when the new allocation fits beside the others.
    std::string insert(void *pointer, u32 bytes)
    {
        std::ostringstream fault;
        const uintptr_t start = address_of(pointer);
        // 1024 is the largest slab class; anything above it must come as whole pages.
        const bool block = bytes <= 1024;
        if (block && (start % 8 != 0 || page_offset(pointer) == 0)) {
            fault << "block at " << pointer << " is misplaced";
            return fault.str();
        }
        if (!block && page_offset(pointer) != 0) {
            fault << "pages at " << pointer << " are not page-aligned";
            return fault.str();
        }
        // A request for 0 bytes is treated as one byte long, so two of them at the same address
        // count as an overlap.
        const uintptr_t end = start + std::max(bytes, 1u);
        // The live allocations do not overlap each other, so testing the nearest neighbour on each
        // side is enough: the first one at or after `start`, and the one before it.
        auto after = live.lower_bound(start);
        if (after != live.end() && after->first < end) {
            fault << "allocation at " << pointer << " overlaps one at " << after->second.address;
            return fault.str();
        }
        if (after != live.begin()) {
            const allocation_type &before = std::prev(after)->second;
            if (address_of(before.address) + std::max(before.bytes, 1u) > start) {
                fault << "allocation at " << pointer << " overlaps one at " << before.address;
                return fault.str();
            }
        }
        const allocation_type allocation = {static_cast<u8 *>(pointer), bytes, owners++};
        // Written only after the overlap tests, so a misplaced allocation is reported before it
        // can damage another owner's bytes.
        std::memcpy(allocation.address, owner_bytes(allocation.owner), bytes);
        live[start] = allocation;
        order.push_back(start);
        if (block) {
            blocks.insert(start);
        } else {
            pages.insert(start);
        }
        return "";
    }

    allocation_type remove(size_t position)
    {
        const uintptr_t start = order[position];
        // Fills the gap with the last entry so that nothing has to be shifted. Removing position 0
        // from {a, b, c} leaves {c, b}, so positions do not stay valid across a removal.
        order[position] = order.back();
        order.pop_back();
        const allocation_type allocation = live[start];
        live.erase(start);
        // The address is in one of the two sets; the other erase does nothing.
        blocks.erase(start);
        pages.erase(start);
        return allocation;
    }

    // Whole contents of blocks; of page allocations, whole only when asked,
    // their first and last bytes otherwise.
    std::string contents_check(bool whole_pages) const
    {
        for (const auto &[start, allocation] : live) {
            const u8 *expected = owner_bytes(allocation.owner);
            const u32 bytes = allocation.bytes;
            const bool whole = whole_pages || bytes <= 1024;
            // The short check reads 8 bytes at each end. It is used only above 1024 bytes, so
            // `bytes - 8` cannot wrap below zero.
            const bool same = whole ? std::memcmp(allocation.address, expected, bytes) == 0
                                    : std::memcmp(allocation.address, expected, 8) == 0 &&
                                          std::memcmp(allocation.address + bytes - 8,
                                                      expected + bytes - 8, 8) == 0;
            if (!same) {
                std::ostringstream fault;
                fault << "the allocation at " << static_cast<void *>(allocation.address)
                      << " of owner " << allocation.owner << " changed";
                return fault.str();
            }
        }
        return "";
    }
};

TEST_F(Memory, RandomRunsKeepEveryAllocationApartAndTheHeapSound)
{
    struct case_type {
        u32 seed;
        u32 steps;
        u32 live_target; // allocations drift around this many
        u32 small_limit; // small requests are 0 to this many bytes
        u32 refuse_per_mille;
    };
    const case_type cases[] = {
        {1, 20000, 200, 1024, 0},
        {2, 10000, 1000, 24, 0},  // many class-0 to class-2 superblocks fill and empty
        {3, 20000, 60, 1024, 20}, // the kernel sometimes refuses a page
        {4, 6000, 30, 20000, 10}, // sizes spread over the whole range
    };
    for (const case_type &test : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << test.seed);
        std::mt19937 random(test.seed);
        // Draws from the run's own generator, so the seed fixes the refusals together with the
        // sizes and choices. With 0 per mille the comparison is never true.
        kernel.refuse = [&](u32) { return random() % 1000 < test.refuse_per_mille; };
        model_type model;
        for (u32 step = 0; step < test.steps; step++) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            // Allocates more often than it releases below the target and less often above it, so
            // the count swings around the target and superblocks keep filling and emptying.
            const u32 chance = model.live.size() < test.live_target ? 60 : 40;
            if (model.live.empty() || random() % 100 < chance) {
                const bool small = random() % 4 != 0;
                const u32 bytes =
                    small ? random() % (test.small_limit + 1) : random() % (ALLOCATION_MAX + 1);
                void *pointer = nullptr;
                const u32 requests = kernel.page_requests;
                const return_type result = memory_allocate(&pointer, bytes);
                const bool asked = kernel.page_requests != requests;
                if (result == MEMORY_RETURN_OUT_OF_MEMORY) {
                    // Out of memory is accepted only when this very call asked for a page and was
                    // refused. A failure without a request would mean that the library lost track
                    // of its free blocks.
                    ASSERT_TRUE(asked && kernel.calls.back().refused);
                    ASSERT_EQ(pointer, nullptr);
                } else {
                    ASSERT_EQ(result, MEMORY_RETURN_SUCCESS);
                    ASSERT_NE(pointer, nullptr);
                    if (bytes > 1024) {
                        ASSERT_EQ(kernel.calls.back().variable, &pointer);
                        // Rounds up to whole pages: 4096 bytes give 1, 4097 give 2 and 20000 give
                        // 5.
                        ASSERT_EQ(kernel.calls.back().pages,
                                  (bytes + ORVEX_PAGE_SIZE - 1) / ORVEX_PAGE_SIZE);
                    }
                    ASSERT_EQ(model.insert(pointer, bytes), "");
                }
            } else {
                allocation_type allocation = model.remove(random() % model.order.size());
                void *pointer = allocation.address;
                ASSERT_EQ(memory_deallocate(&pointer), MEMORY_RETURN_SUCCESS);
                ASSERT_EQ(pointer, nullptr);
            }
            ASSERT_EQ(memory_mutex, MUTEX_UNLOCKED);
            // The whole of the large allocations is compared once in 512 steps to keep the run
            // short; blocks are compared in full at each step.
            ASSERT_EQ(model.contents_check(step % 512 == 0), "");
            // The heap table exists by now: the first run starts with an allocation, as the model
            // is empty, and refuses nothing.
            ASSERT_EQ(
                heap_check(memory_structure.slab_heap, superblocks(model.pages), model.blocks), "");
        }
        ASSERT_EQ(model.contents_check(true), "");
        while (!model.order.empty()) {
            void *pointer = model.remove(model.order.size() - 1).address;
            ASSERT_EQ(memory_deallocate(&pointer), MEMORY_RETURN_SUCCESS);
        }
        // Only the heap table and the superblocks remain with the library.
        EXPECT_EQ(heap_check(memory_structure.slab_heap, superblocks(), {}), "");
        // The function refers to `random` and `test`, which end with this round, so it must not
        // stay installed.
        kernel.refuse = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Several program threads of one process on the hosted kernel, which switches
// threads at random kernel calls, so that a thread can lose the processor in
// the middle of an allocation while it holds the lock.

// The superblocks that can be found without the kernel's help: those listed
// and those holding a live block. A superblock lost from its list with all its
// blocks free is in neither, which the page count shows.
std::set<uintptr_t> superblocks_found(const slab_heap_type *heap,
                                      const std::unordered_set<uintptr_t> &live_blocks)
{
    std::set<uintptr_t> found;
    for (u32 index = 0; index < SLAB_CLASSES; index++) {
        for (const void *next = heap->block[index];
             next != nullptr && !found.contains(address_of(next));
             next = static_cast<const slab_superblock_type *>(next)->header.next_superblock) {
            found.insert(address_of(next));
        }
    }
    for (uintptr_t block : live_blocks) {
        found.insert(block & ~PAGE_MASK);
    }
    return found;
}

// Shared by the threads of one process. The model has no lock of its own: threads change places at
// kernel calls, and the model makes none, so its updates run undivided.
struct threads_run_type {
    hosted::kernel_type &kernel;
    process_id_type process = 0;
    model_type model;
    std::string fault;

    // Runs after each operation of every thread. The heap can be checked only
    // while no thread is inside the library: a thread that holds the lock may
    // have been switched out half-way.
    void check()
    {
        if (!fault.empty()) {
            return;
        }
        fault = model.contents_check(false);
        // Contents belong to their owners and can be compared at any time, but the heap cannot be
        // read while another thread holds the lock, nor before the table has been set up.
        if (!fault.empty() || memory_mutex != MUTEX_UNLOCKED || initialised == FALSE) {
            return;
        }
        const std::set<uintptr_t> superblocks =
            superblocks_found(memory_structure.slab_heap, model.blocks);
        fault = heap_check(memory_structure.slab_heap, superblocks, model.blocks);
        // The one extra page is the heap table.
        u64 pages = 1 + superblocks.size();
        for (uintptr_t start : model.pages) {
            pages += (model.live[start].bytes + ORVEX_PAGE_SIZE - 1) / ORVEX_PAGE_SIZE;
        }
        // Catches what heap_check cannot see here: a superblock with all blocks free that fell off
        // its list is missing from `superblocks`, but the kernel still counts its page.
        if (fault.empty() && kernel.process_information(process).pages != pages) {
            std::ostringstream text;
            text << "the process holds " << kernel.process_information(process).pages
                 << " pages, the library accounts for " << pages;
            fault = text.str();
        }
    }

    // Runs as one thread, with its own generator and its own list of addresses. It releases only
    // what it allocated itself, while the model covers the allocations of all threads.
    void worker(u32 seed, u32 steps)
    {
        std::mt19937 random(seed);
        std::vector<uintptr_t> mine;
        for (u32 step = 0; step < steps && fault.empty(); step++) {
            // Below 12 allocations it leans towards allocating, from 12 on towards releasing, so
            // the heap stays busy without growing steadily.
            if (mine.empty() || random() % 100 < (mine.size() < 12 ? 65 : 35)) {
                // One request in three is large, from 1025 to 20000 bytes; the others are 0 to
                // 1024 bytes and go through the superblocks.
                const u32 bytes =
                    random() % 3 == 0 ? 1025 + random() % (ALLOCATION_MAX - 1024) : random() % 1025;
                void *pointer = nullptr;
                if (memory_allocate(&pointer, bytes) != MEMORY_RETURN_SUCCESS ||
                    pointer == nullptr) {
                    fault = "an allocation failed";
                    return;
                }
                fault = model.insert(pointer, bytes);
                mine.push_back(address_of(pointer));
            } else {
                const size_t pick = random() % mine.size();
                const uintptr_t start = mine[pick];
                mine[pick] = mine.back();
                mine.pop_back();
                // The position has to be looked up afresh, because removals by other threads move
                // entries in `order`.
                const auto position = std::find(model.order.begin(), model.order.end(), start);
                // Taken out of the model before the release. Once the library has the memory back,
                // another thread may be given the same address and insert it while this call is
                // still under way.
                void *pointer =
                    model.remove(static_cast<size_t>(position - model.order.begin())).address;
                memory_deallocate(&pointer);
                if (pointer != nullptr) {
                    fault = "a release left the variable set";
                }
            }
            check();
        }
        // Hands back what is left, so that the model is empty when all workers have finished
        // without a fault.
        while (!mine.empty() && fault.empty()) {
            const auto position = std::find(model.order.begin(), model.order.end(), mine.back());
            mine.pop_back();
            void *pointer =
                model.remove(static_cast<size_t>(position - model.order.begin())).address;
            memory_deallocate(&pointer);
            check();
        }
    }
};

TEST(MemoryThreads, SeveralThreadsAllocateAndReleaseAtOnce)
{
    constexpr u32 THREADS = 4;
    // Summed over all seeds, since a single run may happen to have no thread waiting for the lock.
    u64 lock_waits = 0;
    for (u64 seed = 1; seed <= 16; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The kernel of the previous seed took its pages back.
        memory_structure.slab_heap = nullptr;
        initialised = FALSE;
        memory_mutex = MUTEX_UNLOCKED;

        hosted::kernel_type kernel({.explore = true, .seed = seed});
        threads_run_type run{kernel, 0, {}, {}};
        // With four threads, seed 1 gives the workers 4 to 7 and seed 2 gives 8 to 11, so no two
        // workers in the whole case draw the same sequence.
        run.process = kernel.process_start("allocators", [&] { run.worker(seed * THREADS, 400); });
        for (u32 thread = 1; thread < THREADS; thread++) {
            // `thread` is captured by value because the loop changes it before the worker may run;
            // the rest is captured by reference and outlives kernel.run().
            kernel.thread_start(run.process, [&, thread] {
                run.worker(static_cast<u32>(seed * THREADS + thread), 400);
            });
        }
        const hosted::run_result_type result = kernel.run();
        EXPECT_EQ(result.end, hosted::run_end_type::FINISHED) << kernel.run_result_format(result);
        EXPECT_EQ(run.fault, "");
        EXPECT_TRUE(run.model.live.empty());
        EXPECT_EQ(memory_mutex, MUTEX_UNLOCKED);

        for (const hosted::trace_entry_type &entry : kernel.trace()) {
            // A waiter for the lock gives up the processor with a sleep of 0.
            if (entry.number == SYSTEM_CALL_THREAD_CONTROL && entry.argument[1] == THREAD_SLEEP &&
                entry.argument[2] == 0) {
                lock_waits++;
            }
        }
    }
    // Otherwise no thread ever found the lock held and the runs proved little.
    EXPECT_GT(lock_waits, 0u);
}

} // namespace
