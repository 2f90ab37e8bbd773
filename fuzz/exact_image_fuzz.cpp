// Exact images with bytes of their code and headers changed at random, each
// booted alone in a process of its own with a time limit. Whatever the bytes
// say, the run may end only in one of three ways: a refusal of the image
// (status 2, with the loader's reason), a fault report of the program's
// (status 70), or a clean end (the run finished, went idle or met its call
// limit; or the time limit stopped a program that spins without a call).
// Any other ending (the host killed by a signal, a kernel fault, a
// sanitizer's error, a fault without its report) is the kernel's failure.
//
// Input: a byte that picks the base image (the low bits) and whether call
// sites are rewritten (bit 7), then edits of three bytes each: an offset
// half-word (bit 15 set: into the ELF and program headers; clear: into the
// code segment's bytes) and the byte to put there.
#include <kernel/kernel.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t EDITS_MAX = 64;
constexpr unsigned TIME_LIMIT_SECONDS = 1;
constexpr u64 CALL_LIMIT = 20'000;
constexpr int REFUSED = 2;

// Programs of the test build that between them start threads, make every
// call, take pages, fault and print.
const char *const BASE_IMAGES[] = {"startup_probe.elf", "memory_probe.elf", "page_probe.elf",
                                   "demo.elf",          "gate_probe.elf",   "builtins_probe.elf",
                                   "fault_probe.elf"};

struct base_type {
    std::vector<char> bytes;
    size_t header_bytes; // the ELF header and the program headers
    size_t code_offset, code_bytes;
};

base_type base_read(const char *name)
{
    std::string path = std::string(EXACT_IMAGE_DIRECTORY) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    base_type base{
        std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
        0, 0, 0};
    if (base.bytes.size() < sizeof(Elf32_Ehdr)) {
        fprintf(stderr, "fuzz: no exact image at %s\n", path.c_str());
        abort();
    }
    Elf32_Ehdr header;
    std::memcpy(&header, base.bytes.data(), sizeof header);
    base.header_bytes = header.e_phoff + header.e_phnum * sizeof(Elf32_Phdr);
    for (u32 index = 0; index < header.e_phnum; index++) {
        Elf32_Phdr program;
        std::memcpy(&program, base.bytes.data() + header.e_phoff + index * sizeof program,
                    sizeof program);
        if (program.p_type == PT_LOAD && (program.p_flags & PF_X) != 0) {
            base.code_offset = program.p_offset;
            base.code_bytes = program.p_filesz;
        }
    }
    return base;
}

const std::vector<base_type> &bases()
{
    static const std::vector<base_type> all = [] {
        std::vector<base_type> read;
        for (const char *name : BASE_IMAGES) {
            read.push_back(base_read(name));
        }
        return read;
    }();
    return all;
}

std::vector<char> image_make(const uint8_t *data, size_t size)
{
    const base_type &base = bases()[data[0] % bases().size()];
    std::vector<char> bytes = base.bytes;
    for (size_t at = 1; at + 3 <= size && (at - 1) / 3 < EDITS_MAX; at += 3) {
        u16 offset = static_cast<u16>(data[at] | data[at + 1] << 8);
        size_t place = (offset & 0x8000) != 0
                           ? (offset & 0x7FFF) % base.header_bytes
                           : base.code_offset + offset % std::max<size_t>(base.code_bytes, 1);
        bytes[place] = static_cast<char>(data[at + 2]);
    }
    return bytes;
}

// The run itself, in the child: the image from a memory file, nothing on
// standard output, the kernel's words on standard error.
[[noreturn]] void image_boot(const std::vector<char> &bytes, bool rewrite)
{
    signal(SIGALRM, SIG_DFL);
    alarm(TIME_LIMIT_SECONDS);
    int image = memfd_create("fuzzed.elf", 0);
    if (image < 0 || write(image, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        _exit(99);
    }
    hosted::kernel_type kernel(
        {.trace_keep = false, .call_limit = CALL_LIMIT, .far_call_rewrite = rewrite});
    if (kernel.process_start_image("/proc/self/fd/" + std::to_string(image)) == 0) {
        _exit(REFUSED);
    }
    kernel.run();
    _exit(0);
}

std::string text_of(int descriptor)
{
    std::string text;
    char buffer[4096];
    ssize_t count;
    lseek(descriptor, 0, SEEK_SET);
    while ((count = read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

[[noreturn]] void fail(const char *what, int status, const std::string &output)
{
    fprintf(stderr, "fuzz: the run of a changed exact image %s (wait status 0x%x); it said:\n%s\n",
            what, status, output.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<char> bytes = image_make(data, size);
    int output = memfd_create("fuzz-output", 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        perror("fuzz: fork");
        abort();
    }
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        image_boot(bytes, (data[0] & 0x80) != 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string said = text_of(output);
    close(output);
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGALRM) {
            return 0; // the time limit: a program that spins without a call
        }
        fail("was ended by a signal", status, said);
    }
    int code = WEXITSTATUS(status);
    if (code == 0) {
        return 0;
    }
    if (code == REFUSED && said.find("hosted kernel: cannot load ") != std::string::npos) {
        return 0;
    }
    if (code == hosted::KERNEL_EXIT_FAULT &&
        said.find("hosted kernel: program fault: ") != std::string::npos &&
        said.find("\n  at ") != std::string::npos) {
        return 0;
    }
    fail("ended in no way allowed", status, said);
}
