// Reading ELF files within their bytes.
#include "elf.h"

#include <algorithm>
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
    elf_identity_type identity{};
    identity.magic = size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
    identity.complete = size >= sizeof identity.header;
    if (size > 0) {
        std::memcpy(&identity.header, bytes, std::min(size, sizeof identity.header));
    }
    return identity;
}

bool elf_program_header(const std::vector<char> &bytes, const Elf32_Ehdr &header, u32 index,
                        Elf32_Phdr *program)
{
    size_t offset = size_t(header.e_phoff) + size_t(index) * sizeof *program;
    if (offset + sizeof *program > bytes.size()) {
        return false;
    }
    std::memcpy(program, bytes.data() + offset, sizeof *program);
    return true;
}

namespace
{

bool section_header(const std::vector<char> &bytes, const Elf32_Ehdr &header, u32 index,
                    Elf32_Shdr *section)
{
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
    if (!identity.complete || !section_header(bytes, header, header.e_shstrndx, &names)) {
        return false;
    }
    for (u32 index = 0; index < header.e_shnum; index++) {
        Elf32_Shdr candidate;
        if (!section_header(bytes, header, index, &candidate)) {
            continue;
        }
        size_t name_at = size_t(names.sh_offset) + candidate.sh_name;
        if (name_at >= bytes.size()) {
            continue;
        }
        std::string_view found(bytes.data() + name_at,
                               strnlen(bytes.data() + name_at, bytes.size() - name_at));
        if (found == name) {
            *section = candidate;
            return true;
        }
    }
    return false;
}

} // namespace hosted
