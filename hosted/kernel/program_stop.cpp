// How a stopped thread is brought in: its saved context made the kernel's
// (segment registers, flags, Linux calls) and sent to an entry that makes the
// call a stop leaves undone, on its own stack below where it stood.
#include "program_stop.h"

#include "far_call.h"
#include "host/cpu.h"
#include "kernel.h"
#include "region.h"
#include "run.h"

#include <algorithm>
#include <cstdlib>
#include <linux/prctl.h>
#include <sys/ucontext.h>

namespace hosted
{

volatile sig_atomic_t stopped_in_program;

// Where a thread stopped in its own code goes on: into the kernel, which
// leaves it there, as at any call that a stop leaves undone. Its stack is
// aligned for the call.
extern "C" void hosted_stop_entry();
extern "C" [[gnu::used, noreturn]] void hosted_stop_enter()
{
    kernel_gate_entry(KERNEL_CALL_THREAD_EXIT, nullptr, 0);
    abort(); // an ended thread is never resumed
}
asm(R"(
    .text
    .p2align 4
    .hidden hosted_stop_entry
    .globl hosted_stop_entry
    .type hosted_stop_entry, @function
hosted_stop_entry:
    call hosted_stop_enter
    ud2
    .size hosted_stop_entry, . - hosted_stop_entry
)");

namespace
{

// For a signal handler that makes the program thread it interrupted resume in
// the kernel's code: the saved context gets the host's segment registers and
// the flags the kernel's code assumes, and Linux calls are allowed.
void host_resume_prepare(void *context)
{
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const segments_type &host = host_segments;
    // With no exact image loaded nothing can have changed them.
    if (host.ds != 0) {
        registers[REG_DS] = static_cast<greg_t>(host.ds);
        registers[REG_ES] = static_cast<greg_t>(host.es);
        registers[REG_FS] = static_cast<greg_t>(host.fs);
        registers[REG_GS] = static_cast<greg_t>(host.gs);
    }
    constexpr u32 FLAGS_TRAP = 1u << 8;
    registers[REG_EFL] &=
        ~static_cast<greg_t>(FLAGS_ALIGNMENT_CHECK | FLAGS_DIRECTION | FLAGS_TRAP);
    exact_image_system_calls = SYSCALL_DISPATCH_FILTER_ALLOW;
}

} // namespace

bool kernel_type::stop_in_program(void *signal_context)
{
    // The room left below the program's stack pointer, and the most that the
    // way in takes.
    constexpr uintptr_t STOP_GAP = 256;
    constexpr uintptr_t STOP_ROOM = 16u << 10;
    state->stop_requested = 1;
    const thread_type *thread = running_state == state.get() ? state->current : nullptr;
    if (thread == nullptr || !state->burst || thread->region == nullptr) {
        return false;
    }
    greg_t *registers = static_cast<ucontext_t *>(signal_context)->uc_mcontext.gregs;
    uintptr_t pc = static_cast<uintptr_t>(registers[REG_EIP]);
    const std::vector<memory_range_type> &ranges = thread->process->image_ranges;
    bool own_code = std::any_of(ranges.begin(), ranges.end(), [pc](const memory_range_type &range) {
        return range.start <= pc && pc < range.end;
    });
    uintptr_t stack = static_cast<uintptr_t>(registers[REG_ESP]);
    uintptr_t base = reinterpret_cast<uintptr_t>(thread->region->base);
    uintptr_t top = reinterpret_cast<uintptr_t>(thread->region->top);
    if (!own_code || stack < base + STOP_ROOM || stack > top) {
        return false;
    }
    host_resume_prepare(signal_context);
    stopped_in_program = 1;
    registers[REG_ESP] = static_cast<greg_t>((stack - STOP_GAP) & ~uintptr_t{15});
    registers[REG_EIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(hosted_stop_entry));
    return true;
}

} // namespace hosted
