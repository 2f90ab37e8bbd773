// Overruns a local array upward by 16 KiB, past the top of its stack, after
// a line on the console.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int)
{
    system_thread_name_set("overrunning");
    system_call_debug_print_simple("about to overrun a local array by 16 KiB");
    volatile u8 local[16];
    volatile u8 *at = local;
    asm volatile("" : "+r"(at));
    for (u32 index = 0; index < (16u << 10); index++) {
        at[index] = 0xA5;
    }
    return 0;
}
