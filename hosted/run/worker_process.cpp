#include "worker_process.h"

#include "verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace hosted
{

bool worker_fork(int capture, const std::function<void(int output)> &body, pid_t *pid, int *input)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || ftruncate(capture, 0) != 0) {
        return false;
    }
    fflush(nullptr);
    *pid = fork();
    if (*pid < 0) {
        return false;
    }
    if (*pid == 0) {
        close(ends[0]);
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(capture, STDERR_FILENO) < 0 ||
            lseek(STDERR_FILENO, 0, SEEK_SET) < 0) {
            _exit(RUN_EXIT_FAULT);
        }
        body(ends[1]);
    }
    close(ends[1]);
    *input = ends[0];
    return true;
}

bool worker_write_all(int descriptor, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t written = write(descriptor, at, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool worker_text_file_write(const std::string &path, const std::string &text, const char *what)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        fprintf(stderr, "orvex-run: cannot write %s to %s: %s\n", what, path.c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

} // namespace hosted
