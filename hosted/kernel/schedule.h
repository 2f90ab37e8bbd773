// The schedule of an exploring run: the forced switches it took, and a list
// of them replayed in place of the seed's.
#pragma once

#include "footprint.h"
#include "state.h"

#include <cstddef>

namespace hosted
{

// The pick after a switch-out at a choice point, the seed having drawn
// `index`: the replay's thread or the seed's, and a forced switch noted when
// it is another.
thread_type *schedule_pick(kernel_state_type &kernel, size_t index);
// Whether the running thread, whose call returned and which could go on, is
// switched out, `seeded` saying whether the seed would: a replay decides.
bool schedule_replay_choice(kernel_state_type &kernel, bool seeded);
// The seed's own choice, its switch-out noted for the pick.
inline bool schedule_seed_choice(kernel_state_type &kernel, bool seeded)
{
    if (seeded) {
        kernel.schedule.out = kernel.current;
        kernel.schedule.out_call = kernel.calls;
    }
    return seeded;
}
// The same at every choice point of exploration, counted for the thread.
inline bool schedule_choice(kernel_state_type &kernel, bool seeded)
{
    kernel.current->choices++;
    if (kernel.options.steps_note) [[unlikely]] {
        footprint_choice_note(kernel);
    }
    if (kernel.schedule.replaying) [[unlikely]] {
        return schedule_replay_choice(kernel, seeded);
    }
    return schedule_seed_choice(kernel, seeded);
}

} // namespace hosted
