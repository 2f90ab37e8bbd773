// The copies from and to program memory. A fault inside the guarded copy
// comes back from the signal as a failed copy, so a bad address fails the
// call that passed it; a copy for a caller that may not own every address
// asks whose memory it touches first.
#include "user_copy.h"

#include "memory.h"
#include "region.h"

#include <algorithm>
#include <cstring>
#include <ucontext.h>

// The one routine that copies from or to program memory (declared in
// user_copy.h, with its arguments in eax, edx and ecx). A fault inside it
// comes back from the signal as a failed copy: the handler moves the program
// counter to the fix-up of the part it faulted in, which answers false.
// Copies of 4 to 255 bytes take no stack: the first and the last 4, 8 or 16
// bytes, overlapping in the middle, and for longer ones 16 at a time before
// the last 16; none touches a byte outside the range. The rest go by the byte
// string instruction, which is slow to start and fast once going.
extern "C" const char hosted_user_copy_start[], hosted_user_copy_end[], hosted_user_copy_fixup[];
extern "C" const char hosted_user_copy_string_start[], hosted_user_copy_string_end[],
    hosted_user_copy_string_fixup[];

asm(R"(
    .text
    .p2align 4
    .hidden hosted_user_copy, hosted_user_copy_start, hosted_user_copy_end
    .hidden hosted_user_copy_fixup, hosted_user_copy_string_start
    .hidden hosted_user_copy_string_end, hosted_user_copy_string_fixup
    .globl hosted_user_copy
    .type hosted_user_copy, @function
hosted_user_copy:
hosted_user_copy_start:
    cmp $16, %ecx
    ja 3f
    cmp $8, %ecx
    jb 1f
    movq (%edx), %xmm0
    movq -8(%edx,%ecx), %xmm1
    movq %xmm0, (%eax)
    movq %xmm1, -8(%eax,%ecx)
    mov $1, %eax
    ret
1:  cmp $4, %ecx
    jb 5f
    movd (%edx), %xmm0
    movd -4(%edx,%ecx), %xmm1
    movd %xmm0, (%eax)
    movd %xmm1, -4(%eax,%ecx)
    mov $1, %eax
    ret
3:  cmp $32, %ecx
    ja 4f
    movups (%edx), %xmm0
    movups -16(%edx,%ecx), %xmm1
    movups %xmm0, (%eax)
    movups %xmm1, -16(%eax,%ecx)
    mov $1, %eax
    ret
4:  cmp $256, %ecx
    jae 5f
    movups -16(%edx,%ecx), %xmm1
    lea -16(%eax,%ecx), %ecx
2:  movups (%edx), %xmm0
    movups %xmm0, (%eax)
    add $16, %edx
    add $16, %eax
    cmp %ecx, %eax
    jb 2b
    movups %xmm1, (%ecx)
    mov $1, %eax
    ret
hosted_user_copy_end:
5:  push %esi
    push %edi
    mov %eax, %edi
    mov %edx, %esi
hosted_user_copy_string_start:
    rep movsb
hosted_user_copy_string_end:
    pop %edi
    pop %esi
    mov $1, %eax
    ret
hosted_user_copy_fixup:
    xor %eax, %eax
    ret
hosted_user_copy_string_fixup:
    xor %eax, %eax
    pop %edi
    pop %esi
    ret
    .size hosted_user_copy, .-hosted_user_copy
)");

namespace hosted
{

// The fix-up of the part that faulted knows what that part has on the stack.
bool user_copy_fixed_up(void *context)
{
    struct part_type {
        const char *start, *end, *fixup;
    };
    static const part_type parts[] = {
        {hosted_user_copy_start, hosted_user_copy_end, hosted_user_copy_fixup},
        {hosted_user_copy_string_start, hosted_user_copy_string_end, hosted_user_copy_string_fixup},
    };
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    uintptr_t pc = static_cast<uintptr_t>(registers[REG_EIP]);
    for (const part_type &part : parts) {
        if (pc >= reinterpret_cast<uintptr_t>(part.start) &&
            pc < reinterpret_cast<uintptr_t>(part.end)) {
            registers[REG_EIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(part.fixup));
            return true;
        }
    }
    return false;
}

namespace
{

// Memory of the calling process's own; see memory.cpp.
bool user_range_asked(u32 address, size_t bytes)
{
    const kernel_state_type *kernel = kernel_running_state();
    if (kernel == nullptr || kernel->current == nullptr) {
        return true;
    }
    return memory_owned(*kernel, kernel->current->process, address, bytes);
}

} // namespace

constinit user_call_type user_call;

bool user_read_asking(void *destination, u32 address, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    return user_range_plausible(address, bytes) && user_range_asked(address, bytes) &&
           hosted_user_copy(destination, user_pointer(address), bytes);
}

bool user_write_asking(u32 address, const void *source, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    return user_range_plausible(address, bytes) && user_range_asked(address, bytes) &&
           hosted_user_copy(user_pointer(address), source, bytes);
}

namespace
{

// Reads the string a byte at a time from `index` on through `count` bytes:
// true when that ends it, with `done` set to whether it holds.
bool user_string_bytes(u32 address, size_t index, size_t count, std::string *string, bool *done)
{
    for (size_t end = index + count; index < end; index++) {
        char character;
        if (!user_read(&character, static_cast<u32>(address + index), 1)) {
            *done = false;
            return true;
        }
        if (character == '\0') {
            *done = true;
            return true;
        }
        string->push_back(character);
    }
    return false;
}

} // namespace

// A piece at a time, none beyond its page. A piece that cannot be read whole
// is read a byte at a time, so that a string may end just before memory that
// the caller cannot reach.
bool user_string(u32 address, size_t limit, std::string *string)
{
    constexpr size_t PIECE = 256;
    string->clear();
    for (size_t index = 0; index < limit;) {
        u32 at = static_cast<u32>(address + index);
        size_t count = std::min({PIECE, limit - index, ORVEX_PAGE_SIZE - at % ORVEX_PAGE_SIZE});
        char piece[PIECE];
        if (!user_read(piece, at, count)) {
            bool done = false;
            if (user_string_bytes(address, index, count, string, &done)) {
                return done;
            }
        } else if (const void *end = std::memchr(piece, 0, count); end != nullptr) {
            string->append(piece, static_cast<size_t>(static_cast<const char *>(end) - piece));
            return true;
        } else {
            string->append(piece, count);
        }
        index += count;
    }
    return false;
}

} // namespace hosted
