// The checking of an exact image's file: an ELF32 executable for the 80386,
// static, with loadable segments inside the image range that do not overlap
// and an entry in code.
#pragma once

#include <orvex/types.h>

#include <elf.h>
#include <string>
#include <vector>

namespace hosted
{

// A loadable segment as the file gives it: its program header's index, the
// addresses [address, end) it covers, its bytes in the file and its flags.
struct exact_image_segment_type {
    u32 index;
    u32 address, end;
    u32 offset, file_size;
    u32 flags;
};

// Why `bytes` are no such executable, or empty with its header and loadable
// segments in `header` and `segments`.
std::string exact_image_check(const std::vector<char> &bytes, Elf32_Ehdr *header,
                              std::vector<exact_image_segment_type> *segments);

} // namespace hosted
