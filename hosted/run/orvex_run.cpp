// orvex-run: boots the hosted orvex kernel with program images, runs it until
// nothing more can happen, and prints what the programs wrote to the console.
#include "file_system_session.h"

#include <kernel/kernel.h>

#include <iostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

const char *const usage = R"(usage: orvex-run [options] [fs [COMMAND...] | demo | image PATH...]
  fs            (the default) boot the log service and the coreview server,
                wait until coreview has registered "file_system", then run a
                client session: the default one, or the commands given
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own
options:
  --trace       print every kernel call as it completes
  --seed N      explore: switch threads at random kernel calls, chosen by N
  --no-log      do not start the log service
)";

struct options_type {
    kernel_options_type kernel;
    bool log = true;
    std::vector<std::string> words;
};

bool options_parse(int count, char **argument, options_type *options)
{
    for (int index = 1; index < count; index++) {
        std::string word = argument[index];
        if (word == "--trace") {
            options->kernel.trace_print = true;
        } else if (word == "--seed" && index + 1 < count) {
            options->kernel.explore = true;
            options->kernel.seed = std::strtoull(argument[++index], nullptr, 0);
        } else if (word == "--no-log") {
            options->log = false;
        } else if (word == "--help" || word == "-h") {
            return false;
        } else {
            options->words.push_back(word);
        }
    }
    return true;
}

std::string image_path(const std::string &name)
{
    return std::string(ORVEX_IMAGE_DIRECTORY) + "/" + name + ".so";
}

void console_print(const kernel_type &kernel)
{
    for (const console_line_type &line : kernel.console()) {
        process_information_type process = kernel.process_information(line.process);
        printf("%8llu ms  %-10s %s\n", static_cast<unsigned long long>(line.time),
               process.name.c_str(), line.text.c_str());
    }
}

int images_run(kernel_type &kernel, const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (kernel.process_start_image(path) == 0) {
            return 1;
        }
    }
    run_result_type result = kernel.run();
    printf("Console:\n");
    console_print(kernel);
    printf("%s", kernel.run_result_format(result).c_str());
    return 0;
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
        process_id_type server =
            self->process_start_image(image_path("coreview"), self->current_process());
        std::cout << "runner: started coreview (process " << server
                  << ") and waits until it releases its parent\n";
        if (!self->child_wait(server)) {
            std::cout << "runner: coreview ended without releasing its parent: it could not start"
                      << (options.log ? "" : " (no log service)") << "\n";
            status = 1;
            return;
        }
        std::cout << "runner: coreview released its parent at " << self->time()
                  << " ms: \"file_system\" is registered\n\n";
        status = file_system_session(*self, commands, std::cout);
    });
    run_result_type result = kernel.run();
    printf("\nConsole (log service lines and kernel debug prints):\n");
    if (kernel.console().empty()) {
        printf("  (empty: coreview writes to the log only when something fails)\n");
    }
    console_print(kernel);
    printf("\n%s", kernel.run_result_format(result).c_str());
    return status;
}

} // namespace

int main(int count, char **argument)
{
    options_type options;
    if (!options_parse(count, argument, &options)) {
        fputs(usage, stdout);
        printf("session commands:\n%s", file_system_session_usage);
        return 0;
    }
    kernel_type kernel(options.kernel);
    std::vector<std::string> &words = options.words;
    if (words.empty() || words[0] == "fs") {
        printf("coreview, the orvex file-system server, on the hosted kernel.\n"
               "A client connects, mounts, reads a directory (coreview answers with no\n"
               "entries), asks for file information (coreview sends no answer) and tries\n"
               "requests that coreview does not support.\n\n");
        std::vector<std::string> commands(words.empty() ? words.end() : words.begin() + 1,
                                          words.end());
        return file_system_run(kernel, options, commands);
    }
    if (words[0] == "demo") {
        printf("The demo program on the hosted orvex kernel: its main thread creates two\n"
               "workers fork-like; all three sleep in virtual time and end on their own.\n\n");
        return images_run(kernel, {image_path("demo")});
    }
    if (words[0] == "image" && words.size() > 1) {
        return images_run(kernel, std::vector<std::string>(words.begin() + 1, words.end()));
    }
    fputs(usage, stderr);
    return 2;
}
