// Loading program images. Each process gets a private copy of its image, so
// its globals are its own. A hosted image (a shared object) is copied into a
// fresh in-memory file, which the dynamic loader sees as a new object every
// time; an exact image (a static executable) gets its segments' own memory
// file, mapped at their link addresses while the process runs.
#include "image.h"

#include "exact_image.h"
#include "host/dynamic_loader.h"
#include "host/elf.h"
#include "kernel.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <map>
#include <string>
#include <vector>

namespace hosted
{

struct image_type {
    void *handle;
    int descriptor;
    exact_image_type *exact;
};

namespace
{

// A shared object for the dynamic loader; anything else is for the exact
// loader, which says what is wrong with it.
bool hosted_image(const std::vector<char> &bytes)
{
    elf_identity_type identity = elf_identify(bytes.data(), bytes.size());
    return identity.magic && identity.complete && identity.header.e_type == ET_DYN;
}

// The dynamic loader trusts what it maps: a segment cut short faults in it
// when it reads the missing bytes, and a dynamic section outside the bytes
// it maps sends it anywhere. Such a file is refused before it sees it.
std::string shared_object_problem(const std::vector<char> &bytes)
{
    Elf32_Ehdr header;
    std::string problem = elf_header_problem(bytes, ET_DYN, &header);
    if (!problem.empty()) {
        return problem;
    }
    std::vector<Elf32_Phdr> loads;
    const Elf32_Phdr *dynamic = nullptr;
    std::vector<Elf32_Phdr> programs;
    for (u32 index = 0; index < header.e_phnum; index++) {
        Elf32_Phdr program;
        elf_program_header(bytes, header, index, &program); // within the file, as checked
        programs.push_back(program);
    }
    for (u32 index = 0; index < programs.size(); index++) {
        const Elf32_Phdr &program = programs[index];
        if (program.p_type != PT_LOAD && program.p_type != PT_DYNAMIC) {
            continue;
        }
        problem = elf_segment_problem(bytes, program, index);
        if (!problem.empty()) {
            return problem;
        }
        if (program.p_type == PT_DYNAMIC) {
            dynamic = &program;
            continue;
        }
        if (!loads.empty() && program.p_vaddr < loads.back().p_vaddr + loads.back().p_memsz) {
            return elf_problem_format("segment %u starts below the end of the segment before it",
                                      index);
        }
        loads.push_back(program);
    }
    if (loads.empty()) {
        return "no loadable segment";
    }
    if (dynamic == nullptr) {
        return "no dynamic section";
    }
    // The dynamic section as the loader reads it: from the mapped file bytes.
    bool mapped = std::any_of(loads.begin(), loads.end(), [&](const Elf32_Phdr &load) {
        return load.p_vaddr <= dynamic->p_vaddr && load.p_offset <= dynamic->p_offset &&
               dynamic->p_vaddr - load.p_vaddr == dynamic->p_offset - load.p_offset &&
               u64(dynamic->p_offset) + dynamic->p_filesz <= u64(load.p_offset) + load.p_filesz;
    });
    if (!mapped) {
        return "the dynamic section lies outside the file bytes of every loadable segment";
    }
    return "";
}

} // namespace

std::string image_problem(const std::string &path)
{
    std::vector<char> bytes;
    if (!elf_file_read(path, &bytes)) {
        return "no such image";
    }
    return hosted_image(bytes) ? shared_object_problem(bytes) : exact_image_problem(bytes);
}

image_type *image_load(const std::string &path, void (**startup)(), std::string *error)
{
    static std::map<std::string, std::vector<char>> cache;
    auto cached = cache.find(path);
    if (cached == cache.end()) {
        std::vector<char> bytes;
        if (!elf_file_read(path, &bytes)) {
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
    *error = shared_object_problem(bytes);
    if (!error->empty()) {
        return nullptr;
    }
    loaded_object_type object;
    if (!dynamic_loader_open(bytes, &object, error)) {
        return nullptr;
    }
    image_type *image = new image_type{object.handle, object.descriptor, nullptr};
    *startup = reinterpret_cast<void (*)()>(dynamic_loader_symbol(object.handle, "startup"));
    if (*startup == nullptr ||
        dynamic_loader_symbol(object.handle, "orvex_hosted_gate") == nullptr) {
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
    *static_cast<gate_type *>(dynamic_loader_symbol(handle, "orvex_hosted_gate")) = gate;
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
    uintptr_t base;
    std::vector<loaded_segment_type> segments;
    std::vector<memory_range_type> ranges;
    if (!dynamic_loader_segments(image->handle, &base, &segments)) {
        return ranges;
    }
    for (const loaded_segment_type &segment : segments) {
        if (segment.type == PT_LOAD) {
            ranges.push_back({segment.start, segment.end});
        }
    }
    return ranges;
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
    dynamic_loader_close({loaded->handle, loaded->descriptor});
    delete loaded;
}

} // namespace hosted
