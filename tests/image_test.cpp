// The freestanding orvex images, read back from the files themselves: no
// imports, entry at startup, the program's own memory functions, and every
// kernel-call wrapper pushing its words first-lowest before a far call
// through selector number x 8.
#include <orvex/system_calls.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string images = ORVEX_IMAGE_DIRECTORY;

std::string command_output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer;
    size_t count;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    pclose(pipe);
    return output;
}

// The instructions of each function in the disassembly, by function name.
std::map<std::string, std::vector<std::string>> functions_read(const std::string &image)
{
    std::map<std::string, std::vector<std::string>> functions;
    std::istringstream lines(command_output("objdump -d --no-show-raw-insn " + image));
    std::regex head(R"(^[0-9a-f]+ <([^>]+)>:$)");
    std::regex instruction(R"(^\s+[0-9a-f]+:\s+(.*\S)\s*$)");
    std::string line, current;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, head)) {
            current = match[1];
        } else if (!current.empty() && std::regex_match(line, match, instruction)) {
            functions[current].push_back(
                std::regex_replace(match[1].str(), std::regex(R"(\s+)"), " "));
        }
    }
    return functions;
}

struct probe_case_type {
    const char *function;
    u32 number;
    std::vector<std::string> pushes; // in the order executed
};

std::string hexadecimal(u32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

} // namespace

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

        std::string entry =
            command_output("readelf -h " + image + " | awk '/Entry point/ {print $4}'");
        std::string startup =
            command_output("nm " + image + " | awk '$3 == \"startup\" {print $1}'");
        ASSERT_FALSE(startup.empty());
        EXPECT_EQ(std::stoul(entry, nullptr, 16), std::stoul(startup, nullptr, 16));

        std::string symbols = command_output("nm " + image);
        for (const char *function : {"memcpy", "memmove", "memset", "memcmp"}) {
            EXPECT_TRUE(
                std::regex_search(symbols, std::regex(std::string(" T ") + function + "\n")))
                << function;
        }
    }
}

TEST(Image, EveryWrapperPushesItsWordsFirstLowestAndCallsItsGate)
{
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
        ASSERT_EQ(functions.count(probe.function), 1u);
        const std::vector<std::string> &code = functions[probe.function];
        std::string gate = "lcall $" + hexadecimal(probe.number * 8) + ",$0x0";
        auto call = std::find(code.begin(), code.end(), gate);
        ASSERT_NE(call, code.end()) << "no " << gate;
        // The pushes right before the call, last argument first.
        std::vector<std::string> pushes;
        for (auto at = code.begin(); at != call; ++at) {
            if (at->rfind("push ", 0) == 0) {
                pushes.push_back(at->substr(5));
            }
        }
        std::vector<std::string> expected;
        for (const std::string &word : probe.pushes) {
            expected.push_back("$" + word);
        }
        ASSERT_GE(pushes.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(pushes.end() - static_cast<long>(expected.size()),
                                           pushes.end()),
                  expected);
    }
}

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

TEST(Image, ProgramsHaveNoGlobalConstructors)
{
    for (const char *name : {"coreview.elf", "coreview.so", "log.so", "log.elf"}) {
        SCOPED_TRACE(name);
        std::string sections = command_output("readelf -S " + images + "/" + name);
        EXPECT_EQ(sections.find("init_array"), std::string::npos);
        EXPECT_EQ(sections.find(".ctors"), std::string::npos);
    }
}
