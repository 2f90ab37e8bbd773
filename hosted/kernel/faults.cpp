// Program memory as the kernel sees it, and program faults. The kernel reads
// and writes a program's memory through user_read and user_write, which turn
// a fault at a bad address into a failed call; any other fault in a program
// ends the run with a report of where it happened.
#include "exact_image.h"
#include "kernel_internal.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

// The one routine that copies from or to program memory. A fault inside it
// comes back from the signal as a failed copy: the handler moves the program
// counter to its fix-up, which answers false. Short copies go four words at
// a time, then a word and then a byte at a time, long ones by the byte string instruction,
// which is slow to start and fast once going.
extern "C" bool hosted_user_copy(void *destination, const void *source, size_t bytes);
extern "C" const char hosted_user_copy_start[], hosted_user_copy_end[], hosted_user_copy_fixup[];

asm(R"(
    .text
    .p2align 4
    .hidden hosted_user_copy, hosted_user_copy_start, hosted_user_copy_end
    .hidden hosted_user_copy_fixup
    .globl hosted_user_copy
    .type hosted_user_copy, @function
hosted_user_copy:
    push %esi
    push %edi
    mov 12(%esp), %edi
    mov 16(%esp), %esi
    mov 20(%esp), %ecx
hosted_user_copy_start:
    cmp $256, %ecx
    jae 3f
5:  cmp $16, %ecx
    jb 1f
    mov (%esi), %eax
    mov 4(%esi), %edx
    mov %eax, (%edi)
    mov %edx, 4(%edi)
    mov 8(%esi), %eax
    mov 12(%esi), %edx
    mov %eax, 8(%edi)
    mov %edx, 12(%edi)
    add $16, %esi
    add $16, %edi
    sub $16, %ecx
    jmp 5b
1:  cmp $4, %ecx
    jb 2f
    mov (%esi), %eax
    mov %eax, (%edi)
    add $4, %esi
    add $4, %edi
    sub $4, %ecx
    jmp 1b
2:  test %ecx, %ecx
    jz 4f
    movb (%esi), %al
    movb %al, (%edi)
    inc %esi
    inc %edi
    dec %ecx
    jmp 2b
3:  rep movsb
4:
hosted_user_copy_end:
    mov $1, %eax
    pop %edi
    pop %esi
    ret
hosted_user_copy_fixup:
    xor %eax, %eax
    pop %edi
    pop %esi
    ret
    .size hosted_user_copy, .-hosted_user_copy
)");

namespace hosted
{

namespace
{

// A fault of the copy routine: the copy fails.
bool user_copy_fixed_up(void *context)
{
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    uintptr_t pc = static_cast<uintptr_t>(registers[REG_EIP]);
    if (pc < reinterpret_cast<uintptr_t>(hosted_user_copy_start) ||
        pc >= reinterpret_cast<uintptr_t>(hosted_user_copy_end)) {
        return false;
    }
    registers[REG_EIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(hosted_user_copy_fixup));
    return true;
}

void fault_catch(int signal_number, siginfo_t *information, void *context)
{
    if ((signal_number == SIGSEGV || signal_number == SIGBUS) && user_copy_fixed_up(context)) {
        return;
    }
    if (far_call_trap(signal_number, context)) {
        return;
    }
    fault_report(signal_number, information, context);
}

} // namespace

void faults_catch()
{
    static u8 alternate_stack[64 << 10];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof(alternate_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction action {
    };
    action.sa_sigaction = fault_catch;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS}) {
        sigaction(signal_number, &action, nullptr);
    }
}

namespace
{

bool user_copy(void *destination, const void *source, size_t bytes)
{
    return hosted_user_copy(destination, source, bytes);
}

// The first page is never a program's, and a range may not wrap.
bool user_range_plausible(u32 address, size_t bytes)
{
    return address >= ORVEX_PAGE_SIZE && address + bytes >= address;
}

// Memory of the calling process's own; see memory.cpp. Out of line, so that
// a copy that need not ask stays short.
[[gnu::noinline]] bool user_range_asked(u32 address, size_t bytes)
{
    const kernel_state_type *kernel = kernel_running_state();
    if (kernel == nullptr || kernel->current == nullptr) {
        return true;
    }
    return memory_owned(*kernel, kernel->current->process, address, bytes);
}

// The call under way asks for the first time, for the thread that runs.
bool user_call_owns_all()
{
    const thread_type *caller = user_call.kernel->current;
    bool all = caller == nullptr || memory_owns_all(*user_call.kernel, caller->process);
    user_call.asking = all ? user_asking_type::NEVER : user_asking_type::EACH;
    return all;
}

bool user_range_owned(u32 address, size_t bytes)
{
    if (user_call.asking == user_asking_type::NEVER ||
        (user_call.asking == user_asking_type::ONCE && user_call_owns_all())) {
        return true;
    }
    return user_range_asked(address, bytes);
}

void *user_pointer(u32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

} // namespace

constinit user_call_type user_call;

bool user_read(void *destination, u32 address, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    return user_range_plausible(address, bytes) && user_range_owned(address, bytes) &&
           user_copy(destination, user_pointer(address), bytes);
}

bool user_write(u32 address, const void *source, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    return user_range_plausible(address, bytes) && user_range_owned(address, bytes) &&
           user_copy(user_pointer(address), source, bytes);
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
