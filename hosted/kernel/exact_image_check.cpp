// How an exact image's file is checked: its header first, then each
// loadable segment alone and against those before it.
#include "exact_image_check.h"

#include "exact_image.h"
#include "host/elf.h"

#include <algorithm>

namespace hosted
{

namespace
{

// `segments` holds the segments accepted so far, so each pair is compared once, when the later one
// arrives.
std::string segment_problem(const std::vector<char> &bytes, const Elf32_Phdr &program, u32 index,
                            const std::vector<exact_image_segment_type> &segments)
{
    std::string problem = elf_segment_problem(bytes, program, index);
    if (!problem.empty()) {
        return problem;
    }
    // The sum is taken in 64 bits because 32 would wrap: 0xfffff000 + 0x2000 would become 0x1000
    // and pass the upper bound below.
    u64 end = u64(program.p_vaddr) + program.p_memsz;
    if (program.p_vaddr < EXACT_IMAGE_LOW || end > EXACT_IMAGE_HIGH) {
        return elf_problem_format("segment %u at 0x%08x-0x%08llx lies outside the image range "
                                  "0x%08x-0x%08x",
                                  index, program.p_vaddr, static_cast<unsigned long long>(end),
                                  EXACT_IMAGE_LOW, EXACT_IMAGE_HIGH);
    }
    // Ends are exclusive, so a segment may start at 0x08001000 where another ends. Two segments
    // may also share a page, whose protections runs_build merges.
    for (const exact_image_segment_type &other : segments) {
        if (program.p_vaddr < other.end && other.address < end) {
            return elf_problem_format("segments %u and %u overlap", other.index, index);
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
        // An empty segment covers no address, so it is skipped before its range is looked at.
        if (program.p_type != PT_LOAD || program.p_memsz == 0) {
            continue;
        }
        std::string problem = segment_problem(bytes, program, index, *segments);
        if (!problem.empty()) {
            return problem;
        }
        // This 32-bit sum cannot wrap, since segment_problem has just held the end to
        // EXACT_IMAGE_HIGH.
        segments->push_back({index, program.p_vaddr, program.p_vaddr + program.p_memsz,
                             program.p_offset, program.p_filesz, program.p_flags});
    }
    // exact_image_load starts with low above high and relies on at least one segment to put them
    // in order.
    if (segments->empty()) {
        return "no loadable segment";
    }
    // `end` comes from the size in memory, so an entry in a code segment's zero-filled tail passes
    // too.
    bool entry_in_code = std::any_of(
        segments->begin(), segments->end(), [&](const exact_image_segment_type &segment) {
            return (segment.flags & PF_X) != 0 && segment.address <= header.e_entry &&
                   header.e_entry < segment.end;
        });
    if (!entry_in_code) {
        return elf_problem_format("entry 0x%08x lies outside every executable segment",
                                  header.e_entry);
    }
    return "";
}

} // namespace

// Segments are appended, so the caller passes an empty vector; after a problem it may still hold
// those accepted before it.
std::string exact_image_check(const std::vector<char> &bytes, Elf32_Ehdr *header,
                              std::vector<exact_image_segment_type> *segments)
{
    std::string problem = elf_header_problem(bytes, ET_EXEC, header);
    return problem.empty() ? segments_read(bytes, *header, segments) : problem;
}

} // namespace hosted
