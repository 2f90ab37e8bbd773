// Kernel calls of exact images. An image calls the kernel with a far call
// through the call gate whose selector is the call number times 8; on Linux
// that selector lies past the descriptor tables and the call faults before
// anything is pushed, with eip at the call and word i of the call at esp + 4i.
// The fault handler decodes the call, takes its words as the gate would, and
// resumes the thread in a trampoline on its own stack that enters the kernel
// as the hosted gate does; the trampoline returns to just past the 7-byte
// instruction with the result in eax and the words gone, as the gate's
// return leaves it. Nothing switches inside the signal frame.
#include "far_call.h"

#include "exact_image.h"
#include "far_call_decode.h"
#include "fault_report.h"
#include "host/cpu.h"
#include "image.h"
#include "region.h"
#include "run.h"
#include "user_copy.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/prctl.h>
#include <sys/ucontext.h>
#include <valgrind/memcheck.h>

namespace hosted
{

namespace
{

constexpr greg_t TRAP_GENERAL_PROTECTION = 13;

// The call the handler decoded, taken up by the trampoline at once: there is
// one host thread, and nothing runs between the two.
struct pending_call_type {
    u32 number;
    u32 count;
    u32 words[SYSTEM_CALL_ARGUMENTS_MAX];
    segments_type segments; // the program's, which it gets back
    bool alignment_check;   // whether the program had the flag set
    u32 stack;              // the program's stack pointer once the call returns
};
pending_call_type pending_call;

u64 traps;

} // namespace

extern "C" void far_call_trampoline();
extern "C" void far_call_near_entry();

namespace
{

constexpr u8 PUSH_IMMEDIATE = 0x6A, CALL_NEAR = 0xE8;

// The bytes of a rewritten site at `address` that pushes `number`.
void site_code(u32 address, u32 number, u8 *code)
{
    u32 offset = static_cast<u32>(reinterpret_cast<uintptr_t>(far_call_near_entry)) -
                 (address + FAR_CALL_BYTES);
    const u8 bytes[FAR_CALL_BYTES] = {PUSH_IMMEDIATE,
                                      static_cast<u8>(number),
                                      CALL_NEAR,
                                      static_cast<u8>(offset),
                                      static_cast<u8>(offset >> 8),
                                      static_cast<u8>(offset >> 16),
                                      static_cast<u8>(offset >> 24)};
    std::memcpy(code, bytes, FAR_CALL_BYTES);
}

// Whether the entry was reached from a site that the kernel rewrote to push
// `number`, just before `return_address`: a program that jumps to the entry
// itself, or whose stack lies, gets a fault, never a call by a number it
// made up. Its code cannot be written, so the site's bytes are the kernel's.
bool site_made(u32 number, u32 return_address)
{
    exact_image_type *image = far_call_image_running();
    u32 site = return_address - FAR_CALL_BYTES;
    if (image == nullptr || number > 0x7F || far_call_arity.arity[number] < 0 ||
        !exact_image_code_contains(image, site, FAR_CALL_BYTES)) {
        return false;
    }
    u8 expected[FAR_CALL_BYTES], code[FAR_CALL_BYTES];
    site_code(site, number, expected);
    exact_image_code_read(image, site, code, FAR_CALL_BYTES);
    return std::memcmp(code, expected, FAR_CALL_BYTES) == 0;
}

} // namespace

// The kernel call of a rewritten site: the number, the stack that the words
// lie on as the near call left them, and the address the call returns to.
// The high half of the result is what the entry pops.
extern "C" u64 far_call_near(u32 number, const u8 *stack, u32 return_address)
{
    exact_image_system_calls = SYSCALL_DISPATCH_FILTER_ALLOW;
    if (!site_made(number, return_address)) [[unlikely]] {
        char cause[160];
        snprintf(cause, sizeof cause,
                 "a call of the kernel's entry for rewritten call sites with call number %u, "
                 "which the code before 0x%x never pushed",
                 number, return_address);
        fault_report_program(cause, return_address);
    }
    // The program's stack pointer need not be aligned.
    u32 count = u32(far_call_arity.arity[number]);
    u32 words[SYSTEM_CALL_ARGUMENTS_MAX];
    std::memcpy(words, stack, count * 4);
    u32 result =
        kernel_gate_entry_at(number, words, count, reinterpret_cast<uintptr_t>(stack) + count * 4);
    exact_image_system_calls = SYSCALL_DISPATCH_FILTER_BLOCK;
    return result | u64(count * 4) << 32;
}

// A rewritten site is `push number; call far_call_near_entry`, 7 bytes like
// the far call it replaces, so the thread goes on where it would have. The
// entry returns past it with the number and the words popped, as the gate
// does, and keeps ebx, esi, edi, ebp and the flags, as the trampoline does;
// the kernel runs with the alignment-check and direction flags clear. The
// program's own push and call were made with its flags, so a stack that the
// alignment check would refuse has faulted before the entry.
// A program whose segment registers are not the host's takes the slower
// way, which puts the host's in for the call and the program's back after.
asm(R"(
    .text
    .globl far_call_near_entry
    .type far_call_near_entry, @function
far_call_near_entry:
    call 1f
1:  popl %edx
    movl %ds, %ecx
    cmpl %ss:host_segments-1b(%edx), %ecx
    jne far_call_near_foreign
    movl %es, %ecx
    cmpl %ss:host_segments+4-1b(%edx), %ecx
    jne far_call_near_foreign
    movl %fs, %ecx
    cmpl %ss:host_segments+8-1b(%edx), %ecx
    jne far_call_near_foreign
    movl %gs, %ecx
    cmpl %ss:host_segments+12-1b(%edx), %ecx
    jne far_call_near_foreign
    pushl %ebp
    movl %esp, %ebp
    pushfl
    testl $0x40400, (%esp)
    jz 3f
    pushl (%esp)
    andl $~0x40400, (%esp)
    popfl
3:
    andl $-16, %esp
    subl $4, %esp
    pushl 4(%ebp)
    leal 12(%ebp), %ecx
    pushl %ecx
    pushl 8(%ebp)
    call far_call_near
    movl 4(%ebp), %ecx
    leal 12(%ebp,%edx), %edx
    leal -4(%ebp), %esp
    popfl
    movl (%ebp), %ebp
    movl %edx, %esp
    jmp *%ecx
far_call_near_foreign:
    pushl %ebp
    movl %esp, %ebp
    pushfl
    testl $0x40400, (%esp)
    jz 4f
    pushl (%esp)
    andl $~0x40400, (%esp)
    popfl
4:
    pushl %gs
    pushl %fs
    pushl %es
    pushl %ds
    # ds from ss first, so that the loads of the host's selectors reach memory
    movl %ss, %ecx
    movl %ecx, %ds
    movl host_segments-1b(%edx), %ecx
    movl %ecx, %ds
    movl host_segments+4-1b(%edx), %ecx
    movl %ecx, %es
    movl host_segments+8-1b(%edx), %ecx
    movl %ecx, %fs
    movl host_segments+12-1b(%edx), %ecx
    movl %ecx, %gs
    andl $-16, %esp
    subl $4, %esp
    pushl 4(%ebp)
    leal 12(%ebp), %ecx
    pushl %ecx
    pushl 8(%ebp)
    call far_call_near
    movl 4(%ebp), %ecx
    leal 12(%ebp,%edx), %edx
    leal -20(%ebp), %esp
    popl %ds
    popl %es
    popl %fs
    popl %gs
    popfl
    movl (%ebp), %ebp
    movl %edx, %esp
    jmp *%ecx
    .size far_call_near_entry, . - far_call_near_entry
)");

namespace
{

void site_rewrite(exact_image_type *image, u32 address, u32 number)
{
    if (number > 0x7F) {
        return; // the pushed byte is sign-extended: such a site keeps trapping
    }
    u8 code[FAR_CALL_BYTES];
    site_code(address, number, code);
    exact_image_code_write(image, address, code, FAR_CALL_BYTES);
}

} // namespace

// What the trampoline takes back for the program when the call returns, as
// it lies on the program's stack.
struct trampoline_saved_type {
    segments_type segments;
    u32 flags;
};
static_assert(sizeof(trampoline_saved_type) == 20);

// The trampoline's call into the kernel, on the thread's stack; the
// program's segment registers and its alignment check go where the
// trampoline takes them back from.
extern "C" u32 far_call_enter(u8 *saved)
{
    pending_call_type call = pending_call;
    // On the program's stack, unaligned.
    std::memcpy(saved + offsetof(trampoline_saved_type, segments), &call.segments,
                sizeof call.segments);
    u32 result = kernel_gate_entry_at(call.number, call.words, call.count, call.stack);
    if (call.alignment_check) {
        u32 flags;
        std::memcpy(&flags, saved + offsetof(trampoline_saved_type, flags), sizeof flags);
        flags |= FLAGS_ALIGNMENT_CHECK;
        std::memcpy(saved + offsetof(trampoline_saved_type, flags), &flags, sizeof flags);
    }
    exact_image_system_calls = SYSCALL_DISPATCH_FILTER_BLOCK;
    return result;
}

// Entered in place of the far call with the address past it on top of the
// stack and the host's segment registers in place; keeps ebx, esi, edi and
// ebp as a C function does, and gives the kernel's code what it may assume:
// an aligned stack and the direction flag clear, whatever the program left in
// it (the handler took the alignment check out of the flags it resumes with,
// as a push on the program's stack could trip on it). The program's flags and
// segment registers come back.
asm(R"(
    .text
    .globl far_call_trampoline
    .type far_call_trampoline, @function
far_call_trampoline:
    pushl %ebp
    movl %esp, %ebp
    pushfl
    cld
    subl $16, %esp
    movl %esp, %eax
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call far_call_enter
    leal -20(%ebp), %esp
    popl %ds
    popl %es
    popl %fs
    popl %gs
    popfl
    popl %ebp
    ret
    .size far_call_trampoline, . - far_call_trampoline
)");

bool far_call_trap(int signal_number, void *context)
{
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    exact_image_type *image = far_call_image_running();
    // The processor faults on the gate; valgrind, which has no far calls of
    // its own, calls the instruction an illegal one.
    bool gate_fault = signal_number == SIGSEGV && registers[REG_TRAPNO] == TRAP_GENERAL_PROTECTION;
    if ((!gate_fault && signal_number != SIGILL) || image == nullptr) {
        return false;
    }
    u32 address = static_cast<u32>(registers[REG_EIP]);
    s32 number = far_call_gate_number(image, address);
    if (number < 0) {
        return false;
    }
    pending_call_type call{static_cast<u32>(number),
                           u32(far_call_arity.arity[number]),
                           {},
                           {},
                           (registers[REG_EFL] & FLAGS_ALIGNMENT_CHECK) != 0,
                           0};
    u32 stack = static_cast<u32>(registers[REG_ESP]);
    // As the gate does: the words come off the stack, and a stack the gate
    // could not read is a fault of the program's.
    if (!user_read(call.words, stack, call.count * 4)) {
        return false;
    }
    u32 resume = address + FAR_CALL_BYTES;
    u32 top = stack + call.count * 4 - 4;
    call.stack = stack + call.count * 4;
    // Without words the address goes below the stack pointer, as a push
    // would put it: valgrind, which sees no push, must take it as the stack's.
    VALGRIND_MAKE_MEM_UNDEFINED(reinterpret_cast<void *>(static_cast<uintptr_t>(top)), 4);
    if (!user_write(top, &resume, sizeof resume)) {
        return false;
    }
    call.segments = {u32(registers[REG_DS]) & 0xFFFF, u32(registers[REG_ES]) & 0xFFFF,
                     u32(registers[REG_FS]) & 0xFFFF, u32(registers[REG_GS]) & 0xFFFF};
    registers[REG_DS] = static_cast<greg_t>(host_segments.ds);
    registers[REG_ES] = static_cast<greg_t>(host_segments.es);
    registers[REG_FS] = static_cast<greg_t>(host_segments.fs);
    registers[REG_GS] = static_cast<greg_t>(host_segments.gs);
    pending_call = call;
    traps++;
    if (kernel_running_state()->options.far_call_rewrite) {
        site_rewrite(image, address, call.number);
    }
    registers[REG_EFL] &= ~static_cast<greg_t>(FLAGS_ALIGNMENT_CHECK);
    registers[REG_ESP] = static_cast<greg_t>(top);
    registers[REG_EIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(far_call_trampoline));
    return true;
}

u64 far_call_traps()
{
    return traps;
}

} // namespace hosted
