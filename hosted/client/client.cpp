// The host-side client: kernel calls made the way a client process makes
// them, with standard containers around them.
#include "client.h"

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace client
{

namespace
{

bool_type blocking(waiting_type waiting)
{
    return waiting == waiting_type::BLOCK ? TRUE : FALSE;
}

} // namespace

return_type message_send(mailbox_id_type mailbox, const message_type &message, waiting_type waiting)
{
    // The kernel only reads what is sent.
    u8 *data = message.data.empty() ? nullptr : const_cast<u8 *>(message.data.data());
    // The record points at the caller's bytes without copying them, so `message` must stay
    // unchanged until the call returns; an empty message goes out with a null pointer and length
    // 0.
    message_parameter_type record =
        ipc_message_parameter_make(message.protocol, message.message_class,
                                   static_cast<u32>(message.data.size()), blocking(waiting), data);
    return system_call_mailbox_send(mailbox, &record);
}

return_type message_receive(mailbox_id_type mailbox, message_type *message, waiting_type waiting,
                            u32 area_size)
{
    std::vector<u8> area(area_size);
    for (;;) {
        // Built afresh on each pass because the kernel writes its results into the record, and
        // growing the area can move its bytes.
        message_parameter_type record = ipc_message_parameter_make(
            IPC_PROTOCOL_NONE, MESSAGE_CLASS_NONE, static_cast<u32>(area.size()), blocking(waiting),
            area.data());
        return_type result = system_call_mailbox_receive(mailbox, &record);
        if (result == ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE) {
            // After this result, record.length holds the size needed rather than a count of bytes
            // received.
            area.resize(record.length);
            continue;
        }
        if (result == ORVEX_RETURN_SUCCESS) {
            // Cuts the area to the bytes received: a 12-byte message in a 4096-byte area leaves
            // 12, so comparing messages sees no padding. On failure `*message` stays untouched.
            area.resize(record.length);
            *message = {record.protocol, record.message_class, std::move(area)};
        }
        return result;
    }
}

std::optional<message_type> message_poll(mailbox_id_type mailbox, const poll_type &poll)
{
    u32 step = poll.step;
    for (u32 waited = 0;;) {
        message_type message;
        return_type result =
            message_receive(mailbox, &message, waiting_type::NO_BLOCK, poll.area_size);
        if (result == ORVEX_RETURN_SUCCESS) {
            return message;
        }
        // Tested after the receive, so a quiet time of 0 still looks once and the last pause is
        // followed by a look.
        if (result != ORVEX_RETURN_MAILBOX_EMPTY || waited >= poll.quiet) {
            return std::nullopt;
        }
        // The subtraction cannot wrap, since waited is below quiet here. With step 10,
        // step_longest 40 and quiet 100, the pauses are 10, 20, 40 and 40, ending at 110;
        // quiet_exact cuts the last to 30. Only the pause advances waited, so it must not be 0.
        u32 pause = poll.quiet_exact ? std::min(step, poll.quiet - waited) : step;
        system_sleep(pause);
        waited += pause;
        step = std::min(2 * step, poll.step_longest);
    }
}

mailbox_id_type service_find(const char *name, time_type tries)
{
    tag_type tag{0, 0};
    mailbox_id_type mailbox = 0;
    u32 count = 1;
    if (ipc_service_resolve(name, &mailbox, &count, tries, &tag) != IPC_RETURN_SUCCESS ||
        count == 0) {
        return 0;
    }
    return mailbox;
}

return_type service_connect(const char *name, ipc_structure_type *connection,
                            mailbox_id_type *service, time_type tries)
{
    *connection = {0, service_find(name, tries)};
    // Stored before the connection request, which may replace output_mailbox_id, and before the
    // check, so a failed lookup leaves 0 here.
    if (service != nullptr) {
        *service = connection->output_mailbox_id;
    }
    if (connection->output_mailbox_id == 0) {
        return IPC_RETURN_SERVICE_UNAVAILABLE;
    }
    return ipc_service_connection_request(connection);
}

std::vector<u8> directory_read_bytes(const std::string &path, u32 start_entry,
                                     bool_type end_reached, u32 entries, u32 size)
{
    file_directory_entry_read_type record{};
    // Copies the terminator too when it fits; a path that fills the field is cut and has none.
    std::memcpy(record.path_name, path.c_str(), std::min(path.size() + 1, sizeof record.path_name));
    record.start_entry = start_entry;
    record.end_reached = end_reached;
    record.entries = entries;
    // At least READ_SIZE bytes, so the whole record fits before the resize cuts it to a smaller
    // `size`.
    std::vector<u8> bytes(std::max(size, READ_SIZE), 0);
    std::memcpy(bytes.data(), &record, READ_SIZE);
    bytes.resize(size);
    return bytes;
}

std::string text_quoted(const char *field, size_t size)
{
    // strnlen stops at `size`, so a field filled without a terminator is not read past its end.
    return hosted::text_quote(std::string(field, strnlen(field, size)));
}

// An entry must match every nonzero field of the filter; matches are copied out in trace order.
std::vector<hosted::trace_entry_type> trace_select(const hosted::kernel_type &kernel,
                                                   const trace_filter_type &filter)
{
    std::vector<hosted::trace_entry_type> found;
    for (const hosted::trace_entry_type &entry : kernel.trace()) {
        if ((filter.process == 0 || entry.process == filter.process) &&
            (filter.thread == 0 || entry.thread == filter.thread) &&
            (filter.number == 0 || entry.number == filter.number)) {
            found.push_back(entry);
        }
    }
    return found;
}

} // namespace client
