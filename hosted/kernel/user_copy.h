// Reading and writing a program's memory: a bad address fails the call, it
// does not bring the kernel down.
#pragma once

#include "memory.h"

#include <cstddef>
#include <string>

namespace hosted
{

// A handler's copies ask whose memory they touch once for the whole call,
// between user_call_begin and user_call_end, where a caller that owns every
// address (memory_owns_all) is asked no more; elsewhere every copy asks.
// Inline, as every call passes them.
enum class user_asking_type {
    EACH,  // every copy asks
    ONCE,  // the call under way has not asked yet
    NEVER, // the call under way is for a caller that owns every address
};
struct user_call_type {
    user_asking_type asking = user_asking_type::EACH;
    const kernel_state_type *kernel = nullptr; // whose call it is, while one is under way
    // The calling thread's region below its stack pointer at the call, which
    // the kernel's frames of the call take; empty between calls.
    uintptr_t kernel_low = 0;
    uintptr_t kernel_high = 0;
};
extern user_call_type user_call;
inline void user_call_begin(const kernel_state_type &kernel, const thread_type *thread)
{
    user_call.asking = user_asking_type::ONCE;
    user_call.kernel = &kernel;
    const stack_region_type *region = thread->region;
    uintptr_t stack = thread->call_stack;
    bool held = region != nullptr && stack > reinterpret_cast<uintptr_t>(region->base) &&
                stack <= reinterpret_cast<uintptr_t>(region->top);
    user_call.kernel_low = held ? reinterpret_cast<uintptr_t>(region->base) : 0;
    user_call.kernel_high = held ? stack : 0;
}
inline void user_call_end()
{
    user_call.asking = user_asking_type::EACH;
    user_call.kernel_low = 0;
    user_call.kernel_high = 0;
}
// The guarded copy: false when it faulted. Its arguments come in
// registers, as every copy passes it.
extern "C" [[gnu::regparm(3)]] bool hosted_user_copy(void *destination, const void *source,
                                                     size_t bytes);
// The first page is never a program's, a range may not wrap, and the
// caller's stack below its stack pointer at the call is the kernel's: a
// program that names a dead local there would have the kernel write over its
// own live frames.
inline bool user_range_plausible(u32 address, size_t bytes)
{
    return address >= ORVEX_PAGE_SIZE && address + bytes >= address &&
           (address >= user_call.kernel_high || address + bytes <= user_call.kernel_low);
}
inline void *user_pointer(u32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}
// Reads a NUL-terminated string of at most `limit` bytes.
bool user_string(u32 address, size_t limit, std::string *string);

// The call under way asks for the first time whether its caller owns every
// address, and asks no more whatever the answer.
inline bool user_call_owns_all()
{
    const thread_type *caller = user_call.kernel->current;
    bool all = caller == nullptr || memory_owns_all(*user_call.kernel, caller->process);
    user_call.asking = all ? user_asking_type::NEVER : user_asking_type::EACH;
    return all;
}
// Whether a copy need not ask whose memory it touches.
inline bool user_call_unasked()
{
    return user_call.asking == user_asking_type::NEVER ||
           (user_call.asking == user_asking_type::ONCE && user_call_owns_all());
}
// The copies that ask.
bool user_read_asking(void *destination, u32 address, size_t bytes);
bool user_write_asking(u32 address, const void *source, size_t bytes);
// Inline, so that a copy for a caller that owns every address is the range's
// check and the copy.
inline bool user_read(void *destination, u32 address, size_t bytes)
{
    if (!user_call_unasked()) {
        return user_read_asking(destination, address, bytes);
    }
    return bytes == 0 || (user_range_plausible(address, bytes) &&
                          hosted_user_copy(destination, user_pointer(address), bytes));
}
inline bool user_write(u32 address, const void *source, size_t bytes)
{
    if (!user_call_unasked()) {
        return user_write_asking(address, source, bytes);
    }
    return bytes == 0 || (user_range_plausible(address, bytes) &&
                          hosted_user_copy(user_pointer(address), source, bytes));
}

// A fault of the guarded copy: the copy fails, by the fix-up of the part that
// faulted, and true is returned; anything else is left as it is.
bool user_copy_fixed_up(void *context);

} // namespace hosted
