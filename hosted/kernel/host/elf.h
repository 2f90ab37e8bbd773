// The one reader of ELF files: a file's bytes, what its first bytes say it
// is, its program headers and its sections, and the checks every image of
// ours must pass whatever its kind. What else the fields mean is for its
// callers to judge.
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

// What keeps `bytes` from being a little-endian 32-bit 80386 file of ELF type
// `type` whose program headers lie in it, in words; empty when nothing does.
// `header` receives the file's header once the bytes hold one.
std::string elf_header_problem(const std::vector<char> &bytes, u16 type, Elf32_Ehdr *header);

// What is wrong with program header `index` alone: file bytes past the end of
// the file or beyond the segment's size in memory; empty when nothing is.
std::string elf_segment_problem(const std::vector<char> &bytes, const Elf32_Phdr &program,
                                u32 index);

// printf into a string: the words of a problem, for the checks of each kind too.
std::string elf_problem_format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace hosted
