// What the explorers' worker processes share: starting one, and writing all
// of what they send or leave behind.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace hosted
{

// Forks a worker whose standard output goes nowhere and whose standard error
// goes to `capture`, emptied first, so that what it said before an
// unexpected end can be read. The child runs `body` with the write end of a
// pipe and must not return; the parent gets the child and the read end.
bool worker_fork(int capture, const std::function<void(int output)> &body, pid_t *pid, int *input);

// Every byte of `data`, however many writes it takes.
bool worker_write_all(int descriptor, const void *data, size_t size);

// `text` as the whole of the file at `path`; false after saying why it
// could not be written (`what` names it).
bool worker_text_file_write(const std::string &path, const std::string &text, const char *what);

} // namespace hosted
