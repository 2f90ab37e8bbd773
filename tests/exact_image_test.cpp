// The exact orvex images on the hosted kernel: the loader and the images it
// refuses, kernel calls by far call and the gate's contract, the faults that
// are no kernel calls, private copies of images that share their addresses,
// and runs of the shipped images whose calls match the hosted build's call for
// call. Small images are assembled and linked by the test itself.
#include "support/command_output.h"
#include "support/trace_compare.h"

#include <kernel/exact_image.h>
#include <kernel/far_call.h>
#include <kernel/kernel.h>
#include <run/file_system_session.h>

#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

const std::string hosted_images = ORVEX_IMAGE_DIRECTORY;
const std::string target_images = ORVEX_TARGET_IMAGE_DIRECTORY;

std::string gate(u32 number)
{
    return "lcall $" + std::to_string(number * 8) + ", $0\n";
}

// Ends the calling thread as startup does: its id from the self record, then
// THREAD_CONTROL terminate.
std::string thread_end()
{
    return "    pushl $self\n    " + gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) +
           "    pushl $0\n    pushl $0\n    pushl self+12\n    " +
           gate(SYSTEM_CALL_THREAD_CONTROL) +
           "1:  jmp 1b\n"
           "    .data\n"
           "self: .long 11, 0, 0, 0\n"
           "    .text\n";
}

std::string print(const std::string &label)
{
    return "    pushl $" + label + "\n    " + gate(SYSTEM_CALL_DEBUG_PRINT_SIMPLE);
}

// An image that prints one line and ends.
std::string hello_source()
{
    return ".text\n.globl start\nstart:\n" + print("hello") + thread_end() +
           ".section .rodata\nhello: .asciz \"hello from the exact image\"\n";
}

class scratch_type
{
  public:
    scratch_type()
        : directory(std::filesystem::temp_directory_path() /
                    ("exact_image_test_" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(directory);
    }
    ~scratch_type()
    {
        std::filesystem::remove_all(directory);
    }
    scratch_type(const scratch_type &) = delete;
    scratch_type &operator=(const scratch_type &) = delete;

    // Assembles and links `source` into a static executable, at `base` if
    // given; empty when the tools fail.
    std::string image(const std::string &name, const std::string &source,
                      const std::string &base = "")
    {
        std::string stem = directory + "/" + name;
        std::ofstream(stem + ".s") << source;
        std::string link = "ld -m elf_i386 -static -nostdlib --build-id=none -e start " +
                           (base.empty() ? "" : "-Ttext-segment=" + base + " ") + "-o " + stem +
                           ".elf " + stem + ".o";
        if (system(("as --32 -o " + stem + ".o " + stem + ".s").c_str()) != 0 ||
            system(link.c_str()) != 0) {
            return "";
        }
        return stem + ".elf";
    }

    std::string file(const std::string &name, const std::vector<char> &bytes)
    {
        std::string path = directory + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    const std::string directory;
};

std::vector<char> bytes_of(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>());
}

Elf32_Ehdr &header_of(std::vector<char> &bytes)
{
    return *reinterpret_cast<Elf32_Ehdr *>(bytes.data());
}

Elf32_Phdr &program_header(std::vector<char> &bytes, u32 index)
{
    return *reinterpret_cast<Elf32_Phdr *>(bytes.data() + header_of(bytes).e_phoff +
                                           index * sizeof(Elf32_Phdr));
}

// The index of the first loadable segment with exactly `flags`.
u32 segment_with(std::vector<char> &bytes, u32 flags)
{
    for (u32 index = 0; index < header_of(bytes).e_phnum; index++) {
        if (program_header(bytes, index).p_type == PT_LOAD &&
            program_header(bytes, index).p_flags == flags) {
            return index;
        }
    }
    ADD_FAILURE() << "no segment with flags " << flags;
    return 0;
}

std::vector<std::string> console_of(const kernel_type &kernel, process_id_type process = 0)
{
    std::vector<std::string> texts;
    for (const console_line_type &line : kernel.console()) {
        if (process == 0 || line.process == process) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Runs the image alone with every call trapped and then with its call sites
// rewritten; each run must finish with `expected` on the console.
void expect_console_either_way(const std::string &path, const std::vector<std::string> &expected)
{
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "sites rewritten" : "every call trapped");
        kernel_type kernel({.far_call_rewrite = rewrite});
        ASSERT_NE(kernel.process_start_image(path), 0u);
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        EXPECT_EQ(console_of(kernel), expected);
    }
}

} // namespace

// --- Loading ----------------------------------------------------------------

TEST(ExactImage, RunsWithItsSegmentsAtTheirAddressesAndItsDataZeroed)
{
    scratch_type scratch;
    // The .bss word must read zero, the .data word its value, and the code
    // must not be writable: the write to it faults only after both checks.
    std::string path = scratch.image(
        "layout", ".text\n.globl start\nstart:\n"
                  "    cmpl $0, zeroed\n    jne 2f\n"
                  "    cmpl $0x5a5a5a5a, given\n    jne 2f\n" +
                      print("good") + "    jmp 3f\n2:\n" + print("bad") + "3:\n" + thread_end() +
                      ".section .rodata\ngood: .asciz \"zeroed and given\"\n"
                      "bad: .asciz \"wrong initial data\"\n"
                      ".data\ngiven: .long 0x5a5a5a5a\n.bss\nzeroed: .long 0\n");
    ASSERT_FALSE(path.empty());
    kernel_type kernel;
    ASSERT_NE(kernel.process_start_image(path), 0u);
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(console_of(kernel), (std::vector<std::string>{"zeroed and given"}));
}

struct broken_case_type {
    const char *what;
    std::function<void(std::vector<char> &)> change;
    const char *reason; // what the error says besides the path
};

TEST(ExactImage, BrokenImagesAreRefusedByNameAndReasonAndNothingElseBreaks)
{
    scratch_type scratch;
    std::string good = scratch.image("hello", hello_source());
    ASSERT_FALSE(good.empty());
    const std::vector<broken_case_type> cases = {
        {"text file",
         [](auto &bytes) {
             bytes.assign({'#', '!', '/', 'b', 'i', 'n'});
         },
         "not an ELF file"},
        {"empty file", [](auto &bytes) { bytes.clear(); }, "not an ELF file"},
        {"header cut", [](auto &bytes) { bytes.resize(40); },
         "truncated: 40 bytes, fewer than an ELF header"},
        {"64-bit class", [](auto &bytes) { bytes[EI_CLASS] = ELFCLASS64; },
         "not a 32-bit ELF file (class 2)"},
        {"big-endian", [](auto &bytes) { bytes[EI_DATA] = ELFDATA2MSB; },
         "not a little-endian ELF file"},
        {"relocatable object", [](auto &bytes) { header_of(bytes).e_type = ET_REL; },
         "not an executable (ELF type 1)"},
        {"another machine", [](auto &bytes) { header_of(bytes).e_machine = EM_X86_64; },
         "not for the 80386 (machine 62)"},
        {"program headers cut", [](auto &bytes) { bytes.resize(sizeof(Elf32_Ehdr) + 8); },
         "truncated: the program headers end past the end of the file"},
        {"code cut",
         [](auto &bytes) {
             u32 code = segment_with(bytes, PF_R | PF_X);
             bytes.resize(program_header(bytes, code).p_offset + 2);
         },
         "truncated: segment"},
        {"code below the image range",
         [](auto &bytes) {
             program_header(bytes, segment_with(bytes, PF_R | PF_X)).p_vaddr = 0x1000;
         },
         "lies outside the image range 0x08000000-0x10000000"},
        {"code across the top of the image range",
         [](auto &bytes) {
             program_header(bytes, segment_with(bytes, PF_R | PF_X)).p_vaddr = 0x0FFFFFF0;
         },
         "lies outside the image range"},
        {"data over the code",
         [](auto &bytes) {
             u32 code = segment_with(bytes, PF_R | PF_X);
             program_header(bytes, segment_with(bytes, PF_R | PF_W)).p_vaddr =
                 program_header(bytes, code).p_vaddr;
         },
         "overlap"},
        // Checked against every earlier one, wherever the later one starts.
        {"data starting below the code and reaching into it",
         [](auto &bytes) {
             Elf32_Phdr &code = program_header(bytes, segment_with(bytes, PF_R | PF_X));
             Elf32_Phdr &data = program_header(bytes, segment_with(bytes, PF_R | PF_W));
             data.p_vaddr = code.p_vaddr - 0x100;
             data.p_memsz = 0x200;
         },
         "overlap"},
        {"more file than memory",
         [](auto &bytes) {
             Elf32_Phdr &data = program_header(bytes, segment_with(bytes, PF_R | PF_W));
             data.p_memsz = data.p_filesz - 1;
         },
         "more bytes in the file"},
        {"entry in data",
         [](auto &bytes) {
             header_of(bytes).e_entry =
                 program_header(bytes, segment_with(bytes, PF_R | PF_W)).p_vaddr;
         },
         "lies outside every executable segment"},
        {"entry past the code",
         [](auto &bytes) {
             Elf32_Phdr &code = program_header(bytes, segment_with(bytes, PF_R | PF_X));
             header_of(bytes).e_entry = code.p_vaddr + code.p_memsz;
         },
         "lies outside every executable segment"},
        {"asks for a dynamic loader",
         [](auto &bytes) { program_header(bytes, segment_with(bytes, PF_R)).p_type = PT_INTERP; },
         "not a static executable"},
        {"nothing to load",
         [](auto &bytes) {
             for (u32 index = 0; index < header_of(bytes).e_phnum; index++) {
                 program_header(bytes, index).p_type = PT_NULL;
             }
         },
         "no loadable segment"},
    };
    for (const broken_case_type &test : cases) {
        SCOPED_TRACE(test.what);
        std::vector<char> bytes = bytes_of(good);
        test.change(bytes);
        std::string path = scratch.file(std::string("broken ") + test.what + ".elf", bytes);

        kernel_type kernel;
        testing::internal::CaptureStderr();
        process_id_type refused = kernel.process_start_image(path);
        std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused, 0u);
        EXPECT_NE(error.find("cannot load " + path + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(test.reason), std::string::npos) << error;
        // The good image and a hosted one run as if nothing had been tried.
        process_id_type hello = kernel.process_start_image(good);
        process_id_type probe = kernel.process_start_image(hosted_images + "/startup_probe.so");
        ASSERT_NE(hello, 0u);
        EXPECT_EQ(hello, 1u);
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        EXPECT_EQ(console_of(kernel, hello),
                  (std::vector<std::string>{"hello from the exact image"}));
        EXPECT_EQ(console_of(kernel, probe).size(), 4u);

        int status;
        std::string output = command_output(
            std::string(ORVEX_BUILD_DIRECTORY) + "/orvex-run image '" + path + "' 2>&1", &status);
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find(path), std::string::npos) << output;
    }
}

TEST(ExactImageDeathTest, AnImageOverTheKernelsOwnMappingsIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_type scratch;
    std::string good = scratch.image("hello", hello_source());
    std::string high = scratch.image("high", hello_source(), "0x0a000000");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(high.empty());
    // In a fresh process, the host holds a page where the second image would
    // go before the kernel can keep the window for images.
    EXPECT_EXIT(
        {
            void *page = reinterpret_cast<void *>(0x0a001000);
            if (mmap(page, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
                     0) != page) {
                fprintf(stderr, "the page was taken already\n");
                exit(3);
            }
            kernel_type kernel;
            if (kernel.process_start_image(high) != 0) {
                exit(4);
            }
            process_id_type hello = kernel.process_start_image(good);
            kernel.run();
            exit(console_of(kernel, hello) == std::vector<std::string>{"hello from the exact image"}
                     ? 0
                     : 5);
        },
        testing::ExitedWithCode(0),
        "cannot load .*high.elf: its pages 0x0a000000-0x0a00.... overlap the hosted kernel's own "
        "mappings");
}

// --- Kernel calls -----------------------------------------------------------

// The gate's contract as the image sees it: the result in eax, the words
// gone from the stack, ebx, esi, edi and ebp kept, for calls of every arity
// and for a call that blocks and resumes after another thread ran. Each call
// is made twice from its site: with sites rewritten after their first trap,
// the second goes through the near call, with the same contract and calls.
TEST(ExactImage, FarCallsKeepTheGatesContract)
{
    scratch_type scratch;
    auto checked = [](const std::string &call, const std::string &pushes, u32 result) {
        return "    movl $0x11111111, %ebx\n    movl $0x22222222, %esi\n"
               "    movl $0x33333333, %edi\n    movl $0x44444444, %ebp\n"
               "    movl %esp, before\n" +
               pushes + "    " + call + "    cmpl before, %esp\n    jne 8f\n" + "    cmpl $" +
               std::to_string(result) + ", %eax\n    jne 8f\n" +
               "    cmpl $0x11111111, %ebx\n    jne 8f\n    cmpl $0x22222222, %esi\n    jne 8f\n"
               "    cmpl $0x33333333, %edi\n    jne 8f\n    cmpl $0x44444444, %ebp\n    jne 8f\n";
    };
    std::string source =
        ".text\n.globl start\nstart:\n7:\n" + checked(gate(SYSTEM_CALL_INIT), "", 0) +
        checked(gate(SYSTEM_CALL_DEBUG_PRINT_SIMPLE), "    pushl $first\n", 0) +
        // A bad pointer is the call's failure, not a fault.
        checked(gate(SYSTEM_CALL_PROCESS_NAME_SET), "    pushl $16\n",
                ORVEX_RETURN_INVALID_ARGUMENT) +
        checked(gate(SYSTEM_CALL_MAILBOX_CREATE),
                "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n"
                "    pushl $mailbox\n",
                0) +
        // Sleeping switches to the other process and back.
        checked(gate(SYSTEM_CALL_COREVIEW_ENTRY_READ), "    pushl $self\n", 0) +
        checked(gate(SYSTEM_CALL_THREAD_CONTROL),
                "    pushl $10\n    pushl $" + std::to_string(THREAD_SLEEP) +
                    "\n    pushl self+12\n",
                0) +
        // An unknown thread is refused.
        checked(gate(SYSTEM_CALL_THREAD_CONTROL), "    pushl $0\n    pushl $0\n    pushl $999\n",
                ORVEX_RETURN_INVALID_ARGUMENT) +
        "    incl rounds\n    cmpl $2, rounds\n    jb 7b\n" + print("kept") + "    jmp 9f\n8:\n" +
        print("lost") + "9:\n" + thread_end() +
        ".section .rodata\nfirst: .asciz \"first print\"\n"
        "kept: .asciz \"contract kept\"\nlost: .asciz \"contract broken\"\n"
        ".bss\nbefore: .long 0\nmailbox: .long 0\nrounds: .long 0\n";
    std::string path = scratch.image("contract", source);
    ASSERT_FALSE(path.empty());
    std::vector<char> file = bytes_of(path);
    std::vector<trace_entry_type> traces[2];
    u64 traps[2];
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "sites rewritten" : "every call trapped");
        kernel_type kernel({.far_call_rewrite = rewrite});
        process_id_type image = kernel.process_start_image(path);
        kernel.process_start("other", [] { system_call_debug_print_simple("other runs"); });
        ASSERT_NE(image, 0u);
        u64 before = far_call_traps();
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        traps[rewrite] = far_call_traps() - before;
        EXPECT_EQ(console_of(kernel), (std::vector<std::string>{"first print", "other runs",
                                                                "first print", "contract kept"}));
        // The kernel saw the words the image pushed, first lowest.
        const trace_entry_type &create = kernel.trace().at(3);
        EXPECT_EQ(create.number, SYSTEM_CALL_MAILBOX_CREATE);
        EXPECT_EQ(create.argument_count, 5u);
        EXPECT_EQ(std::vector<u32>(create.argument + 1, create.argument + 5),
                  (std::vector<u32>{0x100000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
        traces[rewrite] = kernel.trace();
    }
    EXPECT_EQ(trace_compare::difference(traces[0], traces[1]), "");
    // Every call trapped, and then only the first from each site: seven sites
    // in the loop made twice, then the print and the two calls that end the
    // thread.
    EXPECT_EQ(traps[0], 2 * 7 + 3u);
    EXPECT_EQ(traps[1], 7 + 3u);
    EXPECT_EQ(bytes_of(path), file) << "the file changed";
}

// A debugger's breakpoint makes a code page the process's own copy, which
// the image's file no longer shows through: a site rewritten in such a page
// is rewritten in the copy too, so it traps once and not at every call. The
// peer writes a byte of the code back as it was, while the image sleeps,
// before the print's site first traps.
TEST(ExactImage, ASiteIsRewrittenInACodePageADebuggerWroteInto)
{
    scratch_type scratch;
    std::string source = ".text\n.globl start\nstart:\n    pushl $self\n    " +
                         gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) + "    pushl $1\n    pushl $" +
                         std::to_string(THREAD_SLEEP) + "\n    pushl self+12\n    " +
                         gate(SYSTEM_CALL_THREAD_CONTROL) + "    movl $2, rounds\n2:\n" +
                         print("text") + "    decl rounds\n    jnz 2b\n" + thread_end() +
                         ".section .rodata\ntext: .asciz \"printed\"\n.bss\nrounds: .long 0\n";
    std::string path = scratch.image("written", source);
    ASSERT_FALSE(path.empty());
    std::vector<char> file = bytes_of(path);
    u32 entry = header_of(file).e_entry;
    kernel_type kernel({.far_call_rewrite = true});
    ASSERT_NE(kernel.process_start_image(path), 0u);
    bool written = false;
    kernel.process_start("debugger", [&] {
        int memory = open("/proc/self/mem", O_RDWR);
        u8 byte = 0;
        written = memory >= 0 && pread(memory, &byte, 1, entry) == 1 &&
                  pwrite(memory, &byte, 1, entry) == 1;
        close(memory);
    });
    u64 before = far_call_traps();
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    ASSERT_TRUE(written);
    EXPECT_EQ(console_of(kernel), (std::vector<std::string>{"printed", "printed"}));
    // Five sites, each trapped once.
    EXPECT_EQ(far_call_traps() - before, 5u);
}

// The kernel's code runs with the direction flag clear whatever the program
// left in it: its copies go forwards, and the program gets its flags back,
// from a trapped call and from a rewritten site (each site is run twice).
TEST(ExactImage, TheProgramsDirectionFlagStaysOutOfTheKernel)
{
    std::string source =
        ".text\n.globl start\nstart:\n"
        "7:  movl $received, %edi\n    movl $300, %ecx\n    xorl %eax, %eax\n    rep stosb\n"
        "    std\n"
        "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n"
        "    pushl $mailbox\n    " +
        gate(SYSTEM_CALL_MAILBOX_CREATE) + "    pushl $send\n    pushl mailbox\n    " +
        gate(SYSTEM_CALL_MAILBOX_SEND) + "    pushl $receive\n    pushl mailbox\n    " +
        gate(SYSTEM_CALL_MAILBOX_RECEIVE) +
        "    pushfl\n    popl %eax\n    cld\n"
        "    testl $0x400, %eax\n    jz 8f\n"
        "    movl $sent, %esi\n    movl $received, %edi\n    movl $300, %ecx\n"
        "    repe cmpsb\n    jne 8f\n"
        "    movl $300, receive+8\n"
        "    incl rounds\n    cmpl $2, rounds\n    jb 7b\n" +
        print("same") + "    jmp 9f\n8:\n" + print("different") + "9:\n" + thread_end() +
        ".section .rodata\nsame: .asciz \"copied forwards, flag kept\"\n"
        "different: .asciz \"copied wrongly or flag lost\"\n"
        ".data\nsend: .long 10, 0xA0005, 300, 1, sent\n"
        "receive: .long 10, 0xFFFFFFFF, 300, 1, received\n"
        "sent: .fill 300, 1, 0x5a\n"
        ".bss\nmailbox: .long 0\nrounds: .long 0\nreceived: .fill 300, 1, 0\n";
    scratch_type scratch;
    std::string path = scratch.image("direction", source);
    ASSERT_FALSE(path.empty());
    expect_console_either_way(path, {"copied forwards, flag kept"});
}

// A program that left the alignment-check flag set makes its calls as any
// other, trapped and rewritten, with its strings at odd addresses, and gets
// the flag back (the program of faulty_program_test, run both ways).
TEST(ExactImage, TheProgramsAlignmentCheckStaysOutOfTheKernel)
{
    expect_console_either_way(
        hosted_images + "/faulty_alignment_call.elf",
        {"made kernel calls with the alignment-check flag set", "the flag came back"});
}

struct entry_misuse_case_type {
    const char *what;
    const char *push; // what is pushed for the call, then how the entry is reached
    u32 number;       // the number the report names
};

// The entry of rewritten sites takes only the number its site pushes: a
// program that reaches it another way, or with another number, faults. The
// image finds the entry from its first site, which the kernel rewrote.
TEST(ExactImageDeathTest, TheEntryOfRewrittenSitesTakesOnlyTheirOwnNumbers)
{
    const std::vector<entry_misuse_case_type> cases = {
        {"number 0", "pushl $0\n    call *%eax\n", 0},
        {"a number past every call", "pushl $0x1000\n    call *%eax\n", 0x1000},
        {"a call by a number that the site did not push",
         "pushl $72\n    pushl $site+7\n    jmp *%eax\n", 72},
        {"the site's own number from elsewhere", "pushl $48\n    call *%eax\n", 48},
    };
    scratch_type scratch;
    for (const entry_misuse_case_type &test : cases) {
        SCOPED_TRACE(test.what);
        std::string path = scratch.image(
            "entry", ".text\n.globl start\nstart:\n    movl $2, %ebx\n1:\nsite:\n    " +
                         gate(SYSTEM_CALL_INIT) +
                         "    decl %ebx\n    jnz 1b\n"
                         "    movl site+3, %eax\n    leal site+7(%eax), %eax\n    " +
                         test.push + thread_end());
        ASSERT_FALSE(path.empty());
        EXPECT_EXIT(
            {
                kernel_type kernel({.far_call_rewrite = true});
                kernel.process_start_image(path);
                kernel.run();
            },
            testing::ExitedWithCode(KERNEL_EXIT_FAULT),
            "program fault: a call of the kernel's entry for rewritten call sites with call "
            "number " +
                std::to_string(test.number) +
                ", which the code before 0x[0-9a-f]+ never pushed\n  at entry.elf 0x804.*\n  "
                "thread: process 1 \"entry.elf\"");
    }
}

// The gate takes its words from a stack at any address: a program that keeps
// its stack unaligned makes its calls as any other, trapped and rewritten.
TEST(ExactImage, AnUnalignedStackMakesItsCallsAsAnyOther)
{
    scratch_type scratch;
    std::string source =
        ".text\n.globl start\nstart:\n    subl $1, %esp\n7:\n    pushl $text\n    " +
        gate(SYSTEM_CALL_DEBUG_PRINT_SIMPLE) +
        "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n"
        "    pushl $mailbox\n    " +
        gate(SYSTEM_CALL_MAILBOX_CREATE) +
        "    testl %eax, %eax\n    jnz 8f\n    pushl $self\n    " +
        gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) + "    pushl $1\n    pushl $" +
        std::to_string(THREAD_SLEEP) + "\n    pushl self+12\n    " +
        gate(SYSTEM_CALL_THREAD_CONTROL) +
        "    testl %eax, %eax\n    jnz 8f\n"
        "    incl rounds\n    cmpl $2, rounds\n    jb 7b\n    addl $1, %esp\n" +
        print("kept") + "    jmp 9f\n8:\n    addl $1, %esp\n" + print("lost") + "9:\n" +
        thread_end() +
        ".section .rodata\ntext: .asciz \"from an unaligned stack\"\n"
        "kept: .asciz \"calls answered\"\nlost: .asciz \"a call failed\"\n"
        ".bss\nmailbox: .long 0\nrounds: .long 0\n";
    std::string path = scratch.image("unaligned", source);
    ASSERT_FALSE(path.empty());
    expect_console_either_way(
        path, {"from an unaligned stack", "from an unaligned stack", "calls answered"});
}

std::string sleep_for(u32 milliseconds)
{
    return "    pushl $self\n    " + gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) + "    pushl $" +
           std::to_string(milliseconds) + "\n    pushl $" + std::to_string(THREAD_SLEEP) +
           "\n    pushl self+12\n    " + gate(SYSTEM_CALL_THREAD_CONTROL);
}

// A program may run on a stack of its own making, outside the region the
// kernel gave its thread: a fork-like creation from there is refused, as the
// two threads would share that stack, and a member on such a stack keeps it
// while the others of its family take turns in the region.
TEST(ExactImage, AThreadOnAStackOfItsOwnMakingKeepsIt)
{
    std::string source =
        ".text\n.globl start\nstart:\n    movl %esp, region_stack\n    movl $stack_one, %esp\n   "
        " " +
        gate(SYSTEM_CALL_THREAD_CREATE) + "    movl region_stack, %esp\n    cmpl $" +
        std::to_string(ORVEX_RETURN_INVALID_ARGUMENT) + ", %eax\n    jne 8f\n" + print("refused") +
        "    " + gate(SYSTEM_CALL_THREAD_CREATE) + "    cmpl $" +
        std::to_string(ORVEX_RETURN_THREAD_NEW) + ", %eax\n    jne 5f\n" +
        "    movl $stack_two, %esp\n" + sleep_for(10) + print("new") + "    jmp 9f\n5:  cmpl $" +
        std::to_string(ORVEX_RETURN_THREAD_OLD) + ", %eax\n    jne 8f\n" + sleep_for(5) +
        print("old") + "    jmp 9f\n8:\n" + print("wrong") + "9:\n" + thread_end() +
        ".section .rodata\nrefused: .asciz \"refused off its region\"\n"
        "new: .asciz \"new thread back on its own stack\"\n"
        "old: .asciz \"old thread back in the region\"\nwrong: .asciz \"wrong result\"\n"
        ".bss\nregion_stack: .long 0\n.p2align 4\n.fill 65536, 1, 0\nstack_one:\n"
        ".fill 65536, 1, 0\nstack_two:\n";
    scratch_type scratch;
    std::string path = scratch.image("own_stack", source);
    ASSERT_FALSE(path.empty());
    expect_console_either_way(path, {"refused off its region", "old thread back in the region",
                                     "new thread back on its own stack"});
}

// Code that loads a null selector into `segment`, keeping the host's in ebx;
// the load is undone by `segment_back`.
std::string segment_null(const std::string &segment)
{
    return "    movl %" + segment + ", %ebx\n    xorl %eax, %eax\n    movl %eax, %" + segment +
           "\n";
}

std::string segment_back(const std::string &segment)
{
    return "    movl %ebx, %" + segment + "\n";
}

// A program may load its segment registers as it likes: the kernel's code
// runs with the host's, reads and writes the program's memory rightly, and
// the program gets its own back, from a trapped call and from a rewritten
// site (each site is run twice).
TEST(ExactImage, TheProgramsSegmentRegistersStayOutOfTheKernel)
{
    scratch_type scratch;
    for (const char *segment : {"ds", "es", "fs", "gs"}) {
        std::string source =
            ".text\n.globl start\nstart:\n7:\n" + segment_null(segment) + "    pushl $null\n    " +
            gate(SYSTEM_CALL_DEBUG_PRINT_SIMPLE) + "    pushl $self\n    " +
            gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) + "    movl %" + segment +
            ", %ecx\n    testl $0xffff, %ecx\n    jnz 8f\n" + segment_back(segment) +
            "    cmpl $1, self+12\n    jne 9f\n    movl $0, self+12\n"
            "    incl rounds\n    cmpl $2, rounds\n    jb 7b\n" +
            print("kept") + "    jmp 9f\n8:\n" + segment_back(segment) + print("lost") + "9:\n" +
            thread_end() +
            ".section .rodata\nnull: .asciz \"a null selector loaded\"\n"
            "kept: .asciz \"calls answered, selector kept\"\nlost: .asciz \"selector lost\"\n"
            ".bss\nrounds: .long 0\n";
        std::string path = scratch.image(std::string("segment_") + segment, source);
        ASSERT_FALSE(path.empty());
        SCOPED_TRACE(segment);
        expect_console_either_way(path, {"a null selector loaded", "a null selector loaded",
                                         "calls answered, selector kept"});
    }
}

// The fault of a program that changed its thread-data selector is reported
// as any other: the handler's own code needs the host's.
TEST(ExactImageDeathTest, AFaultWithTheProgramsOwnSegmentsIsReported)
{
    scratch_type scratch;
    std::string path = scratch.image(
        "segment_fault", ".text\n.globl start\nstart:\n" + gate(SYSTEM_CALL_INIT) +
                             segment_null("gs") + "    xorl %ecx, %ecx\n    divl %ecx\n");
    ASSERT_FALSE(path.empty());
    EXPECT_EXIT(
        {
            kernel_type kernel;
            kernel.process_start_image(path);
            kernel.run();
        },
        testing::ExitedWithCode(KERNEL_EXIT_FAULT),
        "program fault: integer division by zero .*\n  at segment_fault.elf 0x804.*\n  "
        "instruction at 0x0804....: f7 f1");
}

struct fault_case_type {
    const char *what;
    const char *code;  // run at the start of the image
    const char *cause; // what the report says happened, a pattern
    const char *bytes; // the faulting instruction's first bytes, as reported
};

// A fault that is no kernel call stops the run with the report and the
// instruction's bytes. Another image, at the same addresses, ran before it:
// the report names the faulting one.
TEST(ExactImageDeathTest, OtherFaultsAreReportedWithTheInstructionsBytes)
{
    const std::vector<fault_case_type> cases = {
        {"invalid instruction", "ud2\n", "undefined behaviour caught by UBSan", "0f 0b"},
        {"divide error", "xorl %ecx, %ecx\n divl %ecx\n", "integer division by zero", "f7 f1"},
        {"bad access", "movl 0x10, %eax\n", "null pointer access at 0x10", "a1 10 00 00 00"},
        {"write to code", "movl $1, start\n", "memory access not permitted at 0x804", "c7 05"},
        {"privileged instruction", "hlt\n", "a general protection fault: a privileged instruction",
         "f4"},
        {"unknown call number", "lcall $792, $0\n",
         "a far call through selector 0x0318 \\(call number 99\\), which is no kernel call",
         "9a 00 00 00 00 18 03"},
        {"selector with privilege bits", "lcall $579, $0\n",
         "a far call through selector 0x0243, which has a privilege level", "9a 00 00 00 00 43 02"},
        {"stack the gate cannot read", "movl $0x10, %esp\n lcall $576, $0\n",
         "kernel call 72 \\(DEBUG_PRINT_SIMPLE\\), whose words the gate cannot read from the "
         "stack at 0x10",
         "9a 00 00 00 00 40 02"},
        // Where no debugger takes the trap, and the report shows the int3 itself.
        {"breakpoint", "int3\n", "a breakpoint trap \\(int3\\)", "cc"},
        {"trap flag", "pushfl\n orl $0x100, (%esp)\n popfl\n nop\n", "a single-step trap", "68"},
        // getpid: it would answer, and a write or an exit would act on the host.
        {"Linux system call", "movl $20, %eax\n int $0x80\n", "a Linux system call \\(number 20\\)",
         "cd 80"},
        // Past a 64-bit code selector, the call is another architecture's.
        {"64-bit Linux system call",
         "ljmp $0x33, $1f\n1:\n .code64\n movl $60, %eax\n movl $7, %edi\n syscall\n .code32\n",
         "a 64-bit Linux system call \\(number 60\\)", "0f 05"},
    };
    scratch_type scratch;
    std::string hello = scratch.image("hello", hello_source());
    ASSERT_FALSE(hello.empty());
    for (const fault_case_type &test : cases) {
        SCOPED_TRACE(test.what);
        std::string path =
            scratch.image("fault", std::string(".text\n.globl start\nstart:\n") +
                                       gate(SYSTEM_CALL_INIT) + test.code + thread_end());
        ASSERT_FALSE(path.empty());
        EXPECT_EXIT(
            {
                kernel_type kernel;
                kernel.process_start_image(hello);
                kernel.process_start_image(path);
                kernel.run();
            },
            testing::ExitedWithCode(KERNEL_EXIT_FAULT),
            std::string("program fault: ") + test.cause +
                ".*\n  at fault.elf 0x804....*\n  instruction at 0x0804....: " + test.bytes +
                ".*\n  thread: process 2 \"fault.elf\", thread 2 \"\"\n  its last kernel "
                "calls:\n.*INIT\\(\\)\t= SUCCESS");
    }
}

// --- Private copies ---------------------------------------------------------

// Three processes of one image, all at the same addresses: each keeps its own
// id in its globals while the others run and write theirs.
TEST(ExactImage, ProcessesOfOneImageKeepTheirOwnMemory)
{
    scratch_type scratch;
    std::string source = ".text\n.globl start\nstart:\n"
                         "    pushl $self\n    " +
                         gate(SYSTEM_CALL_COREVIEW_ENTRY_READ) +
                         "    movl self+4, %eax\n    movl %eax, mine\n"
                         "    pushl $5\n    pushl $" +
                         std::to_string(THREAD_SLEEP) + "\n    pushl self+12\n    " +
                         gate(SYSTEM_CALL_THREAD_CONTROL) +
                         "    movl self+4, %eax\n    cmpl mine, %eax\n    jne 8f\n" +
                         print("kept") + "    jmp 9f\n8:\n" + print("lost") + "9:\n" +
                         thread_end() +
                         ".section .rodata\nkept: .asciz \"kept\"\nlost: .asciz \"lost\"\n"
                         ".bss\nmine: .long 0\n";
    std::string path = scratch.image("private", source);
    ASSERT_FALSE(path.empty());
    kernel_type kernel;
    for (int process = 0; process < 3; process++) {
        ASSERT_NE(kernel.process_start_image(path), 0u);
    }
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(console_of(kernel), (std::vector<std::string>{"kept", "kept", "kept"}));
}

// However much a process asks for, no page it gets lies in the image window,
// where images of other processes come and go.
TEST(ExactImage, AllocatedPagesNeverLandInTheImageWindow)
{
    kernel_type kernel;
    std::vector<void *> pages;
    pages.reserve(64);
    kernel.process_start("greedy", [&] {
        for (;;) {
            void *page = nullptr;
            if (system_call_memory_allocate(&page, 1u << 16) != ORVEX_RETURN_SUCCESS ||
                pages.size() == pages.capacity()) {
                break;
            }
            pages.push_back(page);
        }
        for (void *&page : pages) {
            system_call_memory_deallocate(&page);
        }
    });
    kernel.run();
    ASSERT_GE(pages.size(), 4u);
    for (void *page : pages) {
        u32 low = static_cast<u32>(reinterpret_cast<uintptr_t>(page));
        u32 high = low + (256u << 20);
        EXPECT_TRUE(high <= EXACT_IMAGE_LOW || low >= EXACT_IMAGE_HIGH) << page;
    }
}

// The page one exact image was given is not another's to name: a send from
// it or a receive into it fails as an invalid argument, where the same calls
// with the image's own page succeed. The first image prints its page's
// address and waits; the second is assembled with that address in it.
TEST(ExactImage, APageOfAnotherImageIsNoBufferOfItsOwn)
{
    const std::string hex_print =
        "    movl page, %eax\n    movl $text+7, %edi\n    movl $8, %ecx\n"
        "2:  movl %eax, %edx\n    andl $15, %edx\n    movb digits(%edx), %dl\n"
        "    movb %dl, (%edi)\n    shrl $4, %eax\n    decl %edi\n    loop 2b\n" +
        print("text");
    std::string owner_source =
        ".text\n.globl start\nstart:\n    pushl $1\n    pushl $page\n    " +
        gate(SYSTEM_CALL_MEMORY_ALLOCATE) + hex_print +
        "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n    pushl $mailbox\n"
        "    " +
        gate(SYSTEM_CALL_MAILBOX_CREATE) + "    pushl $receive\n    pushl mailbox\n    " +
        gate(SYSTEM_CALL_MAILBOX_RECEIVE) + thread_end() +
        ".data\ndigits: .ascii \"0123456789abcdef\"\ntext: .asciz \"00000000\"\n"
        "receive: .long 10, 0xFFFFFFFF, 16, 1, area\n"
        ".bss\npage: .long 0\nmailbox: .long 0\narea: .fill 16, 1, 0\n";
    scratch_type scratch;
    std::string owner = scratch.image("owner", owner_source);
    ASSERT_FALSE(owner.empty());
    kernel_type kernel;
    process_id_type owner_id = kernel.process_start_image(owner);
    ASSERT_NE(owner_id, 0u);
    kernel.run();
    std::vector<std::string> printed = console_of(kernel, owner_id);
    ASSERT_EQ(printed.size(), 1u);
    u32 foreign = static_cast<u32>(std::stoul(printed[0], nullptr, 16));
    ASSERT_NE(foreign, 0u);

    // Sends from the other's page and from its own, then receives into the
    // other's page and into its own.
    auto send = [](const std::string &record) {
        return "    pushl $" + record + "\n    pushl mailbox\n    " +
               gate(SYSTEM_CALL_MAILBOX_SEND);
    };
    auto receive = [](const std::string &record) {
        return "    pushl $" + record + "\n    pushl mailbox\n    " +
               gate(SYSTEM_CALL_MAILBOX_RECEIVE);
    };
    std::string intruder_source =
        ".text\n.globl start\nstart:\n    pushl $1\n    pushl $page\n    " +
        gate(SYSTEM_CALL_MEMORY_ALLOCATE) +
        "    movl page, %eax\n    movl %eax, own_send+16\n    movl %eax, own_receive+16\n"
        "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n    pushl $mailbox\n"
        "    " +
        gate(SYSTEM_CALL_MAILBOX_CREATE) + send("foreign_send") + send("own_send") +
        receive("foreign_receive") + receive("own_receive") + thread_end() +
        ".data\nforeign_send: .long 10, 0xA0005, 16, 1, " + std::to_string(foreign) +
        "\nown_send: .long 10, 0xA0005, 16, 1, 0\n"
        "foreign_receive: .long 10, 0xFFFFFFFF, 16, 1, " +
        std::to_string(foreign) +
        "\nown_receive: .long 10, 0xFFFFFFFF, 16, 1, 0\n"
        ".bss\npage: .long 0\nmailbox: .long 0\n";
    std::string intruder = scratch.image("intruder", intruder_source);
    ASSERT_FALSE(intruder.empty());
    process_id_type intruder_id = kernel.process_start_image(intruder);
    ASSERT_NE(intruder_id, 0u);
    kernel.run();
    std::vector<std::pair<u32, s32>> calls;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.process == intruder_id && (entry.number == SYSTEM_CALL_MAILBOX_SEND ||
                                             entry.number == SYSTEM_CALL_MAILBOX_RECEIVE)) {
            calls.push_back({entry.number, entry.result});
        }
    }
    EXPECT_EQ(calls, (std::vector<std::pair<u32, s32>>{
                         {SYSTEM_CALL_MAILBOX_SEND, ORVEX_RETURN_INVALID_ARGUMENT},
                         {SYSTEM_CALL_MAILBOX_SEND, ORVEX_RETURN_SUCCESS},
                         {SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_INVALID_ARGUMENT},
                         {SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_SUCCESS},
                     }));
}

// A store that reaches another process's memory and faults there (a host
// peer's store into an exact image's code, mapped read-only) is the storer's
// fault, and the report names the process whose memory it reached.
TEST(ExactImageDeathTest, AStoreIntoAnotherProcesssMemoryNamesBoth)
{
    scratch_type scratch;
    std::string owner =
        scratch.image("owner", ".text\n.globl start\nstart:\n"
                               "    pushl $-1\n    pushl $-1\n    pushl $-1\n    pushl $0x100000\n"
                               "    pushl $mailbox\n    " +
                                   gate(SYSTEM_CALL_MAILBOX_CREATE) +
                                   "    pushl $receive\n    pushl mailbox\n    " +
                                   gate(SYSTEM_CALL_MAILBOX_RECEIVE) + thread_end() +
                                   ".data\nreceive: .long 10, 0xFFFFFFFF, 16, 1, area\n"
                                   ".bss\nmailbox: .long 0\narea: .fill 16, 1, 0\n");
    ASSERT_FALSE(owner.empty());
    EXPECT_EXIT(
        {
            kernel_type kernel;
            kernel.process_start_image(owner);
            kernel.run();
            kernel.process_start("intruder", [] {
                system_call_thread_name_set("storing");
                *reinterpret_cast<volatile u32 *>(uintptr_t{0x08049000}) = 1;
            });
            kernel.run();
        },
        testing::ExitedWithCode(KERNEL_EXIT_FAULT),
        "program fault: memory access not permitted at 0x8049000.*\n(.*\n)*  the address belongs "
        "to process 1 \"owner.elf\": the faulting thread reached into another process's "
        "memory\n  thread: process 2 \"intruder\", thread 2 \"storing\"");
}

// --- The shipped images -----------------------------------------------------

// The images each alone, the exact one against its hosted twin: the demo as
// the orvex build ships it, the start-up probe as the host build makes it
// (the orvex build has no test programs).
TEST(ExactImage, ShippedImagesMakeTheHostedImagesCalls)
{
    for (const char *name : {"demo", "startup_probe"}) {
        SCOPED_TRACE(name);
        std::string exact =
            (std::string(name) == "demo" ? target_images : hosted_images) + "/" + name + ".elf";
        std::vector<trace_entry_type> traces[2];
        std::vector<std::string> consoles[2];
        int pass = 0;
        for (const std::string &path : {hosted_images + "/" + name + ".so", exact}) {
            kernel_type kernel;
            // Two processes of the image, overlapping at the same addresses.
            ASSERT_NE(kernel.process_start_image(path), 0u) << path;
            ASSERT_NE(kernel.process_start_image(path), 0u) << path;
            EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
            traces[pass] = kernel.trace();
            consoles[pass++] = console_of(kernel);
        }
        EXPECT_FALSE(traces[0].empty());
        EXPECT_EQ(trace_compare::difference(traces[0], traces[1]), "");
        EXPECT_EQ(consoles[0], consoles[1]);
    }
}

namespace
{

struct session_run_type {
    std::string output;
    std::vector<trace_entry_type> trace;
    process_id_type coreview = 0;
};

// The runner's main job with the given coreview image beside the hosted log
// service.
session_run_type session_run(const std::string &coreview, bool far_call_rewrite = false)
{
    session_run_type run;
    kernel_type kernel({.far_call_rewrite = far_call_rewrite});
    std::ostringstream output;
    kernel.process_start("runner", [&] {
        kernel_type *self = kernel_type::current();
        self->process_start_image(hosted_images + "/log.so");
        run.coreview = self->process_start_image(coreview, self->current_process());
        if (self->child_wait(run.coreview)) {
            file_system_session(*self, {}, output);
        }
    });
    kernel.run();
    run.output = output.str();
    run.trace = kernel.trace();
    return run;
}

} // namespace

TEST(ExactImage, TheSessionWithTheShippedCoreviewMatchesTheHostedOne)
{
    session_run_type hosted = session_run(hosted_images + "/coreview.so");
    session_run_type exact = session_run(target_images + "/coreview.elf");
    session_run_type rewritten = session_run(target_images + "/coreview.elf", true);
    ASSERT_NE(exact.coreview, 0u) << "build the orvex preset first";
    EXPECT_NE(hosted.output.find("<- UNMOUNT 0xA000B: FUNCTION_UNSUPPORTED"), std::string::npos)
        << hosted.output;
    EXPECT_EQ(exact.output, hosted.output);
    EXPECT_EQ(trace_compare::difference(hosted.trace, exact.trace), "");
    EXPECT_EQ(rewritten.output, hosted.output);
    EXPECT_EQ(trace_compare::difference(hosted.trace, rewritten.trace), "");
    size_t coreview_calls =
        std::count_if(exact.trace.begin(), exact.trace.end(), [&](const trace_entry_type &entry) {
            return entry.process == exact.coreview;
        });
    EXPECT_GT(coreview_calls, 20u);
}
