// A program that makes kernel calls for ever, each returning at once.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int)
{
    system_thread_name_set("looping");
    for (;;) {
        system_sleep(0);
    }
}
