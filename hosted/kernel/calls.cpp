// The table that dispatches every call by number, derived from the one call
// list, and the handlers of the calls on names and the console.
#include "kernel_internal.h"

#include <algorithm>
#include <cstdio>

namespace hosted
{

namespace
{

constexpr size_t NAME_MAX_BYTES = 256;
constexpr size_t PRINT_MAX_BYTES = 4096;

outcome_value_type init(kernel_state_type &, thread_type *, const request_type &, std::string *)
{
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type self_read(kernel_state_type &, thread_type *thread, const request_type &request,
                             std::string *)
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

outcome_value_type process_name_set(kernel_state_type &, thread_type *thread,
                                    const request_type &request, std::string *text)
{
    return name_set(thread, request, true, text);
}

outcome_value_type thread_name_set(kernel_state_type &, thread_type *thread,
                                   const request_type &request, std::string *text)
{
    return name_set(thread, request, false, text);
}

struct handler_choice_type {
    handler_type handler;
    bool known;
};

// The handler of each call in the list; none for a number that is no call.
constexpr handler_choice_type handler_of(u32 number)
{
    switch (number) {
    case SYSTEM_CALL_INIT:
        return {init, true};
    case SYSTEM_CALL_COREVIEW_ENTRY_READ:
        return {self_read, true};
    case SYSTEM_CALL_MAILBOX_CREATE:
        return {mailbox_create, true};
    case SYSTEM_CALL_MAILBOX_DESTROY:
        return {mailbox_destroy, true};
    case SYSTEM_CALL_MAILBOX_SEND:
        return {mailbox_send, true};
    case SYSTEM_CALL_MAILBOX_RECEIVE:
        return {mailbox_receive, true};
    case SYSTEM_CALL_SERVICE_CREATE:
        return {service_create, true};
    case SYSTEM_CALL_SERVICE_GET:
        return {service_get, true};
    case SYSTEM_CALL_MEMORY_ALLOCATE:
        return {memory_allocate, true};
    case SYSTEM_CALL_MEMORY_DEALLOCATE:
        return {memory_deallocate, true};
    case SYSTEM_CALL_DEBUG_PRINT_SIMPLE:
        return {debug_print, true};
    case SYSTEM_CALL_PROCESS_NAME_SET:
        return {process_name_set, true};
    case SYSTEM_CALL_PROCESS_PARENT_UNBLOCK:
        return {process_parent_unblock, true};
    case SYSTEM_CALL_THREAD_CREATE:
        return {thread_create, true};
    case SYSTEM_CALL_THREAD_CONTROL:
        return {thread_control, true};
    case SYSTEM_CALL_THREAD_NAME_SET:
        return {thread_name_set, true};
    default:
        return {nullptr, false};
    }
}

// The list's handlers by call number; a number without one is refused.
struct handler_table_type {
    handler_type handler[SYSTEM_CALL_NUMBER_MAX + 1];
    u32 count; // calls with a handler
};

constexpr handler_table_type handler_table_make()
{
    handler_table_type table{};
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        handler_choice_type choice = handler_of(row.number);
        if (table.handler[row.number] == nullptr && choice.known) {
            table.handler[row.number] = choice.handler;
            table.count++;
        }
    }
    return table;
}

constexpr handler_table_type handler_table = handler_table_make();
static_assert(handler_table.count == SYSTEM_CALL_COUNT,
              "every call in the list has a handler, and no two calls share a number");

} // namespace

outcome_value_type kernel_state_type::call_handle(thread_type *thread, const request_type &request)
{
    std::string *text = &call_text;
    text->clear();
    outcome_value_type outcome;
    bool injected = false;
    s32 injected_result = 0;
    bool first_attempt = !thread->retry;
    thread->retry = false;
    call_message_noted = false;
    call_send.present = false;

    if (request.number == KERNEL_CALL_THREAD_EXIT) {
        return {outcome_type::EXIT, 0};
    }
    bool internal = request.number == KERNEL_CALL_CHILD_WAIT;
    user_call_begin(*this);
    if (internal) {
        outcome = process_child_wait(*this, thread, request, text);
    } else if (first_attempt && !faults.empty() &&
               fault_match(thread, request.number, &injected_result)) {
        injected = true;
        outcome = returning(injected_result);
    } else {
        handler_type handler = request.number < std::size(handler_table.handler)
                                   ? handler_table.handler[request.number]
                                   : nullptr;
        outcome = handler != nullptr ? handler(*this, thread, request, text)
                                     : returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    user_call_end();
    thread->wait_gone = false;
    if (outcome.outcome == outcome_type::WAIT) {
        thread->state = thread_state_type::BLOCKED;
        thread->pending = request;
        thread->retry = true;
        waiters_of(thread->wait_key)->push_back(thread);
        if (!internal && !thread->call_blocked) {
            thread->call_blocked = true;
            thread->call_start_time = time;
            trace_block(thread, request);
        }
        return outcome;
    }
    if (internal) {
        return outcome;
    }
    s32 traced = outcome.result;
    if (outcome.outcome == outcome_type::PAUSE) {
        traced = static_cast<s32>(thread->result);
    }
    trace_add(thread, request, traced, injected);
    return outcome;
}

} // namespace hosted
