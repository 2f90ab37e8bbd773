// One inline wrapper per kernel call, over the gate primitive of the build.
// Arguments are passed to the gate as the words the kernel reads, in order.
#pragma once

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <system_gate.h>

// Turns an address into the 32-bit word a gate argument holds. The cast goes through uintptr_t
// because a pointer can't be cast straight to a narrower integer, and only the low 32 bits
// survive, so whatever is passed must lie below 4 GiB.
inline u32 system_call_word(const volatile void *pointer)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer));
}

// A call through the gate with exactly the argument words the call list gives it.
template <u32 number, typename... Words> inline return_type system_call(Words... words)
{
    // Checked while compiling. The orvex gate removes the arguments itself, so pushing a word too
    // many or too few would leave the caller's stack pointer off after the call.
    static_assert(system_call_arguments(number) == sizeof...(Words),
                  "the call takes another number of argument words");
    // On the orvex build this picks an overload by word count: 0, 1, 2, 3 and 5 exist, so a call
    // with four words would need a new one.
    return system_gate<number>(static_cast<u32>(words)...);
}

inline return_type system_call_init()
{
    return system_call<SYSTEM_CALL_INIT>();
}

// The record works both ways: the caller sets its coreview_class first, as system_thread_self
// does, and reads the answer from the same record.
inline return_type system_call_coreview_entry_read(void *record)
{
    return system_call<SYSTEM_CALL_COREVIEW_ENTRY_READ>(system_call_word(record));
}

// The new id comes back through `mailbox_id`; the return value only tells whether the call
// succeeded.
inline return_type system_call_mailbox_create(mailbox_id_type *mailbox_id, u32 size)
{
    return system_call<SYSTEM_CALL_MAILBOX_CREATE>(system_call_word(mailbox_id), size, MAILBOX_ANY,
                                                   MAILBOX_ANY, MAILBOX_ANY);
}

inline return_type system_call_mailbox_destroy(mailbox_id_type mailbox_id)
{
    return system_call<SYSTEM_CALL_MAILBOX_DESTROY>(mailbox_id);
}

inline return_type system_call_mailbox_send(mailbox_id_type mailbox_id,
                                            message_parameter_type *message_parameter)
{
    return system_call<SYSTEM_CALL_MAILBOX_SEND>(mailbox_id, system_call_word(message_parameter));
}

// A message too large for the receiver's area gives ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE and
// stays queued, so it can be received again with a larger area.
inline return_type system_call_mailbox_receive(mailbox_id_type mailbox_id,
                                               message_parameter_type *message_parameter)
{
    return system_call<SYSTEM_CALL_MAILBOX_RECEIVE>(mailbox_id,
                                                    system_call_word(message_parameter));
}

inline return_type system_call_service_create(const char *protocol_name,
                                              mailbox_id_type *mailbox_id, tag_type *identification)
{
    return system_call<SYSTEM_CALL_SERVICE_CREATE>(system_call_word(protocol_name),
                                                   system_call_word(mailbox_id),
                                                   system_call_word(identification));
}

inline return_type system_call_service_get(const char *protocol_name,
                                           service_parameter_type *service_parameter,
                                           tag_type *identification)
{
    return system_call<SYSTEM_CALL_SERVICE_GET>(system_call_word(protocol_name),
                                                system_call_word(service_parameter),
                                                system_call_word(identification));
}

// The kernel stores the first page's address in the variable at `pointer`.
inline return_type system_call_memory_allocate(void **pointer, u32 pages)
{
    // `pages` counts pages, not bytes; a byte size must be rounded up first.
    return system_call<SYSTEM_CALL_MEMORY_ALLOCATE>(system_call_word(pointer), pages, 1);
}

// `pointer` is the address of a variable that holds an address from
// system_call_memory_allocate.
inline return_type system_call_memory_deallocate(void **pointer)
{
    return system_call<SYSTEM_CALL_MEMORY_DEALLOCATE>(system_call_word(pointer));
}

inline return_type system_call_debug_print_simple(const char *string)
{
    return system_call<SYSTEM_CALL_DEBUG_PRINT_SIMPLE>(system_call_word(string));
}

inline return_type system_call_process_name_set(const char *name)
{
    return system_call<SYSTEM_CALL_PROCESS_NAME_SET>(system_call_word(name));
}

inline return_type system_call_process_parent_unblock()
{
    return system_call<SYSTEM_CALL_PROCESS_PARENT_UNBLOCK>();
}

// Returns in two threads: ORVEX_RETURN_THREAD_NEW in the new one, ORVEX_RETURN_THREAD_OLD in the
// caller. Other values mean failure.
inline return_type system_call_thread_create()
{
    return system_call<SYSTEM_CALL_THREAD_CREATE>();
}

inline return_type system_call_thread_control(thread_id_type thread_id, u32 control_class,
                                              u32 parameter)
{
    return system_call<SYSTEM_CALL_THREAD_CONTROL>(thread_id, control_class, parameter);
}

inline return_type system_call_thread_name_set(const char *name)
{
    return system_call<SYSTEM_CALL_THREAD_NAME_SET>(system_call_word(name));
}
