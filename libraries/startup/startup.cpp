// The program's entry point. Every thread that returns from main ends here:
// the first thread when the program gives up, and any thread that a fork-like
// creation made and that has finished its work.
#include <system/system.h>
#include <system/system_calls.h>

int main(int, int);

extern "C" __attribute__((visibility("default"), noreturn)) void startup()
{
    system_call_init();
    main(0, 0);
    system_exit();
}
