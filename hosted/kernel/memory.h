// Which process owns an address: an image its image, the stack regions of its
// families and its pages; a host peer all host memory but those of images.
#pragma once

#include "state.h"

#include <cstddef>
#include <cstdint>

namespace hosted
{

// Counts again whether any process runs an image, and the span of their
// images, once processes have come or gone since the last count. A process's
// image is in place before any call is made, so both change only with their
// number. Inline, as every call's first copy asks it.
void memory_images_count(const kernel_state_type &kernel);
inline void memory_images_counted(const kernel_state_type &kernel)
{
    if (kernel.image_processes_seen != kernel.process_storage.size()) {
        memory_images_count(kernel);
    }
}
// Whether every address that `process` can name is its own to pass: so while
// pointer ownership is off, or for a peer while no process runs an image.
// Inline, as every call's first copy asks it.
inline bool memory_owns_all(const kernel_state_type &kernel, const process_type *process)
{
    if (!kernel.options.pointer_ownership) {
        return true;
    }
    if (process->image != nullptr) {
        return false;
    }
    memory_images_counted(kernel);
    return !kernel.image_processes;
}
// The same for [start, end) elsewhere than on the calling thread's stack.
bool memory_owned_elsewhere(const kernel_state_type &kernel, const process_type *process,
                            uintptr_t start, uintptr_t end);
// Whether [address, address + bytes) lies in memory that `process` owns.
// Inline, as most pointers in calls are to the caller's own stack, which is
// asked first.
inline bool memory_owned(const kernel_state_type &kernel, const process_type *process, u32 address,
                         size_t bytes)
{
    if (process == nullptr || bytes == 0 || memory_owns_all(kernel, process)) {
        return true;
    }
    uintptr_t start = address;
    uintptr_t end = start + bytes;
    const thread_type *caller = kernel.current;
    if (caller != nullptr && caller->process == process && caller->region != nullptr &&
        start >= reinterpret_cast<uintptr_t>(caller->region->base) &&
        end <= reinterpret_cast<uintptr_t>(caller->region->top)) {
        return true;
    }
    return memory_owned_elsewhere(kernel, process, start, end);
}

} // namespace hosted
