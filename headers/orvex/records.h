// Small records passed with kernel calls, and the classes that go with them.
// Their layout is the kernel's: little-endian 32-bit words, no gaps.
#pragma once

#include <orvex/types.h>

// Identification passed with service calls; this program passes only an
// empty tag.
struct tag_type {
    u32 type;
    u32 length;
    u8 data[];
};
static_assert(sizeof(tag_type) == 8);
static_assert(offsetof(tag_type, type) == 0 && offsetof(tag_type, length) == 4);
static_assert(offsetof(tag_type, data) == 8);

// In: room in mailbox_id. Out: the number of services found.
struct service_parameter_type {
    u32 max_services;
    mailbox_id_type *mailbox_id;
};
static_assert(sizeof(service_parameter_type) == 8);
static_assert(offsetof(service_parameter_type, max_services) == 0);
static_assert(offsetof(service_parameter_type, mailbox_id) == 4);

// Kernel-information classes: the first word of a record read with
// SYSTEM_CALL_COREVIEW_ENTRY_READ.
enum : u32 {
    COREVIEW_CLASS_THREAD_AMOUNT = 0,
    COREVIEW_CLASS_THREAD_INFO = 1,
    COREVIEW_CLASS_THREAD_INFO_VERBOSE = 2,
    COREVIEW_CLASS_PROCESS_AMOUNT = 3,
    COREVIEW_CLASS_PROCESS_INFO = 4,
    COREVIEW_CLASS_UPTIME_INFO = 5,
    COREVIEW_CLASS_MEMORY_INFO = 6,
    COREVIEW_CLASS_CPU_AMOUNT = 7,
    COREVIEW_CLASS_CPU_INFO = 8,
    COREVIEW_CLASS_ORVEX_INFO = 9,
    COREVIEW_CLASS_VIDEO_INFO = 10,
    COREVIEW_CLASS_SELF_INFO = 11,
    COREVIEW_CLASS_PORT_AMOUNT = 12,
    COREVIEW_CLASS_PORT_INFO = 13,
    COREVIEW_CLASS_IRQ_AMOUNT = 14,
    COREVIEW_CLASS_IRQ_INFO = 15,
    COREVIEW_CLASS_LOG_READ = 16,
    COREVIEW_CLASS_TIME_READ = 17,
};

// Who the calling thread is; the kernel fills in the three ids.
struct coreview_self_type {
    u32 coreview_class;
    process_id_type process_id;
    cluster_id_type cluster_id;
    thread_id_type thread_id;
};
static_assert(sizeof(coreview_self_type) == 16);
static_assert(offsetof(coreview_self_type, coreview_class) == 0);
static_assert(offsetof(coreview_self_type, process_id) == 4);
static_assert(offsetof(coreview_self_type, cluster_id) == 8);
static_assert(offsetof(coreview_self_type, thread_id) == 12);

// Classes of SYSTEM_CALL_THREAD_CONTROL.
enum : u32 {
    THREAD_TERMINATE = 0,
    THREAD_SUSPEND = 1,
    THREAD_RESUME = 2,
    THREAD_SLEEP = 3,
    THREAD_PRIORITY_SET = 4,
    THREAD_SHUTDOWN = 4096,
    THREAD_RELOAD_CONFIGURATION = 4097,
    THREAD_RESTART = 4098,
    THREAD_UPDATE_SCREEN = 4099,
    THREAD_EXECUTION_FAULT = 4100,
};

// The message record of every mailbox send and receive. The kernel reads and
// writes it in place.
struct message_parameter_type {
    u32 protocol;      // IPC_PROTOCOL_* of the message.
    u32 message_class; // MESSAGE_CLASS_NONE before a receive; the class after one.
    u32 length;        // Bytes to send; capacity before a receive; bytes received or needed after.
    bool_type block;   // Whether the call may wait.
    void *data;        // Bytes to send, or the area to receive into.
};
static_assert(sizeof(message_parameter_type) == 20);
static_assert(offsetof(message_parameter_type, protocol) == 0);
static_assert(offsetof(message_parameter_type, message_class) == 4);
static_assert(offsetof(message_parameter_type, length) == 8);
static_assert(offsetof(message_parameter_type, block) == 12);
static_assert(offsetof(message_parameter_type, data) == 16);

// The class a record holds before a receive fills it in: no class yet.
constexpr u32 MESSAGE_CLASS_NONE = 0xFFFFFFFF;

// The size of a service's mailbox and of those the IPC library passes with
// SYSTEM_CALL_MAILBOX_CREATE: a mailbox holds at most this many bytes of
// queued messages.
constexpr u32 MAILBOX_SIZE_DEFAULT = 0x100000;
constexpr u32 MAILBOX_ANY = 0xFFFFFFFF;
