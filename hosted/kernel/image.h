// Program images, each process's a private copy: a hosted image (a shared
// object) through the dynamic loader, an exact image (a static executable)
// through exact_image.h; and images kept loaded from one kernel to the next.
#pragma once

#include "records.h"

#include <string>
#include <vector>

namespace hosted
{

struct exact_image_type;

typedef u32 (*gate_type)(u32, const u32 *, u32);

// Loads a private copy of the image at `path`, or null with the reason in
// `error`; `startup` is where its first thread starts.
image_type *image_load(const std::string &path, void (**startup)(), std::string *error);
// Points a hosted image's calls at `gate`; an exact image makes far calls.
void image_gate_bind(image_type *image, gate_type gate);
// Puts a process's image in place before one of its threads runs (null: a
// peer, which has none).
void image_enter(image_type *image);
void image_close(image_type *image);
// The address ranges that a loaded image occupies.
std::vector<memory_range_type> image_ranges(image_type *image);
void *image_handle(image_type *image); // the dynamic loader's
// The exact image of a loaded image, or null for a hosted one.
exact_image_type *image_exact(image_type *image);

// The bytes of a loaded hosted image that its program may change: its
// writable segments, less what the loader makes read-only after relocation
// and the coverage counters; false when the loader cannot say.
bool image_writable_find(image_type *image, const std::string &path,
                         std::vector<memory_range_type> *writable);
// The bytes of `ranges`, one after another, and their restore.
std::vector<u8> image_bytes_save(const std::vector<memory_range_type> &ranges);
void image_bytes_restore(const std::vector<memory_range_type> &ranges,
                         const std::vector<u8> &bytes);

// Images kept loaded between kernels. A kept copy of `path`
// that no process holds, restored as first loaded, or else a new load, which
// with `keep` is made ready to be kept.
image_type *image_take(const std::string &path, bool keep, void (**startup)(), std::string *error);
// Closes a taken image, or with `keep` leaves it for a later image_take.
void image_give_back(image_type *image, bool keep);

} // namespace hosted
