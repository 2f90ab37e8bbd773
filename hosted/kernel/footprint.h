// The steps of a systematic exploration: each call with the objects it
// touched, and at each choice point who else could have run.
#pragma once

#include "state.h"

namespace hosted
{

// Notes `thread`'s call of `request`, which ended in `outcome`.
void footprint_call_note(kernel_state_type &kernel, const thread_type *thread,
                         const request_type &request, const outcome_value_type &outcome);
// Notes the choice point the running thread is at, after its last call.
void footprint_choice_note(kernel_state_type &kernel);

} // namespace hosted
