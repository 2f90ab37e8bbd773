// How an exact image's file is checked: its header first, then each
// loadable segment alone and against those before it.
#include "exact_image_check.h"

#include "exact_image.h"
#include "host/elf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace hosted
{

namespace
{

std::string format(const char *pattern, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

std::string header_problem(const std::vector<char> &bytes, Elf32_Ehdr *header)
{
    elf_identity_type identity = elf_identify(bytes.data(), bytes.size());
    if (!identity.magic) {
        return "not an ELF file";
    }
    if (!identity.complete) {
        return format("truncated: %zu bytes, fewer than an ELF header", bytes.size());
    }
    *header = identity.header;
    if (header->e_ident[EI_CLASS] != ELFCLASS32) {
        return format("not a 32-bit ELF file (class %u)", header->e_ident[EI_CLASS]);
    }
    if (header->e_ident[EI_DATA] != ELFDATA2LSB) {
        return "not a little-endian ELF file";
    }
    if (header->e_type != ET_EXEC) {
        return format("not an executable (ELF type %u)", header->e_type);
    }
    if (header->e_machine != EM_386) {
        return format("not for the 80386 (machine %u)", header->e_machine);
    }
    if (header->e_phentsize != sizeof(Elf32_Phdr) || header->e_phnum == 0) {
        return "no program headers";
    }
    if (u64(header->e_phoff) + u64(header->e_phnum) * sizeof(Elf32_Phdr) > bytes.size()) {
        return "truncated: the program headers end past the end of the file";
    }
    return "";
}

std::string segment_problem(const std::vector<char> &bytes, const Elf32_Phdr &program, u32 index,
                            const std::vector<exact_image_segment_type> &segments)
{
    if (program.p_filesz > program.p_memsz) {
        return format("segment %u has more bytes in the file (%u) than in memory (%u)", index,
                      program.p_filesz, program.p_memsz);
    }
    if (u64(program.p_offset) + program.p_filesz > bytes.size()) {
        return format("truncated: segment %u ends past the end of the file", index);
    }
    u64 end = u64(program.p_vaddr) + program.p_memsz;
    if (program.p_vaddr < EXACT_IMAGE_LOW || end > EXACT_IMAGE_HIGH) {
        return format("segment %u at 0x%08x-0x%08llx lies outside the image range "
                      "0x%08x-0x%08x",
                      index, program.p_vaddr, static_cast<unsigned long long>(end), EXACT_IMAGE_LOW,
                      EXACT_IMAGE_HIGH);
    }
    for (const exact_image_segment_type &other : segments) {
        if (program.p_vaddr < other.end && other.address < end) {
            return format("segments %u and %u overlap", other.index, index);
        }
    }
    return "";
}

// The loadable segments, checked one by one and against each other.
std::string segments_read(const std::vector<char> &bytes, const Elf32_Ehdr &header,
                          std::vector<exact_image_segment_type> *segments)
{
    for (u32 index = 0; index < header.e_phnum; index++) {
        Elf32_Phdr program;
        elf_program_header(bytes, header, index, &program); // within the file, as checked
        if (program.p_type == PT_INTERP || program.p_type == PT_DYNAMIC) {
            return "not a static executable: it asks for a dynamic loader";
        }
        if (program.p_type != PT_LOAD || program.p_memsz == 0) {
            continue;
        }
        std::string problem = segment_problem(bytes, program, index, *segments);
        if (!problem.empty()) {
            return problem;
        }
        segments->push_back({index, program.p_vaddr, program.p_vaddr + program.p_memsz,
                             program.p_offset, program.p_filesz, program.p_flags});
    }
    if (segments->empty()) {
        return "no loadable segment";
    }
    bool entry_in_code = std::any_of(
        segments->begin(), segments->end(), [&](const exact_image_segment_type &segment) {
            return (segment.flags & PF_X) != 0 && segment.address <= header.e_entry &&
                   header.e_entry < segment.end;
        });
    if (!entry_in_code) {
        return format("entry 0x%08x lies outside every executable segment", header.e_entry);
    }
    return "";
}

} // namespace

std::string exact_image_check(const std::vector<char> &bytes, Elf32_Ehdr *header,
                              std::vector<exact_image_segment_type> *segments)
{
    std::string problem = header_problem(bytes, header);
    return problem.empty() ? segments_read(bytes, *header, segments) : problem;
}

} // namespace hosted
