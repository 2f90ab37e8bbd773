// Mailboxes and services: the calls on them, and their end with the process
// that made them.
#pragma once

#include "state.h"

#include <cstddef>
#include <string>

namespace hosted
{

// The longest service name a call reads.
constexpr size_t SERVICE_NAME_MAX_BYTES = 256;

// Destroys a mailbox: its services are withdrawn, its waiters find it gone.
void mailbox_remove(kernel_state_type &kernel, mailbox_id_type id);
// Destroys the mailboxes that `process` created, in the order of their ids.
void mailbox_process_end(kernel_state_type &kernel, const process_type *process);
// The calls, of the shape of handler_type.
outcome_value_type mailbox_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);
outcome_value_type mailbox_destroy(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type mailbox_send(kernel_state_type &kernel, thread_type *thread,
                                const request_type &request, std::string *text);
outcome_value_type mailbox_receive(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *text);
outcome_value_type service_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text);
outcome_value_type service_get(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request, std::string *text);

} // namespace hosted
