// The trace: every kernel call as it completed, kept for tests and tools,
// and its rendering one call a line, as strace does it: arguments and
// messages decoded, a call that blocks shown when it blocks and when it
// resumes, and addresses named by their image, page or stack offset so that
// the same run prints the same trace. Fields are separated by tabs.
#include "trace.h"

#include "exact_image.h"
#include "region.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <new>
#include <sys/mman.h>

namespace hosted
{

namespace
{

struct call_information_type {
    u32 number;
    const char *name;
};

constexpr call_information_type call_table[] = {
#define SYSTEM_CALL_ROW(name, number, arguments) {number, #name},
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

namespace
{

// How each call's arguments read: a value, an address, the call's text in
// place of the address it was read from, or the thread-control class.
enum argument_kind_type : u8 { VALUE, ADDRESS, TEXT, CONTROL };

struct call_shape_type {
    u32 number;
    const char *label[SYSTEM_CALL_ARGUMENTS_MAX]; // before each argument's value; null: none
    argument_kind_type kind[SYSTEM_CALL_ARGUMENTS_MAX];
};

constexpr call_shape_type call_shapes[] = {
    {SYSTEM_CALL_COREVIEW_ENTRY_READ, {"self "}, {ADDRESS}},
    {SYSTEM_CALL_MAILBOX_CREATE, {"id at ", "size "}, {ADDRESS, VALUE, VALUE, VALUE, VALUE}},
    {SYSTEM_CALL_MAILBOX_DESTROY, {"mailbox "}, {VALUE}},
    {SYSTEM_CALL_MAILBOX_SEND, {"mailbox ", "record "}, {VALUE, ADDRESS}},
    {SYSTEM_CALL_MAILBOX_RECEIVE, {"mailbox ", "record "}, {VALUE, ADDRESS}},
    {SYSTEM_CALL_SERVICE_CREATE, {nullptr, "id at ", "tag "}, {TEXT, ADDRESS, ADDRESS}},
    {SYSTEM_CALL_SERVICE_GET, {nullptr, "found ", "tag "}, {TEXT, ADDRESS, ADDRESS}},
    {SYSTEM_CALL_MEMORY_ALLOCATE, {"address at ", "pages "}, {ADDRESS, VALUE, VALUE}},
    {SYSTEM_CALL_MEMORY_DEALLOCATE, {"address at "}, {ADDRESS}},
    {SYSTEM_CALL_DEBUG_PRINT_SIMPLE, {}, {TEXT}},
    {SYSTEM_CALL_PROCESS_NAME_SET, {}, {TEXT}},
    {SYSTEM_CALL_THREAD_CONTROL, {"thread "}, {VALUE, CONTROL, VALUE}},
    {SYSTEM_CALL_THREAD_NAME_SET, {}, {TEXT}},
};

const call_shape_type *call_shape(u32 number)
{
    for (const call_shape_type &shape : call_shapes) {
        if (shape.number == number) {
            return &shape;
        }
    }
    return nullptr;
}

const char *control_name(u32 control)
{
    switch (control) {
    case THREAD_TERMINATE:
        return "terminate";
    case THREAD_SUSPEND:
        return "suspend";
    case THREAD_RESUME:
        return "resume";
    case THREAD_SLEEP:
        return "sleep";
    default:
        return nullptr;
    }
}

std::string hexadecimal(u64 value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A class number as the runner's `raw` takes it.
std::string class_number(u32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

std::string file_base_name(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name;
}

// The classes of the protocols the programs here speak, by name.
const char *const general_class_names[] = {
    "ECHO_REQUEST",       "ECHO_REPLY",       "IDENTIFY_REQUEST",   "IDENTIFY_REPLY",
    "CONNECTION_REQUEST", "CONNECTION_REPLY", "CONNECTION_REFUSED", "CONNECTION_CLOSE",
};
const char *const file_system_class_names[] = {
    "RETURN_VALUE", "FILE_OPEN", "FILE_CLOSE", "FILE_GET_INFO",
    "FILE_SEEK",    "FILE_READ", "FILE_WRITE", "DIRECTORY_ENTRY_READ",
    "ACL_READ",     "ACL_WRITE", "MOUNT",      "UNMOUNT",
};
constexpr u32 PROTOCOL_GENERAL = 1;
constexpr u32 PROTOCOL_FILE_SYSTEM = 10;
constexpr u32 PROTOCOL_LOG = TRACE_PROTOCOL_LOG;
constexpr u32 FILE_SYSTEM_FIRST = PROTOCOL_FILE_SYSTEM << 16;
constexpr u32 FILE_SYSTEM_DIRECTORY_ENTRY_READ = TRACE_CLASS_DIRECTORY_ENTRY_READ;
static_assert(FILE_SYSTEM_DIRECTORY_ENTRY_READ == FILE_SYSTEM_FIRST + 7);

std::string class_name(u32 protocol, u32 message_class)
{
    if (protocol == PROTOCOL_GENERAL && message_class < std::size(general_class_names)) {
        return general_class_names[message_class];
    }
    if (message_class >= FILE_SYSTEM_FIRST &&
        message_class < FILE_SYSTEM_FIRST + std::size(file_system_class_names)) {
        return std::string("FILE_SYSTEM_") +
               file_system_class_names[message_class - FILE_SYSTEM_FIRST] + " " +
               class_number(message_class);
    }
    if (message_class == PROTOCOL_LOG << 16) {
        return "LOG_PRINT " + class_number(message_class);
    }
    return "class " + class_number(message_class);
}

// The text at the start of a message's kept bytes, up to its terminator.
std::string data_text(const trace_message_type &message, u32 offset)
{
    std::string text;
    for (u32 index = offset; index < message.kept && message.data[index] != 0; index++) {
        text += static_cast<char>(message.data[index]);
    }
    return text;
}

std::string data_dump(const trace_message_type &message)
{
    constexpr u32 SHOWN = 16;
    std::string text;
    char byte[4];
    for (u32 index = 0; index < message.kept && index < SHOWN; index++) {
        snprintf(byte, sizeof(byte), "%02x", message.data[index]);
        text += (index == 0 ? "" : " ");
        text += byte;
    }
    if (message.length > SHOWN) {
        text += " ...";
    }
    return text;
}

// The fields of the records of the general, file-system and log classes; a
// bounded dump of anything else.
std::string data_decode(const trace_message_type &message)
{
    if (message.length == 0) {
        return "";
    }
    if (message.protocol == PROTOCOL_GENERAL && message.length <= 16 && message.length % 4 == 0) {
        std::string words = "words";
        for (u32 index = 0; index + 4 <= message.kept; index += 4) {
            u32 word;
            std::memcpy(&word, message.data + index, sizeof(word));
            words += ' ';
            words += std::to_string(word);
        }
        return words;
    }
    if (message.message_class == FILE_SYSTEM_DIRECTORY_ENTRY_READ) {
        return "path " + text_quote(data_text(message, 0));
    }
    if (message.message_class >= FILE_SYSTEM_FIRST &&
        message.message_class < FILE_SYSTEM_FIRST + std::size(file_system_class_names) &&
        message.length == 4) {
        s32 code;
        std::memcpy(&code, message.data, sizeof(code));
        return "code " + std::to_string(code);
    }
    if (message.protocol == PROTOCOL_LOG) {
        return "text " + text_quote(data_text(message, 0));
    }
    return "data " + data_dump(message);
}

std::string message_text(const trace_message_type &message, u32 number)
{
    std::string text = "message " + std::to_string(message.id) + " " +
                       class_name(message.protocol, message.message_class) + ", " +
                       std::to_string(message.length) + " bytes";
    if (number == SYSTEM_CALL_MAILBOX_RECEIVE) {
        text += ", from " + std::to_string(message.sender_process) + ":" +
                std::to_string(message.sender_thread);
    }
    std::string data = data_decode(message);
    return data.empty() ? text : text + ", " + data;
}

void trace_emit(kernel_state_type &kernel, const trace_entry_type &entry)
{
    if (kernel.options.trace_observer) {
        kernel.options.trace_observer(entry);
    }
    if (!kernel.options.trace_print ||
        (kernel.options.trace_filter && !kernel.options.trace_filter(entry))) {
        return;
    }
    FILE *output = kernel.options.trace_output != nullptr ? kernel.options.trace_output : stderr;
    fprintf(output, "%s\n", trace_line(kernel, entry).c_str());
}

void entry_fill(trace_entry_type &entry, u64 time, thread_type *thread, const request_type &request)
{
    entry.time = time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.number = request.number;
    entry.argument_count = request.count;
    static_assert(sizeof(entry.argument) == sizeof(request.argument));
    std::memcpy(entry.argument, request.argument.data(), sizeof(entry.argument));
}

// Only the bytes the message kept: the rest of `data` is never shown. A
// record's message is its call's only with RECORD_MESSAGE.
void message_copy(trace_message_type *to, const trace_message_type &from, bool present)
{
    constexpr size_t HEADER = offsetof(trace_message_type, data);
    if (!present) {
        std::memset(static_cast<void *>(to), 0, HEADER);
        return;
    }
    std::memcpy(static_cast<void *>(to), &from, HEADER);
    std::memcpy(to->data, from.data, from.kept);
}

std::string send_text(const send_text_type &send)
{
    char written[64];
    snprintf(written, sizeof(written), "[protocol %u, class 0x%x, %u bytes]", send.protocol,
             send.message_class, send.length);
    return written;
}

trace_entry_type entry_of(const thread_type &thread, const call_record_type &record)
{
    trace_entry_type entry{};
    entry.sequence = record.sequence;
    entry.time = record.time;
    entry.process = thread.process->id;
    entry.thread = thread.id;
    entry.number = record.number;
    entry.argument_count = record.argument_count;
    std::memcpy(entry.argument, record.argument, sizeof(entry.argument));
    entry.result = record.result;
    entry.injected = (record.flags & RECORD_INJECTED) != 0;
    if (record.flags & RECORD_SEND) {
        entry.text = send_text(record.send);
    } else if (record.flags & RECORD_TEXT) {
        entry.text = record.text;
    }
    entry.blocked = (record.flags & RECORD_BLOCKED) != 0;
    entry.start_time = entry.blocked ? record.start_time : record.time;
    entry.event = trace_event_type::COMPLETED;
    message_copy(&entry.message, record.message, (record.flags & RECORD_MESSAGE) != 0);
    return entry;
}

// The kept trace grows a chunk at a time, each reserved whole, and within a
// chunk by doubling from a small step, the new pages made present by one
// request to the host in place of a fault for each. A short run costs a step.
constexpr size_t KEPT_CALLS_CHUNK = 65536;
constexpr size_t KEPT_BYTES_CHUNK = 4u << 20;
constexpr size_t KEPT_STEP_BYTES = 16u << 10;

// Every chunk but a run's first lies on huge pages: a short run keeps its
// cost of a few small pages.
template <typename item_type>
void chunk_add(std::vector<kept_chunk_type<item_type>> *chunks, size_t size)
{
    kept_chunk_type<item_type> &chunk = chunks->emplace_back();
    chunk.reserve(size);
    if (chunks->size() > 1) {
        madvise(chunk.data(), size * sizeof(item_type), MADV_HUGEPAGE);
    }
}

// Makes `chunk`, of `whole` items in the end, hold at least `count` items.
// A chunk copied by a snapshot has room for its items only: it gets its
// whole room back once it grows.
template <typename item_type>
void chunk_grow(kept_chunk_type<item_type> *chunk, size_t whole, size_t count)
{
    if (count <= chunk->size()) {
        return;
    }
    if (chunk->capacity() < whole) {
        chunk->reserve(whole);
    }
    constexpr size_t STEP = KEPT_STEP_BYTES / sizeof(item_type);
    size_t size =
        std::min(chunk->capacity(), std::max((count + STEP - 1) / STEP * STEP, 2 * chunk->size()));
    uintptr_t page = ORVEX_PAGE_SIZE;
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(chunk->data() + chunk->size()) + page - 1) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(chunk->data() + size) & ~(page - 1);
    if (start < end) {
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
    }
    chunk->resize(size);
}

// Those a record's flags name are the same bits, taken as they are.
enum kept_flag_type : u16 {
    KEPT_INJECTED = RECORD_INJECTED,
    KEPT_BLOCKED = RECORD_BLOCKED, // its start time
    KEPT_MESSAGE = RECORD_MESSAGE, // its message's header and kept bytes
    KEPT_SEND_TEXT = RECORD_SEND,  // a send's text, by its numbers
    KEPT_TEXT = RECORD_TEXT,       // the string argument, by its length and bytes
    KEPT_MESSAGE_AT = 32,          // in place of KEPT_MESSAGE: where the message's send kept it
    KEPT_SEND_SAME = 64,           // in place of KEPT_SEND_TEXT: the numbers of its message
    KEPT_ARGUMENTS_REST = 128,     // the arguments past the record's, one of them not 0
    KEPT_TIME_HIGH = 256,          // the time's high half, not 0
    KEPT_NUMBER = 512,             // the number, past a byte
};
constexpr u16 KEPT_AS_RECORDED =
    KEPT_INJECTED | KEPT_BLOCKED | KEPT_MESSAGE | KEPT_SEND_TEXT | KEPT_TEXT;

constexpr size_t ARGUMENTS_REST = SYSTEM_CALL_ARGUMENTS_MAX - KEPT_ARGUMENTS;

bool arguments_rest(const call_record_type &record)
{
    const u32 *rest = record.argument + KEPT_ARGUMENTS;
    return (rest[0] | rest[1] | rest[2]) != 0;
}
static_assert(ARGUMENTS_REST == 3);

constexpr size_t MESSAGE_HEADER = offsetof(trace_message_type, data);

// The room of a message's kept bytes: a short one takes a fixed
// MESSAGE_SHORT, copied without a call, as its record holds them.
u32 message_room(u32 kept)
{
    return kept > 0 && kept <= MESSAGE_SHORT ? MESSAGE_SHORT : kept;
}

// Room for at most `size` more bytes of one call's extra, and where it
// starts; the caller counts what it wrote as used.
// Room in the chunks, a new one when the last has too little; out of line.
[[gnu::noinline]] void kept_bytes_grow(kept_trace_type &kept, size_t size)
{
    if (kept.bytes.empty() || kept.bytes_used + size > KEPT_BYTES_CHUNK) {
        chunk_add(&kept.bytes, KEPT_BYTES_CHUNK);
        kept.bytes_used = 0;
    }
    kept_chunk_type<u8> &chunk = kept.bytes.back();
    chunk_grow(&chunk, KEPT_BYTES_CHUNK, kept.bytes_used + size);
    kept.bytes_start = chunk.data();
    kept.bytes_room = chunk.size();
    kept.bytes_at = static_cast<u32>((kept.bytes.size() - 1) * KEPT_BYTES_CHUNK);
}

u8 *kept_bytes_room(kept_trace_type &kept, size_t size, u32 *at)
{
    if (kept.bytes_used + size > kept.bytes_room) [[unlikely]] {
        kept_bytes_grow(kept, size);
    }
    *at = kept.bytes_at + static_cast<u32>(kept.bytes_used);
    return kept.bytes_start + kept.bytes_used;
}

const u8 *kept_bytes_at(const kept_trace_type &kept, u64 at)
{
    return kept.bytes[at / KEPT_BYTES_CHUNK].data() + at % KEPT_BYTES_CHUNK;
}

u16 kept_flags(const kernel_state_type &kernel, const call_record_type &record)
{
    const trace_message_type &message = record.message;
    const send_text_type &send = record.send;
    bool noted = (record.flags & RECORD_MESSAGE) != 0;
    bool sent = (record.flags & RECORD_SEND) != 0;
    bool same = noted && sent && send.protocol == message.protocol &&
                send.message_class == message.message_class && send.length == message.length;
    u16 flags =
        (record.flags & KEPT_AS_RECORDED) | (arguments_rest(record) ? KEPT_ARGUMENTS_REST : 0) |
        (record.time >> 32 != 0 ? KEPT_TIME_HIGH : 0) | (record.number > 0xFF ? KEPT_NUMBER : 0);
    if (noted && *kernel.call_message_kept != KEPT_NONE) {
        flags ^= KEPT_MESSAGE | KEPT_MESSAGE_AT;
    }
    if (same) {
        flags ^= KEPT_SEND_TEXT | KEPT_SEND_SAME;
    }
    return flags;
}

// The most a call's extra takes but for its text: a start time, a message's
// header and kept bytes, or where they lie, a send's text, the arguments
// past the record's, the time's high half and the number.
constexpr size_t KEPT_EXTRA_MOST = sizeof(u64) + MESSAGE_HEADER + TRACE_MESSAGE_BYTES +
                                   sizeof(u32) + 3 * sizeof(u32) + ARGUMENTS_REST * sizeof(u32) +
                                   2 * sizeof(u32);

// A call's extra, at `at`, which is `offset` in the kept bytes; returns where
// it ends.
u8 *kept_bytes_put(kernel_state_type &kernel, const call_record_type &record, u16 flags, u8 *at,
                   u32 offset)
{
    const trace_message_type &message = record.message;
    auto put = [&at](const void *from, size_t bytes) {
        std::memcpy(at, from, bytes);
        at += bytes;
    };
    if (flags & KEPT_BLOCKED) {
        put(&record.start_time, sizeof(u64));
    }
    if (flags & KEPT_MESSAGE) {
        *kernel.call_message_kept = offset + (flags & KEPT_BLOCKED ? sizeof(u64) : 0);
        put(&message, MESSAGE_HEADER);
        if (message_room(message.kept) == MESSAGE_SHORT) {
            put(message.data, MESSAGE_SHORT);
        } else {
            put(message.data, message.kept);
        }
    }
    if (flags & KEPT_MESSAGE_AT) {
        u32 message_at = static_cast<u32>(*kernel.call_message_kept);
        put(&message_at, sizeof(message_at));
    }
    if (flags & KEPT_SEND_TEXT) {
        put(&record.send.protocol, sizeof(u32));
        put(&record.send.message_class, sizeof(u32));
        put(&record.send.length, sizeof(u32));
    }
    if (flags & KEPT_TEXT) {
        u32 length = static_cast<u32>(record.text.size());
        put(&length, sizeof(length));
        put(record.text.data(), length);
    }
    if (flags & KEPT_ARGUMENTS_REST) {
        put(record.argument + KEPT_ARGUMENTS, ARGUMENTS_REST * sizeof(u32));
    }
    if (flags & KEPT_TIME_HIGH) {
        u32 high = static_cast<u32>(record.time >> 32);
        put(&high, sizeof(high));
    }
    if (flags & KEPT_NUMBER) {
        put(&record.number, sizeof(u32));
    }
    return at;
}

// Room for the next call, in a new chunk when the last is full.
[[gnu::noinline]] void kept_calls_room(kept_trace_type &kept)
{
    size_t index = kept.count % KEPT_CALLS_CHUNK;
    if (index == 0) {
        chunk_add(&kept.calls, KEPT_CALLS_CHUNK);
    }
    kept_chunk_type<kept_call_type> &chunk = kept.calls.back();
    chunk_grow(&chunk, KEPT_CALLS_CHUNK, index + 1);
    kept.call_next = chunk.data() + index;
    kept.call_end = chunk.data() + chunk.size();
}

void trace_keep(kernel_state_type &kernel, const thread_type &thread,
                const call_record_type &record)
{
    kept_trace_type &kept = kernel.kept;
    if (kept.call_next == kept.call_end) [[unlikely]] {
        kept_calls_room(kept);
    }
    kept_call_type &call = *kept.call_next++;
    call.time = static_cast<u32>(record.time);
    call.extra = 0;
    call.process = thread.process->id;
    call.thread = thread.id;
    call.argument[0] = record.argument[0];
    call.argument[1] = record.argument[1];
    static_assert(KEPT_ARGUMENTS == 2);
    call.result = record.result;
    call.number = static_cast<u8>(record.number);
    call.argument_count = static_cast<u8>(record.argument_count);
    // Kept in locals: the bytes written below may alias the record.
    u16 flags = kept_flags(kernel, record);
    call.flags = flags;
    kept.count++;
    if ((flags & ~KEPT_INJECTED) == 0) {
        return;
    }
    size_t most = KEPT_EXTRA_MOST + (flags & KEPT_TEXT ? sizeof(u32) + record.text.size() : 0);
    u32 extra;
    u8 *start = kept_bytes_room(kept, most, &extra);
    call.extra = extra;
    kept.bytes_used +=
        static_cast<size_t>(kept_bytes_put(kernel, record, flags, start, extra) - start);
}

// The `index`th call kept, as an entry.
trace_entry_type kept_entry(const kept_trace_type &kept, u64 index)
{
    const kept_call_type &call = kept.calls[index / KEPT_CALLS_CHUNK][index % KEPT_CALLS_CHUNK];
    trace_entry_type entry{};
    entry.sequence = index + 1;
    entry.time = call.time;
    entry.process = call.process;
    entry.thread = call.thread;
    entry.number = call.number;
    entry.argument_count = call.argument_count;
    std::memcpy(entry.argument, call.argument, sizeof(call.argument));
    entry.result = call.result;
    entry.injected = (call.flags & KEPT_INJECTED) != 0;
    entry.blocked = (call.flags & KEPT_BLOCKED) != 0;
    entry.event = trace_event_type::COMPLETED;
    if ((call.flags & ~KEPT_INJECTED) == 0) {
        entry.start_time = entry.time;
        return entry;
    }
    const u8 *at = kept_bytes_at(kept, call.extra);
    auto take = [&at](void *to, size_t bytes) {
        std::memcpy(to, at, bytes);
        at += bytes;
    };
    if (call.flags & KEPT_BLOCKED) {
        take(&entry.start_time, sizeof(u64));
    }
    const u8 *message = at;
    if (call.flags & KEPT_MESSAGE_AT) {
        u32 message_at;
        take(&message_at, sizeof(message_at));
        message = kept_bytes_at(kept, message_at);
    }
    if (call.flags & (KEPT_MESSAGE | KEPT_MESSAGE_AT)) {
        std::memcpy(static_cast<void *>(&entry.message), message, MESSAGE_HEADER);
        std::memcpy(entry.message.data, message + MESSAGE_HEADER, entry.message.kept);
    }
    if (call.flags & KEPT_MESSAGE) {
        at += MESSAGE_HEADER + message_room(entry.message.kept);
    }
    send_text_type send{entry.message.protocol, entry.message.message_class, entry.message.length};
    if (call.flags & KEPT_SEND_TEXT) {
        take(&send.protocol, sizeof(u32));
        take(&send.message_class, sizeof(u32));
        take(&send.length, sizeof(u32));
    }
    if (call.flags & (KEPT_SEND_TEXT | KEPT_SEND_SAME)) {
        entry.text = send_text(send);
    }
    if (call.flags & KEPT_TEXT) {
        u32 length;
        take(&length, sizeof(length));
        entry.text.assign(reinterpret_cast<const char *>(at), length);
        at += length;
    }
    if (call.flags & KEPT_ARGUMENTS_REST) {
        take(entry.argument + KEPT_ARGUMENTS, ARGUMENTS_REST * sizeof(u32));
    }
    if (call.flags & KEPT_TIME_HIGH) {
        u32 high;
        take(&high, sizeof(high));
        entry.time |= static_cast<u64>(high) << 32;
    }
    if (call.flags & KEPT_NUMBER) {
        take(&entry.number, sizeof(u32));
    }
    if (!entry.blocked) {
        entry.start_time = entry.time;
    }
    return entry;
}

// Out of the way of a call that is kept and not shown, the common case.
[[gnu::noinline]] void trace_show(kernel_state_type &kernel, const thread_type &thread,
                                  const call_record_type &record)
{
    trace_emit(kernel, entry_of(thread, record));
}

} // namespace

void trace_record_finish(kernel_state_type &kernel, thread_type *thread, call_record_type &record)
{
    if (record.flags & RECORD_SEND) {
        record.send = kernel.call_send;
    }
    // The text changes places with the record's, so that both keep their
    // room from call to call.
    if (record.flags & RECORD_TEXT) {
        record.text.swap(kernel.call_text);
        kernel.call_text.clear();
    }
    if (kernel.trace_shows) {
        trace_show(kernel, *thread, record);
    }
    if (kernel.options.trace_keep) {
        trace_keep(kernel, *thread, record);
    }
}

const std::vector<trace_entry_type> &trace_entries(const kernel_state_type &kernel)
{
    const kept_trace_type &kept = kernel.kept;
    for (u64 index = kept.entries.size(); index < kept.count; index++) {
        kept.entries.push_back(kept_entry(kept, index));
    }
    return kept.entries;
}

void trace_block_show(kernel_state_type &kernel, thread_type *thread, const request_type &request)
{
    trace_entry_type entry{};
    entry_fill(entry, kernel.time, thread, request);
    entry.start_time = kernel.time;
    entry.event = trace_event_type::BLOCKED;
    trace_emit(kernel, entry);
}

void trace_switch(kernel_state_type &kernel, thread_type *thread)
{
    if (!kernel.trace_shows) {
        return;
    }
    trace_entry_type entry{};
    entry.time = entry.start_time = kernel.time;
    entry.process = thread->process->id;
    entry.thread = thread->id;
    entry.event = trace_event_type::SWITCHED;
    trace_emit(kernel, entry);
}

std::vector<trace_entry_type> trace_recent_calls(const kernel_state_type &,
                                                 const thread_type *thread)
{
    std::vector<trace_entry_type> list;
    u64 size = thread->recent.size();
    u64 count = std::min<u64>(thread->recent_count, size);
    for (u64 index = thread->recent_count - count; index < thread->recent_count; index++) {
        list.push_back(entry_of(*thread, thread->recent[index % size]));
    }
    return list;
}

std::string trace_address_text(const kernel_state_type &kernel, u32 address)
{
    if (address == 0) {
        return "NULL";
    }
    if (address >= EXACT_IMAGE_LOW && address < EXACT_IMAGE_HIGH) {
        return hexadecimal(address); // exact images lie at their link addresses
    }
    u8 *pointer = reinterpret_cast<u8 *>(static_cast<uintptr_t>(address));
    if (const stack_region_type *region = region_holding(address); region != nullptr) {
        return "stack-" + hexadecimal(static_cast<u64>(region->top - pointer));
    }
    if (const page_allocation_type *allocation = kernel.pages.holding(address)) {
        u8 *base = static_cast<u8 *>(allocation->address);
        return "pages" + std::to_string(allocation->serial) + "+" +
               hexadecimal(static_cast<u64>(pointer - base));
    }
    Dl_info loaded{};
    if (dladdr(pointer, &loaded) != 0 && loaded.dli_fbase != nullptr) {
        std::string name = file_base_name(loaded.dli_fname);
        for (const process_type *process : kernel.processes) {
            if (process != nullptr && process->image_base == loaded.dli_fbase) {
                name = file_base_name(process->image_path);
                break;
            }
        }
        return name + "+" +
               hexadecimal(static_cast<u64>(pointer - static_cast<u8 *>(loaded.dli_fbase)));
    }
    // The host's heap: where it lies differs from run to run.
    return "heap";
}

std::string trace_line(const kernel_state_type &kernel, const trace_entry_type &entry)
{
    const process_type *process = kernel.process_find(entry.process);
    const thread_type *thread = kernel.thread_find(entry.thread);
    char time[32];
    snprintf(time, sizeof(time), "%8llu ms", static_cast<unsigned long long>(entry.time));
    std::string line = std::string(time) + "\t" + std::to_string(entry.process) + ":" +
                       std::to_string(entry.thread) + "\t" +
                       text_quote(process != nullptr ? process->name : "?") + "/" +
                       text_quote(thread != nullptr ? thread->name : "?") + "\t";
    if (entry.event == trace_event_type::SWITCHED) {
        return line + "--- the seed switches threads";
    }
    std::string call = kernel_call_name(entry.number);
    std::string arguments = call + "(" + trace_arguments_text(kernel, entry) + ")";
    line += entry.event == trace_event_type::COMPLETED && entry.blocked
                ? "<... " + arguments + " resumed>"
                : arguments;
    if (entry.event == trace_event_type::BLOCKED) {
        return line + " <unfinished ...>";
    }
    line += "\t= ";
    line += kernel_result_name(entry.result);
    if (entry.injected) {
        line += " (injected)";
    }
    std::vector<std::string> notes;
    if (entry.message.id != 0) {
        notes.push_back(message_text(entry.message, entry.number));
    } else if (entry.number == SYSTEM_CALL_MAILBOX_SEND && !entry.text.empty()) {
        notes.push_back(entry.text);
    }
    if (entry.blocked) {
        notes.push_back("waited " + std::to_string(entry.time - entry.start_time) + " ms from " +
                        std::to_string(entry.start_time) + " ms");
    }
    for (size_t index = 0; index < notes.size(); index++) {
        line += (index == 0 ? "\t" : "; ") + notes[index];
    }
    return line;
}

std::string trace_arguments_text(const kernel_state_type &kernel, const trace_entry_type &entry)
{
    const call_shape_type *shape = call_shape(entry.number);
    std::string text;
    for (u32 index = 0; index < entry.argument_count && index < SYSTEM_CALL_ARGUMENTS_MAX;
         index++) {
        u32 value = entry.argument[index];
        argument_kind_type kind = shape != nullptr ? shape->kind[index] : VALUE;
        const char *label = shape != nullptr ? shape->label[index] : nullptr;
        text += (index > 0 ? ", " : "");
        text += label != nullptr ? label : "";
        if (kind == TEXT) {
            text += text_quote(entry.text);
        } else if (kind == ADDRESS) {
            text += trace_address_text(kernel, value);
        } else if (kind == CONTROL && control_name(value) != nullptr) {
            text += control_name(value);
        } else {
            text += value < 0x10000 ? std::to_string(value) : hexadecimal(value);
        }
    }
    return text;
}

std::string kernel_type::run_result_format(const run_result_type &result) const
{
    static const char *const ends[] = {"idle", "finished", "condition met", "call limit reached",
                                       "stopped"};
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

} // namespace hosted
