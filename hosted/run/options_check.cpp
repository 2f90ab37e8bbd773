// What the user gave, checked before anything boots: trace filters, the
// command's words (images by the path given, session commands), and the words
// that replay one run.
#include "options.h"

#include "file_system_session.h"

#include <kernel/host/elf.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace hosted
{

namespace
{

// Any letter case is accepted, since the word is raised to upper case before the comparison.
// `name` is a copy, so the caller's text stays as typed for its error message. No match gives
// nullopt, which trace_filter_parse reports.
std::optional<u32> call_number(std::string name)
{
    for (char &character : name) {
        // toupper is undefined for negative values other than EOF, and a plain char above 127 may
        // be negative, hence the cast first.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (name == kernel_call_name(row.number)) {
            return row.number;
        }
    }
    return std::nullopt;
}

// Walks the same table as call_number, so the list shown after a mistake is the list that would
// have been accepted.
std::string call_names()
{
    std::string names;
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        names += (names.empty() ? "" : " ") + std::string(kernel_call_name(row.number));
    }
    return names;
}

// Why `path` is no program image, or empty when it may be one. The
// loader's own errors name a copy of the file, so the common mistakes are
// found here, by the name the user gave.
std::string image_file_problem(const std::string &path)
{
    struct stat status;
    // stat follows symbolic links, so a link is judged by the file it points to.
    if (stat(path.c_str(), &status) != 0) {
        return path + ": " + strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return path + ": is a directory, not a program image";
    }
    // This must come before open: opening a pipe for reading would wait until someone writes to
    // it.
    if (!S_ISREG(status.st_mode)) {
        return path + ": is not a regular file (a device, a pipe or a socket)";
    }
    Elf32_Ehdr first{};
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return path + ": " + strerror(errno);
    }
    ssize_t count = read(descriptor, &first, sizeof first);
    close(descriptor);
    // A failed read gives -1, which as a size_t would be a huge length, so it is passed as 0.
    elf_identity_type identity = elf_identify(&first, count > 0 ? size_t(count) : 0);
    const Elf32_Ehdr &header = identity.header;
    // The first EI_NIDENT (16) bytes hold the magic and the class; an empty file or a failed read
    // ends here too.
    if (count < EI_NIDENT || !identity.magic) {
        return path + ": not an ELF file";
    }
    // The class lies within those 16 bytes, so it can be judged before the header is known to be
    // whole.
    if (header.e_ident[EI_CLASS] != ELFCLASS32) {
        return path + ": a 64-bit ELF file; orvex images are 32-bit";
    }
    if (!identity.complete) {
        return path + ": truncated: " + std::to_string(count) + " bytes, fewer than an ELF header";
    }
    // Machine and type lie behind the first 16 bytes, so they mean something only after the
    // completeness test above.
    if (header.e_machine != EM_386) {
        return path + ": an ELF file for another machine; orvex images are i386";
    }
    // A relocatable object (.o) or a core dump is ELF too, and is refused here.
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC) {
        return path + ": an ELF file that is no program image (neither executable nor shared)";
    }
    std::string problem = image_problem(path);
    return problem.empty() ? "" : path + ": " + problem;
}

// Goes on after a bad path, so one run names every bad image. It prints without usage_error, and
// so without the pointer to --help.
bool images_check(const std::vector<std::string> &paths)
{
    bool good = true;
    for (const std::string &path : paths) {
        std::string problem = image_file_problem(path);
        if (!problem.empty()) {
            fprintf(stderr, "orvex-run: %s\n", problem.c_str());
            good = false;
        }
    }
    return good;
}

} // namespace

// Terms are added to `filter` as they are read. On false the mistake has been printed, but the
// terms before it are already in `filter`.
bool trace_filter_parse(const std::string &text, trace_filter_type *filter)
{
    size_t start = 0;
    // With <= an empty text, or the empty term after a trailing comma, still gets one pass and is
    // refused below.
    while (start <= text.size()) {
        // Without a further comma find gives npos, cut here to the size. For "failed,mailbox=5"
        // (16 characters) end is 6, then 16; start becomes 7, then 17, which ends the loop.
        size_t end = std::min(text.find(',', start), text.size());
        std::string term = text.substr(start, end - start);
        start = end + 1;
        size_t equals = term.find('=');
        std::string kind = term.substr(0, equals);
        // Splits at the first equals sign, so "process=a=b" has the value "a=b".
        std::string value = equals == std::string::npos ? "" : term.substr(equals + 1);
        // The one term without a value, so it is taken before the test for a missing one;
        // "failed=1" falls through to the unknown filters.
        if (term == "failed") {
            filter->failed = true;
            continue;
        }
        if (equals == std::string::npos || value.empty()) {
            usage_error("--trace: \"" + term +
                        "\" is no filter: process=NAME|ID, thread=NAME|ID, call=NAME, "
                        "mailbox=ID or failed");
            return false;
        }
        if (kind == "process") {
            filter->process.push_back(value);
        } else if (kind == "thread") {
            filter->thread.push_back(value);
        } else if (kind == "call") {
            std::optional<u32> number = call_number(value);
            if (!number) {
                usage_error("--trace: no call \"" + value + "\"; the calls are " + call_names());
                return false;
            }
            filter->call.push_back(*number);
        } else if (kind == "mailbox") {
            std::optional<u64> mailbox = number_parse(value);
            // The range is tested before the cast to 32 bits, which would turn 4294967296 into
            // mailbox 0.
            if (!mailbox || *mailbox > 0xFFFFFFFF) {
                usage_error("--trace: mailbox takes a number, not \"" + value + "\"");
                return false;
            }
            filter->mailbox.push_back(static_cast<u32>(*mailbox));
        } else {
            usage_error("--trace: unknown filter \"" + kind +
                        "\" (process, thread, call, mailbox or failed)");
            return false;
        }
    }
    return true;
}

// main calls this after options_parse and before any boot; false means the problem is already
// printed, and main exits with RUN_EXIT_USAGE. Exploring is a flag beside the mode, so an
// exploration passes here under the mode it runs.
bool options_check(const options_type &options)
{
    const std::string &mode = options.mode;
    if (mode == "fs") {
        // An empty path stands for the default image, which scenario_type::boot picks with
        // image_path, so there is nothing of the user's to check.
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
    if (mode == "merge") {
        // Only the presence of files is checked here; they are not opened.
        if (options.words.empty()) {
            usage_error("merge needs the FILEs of an exploration's shards");
            return false;
        }
        return true;
    }
    usage_error("unknown command \"" + mode + "\" (fs, demo, image, explore or merge)");
    return false;
}

// An installed runner's images lie beside it (PREFIX/bin/orvex-run and
// PREFIX/lib/orvex/images); one in its build tree takes its build's.
std::string image_path(const std::string &name)
{
    constexpr std::string_view INSTALLED = "/bin/orvex-run";
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    // readlink adds no terminating zero, so the length bounds the string. On failure it is empty
    // and the build's directory is used.
    std::string runner(self, length > 0 ? size_t(length) : 0);
    // /opt/bin/orvex-run asked for "log" tries /opt/lib/orvex/images/log.so; if that cannot be
    // read, the build's image is taken.
    if (runner.ends_with(INSTALLED)) {
        std::string installed = runner.substr(0, runner.size() - INSTALLED.size()) +
                                "/lib/orvex/images/" + name + ".so";
        if (access(installed.c_str(), R_OK) == 0) {
            return installed;
        }
    }
    return std::string(ORVEX_IMAGE_DIRECTORY) + "/" + name + ".so";
}

std::string words_join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::string shell_quoted(const std::string &word)
{
    // An empty word must be quoted, or it would vanish from the command line.
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char character) {
        return std::isalnum(static_cast<unsigned char>(character)) ||
               std::strchr("-_./=:,+@%", character) != nullptr;
    });
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char character : word) {
        // A single quote cannot stand inside single quotes: close, escape one, open again. it's
        // becomes 'it'\''s'.
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

// The seed goes right behind the program's name, ahead of the other words: orvex-run, image, "a
// b.so" with seed 7 gives orvex-run --seed 7 image 'a b.so'.
std::string replay_command(const std::vector<std::string> &command, u64 seed)
{
    std::string line;
    for (size_t index = 0; index < command.size(); index++) {
        line += (index == 0 ? "" : " ") + shell_quoted(command[index]);
        if (index == 0) {
            line += " --seed " + std::to_string(seed);
        }
    }
    return line;
}

std::string schedule_replay_program(const std::vector<std::string> &command)
{
    std::string line = command.empty() ? "" : shell_quoted(command[0]);
    // index + 1 < size ensures that a --classes found here has a word behind it for ++index to
    // take.
    for (size_t index = 1; index + 1 < command.size() && command[index] != "--"; index++) {
        if (command[index] == "--classes") {
            line += " --classes " + shell_quoted(command[++index]);
        }
    }
    return line;
}

} // namespace hosted
