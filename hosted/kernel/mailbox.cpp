// Mailboxes and services.
//
// A mailbox is a queue of messages with a size: the bytes that its queued
// messages may take, each message counting its data plus 16 bytes of
// bookkeeping, so that even empty messages fill a mailbox in the end. A
// message larger than the whole size can never be queued and is refused as too
// large. What the host cannot give is refused as out of memory, as a real
// kernel runs out: a size larger than the host's address space could hold
// beside half the heap's reserve, and a message whose room the heap cannot spare.
// Messages are copied at send; only the process that created a mailbox
// may receive from it or destroy it. A service is a name with the mailbox that
// its registration created; lookups list the mailboxes of a name in
// registration order, and destroying a mailbox withdraws its services.
#include "mailbox.h"

#include "deadlock.h"
#include "region.h"
#include "scheduler.h"
#include "trace.h"
#include "user_copy.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace hosted
{

namespace
{

constexpr u64 MESSAGE_OVERHEAD = 16;
constexpr size_t MAILBOXES_MAX = 1u << 20;
// The longest message a buffer of a power of two of bytes holds in a 32-bit
// host's sizes.
constexpr u32 MESSAGE_BUFFERED_MAX = 1u << 31;
// Asking the host for room takes two system calls, so room for messages is
// asked for once this many bytes have been taken without asking, or for a
// larger room at once: the heap's reserve shrinks by no more between asks.
constexpr size_t ROOM_UNASKED_MAX = 4u << 20;

// Room taken from the host's heap for messages since it was last asked.
size_t room_unasked = 0;

// Whether the heap can spare `bytes` for messages and keep half its reserve.
bool message_room_take(size_t bytes)
{
    if (bytes <= ROOM_UNASKED_MAX - room_unasked) {
        room_unasked += bytes;
        return true;
    }
    if (!heap_room_to_grow(bytes)) {
        return false;
    }
    room_unasked = 0;
    return true;
}

// The mailbox that the thread's call names; none when the one it waited on
// was destroyed meanwhile, even if the id names a new one by now.
mailbox_type *mailbox_find(kernel_state_type &kernel, const thread_type *thread, u32 id)
{
    if (thread->wait_gone) {
        return nullptr;
    }
    return kernel.mailbox_at(id);
}

// Writes the id that the next mailbox will have to `address`, for the caller
// to commit with mailbox_new.
bool mailbox_id_write(kernel_state_type &kernel, u32 address, mailbox_id_type *id)
{
    *id = scheduler_id_take(kernel, &kernel.mailbox_ids);
    if (!user_write(address, id, sizeof(*id))) {
        scheduler_id_untake(&kernel.mailbox_ids, *id);
        return false;
    }
    return true;
}

void mailbox_new(kernel_state_type &kernel, mailbox_id_type id, process_id_type owner, u32 capacity)
{
    if (id >= kernel.mailboxes.size()) {
        kernel.mailboxes.resize(std::max<size_t>(id + 1, kernel.mailboxes.size() * 2));
    }
    mailbox_type &mailbox = kernel.mailboxes[id];
    mailbox.exists = true;
    mailbox.id = id;
    mailbox.owner = owner;
    mailbox.capacity = capacity;
    mailbox.used = 0;
    kernel.mailbox_count++;
    process_learn(kernel.process_find(owner), id);
}

// The buffers of messages too long to keep in their slot come in powers of
// two of bytes.
u32 buffer_class(u32 length)
{
    return std::bit_width(length - 1);
}

// Room for `length` bytes in `message`, a slot that holds none: its own
// bytes, or a buffer of the length's class, freed or new; null when the host
// cannot give a new one.
u8 *message_room(kernel_state_type &kernel, message_type &message, u32 length)
{
    if (length <= MESSAGE_INLINE_BYTES) {
        return message.inline_bytes.data();
    }
    if (length > MESSAGE_BUFFERED_MAX) {
        return nullptr;
    }
    u32 size_class = buffer_class(length);
    std::vector<std::vector<u8>> &free = kernel.message_buffers[size_class];
    if (free.empty()) {
        size_t bytes = size_t(1) << size_class;
        if (!message_room_take(bytes)) {
            return nullptr;
        }
        message.buffer = std::vector<u8>(bytes);
    } else {
        message.buffer.swap(free.back());
        free.pop_back();
    }
    return message.buffer.data();
}

// The message leaves its slot: its buffer, if it has one, goes back to the
// free list of its class, and the slot holds none.
void message_room_give_back(kernel_state_type &kernel, message_type &message)
{
    if (!message.buffer.empty()) {
        kernel.message_buffers[std::countr_zero(message.buffer.size())].push_back(
            std::move(message.buffer));
    }
}

} // namespace

outcome_value_type mailbox_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *)
{
    u32 size = request.argument[1];
    if (size == 0) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    // The default size and less are always within what the host gives.
    if (kernel.mailbox_count >= MAILBOXES_MAX ||
        (size > MAILBOX_SIZE_DEFAULT && !heap_room_to_grow(size))) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    mailbox_id_type id;
    if (!mailbox_id_write(kernel, request.argument[0], &id)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    mailbox_new(kernel, id, thread->process->id, size);
    trace_detail_note(kernel, thread, id);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type mailbox_destroy(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *)
{
    mailbox_type *mailbox = mailbox_find(kernel, thread, request.argument[0]);
    if (mailbox == nullptr) {
        return returning(ORVEX_RETURN_MAILBOX_UNAVAILABLE);
    }
    if (mailbox->owner != thread->process->id) {
        return returning(ORVEX_RETURN_ACCESS_DENIED);
    }
    mailbox_remove(kernel, mailbox->id);
    return returning(ORVEX_RETURN_SUCCESS);
}

void mailbox_remove(kernel_state_type &kernel, mailbox_id_type id)
{
    mailbox_type &mailbox = kernel.mailboxes[id];
    mailbox.exists = false;
    kernel.mailbox_count--;
    mailbox.queue.drain([&](message_type &message) { message_room_give_back(kernel, message); });
    std::erase_if(kernel.services,
                  [id](const service_type &service) { return service.mailbox == id; });
    scheduler_id_free(kernel, &kernel.mailbox_ids, id);
    // Whoever waits on it tries again and finds it gone.
    scheduler_wake_gone(kernel, &mailbox.message_waiters, WAIT_MAILBOX_MESSAGE | id);
    scheduler_wake_gone(kernel, &mailbox.room_waiters, WAIT_MAILBOX_ROOM | id);
}

void mailbox_process_end(kernel_state_type &kernel, const process_type *process)
{
    for (mailbox_type &mailbox : kernel.mailboxes) {
        if (mailbox.exists && mailbox.owner == process->id) {
            mailbox_remove(kernel, mailbox.id);
        }
    }
}

outcome_value_type mailbox_send(kernel_state_type &kernel, thread_type *thread,
                                const request_type &request, std::string *)
{
    message_parameter_type record;
    if (!user_read(&record, request.argument[1], sizeof(record))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (kernel.options.trace_keep || kernel.options.trace_print) {
        trace_send_note(kernel, {record.protocol, record.message_class, record.length});
    }
    mailbox_type *mailbox = mailbox_find(kernel, thread, request.argument[0]);
    if (mailbox == nullptr) {
        return returning(ORVEX_RETURN_MAILBOX_UNAVAILABLE);
    }
    if (record.length > mailbox->capacity || mailbox->capacity - record.length < MESSAGE_OVERHEAD) {
        return returning(ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE);
    }
    u32 needed = record.length + MESSAGE_OVERHEAD;
    if (needed > mailbox->capacity - mailbox->used) {
        if (!record.block || scheduler_send_fails(kernel)) {
            return returning(ORVEX_RETURN_MAILBOX_FULL);
        }
        return blocking(thread, WAIT_MAILBOX_ROOM | mailbox->id, &mailbox->room_waiters,
                        "room in mailbox ", mailbox->id);
    }
    size_t slots_bytes = mailbox->queue.push_bytes();
    if (slots_bytes != 0 && !message_room_take(slots_bytes)) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    // Read straight into the slot, which a fault gives back.
    message_type &message = mailbox->queue.push_back();
    u8 *bytes = message_room(kernel, message, record.length);
    if (bytes == nullptr) {
        mailbox->queue.pop_back();
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    u32 data = static_cast<u32>(reinterpret_cast<uintptr_t>(record.data));
    if (!user_read(bytes, data, record.length)) {
        message_room_give_back(kernel, message);
        mailbox->queue.pop_back();
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    mailbox->used += needed;
    if (kernel.options.ids_from_messages) {
        process_learn_message(kernel, kernel.process_find(mailbox->owner), bytes, record.length);
    }
    message.id = kernel.next_message++;
    message.sender_process = thread->process->id;
    message.sender_thread = thread->id;
    message.protocol = record.protocol;
    message.message_class = record.message_class;
    message.length = record.length;
    message.kept_at = KEPT_NONE;
    trace_message_note(kernel, thread, message);
    scheduler_wake(kernel, &mailbox->message_waiters, WAIT_MAILBOX_MESSAGE | mailbox->id);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type mailbox_receive(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *)
{
    message_parameter_type record;
    if (!user_read(&record, request.argument[1], sizeof(record))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    mailbox_type *mailbox = mailbox_find(kernel, thread, request.argument[0]);
    if (mailbox == nullptr) {
        return returning(ORVEX_RETURN_MAILBOX_UNAVAILABLE);
    }
    if (mailbox->owner != thread->process->id) {
        return returning(ORVEX_RETURN_ACCESS_DENIED);
    }
    if (mailbox->queue.empty()) {
        if (!record.block) {
            return returning(ORVEX_RETURN_MAILBOX_EMPTY);
        }
        return blocking(thread, WAIT_MAILBOX_MESSAGE | mailbox->id, &mailbox->message_waiters,
                        "a message in mailbox ", mailbox->id);
    }
    message_type &message = mailbox->queue.front();
    u32 length = message.length;
    if (length > record.length) {
        record.length = length;
        if (!user_write(request.argument[1], &record, sizeof(record))) {
            return returning(ORVEX_RETURN_INVALID_ARGUMENT);
        }
        trace_detail_note(kernel, thread, length);
        return returning(ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE);
    }
    u32 data = static_cast<u32>(reinterpret_cast<uintptr_t>(record.data));
    if (!user_write(data, message.bytes(), length)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    record.protocol = message.protocol;
    record.message_class = message.message_class;
    record.length = length;
    if (!user_write(request.argument[1], &record, sizeof(record))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    mailbox->used -= length + MESSAGE_OVERHEAD;
    trace_message_note(kernel, thread, message);
    message_room_give_back(kernel, message);
    mailbox->queue.pop_front();
    scheduler_wake(kernel, &mailbox->room_waiters, WAIT_MAILBOX_ROOM | mailbox->id);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type service_create(kernel_state_type &kernel, thread_type *thread,
                                  const request_type &request, std::string *text)
{
    if (!user_string(request.argument[0], SERVICE_NAME_MAX_BYTES, text) || text->empty()) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (kernel.mailbox_count >= MAILBOXES_MAX) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    mailbox_id_type id;
    if (!mailbox_id_write(kernel, request.argument[1], &id)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    mailbox_new(kernel, id, thread->process->id, MAILBOX_SIZE_DEFAULT);
    kernel.services.push_back({*text, id});
    trace_detail_note(kernel, thread, id);
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type service_get(kernel_state_type &kernel, thread_type *thread,
                               const request_type &request, std::string *text)
{
    if (!user_string(request.argument[0], SERVICE_NAME_MAX_BYTES, text)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    service_parameter_type parameter;
    if (!user_read(&parameter, request.argument[1], sizeof(parameter))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    std::vector<mailbox_id_type> found;
    for (const service_type &service : kernel.services) {
        if (service.name == *text && kernel.mailbox_at(service.mailbox) != nullptr) {
            found.push_back(service.mailbox);
        }
    }
    u32 room = parameter.max_services;
    u32 count = static_cast<u32>(found.size());
    trace_detail_note(kernel, thread, room, count, count > 0 ? found[0] : 0,
                      count > 1 ? found[1] : 0);
    if (found.empty()) {
        return returning(ORVEX_RETURN_PROTOCOL_UNAVAILABLE);
    }
    u32 written = std::min<u32>(room, static_cast<u32>(found.size()));
    u32 array = static_cast<u32>(reinterpret_cast<uintptr_t>(parameter.mailbox_id));
    if (!user_write(array, found.data(), written * sizeof(mailbox_id_type))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    for (u32 index = 0; index < written; index++) {
        process_learn(thread->process, found[index]);
    }
    parameter.max_services = static_cast<u32>(found.size());
    if (!user_write(request.argument[1], &parameter, sizeof(parameter))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    return returning(found.size() > room ? ORVEX_RETURN_TOO_MANY_SERVICES : ORVEX_RETURN_SUCCESS);
}

} // namespace hosted
