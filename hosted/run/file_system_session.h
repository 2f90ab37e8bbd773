// A client session with the "file_system" service on the hosted kernel: it
// connects as a client process would, sends requests and prints each request
// and each answer in plain words.
#pragma once

#include <client/client.h>
#include <kernel/kernel.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace hosted
{

// With no arguments, the default session: connect, mount, read "/", ask for
// file information, unmount, open. Otherwise the arguments are commands, run
// in order on one connection:
//   mount | read-dir PATH | get-info | unmount | open | raw CLASS [BYTE...]
// A request that gets no answer is waited for FILE_SYSTEM_SESSION_WAIT
// virtual milliseconds, and the session says so.
//
// Called from host code between runs, it starts the session as a peer
// process and runs the kernel until the session is over. Called on a program
// thread of `kernel` while it runs (a peer of the caller's own), it runs the
// session right there, that thread's process being the client.
//
// After the last command the session waits once more, for answers that
// nothing was owed; one that comes is printed too. With a `record`, how far
// the session came, the requests sent and every answer received, in order,
// are kept in it.
//
// Returns 0 when every command was sent, 1 when the service could not be
// reached, 2 for arguments it does not understand (the usage is printed).
struct file_system_session_record_type {
    bool found = false;     // the service was found
    bool connected = false; // and the connection established
    std::vector<client::message_type> requests;
    std::vector<client::message_type> answers;
};

int file_system_session(kernel_type &kernel, const std::vector<std::string> &arguments,
                        std::ostream &output, file_system_session_record_type *record = nullptr);

// "DIRECTORY_ENTRY_READ 0xA0007: path "/", ... (1036 bytes)", as the session
// prints an answer.
std::string file_system_answer_text(const client::message_type &answer);

// Whether `arguments` are commands the session understands; if not, why.
bool file_system_session_check(const std::vector<std::string> &arguments, std::string *error);

// The commands, one a line, for a runner's help.
extern const char *const file_system_session_usage;

constexpr unsigned FILE_SYSTEM_SESSION_WAIT = 1000;

} // namespace hosted
