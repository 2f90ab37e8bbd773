// Results of kernel calls. They never reach a library's caller: each library
// translates them into codes of its own.
#pragma once

#include <orvex/types.h>

// X(name, value): the one list, read by the enumeration and the hosted
// kernel's trace.
#define ORVEX_RETURN_LIST(X)                                                                       \
    X(SUCCESS, 0)                                                                                  \
    X(NOT_IMPLEMENTED, 1)                                                                          \
    X(OUT_OF_MEMORY, 2)                                                                            \
    X(ACCESS_DENIED, 3)                                                                            \
    X(THREAD_NEW, 6)                                                                               \
    X(THREAD_OLD, 7)                                                                               \
    X(MAILBOX_UNAVAILABLE, 10)                                                                     \
    X(MAILBOX_FULL, 11)                                                                            \
    X(MAILBOX_MESSAGE_TOO_LARGE, 12)                                                               \
    X(MAILBOX_EMPTY, 13)                                                                           \
    X(PROTOCOL_UNAVAILABLE, 14)                                                                    \
    X(TOO_MANY_SERVICES, 15)                                                                       \
    X(INVALID_ARGUMENT, 17)

enum : s32 {
#define ORVEX_RETURN_ENUMERATOR(name, value) ORVEX_RETURN_##name = value,
    ORVEX_RETURN_LIST(ORVEX_RETURN_ENUMERATOR)
#undef ORVEX_RETURN_ENUMERATOR
};
