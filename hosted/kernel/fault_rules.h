// The injected fault rules: calls that answer a chosen result in place of
// being carried out.
#pragma once

#include "state.h"

namespace hosted
{

// Whether a rule answers `thread`'s call of `number`, counting the call as
// one of each rule's matches; the answer in `result`.
bool fault_rules_match(kernel_state_type &kernel, thread_type *thread, u32 number, s32 *result);

} // namespace hosted
