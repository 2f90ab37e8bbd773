// Kernel call numbers. A call is a far call through the gate whose selector is
// its number times 8.
#pragma once

#include <orvex/types.h>

// X(name, number, arguments): the one list of calls, read by the enumeration,
// the hosted kernel's dispatch and its trace.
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

// The largest number of argument words any call takes.
constexpr u32 SYSTEM_CALL_ARGUMENTS_MAX = 5;
