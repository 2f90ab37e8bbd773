// Reading ELF files within their bytes.
#include "elf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace hosted
{

bool elf_file_read(const std::string &path, std::vector<char> *bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

elf_identity_type elf_identify(const void *bytes, size_t size)
{
    // Zeroed first, so that a short file leaves the rest of the header zero: of a 20-byte file the
    // first 20 bytes are copied, and complete stays false.
    elf_identity_type identity{};
    identity.magic = size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
    identity.complete = size >= sizeof identity.header;
    // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
    if (size > 0) {
        std::memcpy(&identity.header, bytes, std::min(size, sizeof identity.header));
    }
    return identity;
}

bool elf_program_header(const std::vector<char> &bytes, const Elf32_Ehdr &header, u32 index,
                        Elf32_Phdr *program)
{
    // Steps by the size of Elf32_Phdr, not by e_phentsize; elf_header_problem refuses files where
    // the two differ.
    size_t offset = size_t(header.e_phoff) + size_t(index) * sizeof *program;
    if (offset + sizeof *program > bytes.size()) {
        return false;
    }
    // Copied out because the file may put the header at an offset that is not aligned for the
    // structure.
    std::memcpy(program, bytes.data() + offset, sizeof *program);
    return true;
}

namespace
{

bool section_header(const std::vector<char> &bytes, const Elf32_Ehdr &header, u32 index,
                    Elf32_Shdr *section)
{
    // Unlike the program headers, these step by the entry size that the file states, as no check
    // here ties it to Elf32_Shdr.
    size_t offset = size_t(header.e_shoff) + size_t(index) * header.e_shentsize;
    if (offset + sizeof *section > bytes.size()) {
        return false;
    }
    std::memcpy(section, bytes.data() + offset, sizeof *section);
    return true;
}

} // namespace

bool elf_section_find(const std::vector<char> &bytes, const char *name, Elf32_Shdr *section)
{
    elf_identity_type identity = elf_identify(bytes.data(), bytes.size());
    const Elf32_Ehdr &header = identity.header;
    Elf32_Shdr names;
    // Section names lie in a string table that is itself a section, at index e_shstrndx; without
    // its header no name can be looked up.
    if (!identity.complete || !section_header(bytes, header, header.e_shstrndx, &names)) {
        return false;
    }
    for (u32 index = 0; index < header.e_shnum; index++) {
        Elf32_Shdr candidate;
        if (!section_header(bytes, header, index, &candidate)) {
            continue;
        }
        // sh_name is an offset into the string table: a table at 0x3000 and sh_name 0x1B put the
        // name at 0x301B.
        size_t name_at = size_t(names.sh_offset) + candidate.sh_name;
        if (name_at >= bytes.size()) {
            continue;
        }
        // The length is bounded by the end of the file, since the last name may lack its
        // terminating zero.
        std::string_view found(bytes.data() + name_at,
                               strnlen(bytes.data() + name_at, bytes.size() - name_at));
        // The whole name must match, so ".text" does not find ".text.hot"; of several equal names
        // the first wins.
        if (found == name) {
            *section = candidate;
            return true;
        }
    }
    return false;
}

std::string elf_problem_format(const char *pattern, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    // Longer text is cut to 255 characters and its terminating zero.
    vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

std::string elf_header_problem(const std::vector<char> &bytes, u16 type, Elf32_Ehdr *header)
{
    elf_identity_type identity = elf_identify(bytes.data(), bytes.size());
    // Asked before completeness, so that a short file of another kind is called not ELF instead of
    // truncated. `header` is written only after both checks pass.
    if (!identity.magic) {
        return "not an ELF file";
    }
    if (!identity.complete) {
        return elf_problem_format("truncated: %zu bytes, fewer than an ELF header", bytes.size());
    }
    *header = identity.header;
    // Class and byte order come first, because the fields read below have their meaning only in
    // the 32-bit little-endian layout.
    if (header->e_ident[EI_CLASS] != ELFCLASS32) {
        return elf_problem_format("not a 32-bit ELF file (class %u)", header->e_ident[EI_CLASS]);
    }
    if (header->e_ident[EI_DATA] != ELFDATA2LSB) {
        return "not a little-endian ELF file";
    }
    if (header->e_type != type) {
        return elf_problem_format(type == ET_EXEC ? "not an executable (ELF type %u)"
                                                  : "not a shared object (ELF type %u)",
                                  header->e_type);
    }
    if (header->e_machine != EM_386) {
        return elf_problem_format("not for the 80386 (machine %u)", header->e_machine);
    }
    if (header->e_phentsize != sizeof(Elf32_Phdr) || header->e_phnum == 0) {
        return "no program headers";
    }
    // Summed in 64 bits: e_phoff 0xFFFFFFF0 with one 32-byte header would wrap to 0x10 in 32 bits
    // and pass.
    if (u64(header->e_phoff) + u64(header->e_phnum) * sizeof(Elf32_Phdr) > bytes.size()) {
        return "truncated: the program headers end past the end of the file";
    }
    return "";
}

std::string elf_segment_problem(const std::vector<char> &bytes, const Elf32_Phdr &program,
                                u32 index)
{
    // Fewer bytes in the file than in memory is normal, as with zero-initialized data; only the
    // reverse is refused.
    if (program.p_filesz > program.p_memsz) {
        return elf_problem_format("segment %u has more bytes in the file (%u) than in memory (%u)",
                                  index, program.p_filesz, program.p_memsz);
    }
    if (u64(program.p_offset) + program.p_filesz > bytes.size()) {
        return elf_problem_format("truncated: segment %u ends past the end of the file", index);
    }
    return "";
}

} // namespace hosted
