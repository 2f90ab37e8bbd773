// The four memory functions the compiler may call even in freestanding code.
// Written bytewise on purpose: the compiler must not turn them back into calls
// of themselves.
#include <orvex/types.h>

extern "C" {

// The attribute turns off the GCC pass that recognises copy and fill loops. The copy runs upwards,
// so overlapping ranges belong to memmove.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *
memcpy(void *destination, const void *source, size_t count)
{
    u8 *to = static_cast<u8 *>(destination);
    const u8 *from = static_cast<const u8 *>(source);
    for (size_t index = 0; index < count; index++) {
        to[index] = from[index];
    }
    return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *
memmove(void *destination, const void *source, size_t count)
{
    u8 *to = static_cast<u8 *>(destination);
    const u8 *from = static_cast<const u8 *>(source);
    // In an overlap each source byte must be read before it is overwritten: moving 4 bytes from
    // offset 0 to offset 2 runs downwards, so bytes 3 and 2 are read before the writes reach them.
    if (to < from) {
        for (size_t index = 0; index < count; index++) {
            to[index] = from[index];
        }
    } else {
        // The index stays one above the byte it moves, since an unsigned index is never below 0.
        for (size_t index = count; index > 0; index--) {
            to[index - 1] = from[index - 1];
        }
    }
    return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memset(void *destination,
                                                                           int value, size_t count)
{
    u8 *to = static_cast<u8 *>(destination);
    for (size_t index = 0; index < count; index++) {
        // Only the low eight bits count: 0x1FF fills with 0xFF.
        to[index] = static_cast<u8>(value);
    }
    return destination;
}

int memcmp(const void *first, const void *second, size_t count)
{
    const u8 *a = static_cast<const u8 *>(first);
    const u8 *b = static_cast<const u8 *>(second);
    for (size_t index = 0; index < count; index++) {
        // Bytes compare unsigned, so 0x80 ranks above 0x7F.
        if (a[index] != b[index]) {
            return a[index] < b[index] ? -1 : 1;
        }
    }
    return 0;
}
}
