// The one stack region that every program thread runs on, and the switch into
// and out of a thread: a thread's live stack is copied out when another thread
// takes the region and copied back before it runs again.
#include "exact_image.h"
#include "kernel_internal.h"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <valgrind/memcheck.h>

using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

hosted::kernel_debug_type orvex_debug;

namespace hosted
{

namespace
{

// Every program thread runs on this one region, below a guard page.
constexpr size_t REGION_SIZE = 8u << 20;
constexpr size_t GUARD_SIZE = 64u << 10;

u8 *region_base;
u8 *region_top;
thread_type *region_owner;
fcontext_t kernel_context;

// First frame of every thread. It never returns: the thread ends through the
// kernel.
void thread_trampoline(transfer_t transfer)
{
    // No caller: a debugger's backtrace ends here rather than running on
    // into whatever make_fcontext left above the frame.
    asm volatile(".cfi_undefined eip");
    kernel_context = transfer.fctx;
    thread_type *thread = static_cast<thread_type *>(transfer.data);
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

} // namespace

void region_setup()
{
    if (region_base != nullptr) {
        return;
    }
    void *memory = mmap(nullptr, REGION_SIZE + GUARD_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        perror("hosted kernel: stack region");
        exit(KERNEL_EXIT_FAULT);
    }
    mprotect(memory, GUARD_SIZE, PROT_NONE);
    region_base = static_cast<u8 *>(memory) + GUARD_SIZE;
    region_top = region_base + REGION_SIZE;
    // valgrind then takes a jump to the region for a switch of stacks.
    VALGRIND_STACK_REGISTER(region_base, region_top);
    orvex_debug.region_top = region_top;
    orvex_debug.region_size = REGION_SIZE;
    exact_image_window_reserve();
    faults_catch();
}

u32 kernel_gate_entry(u32 number, const u32 *words, u32 count)
{
    call_type call{};
    call.request.number = number;
    call.request.count = std::min<u32>(count, SYSTEM_CALL_ARGUMENTS_MAX);
    std::copy(words, words + call.request.count, call.request.argument.begin());
    u32 result;
    if (call_direct(&call, &result)) {
        return result;
    }
    transfer_t transfer = jump_fcontext(kernel_context, &call);
    kernel_context = transfer.fctx;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(transfer.data));
}

void region_switch(thread_type *thread)
{
    image_enter(thread->process->image);
    if (region_owner == thread) {
        return;
    }
    if (region_owner != nullptr && region_owner->state != thread_state_type::DEAD) {
        u8 *low = static_cast<u8 *>(region_owner->context);
        region_owner->stack.assign(low, region_top);
    }
    region_owner = thread;
    orvex_debug.region_owner = thread;
    if (thread->context == nullptr) {
        thread->context = make_fcontext(region_top, REGION_SIZE, thread_trampoline);
        return;
    }
    // Below the stack pointer of the last thread to run, valgrind holds the
    // region unaddressable; the copy makes it this thread's stack again.
    VALGRIND_MAKE_MEM_UNDEFINED(thread->context, thread->stack.size());
    std::memcpy(thread->context, thread->stack.data(), thread->stack.size());
}

void region_forget(thread_type *thread)
{
    if (region_owner == thread) {
        region_owner = nullptr;
        orvex_debug.region_owner = nullptr;
    }
}

const call_type *thread_run(thread_type *thread)
{
    region_switch(thread);
    void *data = thread;
    if (thread->started) {
        data = reinterpret_cast<void *>(static_cast<uintptr_t>(thread->result));
    }
    thread->started = true;
    transfer_t transfer = jump_fcontext(thread->context, data);
    thread->context = transfer.fctx;
    return static_cast<const call_type *>(transfer.data);
}

u8 *kernel_region_base()
{
    return region_base;
}

u8 *kernel_region_top()
{
    return region_top;
}

size_t kernel_region_size()
{
    return REGION_SIZE;
}

} // namespace hosted
