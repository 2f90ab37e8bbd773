// The log client: a connection to the "log" service and fixed-size records.
#pragma once

#include <ipc/ipc.h>
#include <orvex/types.h>

enum : u32 {
    LOG_URGENCY_EMERGENCY = 0,
    LOG_URGENCY_ERROR = 1,
    LOG_URGENCY_WARNING = 2,
    LOG_URGENCY_INFORMATIVE = 3,
    LOG_URGENCY_DEBUG = 4,
};

enum : return_type {
    LOG_RETURN_SUCCESS = 0,
    LOG_RETURN_INVALID_ARGUMENT = 1,
    LOG_RETURN_SERVICE_UNAVAILABLE = 2,
    // The kernel refused the record, or the notice of earlier losses that had
    // to go first; the loss is counted and told by a later record.
    LOG_RETURN_RECORD_LOST = 3,
};

constexpr u32 LOG_TEXT_SIZE = 256;
constexpr u32 LOG_FORMAT_AREA_SIZE = 1024;

// One process's connection to the log service. Only the class pointer is
// kept: the string must outlive the structure. records_lost counts the
// records refused since a notice of them last went; any number of threads
// may print through one structure at once.
struct log_structure_type {
    ipc_structure_type ipc_structure;
    const char *log_class;
    u32 records_lost;
};

// The record sent to the log service. Each text is bounded by its field and
// has no terminator when it fills it.
struct ipc_log_print_type {
    char message[LOG_TEXT_SIZE];
    char log_class[LOG_TEXT_SIZE];
    u32 urgency;
};
static_assert(sizeof(ipc_log_print_type) == 516);
static_assert(offsetof(ipc_log_print_type, message) == 0);
static_assert(offsetof(ipc_log_print_type, log_class) == 256);
static_assert(offsetof(ipc_log_print_type, urgency) == 512);

return_type log_init(log_structure_type *log_structure, const char *log_class, tag_type *tag);
// Sends without waiting: a record the log service has no room for is lost, and
// LOG_RETURN_RECORD_LOST says so. The next record that finds room is preceded
// by a warning that tells how many were lost.
return_type log_print(log_structure_type *log_structure, u32 urgency, const char *message);
return_type log_print_formatted(log_structure_type *log_structure, u32 urgency,
                                const char *format_string, ...);
