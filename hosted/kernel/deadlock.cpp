// The deadlock rule of the idle report. At idle nothing runs and nobody
// sleeps, so every blocked thread waits for another program: one yet to
// start, or a blocked one that something wakes first. A new program knows
// nothing but the services it can look up; a process knows the ids it made,
// looked up or was sent. A thread is deadlocked when no such chain of wakes
// can reach it: no thread that could ever run again can give what it waits
// for. The rule counts a thread as woken whenever it could be, so a thread
// it calls deadlocked is one; the other way round it may miss some, as it
// cannot tell what a program that could run will do. The ids in messages are
// noted only with the option `ids_from_messages`; without it, every process
// that could run is taken to know every id.
#include "deadlock.h"

#include <algorithm>
#include <cstring>

namespace hosted
{

namespace
{

void process_learn_window(process_type *owner, const u8 *window, u32 limit)
{
    u32 value;
    std::memcpy(&value, window, sizeof value);
    if (value - 1 < limit - 1) {
        process_learn(owner, value);
    }
}

} // namespace

void process_learn_message(const kernel_state_type &kernel, process_type *owner, const u8 *bytes,
                           u32 length)
{
    // Ids name the mailboxes and threads there are; one made later is not
    // learned from a number that happened to be its id beforehand.
    u32 limit = static_cast<u32>(std::max(kernel.mailboxes.size(), kernel.threads.size()));
    // No id reaches 2^24 (the kernel makes at most 2^20 mailboxes, and a
    // 32-bit host has no room for as many threads), so the last of an id's
    // four bytes is 0: four windows in a row whose last bytes are none, or
    // whose bytes are all 0, hold none, which most text and most of a zeroed
    // buffer are.
    u32 at = 0;
    for (; at + 8 <= length; at += 4) {
        u64 eight;
        std::memcpy(&eight, bytes + at, sizeof eight);
        u32 lasts = static_cast<u32>(eight >> 24);
        bool some_zero = ((lasts - 0x01010101u) & ~lasts & 0x80808080u) != 0;
        if (eight == 0 || !some_zero) {
            continue;
        }
        for (u32 window = at; window < at + 4; window++) {
            process_learn_window(owner, bytes + window, limit);
        }
    }
    for (; at + sizeof(u32) <= length; at++) {
        process_learn_window(owner, bytes + at, limit);
    }
}

namespace
{

// Who could still run, and what they know between them.
class wakers_type
{
  public:
    explicit wakers_type(const kernel_state_type &kernel)
        : able(kernel.processes.size(), false), told(kernel.options.ids_from_messages)
    {
    }

    // A thread of `process` could run again: all it knows may be used.
    void process_able(const process_type *process)
    {
        if (able[process->id]) {
            return;
        }
        able[process->id] = true;
        // A host peer shares its memory with the host program, which may
        // hand it any id; and without a note of the ids in messages, any
        // process may have been sent any.
        everything = everything || process->image == nullptr || !told;
        if (known.size() < process->learned.size()) {
            known.resize(process->learned.size());
        }
        for (size_t word = 0; word < process->learned.size(); word++) {
            known[word] |= process->learned[word];
        }
    }
    bool process_is_able(process_id_type process) const
    {
        return able[process];
    }
    // Whether some thread that could run again knows the id.
    bool knows(u32 id) const
    {
        return everything || (id / 64 < known.size() && ((known[id / 64] >> (id % 64)) & 1) != 0);
    }
    // Whether every live thread of `process` could be ended by a thread that
    // could run again, which then ends the process (a process with no
    // thread left has ended already).
    bool process_endable(const process_type *process) const
    {
        bool live = false;
        for (const thread_type *thread : process->threads) {
            if (thread->state == thread_state_type::DEAD) {
                continue;
            }
            live = true;
            if (!knows(thread->id)) {
                return false;
            }
        }
        return live;
    }

  private:
    std::vector<bool> able; // by process id
    std::vector<u64> known;
    bool told;
    bool everything = false;
};

bool service_offers(const kernel_state_type &kernel, mailbox_id_type mailbox)
{
    return std::any_of(
        kernel.services.begin(), kernel.services.end(),
        [mailbox](const service_type &service) { return service.mailbox == mailbox; });
}

std::string process_named(const process_type *process)
{
    return "process " + std::to_string(process->id) + " \"" + process->name + "\"";
}

// Why nothing can ever wake `thread`, or empty when something could.
std::string thread_stuck(const kernel_state_type &kernel, const wakers_type &wakers,
                         const thread_type *thread)
{
    if (thread->state == thread_state_type::SUSPENDED) {
        return wakers.knows(thread->id)
                   ? ""
                   : "no thread that could run again knows its id to resume it";
    }
    u32 id = static_cast<u32>(thread->wait_key);
    u64 kind = thread->wait_key & ~u64(0xFFFFFFFF);
    if (kind == WAIT_MAILBOX_MESSAGE) {
        if (service_offers(kernel, id) || wakers.knows(id)) {
            return "";
        }
        return "no service offers the mailbox and no thread that could run again knows it";
    }
    if (kind == WAIT_MAILBOX_ROOM) {
        const process_type *owner = id < kernel.mailboxes.size()
                                        ? kernel.process_find(kernel.mailboxes[id].owner)
                                        : nullptr;
        // Its owner takes messages out or destroys it, or ends and with
        // teardown takes it along.
        if (owner == nullptr || wakers.process_is_able(owner->id) ||
            (kernel.options.process_teardown && owner != thread->process &&
             wakers.process_endable(owner))) {
            return "";
        }
        return "no thread of its owner, " + process_named(owner) +
               ", can run again to take a message out";
    }
    if (kind == WAIT_CHILD) {
        const process_type *child = kernel.process_find(id);
        if (child == nullptr || wakers.process_is_able(id) || wakers.process_endable(child)) {
            return "";
        }
        return "no thread of " + process_named(child) + " can run again to release it";
    }
    return "";
}

} // namespace

void deadlock_find(const kernel_state_type &kernel, std::vector<blocked_thread_type> *blocked)
{
    std::vector<const thread_type *> waiting;
    for (const blocked_thread_type &entry : *blocked) {
        const thread_type *thread = kernel.thread_find(entry.thread);
        if (thread->state == thread_state_type::BLOCKED ||
            thread->state == thread_state_type::SUSPENDED) {
            waiting.push_back(thread);
        }
    }
    // Each pass wakes what those woken before could: once none is, what is
    // left waits for ever.
    wakers_type wakers(kernel);
    std::vector<bool> woken(waiting.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t index = 0; index < waiting.size(); index++) {
            if (!woken[index] && thread_stuck(kernel, wakers, waiting[index]).empty()) {
                woken[index] = true;
                wakers.process_able(waiting[index]->process);
                changed = true;
            }
        }
    }
    for (blocked_thread_type &entry : *blocked) {
        const thread_type *thread = kernel.thread_find(entry.thread);
        auto at = std::find(waiting.begin(), waiting.end(), thread);
        if (at != waiting.end() && !woken[at - waiting.begin()]) {
            entry.deadlock = thread_stuck(kernel, wakers, thread);
        }
    }
}

} // namespace hosted
