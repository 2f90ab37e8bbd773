// A trace entry as a line, as strace writes a call: arguments and messages
// decoded, and addresses named by their image, page or stack offset, so that
// the same run prints the same trace. Fields are separated by tabs.
#include "trace_print.h"

#include "exact_image.h"
#include "region.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <string>

namespace hosted
{

namespace
{

struct call_information_type {
    u32 number;
    const char *name;
};

// Built from the system call list, so a call added there gets its name here without another edit;
// the arguments column is dropped.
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

} // namespace

// Never null, so a line can be built for a number that has no row in the table.
const char *kernel_call_name(u32 number)
{
    const call_information_type *row = call_information(number);
    return row != nullptr ? row->name : "UNKNOWN";
}

// Quotes a text so that it stays within one field of one line: a tab inside it becomes \x09 and a
// newline \x0a, and a quote or backslash gets a backslash before it.
std::string text_quote(const std::string &text)
{
    std::string quoted = "\"";
    // Taken as unsigned, since a negative char would be widened with its sign: the byte 0xE9 would
    // print as ffffffe9 instead of e9.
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

// The cases are generated from the return list, so two names there with the same value would not
// compile.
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
// place of the address it was read from, the thread-control class, or a word
// that may say "any".
enum argument_kind_type : u8 { VALUE, ADDRESS, TEXT, CONTROL, ANY };

// What a row leaves out is zero: a null label, and the kind VALUE, which must therefore stay the
// first enumerator.
struct call_shape_type {
    u32 number;
    const char *label[SYSTEM_CALL_ARGUMENTS_MAX]; // before each argument's value; null: none
    argument_kind_type kind[SYSTEM_CALL_ARGUMENTS_MAX];
};

// Only calls whose arguments need a label or a special reading have a row; trace_arguments_text
// prints the arguments of any other as plain values.
constexpr call_shape_type call_shapes[] = {
    {SYSTEM_CALL_COREVIEW_ENTRY_READ, {"record "}, {ADDRESS}},
    {SYSTEM_CALL_MAILBOX_CREATE, {"id at ", "size "}, {ADDRESS, VALUE, ANY, ANY, ANY}},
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

// The kernel-information classes of COREVIEW_ENTRY_READ's record.
const char *const entry_class_names[] = {
    "THREAD_AMOUNT", "THREAD_INFO", "THREAD_INFO_VERBOSE", "PROCESS_AMOUNT", "PROCESS_INFO",
    "UPTIME_INFO",   "MEMORY_INFO", "CPU_AMOUNT",          "CPU_INFO",       "ORVEX_INFO",
    "VIDEO_INFO",    "SELF_INFO",   "PORT_AMOUNT",         "PORT_INFO",      "IRQ_AMOUNT",
    "IRQ_INFO",      "LOG_READ",    "TIME_READ",
};
// The class number is the index into the names, so a class added at the end without its name stops
// the build here.
static_assert(std::size(entry_class_names) == COREVIEW_CLASS_TIME_READ + 1);

// Pages go by their serial, not their address, in the same form that trace_address_text uses, so
// that an allocation can be followed through the trace.
std::string pages_name(u32 serial)
{
    return "pages" + std::to_string(serial);
}

// What a call read from a record it was given, after the record's address:
// the class of an entry read, the room of a lookup, the pages given back.
std::string argument_detail(const trace_entry_type &entry, u32 index)
{
    // Without this flag the detail words were not noted and mean nothing.
    if (!entry.detailed) {
        return "";
    }
    // What the first word means depends on the call: a class, a room or a page serial, as the
    // cases below read it.
    u32 value = entry.detail[0];
    if (entry.number == SYSTEM_CALL_COREVIEW_ENTRY_READ && index == 0) {
        // A class past the table is shown as its number, since the value comes from the program's
        // record and may be anything.
        return " of class " + (value < std::size(entry_class_names)
                                   ? std::string(entry_class_names[value])
                                   : std::to_string(value));
    }
    if (entry.number == SYSTEM_CALL_SERVICE_GET && index == 1) {
        return " with room " + std::to_string(value);
    }
    if (entry.number == SYSTEM_CALL_MEMORY_DEALLOCATE && index == 0) {
        return " holding " + pages_name(value);
    }
    return "";
}

// What the kernel wrote back, as a note after the result; empty for a call
// that wrote nothing.
std::string written_text(const trace_entry_type &entry)
{
    // A call that a fault rule answered wrote nothing back.
    if (!entry.detailed || entry.injected) {
        return "";
    }
    const u32 *detail = entry.detail;
    // Most calls below wrote their results only on success; the cases that also report a failure
    // test for its code themselves.
    bool success = entry.result == ORVEX_RETURN_SUCCESS;
    switch (entry.number) {
    case SYSTEM_CALL_COREVIEW_ENTRY_READ:
        // The first detail word is the class, which argument_detail shows with the argument; the
        // other three are what was written.
        return success ? "wrote process " + std::to_string(detail[1]) + ", cluster " +
                             std::to_string(detail[2]) + ", thread " + std::to_string(detail[3])
                       : "";
    case SYSTEM_CALL_MAILBOX_CREATE:
    case SYSTEM_CALL_SERVICE_CREATE:
        return success ? "wrote mailbox " + std::to_string(detail[0]) : "";
    case SYSTEM_CALL_SERVICE_GET: {
        // A lookup that found more services than it had room for still wrote the count and as many
        // ids as fitted.
        if (!success && entry.result != ORVEX_RETURN_TOO_MANY_SERVICES) {
            return "";
        }
        // The first word is the room, the second the number found. Room 1 with 3 found gives
        // "wrote count 3, mailbox 5", if the id is 5.
        u32 written = std::min(detail[0], detail[1]);
        std::string text = "wrote count " + std::to_string(detail[1]);
        // The two words left of the detail hold two ids at most, so room 4 with 3 found shows two
        // ids and then "...".
        for (u32 index = 0; index < written && index < 2; index++) {
            text += (index == 0 ? written == 1 ? ", mailbox " : ", mailboxes " : " ") +
                    std::to_string(detail[2 + index]);
        }
        return written > 2 ? text + " ..." : text;
    }
    case SYSTEM_CALL_MEMORY_ALLOCATE:
        return success ? "wrote " + pages_name(detail[0]) : "";
    case SYSTEM_CALL_MAILBOX_RECEIVE:
        // The received message itself is shown by message_text; only a receive whose record was
        // too small has a length to report here.
        return entry.result == ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE
                   ? "wrote length " + std::to_string(detail[0])
                   : "";
    case SYSTEM_CALL_THREAD_CREATE:
        // The new thread's id is shown only with this result, the one case in which the call has
        // it as a detail.
        return entry.result == ORVEX_RETURN_THREAD_OLD ? "new thread " + std::to_string(detail[0])
                                                       : "";
    default:
        return "";
    }
}

// Null for an unknown control, which makes trace_arguments_text fall back to the number.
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
    // The cast makes the argument match %llx whatever type u64 is. The longest text, 0x and 16
    // digits with the terminator, takes 19 bytes.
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
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name;
}

// A class by the decoder's name, or by its protocol and number.
std::string class_text(const trace_decoder_type *decoder, u32 protocol, u32 message_class)
{
    // An empty text, from a missing decoder or from one that has no name for the class, selects
    // the numeric form, such as "protocol 3 class 0x1F".
    std::string text = decoder != nullptr ? decoder->class_text(protocol, message_class) : "";
    return !text.empty()
               ? text
               : "protocol " + std::to_string(protocol) + " class " + class_number(message_class);
}

std::string data_dump(const trace_message_type &message)
{
    constexpr u32 SHOWN = 16;
    std::string text;
    char byte[4];
    // Bounded by the bytes kept as well, since a record may hold fewer than the message's length.
    for (u32 index = 0; index < message.kept && index < SHOWN; index++) {
        snprintf(byte, sizeof(byte), "%02x", message.data[index]);
        text += (index == 0 ? "" : " ");
        text += byte;
    }
    // Judged by the full length, not by what was kept: 16 bytes are shown whole, 17 end in "...".
    if (message.length > SHOWN) {
        text += " ...";
    }
    return text;
}

// The fields of a message's record, as the decoder reads them; a bounded
// dump of anything else.
std::string data_decode(const trace_decoder_type *decoder, const trace_message_type &message)
{
    // An empty text makes message_text leave out the data and the comma before it.
    if (message.length == 0) {
        return "";
    }
    std::string fields = decoder != nullptr ? decoder->fields_text(message) : "";
    return !fields.empty() ? fields : "data " + data_dump(message);
}

// Without a decoder a sent message reads "message 7 protocol 3 class 0x1F, 4 bytes, data 01 02 03
// 04".
std::string message_text(const trace_decoder_type *decoder, const trace_message_type &message,
                         u32 number)
{
    std::string text = "message " + std::to_string(message.id) + " " +
                       class_text(decoder, message.protocol, message.message_class) + ", " +
                       std::to_string(message.length) + " bytes";
    // Only a receive names the sender; for a send it is the thread that the line already begins
    // with.
    if (number == SYSTEM_CALL_MAILBOX_RECEIVE) {
        text += ", from " + std::to_string(message.sender_process) + ":" +
                std::to_string(message.sender_thread);
    }
    std::string data = data_decode(decoder, message);
    return data.empty() ? text : text + ", " + data;
}

} // namespace

// Describes a send by its header alone, with no message id or data, for example "[protocol 3 class
// 0x1F, 4 bytes]".
std::string trace_send_text(const trace_decoder_type *decoder, const send_text_type &send)
{
    // Appended piece by piece: GCC 12 at -O3 takes "[" + string for an overflow.
    std::string text = "[";
    text += class_text(decoder, send.protocol, send.message_class);
    text += ", " + std::to_string(send.length) + " bytes]";
    return text;
}

// The first match names the address, from the kernel's own ranges to the host's loaded objects,
// and "heap" is what remains. Except in an exact image, the address itself is not printed, only a
// name and mostly an offset, since the host may place the memory elsewhere in another run.
std::string trace_address_text(const kernel_state_type &kernel, u32 address)
{
    if (address == 0) {
        return "NULL";
    }
    // The high bound is the first address past the range.
    if (address >= EXACT_IMAGE_LOW && address < EXACT_IMAGE_HIGH) {
        return hexadecimal(address); // exact images lie at their link addresses
    }
    u8 *pointer = reinterpret_cast<u8 *>(static_cast<uintptr_t>(address));
    // Measured down from the top, from which a stack grows: with the top at 0x5000, address 0x4FF0
    // is "stack-0x10".
    if (const stack_region_type *region = region_holding(address); region != nullptr) {
        return "stack-" + hexadecimal(static_cast<u64>(region->top - pointer));
    }
    // The offset counts up from the allocation's first byte: 0x7010 in the pages of serial 3 at
    // 0x7000 is "pages3+0x10".
    if (const page_allocation_type *allocation = kernel.pages.holding(address)) {
        u8 *base = static_cast<u8 *>(allocation->address);
        return "pages" + std::to_string(allocation->serial) + "+" +
               hexadecimal(static_cast<u64>(pointer - base));
    }
    Dl_info loaded{};
    // dladdr returns 0 when no loaded object holds the address.
    if (dladdr(pointer, &loaded) != 0 && loaded.dli_fbase != nullptr) {
        std::string name = file_base_name(loaded.dli_fname);
        // An object that is a process's image takes its name from that process's path, not from
        // the file name the loader knows. The first process with this base decides; the table has
        // null places for ids without a process.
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

// Builds the line in the order time, ids, names, call, result, notes. The names are looked up now,
// not taken from the entry, so an entry printed later shows the names its ids have by then, or "?"
// where an id has no record.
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
    // Must come before the call is named: trace_switch sets no number, arguments or result.
    if (entry.event == trace_event_type::SWITCHED) {
        return line + "--- the seed switches threads";
    }
    std::string call = kernel_call_name(entry.number);
    std::string arguments = call + "(" + trace_arguments_text(kernel, entry) + ")";
    // A call that blocked has two lines, as in strace: one ending in "<unfinished ...>" when it
    // blocks and this "resumed" form when it completes.
    line += entry.event == trace_event_type::COMPLETED && entry.blocked
                ? "<... " + arguments + " resumed>"
                : arguments;
    // A blocked call has no result yet, so nothing after this point applies to it.
    if (entry.event == trace_event_type::BLOCKED) {
        return line + " <unfinished ...>";
    }
    line += "\t= ";
    line += kernel_result_name(entry.result);
    if (entry.injected) {
        line += " (injected)";
    }
    std::vector<std::string> notes;
    if (std::string written = written_text(entry); !written.empty()) {
        notes.push_back(written);
    }
    // Message ids count from 1, so 0 says that the entry holds no message. A send then shows its
    // text instead, which the arguments leave out because its row has no TEXT.
    if (entry.message.id != 0) {
        notes.push_back(message_text(kernel.options.trace_decoder, entry.message, entry.number));
    } else if (entry.number == SYSTEM_CALL_MAILBOX_SEND && !entry.text.empty()) {
        notes.push_back(entry.text);
    }
    if (entry.blocked) {
        // A call that blocked at 100 ms and completed at 130 ms reads "waited 30 ms from 100 ms".
        notes.push_back("waited " + std::to_string(entry.time - entry.start_time) + " ms from " +
                        std::to_string(entry.start_time) + " ms");
    }
    for (size_t index = 0; index < notes.size(); index++) {
        // The notes share one tab-separated field: a tab opens it, and semicolons part the notes,
        // so the number of notes does not shift the columns.
        line += (index == 0 ? "\t" : "; ") + notes[index];
    }
    return line;
}

std::string trace_arguments_text(const kernel_state_type &kernel, const trace_entry_type &entry)
{
    const call_shape_type *shape = call_shape(entry.number);
    std::string text;
    // The count comes from the request, so the array's size bounds the loop as well.
    for (u32 index = 0; index < entry.argument_count && index < SYSTEM_CALL_ARGUMENTS_MAX;
         index++) {
        u32 value = entry.argument[index];
        // A call without a row in call_shapes still prints all its arguments, as unlabelled
        // values.
        argument_kind_type kind = shape != nullptr ? shape->kind[index] : VALUE;
        const char *label = shape != nullptr ? shape->label[index] : nullptr;
        text += (index > 0 ? ", " : "");
        text += label != nullptr ? label : "";
        if (kind == TEXT) {
            // An entry holds a single text, so a row can have only one argument of kind TEXT.
            text += text_quote(entry.text);
        } else if (kind == ADDRESS) {
            text += trace_address_text(kernel, value) + argument_detail(entry, index);
        } else if (kind == ANY && value == MAILBOX_ANY) {
            text += "MAILBOX_ANY";
        } else if (kind == CONTROL && control_name(value) != nullptr) {
            text += control_name(value);
        } else {
            // Also reached by ANY and CONTROL arguments whose value has no name. Small values read
            // as decimal: 65535 stays "65535", while 65536 becomes "0x10000".
            text += value < 0x10000 ? std::to_string(value) : hexadecimal(value);
        }
        // The third argument is a time only when the second asks for a sleep; with any other
        // control it stays a bare number.
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL && index == 2 &&
            entry.argument[1] == THREAD_SLEEP) {
            text += " ms";
        }
    }
    return text;
}

std::string kernel_type::run_result_format(const run_result_type &result) const
{
    // Indexed by the value of the run's end, so the texts must keep the enumeration's order, and
    // an end added there needs its text here, or the index would run past the array.
    static const char *const ends[] = {"idle", "finished", "condition met", "call limit reached",
                                       "stopped"};
    std::string text = std::string("run ended: ") + ends[static_cast<int>(result.end)] + " at " +
                       std::to_string(state->time) + " ms, " + std::to_string(state->calls) +
                       " kernel calls\n";
    // Adds a line for each thread left blocked. A deadlock text that is not empty turns "blocked"
    // into "deadlocked" and is itself added at the end, after what the thread waits for.
    for (const blocked_thread_type &blocked : result.blocked) {
        text += std::string(blocked.deadlock.empty() ? "  blocked" : "  deadlocked") +
                ": process " + std::to_string(blocked.process) + " \"" + blocked.process_name +
                "\" thread " + std::to_string(blocked.thread) + " \"" + blocked.thread_name +
                "\" waiting for " + blocked.waiting_for +
                (blocked.deadlock.empty() ? "" : ": " + blocked.deadlock) + "\n";
    }
    return text;
}

} // namespace hosted
