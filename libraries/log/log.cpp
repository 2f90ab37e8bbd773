// The log client: connects to the "log" service once, then sends each message
// as one fixed-size record in one kernel send, expecting no answer.
#include <cstdarg>
#include <log/log.h>
#include <string/string.h>
#include <system/system_calls.h>

namespace
{

constexpr const char *LOG_SERVICE_NAME = "log";
constexpr u32 LOG_SERVICES_MAX = 10;
constexpr time_type LOG_LOOKUP_TIMEOUT = 5;

constexpr u32 LOG_LOSS_TEXT_SIZE = 64;

// The record lives on the caller's stack. It is offered without waiting: a
// log service that falls behind, or a mailbox someone else has filled, loses
// records rather than holding the thread that logs (a server's dispatcher
// among them). Returns whether the kernel took it.
bool log_record_offer(log_structure_type *log_structure, u32 urgency, const char *message)
{
    ipc_log_print_type record;
    record.urgency = urgency;
    string_copy_max(record.log_class, log_structure->log_class, LOG_TEXT_SIZE);
    string_copy_max(record.message, message, LOG_TEXT_SIZE);

    message_parameter_type parameter =
        ipc_message_parameter_make(IPC_PROTOCOL_LOG, IPC_LOG_PRINT, sizeof record, FALSE, &record);
    return system_call_mailbox_send(log_structure->ipc_structure.output_mailbox_id, &parameter) ==
           ORVEX_RETURN_SUCCESS;
}

// Losses are told before the next record that goes, so that the reader of the
// log sees where they were. When the notice finds no room either, the record
// is not tried: it would find none, and it joins the count.
return_type log_record_send(log_structure_type *log_structure, u32 urgency, const char *message)
{
    u32 lost = __atomic_exchange_n(&log_structure->records_lost, 0, __ATOMIC_RELAXED);
    if (lost != 0) {
        char notice[LOG_LOSS_TEXT_SIZE];
        string_print_bounded(notice, sizeof notice,
                             lost == 1 ? "%u earlier log record was lost."
                                       : "%u earlier log records were lost.",
                             lost);
        if (log_record_offer(log_structure, LOG_URGENCY_WARNING, notice)) {
            lost = 0;
        }
    }
    if (lost == 0 && log_record_offer(log_structure, urgency, message)) {
        return LOG_RETURN_SUCCESS;
    }
    __atomic_fetch_add(&log_structure->records_lost, lost + 1, __ATOMIC_RELAXED);
    return LOG_RETURN_RECORD_LOST;
}

} // namespace

// More log services than there is room for counts as none: which one is meant
// cannot be told.
return_type log_init(log_structure_type *log_structure, const char *log_class, tag_type *tag)
{
    if (log_structure == nullptr) {
        return LOG_RETURN_INVALID_ARGUMENT;
    }
    mailbox_id_type mailbox_id[LOG_SERVICES_MAX];
    u32 services = LOG_SERVICES_MAX;
    if (ipc_service_resolve(LOG_SERVICE_NAME, mailbox_id, &services, LOG_LOOKUP_TIMEOUT, tag) !=
        IPC_RETURN_SUCCESS) {
        return LOG_RETURN_SERVICE_UNAVAILABLE;
    }

    log_structure->ipc_structure.output_mailbox_id = mailbox_id[0];
    if (ipc_service_connection_request(&log_structure->ipc_structure) != IPC_RETURN_SUCCESS) {
        return LOG_RETURN_SERVICE_UNAVAILABLE;
    }
    log_structure->log_class = log_class;
    log_structure->records_lost = 0;
    return LOG_RETURN_SUCCESS;
}

return_type log_print(log_structure_type *log_structure, u32 urgency, const char *message)
{
    if (message == nullptr) {
        return LOG_RETURN_INVALID_ARGUMENT;
    }
    return log_record_send(log_structure, urgency, message);
}

// The text is cut to the area; only its first LOG_TEXT_SIZE bytes are sent in
// any case.
return_type log_print_formatted(log_structure_type *log_structure, u32 urgency,
                                const char *format_string, ...)
{
    if (format_string == nullptr) {
        return LOG_RETURN_INVALID_ARGUMENT;
    }
    char output[LOG_FORMAT_AREA_SIZE];
    va_list arguments;
    va_start(arguments, format_string);
    string_print_bounded_va(output, sizeof output, format_string, arguments);
    va_end(arguments);

    return log_record_send(log_structure, urgency, output);
}
