// Program memory as the kernel sees it, and program faults. The kernel reads
// and writes a program's memory through user_read and user_write, which turn
// a fault at a bad address into a failed call; any other fault in a program
// ends the run with a report of where it happened.
#include "exact_image.h"
#include "kernel_internal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <setjmp.h>
#include <unistd.h>

namespace hosted
{

namespace
{

// Set while the kernel copies from or to program memory, so that a fault
// there fails the copy instead of ending the host process.
sigjmp_buf *volatile user_copy_jump;

void fault_catch(int signal_number, siginfo_t *information, void *context)
{
    if (user_copy_jump != nullptr) {
        siglongjmp(*user_copy_jump, 1);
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

// Copies with a fault turned into a false result. The fences keep the
// compiler from moving the copy out from under the guard.
bool user_copy(void *destination, const void *source, size_t bytes)
{
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        user_copy_jump = nullptr;
        return false;
    }
    user_copy_jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(destination, source, bytes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    user_copy_jump = nullptr;
    return true;
}

// The first page is never a program's, and a range may not wrap.
bool user_range_plausible(u32 address, size_t bytes)
{
    return address >= ORVEX_PAGE_SIZE && address + bytes >= address;
}

// Memory of the calling process's own; see memory.cpp.
bool user_range_owned(u32 address, size_t bytes)
{
    const kernel_state_type *kernel = kernel_running_state();
    if (kernel == nullptr || kernel->current == nullptr) {
        return true;
    }
    return memory_owned(*kernel, kernel->current->process, address, bytes);
}

void *user_pointer(u32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

} // namespace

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

bool user_string(u32 address, size_t limit, std::string *string)
{
    string->clear();
    for (size_t index = 0; index < limit; index++) {
        char character;
        if (!user_read(&character, address + index, 1)) {
            return false;
        }
        if (character == '\0') {
            return true;
        }
        string->push_back(character);
    }
    return false;
}

} // namespace hosted
