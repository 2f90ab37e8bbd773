// Sets the alignment-check flag and then loads a word from an odd address:
// the program's own fault, which the report must survive to tell.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

u32 words[2];

} // namespace

int main(int, int)
{
    system_call_debug_print_simple("about to load from an odd address");
    constexpr u32 ALIGNMENT_CHECK = 1u << 18;
    const u8 *odd = reinterpret_cast<const u8 *>(words) + 1;
    u32 value;
    asm volatile("pushfl\n\torl %2, (%%esp)\n\tpopfl\n\tmovl (%1), %0"
                 : "=r"(value)
                 : "r"(odd), "i"(ALIGNMENT_CHECK)
                 : "cc", "memory");
    return static_cast<int>(value);
}
