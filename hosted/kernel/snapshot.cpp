// Program images kept loaded from one kernel to the next. Loading an image is
// most of what booting a small system costs, and an image built with coverage
// instrumentation registers its counters with the fuzzer once, where they must
// stay. So a kernel may leave its images behind; a later start of the same
// image takes a copy that no process holds and gets the copy's writable bytes
// back as they were just after it was first loaded, which makes it as good as
// a fresh load.
#include "kernel_internal.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <link.h>
#include <memory>
#include <string_view>

namespace hosted
{

namespace
{

struct range_type {
    uintptr_t start;
    uintptr_t end;
};

struct kept_image_type {
    std::string path;
    void *image; // the loader's
    void (*startup)();
    std::vector<range_type> writable;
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

// The coverage counters are the fuzzer's, not the program's: it clears them
// before each input and reads them after, so they are never restored.
constexpr const char *COUNTERS_SECTION = "__sancov_cntrs";

// Where the file puts `section` once loaded at `base`; empty when it has none.
range_type section_range(const std::string &path, uintptr_t base, const char *section)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    Elf32_Ehdr header;
    if (bytes.size() < sizeof header) {
        return {0, 0};
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    auto section_header = [&](u32 index, Elf32_Shdr *out) {
        size_t offset = header.e_shoff + size_t(index) * header.e_shentsize;
        if (offset + sizeof *out > bytes.size()) {
            return false;
        }
        std::memcpy(out, bytes.data() + offset, sizeof *out);
        return true;
    };
    Elf32_Shdr names;
    if (!section_header(header.e_shstrndx, &names)) {
        return {0, 0};
    }
    for (u32 index = 0; index < header.e_shnum; index++) {
        Elf32_Shdr candidate;
        if (!section_header(index, &candidate)) {
            continue;
        }
        size_t name_at = size_t(names.sh_offset) + candidate.sh_name;
        if (name_at >= bytes.size()) {
            continue;
        }
        std::string_view name(bytes.data() + name_at,
                              strnlen(bytes.data() + name_at, bytes.size() - name_at));
        if (name == section) {
            return {base + candidate.sh_addr, base + candidate.sh_addr + candidate.sh_size};
        }
    }
    return {0, 0};
}

// `ranges` without `cut`.
std::vector<range_type> ranges_cut(const std::vector<range_type> &ranges, range_type cut)
{
    if (cut.start >= cut.end) {
        return ranges;
    }
    std::vector<range_type> left;
    for (const range_type &range : ranges) {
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

struct segments_search_type {
    uintptr_t base;
    std::vector<range_type> writable;
    range_type read_only_after_relocation{0, 0};
};

int segments_find(dl_phdr_info *information, size_t, void *data)
{
    segments_search_type *search = static_cast<segments_search_type *>(data);
    if (information->dlpi_addr != search->base) {
        return 0;
    }
    for (u32 index = 0; index < information->dlpi_phnum; index++) {
        const ElfW(Phdr) &segment = information->dlpi_phdr[index];
        range_type range{search->base + segment.p_vaddr,
                         search->base + segment.p_vaddr + segment.p_memsz};
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
            search->writable.push_back(range);
        } else if (segment.p_type == PT_GNU_RELRO) {
            search->read_only_after_relocation = range;
        }
    }
    return 1;
}

// The bytes of a loaded image that its program may change: its writable
// segments, less what the loader makes read-only after relocation and the
// coverage counters.
bool image_writable_find(void *image, const std::string &path, std::vector<range_type> *writable)
{
    link_map *map = nullptr;
    if (dlinfo(image_handle(image), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return false;
    }
    segments_search_type search{map->l_addr, {}};
    if (dl_iterate_phdr(segments_find, &search) == 0) {
        return false;
    }
    std::vector<range_type> ranges = ranges_cut(search.writable, search.read_only_after_relocation);
    *writable = ranges_cut(ranges, section_range(path, map->l_addr, COUNTERS_SECTION));
    return true;
}

void image_restore(const kept_image_type &kept)
{
    const u8 *from = kept.bytes.data();
    for (const range_type &range : kept.writable) {
        std::memcpy(reinterpret_cast<void *>(range.start), from, range.end - range.start);
        from += range.end - range.start;
    }
}

} // namespace

void *image_take(const std::string &path, bool keep, void (**startup)(), std::string *error)
{
    for (auto &kept : kept_images()) {
        if (!kept->taken && kept->path == path) {
            image_restore(*kept);
            kept->taken = true;
            *startup = kept->startup;
            return kept->image;
        }
    }
    void *image = image_load(path, startup, error);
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
    for (const range_type &range : kept->writable) {
        const u8 *start = reinterpret_cast<const u8 *>(range.start);
        kept->bytes.insert(kept->bytes.end(), start, start + (range.end - range.start));
    }
    kept_images().push_back(std::move(kept));
    return image;
}

void image_give_back(void *image, bool keep)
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
