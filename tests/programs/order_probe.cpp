// An ordering fault to be found: a writer fills a record in two halves with
// a kernel call between them, and a reader checks it once, partway through
// its own work. Only a writer switched out right after that call, for a
// reader that then reaches its check first, shows the record half written.
// The reader says what it found in TAP lines.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

// Each thread's kernel calls before its part: the writer's before its first
// half, the reader's before its check.
constexpr int WRITER_STEPS = 6;
constexpr int READER_STEPS = 6;

volatile u32 first_half;
volatile u32 second_half;

void steps(const char *name, int count)
{
    for (int step = 0; step < count; step++) {
        system_call_thread_name_set(name);
    }
}

void write()
{
    steps("writer", WRITER_STEPS);
    first_half = 1;
    system_call_thread_name_set("writer");
    second_half = 1;
}

} // namespace

int main(int, int)
{
    system_thread_name_set("reader");
    system_call_debug_print_simple("1..1");
    if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
        write();
        return 0;
    }
    steps("reader", READER_STEPS);
    system_call_debug_print_simple(first_half == second_half
                                       ? "ok 1 - the record was whole or not begun"
                                       : "not ok 1 - the record was half written");
    return 0;
}
