// Processes and threads: making and ending them, and the calls on threads and
// on a child's release of its parent.
#pragma once

#include "state.h"

#include <string>

namespace hosted
{

thread_type *thread_new(kernel_state_type &kernel, process_type *process);
process_type *process_new(kernel_state_type &kernel, const std::string &name,
                          process_id_type parent);
// `thread` ends: it leaves the queues and its family, and with process
// teardown its process ends when it was the last.
void thread_end(kernel_state_type &kernel, thread_type *thread);
// Tears down what a process whose last thread ended owned.
void process_end(kernel_state_type &kernel, process_type *process);

// The calls, of the shape of handler_type.
outcome_value_type process_parent_unblock(kernel_state_type &kernel, thread_type *thread,
                                          const request_type &request, std::string *text);
outcome_value_type process_child_wait(kernel_state_type &kernel, thread_type *thread,
                                      const request_type &request, std::string *text);
outcome_value_type thread_create(kernel_state_type &kernel, thread_type *thread,
                                 const request_type &request, std::string *text);
outcome_value_type thread_control(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);

} // namespace hosted
