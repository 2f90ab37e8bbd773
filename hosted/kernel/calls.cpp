// The calls on threads, processes, pages, names and the console, the table
// that dispatches every call by number, and the fault rules checked first.
#include "kernel_internal.h"

#include <algorithm>
#include <cstdio>
#include <sys/mman.h>

namespace hosted
{

namespace
{

constexpr u32 PAGES_PER_ALLOCATION_MAX = 1u << 16; // 256 MiB
constexpr size_t NAME_MAX_BYTES = 256;
constexpr size_t PRINT_MAX_BYTES = 4096;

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
    void *address = mmap(nullptr, size_t(pages) * KERNEL_PAGE_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    u32 word = static_cast<u32>(reinterpret_cast<uintptr_t>(address));
    if (!user_write(request.argument[0], &word, sizeof(word))) {
        munmap(address, size_t(pages) * KERNEL_PAGE_SIZE);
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
    munmap(found->second.address, size_t(found->second.pages) * KERNEL_PAGE_SIZE);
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
    child->stack.assign(static_cast<u8 *>(thread->context), kernel_region_top());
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

} // namespace hosted
