// How a fault is told in words: the cause from the signal and the context,
// the place by the loaded objects and addr2line.
#include "fault_cause.h"

#include "far_call_fault.h"
#include "region.h"
#include "trace_print.h"
#include "user_copy.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <linux/audit.h>
#include <sys/ucontext.h>

namespace hosted
{

namespace
{

// user_read comes first, so code is compared only once it has been filled; a pc that cannot be
// read counts as no trap.
bool trap_at(u32 pc)
{
    u8 code[2];
    // ud2: what the images' UBSan checks trap with.
    return user_read(code, pc, sizeof(code)) && code[0] == 0x0F && code[1] == 0x0B;
}

// The processor's vector for this fault, as Linux saves it in REG_TRAPNO; a page fault, which does
// have an address, is 14.
constexpr greg_t TRAP_GENERAL_PROTECTION = 13;

// A general protection fault tells no address: what the program did.
std::string protection_cause(void *context)
{
    std::string far_call = far_call_fault_cause(context);
    return !far_call.empty() ? far_call
                             : "a general protection fault: a privileged instruction, or a "
                               "segment or selector the program may not use";
}

} // namespace

// Words for the address are prepared first, as several signals share them; then the signal picks
// the case. Within SIGSEGV the order of the tests matters, from the most particular cause to the
// plainest.
std::string fault_cause(int signal_number, const siginfo_t *information, u32 pc,
                        const kernel_state_type *kernel, void *context)
{
    u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(information->si_addr));
    char where[64];
    snprintf(where, sizeof(where), "0x%x", address);
    // Addresses in the first page get no label, as they are told as null pointer accesses below; a
    // bare "heap" label is dropped too, leaving only the number.
    if (kernel != nullptr && address >= ORVEX_PAGE_SIZE) {
        std::string label = trace_address_text(*kernel, address);
        if (label != "heap") {
            snprintf(where, sizeof(where), "0x%x (%s)", address, label.c_str());
        }
    }
    switch (signal_number) {
    case SIGILL:
        if (trap_at(pc)) {
            return "undefined behaviour caught by UBSan (a ud2 trap: a null or misaligned "
                   "pointer, an overflow, an index out of bounds, or an unreachable point)";
        }
        return "illegal instruction";
    case SIGSEGV: {
        // Tested before anything reads si_addr as an address: Linux gives 0 there for this fault,
        // which would otherwise be told as a null pointer access at 0x0.
        if (static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_TRAPNO] ==
                TRAP_GENERAL_PROTECTION &&
            information->si_code == SI_KERNEL) {
            return protection_cause(context);
        }
        // The guards are asked before si_code, or a stack overflow would be told as a plain
        // forbidden or unmapped access.
        switch (region_guard_holding(reinterpret_cast<uintptr_t>(information->si_addr))) {
        case region_guard_type::BELOW:
            return "stack overflow: the guard below a thread's stack region was touched";
        case region_guard_type::ABOVE:
            return "stack overrun upward: the guard above a thread's stack region was touched, "
                   "past the first frame's top";
        case region_guard_type::NONE:
            break;
        }
        // SEGV_ACCERR means that the address is mapped but its protection forbids the access, so
        // this is no wild address.
        if (information->si_code == SEGV_ACCERR) {
            return std::string("memory access not permitted at ") + where;
        }
        // The whole first page counts as null, since a member reached through a null pointer
        // faults at its offset: a field at offset 8 gives "null pointer access at 0x8".
        return std::string(address < ORVEX_PAGE_SIZE ? "null pointer access at "
                                                     : "unmapped address ") +
               where;
    }
    case SIGFPE:
        return information->si_code == FPE_INTDIV ? "integer division by zero" : "arithmetic fault";
    case SIGBUS:
        if (information->si_code == BUS_ADRALN) {
            return std::string("an unaligned access at ") + where +
                   " with the alignment-check flag set";
        }
        return std::string("bus error at ") + where;
    case SIGABRT:
        return "an abort (an assertion, a corruption the C library found, or an exception "
               "that nothing caught)";
    case SIGTRAP:
        return information->si_code == TRAP_TRACE
                   ? "a single-step trap: the program set the trap flag"
                   : "a breakpoint trap (int3), with no debugger to take it";
    case SIGSYS:
        // si_arch tells by which system call interface the call came in, and so which table the
        // number belongs to: the same number names different calls in the 32-bit and 64-bit ones.
        return std::string(information->si_arch == AUDIT_ARCH_I386 ? "a" : "a 64-bit") +
               " Linux system call (number " + std::to_string(information->si_syscall) +
               ") from an exact image, whose kernel is reached through call gates only";
    default:
        return strsignal(signal_number);
    }
}

namespace
{

// The function and source line of `address` in the image file at `path`,
// by addr2line, as " in FUNCTION at FILE:LINE"; empty when unknown.
std::string source_line(const std::string &path, u32 address)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", address);
    // With -f, addr2line prints two lines, the function and then file:line, which the two reads
    // below rely on; -C demangles C++ names. Its complaints are thrown away, so a failure only
    // leaves the location shorter.
    std::string command = "addr2line -f -C -e '" + path + "' " + text + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string location;
    char function[512] = "", line[512] = "";
    if (fgets(function, sizeof(function), pipe) != nullptr &&
        fgets(line, sizeof(line), pipe) != nullptr) {
        function[strcspn(function, "\n")] = '\0';
        line[strcspn(line, "\n")] = '\0';
        if (std::strcmp(function, "??") != 0) {
            location += std::string(" in ") + function;
        }
        if (std::strncmp(line, "??", 2) != 0) {
            location += std::string(" at ") + line;
        }
    }
    pclose(pipe);
    return location;
}

std::string base_name(const std::string &path)
{
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    return path.substr(path.find_last_of('/') + 1);
}

// The exact image whose code lies at `pc`: the running process's, as every
// exact image links at the same addresses and only that one is mapped in.
const process_type *exact_image_at(const kernel_state_type *kernel, u32 pc)
{
    const process_type *process =
        kernel != nullptr && kernel->current != nullptr ? kernel->current->process : nullptr;
    // A process with an image_base has its image loaded as an object, which fault_location finds
    // through dladdr instead.
    if (process == nullptr || process->image_base != nullptr) {
        return nullptr;
    }
    for (const memory_range_type &range : process->image_ranges) {
        if (range.start <= pc && pc < range.end) {
            return process;
        }
    }
    return nullptr;
}

} // namespace

std::string fault_location(const kernel_state_type *kernel, u32 pc)
{
    char text[64];
    // Exact images are tried first. They run at their link addresses, so pc goes to addr2line as
    // it is, with no base taken off.
    if (const process_type *process = exact_image_at(kernel, pc)) {
        snprintf(text, sizeof(text), " 0x%x", pc);
        return base_name(process->image_path) + text + source_line(process->image_path, pc);
    }
    void *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(pc));
    Dl_info loaded{};
    if (dladdr(pointer, &loaded) == 0 || loaded.dli_fbase == nullptr) {
        snprintf(text, sizeof(text), "0x%x, in no loaded object", pc);
        return text;
    }
    std::string path = loaded.dli_fname;
    if (kernel != nullptr) {
        // The load base ties the object to a process, whose own image_path then replaces the
        // loader's name both in the text and for addr2line. With no match, as for a host library,
        // the loader's name stays.
        for (const process_type *process : kernel->processes) {
            if (process != nullptr && process->image_base == loaded.dli_fbase) {
                path = process->image_path;
            }
        }
    }
    // addr2line wants an address relative to the object's base: pc 0xf7001234 in an object at
    // 0xf7000000 gives +0x1234.
    u32 offset = pc - static_cast<u32>(reinterpret_cast<uintptr_t>(loaded.dli_fbase));
    snprintf(text, sizeof(text), "+0x%x", offset);
    // A trap's own address is the place; a return address would be one past it.
    return base_name(path) + text + source_line(path, offset);
}

} // namespace hosted
