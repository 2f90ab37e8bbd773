// A program that runs for ever without a kernel call after its first few.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int)
{
    system_thread_name_set("spinning");
    system_call_debug_print_simple("spinning without kernel calls");
    volatile unsigned rounds = 0;
    for (;;) {
        rounds = rounds + 1;
    }
}
