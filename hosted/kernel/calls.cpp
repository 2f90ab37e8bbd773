// The table that dispatches every call by number, derived from the one call
// list, and the handlers of the calls on names and the console.
#include "calls.h"

#include "debug_stop.h"
#include "far_call.h"
#include "fault_rules.h"
#include "footprint.h"
#include "mailbox.h"
#include "pages.h"
#include "process.h"
#include "region.h"
#include "run.h"
#include "trace.h"
#include "user_copy.h"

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

outcome_value_type self_read(kernel_state_type &kernel, thread_type *thread,
                             const request_type &request, std::string *)
{
    coreview_self_type self;
    if (!user_read(&self, request.argument[0], sizeof(self))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (self.coreview_class != COREVIEW_CLASS_SELF_INFO) {
        trace_detail_note(kernel, thread, self.coreview_class);
        return returning(ORVEX_RETURN_NOT_IMPLEMENTED);
    }
    self.process_id = thread->process->id;
    self.cluster_id = 0;
    self.thread_id = thread->id;
    trace_detail_note(kernel, thread, self.coreview_class, self.process_id, self.cluster_id,
                      self.thread_id);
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
    if (orvex_debug.failure_stop != 0) [[unlikely]] {
        debug_console_line(*thread, *text);
    }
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
static_assert(KERNEL_CALL_THREAD_EXIT >= std::size(handler_table.handler) &&
                  KERNEL_CALL_CHILD_WAIT >= std::size(handler_table.handler),
              "the kernel's own calls lie past the list's");

// A call that blocked, out of the way: it is carried out again once woken,
// and a call of the list's is shown as begun the first time it blocks.
[[gnu::noinline]] void call_block(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, bool internal)
{
    thread->state = thread_state_type::BLOCKED;
    thread->pending = request;
    thread->retry = true;
    if (!internal && !thread->call_blocked) {
        thread->call_blocked = true;
        thread->call_start_time = kernel.time;
        trace_block(kernel, thread, request);
    }
}

// A call that a fault rule answers is not carried out, yet its line shows
// what the program passed, read as its handler would have read it: its
// text, a lookup's room, an entry's class, the message a send would send.
[[gnu::noinline]] void injected_arguments_read(kernel_state_type &kernel, thread_type *thread,
                                               const request_type &request)
{
    u32 address = request.argument[0];
    switch (request.number) {
    case SYSTEM_CALL_SERVICE_CREATE:
        user_string(address, SERVICE_NAME_MAX_BYTES, &kernel.call_text);
        return;
    case SYSTEM_CALL_SERVICE_GET: {
        service_parameter_type parameter;
        if (user_string(address, SERVICE_NAME_MAX_BYTES, &kernel.call_text) &&
            user_read(&parameter, request.argument[1], sizeof(parameter))) {
            trace_detail_note(kernel, thread, parameter.max_services);
        }
        return;
    }
    case SYSTEM_CALL_PROCESS_NAME_SET:
    case SYSTEM_CALL_THREAD_NAME_SET:
        user_string(address, NAME_MAX_BYTES, &kernel.call_text);
        return;
    case SYSTEM_CALL_DEBUG_PRINT_SIMPLE:
        user_string(address, PRINT_MAX_BYTES, &kernel.call_text);
        return;
    case SYSTEM_CALL_COREVIEW_ENTRY_READ: {
        coreview_self_type self;
        if (user_read(&self, address, sizeof(self))) {
            trace_detail_note(kernel, thread, self.coreview_class);
        }
        return;
    }
    case SYSTEM_CALL_MAILBOX_SEND: {
        message_parameter_type record;
        if ((kernel.options.trace_keep || kernel.options.trace_print) &&
            user_read(&record, request.argument[1], sizeof(record))) {
            trace_send_note(kernel, {record.protocol, record.message_class, record.length});
        }
        return;
    }
    default:
        return;
    }
}

// The call's outcome by a fault rule or by its handler (null: a number that
// is no call, refused).
[[gnu::always_inline]] inline outcome_value_type
call_carry_out(kernel_state_type &kernel, thread_type *thread, const request_type &request,
               handler_type handler, bool first_attempt, u8 *flags)
{
    s32 injected_result = 0;
    if (first_attempt && !kernel.faults.empty() &&
        fault_rules_match(kernel, thread, request.number, &injected_result)) [[unlikely]] {
        *flags = RECORD_INJECTED;
        injected_arguments_read(kernel, thread, request);
        return returning(injected_result);
    }
    return handler != nullptr ? handler(kernel, thread, request, &kernel.call_text)
                              : returning(ORVEX_RETURN_INVALID_ARGUMENT);
}

// A call that is carried out again after it blocked is not its first
// attempt, which a fault rule counts alone.
[[gnu::always_inline]] inline outcome_value_type call_handle_inline(kernel_state_type &kernel,
                                                                    thread_type *thread,
                                                                    const request_type &request,
                                                                    bool first_attempt)
{
    trace_call_begin(kernel);
    if (kernel.options.steps_note) [[unlikely]] {
        kernel.step_woke = false;
    }
    // The kernel's own calls lie past every call in the list.
    u32 number = request.number;
    handler_type handler = nullptr;
    bool internal = false;
    if (number < std::size(handler_table.handler)) [[likely]] {
        handler = handler_table.handler[number];
    } else if (number == KERNEL_CALL_THREAD_EXIT) {
        if (kernel.options.steps_note) [[unlikely]] {
            footprint_call_note(kernel, thread, request, {outcome_type::EXIT, 0});
        }
        return {outcome_type::EXIT, 0};
    } else {
        internal = number == KERNEL_CALL_CHILD_WAIT;
    }
    u8 flags = 0;
    user_call_begin(kernel, thread);
    outcome_value_type outcome =
        internal ? process_child_wait(kernel, thread, request, &kernel.call_text)
                 : call_carry_out(kernel, thread, request, handler, first_attempt, &flags);
    user_call_end();
    thread->wait_gone = false;
    if (kernel.options.steps_note) [[unlikely]] {
        footprint_call_note(kernel, thread, request, outcome);
    }
    // The ends its completion does not trace: one that blocks, and the
    // kernel's own calls.
    if (outcome.outcome == outcome_type::WAIT || internal) [[unlikely]] {
        kernel.call_text.clear();
        if (outcome.outcome == outcome_type::WAIT) {
            call_block(kernel, thread, request, internal);
        }
        return outcome;
    }
    s32 traced = outcome.result;
    if (outcome.outcome == outcome_type::PAUSE) {
        // A sleep completes once its thread is woken (thread_sleep).
        if (thread->state == thread_state_type::SLEEPING) {
            return outcome;
        }
        traced = static_cast<s32>(thread->result);
    }
    trace_add(kernel, thread, request, traced, flags);
    return outcome;
}

} // namespace

namespace
{

// A yield as call_handle_inline completes it, out of the way of the calls
// that return.
[[gnu::noinline]] u32 call_yield_made(kernel_state_type &kernel, thread_type *thread,
                                      const request_type &request)
{
    trace_call_begin(kernel);
    thread->wait_gone = false;
    trace_add(kernel, thread, request, ORVEX_RETURN_SUCCESS, 0);
    return call_yield(thread, ORVEX_RETURN_SUCCESS);
}

} // namespace

outcome_value_type call_handle(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request)
{
    bool first_attempt = !thread->retry;
    thread->retry = false;
    return call_handle_inline(kernel, thread, request, first_attempt);
}

namespace
{

[[gnu::always_inline]] inline u32 gate_carry_out(u32 number, const u32 *words, u32 count,
                                                 uintptr_t stack)
{
    // Cleared word by word, a cleared whole being a string store, slow at
    // this size; then the words given, from the last down.
    call_type call;
    request_type &request = call.request;
    request.number = number;
    request.count = std::min<u32>(count, SYSTEM_CALL_ARGUMENTS_MAX);
    static_assert(SYSTEM_CALL_ARGUMENTS_MAX == 5);
    std::array<u32, SYSTEM_CALL_ARGUMENTS_MAX> &argument = request.argument;
    argument = {};
    switch (request.count) {
    case 5:
        argument[4] = words[4];
        [[fallthrough]];
    case 4:
        argument[3] = words[3];
        [[fallthrough]];
    case 3:
        argument[2] = words[2];
        [[fallthrough]];
    case 2:
        argument[1] = words[1];
        [[fallthrough]];
    case 1:
        argument[0] = words[0];
        break;
    default:
        break;
    }
    // Carried out on the caller's stack: one that returns lets the caller go
    // on with no switch. Creation copies the creator's stack as it was when
    // it entered the kernel, so it is made from the run loop's side.
    kernel_state_type *kernel = running_state;
    if (kernel == nullptr || !kernel->burst || number == SYSTEM_CALL_THREAD_CREATE ||
        call_limit_reached(*kernel)) [[unlikely]] {
        if (kernel != nullptr && kernel->current != nullptr) {
            kernel->current->call_stack = stack;
        }
        call.handled = false;
        call.outcome = {};
        call.step = call_step_type::GO_ON;
        return call_make(&call);
    }
    // A thread that runs its own code has no call to carry out again: one
    // that blocked or was left undone is carried out by the run loop first.
    thread_type *thread = kernel->current;
    thread->call_stack = stack;
    // A yield, the most common call of all that switch, touches no memory
    // and asks nothing more than this: the running thread's id names it.
    // With a fault rule or a step to note, it goes the general way, where
    // its handler answers the same.
    if (number == SYSTEM_CALL_THREAD_CONTROL && request.argument[1] == THREAD_SLEEP &&
        request.argument[2] == 0 && request.argument[0] == thread->id && kernel->faults.empty() &&
        !kernel->options.steps_note) [[unlikely]] {
        return call_yield_made(*kernel, thread, request);
    }
    outcome_value_type outcome = call_handle_inline(*kernel, thread, request, true);
    call_step_type step = call_step_type::GO_ON;
    if (outcome.outcome == outcome_type::RETURN) [[likely]] {
        step = call_step(*kernel);
        if (step == call_step_type::GO_ON) [[likely]] {
            thread->result = static_cast<u32>(outcome.result);
            return thread->result;
        }
    } else if (outcome.outcome == outcome_type::YIELD) {
        return call_yield(thread, outcome.result);
    } else if (outcome.outcome != outcome_type::EXIT) {
        return call_pass(thread, outcome);
    }
    call.handled = true;
    call.outcome = outcome;
    call.step = step;
    return call_make(&call);
}

} // namespace

// A program may call with the alignment-check flag set; the kernel runs
// without it, and the program gets it back with the result.
bool kernel_code_running = false;

u32 kernel_gate_entry(u32 number, const u32 *words, u32 count)
{
    u32 flags = host_flags_clear();
    // The caller's stack pointer once the call returns lies past the return
    // address and the three arguments, which are this function's own.
    uintptr_t stack = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(void *) +
                      3 * sizeof(u32);
    kernel_code_running = true;
    u32 result = gate_carry_out(number, words, count, stack);
    kernel_code_running = false;
    host_flags_give_back(flags);
    return result;
}

u32 kernel_gate_entry_at(u32 number, const u32 *words, u32 count, uintptr_t stack)
{
    u32 flags = host_flags_clear();
    kernel_code_running = true;
    u32 result = gate_carry_out(number, words, count, stack);
    kernel_code_running = false;
    host_flags_give_back(flags);
    return result;
}

} // namespace hosted
