// The exact orvex images: static ELF32 executables for the 80386, run as they
// are. Their segments lie at their link addresses inside one window of the
// host's address space that the kernel keeps for images; every image links
// at the same base, so each process keeps its segments in a memory file of
// its own, mapped into the window while one of its threads runs. Their
// kernel calls are far calls through call gates, which fault on Linux: the
// fault handler decodes each one and enters the kernel on the thread's own
// stack, as the hosted gate does.
#pragma once

#include <orvex/types.h>

#include <string>
#include <vector>

namespace hosted
{

// The range an image's segments may use.
constexpr u32 EXACT_IMAGE_LOW = 0x08000000;
constexpr u32 EXACT_IMAGE_HIGH = 0x10000000;

struct exact_image_type;

// Keeps the window from the host's other mappings (memory the kernel hands
// out among them), as far as nothing holds a part of it already.
void exact_image_window_reserve();

// Why `bytes` are no executable that exact_image_load takes, or empty.
std::string exact_image_problem(const std::vector<char> &bytes);
// A private copy of the executable in `bytes`, or null with the reason in
// `error`. Nothing of it is mapped until exact_image_enter.
exact_image_type *exact_image_load(const std::vector<char> &bytes, std::string *error);
void exact_image_close(exact_image_type *image);
// Puts `image`'s segments in place, taking out any image that overlaps it;
// nothing happens while it is in place already.
void exact_image_enter(exact_image_type *image);
u32 exact_image_entry(const exact_image_type *image);
// The pages [low, high) that its segments cover.
void exact_image_span(const exact_image_type *image, u32 *low, u32 *high);
// Whether [address, address + bytes) lies in one executable segment.
bool exact_image_code_contains(const exact_image_type *image, u32 address, u32 bytes);
// Writes over code in the process's copy of the image, not in its file.
void exact_image_code_write(exact_image_type *image, u32 address, const u8 *bytes, u32 count);
// The process's code at [address, address + count), a debugger's breakpoints
// read as the bytes they stand on, so that a site is what the program has
// there; the range must lie in one executable segment.
void exact_image_code_read(const exact_image_type *image, u32 address, u8 *bytes, u32 count);

// Where the first thread of a process of an exact image starts: it leaves
// the kernel's frames behind and jumps to the image's entry, as on orvex,
// with no arguments and no return address.
extern "C" void exact_image_start();

} // namespace hosted
