// Loading program images. Each process gets a private copy of its image, so
// its globals are its own. A hosted image (a shared object) is copied into a
// fresh in-memory file, which the dynamic loader sees as a new object every
// time; an exact image (a static executable) gets its segments' own memory
// file, mapped at their link addresses while the process runs.
#include "image.h"

#include "exact_image.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <link.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace hosted
{

struct image_type {
    void *handle;
    int descriptor;
    exact_image_type *exact;
};

namespace
{

bool file_read(const std::string &path, std::vector<char> *bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// A shared object for the dynamic loader; anything else is for the exact
// loader, which says what is wrong with it.
bool hosted_image(const std::vector<char> &bytes)
{
    return bytes.size() >= sizeof(Elf32_Ehdr) && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0 &&
           reinterpret_cast<const Elf32_Ehdr *>(bytes.data())->e_type == ET_DYN;
}

} // namespace

image_type *image_load(const std::string &path, void (**startup)(), std::string *error)
{
    static std::map<std::string, std::vector<char>> cache;
    auto cached = cache.find(path);
    if (cached == cache.end()) {
        std::vector<char> bytes;
        if (!file_read(path, &bytes)) {
            *error = "no such image";
            return nullptr;
        }
        cached = cache.emplace(path, std::move(bytes)).first;
    }
    const std::vector<char> &bytes = cached->second;
    if (!hosted_image(bytes)) {
        exact_image_type *exact = exact_image_load(bytes, error);
        if (exact == nullptr) {
            return nullptr;
        }
        *startup = exact_image_start;
        return new image_type{nullptr, -1, exact};
    }
    int descriptor = memfd_create("orvex-image", MFD_CLOEXEC);
    if (descriptor < 0) {
        *error = "memfd_create failed";
        return nullptr;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count <= 0) {
            close(descriptor);
            *error = "cannot copy the image";
            return nullptr;
        }
        written += static_cast<size_t>(count);
    }
    // The loader knows an object by its name too: the descriptor stays open
    // while the image is loaded, so no two loaded images share a name. A
    // debugger opens the name in its own process, where /proc/self is not
    // this one.
    std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor);
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        close(descriptor);
        // The loader names the copy; the caller names the file it was given.
        *error = dlerror();
        if (error->rfind(name + ": ", 0) == 0) {
            error->erase(0, name.size() + 2);
        }
        return nullptr;
    }
    image_type *image = new image_type{handle, descriptor, nullptr};
    *startup = reinterpret_cast<void (*)()>(dlsym(handle, "startup"));
    if (*startup == nullptr || dlsym(handle, "orvex_hosted_gate") == nullptr) {
        *error = "the image lacks startup or orvex_hosted_gate";
        image_close(image);
        return nullptr;
    }
    return image;
}

void image_gate_bind(image_type *image, gate_type gate)
{
    if (image->exact != nullptr) {
        return; // its calls are far calls
    }
    void *handle = image->handle;
    *static_cast<gate_type *>(dlsym(handle, "orvex_hosted_gate")) = gate;
}

void image_enter(image_type *image)
{
    if (image != nullptr && image->exact != nullptr) {
        exact_image_enter(image->exact);
    }
}

exact_image_type *image_exact(image_type *image)
{
    return image != nullptr ? image->exact : nullptr;
}

std::vector<memory_range_type> image_ranges(image_type *image)
{
    exact_image_type *exact = image->exact;
    if (exact != nullptr) {
        u32 low = 0, high = 0;
        exact_image_span(exact, &low, &high);
        return {{low, high}};
    }
    struct search_type {
        uintptr_t base;
        std::vector<memory_range_type> ranges;
    } search{};
    link_map *map = nullptr;
    if (dlinfo(image->handle, RTLD_DI_LINKMAP, &map) != 0) {
        return {};
    }
    search.base = map->l_addr;
    dl_iterate_phdr(
        [](dl_phdr_info *information, size_t, void *data) {
            search_type *search = static_cast<search_type *>(data);
            if (information->dlpi_addr != search->base) {
                return 0;
            }
            for (ElfW(Half) index = 0; index < information->dlpi_phnum; index++) {
                const ElfW(Phdr) &header = information->dlpi_phdr[index];
                if (header.p_type == PT_LOAD) {
                    uintptr_t start = search->base + header.p_vaddr;
                    search->ranges.push_back({start, start + header.p_memsz});
                }
            }
            return 1;
        },
        &search);
    return search.ranges;
}

void *image_handle(image_type *image)
{
    return image->handle;
}

void image_close(image_type *image)
{
    image_type *loaded = image;
    if (loaded->exact != nullptr) {
        exact_image_close(loaded->exact);
        delete loaded;
        return;
    }
    dlclose(loaded->handle);
    close(loaded->descriptor);
    delete loaded;
}

} // namespace hosted
