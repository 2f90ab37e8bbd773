// The one reader of ELF files: a file's bytes, what its first bytes say it
// is, its program headers and its sections. It checks only that what it reads
// lies in the file; what the fields mean is for its callers to judge.
#pragma once

#include <orvex/types.h>

#include <cstddef>
#include <elf.h>
#include <string>
#include <vector>

namespace hosted
{

// The bytes of the file at `path`; false when it cannot be read.
bool elf_file_read(const std::string &path, std::vector<char> *bytes);

// What the first `size` bytes of a file say: whether they begin with the ELF
// magic number, and the header as far as they hold it, zero past their end.
struct elf_identity_type {
    bool magic;
    bool complete; // the bytes hold a whole header
    Elf32_Ehdr header;
};
elf_identity_type elf_identify(const void *bytes, size_t size);

// Program header `index` of `header`'s file; false when it lies past the end.
bool elf_program_header(const std::vector<char> &bytes, const Elf32_Ehdr &header, u32 index,
                        Elf32_Phdr *program);

// The header of the section named `name`; false when the file has none.
bool elf_section_find(const std::vector<char> &bytes, const char *name, Elf32_Shdr *section);

} // namespace hosted
