// A program that asks for a page three times and waits out a refusal of each
// but the second, whose refusal it takes for the end of its work: a fault
// that only a kernel call answering a failure shows. It says in TAP lines
// whether it got all three.
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// Virtual milliseconds between two asks for a page that was refused.
constexpr u32 RETRY_PAUSE = 10;

bool page_get(bool patient)
{
    void *page = nullptr;
    while (system_call_memory_allocate(&page, 1) != ORVEX_RETURN_SUCCESS) {
        if (!patient) {
            return false;
        }
        system_sleep(RETRY_PAUSE);
    }
    return true;
}

} // namespace

int main(int, int)
{
    system_call_debug_print_simple("1..1");
    bool all = page_get(true) && page_get(false) && page_get(true);
    system_call_debug_print_simple(all ? "ok 1 - three pages" : "not ok 1 - a page was refused");
    return 0;
}
