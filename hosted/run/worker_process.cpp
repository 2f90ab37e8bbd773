// Worker processes: each forked with a pipe to its parent and its standard
// error kept in a memory file, and the parent's watch over all of them.
#include "worker_process.h"

#include "verdict.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosted
{

namespace
{

// Runs a pool of forked workers from one parent thread. worker_start gives a slot its process,
// pipe and capture; worker_pool_watch polls the open pipes and hands bytes and ends to the
// caller's callbacks through worker_read. A closed pipe is the sign that a worker is done, and a
// slot's pipe of -1 keeps it out of the poll until it is started again.
constexpr int PROGRESS_PERIOD = 200; // milliseconds

// Takes what a worker sent; false when its end stopped the watch.
bool worker_read(worker_slot_type &slot, size_t index, const worker_watch_type &watch)
{
    char buffer[65536];
    ssize_t count = read(slot.pipe, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
        return true;
    }
    if (count > 0) {
        slot.pending.append(buffer, static_cast<size_t>(count));
        watch.received(index);
        return true;
    }
    // End of file or a read error. The slot is closed and the child reaped before the callback,
    // which may start a new worker in the same slot.
    close(slot.pipe);
    slot.pipe = -1;
    int status = 0;
    waitpid(slot.pid, &status, 0);
    return watch.ended(index, status);
}

} // namespace

bool worker_start(worker_slot_type *slot, const std::function<void(int output)> &body)
{
    if (slot->capture < 0 && (slot->capture = memfd_create("orvex-run worker", MFD_CLOEXEC)) < 0) {
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || ftruncate(slot->capture, 0) != 0) {
        return false;
    }
    // Otherwise text still buffered here would be copied into the child and could be written
    // twice.
    fflush(nullptr);
    slot->pid = fork();
    if (slot->pid < 0) {
        return false;
    }
    if (slot->pid == 0) {
        close(ends[0]);
        int null = open("/dev/null", O_WRONLY);
        // The capture's offset is shared with the parent and survives truncation, so without the
        // seek a restarted worker would write after a gap of zero bytes.
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(slot->capture, STDERR_FILENO) < 0 ||
            lseek(STDERR_FILENO, 0, SEEK_SET) < 0) {
            _exit(RUN_EXIT_FAULT);
        }
        body(ends[1]);
    }
    // While the parent held this end, the pipe would never report its end when the worker exits.
    close(ends[1]);
    slot->pipe = ends[0];
    slot->pending.clear();
    return true;
}

std::string worker_said(const worker_slot_type &slot)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    // pread leaves the shared offset alone, so reading does not move the place where the worker
    // writes next.
    for (ssize_t count; (count = pread(slot.capture, buffer, sizeof buffer, offset)) > 0;
         offset += count) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

void worker_said_clear()
{
    // A standard error that cannot seek, such as a pipe, gives -1 and is left as it is.
    if (lseek(STDERR_FILENO, 0, SEEK_CUR) > 0) {
        if (ftruncate(STDERR_FILENO, 0) != 0 || lseek(STDERR_FILENO, 0, SEEK_SET) != 0) {
            _exit(RUN_EXIT_FAULT);
        }
    }
}

bool worker_pool_watch(const std::vector<worker_slot_type *> &slots, const worker_watch_type &watch)
{
    bool progress = isatty(STDERR_FILENO);
    auto shown = std::chrono::steady_clock::now();
    for (;;) {
        // Built anew each round, as workers end and restarted ones have new pipes.
        std::vector<pollfd> watched;
        std::vector<size_t> indexes;
        for (size_t index = 0; index < slots.size(); index++) {
            if (slots[index]->pipe >= 0) {
                watched.push_back({slots[index]->pipe, POLLIN, 0});
                indexes.push_back(index);
            }
        }
        if (watched.empty()) {
            break;
        }
        if (poll(watched.data(), watched.size(), PROGRESS_PERIOD) < 0 && errno != EINTR) {
            perror("orvex-run: explore");
            return false;
        }
        for (size_t at = 0; at < watched.size(); at++) {
            // Any event counts, not just POLLIN: a pipe that closed with nothing left to read may
            // report only POLLHUP.
            if (watched[at].revents != 0 && !worker_read(*slots[indexes[at]], indexes[at], watch)) {
                return false;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (progress && now - shown >= std::chrono::milliseconds(PROGRESS_PERIOD)) {
            fprintf(stderr, "\r\033[K%s", watch.progress().c_str());
            shown = now;
        }
    }
    if (progress) {
        fprintf(stderr, "\r\033[K");
    }
    return true;
}

kernel_options_type worker_kernel_options(const options_type &options, lookups_type *lookups)
{
    kernel_options_type kernel = options.kernel;
    kernel.trace_keep = false;
    kernel.ids_from_messages = true;
    kernel.images_keep = true;
    kernel.console_print = false;
    if (options.mode == "image") {
        kernel.trace_observer = [lookups](const trace_entry_type &entry) {
            lookups->observe(entry);
        };
    }
    return kernel;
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
    // Closing flushes the buffer, so the test comes after it to catch a late write error as well
    // as a failed open.
    file.close();
    if (!file) {
        fprintf(stderr, "orvex-run: cannot write %s to %s: %s\n", what, path.c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

} // namespace hosted
