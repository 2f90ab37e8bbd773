// Stack regions and the switch into and out of a thread. Each family of
// threads (a started thread and every thread fork-created from it) has a
// region of its own, so a thread alone in its family is never copied. Members
// of one family share addresses: a member's live stack is copied out when
// another member runs, and back in before it runs again. Threads jump to the
// run loop or straight to one another; each jump says who jumped, so that
// whoever is resumed keeps where the jumper stopped.
#include "region.h"

#include "calls.h"

#include "exact_image.h"
#include "image.h"
#include "run.h"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <valgrind/memcheck.h>

using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

// Boost.Context's i386 jump_fcontext, but going on in the resumed context
// with a return where Boost jumps, which keeps the processor's predictions
// of returns in step with the calls: resumed by a thread that stopped where
// it stopped, as most switches find them, or by the copier, a thread returns
// out of the kernel where predicted; after Boost's jump every return of the
// way is mispredicted. The run loop's own jumps keep Boost's, whose target
// the processor learns. The saved context is the same, as make_fcontext
// makes it and the debugger's unwinder reads it (declared in
// region.h, as switches are made inline).
asm(R"(
    .pushsection .text
    .p2align 4
    .globl hosted_context_jump
    .hidden hosted_context_jump
    .type hosted_context_jump, @function
hosted_context_jump:
    leal -0x18(%esp), %esp
    stmxcsr (%esp)
    fnstcw 0x4(%esp)
    movl %edi, 0x8(%esp)
    movl %esi, 0xc(%esp)
    movl %ebx, 0x10(%esp)
    movl %ebp, 0x14(%esp)
    movl %esp, %ecx
    movl 0x20(%esp), %eax
    movl 0x24(%esp), %edx
    movl %eax, %esp
    movl 0x1c(%esp), %eax
    movl %ecx, (%eax)
    movl %edx, 0x4(%eax)
    ldmxcsr (%esp)
    fldcw 0x4(%esp)
    movl 0x8(%esp), %edi
    movl 0xc(%esp), %esi
    movl 0x10(%esp), %ebx
    movl 0x14(%esp), %ebp
    leal 0x18(%esp), %esp
    ret $4
    .size hosted_context_jump, .-hosted_context_jump
    .popsection
)");

hosted::kernel_debug_type orvex_debug;

namespace hosted
{

namespace
{

// Reserved, not committed: the address space of a 32-bit host must hold the
// regions of hundreds of families, so a region is much smaller than a host
// thread's stack (the whole suite's deepest thread used 14 KiB). The guard
// below each stops a thread that runs past its bottom before it reaches
// another mapping, and the guard above one that writes past the top of its
// first frame, as an array overrun does; frames larger than the guard are
// the program's to avoid, as on any system.
constexpr size_t REGION_SIZE = 512u << 10;
constexpr size_t GUARD_SIZE = 64u << 10;
constexpr size_t REGION_MAPPING_SIZE = GUARD_SIZE + REGION_SIZE + GUARD_SIZE;
// Address space that taking a new region or new pages must leave free. The
// host's heap holds every family's records and saved stacks and grows with
// them; a heap left without room ends the host with std::bad_alloc, so a
// start or an allocation that would leave less is refused instead.
constexpr size_t HEAP_RESERVE = 64u << 20;

// Regions are never unmapped: an ended family's region goes to the free list
// for the next family, so the address space they take is that of the most
// families alive at once. Never destroyed either: a kernel may end after
// static destructors have run.
struct regions_type {
    std::vector<std::unique_ptr<stack_region_type>> storage;
    std::vector<stack_region_type *> by_address;
    std::vector<stack_region_type *> free;
};

regions_type &regions()
{
    static regions_type *all = new regions_type;
    return *all;
}

} // namespace

fcontext_t kernel_context;

// The reserve is looked for, not held: the heap takes it wherever it lies.
namespace
{

bool address_space_free(size_t bytes, size_t reserve_bytes)
{
    if (bytes > SIZE_MAX - reserve_bytes) {
        return false;
    }
    size_t room = reserve_bytes + bytes;
    void *reserve =
        mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserve == MAP_FAILED) {
        return false;
    }
    munmap(reserve, room);
    return true;
}

} // namespace

bool heap_room_left(size_t bytes)
{
    return address_space_free(bytes, HEAP_RESERVE);
}

bool heap_room_to_grow(size_t bytes)
{
    return address_space_free(bytes, HEAP_RESERVE / 2);
}

namespace
{

// First frame of every thread. It never returns: the thread ends through the
// kernel.
void thread_trampoline(transfer_t transfer)
{
    // No caller: a debugger's backtrace ends here rather than running on
    // into whatever make_fcontext left above the frame.
    asm volatile(".cfi_undefined eip");
    thread_type *thread = switch_arrive(transfer);
    kernel_code_running = false;
    if (thread->image_startup != nullptr) {
        thread->image_startup();
    } else {
        // The record keeps the entry: a thread may end inside it and never
        // come back to destroy a copy.
        thread->entry();
    }
    kernel_gate_entry(KERNEL_CALL_THREAD_EXIT, nullptr, 0);
    abort(); // an ended thread is never resumed
}

stack_region_type *region_map()
{
    void *memory = mmap(nullptr, REGION_MAPPING_SIZE, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    u8 *base = static_cast<u8 *>(memory) + GUARD_SIZE;
    if (!heap_room_left() || mprotect(base, REGION_SIZE, PROT_READ | PROT_WRITE) != 0) {
        int error = errno;
        munmap(memory, REGION_MAPPING_SIZE);
        errno = error;
        return nullptr;
    }
    regions_type &all = regions();
    all.storage.push_back(std::make_unique<stack_region_type>(
        stack_region_type{base, base + REGION_SIZE, nullptr, nullptr, 0}));
    stack_region_type *region = all.storage.back().get();
    all.by_address.insert(
        std::upper_bound(all.by_address.begin(), all.by_address.end(), region,
                         [](const stack_region_type *a, const stack_region_type *b) {
                             return a->base < b->base;
                         }),
        region);
    // valgrind then takes a jump to the region for a switch of stacks.
    VALGRIND_STACK_REGISTER(region->base, region->top);
    return region;
}

// The first region in address order whose top lies above `address`.
std::vector<stack_region_type *>::const_iterator region_above(uintptr_t address)
{
    const std::vector<stack_region_type *> &by_address = regions().by_address;
    return std::upper_bound(by_address.begin(), by_address.end(), address,
                            [](uintptr_t value, const stack_region_type *region) {
                                return value < reinterpret_cast<uintptr_t>(region->top);
                            });
}

// Where a member's saved stack starts: its context rounded down to 16 bytes,
// so that both ends of every copy share the alignment of the region's top
// and of the heap; the host's memcpy takes such copies much faster.
u8 *stack_low(const thread_type *thread)
{
    return reinterpret_cast<u8 *>(reinterpret_cast<uintptr_t>(thread->context) & ~uintptr_t{15});
}

void stack_save(thread_type *thread)
{
    if (!region_holds_stack(thread)) {
        thread->stack.clear(); // it runs on a stack of its own making
        return;
    }
    u8 *low = stack_low(thread);
    // The few bytes below the context are dead, to valgrind unaddressable.
    VALGRIND_MAKE_MEM_UNDEFINED(low, static_cast<u8 *>(thread->context) - low);
    // A member saved again is mostly as deep as before: its room is reused
    // and the bytes copied once.
    thread->stack.resize(static_cast<size_t>(thread->region->top - low));
    std::memcpy(thread->stack.data(), low, thread->stack.size());
}

} // namespace

void region_setup()
{
    orvex_debug.region_size = REGION_SIZE;
}

stack_region_type *region_take(const std::string &process)
{
    std::vector<stack_region_type *> &free = regions().free;
    if (!free.empty()) {
        stack_region_type *region = free.back();
        free.pop_back();
        // Nothing of the family that had it is left for the next to read:
        // its pages are given back and come again zeroed when touched.
        madvise(region->base, REGION_SIZE, MADV_DONTNEED);
        return region;
    }
    stack_region_type *region = region_map();
    if (region == nullptr) {
        fprintf(stderr,
                "hosted kernel: no stack region for a new thread of \"%s\": %s (%zu regions of "
                "%zu KiB mapped, %zu MiB kept for the heap)\n",
                process.c_str(), strerror(errno), regions().storage.size(), REGION_SIZE >> 10,
                HEAP_RESERVE >> 20);
    }
    return region;
}

void region_enter(stack_region_type *region, thread_type *thread)
{
    // Whatever an ended family left is no stack of the new one.
    VALGRIND_MAKE_MEM_UNDEFINED(region->base, REGION_SIZE);
    region->owner = nullptr;
    region->process = thread->process;
    region->members = 1;
    thread->region = region;
}

bool region_holds_stack(const thread_type *thread)
{
    const u8 *stack = static_cast<const u8 *>(thread->context);
    return thread->region->base <= stack && stack < thread->region->top;
}

void region_fork(thread_type *parent, thread_type *child)
{
    child->region = parent->region;
    child->region->members++;
    child->context = parent->context;
    stack_save(child);
}

void region_leave(thread_type *thread)
{
    stack_region_type *region = thread->region;
    if (region == nullptr) {
        return;
    }
    thread->region = nullptr;
    if (region->owner == thread) {
        region->owner = nullptr;
    }
    if (--region->members == 0) {
        region->process = nullptr;
        regions().free.push_back(region);
    }
}

u32 thread_leave(thread_type *self, const call_type *call)
{
    switch_type jump{self, call};
    // A fork-like copy resumes here too: the thread is whoever runs now.
    return switch_arrive(jump_fcontext(kernel_context, &jump))->result;
}

void region_switch_copy(thread_type *thread)
{
    // A peer has no image to put in place.
    if (thread->process->image != nullptr) {
        image_enter(thread->process->image);
    }
    stack_region_type *region = thread->region;
    if (region->owner == thread) {
        return;
    }
    if (region->owner != nullptr) {
        stack_save(region->owner);
    }
    region->owner = thread;
    if (thread->context == nullptr) {
        thread->context = make_fcontext(region->top, REGION_SIZE, thread_trampoline);
        return;
    }
    // Below the stack pointer of the last member to run, valgrind holds the
    // region unaddressable; the copy makes it this thread's stack again.
    u8 *low = region->top - thread->stack.size();
    VALGRIND_MAKE_MEM_UNDEFINED(low, thread->stack.size());
    std::memcpy(low, thread->stack.data(), thread->stack.size());
}

void region_stacks_save(kernel_state_type &kernel)
{
    for (const std::unique_ptr<thread_type> &thread : kernel.thread_storage) {
        stack_region_type *region = thread->region;
        if (region != nullptr && region->owner == thread.get()) {
            stack_save(thread.get());
            region->owner = nullptr;
        }
    }
}

switch_type thread_run(thread_type *thread)
{
    region_switch(thread);
    switch_type jump{nullptr, nullptr};
    transfer_t transfer = jump_fcontext(thread->context, &jump);
    switch_type back = *static_cast<const switch_type *>(transfer.data);
    back.from->context = transfer.fctx;
    return back;
}

const stack_region_type *region_holding(uintptr_t address)
{
    auto region = region_above(address);
    if (region == regions().by_address.end() ||
        reinterpret_cast<uintptr_t>((*region)->base) > address) {
        return nullptr;
    }
    return *region;
}

std::span<stack_region_type *const> regions_touched(uintptr_t start, uintptr_t end)
{
    const std::vector<stack_region_type *> &by_address = regions().by_address;
    // The heap lies below the regions as a rule: no search for its ranges.
    if (by_address.empty() || end <= reinterpret_cast<uintptr_t>(by_address.front()->base) ||
        start >= reinterpret_cast<uintptr_t>(by_address.back()->top)) {
        return {};
    }
    auto first = region_above(start);
    auto last = first;
    while (last != by_address.end() && reinterpret_cast<uintptr_t>((*last)->base) < end) {
        ++last;
    }
    return {first, last};
}

region_guard_type region_guard_holding(uintptr_t address)
{
    const std::vector<stack_region_type *> &by_address = regions().by_address;
    auto region = region_above(address);
    if (region != by_address.end()) {
        uintptr_t base = reinterpret_cast<uintptr_t>((*region)->base);
        if (address < base && address >= base - GUARD_SIZE) {
            return region_guard_type::BELOW;
        }
    }
    // The region below, whose top lies at or under the address.
    if (region != by_address.begin()) {
        uintptr_t top = reinterpret_cast<uintptr_t>((*std::prev(region))->top);
        if (address >= top && address - top < GUARD_SIZE) {
            return region_guard_type::ABOVE;
        }
    }
    return region_guard_type::NONE;
}

} // namespace hosted
