// What each process knows of the ids of mailboxes and threads, and the
// deadlock rule that the idle report applies with it (deadlock.cpp).
#pragma once

#include "state.h"

namespace hosted
{

// `process` knows the id `id`: it made the mailbox or thread, looked it up,
// or was sent it.
inline void process_learn(process_type *process, u32 id)
{
    std::vector<u64> &learned = process->learned;
    if (id / 64 >= learned.size()) {
        learned.resize(id / 64 + 1);
    }
    learned[id / 64] |= u64(1) << (id % 64);
}

// The owner of the mailbox a message goes to learns every id that four of
// its bytes spell, at any offset: the only one who can receive it is told
// whatever it carries, read or not (with `ids_from_messages`).
void process_learn_message(const kernel_state_type &kernel, process_type *owner, const u8 *bytes,
                           u32 length);

// At idle, marks each blocked thread in `blocked` that waits for what no
// thread can ever give, with the reason.
void deadlock_find(const kernel_state_type &kernel, std::vector<blocked_thread_type> *blocked);

} // namespace hosted
