// The hosted kernel's core: the stack region and the switch between program
// threads, the scheduler, virtual time, the call dispatch with its trace and
// fault rules, and the calls on processes, threads, pages and the console.
#include "kernel_internal.h"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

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
constexpr size_t RECENT_CALLS = 16;
constexpr u32 PAGE_SIZE = 4096;
constexpr u32 PAGES_PER_ALLOCATION_MAX = 1u << 16; // 256 MiB
constexpr size_t NAME_MAX_BYTES = 256;
constexpr size_t PRINT_MAX_BYTES = 4096;

u8 *region_base;
u8 *region_top;
thread_type *region_owner;
fcontext_t kernel_context;
kernel_type *running_kernel;
kernel_state_type *running_state;

// Set while the kernel copies from or to program memory, so that a fault
// there fails the copy instead of ending the host process.
sigjmp_buf *volatile user_copy_jump;

struct call_information_type {
    u32 number;
    const char *name;
    u32 arguments;
};

constexpr call_information_type call_table[] = {
#define SYSTEM_CALL_ROW(name, number, arguments) {number, #name, arguments},
    SYSTEM_CALL_LIST(SYSTEM_CALL_ROW)
#undef SYSTEM_CALL_ROW
};

const call_information_type *call_information(u32 number)
{
    for (const call_information_type &row : call_table) {
        if (row.number == number) {
            return &row;
        }
    }
    return nullptr;
}

void fault_report(int signal_number, siginfo_t *information, void *)
{
    if (user_copy_jump != nullptr) {
        siglongjmp(*user_copy_jump, 1);
    }
    thread_type *thread = running_state != nullptr ? running_state->current : nullptr;
    fprintf(stderr, "\nhosted kernel: program fault (%s at address %p)", strsignal(signal_number),
            information->si_addr);
    if (thread == nullptr) {
        fprintf(stderr, " outside any program thread\n");
        _exit(70);
    }
    fprintf(stderr, " in process %u \"%s\", thread %u \"%s\"\nlast kernel calls:\n",
            thread->process->id, thread->process->name.c_str(), thread->id, thread->name.c_str());
    for (const trace_entry_type &entry : running_state->recent) {
        fprintf(stderr, "  %s\n", running_kernel->trace_format(entry).c_str());
    }
    _exit(70);
}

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

    static u8 alternate_stack[64 << 10];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof(alternate_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction action {
    };
    action.sa_sigaction = fault_report;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        sigaction(signal_number, &action, nullptr);
    }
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

std::string text_quote(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char character : text) {
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(character);
        } else if (character >= 0x20 && character < 0x7F) {
            quoted += static_cast<char>(character);
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", character);
            quoted += escape;
        }
    }
    return quoted + "\"";
}

} // namespace

const char *kernel_call_name(u32 number)
{
    const call_information_type *row = call_information(number);
    return row != nullptr ? row->name : "UNKNOWN";
}

const char *kernel_result_name(s32 result)
{
    switch (result) {
#define ORVEX_RETURN_CASE(name, value)                                                             \
    case value:                                                                                    \
        return #name;
        ORVEX_RETURN_LIST(ORVEX_RETURN_CASE)
#undef ORVEX_RETURN_CASE
    default:
        return "UNKNOWN";
    }
}

bool user_read(void *destination, u32 address, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    if (address < PAGE_SIZE || address + bytes < address) {
        return false;
    }
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        user_copy_jump = nullptr;
        return false;
    }
    user_copy_jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(destination, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)),
                bytes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    user_copy_jump = nullptr;
    return true;
}

bool user_write(u32 address, const void *source, size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    if (address < PAGE_SIZE || address + bytes < address) {
        return false;
    }
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        user_copy_jump = nullptr;
        return false;
    }
    user_copy_jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), source, bytes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    user_copy_jump = nullptr;
    return true;
}

bool user_string(u32 address, size_t limit, std::string *string)
{
    string->clear();
    for (size_t index = 0; index < limit; index++) {
        char character;
        if (!user_read(&character, address + index, 1)) {
            return false;
        }
        if (character == '\0') {
            return true;
        }
        string->push_back(character);
    }
    return false;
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

void kernel_state_type::trace_add(thread_type *thread, const request_type &request, s32 result,
                                  bool injected, std::string text)
{
    trace_entry_type entry{};
    entry.sequence = ++calls;
    entry.time = time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.number = request.number;
    entry.argument_count = request.count;
    std::copy(request.argument.begin(), request.argument.end(), entry.argument);
    entry.result = result;
    entry.injected = injected;
    entry.text = std::move(text);
    if (options.trace_print) {
        printf("%s\n", running_kernel->trace_format(entry).c_str());
    }
    recent.push_back(entry);
    if (recent.size() > RECENT_CALLS) {
        recent.pop_front();
    }
    if (options.trace_keep) {
        trace.push_back(std::move(entry));
    }
}

bool kernel_state_type::fault_match(thread_type *thread, u32 number, s32 *result)
{
    bool matched = false;
    for (fault_rule_type &rule : faults) {
        if ((rule.fault.number != 0 && rule.fault.number != number) ||
            (rule.fault.process != 0 && rule.fault.process != thread->process->id)) {
            continue;
        }
        rule.seen++;
        if (!matched &&
            (rule.seen == rule.fault.nth || (rule.fault.onward && rule.seen > rule.fault.nth))) {
            *result = rule.fault.result;
            matched = true;
        }
    }
    return matched;
}

namespace
{

outcome_value_type self_read(thread_type *thread, const request_type &request)
{
    coreview_self_type self;
    if (!user_read(&self, request.argument[0], sizeof(self))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (self.coreview_class != COREVIEW_CLASS_SELF_INFO) {
        return returning(ORVEX_RETURN_NOT_IMPLEMENTED);
    }
    self.process_id = thread->process->id;
    self.cluster_id = 0;
    self.thread_id = thread->id;
    if (!user_write(request.argument[0], &self, sizeof(self))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type memory_allocate(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request)
{
    u32 pages = request.argument[1];
    if (pages == 0) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (pages > PAGES_PER_ALLOCATION_MAX) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    void *address = mmap(nullptr, size_t(pages) * PAGE_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    u32 word = static_cast<u32>(reinterpret_cast<uintptr_t>(address));
    if (!user_write(request.argument[0], &word, sizeof(word))) {
        munmap(address, size_t(pages) * PAGE_SIZE);
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    kernel.pages[address] = {address, pages, thread->process->id};
    thread->process->pages += pages;
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type memory_deallocate(kernel_state_type &kernel, thread_type *thread,
                                     const request_type &request)
{
    u32 word;
    if (!user_read(&word, request.argument[0], sizeof(word))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    auto found = kernel.pages.find(reinterpret_cast<void *>(static_cast<uintptr_t>(word)));
    if (found == kernel.pages.end()) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    munmap(found->second.address, size_t(found->second.pages) * PAGE_SIZE);
    thread->process->pages -= std::min<u64>(thread->process->pages, found->second.pages);
    kernel.pages.erase(found);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type name_set(thread_type *thread, const request_type &request, bool process,
                            std::string *text)
{
    if (!user_string(request.argument[0], NAME_MAX_BYTES, text)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (process) {
        thread->process->name = *text;
        thread->process->process_names.push_back(*text);
    } else {
        thread->name = *text;
        thread->process->thread_names.push_back(*text);
    }
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type debug_print(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request, std::string *text)
{
    if (!user_string(request.argument[0], PRINT_MAX_BYTES, text)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    kernel.console.push_back({kernel.time, thread->process->id, thread->id, *text});
    if (kernel.options.console_print) {
        printf("%s\n", text->c_str());
        fflush(stdout);
    }
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type parent_unblock(kernel_state_type &kernel, thread_type *thread)
{
    process_type *process = thread->process;
    if (process->parent_unblocks++ == 0) {
        process->parent_unblock_sequence = kernel.calls + 1;
    }
    kernel.wake(WAIT_CHILD | process->id);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type thread_create(kernel_state_type &kernel, thread_type *thread)
{
    thread_type *child = kernel.thread_new(thread->process);
    child->name = thread->name;
    // The new thread is the creator's stack at the same addresses, stopped in
    // this very call; it resumes from it as the new thread.
    child->context = thread->context;
    child->started = true;
    child->stack.assign(static_cast<u8 *>(thread->context), region_top);
    child->result = ORVEX_RETURN_THREAD_NEW;
    kernel.thread_make_runnable(child);
    return returning(ORVEX_RETURN_THREAD_OLD);
}

outcome_value_type thread_control(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request)
{
    auto found = kernel.threads.find(request.argument[0]);
    if (found == kernel.threads.end() || found->second->state == thread_state_type::DEAD) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    thread_type *target = found->second;
    switch (request.argument[1]) {
    case THREAD_TERMINATE:
        if (target == thread) {
            return {outcome_type::EXIT, 0};
        }
        kernel.thread_end(target);
        return returning(ORVEX_RETURN_SUCCESS);
    case THREAD_SLEEP:
        if (target != thread) {
            return returning(ORVEX_RETURN_INVALID_ARGUMENT);
        }
        if (request.argument[2] == 0) {
            return {outcome_type::YIELD, ORVEX_RETURN_SUCCESS};
        }
        thread->state = thread_state_type::SLEEPING;
        thread->wake_time = kernel.time + request.argument[2];
        thread->result = ORVEX_RETURN_SUCCESS;
        kernel.sleeping.push_back(thread);
        return {outcome_type::BLOCK, 0};
    case THREAD_SUSPEND:
        if (target != thread) {
            return returning(ORVEX_RETURN_INVALID_ARGUMENT);
        }
        thread->state = thread_state_type::SUSPENDED;
        thread->waiting_for = "resume";
        thread->result = ORVEX_RETURN_SUCCESS;
        return {outcome_type::BLOCK, 0};
    case THREAD_RESUME:
        if (target->state == thread_state_type::SUSPENDED) {
            kernel.thread_make_runnable(target);
        }
        return returning(ORVEX_RETURN_SUCCESS);
    default:
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
}

outcome_value_type child_wait(kernel_state_type &kernel, thread_type *thread,
                              const request_type &request)
{
    auto found = kernel.processes.find(request.argument[0]);
    if (found == kernel.processes.end()) {
        return returning(0);
    }
    process_type *child = found->second;
    if (child->parent_unblocks > 0) {
        return returning(1);
    }
    bool alive = std::any_of(child->threads.begin(), child->threads.end(),
                             [](thread_type *t) { return t->state != thread_state_type::DEAD; });
    if (!alive) {
        return returning(0);
    }
    return blocking(thread, WAIT_CHILD | child->id,
                    "release by child " + std::to_string(child->id));
}

typedef outcome_value_type (*handler_type)(kernel_state_type &, thread_type *, const request_type &,
                                           std::string *);

// The handler of each call, by call number; a number without one is refused.
struct handler_table_type {
    handler_type handler[SYSTEM_CALL_THREAD_NAME_SET + 1];
};

constexpr handler_table_type handler_table_make()
{
    handler_table_type table{};
    table.handler[SYSTEM_CALL_INIT] = [](kernel_state_type &, thread_type *, const request_type &,
                                         std::string *) { return returning(ORVEX_RETURN_SUCCESS); };
    table.handler[SYSTEM_CALL_COREVIEW_ENTRY_READ] =
        [](kernel_state_type &, thread_type *thread, const request_type &request, std::string *) {
            return self_read(thread, request);
        };
    table.handler[SYSTEM_CALL_MAILBOX_CREATE] = [](kernel_state_type &kernel, thread_type *thread,
                                                   const request_type &request, std::string *) {
        return mailbox_create(kernel, thread, request);
    };
    table.handler[SYSTEM_CALL_MAILBOX_DESTROY] = [](kernel_state_type &kernel, thread_type *thread,
                                                    const request_type &request, std::string *) {
        return mailbox_destroy(kernel, thread, request);
    };
    table.handler[SYSTEM_CALL_MAILBOX_SEND] = mailbox_send;
    table.handler[SYSTEM_CALL_MAILBOX_RECEIVE] = [](kernel_state_type &kernel, thread_type *thread,
                                                    const request_type &request, std::string *) {
        return mailbox_receive(kernel, thread, request);
    };
    table.handler[SYSTEM_CALL_SERVICE_CREATE] = service_create;
    table.handler[SYSTEM_CALL_SERVICE_GET] = service_get;
    table.handler[SYSTEM_CALL_MEMORY_ALLOCATE] = [](kernel_state_type &kernel, thread_type *thread,
                                                    const request_type &request, std::string *) {
        return memory_allocate(kernel, thread, request);
    };
    table.handler[SYSTEM_CALL_MEMORY_DEALLOCATE] =
        [](kernel_state_type &kernel, thread_type *thread, const request_type &request,
           std::string *) { return memory_deallocate(kernel, thread, request); };
    table.handler[SYSTEM_CALL_DEBUG_PRINT_SIMPLE] = debug_print;
    table.handler[SYSTEM_CALL_PROCESS_NAME_SET] =
        [](kernel_state_type &, thread_type *thread, const request_type &request,
           std::string *text) { return name_set(thread, request, true, text); };
    table.handler[SYSTEM_CALL_PROCESS_PARENT_UNBLOCK] =
        [](kernel_state_type &kernel, thread_type *thread, const request_type &, std::string *) {
            return parent_unblock(kernel, thread);
        };
    table.handler[SYSTEM_CALL_THREAD_CREATE] = [](kernel_state_type &kernel, thread_type *thread,
                                                  const request_type &, std::string *) {
        return thread_create(kernel, thread);
    };
    table.handler[SYSTEM_CALL_THREAD_CONTROL] = [](kernel_state_type &kernel, thread_type *thread,
                                                   const request_type &request, std::string *) {
        return thread_control(kernel, thread, request);
    };
    table.handler[SYSTEM_CALL_THREAD_NAME_SET] =
        [](kernel_state_type &, thread_type *thread, const request_type &request,
           std::string *text) { return name_set(thread, request, false, text); };
    return table;
}

constexpr handler_table_type handler_table = handler_table_make();

} // namespace

outcome_value_type kernel_state_type::call_handle(thread_type *thread, const request_type &request)
{
    std::string text;
    outcome_value_type outcome;
    bool injected = false;
    s32 injected_result = 0;
    bool first_attempt = !thread->retry;
    thread->retry = false;

    if (request.number == KERNEL_CALL_THREAD_EXIT) {
        return {outcome_type::EXIT, 0};
    }
    bool internal = request.number == KERNEL_CALL_CHILD_WAIT;
    if (internal) {
        outcome = child_wait(*this, thread, request);
    } else if (first_attempt && fault_match(thread, request.number, &injected_result)) {
        injected = true;
        outcome = returning(injected_result);
    } else {
        handler_type handler = request.number < std::size(handler_table.handler)
                                   ? handler_table.handler[request.number]
                                   : nullptr;
        outcome = handler != nullptr ? handler(*this, thread, request, &text)
                                     : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (outcome.outcome == outcome_type::BLOCK && thread->state == thread_state_type::RUNNABLE) {
        // Blocked on an object: the call is carried out again when woken.
        thread->state = thread_state_type::BLOCKED;
        thread->pending = request;
        thread->retry = true;
        waiters[thread->wait_key].push_back(thread);
        return outcome;
    }
    if (internal) {
        return outcome;
    }
    s32 traced = outcome.result;
    if (outcome.outcome == outcome_type::BLOCK) {
        traced = static_cast<s32>(thread->result); // sleeping or suspended
    }
    trace_add(thread, request, traced, injected, std::move(text));
    return outcome;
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
            munmap(allocation.address, size_t(allocation.pages) * PAGE_SIZE);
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

std::string kernel_type::trace_format(const trace_entry_type &entry) const
{
    std::string line;
    char head[160];
    auto process = state->processes.find(entry.process);
    auto thread = state->threads.find(entry.thread);
    snprintf(head, sizeof(head), "%8llu ms  %u:%u %s/%s  ",
             static_cast<unsigned long long>(entry.time), entry.process, entry.thread,
             process != state->processes.end() ? process->second->name.c_str() : "?",
             thread != state->threads.end() ? thread->second->name.c_str() : "?");
    line = head;
    line += kernel_call_name(entry.number);
    line += "(";
    for (u32 index = 0; index < entry.argument_count; index++) {
        char word[16];
        u32 value = entry.argument[index];
        snprintf(word, sizeof(word), value < 0x10000 ? "%u" : "0x%x", value);
        line += (index > 0 ? ", " : "");
        line += word;
    }
    line += ")";
    if (entry.number == SYSTEM_CALL_THREAD_CONTROL && entry.argument_count == 3) {
        static const std::map<u32, const char *> classes = {
            {THREAD_TERMINATE, "terminate"},
            {THREAD_SUSPEND, "suspend"},
            {THREAD_RESUME, "resume"},
            {THREAD_SLEEP, "sleep"},
        };
        auto found = classes.find(entry.argument[1]);
        if (found != classes.end()) {
            line += std::string(" ") + found->second;
        }
    }
    if (!entry.text.empty()) {
        line +=
            " " + (entry.number == SYSTEM_CALL_MAILBOX_SEND ? entry.text : text_quote(entry.text));
    }
    line += " = ";
    line += kernel_result_name(entry.result);
    if (entry.injected) {
        line += " (injected)";
    }
    return line;
}

std::string kernel_type::run_result_format(const run_result_type &result) const
{
    static const char *const ends[] = {"idle", "finished", "condition met", "call limit reached"};
    std::string text = std::string("run ended: ") + ends[static_cast<int>(result.end)] + " at " +
                       std::to_string(state->time) + " ms, " + std::to_string(state->calls) +
                       " kernel calls\n";
    for (const blocked_thread_type &blocked : result.blocked) {
        text += "  blocked: process " + std::to_string(blocked.process) + " \"" +
                blocked.process_name + "\" thread " + std::to_string(blocked.thread) + " \"" +
                blocked.thread_name + "\" waiting for " + blocked.waiting_for + "\n";
    }
    return text;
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

std::vector<process_id_type> kernel_type::processes() const
{
    std::vector<process_id_type> list;
    for (auto &[id, process] : state->processes) {
        list.push_back(id);
    }
    return list;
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

thread_id_type kernel_type::current_thread() const
{
    return state->current != nullptr ? state->current->id : 0;
}

kernel_type *kernel_type::current()
{
    return running_kernel;
}

} // namespace hosted
