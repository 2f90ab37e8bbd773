// The kernel object as its host sees it: making it, ending it, and what it
// tells about a run.
#include "kernel_internal.h"

#include <sys/mman.h>

// The program's gate hook when the program libraries are linked into the host
// program itself (tests, tools); absent otherwise.
extern "C" __attribute__((weak)) u32 (*orvex_hosted_gate)(u32, const u32 *, u32);

namespace hosted
{

kernel_type::kernel_type(kernel_options_type options) : state(std::make_unique<kernel_state_type>())
{
    region_setup();
    state->options = options;
    state->trace_shows = options.trace_print || options.trace_observer;
    state->trace_passes = options.trace_keep || state->trace_shows;
    state->random.seed(options.seed);
    if (&orvex_hosted_gate != nullptr) {
        orvex_hosted_gate = kernel_gate_entry;
    }
}

kernel_type::~kernel_type()
{
    for (auto &thread : state->thread_storage) {
        region_leave(thread.get());
    }
    // An image's pages go with it. Peers share the host program's libraries,
    // whose heap outlives this kernel, so their pages stay.
    for (const page_allocation_type *allocation : state->pages.by_address()) {
        if (state->process_find(allocation->owner)->image != nullptr) {
            munmap(allocation->address, allocation_bytes(*allocation));
        }
    }
    for (auto &process : state->process_storage) {
        if (process->image != nullptr) {
            image_give_back(process->image, state->options.images_keep);
        }
    }
}

u64 kernel_type::time() const
{
    return state->time;
}

u64 kernel_type::calls() const
{
    return state->calls;
}

const std::vector<console_line_type> &kernel_type::console() const
{
    return state->console;
}

const std::vector<trace_entry_type> &kernel_type::trace() const
{
    return state->trace();
}

s64 kernel_type::mailbox_queued(mailbox_id_type mailbox) const
{
    const mailbox_type *found = state->mailbox_at(mailbox);
    return found == nullptr ? -1 : static_cast<s64>(found->queue.size());
}

void kernel_type::stop_request()
{
    state->stop_requested = 1;
}

thread_id_type kernel_type::running_thread() const
{
    return state->current != nullptr ? state->current->id : 0;
}

std::string kernel_type::thread_describe(thread_id_type thread) const
{
    const thread_type *found = state->thread_find(thread);
    if (found == nullptr) {
        return "no thread " + std::to_string(thread);
    }
    const thread_type &record = *found;
    return "process " + std::to_string(record.process->id) + " \"" + record.process->name +
           "\", thread " + std::to_string(record.id) + " \"" + record.name + "\"";
}

std::vector<trace_entry_type> kernel_type::thread_recent_calls(thread_id_type thread) const
{
    std::vector<trace_entry_type> calls;
    if (const thread_type *found = state->thread_find(thread); found != nullptr) {
        calls = state->recent_calls(found);
    }
    return calls;
}

process_id_type kernel_type::current_process() const
{
    return state->current != nullptr ? state->current->process->id : 0;
}

} // namespace hosted
