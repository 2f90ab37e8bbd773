// Kernel call numbers. A call is a far call through the gate whose selector is
// its number times 8.
#pragma once

#include <orvex/types.h>

// X(name, number, arguments): the one list of calls, read by the enumeration,
// the wrappers' arity checks, the hosted kernel's dispatch and its trace.
#define SYSTEM_CALL_LIST(X)                                                                        \
    X(INIT, 48, 0)                                                                                 \
    X(COREVIEW_ENTRY_READ, 49, 1)                                                                  \
    X(MAILBOX_CREATE, 50, 5)                                                                       \
    X(MAILBOX_DESTROY, 51, 1)                                                                      \
    X(MAILBOX_SEND, 53, 2)                                                                         \
    X(MAILBOX_RECEIVE, 54, 2)                                                                      \
    X(SERVICE_CREATE, 55, 3)                                                                       \
    X(SERVICE_GET, 57, 3)                                                                          \
    X(MEMORY_ALLOCATE, 66, 3)                                                                      \
    X(MEMORY_DEALLOCATE, 67, 1)                                                                    \
    X(DEBUG_PRINT_SIMPLE, 72, 1)                                                                   \
    X(PROCESS_NAME_SET, 74, 1)                                                                     \
    X(PROCESS_PARENT_UNBLOCK, 75, 0)                                                               \
    X(THREAD_CREATE, 76, 0)                                                                        \
    X(THREAD_CONTROL, 77, 3)                                                                       \
    X(THREAD_NAME_SET, 78, 1)

enum : u32 {
#define SYSTEM_CALL_ENUMERATOR(name, number, arguments) SYSTEM_CALL_##name = number,
    SYSTEM_CALL_LIST(SYSTEM_CALL_ENUMERATOR)
#undef SYSTEM_CALL_ENUMERATOR
};

struct system_call_row_type {
    u32 number;
    u32 arguments;
};

// The list as a table, in list order.
constexpr system_call_row_type SYSTEM_CALL_ROWS[] = {
#define SYSTEM_CALL_ROW(name, number, arguments) {number, arguments},
    SYSTEM_CALL_LIST(SYSTEM_CALL_ROW)
#undef SYSTEM_CALL_ROW
};

constexpr u32 SYSTEM_CALL_COUNT = sizeof(SYSTEM_CALL_ROWS) / sizeof(SYSTEM_CALL_ROWS[0]);

// The argument words that call `call` takes; 0 for a number that is no call.
constexpr u32 system_call_arguments(u32 call)
{
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (row.number == call) {
            return row.arguments;
        }
    }
    return 0;
}

constexpr u32 system_call_number_max()
{
    u32 largest = 0;
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        largest = row.number > largest ? row.number : largest;
    }
    return largest;
}

constexpr u32 system_call_arguments_max()
{
    u32 largest = 0;
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        largest = row.arguments > largest ? row.arguments : largest;
    }
    return largest;
}

constexpr u32 SYSTEM_CALL_NUMBER_MAX = system_call_number_max();
// The largest number of argument words any call takes.
constexpr u32 SYSTEM_CALL_ARGUMENTS_MAX = system_call_arguments_max();
