// A program that faults on purpose, after a line on the console: a write
// through a null pointer, which UBSan traps where it is built in and the
// hardware catches where it is not.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int)
{
    system_thread_name_set("faulting");
    system_call_debug_print_simple("about to write through a null pointer");
    int *volatile pointer = nullptr;
    *pointer = 1;
    return 0;
}
