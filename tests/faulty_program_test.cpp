// Faulty programs as a user meets them: each row is a small program of the
// test build (tests/programs/), run by orvex-run in its hosted form, its
// exact form or both, and the run must end with the row's status and print
// the row's line. A program may fault, misuse a call or poke at the host;
// whatever it does, the host process lives to say so.
//
// Rows come in blocks, one per kind of fault, each instantiated on its own.
#include "support/text_pattern.h"

#include <kernel/kernel.h>

#include <orvex/system_calls.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";
const std::string IMAGES = ORVEX_IMAGE_DIRECTORY;

// orvex-run's statuses.
constexpr int FINISHED = 0;
constexpr int PROGRAM_FAULT = 70;

enum class form_type { HOSTED, EXACT, BOTH };

struct faulty_row_type {
    const char *program; // tests/programs/<program>.cpp
    form_type forms;
    int status;
    const char *line;             // a regular expression that some line of the output matches
    const char *absent = nullptr; // a text that must appear nowhere in it
};

void PrintTo(const faulty_row_type &row, std::ostream *output)
{
    *output << row.program;
}

std::string row_name(const testing::TestParamInfo<faulty_row_type> &info)
{
    return info.param.program;
}

struct outcome_type {
    int status; // -1 for an ending by a signal
    std::string output;
};

std::string file_text(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The image alone, its console and report in one text. The time limit only
// keeps a broken mend from hanging the suite.
outcome_type image_run(const std::string &path)
{
    std::filesystem::path output = std::filesystem::temp_directory_path() /
                                   ("faulty_program_test_" + std::to_string(getpid()) + ".out");
    std::string command =
        RUNNER + " --time-limit 20 image '" + path + "' >'" + output.string() + "' 2>&1";
    int status = std::system(command.c_str());
    outcome_type outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(output)};
    std::filesystem::remove(output);
    return outcome;
}

class FaultyProgram : public testing::TestWithParam<faulty_row_type>
{
};

TEST_P(FaultyProgram, EndsWithItsStatusAndItsReport)
{
    const faulty_row_type &row = GetParam();
    std::vector<std::string> suffixes;
    if (row.forms != form_type::EXACT) {
        suffixes.push_back(".so");
    }
    if (row.forms != form_type::HOSTED) {
        suffixes.push_back(".elf");
    }
    text_pattern line(std::string("(^|\n)[^\n]*") + row.line);
    for (const std::string &suffix : suffixes) {
        std::string path = IMAGES + "/" + row.program + suffix;
        SCOPED_TRACE(path);
        outcome_type outcome = image_run(path);
        EXPECT_EQ(outcome.status, row.status) << outcome.output;
        EXPECT_TRUE(line.search(outcome.output)) << row.line << "\nin:\n" << outcome.output;
        if (row.absent != nullptr) {
            EXPECT_EQ(outcome.output.find(row.absent), std::string::npos) << outcome.output;
        }
    }
}

// --- Reference rows: a program that ends well and one that faults ----------

const faulty_row_type reference_rows[] = {
    {"startup_probe", form_type::BOTH, FINISHED, "run ended: finished"},
    {"fault_probe", form_type::BOTH, PROGRAM_FAULT,
     "hosted kernel: program fault: undefined behaviour caught by UBSan"},
};
INSTANTIATE_TEST_SUITE_P(Reference, FaultyProgram, testing::ValuesIn(reference_rows), row_name);

// --- The alignment-check and direction flags --------------------------------

const faulty_row_type flag_rows[] = {
    // The kernel's copies run with the flag clear; the program gets it back.
    {"faulty_alignment_call", form_type::BOTH, FINISHED, "the flag came back"},
    // The program's own unaligned access is its fault, reported as such.
    {"faulty_alignment_fault", form_type::BOTH, PROGRAM_FAULT,
     "program fault: an unaligned access at 0x[0-9a-f]+ with the "
     "alignment-check flag set"},
};
INSTANTIATE_TEST_SUITE_P(Flags, FaultyProgram, testing::ValuesIn(flag_rows), row_name);

// --- Linux system calls from an image -------------------------------------

const faulty_row_type linux_call_rows[] = {
    // Linux reports the 32-bit syscall instruction at the vDSO's entry, so no
    // filter by address can tell it from the kernel's own calls.
    {"faulty_linux_call", form_type::EXACT, PROGRAM_FAULT,
     "program fault: a Linux system call \\(number 4\\) from an exact image", "reached the host"},
};
INSTANTIATE_TEST_SUITE_P(LinuxCalls, FaultyProgram, testing::ValuesIn(linux_call_rows), row_name);

// --- Stores into memory a program does not own -----------------------------

const faulty_row_type store_rows[] = {
    // Who overwrote the return address cannot be told in one address space;
    // the report says so rather than blaming the thread that returned.
    {"faulty_return_overwritten", form_type::BOTH, PROGRAM_FAULT,
     "  the thread ran outside its image's code: a return address or code pointer was "
     "overwritten, by its own process or by another process's plain store, which in one "
     "address space cannot be told apart"},
};
INSTANTIATE_TEST_SUITE_P(Stores, FaultyProgram, testing::ValuesIn(store_rows), row_name);

// --- Stacks ------------------------------------------------------------------

const faulty_row_type stack_rows[] = {
    // The kernel's frames of the call lie where the dead local was.
    {"faulty_dead_local_receive", form_type::BOTH, FINISHED,
     "a receive into a dead local: an invalid argument"},
    // The guard above the stack region stops the overrun before it reaches
    // whatever the host keeps above.
    {"faulty_stack_overrun", form_type::BOTH, PROGRAM_FAULT,
     "program fault: stack overrun upward: the guard above a thread's stack region was "
     "touched"},
};
INSTANTIATE_TEST_SUITE_P(Stacks, FaultyProgram, testing::ValuesIn(stack_rows), row_name);

// --- Bad images: refused before anything of them is loaded ----------------

struct bad_image_row_type {
    const char *what;
    const char *program; // the image of the test build that is spoiled, hosted form
    std::function<void(std::vector<char> &)> change;
    const char *reason;
};

void PrintTo(const bad_image_row_type &row, std::ostream *output)
{
    *output << row.what;
}

template <typename record_type> record_type &record_at(std::vector<char> &bytes, size_t offset)
{
    return *reinterpret_cast<record_type *>(bytes.data() + offset);
}

// The program header of the first segment of `type` whose flags include
// `flags`.
Elf32_Phdr &program_header(std::vector<char> &bytes, u32 type, u32 flags = 0)
{
    const Elf32_Ehdr &header = record_at<Elf32_Ehdr>(bytes, 0);
    for (u32 index = 0; index < header.e_phnum; index++) {
        Elf32_Phdr &program =
            record_at<Elf32_Phdr>(bytes, header.e_phoff + index * sizeof(Elf32_Phdr));
        if (program.p_type == type && (program.p_flags & flags) == flags) {
            return program;
        }
    }
    ADD_FAILURE() << "no segment of type " << type;
    return record_at<Elf32_Phdr>(bytes, header.e_phoff);
}

class BadImage : public testing::TestWithParam<bad_image_row_type>
{
};

// The runner names the file and the reason and boots nothing (status 2), and
// the kernel refuses it the same way.
TEST_P(BadImage, IsRefusedWithItsPathAndReason)
{
    const bad_image_row_type &row = GetParam();
    std::ifstream file(IMAGES + "/" + row.program + ".so", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), sizeof(Elf32_Ehdr));
    row.change(bytes);
    // A name of its own: the kernel keeps each file it read by its name.
    std::string name = row.what;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("faulty_program_test_" + std::to_string(getpid()) + "_" + name + ".so");
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    outcome_type outcome = image_run(path.string());
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("orvex-run: " + path.string() + ": " + row.reason),
              std::string::npos)
        << outcome.output;

    hosted::kernel_type kernel;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel.process_start_image(path.string()), 0u);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("cannot load " + path.string() + ": " + row.reason), std::string::npos)
        << error;
    std::filesystem::remove(path);
}

const bad_image_row_type bad_image_rows[] = {
    {"cut in its code", "startup_probe",
     [](std::vector<char> &bytes) {
         Elf32_Phdr &code = program_header(bytes, PT_LOAD, PF_X);
         bytes.resize(code.p_offset + code.p_filesz / 2);
     },
     "truncated: segment 1 ends past the end of the file"},
    {"cut in its last segment", "coreview",
     [](std::vector<char> &bytes) {
         const Elf32_Phdr &dynamic = program_header(bytes, PT_DYNAMIC);
         bytes.resize(dynamic.p_offset + 8);
     },
     "truncated: segment"},
    {"dynamic section outside the mapped bytes", "startup_probe",
     [](std::vector<char> &bytes) {
         Elf32_Phdr &dynamic = program_header(bytes, PT_DYNAMIC);
         dynamic.p_vaddr += 0x100000;
     },
     "the dynamic section lies outside the file bytes of every loadable segment"},
    {"segments out of order", "startup_probe",
     [](std::vector<char> &bytes) {
         const Elf32_Ehdr &header = record_at<Elf32_Ehdr>(bytes, 0);
         Elf32_Phdr *programs = &record_at<Elf32_Phdr>(bytes, header.e_phoff);
         Elf32_Phdr *second = nullptr;
         for (u32 index = 0; index < header.e_phnum && second == nullptr; index++) {
             if (programs[index].p_type == PT_LOAD && programs[index].p_vaddr != 0) {
                 second = &programs[index];
             }
         }
         ASSERT_NE(second, nullptr);
         second->p_vaddr = 0x10;
     },
     "segment 1 starts below the end of the segment before it"},
};
INSTANTIATE_TEST_SUITE_P(Hosted, BadImage, testing::ValuesIn(bad_image_rows));

// --- Kernel faults, and faults inside the C library ----------------------

// A tool's trace observer runs inside the kernel's calls: what it does wrong
// there is a fault of the host's, not of the program that made the call.
void kernel_run_with_observer(std::function<void()> fault)
{
    hosted::kernel_type kernel({.trace_observer = [fault](const hosted::trace_entry_type &entry) {
        if (entry.number == SYSTEM_CALL_DEBUG_PRINT_SIMPLE) {
            fault();
        }
    }});
    kernel.process_start("printer", [] { system_call_debug_print_simple("a line"); });
    kernel.run();
}

[[gnu::noinline]] void null_write()
{
    volatile uintptr_t nowhere = 0x10;
    *reinterpret_cast<volatile int *>(nowhere) = 1;
}

// What the build's sanitizer stops: a read past a heap block under
// AddressSanitizer, a shift past the width under UBSan.
[[gnu::noinline]] void sanitizer_error()
{
#if defined(__SANITIZE_ADDRESS__)
    char *volatile block = new char[4];
    volatile char past = block[4];
    (void)past;
    delete[] block;
#else
    volatile int width = 40;
    volatile int shifted = 1 << width;
    (void)shifted;
#endif
}

TEST(KernelFaultDeathTest, ACrashInTheKernelsCodeIsAKernelFault)
{
    EXPECT_EXIT(kernel_run_with_observer(null_write),
                testing::ExitedWithCode(hosted::KERNEL_EXIT_KERNEL_FAULT),
                "hosted kernel: kernel fault: null pointer access at 0x10 \\(SEGV\\)\n  at "
                "faulty_program_test\\+0x.*\n  thread: process 1 \"printer\"");
}

TEST(KernelFaultDeathTest, AnAbortInTheKernelsCodeIsAKernelFault)
{
    EXPECT_EXIT(kernel_run_with_observer([] { abort(); }),
                testing::ExitedWithCode(hosted::KERNEL_EXIT_KERNEL_FAULT),
                "hosted kernel: kernel fault: an abort .*\\(ABRT\\)");
}

TEST(KernelFaultDeathTest, ASanitizersErrorInTheKernelsCodeIsAKernelFault)
{
    EXPECT_EXIT(kernel_run_with_observer(sanitizer_error),
                testing::ExitedWithCode(hosted::KERNEL_EXIT_KERNEL_FAULT),
                "hosted kernel: kernel fault: a sanitizer stopped the host process \\(its report "
                "is above\\)\n  thread: process 1 \"printer\"");
}

// A program's fault inside the C library: the report is made all the same,
// and a lock that the faulting code held (the heap's, in a free that finds a
// block freed twice) costs the report its detail, never the report.
TEST(KernelFaultDeathTest, AProgramsFaultInsideTheCLibraryIsReported)
{
    EXPECT_EXIT(
        {
            hosted::kernel_type kernel;
            kernel.process_start("copier", [] {
                system_call_thread_name_set("copying");
                const char *volatile text = reinterpret_cast<const char *>(0x10);
                volatile size_t length = strlen(text);
                (void)length;
            });
            kernel.run();
        },
        testing::ExitedWithCode(hosted::KERNEL_EXIT_FAULT),
        "hosted kernel: program fault: null pointer access at 0x10 \\(SEGV\\)\n  at "
        "libc\\.so\\.6\\+0x.*\n  thread: process 1 \"copier\", thread 1 \"copying\"");
}

TEST(KernelFaultDeathTest, AProgramsFaultHoldingTheHeapsLockIsReported)
{
    EXPECT_EXIT(
        {
            hosted::kernel_type kernel;
            kernel.process_start("freer", [] {
                system_call_thread_name_set("freeing");
                system_call_debug_print_simple("about to free a block twice");
                // Too large for the per-thread caches: the free takes the
                // heap's lock, and finds the second one out under it.
                char *volatile block = static_cast<char *>(malloc(8000));
                char *volatile after = static_cast<char *>(malloc(8000));
                free(block);
                free(block);
                free(after);
            });
            kernel.run();
        },
        testing::ExitedWithCode(hosted::KERNEL_EXIT_FAULT),
        "hosted kernel: program fault: .*\n(.*\n)*  thread: process 1 \"freer\", thread 1 "
        "\"freeing\"\n(.*\n)*.*about to free a block twice");
}

// A report that cannot be finished, as one held up by a lock that the
// faulting code kept, is cut short: the handler writes what it can without
// the heap or stdio, and the process still ends with its status.
TEST(KernelFaultDeathTest, AReportThatCannotFinishIsWrittenShort)
{
    EXPECT_EXIT(
        {
            hosted::kernel_type kernel({.fault_observer = [] {
                for (;;) {
                    pause();
                }
            }});
            kernel.process_start("faulty", [] {
                system_call_debug_print_simple("about to fault");
                null_write();
            });
            kernel.run();
        },
        testing::ExitedWithCode(hosted::KERNEL_EXIT_FAULT),
        "hosted kernel: program fault: null pointer access at 0x10 \\(SEGV\\)\n(.*\n)*"
        "hosted kernel: program fault: signal SIGSEGV, code 1, address 0x10\n  at 0x[0-9a-f]+\n  "
        "\\(the whole report could not be made.*\n  thread: process 1 \"faulty\", thread 1 "
        "\"\"\n  console lines of process 1:\n    0 ms  about to fault");
}

} // namespace
