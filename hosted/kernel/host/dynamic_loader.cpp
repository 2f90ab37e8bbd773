// The dynamic loader through dlopen, dlinfo and dl_iterate_phdr.
#include "dynamic_loader.h"

#include "memory_file.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace hosted
{

bool dynamic_loader_open(const std::vector<char> &bytes, loaded_object_type *object,
                         std::string *error)
{
    // Created empty: memory_file_write extends the file as it writes, so no size is needed
    // beforehand.
    int descriptor = memory_file_create("orvex-image", 0);
    if (descriptor < 0) {
        *error = "memfd_create failed";
        return false;
    }
    if (!memory_file_write(descriptor, bytes.data(), bytes.size(), 0)) {
        close(descriptor);
        *error = "cannot copy the image";
        return false;
    }
    // A debugger opens the name in its own process, where /proc/self is not
    // this one.
    std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor);
    // RTLD_NOW resolves every function symbol here, so a missing one fails the load instead of a
    // later call. RTLD_LOCAL keeps this copy's symbols from satisfying references in objects
    // loaded afterwards.
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        close(descriptor);
        // The loader names the copy; the caller names the file it was given.
        *error = dlerror();
        // Only a prefix is cut: with the name "/proc/70/fd/5", "/proc/70/fd/5: invalid ELF header"
        // becomes "invalid ELF header". A message that begins otherwise, say with a dependency's
        // name, stays whole.
        if (error->rfind(name + ": ", 0) == 0) {
            error->erase(0, name.size() + 2);
        }
        return false;
    }
    *object = {handle, descriptor};
    return true;
}

void dynamic_loader_close(const loaded_object_type &object)
{
    // The object goes before its descriptor: once the descriptor is closed its number can be
    // reused, and a new copy would then get the name of one still loaded.
    dlclose(object.handle);
    close(object.descriptor);
}

void *dynamic_loader_symbol(void *handle, const char *name)
{
    return dlsym(handle, name);
}

bool dynamic_loader_segments(void *handle, uintptr_t *base,
                             std::vector<loaded_segment_type> *segments)
{
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return false;
    }
    struct search_type {
        uintptr_t base;
        std::vector<loaded_segment_type> *segments;
    } search{map->l_addr, segments};
    *base = map->l_addr;
    // The callback's return value steers the walk: 0 moves on to the next object, and 1 stops it
    // and becomes the result. A result of 0 therefore means that no loaded object had this base.
    int found = dl_iterate_phdr(
        [](dl_phdr_info *information, size_t, void *data) {
            search_type *search = static_cast<search_type *>(data);
            if (information->dlpi_addr != search->base) {
                return 0;
            }
            for (ElfW(Half) index = 0; index < information->dlpi_phnum; index++) {
                const ElfW(Phdr) &header = information->dlpi_phdr[index];
                // p_vaddr is relative to the load base: base 0xF7000000 and p_vaddr 0x1000 give
                // 0xF7001000.
                uintptr_t start = search->base + header.p_vaddr;
                search->segments->push_back(
                    {start, start + header.p_memsz, header.p_type, header.p_flags});
            }
            return 1;
        },
        &search);
    return found != 0;
}

} // namespace hosted
