// A small program that shows the hosted kernel at work: names, fork-like
// thread creation, sleeping in virtual time, and threads ending on their own.
#include <system/system.h>
#include <system/system_calls.h>

static void say(const char *text)
{
    system_call_debug_print_simple(text);
}

// Each worker is a copy of main's stack: it knows which one it is from the
// local `worker` that main set before creating it.
static void worker_run(int worker)
{
    static const char *const names[] = {"worker one", "worker two"};
    system_thread_name_set(names[worker]);
    for (int round = 0; round < 2; round++) {
        say(worker == 0 ? "worker one: awake, sleeping 300 ms"
                        : "worker two: awake, sleeping 500 ms");
        system_sleep(worker == 0 ? 300 : 500);
    }
    say(worker == 0 ? "worker one: done, ending" : "worker two: done, ending");
}

int main(int, int)
{
    system_process_name_set("demo");
    system_thread_name_set("main");
    say("main: creating two workers");
    for (int worker = 0; worker < 2; worker++) {
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            worker_run(worker);
            return 0;
        }
    }
    say("main: sleeping 2000 ms while the workers run");
    system_sleep(2000);
    say("main: done; returning ends this thread too");
    return 0;
}
