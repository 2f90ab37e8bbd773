// Calls every kernel-call wrapper once, each from a function of its own and
// with distinct constant arguments, so that a test can read from the image's
// disassembly how each wrapper pushes its words and which gate it calls.
#include <system/system_calls.h>

// Nothing in the program calls the probes, so "used" keeps them in the image and "noinline" keeps
// each body separate; C linkage leaves the names unmangled, so they can be looked up as written
// here.
#define PROBE extern "C" __attribute__((used, noinline))

// Gives a pointer parameter a recognisable constant, so 0x11111111 marks the first argument
// whether it is a pointer or a plain word. No object lives there, so the result must not be
// dereferenced.
template <typename type> static type *at(u32 address)
{
    // Widening to uintptr_t first makes the integer as wide as a pointer before the cast, also
    // where pointers are 64 bits.
    return reinterpret_cast<type *>(static_cast<uintptr_t>(address));
}

PROBE void probe_init()
{
    system_call_init();
}

PROBE void probe_coreview_entry_read()
{
    system_call_coreview_entry_read(at<void>(0x11111111));
}

PROBE void probe_mailbox_create()
{
    system_call_mailbox_create(at<mailbox_id_type>(0x11111111), 0x22222222);
}

PROBE void probe_mailbox_destroy()
{
    system_call_mailbox_destroy(0x11111111);
}

PROBE void probe_mailbox_send()
{
    system_call_mailbox_send(0x11111111, at<message_parameter_type>(0x22222222));
}

PROBE void probe_mailbox_receive()
{
    system_call_mailbox_receive(0x11111111, at<message_parameter_type>(0x22222222));
}

PROBE void probe_service_create()
{
    system_call_service_create(at<const char>(0x11111111), at<mailbox_id_type>(0x22222222),
                               at<tag_type>(0x33333333));
}

PROBE void probe_service_get()
{
    system_call_service_get(at<const char>(0x11111111), at<service_parameter_type>(0x22222222),
                            at<tag_type>(0x33333333));
}

PROBE void probe_memory_allocate()
{
    // The type argument is itself a pointer, so this passes a void **.
    system_call_memory_allocate(at<void *>(0x11111111), 0x22222222);
}

PROBE void probe_memory_deallocate()
{
    system_call_memory_deallocate(at<void *>(0x11111111));
}

PROBE void probe_debug_print_simple()
{
    system_call_debug_print_simple(at<const char>(0x11111111));
}

PROBE void probe_process_name_set()
{
    system_call_process_name_set(at<const char>(0x11111111));
}

PROBE void probe_process_parent_unblock()
{
    system_call_process_parent_unblock();
}

PROBE void probe_thread_create()
{
    system_call_thread_create();
}

PROBE void probe_thread_control()
{
    system_call_thread_control(0x11111111, 0x22222222, 0x33333333);
}

PROBE void probe_thread_name_set()
{
    system_call_thread_name_set(at<const char>(0x11111111));
}

int main(int, int)
{
    // The probes stay uncalled because their addresses are made up.
    return 0;
}
