// Sets the alignment-check flag, as one stray popf would, and then makes
// kernel calls whose strings and records lie at odd addresses: the kernel's
// copies must not trip over the flag, and the program gets it back.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

char text[] = "-made kernel calls with the alignment-check flag set";

u32 flags_read()
{
    u32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
    return flags;
}

} // namespace

int main(int, int)
{
    constexpr u32 ALIGNMENT_CHECK = 1u << 18;
    asm volatile("pushfl\n\torl %0, (%%esp)\n\tpopfl" : : "i"(ALIGNMENT_CHECK) : "cc");
    system_thread_name_set(text + 1);
    system_call_debug_print_simple(text + 1);
    bool kept = (flags_read() & ALIGNMENT_CHECK) != 0;
    asm volatile("pushfl\n\tandl %0, (%%esp)\n\tpopfl" : : "i"(~ALIGNMENT_CHECK) : "cc");
    system_call_debug_print_simple(kept ? "the flag came back" : "the flag was lost");
    return 0;
}
