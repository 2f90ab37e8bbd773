// Process and thread services: names, sleeping, fork-like thread creation and
// ending the calling thread.
#pragma once

#include <orvex/types.h>

enum : return_type {
    SYSTEM_RETURN_SUCCESS = 0,
    SYSTEM_RETURN_THREAD_NEW = 1,
    SYSTEM_RETURN_THREAD_OLD = 2,
    SYSTEM_RETURN_THREAD_CREATE_FAILED = 3,
};

// Holds the calling thread for ever.
[[noreturn]] void system_shutdown();
return_type system_sleep(u32 time);
// Sleeps time / 1000 + 1 milliseconds, so that any wait is at least as long as asked.
return_type system_sleep_microseconds(u32 time);
return_type system_thread_name_set(const char *name);
return_type system_process_name_set(const char *name);
return_type system_cluster_name_set(const char *name);
// Returns twice: SYSTEM_RETURN_THREAD_NEW in the new thread, which runs on with
// a copy of the caller's stack, and SYSTEM_RETURN_THREAD_OLD in the caller.
return_type system_thread_create();
return_type system_execute(const char *program);
[[noreturn]] void system_exit();
