// The kernel object as its host sees it: making it, ending it, starting
// images and host peers, and what it tells about a run.
#include "exact_image.h"
#include "faults.h"
#include "image.h"
#include "mailbox.h"
#include "process.h"
#include "region.h"
#include "run.h"
#include "scheduler.h"
#include "trace.h"
#include "trace_print.h"

#include <dlfcn.h>
#include <sys/mman.h>

// The program's gate hook when the program libraries are linked into the host
// program itself (tests, tools); absent otherwise.
extern "C" __attribute__((weak)) u32 (*orvex_hosted_gate)(u32, const u32 *, u32);

namespace hosted
{

namespace
{

// What the host process needs once, before its first kernel: the image
// window kept from other mappings, and program faults caught.
void host_setup()
{
    static bool ready = false;
    if (ready) {
        return;
    }
    ready = true;
    region_setup();
    exact_image_window_reserve();
    faults_catch();
}

} // namespace

kernel_type::kernel_type(kernel_options_type options) : state(std::make_unique<kernel_state_type>())
{
    host_setup();
    if (options.schedule_fixed) {
        options.id_reuse = options.send_full = options.time_skew = false;
    }
    state->options = options;
    state->trace_shows = options.trace_print || options.trace_observer;
    // A debugger that asks to stop at a call has every call passed on to
    // where it is asked, which changes nothing the run does.
    state->trace_passes = options.trace_keep || state->trace_shows || orvex_debug.call_break != 0;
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

process_id_type kernel_type::process_start_image(const std::string &path, process_id_type parent)
{
    void (*startup)() = nullptr;
    std::string error;
    image_type *image = image_take(path, state->options.images_keep, &startup, &error);
    if (image == nullptr) {
        fprintf(stderr, "hosted kernel: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 0;
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    stack_region_type *region = region_take(name);
    if (region == nullptr) {
        image_give_back(image, state->options.images_keep);
        return 0;
    }
    image_gate_bind(image, kernel_gate_entry);
    process_type *process = process_new(*state, name, parent);
    thread_type *thread = thread_new(*state, process);
    region_enter(region, thread);
    process->image = image;
    process->image_ranges = image_ranges(image);
    process->image_path = path;
    // A hosted image's base names its addresses in traces and reports; an
    // exact image lies at its link addresses and starts in the kernel.
    uintptr_t entry = reinterpret_cast<uintptr_t>(startup);
    Dl_info loaded{};
    for (const memory_range_type &range : process->image_ranges) {
        if (range.start <= entry && entry < range.end &&
            dladdr(reinterpret_cast<void *>(startup), &loaded) != 0) {
            process->image_base = loaded.dli_fbase;
        }
    }
    thread->image_startup = startup;
    scheduler_thread_ready(*state, thread);
    return process->id;
}

process_id_type kernel_type::process_start(const std::string &name, entry_type entry,
                                           process_id_type parent)
{
    stack_region_type *region = region_take(name);
    if (region == nullptr) {
        return 0;
    }
    process_type *process = process_new(*state, name, parent);
    thread_type *thread = thread_new(*state, process);
    region_enter(region, thread);
    thread->entry = std::move(entry);
    scheduler_thread_ready(*state, thread);
    return process->id;
}

thread_id_type kernel_type::thread_start(process_id_type process, entry_type entry)
{
    process_type *found = state->process_find(process);
    if (found == nullptr) {
        return 0;
    }
    stack_region_type *region = region_take(found->name);
    if (region == nullptr) {
        return 0;
    }
    thread_type *thread = thread_new(*state, found);
    region_enter(region, thread);
    thread->entry = std::move(entry);
    scheduler_thread_ready(*state, thread);
    return thread->id;
}

bool kernel_type::child_wait(process_id_type child)
{
    const u32 word[1] = {child};
    return kernel_gate_entry(KERNEL_CALL_CHILD_WAIT, word, 1) != 0;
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
    return trace_entries(*state);
}

std::string kernel_type::trace_format(const trace_entry_type &entry) const
{
    return trace_line(*state, entry);
}

s64 kernel_type::mailbox_queued(mailbox_id_type mailbox) const
{
    const mailbox_type *found = state->mailbox_at(mailbox);
    return found == nullptr ? -1 : static_cast<s64>(found->queue.size());
}

bool kernel_type::seed_set(u64 seed)
{
    if (kernel_running_state() == state.get()) {
        return false;
    }
    state->options.explore = true;
    state->options.seed = seed;
    state->random.seed(seed);
    // The seed is asked after every call from the next one on.
    state->quiet_until = 0;
    return true;
}

void kernel_type::stop_request()
{
    state->stop_requested = 1;
}

thread_id_type kernel_type::running_thread() const
{
    return state->current != nullptr ? state->current->id : 0;
}

std::vector<thread_id_type> kernel_type::threads_calling(u64 calls) const
{
    u64 since = state->calls > calls ? state->calls - calls : 0;
    std::vector<thread_id_type> found;
    for (const thread_type *thread : state->threads) {
        if (thread == nullptr || thread->state == thread_state_type::DEAD ||
            thread->recent_count == 0) {
            continue;
        }
        const ring_call_type &last =
            thread->recent[(thread->recent_count - 1) % thread->recent.size()];
        if (last.sequence > since) {
            found.push_back(thread->id);
        }
    }
    return found;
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
        calls = trace_recent_calls(*state, found);
    }
    return calls;
}

process_id_type kernel_type::current_process() const
{
    return state->current != nullptr ? state->current->process->id : 0;
}

} // namespace hosted
