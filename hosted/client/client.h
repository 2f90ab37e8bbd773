// What host-side clients of the program's services share: the tools, tests,
// fuzzers and benchmarks that talk to the log service and coreview from a
// peer process of the hosted kernel. Finding a service and connecting to it,
// sending, receiving into an area that grows to the message, the file-system
// requests, quoting a text field for a reader, and picking calls out of the
// kernel's trace. Every function but the trace's runs on a program thread.
#pragma once

#include <kernel/kernel.h>

#include <file/file.h>
#include <ipc/ipc.h>

#include <optional>
#include <string>
#include <vector>

namespace client
{

// The first size of a receive area; a larger message grows it.
constexpr u32 AREA_SIZE = 4096;
// Virtual milliseconds between two looks at a mailbox.
constexpr u32 POLL_STEP = 10;
constexpr u32 READ_SIZE = sizeof(file_directory_entry_read_type);

// A message as it is sent or received: every byte counts.
struct message_type {
    u32 protocol;
    u32 message_class;
    std::vector<u8> data;

    bool operator==(const message_type &) const = default;
};

// Whether a send or receive may wait for room or for a message.
enum class waiting_type { BLOCK, NO_BLOCK };

// Sends `message` to `mailbox`; returns the kernel's result.
return_type message_send(mailbox_id_type mailbox, const message_type &message,
                         waiting_type waiting = waiting_type::BLOCK);

// One receive from `mailbox` into an area of `area_size` bytes, taken again
// in an area of the size the kernel asks for when the message is larger.
// Returns the kernel's result; the message is in `*message` on success.
return_type message_receive(mailbox_id_type mailbox, message_type *message, waiting_type waiting,
                            u32 area_size = AREA_SIZE);

// How a client waits for a message that may never come: it looks without
// blocking, then pauses `step` virtual milliseconds, doubling the pause up to
// `step_longest`, until `quiet` milliseconds have passed without a message.
// With `quiet_exact` the last pause is cut short where the quiet time ends,
// so that the wait lasts exactly that long.
struct poll_type {
    u32 quiet;
    u32 step = POLL_STEP;
    u32 step_longest = POLL_STEP;
    u32 area_size = AREA_SIZE;
    bool quiet_exact = false;
};

// The next message on `mailbox` within the poll's quiet time; none when it
// stays empty that long, or fails with anything but empty.
std::optional<message_type> message_poll(mailbox_id_type mailbox, const poll_type &poll);

// The first mailbox of the service `name`, looked up `tries` more times a
// second apart while it is missing; 0 when it is not found.
mailbox_id_type service_find(const char *name, time_type tries = 0);

// Finds the service `name` and connects to it as the IPC library does:
// `*connection` receives the client's mailbox and the connection's, and
// `*service`, unless it is NULL, the service mailbox. Returns
// IPC_RETURN_SERVICE_UNAVAILABLE when the service is not found, otherwise
// what the connection request returns.
return_type service_connect(const char *name, ipc_structure_type *connection,
                            mailbox_id_type *service = nullptr, time_type tries = 0);

// A directory read request of `size` bytes: the record's fixed part, cut or
// padded with zeros.
std::vector<u8> directory_read_bytes(const std::string &path, u32 start_entry = 0,
                                     bool_type end_reached = FALSE, u32 entries = 0,
                                     u32 size = READ_SIZE);

// A NUL-terminated text in a field of `size` bytes, in double quotes, with
// quotes, backslashes and unprintable bytes escaped.
std::string text_quoted(const char *field, size_t size);

// The kernel calls to pick from a trace; 0 in a field matches any.
struct trace_filter_type {
    process_id_type process = 0;
    thread_id_type thread = 0;
    u32 number = 0;
};

std::vector<hosted::trace_entry_type> trace_select(const hosted::kernel_type &kernel,
                                                   const trace_filter_type &filter);

} // namespace client
