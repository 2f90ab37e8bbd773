// Exact images: checking a static ELF32 executable, keeping each process's
// copy of its segments in a memory file, and mapping that file into the
// image window while the process runs. Pages of the window that no resident
// image uses stay reserved and inaccessible, so nothing else of the host
// lands there and a stray access faults.
//
// Writable pages are shared mappings of the file, so what the program
// writes outlives a swap. Read-only pages are private mappings of it: the
// program cannot write them, and a debugger can (a breakpoint), into the
// process's own copy of the page, which the next swap drops. A debugger
// learns of each swap through two empty functions (hosted/gdb/orvex.py).
#include "exact_image.h"

#include "exact_image_check.h"
#include "far_call.h"
#include "host/memory_file.h"
#include "host/system_calls.h"
#include "image.h"
#include "region.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <iterator>
#include <memory>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

extern "C" {
[[gnu::visibility("hidden")]] volatile u8 exact_image_system_calls = SYSCALL_DISPATCH_FILTER_ALLOW;
}

namespace hosted
{

struct exact_image_type {
    u32 entry;
    u32 low, high;       // the pages its segments cover
    int descriptor = -1; // the memory file that holds [low, high)
    struct run_type {
        u32 address;
        u32 size;
        int protection;
    };
    std::vector<run_type> runs; // pages of one protection, as mapped
    struct code_type {
        u32 address;
        u32 end;
    };
    std::vector<code_type> code; // the executable segments
    bool resident = false;
};

namespace
{

constexpr u32 PAGE = ORVEX_PAGE_SIZE;
constexpr u32 WINDOW_PAGES = (EXACT_IMAGE_HIGH - EXACT_IMAGE_LOW) / PAGE;

std::vector<bool> window_reserved; // by page of the window
std::vector<exact_image_type *> window_resident;

void *address_of(u32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

[[noreturn]] void map_failed(const char *what)
{
    fprintf(stderr, "hosted kernel: cannot %s an image's pages: %s\n", what, strerror(errno));
    exit(KERNEL_EXIT_KERNEL_FAULT);
}

// Holds [address, address + size) inaccessible, unless something else holds
// a part of it.
bool reserve(u32 address, u32 size)
{
    void *wanted = address_of(address);
    void *got = mmap(wanted, size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        return false;
    }
    if (got != wanted) {
        munmap(got, size); // a host kernel that took the flag for a hint
        return false;
    }
    return true;
}

// Reserves what is not reserved yet of the window's pages [low, high).
bool window_take(u32 low, u32 high)
{
    for (u32 page = low; page < high; page += PAGE) {
        u32 index = (page - EXACT_IMAGE_LOW) / PAGE;
        if (!window_reserved[index]) {
            if (!reserve(page, PAGE)) {
                return false;
            }
            window_reserved[index] = true;
        }
    }
    return true;
}

int protection_of(u32 flags)
{
    return ((flags & PF_R) != 0 ? PROT_READ : 0) | ((flags & PF_W) != 0 ? PROT_WRITE : 0) |
           ((flags & PF_X) != 0 ? PROT_EXEC : 0);
}

// Runs of pages of one protection; a page that two segments share gets what
// both need.
void runs_build(const std::vector<exact_image_segment_type> &segments, exact_image_type *image)
{
    for (u32 page = image->low; page < image->high; page += PAGE) {
        int protection = 0;
        for (const exact_image_segment_type &segment : segments) {
            if (segment.address < page + PAGE && page < segment.end) {
                protection |= protection_of(segment.flags);
            }
        }
        if (protection == 0) {
            continue;
        }
        if (!image->runs.empty() && image->runs.back().protection == protection &&
            image->runs.back().address + image->runs.back().size == page) {
            image->runs.back().size += PAGE;
        } else {
            image->runs.push_back({page, PAGE, protection});
        }
    }
}

// The memory file: the segments' bytes at their places, zero elsewhere.
bool file_build(const std::vector<char> &bytes,
                const std::vector<exact_image_segment_type> &segments, exact_image_type *image,
                std::string *error)
{
    image->descriptor = memory_file_create("orvex-exact-image", image->high - image->low);
    if (image->descriptor < 0) {
        *error = std::string("cannot make its memory file: ") + strerror(errno);
        return false;
    }
    for (const exact_image_segment_type &segment : segments) {
        if (!memory_file_write(image->descriptor, bytes.data() + segment.offset, segment.file_size,
                               segment.address - image->low)) {
            *error = std::string("cannot fill its memory file: ") + strerror(errno);
            return false;
        }
    }
    return true;
}

// Where a debugger takes its breakpoints out of the window, before a swap
// changes what lies there, and puts them back in `image`, after.
extern "C" [[gnu::noinline]] void exact_image_window_leaving()
{
    asm volatile("" ::: "memory");
}

extern "C" [[gnu::noinline]] void exact_image_window_entered(const exact_image_type *image)
{
    asm volatile("" : : "r"(image) : "memory");
}

void evict(exact_image_type *image)
{
    void *got = mmap(address_of(image->low), image->high - image->low, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (got == MAP_FAILED) {
        map_failed("take out");
    }
    image->resident = false;
    window_resident.erase(std::find(window_resident.begin(), window_resident.end(), image));
}

} // namespace

void exact_image_window_reserve()
{
    if (window_reserved.empty()) {
        window_reserved.assign(WINDOW_PAGES,
                               reserve(EXACT_IMAGE_LOW, EXACT_IMAGE_HIGH - EXACT_IMAGE_LOW));
    }
}

std::string exact_image_problem(const std::vector<char> &bytes)
{
    Elf32_Ehdr header;
    std::vector<exact_image_segment_type> segments;
    return exact_image_check(bytes, &header, &segments);
}

exact_image_type *exact_image_load(const std::vector<char> &bytes, std::string *error)
{
    exact_image_window_reserve();
    system_calls_forbid(EXACT_IMAGE_LOW, EXACT_IMAGE_HIGH, &exact_image_system_calls);
    host_segments_record();
    Elf32_Ehdr header;
    std::vector<exact_image_segment_type> segments;
    *error = exact_image_check(bytes, &header, &segments);
    if (!error->empty()) {
        return nullptr;
    }
    auto image = std::make_unique<exact_image_type>();
    image->entry = header.e_entry;
    image->low = EXACT_IMAGE_HIGH;
    image->high = EXACT_IMAGE_LOW;
    for (const exact_image_segment_type &segment : segments) {
        image->low = std::min(image->low, segment.address / PAGE * PAGE);
        image->high = std::max(image->high, (segment.end + PAGE - 1) / PAGE * PAGE);
        if ((segment.flags & PF_X) != 0) {
            image->code.push_back({segment.address, segment.end});
        }
    }
    if (!window_take(image->low, image->high)) {
        char text[96];
        snprintf(text, sizeof text,
                 "its pages 0x%08x-0x%08x overlap the hosted kernel's own mappings", image->low,
                 image->high);
        *error = text;
        return nullptr;
    }
    runs_build(segments, image.get());
    if (!file_build(bytes, segments, image.get(), error)) {
        if (image->descriptor >= 0) {
            close(image->descriptor);
        }
        return nullptr;
    }
    return image.release();
}

void exact_image_close(exact_image_type *image)
{
    if (image->resident) {
        evict(image);
    }
    close(image->descriptor);
    delete image;
}

void exact_image_enter(exact_image_type *image)
{
    if (image->resident) {
        return;
    }
    std::vector<exact_image_type *> overlapping;
    for (exact_image_type *other : window_resident) {
        if (other->low < image->high && image->low < other->high) {
            overlapping.push_back(other);
        }
    }
    exact_image_window_leaving();
    for (exact_image_type *other : overlapping) {
        evict(other);
    }
    for (const exact_image_type::run_type &run : image->runs) {
        int sharing = (run.protection & PROT_WRITE) != 0 ? MAP_SHARED : MAP_PRIVATE;
        void *got = mmap(address_of(run.address), run.size, run.protection, sharing | MAP_FIXED,
                         image->descriptor, run.address - image->low);
        if (got == MAP_FAILED) {
            map_failed("map");
        }
    }
    image->resident = true;
    window_resident.push_back(image);
    exact_image_window_entered(image);
}

u32 exact_image_entry(const exact_image_type *image)
{
    return image->entry;
}

void exact_image_span(const exact_image_type *image, u32 *low, u32 *high)
{
    *low = image->low;
    *high = image->high;
}

bool exact_image_code_contains(const exact_image_type *image, u32 address, u32 bytes)
{
    return std::any_of(
        image->code.begin(), image->code.end(), [&](const exact_image_type::code_type &code) {
            return code.address <= address && address < code.end && bytes <= code.end - address;
        });
}

void exact_image_code_write(exact_image_type *image, u32 address, const u8 *bytes, u32 count)
{
    if (pwrite(image->descriptor, bytes, count, address - image->low) != ssize_t(count)) {
        map_failed("rewrite");
    }
    // A page that a debugger wrote a breakpoint into is the process's own
    // copy, which the file's bytes no longer reach.
    u8 *mapped = static_cast<u8 *>(address_of(address));
    if (!image->resident || std::memcmp(mapped, bytes, count) == 0) {
        return;
    }
    u32 first = address / PAGE * PAGE;
    u32 end = (address + count + PAGE - 1) / PAGE * PAGE;
    if (mprotect(address_of(first), end - first, PROT_READ | PROT_WRITE) != 0) {
        map_failed("rewrite");
    }
    std::memcpy(mapped, bytes, count);
    for (const exact_image_type::run_type &run : image->runs) {
        u32 low = std::max(run.address, first), high = std::min(run.address + run.size, end);
        if (low < high && mprotect(address_of(low), high - low, run.protection) != 0) {
            map_failed("rewrite");
        }
    }
}

void exact_image_code_read(const exact_image_type *image, u32 address, u8 *bytes, u32 count)
{
    constexpr u8 INT3_OPCODE = 0xCC;
    std::memcpy(bytes, address_of(address), count);
    for (u32 index = 0; index < count; index++) {
        // A breakpoint is an int3 in the process's copy of a page, never in
        // the file, which holds the code with any rewritten sites.
        if (bytes[index] == INT3_OPCODE &&
            pread(image->descriptor, &bytes[index], 1, address + index - image->low) != 1) {
            map_failed("read");
        }
    }
}

// The entry of the running thread's image, for exact_image_start.
extern "C" u32 exact_image_entry_running()
{
    return exact_image_entry(image_exact(kernel_running_state()->current->process->image));
}

// The stack is aligned as for a function's entry, with a zero where a return
// address would be: a startup that returned would fault at address 0. Linux
// calls are blocked from the jump on.
asm(R"(
    .text
    .globl exact_image_start
    .type exact_image_start, @function
exact_image_start:
    subl $12, %esp
    call exact_image_entry_running
    andl $-16, %esp
    pushl $0
    pushl %eax
    call 1f
1:  popl %ecx
    movb $1, exact_image_system_calls-1b(%ecx)
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    ret
    .size exact_image_start, . - exact_image_start
)");

} // namespace hosted
