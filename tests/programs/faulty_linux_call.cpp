// Makes a Linux system call with the 32-bit syscall instruction: a write of
// a line to the host's standard output, which must never get there.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

const char line[] = "a Linux write from the program reached the host\n";

} // namespace

int main(int, int)
{
    system_call_debug_print_simple("about to make a Linux write");
    constexpr u32 LINUX_WRITE = 4;
    u32 result = LINUX_WRITE;
    // As the vDSO makes it: the second argument in ebp, as the instruction
    // takes ecx for its own, and on the stack what Linux returns through,
    // the vDSO's saved ebp, edx and ecx and the address to go on at.
    asm volatile("pushl $1f\n\tpushl %%ecx\n\tpushl %%edx\n\tpushl %%ebp\n\t"
                 "movl %%ecx, %%ebp\n\tsyscall\n1:"
                 : "+a"(result)
                 : "b"(1), "c"(line), "d"(sizeof line - 1)
                 : "memory");
    system_call_debug_print_simple("the Linux write came back");
    return 0;
}
