// Two threads that each add one to a shared count, reading it and writing it
// back around a kernel call: where a switch falls between the read and the
// write, an addition is lost. The main thread checks the count once both are
// done and says what it found in TAP lines, which the runner reads.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

volatile u32 count;

void count_add()
{
    u32 seen = count;
    system_thread_name_set("adding");
    count = seen + 1;
}

} // namespace

int main(int, int)
{
    system_thread_name_set("checking");
    system_call_debug_print_simple("1..1");
    for (int adder = 0; adder < 2; adder++) {
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            count_add();
            return 0;
        }
    }
    // Neither adder waits, so both are done long before this wakes.
    system_sleep(1000);
    system_call_debug_print_simple(count == 2 ? "ok 1 - both additions were counted"
                                              : "not ok 1 - an addition was lost");
    return 0;
}
