// orvex-run: boots the hosted orvex kernel with program images, runs it until
// nothing more can happen, and prints what the programs wrote to the console.
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace hosted;

namespace {

const char *const usage = R"(usage: orvex-run [options] [demo | image PATH... ]
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own
options:
  --trace       print every kernel call as it completes
  --seed N      explore: switch threads at random kernel calls, chosen by N
)";

struct options_type {
    kernel_options_type kernel;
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

} // namespace

int main(int count, char **argument)
{
    options_type options;
    if (!options_parse(count, argument, &options)) {
        fputs(usage, stdout);
        return 0;
    }
    kernel_type kernel(options.kernel);
    std::vector<std::string> &words = options.words;
    if (words.empty() || words[0] == "demo") {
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
