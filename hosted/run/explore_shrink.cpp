// Shrinking a group's smallest seed: `orvex-run --seed N ... --shrink FILE`
// in a process of its own, as its candidates are runs of their own too; its
// words about the schedule it found are kept, its replay left out.
#include "explore_shrink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hosted
{

namespace
{

// What `words` print on standard output, standard error left out.
std::string output_of(std::vector<std::string> words)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return "";
    }
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(ends[1], STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execv("/proc/self/exe", pointers.data());
        _exit(127);
    }
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    close(ends[0]);
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    return text;
}

// The shrink's lines from the one that says what it found up to its replay.
std::vector<std::string> shrink_words(const std::string &output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    bool found = false;
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind("its replay", 0) == 0) {
            break;
        }
        found = found || line.rfind("shrunk ", 0) == 0;
        if (found) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace

void explore_groups_shrink(exploration_type *exploration, const std::string &directory)
{
    if (exploration->groups.empty()) {
        return;
    }
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "orvex-run: explore: cannot make %s for the schedules: %s\n",
                directory.c_str(), strerror(errno));
        return;
    }
    for (failure_group_type &group : exploration->groups) {
        u64 seed = group.seeds.front();
        std::string path = directory + "/seed-" + std::to_string(seed) + ".schedule";
        std::vector<std::string> words = {exploration->command[0], "--seed", std::to_string(seed)};
        words.insert(words.end(), exploration->command.begin() + 1, exploration->command.end());
        // The shrink's option before the command, whose words may end options.
        words.insert(words.begin() + 3, {"--shrink", path});
        std::vector<std::string> lines = shrink_words(output_of(words));
        if (lines.empty()) {
            continue;
        }
        group.schedule = path;
        group.shrunk = lines;
    }
}

} // namespace hosted
