// What one fault of one of coreview's kernel calls may do to its clients by
// itself, and nothing more: the verdict of the suite's kernel-fault sweep and
// of the runner's sweep of the default session.
#pragma once

#include <client/client.h>
#include <kernel/kernel.h>

#include <string>
#include <vector>

namespace hosted
{

enum class client_outcome_type { NOT_STARTED, NO_SERVICE, REFUSED, CONNECTED };

// How one client of coreview fared in a run.
struct client_fared_type {
    std::string name; // "client 0", "the session": who a problem is about
    client_outcome_type outcome = client_outcome_type::NOT_STARTED;
    bool finished = false;
    bool waiting = false;                   // a thread of it was left blocked at the end
    std::vector<client::message_type> owed; // for what it sent, in order
    std::vector<client::message_type> received;
    // Comes once the others are done: a coreview that started and kept its
    // service mailbox serves it in full, whatever the fault did before.
    bool late = false;
};

// A run under one fault rule that answers one of coreview's calls.
struct faulted_run_type {
    fault_type fault;
    run_end_type end = run_end_type::IDLE;
    std::vector<console_line_type> printed;       // coreview's own console lines
    std::vector<thread_information_type> threads; // coreview's
    std::vector<blocked_thread_type> blocked;     // every thread left waiting
    bool released = false;                        // coreview released its parent
    bool service_lost = false; // coreview logged that it can no longer wait for connections
    std::vector<client_fared_type> clients;
};

// The run's side of coreview, from the kernel after it: `log` is the log
// service's process, which shows what coreview logged. The clients are the
// caller's to add.
faulted_run_type faulted_run_make(const kernel_type &kernel, const run_result_type &result,
                                  process_id_type coreview, process_id_type log,
                                  const fault_type &fault);

// Whether a thread of `process` was left waiting at the run's end.
bool process_waiting(const run_result_type &result, process_id_type process);

// Empty when the run shows nothing but the fault's own effect; otherwise the
// first problem, its first line short enough to name it. Nothing may spin;
// every line coreview prints is one of its fatal lines, from a thread that
// went no further; every client was served all it is owed, refused cleanly,
// or met a server that did not start. An answer may be missing only where the
// fault refused the send that carried it, and only that one; a client may be
// left waiting for its connection only where the reply could not be sent.
// A refused wait on the service mailbox stops the dispatcher: what waits on
// it then is never answered, and the service may end with it.
std::string faulted_check(const faulted_run_type &run);

// Whether a rule answers one call of one process (by id or by name), as a
// sweep's cases do.
bool fault_single_call(const fault_type &fault);

} // namespace hosted
