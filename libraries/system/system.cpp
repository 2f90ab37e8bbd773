// The system library: process and thread services as free functions over the
// kernel calls. It keeps no state; the calling thread's id is asked for each
// time it is needed.
#include <system/system.h>
#include <system/system_calls.h>

static thread_id_type system_thread_self()
{
    coreview_self_type self{};
    self.coreview_class = COREVIEW_CLASS_SELF_INFO;
    system_call_coreview_entry_read(&self);
    return self.thread_id;
}

// A thread that must go no further suspends itself. It blocks in the kernel
// rather than spinning, which would stall a uniprocessor.
[[noreturn]] static void system_thread_hold()
{
    for (;;) {
        system_call_thread_control(system_thread_self(), THREAD_SUSPEND, 0);
    }
}

void system_shutdown()
{
    system_thread_hold();
}

return_type system_sleep(u32 time)
{
    system_call_thread_control(system_thread_self(), THREAD_SLEEP, time);
    return SYSTEM_RETURN_SUCCESS;
}

return_type system_sleep_microseconds(u32 time)
{
    return system_sleep(time / 1000 + 1);
}

return_type system_thread_name_set(const char *name)
{
    system_call_thread_name_set(name);
    return SYSTEM_RETURN_SUCCESS;
}

return_type system_process_name_set(const char *name)
{
    system_call_process_name_set(name);
    return SYSTEM_RETURN_SUCCESS;
}

return_type system_cluster_name_set(const char *)
{
    return SYSTEM_RETURN_SUCCESS;
}

return_type system_thread_create()
{
    switch (system_call_thread_create()) {
    case ORVEX_RETURN_THREAD_NEW:
        return SYSTEM_RETURN_THREAD_NEW;
    case ORVEX_RETURN_THREAD_OLD:
        return SYSTEM_RETURN_THREAD_OLD;
    default:
        return SYSTEM_RETURN_THREAD_CREATE_FAILED;
    }
}

return_type system_execute(const char *)
{
    return SYSTEM_RETURN_SUCCESS;
}

void system_exit()
{
    system_call_thread_control(system_thread_self(), THREAD_TERMINATE, 0);
    system_thread_hold();
}
