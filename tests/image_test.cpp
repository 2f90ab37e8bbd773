// The freestanding orvex images, read back from the files themselves: no
// imports, entry at startup, the program's own memory functions, every
// kernel-call wrapper pushing its words first-lowest before a far call
// through selector number x 8, the System V ABI and nothing but the plain
// i386 instruction set.
#include "support/command_output.h"
#include "support/text_pattern.h"

#include <orvex/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// Holds both forms of the hosted build's images, .elf and .so. The tests that read named images,
// gate_probe.elf among them, take them from here, and only every_image adds the orvex build's.
const std::string images = ORVEX_IMAGE_DIRECTORY;
// The images as shipped: the orvex build, without the hosted build's checks.
const std::string target_images = ORVEX_TARGET_IMAGE_DIRECTORY;

// The instructions of each function in the disassembly, by function name.
std::map<std::string, std::vector<std::string>> functions_read(const std::string &image)
{
    std::map<std::string, std::vector<std::string>> functions;
    // Leaving out the raw bytes puts the instruction's text right after the address and colon,
    // which is where the pattern below looks for it.
    std::istringstream lines(command_output("objdump -d --no-show-raw-insn " + image));
    // A head line such as "08048000 <startup>:" starts a function. The lines after it belong to
    // that name until the next head, and a head with no instructions under it gets no entry in the
    // map.
    text_pattern head(R"(^[0-9a-f]+ <([^>]+)>:$)");
    text_pattern instruction(R"(^\s+[0-9a-f]+:\s+(.*\S)\s*$)");
    text_pattern spaces(R"(\s+)");
    std::string line, current;
    std::vector<std::string> match;
    while (std::getline(lines, line)) {
        if (head.match(line, &match)) {
            current = match[1];
        } else if (!current.empty() && instruction.match(line, &match)) {
            // objdump pads the mnemonic with spaces to line up the operands. Each run of
            // whitespace is folded to one space, so "push   $0x1" is kept as "push $0x1" and
            // callers can compare whole strings.
            functions[current].push_back(spaces.replace(match[1], " "));
        }
    }
    return functions;
}

// One wrapper of gate_probe.elf to look up by name, with the call number that its gate must carry
// and the words it must push.
struct probe_case_type {
    const char *function;
    u32 number;
    std::vector<std::string> pushes; // in the order executed
};

// Writes a value the way objdump prints an immediate: lower case, with 0x and no leading zeros, so
// 1 gives "0x1". The longest result, "0xffffffff", takes 11 bytes with its terminator.
std::string hexadecimal(u32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// The integer instructions of the 80386 that a program may run, as objdump
// names them in Intel syntax. Floating point is left out (the programs use
// none, and a 386 has it only with a 387 beside it), and so are the
// privileged instructions. ud2 is the trap of the hosted build's checks: an
// opcode left undefined on purpose, it faults on a 386 just the same.
const std::set<std::string> i386_instructions = {
    "aaa",  "aad",   "aam",    "aas",   "adc",    "add",   "and",   "bound", "bsf",   "bsr",
    "bt",   "btc",   "btr",    "bts",   "call",   "cbw",   "cdq",   "clc",   "cld",   "cmc",
    "cmp",  "cmps",  "cwd",    "cwde",  "daa",    "das",   "dec",   "div",   "enter", "idiv",
    "imul", "inc",   "int",    "int3",  "into",   "ja",    "jae",   "jb",    "jbe",   "jcxz",
    "je",   "jecxz", "jg",     "jge",   "jl",     "jle",   "jmp",   "jne",   "jno",   "jnp",
    "jns",  "jo",    "jp",     "js",    "lahf",   "lds",   "lea",   "leave", "les",   "lfs",
    "lgs",  "lods",  "loop",   "loope", "loopne", "lss",   "mov",   "movs",  "movsx", "movzx",
    "mul",  "neg",   "nop",    "not",   "or",     "pop",   "popa",  "popad", "popf",  "popfd",
    "push", "pusha", "pushad", "pushf", "pushfd", "rcl",   "rcr",   "ret",   "retf",  "rol",
    "ror",  "sahf",  "sal",    "sar",   "sbb",    "scas",  "seta",  "setae", "setb",  "setbe",
    "sete", "setg",  "setge",  "setl",  "setle",  "setne", "setno", "setnp", "setns", "seto",
    "setp", "sets",  "shl",    "shld",  "shr",    "shrd",  "stc",   "std",   "stos",  "sub",
    "test", "ud2",   "xchg",   "xlat",  "xor",
};

// Prefixes the 386 has; what follows them is checked on its own.
const std::set<std::string> i386_prefixes = {
    "rep", "repz", "repe", "repnz", "repne", "lock",   "cs",
    "ds",  "es",   "fs",   "gs",    "ss",    "data16", "addr16",
};

// Each instruction of `object` outside the i386 set, as objdump prints it
// with its address.
std::vector<std::string> instructions_beyond_i386(const std::string &object)
{
    std::vector<std::string> beyond;
    // Intel syntax is asked for because the set above is spelled that way: AT&T's movzbl is listed
    // as movzx there, and cmpsb as cmps.
    std::istringstream lines(command_output("objdump -d -M intel --no-show-raw-insn " + object));
    text_pattern instruction(R"(^\s+[0-9a-f]+:\s+(.*\S)\s*$)");
    std::string line;
    std::vector<std::string> match;
    while (std::getline(lines, line)) {
        // Head lines, section titles and blank lines do not have the indented address and colon,
        // so they are skipped here.
        if (!instruction.match(line, &match)) {
            continue;
        }
        std::istringstream words(match[1]);
        std::string mnemonic, operands;
        // The loop's condition does all the work: it reads words until one is not a prefix, so
        // "rep movs ..." leaves movs in mnemonic. If a line holds nothing but a prefix, the failed
        // read leaves that prefix in place, and as it is not in the instruction set the line is
        // reported.
        while (words >> mnemonic && i386_prefixes.count(mnemonic) != 0) {
        }
        // Takes the rest of the line, with the space before the operands. It stays empty for a
        // plain nop, while "nop DWORD PTR [eax+0x0]" leaves text that is not a space and so counts
        // as the long form.
        std::getline(words, operands);
        // The one-byte nop is the 386's; the long nop (0F 1F) came later.
        bool long_nop = mnemonic == "nop" && operands.find_first_not_of(' ') != std::string::npos;
        // Whatever is not listed is reported, so a mnemonic unknown to the set, or bytes that
        // objdump cannot decode, fail the check rather than slip through.
        if (i386_instructions.count(mnemonic) == 0 || long_nop) {
            beyond.push_back(line);
        }
    }
    return beyond;
}

// Every .elf image of a build directory, but for the faulty programs of
// faulty_program_test, which misbehave on purpose.
std::vector<std::string> images_in(const std::string &directory)
{
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        // rfind with position 0 can match only at the start of the name, so this tests for the
        // prefix and does not drop a name with "faulty_" further in.
        if (entry.path().extension() == ".elf" &&
            entry.path().filename().string().rfind("faulty_", 0) != 0) {
            found.push_back(entry.path().string());
        }
    }
    // The directory iterator gives entries in no fixed order. Sorting keeps the order of checks
    // and failure messages the same from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// The images of both builds; the orvex build must have been built (the test
// script builds it first).
std::vector<std::string> every_image()
{
    std::vector<std::string> found = images_in(images);
    // Looked for before images_in is called, since iterating over a directory that does not exist
    // throws. The failure is recorded without stopping the test, so the caller still checks the
    // hosted build's images.
    if (!std::filesystem::exists(target_images + "/coreview.elf")) {
        ADD_FAILURE() << "no " << target_images << "/coreview.elf: build the orvex preset first";
        return found;
    }
    std::vector<std::string> shipped = images_in(target_images);
    found.insert(found.end(), shipped.begin(), shipped.end());
    return found;
}

} // namespace

// Runs the instruction check over the images of both builds, since different build settings can
// bring in different instructions.
TEST(Image, EveryInstructionIsPlainI386)
{
    std::vector<std::string> checked = every_image();
    // Without a lower bound, an empty list would let the loop below pass with nothing checked.
    ASSERT_GE(checked.size(), 3u);
    for (const std::string &image : checked) {
        SCOPED_TRACE(image);
        std::vector<std::string> beyond = instructions_beyond_i386(image);
        std::string listing;
        // Prints at most ten offending lines to keep the message readable; the count in the
        // message is still the full one.
        for (size_t index = 0; index < std::min<size_t>(beyond.size(), 10); index++) {
            listing += beyond[index] + "\n";
        }
        EXPECT_TRUE(beyond.empty()) << beyond.size() << " instructions beyond the i386:\n"
                                    << listing;
    }
}

// The check itself: later instructions found, the 386's own let through.
TEST(Image, TheInstructionCheckFindsWhatCameAfterThe386)
{
    struct case_type {
        const char *instruction; // AT&T syntax, as the assembler takes it
        bool i386;
    };
    const std::vector<case_type> cases = {
        {"cmovne %eax, %ebx", false},
        {"bswap %eax", false},
        {"cmpxchg %ebx, (%ecx)", false},
        {"xadd %eax, (%ecx)", false},
        {"movd %eax, %xmm0", false},
        {"paddd %mm1, %mm0", false},
        {"fcomi %st(1), %st", false},
        {"fld1", false},
        {"rdtsc", false},
        {"cpuid", false},
        {"nopl 0(%eax)", false},
        {"endbr32", false},
        {"popcnt %eax, %ebx", false},
        {"sysenter", false},
        {"mfence", false},
        {"lcall $0x180, $0", true},
        {"rep movsb", true},
        {"lock xchg %eax, (%ecx)", true},
        {"movzbl (%eax), %ecx", true},
        {"shld $3, %eax, %ebx", true},
        {"imul $10, %eax, %ebx", true},
        {"nop", true},
    };
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's probe files.
    std::string directory =
        std::filesystem::temp_directory_path() / ("image_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    for (const case_type &test : cases) {
        SCOPED_TRACE(test.instruction);
        std::string source = directory + "/probe.s", object = directory + "/probe.o";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the assembler opens the file. Both file names are reused, and each case
        // overwrites the one before.
        std::ofstream(source) << ".text\n" << test.instruction << "\n";
        ASSERT_EQ(system(("as --32 -o " + object + " " + source).c_str()), 0);
        // The object holds a single instruction, so an empty result means it was accepted. For
        // "cmovne %eax, %ebx" one line comes back, empty() is false, and that equals the expected
        // false.
        EXPECT_EQ(instructions_beyond_i386(object).empty(), test.i386);
    }
    std::filesystem::remove_all(directory);
}

// Reads the identification bytes straight from each file. Byte 7 names the OS/ABI, and 0 there
// stands for System V.
TEST(Image, EveryImageIsForTheSystemVAbi)
{
    for (const std::string &image : every_image()) {
        SCOPED_TRACE(image);
        std::ifstream file(image, std::ios::binary);
        std::array<unsigned char, 8> identification{};
        file.read(reinterpret_cast<char *>(identification.data()), identification.size());
        // A file shorter than eight bytes sets the stream's fail state. Without this stop the
        // array's zeros would pass for a System V header.
        ASSERT_TRUE(file) << "cannot read the header";
        constexpr size_t OS_ABI = 7;
        EXPECT_EQ(identification[OS_ABI], 0) << "OS/ABI is not System V";
    }
}

// Checks that the image stands alone: no undefined symbols, a fixed-address i386 executable, and
// neither a dynamic section nor an interpreter, so no dynamic linker is needed to start it.
TEST(Image, ImportsNothingAndStartsAtStartup)
{
    for (const char *name : {"coreview.elf", "gate_probe.elf"}) {
        SCOPED_TRACE(name);
        std::string image = images + "/" + name;
        EXPECT_EQ(command_output("nm -u " + image), "");
        std::string headers = command_output("readelf -h -l -d " + image);
        EXPECT_NE(headers.find("EXEC (Executable file)"), std::string::npos);
        EXPECT_NE(headers.find("Intel 80386"), std::string::npos);
        EXPECT_NE(headers.find("There is no dynamic section"), std::string::npos);
        EXPECT_EQ(headers.find("INTERP"), std::string::npos);

        // The address is the fourth word of readelf's line "Entry point address: 0x...".
        std::string entry =
            command_output("readelf -h " + image + " | awk '/Entry point/ {print $4}'");
        std::string startup =
            command_output("nm " + image + " | awk '$3 == \"startup\" {print $1}'");
        // std::stoul throws on an empty string, so a missing startup symbol has to end the test
        // here.
        ASSERT_FALSE(startup.empty());
        // Compared as numbers because the texts differ: readelf writes 0x before the address,
        // while nm pads it with zeros. Base 16 accepts both.
        EXPECT_EQ(std::stoul(entry, nullptr, 16), std::stoul(startup, nullptr, 16));

        std::string symbols = command_output("nm " + image);
        for (const char *function : {"memcpy", "memmove", "memset", "memcmp"}) {
            // T marks a global symbol in the code section. The line break after the name ends the
            // match, so a longer name that merely begins with memcpy does not count.
            EXPECT_TRUE(text_pattern(std::string(" T ") + function + "\n").search(symbols))
                << function;
        }
    }
}

// Finds each probe function in the disassembly, then its far call, then the pushes before it. The
// stack grows downward, so the last argument must be pushed first for the first one to lie lowest.
TEST(Image, EveryWrapperPushesItsWordsFirstLowestAndCallsItsGate)
{
    // Each argument has a value of its own, so swapped words show up: probe_mailbox_send must push
    // 0x22222222 and then 0x11111111.
    const u32 a = 0x11111111, b = 0x22222222, c = 0x33333333, all = 0xFFFFFFFF;
    const std::vector<probe_case_type> cases = {
        {"probe_init", SYSTEM_CALL_INIT, {}},
        {"probe_coreview_entry_read", SYSTEM_CALL_COREVIEW_ENTRY_READ, {hexadecimal(a)}},
        {"probe_mailbox_create",
         SYSTEM_CALL_MAILBOX_CREATE,
         {hexadecimal(all), hexadecimal(all), hexadecimal(all), hexadecimal(b), hexadecimal(a)}},
        {"probe_mailbox_destroy", SYSTEM_CALL_MAILBOX_DESTROY, {hexadecimal(a)}},
        {"probe_mailbox_send", SYSTEM_CALL_MAILBOX_SEND, {hexadecimal(b), hexadecimal(a)}},
        {"probe_mailbox_receive", SYSTEM_CALL_MAILBOX_RECEIVE, {hexadecimal(b), hexadecimal(a)}},
        {"probe_service_create",
         SYSTEM_CALL_SERVICE_CREATE,
         {hexadecimal(c), hexadecimal(b), hexadecimal(a)}},
        {"probe_service_get",
         SYSTEM_CALL_SERVICE_GET,
         {hexadecimal(c), hexadecimal(b), hexadecimal(a)}},
        {"probe_memory_allocate",
         SYSTEM_CALL_MEMORY_ALLOCATE,
         {hexadecimal(1), hexadecimal(b), hexadecimal(a)}},
        {"probe_memory_deallocate", SYSTEM_CALL_MEMORY_DEALLOCATE, {hexadecimal(a)}},
        {"probe_debug_print_simple", SYSTEM_CALL_DEBUG_PRINT_SIMPLE, {hexadecimal(a)}},
        {"probe_process_name_set", SYSTEM_CALL_PROCESS_NAME_SET, {hexadecimal(a)}},
        {"probe_process_parent_unblock", SYSTEM_CALL_PROCESS_PARENT_UNBLOCK, {}},
        {"probe_thread_create", SYSTEM_CALL_THREAD_CREATE, {}},
        {"probe_thread_control",
         SYSTEM_CALL_THREAD_CONTROL,
         {hexadecimal(c), hexadecimal(b), hexadecimal(a)}},
        {"probe_thread_name_set", SYSTEM_CALL_THREAD_NAME_SET, {hexadecimal(a)}},
    };
    std::map<std::string, std::vector<std::string>> functions =
        functions_read(images + "/gate_probe.elf");
    for (const probe_case_type &probe : cases) {
        SCOPED_TRACE(probe.function);
        // Checked first because the operator[] below would add an empty entry for a missing name
        // and hide the real cause.
        ASSERT_EQ(functions.count(probe.function), 1u);
        const std::vector<std::string> &code = functions[probe.function];
        // A selector is its descriptor's index times 8, the low three bits being zero here. A
        // number of 48 would give "lcall $0x180,$0x0".
        std::string gate = "lcall $" + hexadecimal(probe.number * 8) + ",$0x0";
        auto call = std::find(code.begin(), code.end(), gate);
        ASSERT_NE(call, code.end()) << "no " << gate;
        // The pushes right before the call, last argument first.
        std::vector<std::string> pushes;
        // Collects every push from the function's start up to the call, which may include
        // registers saved on entry. Only the tail of this list is compared below.
        for (auto at = code.begin(); at != call; ++at) {
            if (at->rfind("push ", 0) == 0) {
                pushes.push_back(at->substr(5));
            }
        }
        std::vector<std::string> expected;
        for (const std::string &word : probe.pushes) {
            expected.push_back("$" + word);
        }
        // Keeps the subtraction below from reaching before the start of the vector. For a call
        // without arguments both sides are empty, and only the gate is checked.
        ASSERT_GE(pushes.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(pushes.end() - static_cast<long>(expected.size()),
                                           pushes.end()),
                  expected);
    }
}

// Checks the .so form: no library named as needed, no symbol left for the dynamic linker to
// resolve, and exactly two exported names. Another exported symbol in a program fails the
// comparison.
TEST(Image, HostedImagesNeedNothingAndExportOnlyTheirEntryAndGate)
{
    for (const char *name : {"coreview", "log", "demo"}) {
        SCOPED_TRACE(name);
        std::string image = images + "/" + name + ".so";
        std::string dynamic = command_output("readelf -d " + image);
        EXPECT_EQ(dynamic.find("(NEEDED)"), std::string::npos);
        EXPECT_EQ(command_output("nm -D --defined-only " + image + " | awk '{print $3}' | sort"),
                  "orvex_hosted_gate\nstartup\n");
        EXPECT_EQ(command_output("nm -D --undefined-only " + image), "");
    }
}

// Compilers list global constructors in .init_array or, in the older scheme, .ctors, so neither
// may appear among the sections. The search leaves out the leading dot and therefore also catches
// names such as .preinit_array.
TEST(Image, ProgramsHaveNoGlobalConstructors)
{
    for (const char *name : {"coreview.elf", "coreview.so", "log.so", "log.elf"}) {
        SCOPED_TRACE(name);
        std::string sections = command_output("readelf -S " + images + "/" + name);
        EXPECT_EQ(sections.find("init_array"), std::string::npos);
        EXPECT_EQ(sections.find(".ctors"), std::string::npos);
    }
}
