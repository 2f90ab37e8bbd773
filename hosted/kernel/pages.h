// The pages handed out to programs: the calls that allocate and free them,
// and their release when a process ends or a snapshot keeps them.
#pragma once

#include "state.h"

#include <string>

namespace hosted
{

// Frees the pages an ended process held, when they are its own.
void memory_process_end(kernel_state_type &kernel, process_type *process);
// Gives back pages that a program freed or lost: unmapped, or while the
// kernel's snapshot holds them, kept out of reach at their address for its
// restore (snapshot.cpp).
void memory_pages_release(kernel_state_type &kernel, const page_allocation_type &allocation);
// Zeroed pages for an allocation, or null: mapped afresh, or taken from those
// that a restore of the kernel's snapshot left over (snapshot.cpp).
void *memory_pages_map(kernel_state_type &kernel, u32 pages);

// The calls, of the shape of handler_type.
outcome_value_type memory_allocate(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type memory_deallocate(kernel_state_type &kernel, thread_type *thread,
                                     const request_type &request, std::string *text);

} // namespace hosted
