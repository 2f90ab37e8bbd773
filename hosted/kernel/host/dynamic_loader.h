// The dynamic loader: private copies of shared objects, their symbols, and
// where their segments lie once loaded.
#pragma once

#include <orvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hosted
{

// A copy of a shared object, loaded from a memory file of its own, so the
// loader sees a new object every time; the file stays open while it is
// loaded, so no two copies share a name.
struct loaded_object_type {
    void *handle;
    int descriptor;
};
// Loads a copy of the shared object in `bytes`; false with the reason in
// `error`, as the loader gives it but for the copy's name.
bool dynamic_loader_open(const std::vector<char> &bytes, loaded_object_type *object,
                         std::string *error);
void dynamic_loader_close(const loaded_object_type &object);
// The address of `name` in the object, or null.
void *dynamic_loader_symbol(void *handle, const char *name);

// A segment of a loaded object as its program header has it, at its
// address: the type (PT_LOAD, PT_GNU_RELRO, ...) and permission flags.
struct loaded_segment_type {
    uintptr_t start;
    uintptr_t end;
    u32 type;
    u32 flags;
};
// Where the object was loaded and its segments; false when the loader cannot
// say.
bool dynamic_loader_segments(void *handle, uintptr_t *base,
                             std::vector<loaded_segment_type> *segments);

} // namespace hosted
