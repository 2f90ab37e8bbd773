// The steps of a systematic exploration. A call's objects are read off its
// number and arguments, which is cheap and errs on the side of more: a send
// to a mailbox touches that mailbox whatever happened to the message, and a
// call that found no mailbox also reads the table, where a creation could
// have put one.
#include "footprint.h"

#include <orvex/records.h>
#include <orvex/system_calls.h>

namespace hosted
{

namespace
{

typedef footprint_kind_type kind;

void object_add(explore_step_type *step, kind what, u32 id, bool write)
{
    step->objects.push_back({what, id, write});
}

void mailbox_add(const kernel_state_type &kernel, explore_step_type *step, u32 mailbox, s32 result)
{
    object_add(step, kind::MAILBOX, mailbox, true);
    if (mailbox < kernel.mailboxes.size()) {
        object_add(step, kind::OWNED, kernel.mailboxes[mailbox].owner, false);
    }
    if (result != ORVEX_RETURN_SUCCESS) {
        object_add(step, kind::MAILBOX_IDS, 0, false);
    }
}

// The end of `thread`, and with the last thread of a process its teardown:
// its mailboxes destroyed, its services withdrawn, its pages freed.
void end_add(const kernel_state_type &kernel, explore_step_type *step, const thread_type *thread)
{
    const process_type *process = thread->process;
    object_add(step, kind::THREAD, thread->id, true);
    object_add(step, kind::PROCESS, process->id, true);
    for (const thread_type *other : process->threads) {
        if (other != thread && other->state != thread_state_type::DEAD) {
            return;
        }
    }
    object_add(step, kind::OWNED, process->id, true);
    object_add(step, kind::MAILBOX_IDS, 0, true);
    object_add(step, kind::PAGES, 0, true);
    for (const service_type &service : kernel.services) {
        const mailbox_type *mailbox = service.mailbox < kernel.mailboxes.size()
                                          ? &kernel.mailboxes[service.mailbox]
                                          : nullptr;
        if (mailbox == nullptr || mailbox->owner == process->id) {
            object_add(step, kind::SERVICES, 0, true);
            return;
        }
    }
}

void objects_add(const kernel_state_type &kernel, explore_step_type *step,
                 const thread_type *thread, const request_type &request, s32 result)
{
    const u32 *argument = request.argument.data();
    u32 process = thread->process->id;
    switch (request.number) {
    case SYSTEM_CALL_MAILBOX_CREATE:
        object_add(step, kind::MAILBOX_IDS, 0, true);
        return;
    case SYSTEM_CALL_MAILBOX_DESTROY:
        object_add(step, kind::MAILBOX, argument[0], true);
        object_add(step, kind::MAILBOX_IDS, 0, true);
        return;
    case SYSTEM_CALL_MAILBOX_SEND:
    case SYSTEM_CALL_MAILBOX_RECEIVE:
        mailbox_add(kernel, step, argument[0], result);
        return;
    case SYSTEM_CALL_SERVICE_CREATE:
        object_add(step, kind::SERVICES, 0, true);
        return;
    case SYSTEM_CALL_SERVICE_GET:
        object_add(step, kind::SERVICES, 0, false);
        return;
    case SYSTEM_CALL_MEMORY_ALLOCATE:
    case SYSTEM_CALL_MEMORY_DEALLOCATE:
        object_add(step, kind::PAGES, 0, true);
        return;
    case SYSTEM_CALL_DEBUG_PRINT_SIMPLE:
        object_add(step, kind::CONSOLE, process, true);
        return;
    case SYSTEM_CALL_PROCESS_NAME_SET:
    case SYSTEM_CALL_PROCESS_PARENT_UNBLOCK:
        object_add(step, kind::PROCESS, process, true);
        return;
    case SYSTEM_CALL_THREAD_CREATE:
        object_add(step, kind::THREAD_IDS, 0, true);
        object_add(step, kind::PROCESS, process, true);
        return;
    case SYSTEM_CALL_THREAD_CONTROL:
        object_add(step, kind::THREAD, argument[0], true);
        if (argument[1] == THREAD_TERMINATE && kernel.thread_find(argument[0]) != nullptr) {
            end_add(kernel, step, kernel.thread_find(argument[0]));
        }
        if (argument[1] == THREAD_SLEEP) {
            object_add(step, kind::CLOCK, 0, true);
        }
        return;
    case KERNEL_CALL_CHILD_WAIT:
        object_add(step, kind::PROCESS, argument[0], false);
        return;
    case KERNEL_CALL_THREAD_EXIT:
        end_add(kernel, step, thread);
        return;
    default: // the calls that touch only their caller
        return;
    }
}

} // namespace

void footprint_call_note(kernel_state_type &kernel, const thread_type *thread,
                         const request_type &request, const outcome_value_type &outcome)
{
    explore_step_type &step = kernel.steps.emplace_back();
    step.process = thread->process->id;
    step.thread = thread->id;
    step.peer = process_is_peer(thread->process);
    step.number = request.number;
    step.scheduling = kernel.step_woke || outcome.outcome != outcome_type::RETURN;
    // Every call reads and writes its own thread, which another may end,
    // suspend or resume.
    object_add(&step, kind::THREAD, thread->id, true);
    objects_add(kernel, &step, thread, request, outcome.result);
}

void footprint_choice_note(kernel_state_type &kernel)
{
    if (kernel.steps.empty()) {
        return;
    }
    explore_step_type &step = kernel.steps.back();
    step.choice_point = true;
    step.choice = kernel.current->choices;
    step.call = kernel.calls;
    const thread_type *self = kernel.current;
    step.self = {self->process->id, self->id, self->process->name, self->name};
    for (size_t place = 0; place < kernel.runnable.size(); place++) {
        const thread_type *thread = kernel.runnable[place];
        step.runnable.push_back(
            {thread->process->id, thread->id, thread->process->name, thread->name});
    }
}

const std::vector<explore_step_type> &kernel_type::steps() const
{
    return state->steps;
}

void kernel_type::steps_clear()
{
    state->steps.clear();
    state->step_woke = false;
}

} // namespace hosted
