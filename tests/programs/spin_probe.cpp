// A program that runs for ever without a kernel call after its first few.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int)
{
    system_thread_name_set("spinning");
    volatile unsigned rounds = 0;
    for (;;) {
        rounds = rounds + 1;
    }
}
