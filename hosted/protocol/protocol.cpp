// Names and records of the general, file-system and log protocols, and the
// names a developer gave the classes of theirs.
#include "protocol.h"

#include <ipc/ipc.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace hosted
{

namespace
{

// Indexed directly by class number, so the order is that of the numbers, starting with
// ECHO_REQUEST at 0.
const char *const general_class_names[] = {
    "ECHO_REQUEST",       "ECHO_REPLY",       "IDENTIFY_REQUEST",   "IDENTIFY_REPLY",
    "CONNECTION_REQUEST", "CONNECTION_REPLY", "CONNECTION_REFUSED", "CONNECTION_CLOSE",
};
// Catches a missing or extra name at compile time, but not two names in the wrong order.
static_assert(std::size(general_class_names) == IPC_GENERAL_CONNECTION_CLOSE + 1);
// Indexed by the offset from IPC_FILE_SYSTEM_RETURN_VALUE and kept without the "FILE_SYSTEM_"
// prefix, which callers add when they want it.
const char *const file_system_class_names[] = {
    "RETURN_VALUE", "FILE_OPEN", "FILE_CLOSE", "FILE_GET_INFO",
    "FILE_SEEK",    "FILE_READ", "FILE_WRITE", "DIRECTORY_ENTRY_READ",
    "ACL_READ",     "ACL_WRITE", "MOUNT",      "UNMOUNT",
};
static_assert(std::size(file_system_class_names) ==
              IPC_FILE_SYSTEM_UNMOUNT - IPC_FILE_SYSTEM_RETURN_VALUE + 1);

// Set once before a run and only read after, so that the kernel's decoder,
// plain functions, can read it.
protocol_class_names_type &class_names()
{
    // Created on the first call. Returning a reference lets the same function serve the setter and
    // the lookups.
    static protocol_class_names_type names;
    return names;
}

// Both ends are included. Passing this check is what keeps an index into file_system_class_names
// within the table.
bool file_system_class(u32 message_class)
{
    return message_class >= IPC_FILE_SYSTEM_RETURN_VALUE &&
           message_class <= IPC_FILE_SYSTEM_UNMOUNT;
}

// A class number as the runner's `raw` takes it.
std::string class_number(u32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// The text at the start of the bytes, up to its terminator.
std::string bytes_string(const u8 *bytes, u32 kept)
{
    std::string text;
    // Stops at `kept` as well, so a text cut off before its terminator is not read past the bytes
    // held.
    for (u32 index = 0; index < kept && bytes[index] != 0; index++) {
        text += static_cast<char>(bytes[index]);
    }
    return text;
}

// A default argument is not part of a function's type, so this two-argument wrapper fixes
// `prefixed` at true for the decoder table.
std::string trace_class_text(u32 protocol, u32 message_class)
{
    return protocol_class_text(protocol, message_class);
}

std::string trace_fields_text(const trace_message_type &message)
{
    return protocol_fields_text(message.protocol, message.message_class, message.length,
                                message.data, message.kept);
}

} // namespace

// Builds a new list on each call. class_problem checks a developer's numbers and names against it,
// so a class added here becomes reserved.
std::vector<std::pair<u32, std::string>> protocol_classes_ours()
{
    std::vector<std::pair<u32, std::string>> classes;
    for (u32 message_class = 0; message_class < std::size(general_class_names); message_class++) {
        classes.emplace_back(message_class, general_class_names[message_class]);
    }
    for (u32 message_class = IPC_FILE_SYSTEM_RETURN_VALUE; message_class <= IPC_FILE_SYSTEM_UNMOUNT;
         message_class++) {
        classes.emplace_back(
            message_class,
            std::string("FILE_SYSTEM_") +
                file_system_class_names[message_class - IPC_FILE_SYSTEM_RETURN_VALUE]);
    }
    classes.emplace_back(IPC_LOG_PRINT, "LOG_PRINT");
    return classes;
}

// Replaces the whole map instead of merging into it, so names from several files must be gathered
// before the call.
void protocol_class_names_use(protocol_class_names_type names)
{
    class_names() = std::move(names);
}

std::string protocol_class_text(u32 protocol, u32 message_class, bool prefixed)
{
    // The protocol is checked because these small numbers mean something only there: class 4 is
    // CONNECTION_REQUEST under the general protocol, but "class 0x4" under another.
    if (protocol == IPC_PROTOCOL_GENERAL && message_class < std::size(general_class_names)) {
        return general_class_names[message_class];
    }
    if (file_system_class(message_class)) {
        // For MOUNT, 0xA000A, the offset from the first file-system class is 10, which picks the
        // eleventh name.
        return std::string(prefixed ? "FILE_SYSTEM_" : "") +
               file_system_class_names[message_class - IPC_FILE_SYSTEM_RETURN_VALUE] + " " +
               class_number(message_class);
    }
    if (message_class == IPC_LOG_PRINT) {
        return "LOG_PRINT " + class_number(message_class);
    }
    // Looked up after our own classes, so ours win. find is used since operator[] would insert an
    // entry for an unknown class.
    if (auto named = class_names().find(message_class); named != class_names().end()) {
        return named->second.name + " " + class_number(message_class);
    }
    return "class " + class_number(message_class);
}

std::string protocol_fields_text(u32 protocol, u32 message_class, u32 length, const u8 *bytes,
                                 u32 kept)
{
    // At most four words are shown. An empty record gives just "words", and other lengths fall
    // through to the tests below.
    if (protocol == IPC_PROTOCOL_GENERAL && length <= 16 && length % 4 == 0) {
        std::string words = "words";
        // Only words held completely are printed: with 6 bytes kept of 8, the second is dropped.
        for (u32 index = 0; index + 4 <= kept; index += 4) {
            u32 word;
            // memcpy avoids reading a u32 through a pointer that may not be aligned for it.
            std::memcpy(&word, bytes + index, sizeof(word));
            words += ' ';
            words += std::to_string(word);
        }
        return words;
    }
    // Tested before the four-byte case, which would otherwise print a path record of that length
    // as a code.
    if (message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ) {
        return "path " + text_quote(bytes_string(bytes, kept));
    }
    if (file_system_class(message_class) && length == 4) {
        // Signed, so that a negative code prints with its minus.
        s32 code;
        std::memcpy(&code, bytes, sizeof(code));
        return "code " + std::to_string(code);
    }
    if (protocol == IPC_PROTOCOL_LOG) {
        return "text " + text_quote(bytes_string(bytes, kept));
    }
    return "";
}

// These are the cases that protocol_fields_text prints as quoted text, so the two functions have
// to change together.
bool protocol_fields_textual(u32 protocol, u32 message_class)
{
    return protocol == IPC_PROTOCOL_LOG || message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ;
}

const trace_decoder_type protocol_trace_decoder = {trace_class_text, trace_fields_text,
                                                   protocol_fields_textual};

} // namespace hosted
