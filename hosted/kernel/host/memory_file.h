// Memory files: anonymous files in memory, for private copies of images that
// the dynamic loader opens or that are mapped into place.
#pragma once

#include <cstddef>

namespace hosted
{

// A new memory file of `size` zero bytes, closed on exec; -1 when none can be
// made.
int memory_file_create(const char *name, size_t size);
// Writes `size` bytes from `bytes` at `offset` in the file; false when they
// cannot all be.
bool memory_file_write(int descriptor, const char *bytes, size_t size, size_t offset);

} // namespace hosted
