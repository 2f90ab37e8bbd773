// The hosted kernel's core: the stack region and the switch between program
// threads, processes and threads, the scheduler and virtual time. The calls
// themselves are in calls.cpp and mailbox.cpp, the trace in trace.cpp.
#include "kernel_internal.h"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

// The program's gate hook when the program libraries are linked into the host
// program itself (tests, tools); absent otherwise.
extern "C" __attribute__((weak)) u32 (*orvex_hosted_gate)(u32, const u32 *, u32);

namespace hosted
{

namespace
{

// Every program thread runs on this one region, below a guard page.
constexpr size_t REGION_SIZE = 8u << 20;
constexpr size_t GUARD_SIZE = 64u << 10;

u8 *region_base;
u8 *region_top;
thread_type *region_owner;
fcontext_t kernel_context;
kernel_type *running_kernel;
kernel_state_type *running_state;

void region_setup()
{
    if (region_base != nullptr) {
        return;
    }
    void *memory = mmap(nullptr, REGION_SIZE + GUARD_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        perror("hosted kernel: stack region");
        exit(70);
    }
    mprotect(memory, GUARD_SIZE, PROT_NONE);
    region_base = static_cast<u8 *>(memory) + GUARD_SIZE;
    region_top = region_base + REGION_SIZE;
    faults_catch();
}

// The program side of every kernel call: hand the request to the kernel and
// take the result it resumes this thread with.
u32 kernel_gate_entry(u32 number, const u32 *words, u32 count)
{
    request_type request{};
    request.number = number;
    request.count = std::min<u32>(count, SYSTEM_CALL_ARGUMENTS_MAX);
    std::copy(words, words + request.count, request.argument.begin());
    transfer_t transfer = jump_fcontext(kernel_context, &request);
    kernel_context = transfer.fctx;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(transfer.data));
}

// First frame of every thread. It never returns: the thread ends through the
// kernel.
void thread_trampoline(transfer_t transfer)
{
    kernel_context = transfer.fctx;
    thread_type *thread = static_cast<thread_type *>(transfer.data);
    if (thread->image_startup != nullptr) {
        thread->image_startup();
    } else {
        // The record keeps the entry: a thread may end inside it and never
        // come back to destroy a copy.
        thread->entry();
    }
    kernel_gate_entry(KERNEL_CALL_THREAD_EXIT, nullptr, 0);
    abort(); // an ended thread is never resumed
}

// Puts `thread`'s stack into the region, saving whoever held it.
void region_switch(thread_type *thread)
{
    if (region_owner == thread) {
        return;
    }
    if (region_owner != nullptr && region_owner->state != thread_state_type::DEAD) {
        u8 *low = static_cast<u8 *>(region_owner->context);
        region_owner->stack.assign(low, region_top);
    }
    region_owner = thread;
    if (thread->context == nullptr) {
        thread->context = make_fcontext(region_top, REGION_SIZE, thread_trampoline);
        return;
    }
    std::memcpy(thread->context, thread->stack.data(), thread->stack.size());
}

} // namespace

kernel_type *kernel_running()
{
    return running_kernel;
}

kernel_state_type *kernel_running_state()
{
    return running_state;
}

u8 *kernel_region_top()
{
    return region_top;
}

thread_type *kernel_state_type::thread_new(process_type *process)
{
    thread_storage.push_back(std::make_unique<thread_type>());
    thread_type *thread = thread_storage.back().get();
    thread->id = next_thread++;
    thread->process = process;
    process->threads.push_back(thread);
    threads[thread->id] = thread;
    return thread;
}

process_type *kernel_state_type::process_new(const std::string &name, process_id_type parent)
{
    process_storage.push_back(std::make_unique<process_type>());
    process_type *process = process_storage.back().get();
    process->id = next_process++;
    process->parent = parent;
    process->name = name;
    processes[process->id] = process;
    return process;
}

void kernel_state_type::thread_make_runnable(thread_type *thread)
{
    thread->state = thread_state_type::RUNNABLE;
    thread->waiting_for.clear();
    thread->wait_key = 0;
    runnable.push_back(thread);
}

void kernel_state_type::thread_end(thread_type *thread)
{
    if (thread->state == thread_state_type::DEAD) {
        return;
    }
    thread->state = thread_state_type::DEAD;
    thread->stack.clear();
    thread->stack.shrink_to_fit();
    runnable.erase(std::remove(runnable.begin(), runnable.end(), thread), runnable.end());
    sleeping.erase(std::remove(sleeping.begin(), sleeping.end(), thread), sleeping.end());
    if (region_owner == thread) {
        region_owner = nullptr;
    }
    // A parent waiting for a child that can no longer release it is told so.
    wake(WAIT_CHILD | thread->process->id);
}

void kernel_state_type::wake(u64 key)
{
    auto found = waiters.find(key);
    if (found == waiters.end() || found->second.empty()) {
        return;
    }
    // The list keeps its entry and capacity: the same keys block again soon.
    static thread_local std::vector<thread_type *> woken;
    woken.swap(found->second);
    for (thread_type *thread : woken) {
        if (thread->state == thread_state_type::BLOCKED && thread->wait_key == key) {
            thread_make_runnable(thread);
        }
    }
    woken.clear();
}

kernel_type::kernel_type(kernel_options_type options) : state(std::make_unique<kernel_state_type>())
{
    region_setup();
    state->options = options;
    state->random.seed(options.seed);
    if (&orvex_hosted_gate != nullptr) {
        orvex_hosted_gate = kernel_gate_entry;
    }
}

kernel_type::~kernel_type()
{
    for (auto &thread : state->thread_storage) {
        if (thread.get() == region_owner) {
            region_owner = nullptr;
        }
    }
    // An image's pages go with it. Peers share the host program's libraries,
    // whose heap outlives this kernel, so their pages stay.
    for (auto &[address, allocation] : state->pages) {
        if (state->processes.at(allocation.owner)->image != nullptr) {
            munmap(allocation.address, size_t(allocation.pages) * KERNEL_PAGE_SIZE);
        }
    }
    for (auto &process : state->process_storage) {
        if (process->image != nullptr) {
            image_close(process->image);
        }
    }
}

process_id_type kernel_type::process_start_image(const std::string &path, process_id_type parent)
{
    void (*startup)() = nullptr;
    std::string error;
    void *image = image_load(path, &startup, &error);
    if (image == nullptr) {
        fprintf(stderr, "hosted kernel: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 0;
    }
    image_gate_bind(image, kernel_gate_entry);
    std::string name = path.substr(path.find_last_of('/') + 1);
    process_type *process = state->process_new(name, parent);
    process->image = image;
    thread_type *thread = state->thread_new(process);
    thread->image_startup = startup;
    state->thread_make_runnable(thread);
    return process->id;
}

process_id_type kernel_type::process_start(const std::string &name, entry_type entry,
                                           process_id_type parent)
{
    process_type *process = state->process_new(name, parent);
    thread_type *thread = state->thread_new(process);
    thread->entry = std::move(entry);
    state->thread_make_runnable(thread);
    return process->id;
}

thread_id_type kernel_type::thread_start(process_id_type process, entry_type entry)
{
    auto found = state->processes.find(process);
    if (found == state->processes.end()) {
        return 0;
    }
    thread_type *thread = state->thread_new(found->second);
    thread->entry = std::move(entry);
    state->thread_make_runnable(thread);
    return thread->id;
}

namespace
{

// The next thread to run: the head of the queue, or in exploration mode any
// runnable thread, chosen by the seed.
thread_type *thread_pick(kernel_state_type &kernel)
{
    if (kernel.runnable.empty()) {
        return nullptr;
    }
    size_t index = 0;
    if (kernel.options.explore) {
        index = kernel.random() % kernel.runnable.size();
    }
    thread_type *thread = kernel.runnable[index];
    if (index == 0) {
        kernel.runnable.pop_front();
    } else {
        kernel.runnable.erase(kernel.runnable.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return thread;
}

// Moves the clock to the earliest wake-up and wakes every thread due then.
bool time_advance(kernel_state_type &kernel)
{
    if (kernel.sleeping.empty()) {
        return false;
    }
    auto earliest = std::min_element(
        kernel.sleeping.begin(), kernel.sleeping.end(),
        [](thread_type *a, thread_type *b) { return a->wake_time < b->wake_time; });
    kernel.time = std::max(kernel.time, (*earliest)->wake_time);
    std::vector<thread_type *> due;
    for (thread_type *thread : kernel.sleeping) {
        if (thread->wake_time <= kernel.time) {
            due.push_back(thread);
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](thread_type *a, thread_type *b) { return a->wake_time < b->wake_time; });
    for (thread_type *thread : due) {
        kernel.sleeping.erase(std::find(kernel.sleeping.begin(), kernel.sleeping.end(), thread));
        kernel.thread_make_runnable(thread);
    }
    return true;
}

// Runs `thread` until its next kernel call and returns the request, which
// lies on the thread's stack.
const request_type *thread_run(thread_type *thread)
{
    region_switch(thread);
    void *data = thread;
    if (thread->started) {
        data = reinterpret_cast<void *>(static_cast<uintptr_t>(thread->result));
    }
    thread->started = true;
    transfer_t transfer = jump_fcontext(thread->context, data);
    thread->context = transfer.fctx;
    return static_cast<const request_type *>(transfer.data);
}

} // namespace

run_result_type kernel_type::run(std::function<bool()> until)
{
    kernel_state_type &kernel = *state;
    kernel_type *outer_kernel = running_kernel;
    kernel_state_type *outer_state = running_state;
    running_kernel = this;
    running_state = state.get();
    run_result_type result{run_end_type::FINISHED, {}};

    for (;;) {
        thread_type *thread = thread_pick(kernel);
        if (thread == nullptr) {
            if (time_advance(kernel)) {
                continue;
            }
            bool any = std::any_of(kernel.threads.begin(), kernel.threads.end(), [](auto &pair) {
                return pair.second->state != thread_state_type::DEAD;
            });
            result.end = any ? run_end_type::IDLE : run_end_type::FINISHED;
            break;
        }
        kernel.current = thread;
        bool stop = false;
        // Run this thread for as long as its calls return at once.
        for (;;) {
            request_type request;
            if (thread->retry) {
                region_switch(thread);
                request = thread->pending;
            } else {
                request = *thread_run(thread);
            }
            if (kernel.options.call_limit != 0 && kernel.calls >= kernel.options.call_limit) {
                thread->pending = request;
                thread->retry = true;
                kernel.runnable.push_front(thread);
                result.end = run_end_type::CALL_LIMIT;
                stop = true;
                break;
            }
            outcome_value_type outcome = kernel.call_handle(thread, request);
            if (outcome.outcome == outcome_type::EXIT) {
                kernel.thread_end(thread);
                break;
            }
            if (outcome.outcome == outcome_type::BLOCK) {
                break;
            }
            thread->result = static_cast<u32>(outcome.result);
            if (outcome.outcome == outcome_type::YIELD) {
                kernel.runnable.push_back(thread);
                break;
            }
            if (until && until()) {
                kernel.runnable.push_front(thread);
                result.end = run_end_type::CONDITION;
                stop = true;
                break;
            }
            if (kernel.options.explore && kernel.random() % 4 == 0) {
                kernel.runnable.push_back(thread);
                break;
            }
        }
        kernel.current = nullptr;
        if (stop) {
            break;
        }
    }
    for (auto &[id, thread] : kernel.threads) {
        if (thread->state == thread_state_type::BLOCKED ||
            thread->state == thread_state_type::SUSPENDED ||
            thread->state == thread_state_type::SLEEPING) {
            result.blocked.push_back(
                {thread->process->id, thread->id, thread->process->name, thread->name,
                 thread->state == thread_state_type::SLEEPING
                     ? "sleep until " + std::to_string(thread->wake_time) + " ms"
                     : thread->waiting_for});
        }
    }
    running_kernel = outer_kernel;
    running_state = outer_state;
    return result;
}

void kernel_type::fault_add(const fault_type &fault)
{
    state->faults.push_back({fault, 0});
}

void kernel_type::faults_clear()
{
    state->faults.clear();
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
    return state->trace;
}

process_information_type kernel_type::process_information(process_id_type process) const
{
    process_information_type information{};
    auto found = state->processes.find(process);
    if (found == state->processes.end()) {
        return information;
    }
    const process_type &record = *found->second;
    information.process = record.id;
    information.parent = record.parent;
    information.name = record.name;
    information.process_names = record.process_names;
    information.thread_names = record.thread_names;
    for (thread_type *thread : record.threads) {
        information.threads.push_back(
            {thread->id, thread->name, thread->state != thread_state_type::DEAD});
    }
    information.parent_unblocks = record.parent_unblocks;
    information.parent_unblock_sequence = record.parent_unblock_sequence;
    information.pages = record.pages;
    return information;
}

s64 kernel_type::mailbox_queued(mailbox_id_type mailbox) const
{
    auto found = state->mailboxes.find(mailbox);
    return found == state->mailboxes.end() ? -1 : static_cast<s64>(found->second.queue.size());
}

bool kernel_type::child_wait(process_id_type child)
{
    const u32 word[1] = {child};
    return kernel_gate_entry(KERNEL_CALL_CHILD_WAIT, word, 1) != 0;
}

process_id_type kernel_type::current_process() const
{
    return state->current != nullptr ? state->current->process->id : 0;
}

kernel_type *kernel_type::current()
{
    return running_kernel;
}

} // namespace hosted
