// A program whose threads return from main one after another, while others
// still run: the first with -1, two created ones with 0.
#include <system/system.h>
#include <system/system_calls.h>

// Private to each process: two processes of this image each count from zero.
static int starts;

int main(int, int)
{
    starts++;
    system_call_debug_print_simple(starts == 1 ? "globals fresh" : "globals shared");
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        system_call_debug_print_simple("first child returns 0");
        return 0;
    }
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        system_sleep(100);
        system_call_debug_print_simple("second child runs on after the first thread ended");
        return 0;
    }
    system_sleep(10);
    system_call_debug_print_simple("first thread returns -1");
    return -1;
}
