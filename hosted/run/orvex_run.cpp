// orvex-run: boots the hosted orvex kernel with program images, runs it until
// nothing more can happen, and prints what the programs wrote to the console.
// Everything the user gives is checked before anything boots; a mistake is
// named on standard error and ends the run with status 2.
#include "file_system_session.h"

#include <kernel/kernel.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace hosted;

namespace
{

const char *const usage = R"(usage: orvex-run [OPTION...] [fs [COMMAND...] | demo | image PATH...]
  fs            (the default) boot the log service and the coreview server,
                wait until coreview has registered "file_system", then run a
                client session: the default one, or the commands given
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own: hosted
                images (.so) and exact orvex images (.elf), mixed as wished
options:
  --trace       print every kernel call as it completes
  --seed N      explore: switch threads at random kernel calls, chosen by N
                (a decimal or 0x-prefixed hexadecimal unsigned 64-bit number)
  --no-log      do not start the log service
  --coreview PATH  the coreview image of the main job: by default the hosted
                one; build/orvex/images/coreview.elf runs the exact image
  --help        this text
exit status: 0 the run went as expected; 1 a program could not do its work
(coreview did not start, a service it needs was missing, the session could not
reach the server); 2 the arguments were wrong, nothing was run; 70 a program
faulted.
)";

enum : int {
    EXIT_RUN_FAILED = 1,
    EXIT_USAGE = 2,
};

struct options_type {
    kernel_options_type kernel;
    bool log = true;
    std::string coreview; // empty: the hosted image
    std::string mode = "fs";
    std::vector<std::string> words; // after the mode
};

// A decimal or 0x-prefixed hexadecimal u64, and nothing else.
std::optional<u64> seed_parse(const std::string &text)
{
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *begin = text.c_str() + (hexadecimal ? 2 : 0);
    const char *end = text.c_str() + text.size();
    u64 value = 0;
    std::from_chars_result parsed = std::from_chars(begin, end, value, hexadecimal ? 16 : 10);
    if (begin == end || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

void usage_error(const std::string &problem)
{
    fprintf(stderr, "orvex-run: %s\nTry 'orvex-run --help'.\n", problem.c_str());
}

// Options may come anywhere; `--` ends them.
bool options_parse(int count, char **argument, options_type *options, bool *help)
{
    std::vector<std::string> words;
    bool options_end = false;
    for (int index = 1; index < count; index++) {
        std::string word = argument[index];
        if (options_end || word.size() < 2 || word[0] != '-') {
            words.push_back(word);
        } else if (word == "--") {
            options_end = true;
        } else if (word == "--help" || word == "-h") {
            *help = true;
            return true;
        } else if (word == "--trace") {
            options->kernel.trace_print = true;
        } else if (word == "--no-log") {
            options->log = false;
        } else if (word == "--coreview") {
            if (index + 1 == count) {
                usage_error("--coreview needs a PATH");
                return false;
            }
            options->coreview = argument[++index];
        } else if (word == "--seed") {
            if (index + 1 == count) {
                usage_error("--seed needs a number");
                return false;
            }
            std::optional<u64> seed = seed_parse(argument[++index]);
            if (!seed) {
                usage_error(std::string("--seed takes a decimal or 0x-prefixed hexadecimal "
                                        "unsigned 64-bit number, not \"") +
                            argument[index] + "\"");
                return false;
            }
            options->kernel.explore = true;
            options->kernel.seed = *seed;
        } else {
            usage_error("unknown option " + word);
            return false;
        }
    }
    if (!words.empty()) {
        options->mode = words[0];
        options->words.assign(words.begin() + 1, words.end());
    }
    return true;
}

std::string image_path(const std::string &name)
{
    return std::string(ORVEX_IMAGE_DIRECTORY) + "/" + name + ".so";
}

// Why `path` is no program image, or empty when it may be one. The
// loader's own errors name a copy of the file, so the common mistakes are
// found here, by the name the user gave.
std::string image_problem(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return path + ": " + strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return path + ": is a directory, not a program image";
    }
    if (!S_ISREG(status.st_mode)) {
        return path + ": is not a regular file (a device, a pipe or a socket)";
    }
    Elf32_Ehdr header{};
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return path + ": " + strerror(errno);
    }
    ssize_t count = read(descriptor, &header, sizeof header);
    close(descriptor);
    if (count < EI_NIDENT || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return path + ": not an ELF file";
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32) {
        return path + ": a 64-bit ELF file; orvex images are 32-bit";
    }
    if (count < static_cast<ssize_t>(sizeof header) || header.e_machine != EM_386) {
        return path + ": an ELF file for another machine; orvex images are i386";
    }
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC) {
        return path + ": an ELF file that is no program image (neither executable nor shared)";
    }
    return "";
}

bool images_check(const std::vector<std::string> &paths)
{
    bool good = true;
    for (const std::string &path : paths) {
        std::string problem = image_problem(path);
        if (!problem.empty()) {
            fprintf(stderr, "orvex-run: %s\n", problem.c_str());
            good = false;
        }
    }
    return good;
}

void console_print(const kernel_type &kernel)
{
    for (const console_line_type &line : kernel.console()) {
        process_information_type process = kernel.process_information(line.process);
        printf("%8llu ms  %-10s %s\n", static_cast<unsigned long long>(line.time),
               process.name.c_str(), line.text.c_str());
    }
}

// Services that `process` looked up and never found, by the trace.
std::set<std::string> services_missed(const kernel_type &kernel, process_id_type process)
{
    std::map<std::string, bool> found;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.process == process && entry.number == SYSTEM_CALL_SERVICE_GET) {
            bool now = entry.result == ORVEX_RETURN_SUCCESS ||
                       entry.result == ORVEX_RETURN_TOO_MANY_SERVICES;
            found[entry.text] = found[entry.text] || now;
        }
    }
    std::set<std::string> missed;
    for (const auto &[name, any] : found) {
        if (!any) {
            missed.insert(name);
        }
    }
    return missed;
}

// A process that ended after looking for a service in vain could not do its
// work; each is named, and the run fails.
bool processes_check(const kernel_type &kernel, const std::vector<process_id_type> &processes)
{
    bool good = true;
    for (process_id_type id : processes) {
        process_information_type process = kernel.process_information(id);
        bool alive = false;
        for (const thread_information_type &thread : process.threads) {
            alive = alive || thread.alive;
        }
        if (alive) {
            continue;
        }
        for (const std::string &name : services_missed(kernel, id)) {
            fprintf(stderr,
                    "orvex-run: process %u \"%s\" ended after looking up the service \"%s\", "
                    "which no process offers\n",
                    id, process.name.c_str(), name.c_str());
            good = false;
        }
    }
    return good;
}

int images_run(kernel_type &kernel, const std::vector<std::string> &paths)
{
    std::vector<process_id_type> processes;
    for (const std::string &path : paths) {
        process_id_type process = kernel.process_start_image(path);
        if (process == 0) {
            return EXIT_RUN_FAILED;
        }
        processes.push_back(process);
    }
    run_result_type result = kernel.run();
    printf("Console (virtual time):\n");
    console_print(kernel);
    printf("%s", kernel.run_result_format(result).c_str());
    fflush(stdout);
    return processes_check(kernel, processes) ? 0 : EXIT_RUN_FAILED;
}

std::string words_join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

void file_system_banner(const std::vector<std::string> &commands)
{
    printf("coreview, the orvex file-system server, on the hosted kernel.\n");
    if (commands.empty()) {
        printf("A client connects, mounts, reads a directory (coreview answers with no\n"
               "entries), asks for file information (coreview sends no answer) and tries\n"
               "requests that coreview does not support.\n");
    } else {
        printf("A client connects and sends, on one connection: %s\n",
               words_join(commands).c_str());
    }
    printf("Times are the hosted kernel's virtual time: sleeping and waiting take none.\n\n");
}

// The main job: the log service and coreview come up as they would on orvex,
// with coreview a child that its parent waits for; then a client session.
int file_system_run(kernel_type &kernel, const options_type &options,
                    const std::vector<std::string> &commands)
{
    int status = 0;
    kernel.process_start("runner", [&] {
        kernel_type *self = kernel_type::current();
        if (options.log) {
            self->process_start_image(image_path("log"));
        }
        process_id_type server = self->process_start_image(
            options.coreview.empty() ? image_path("coreview") : options.coreview,
            self->current_process());
        std::cout << "runner: started coreview (process " << server
                  << ") and waits until it releases its parent\n";
        if (!self->child_wait(server)) {
            std::cout << "runner: coreview ended without releasing its parent: it could not start"
                      << (options.log ? "" : " (no log service)") << "\n";
            status = EXIT_RUN_FAILED;
            return;
        }
        std::cout << "runner: coreview released its parent at " << self->time()
                  << " ms: \"file_system\" is registered\n\n";
        status = file_system_session(*self, commands, std::cout);
    });
    run_result_type result = kernel.run();
    printf("\nConsole (virtual time; log service lines and kernel debug prints):\n");
    if (kernel.console().empty()) {
        printf("  (empty: coreview writes to the log only when something fails)\n");
    }
    console_print(kernel);
    printf("\n%s", kernel.run_result_format(result).c_str());
    if (result.end == run_end_type::IDLE) {
        printf("  (servers wait for their next message by design: an idle end is the session's "
               "normal end)\n");
    }
    fflush(stdout);
    return status;
}

// The mode's words are checked before anything boots.
bool mode_check(const options_type &options)
{
    const std::string &mode = options.mode;
    if (mode == "fs") {
        if (!options.coreview.empty() && !images_check({options.coreview})) {
            return false;
        }
        std::string error;
        if (!file_system_session_check(options.words, &error)) {
            usage_error("fs: " + error);
            return false;
        }
        return true;
    }
    if (mode == "demo") {
        if (!options.words.empty()) {
            usage_error("demo takes no arguments, not \"" + words_join(options.words) + "\"");
            return false;
        }
        return true;
    }
    if (mode == "image") {
        if (options.words.empty()) {
            usage_error("image needs at least one PATH");
            return false;
        }
        return images_check(options.words);
    }
    usage_error("unknown command \"" + mode + "\" (fs, demo or image)");
    return false;
}

} // namespace

int main(int count, char **argument)
{
    options_type options;
    bool help = false;
    if (!options_parse(count, argument, &options, &help)) {
        return EXIT_USAGE;
    }
    if (help) {
        fputs(usage, stdout);
        printf("session commands (fs):\n%s", file_system_session_usage);
        return 0;
    }
    if (!mode_check(options)) {
        return EXIT_USAGE;
    }
    if (options.kernel.explore) {
        printf("seed %llu (0x%llx): threads switch at kernel calls chosen by it\n",
               static_cast<unsigned long long>(options.kernel.seed),
               static_cast<unsigned long long>(options.kernel.seed));
    }
    kernel_type kernel(options.kernel);
    if (options.mode == "fs") {
        file_system_banner(options.words);
        return file_system_run(kernel, options, options.words);
    }
    if (options.mode == "demo") {
        printf("The demo program on the hosted orvex kernel: its main thread creates two\n"
               "workers fork-like; all three sleep in virtual time and end on their own.\n\n");
        return images_run(kernel, {image_path("demo")});
    }
    return images_run(kernel, options.words);
}
