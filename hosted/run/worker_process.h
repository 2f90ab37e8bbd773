// What the explorers' worker processes share: starting one, watching a
// pool of them, and writing all of what they send or leave behind.
#pragma once

#include "scenario.h"

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hosted
{

// One worker process of a pool, as its parent sees it.
struct worker_slot_type {
    pid_t pid = -1;
    int pipe = -1;       // the read end; -1 once the worker has ended
    int capture = -1;    // its standard error, a memory file
    std::string pending; // what it sent and was not yet taken
};

// Starts a worker in `slot` whose standard output goes nowhere and whose
// standard error goes to the slot's capture, emptied first, so that what it
// said before an unexpected end can be read. The child runs `body` with the
// write end of a pipe and must not return.
bool worker_start(worker_slot_type *slot, const std::function<void(int output)> &body);

// What the worker wrote on its standard error since it was started, or
// since it last cleared it.
std::string worker_said(const worker_slot_type &slot);

// In the worker, before each run: its standard error keeps that run's words
// only, for its parent to read if the run ends the worker.
void worker_said_clear();

// What a pool's parent does as its workers go: `received` takes what it can
// of a worker's `pending` bytes once more came; `ended` is given the wait
// status of a worker whose pipe closed (it may start it again), and says
// false to stop the watch; `progress`, on a terminal, gives the line shown
// every fifth of a second.
struct worker_watch_type {
    std::function<void(size_t worker)> received;
    std::function<bool(size_t worker, int status)> ended;
    std::function<std::string()> progress;
};

// Watches the workers until none is running; false when `ended` stopped it
// or the pipes could not be watched (said on standard error).
bool worker_pool_watch(const std::vector<worker_slot_type *> &slots,
                       const worker_watch_type &watch);

// A worker's kernel: its runs keep no trace, print no console, keep their
// images for the snapshot, and see ids in messages for the deadlock verdict;
// for images every service lookup goes to `lookups` for the judge (the fs
// session's processes are the runner's own).
kernel_options_type worker_kernel_options(const options_type &options, lookups_type *lookups);

// The buffer of a stream that keeps nothing: what a worker's runs say as
// they go.
class worker_null_buffer_type : public std::streambuf
{
  protected:
    int overflow(int character) override
    {
        return character;
    }
};

// Every byte of `data`, however many writes it takes.
bool worker_write_all(int descriptor, const void *data, size_t size);

// `text` as the whole of the file at `path`; false after saying why it
// could not be written (`what` names it).
bool worker_text_file_write(const std::string &path, const std::string &text, const char *what);

} // namespace hosted
