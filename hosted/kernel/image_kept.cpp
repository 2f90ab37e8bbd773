// Program images kept loaded from one kernel to the next.
//
// Loading an image is most of what booting a small system costs, and an image
// built with coverage instrumentation registers its counters with the fuzzer
// once, where they must stay. So a kernel may leave its images behind; a later
// start of the same image takes a copy that no process holds and gets the
// copy's writable bytes back as they were just after it was first loaded,
// which makes it as good as a fresh load. Coverage counters are never
// restored: they are the fuzzer's, which clears them before each input and
// reads them after.
#include "image.h"

#include "host/dynamic_loader.h"
#include "host/elf.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hosted
{

namespace
{

struct kept_image_type {
    std::string path;
    image_type *image; // the loader's
    void (*startup)();
    std::vector<memory_range_type> writable;
    std::vector<u8> bytes; // the writable ranges as first loaded, one after another
    bool taken;
};

// Never destroyed: an instrumented image must outlive the fuzzer's last look
// at its counters, after static destructors have run.
std::vector<std::unique_ptr<kept_image_type>> &kept_images()
{
    static auto *images = new std::vector<std::unique_ptr<kept_image_type>>;
    return *images;
}

constexpr const char *COUNTERS_SECTION = "__sancov_cntrs";

// Where the file puts `section` once loaded at `base`; empty when it has none.
memory_range_type section_range(const std::string &path, uintptr_t base, const char *section)
{
    std::vector<char> bytes;
    Elf32_Shdr found;
    if (!elf_file_read(path, &bytes) || !elf_section_find(bytes, section, &found)) {
        return {0, 0};
    }
    return {base + found.sh_addr, base + found.sh_addr + found.sh_size};
}

// `ranges` without `cut`.
std::vector<memory_range_type> ranges_cut(const std::vector<memory_range_type> &ranges,
                                          memory_range_type cut)
{
    if (cut.start >= cut.end) {
        return ranges;
    }
    std::vector<memory_range_type> left;
    for (const memory_range_type &range : ranges) {
        if (cut.end <= range.start || cut.start >= range.end) {
            left.push_back(range);
            continue;
        }
        if (range.start < cut.start) {
            left.push_back({range.start, cut.start});
        }
        if (cut.end < range.end) {
            left.push_back({cut.end, range.end});
        }
    }
    return left;
}

} // namespace

// The bytes of a loaded image that its program may change: its writable
// segments, less what the loader makes read-only after relocation and the
// coverage counters.
bool image_writable_find(image_type *image, const std::string &path,
                         std::vector<memory_range_type> *writable)
{
    uintptr_t base;
    std::vector<loaded_segment_type> segments;
    if (!dynamic_loader_segments(image_handle(image), &base, &segments)) {
        return false;
    }
    std::vector<memory_range_type> ranges;
    memory_range_type read_only_after_relocation{0, 0};
    for (const loaded_segment_type &segment : segments) {
        if (segment.type == PT_LOAD && (segment.flags & PF_W) != 0) {
            ranges.push_back({segment.start, segment.end});
        } else if (segment.type == PT_GNU_RELRO) {
            read_only_after_relocation = {segment.start, segment.end};
        }
    }
    ranges = ranges_cut(ranges, read_only_after_relocation);
    *writable = ranges_cut(ranges, section_range(path, base, COUNTERS_SECTION));
    return true;
}

std::vector<u8> image_bytes_save(const std::vector<memory_range_type> &ranges)
{
    std::vector<u8> bytes;
    for (const memory_range_type &range : ranges) {
        const u8 *start = reinterpret_cast<const u8 *>(range.start);
        bytes.insert(bytes.end(), start, start + (range.end - range.start));
    }
    return bytes;
}

void image_bytes_restore(const std::vector<memory_range_type> &ranges, const std::vector<u8> &bytes)
{
    const u8 *from = bytes.data();
    for (const memory_range_type &range : ranges) {
        std::memcpy(reinterpret_cast<void *>(range.start), from, range.end - range.start);
        from += range.end - range.start;
    }
}

image_type *image_take(const std::string &path, bool keep, void (**startup)(), std::string *error)
{
    for (auto &kept : kept_images()) {
        if (!kept->taken && kept->path == path) {
            image_bytes_restore(kept->writable, kept->bytes);
            kept->taken = true;
            *startup = kept->startup;
            return kept->image;
        }
    }
    image_type *image = image_load(path, startup, error);
    // An exact image maps its segments afresh from its own memory file each
    // time it is entered; only the dynamic loader's images are kept.
    if (image == nullptr || !keep || image_handle(image) == nullptr) {
        return image;
    }
    auto kept =
        std::make_unique<kept_image_type>(kept_image_type{path, image, *startup, {}, {}, true});
    if (!image_writable_find(image, path, &kept->writable)) {
        image_close(image);
        *error = "cannot find the image's writable bytes";
        return nullptr;
    }
    kept->bytes = image_bytes_save(kept->writable);
    kept_images().push_back(std::move(kept));
    return image;
}

void image_give_back(image_type *image, bool keep)
{
    std::vector<std::unique_ptr<kept_image_type>> &images = kept_images();
    for (auto kept = images.begin(); kept != images.end(); ++kept) {
        if ((*kept)->image != image) {
            continue;
        }
        if (keep) {
            (*kept)->taken = false;
            return;
        }
        images.erase(kept);
        break;
    }
    image_close(image);
}

} // namespace hosted
