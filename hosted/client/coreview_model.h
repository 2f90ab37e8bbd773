// What coreview's connection handler owes a client, request by request: the
// model that the reliability tests and the connection fuzzer check its
// answers against.
#pragma once

#include "client.h"

#include <file/file.h>
#include <ipc/ipc.h>

#include <cstring>
#include <vector>

namespace coreview_model
{

// A request as the client sends it, and an answer as it receives it.
using request_type = client::message_type;
using answer_type = client::message_type;

// A mount and a file-information request are owed nothing, and a directory
// read is owed nothing before a mount. After one, it is owed its own record
// of exactly the fixed size: the bytes sent, zero where none were sent, and
// no entries. Anything else is owed the unsupported code under its own
// protocol and class.
inline std::vector<answer_type> answers_owed(const std::vector<request_type> &requests)
{
    std::vector<answer_type> owed;
    bool mounted = false;
    for (const request_type &request : requests) {
        switch (request.message_class) {
        case IPC_FILE_SYSTEM_MOUNT:
            mounted = true;
            break;
        case IPC_FILE_SYSTEM_FILE_GET_INFO:
            break;
        case IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ:
            if (mounted) {
                std::vector<u8> data = request.data;
                data.resize(sizeof(file_directory_entry_read_type), 0);
                const u32 entries = 0;
                std::memcpy(data.data() + offsetof(file_directory_entry_read_type, entries),
                            &entries, sizeof entries);
                owed.push_back({request.protocol, request.message_class, data});
            }
            break;
        default: {
            std::vector<u8> code(sizeof(return_type));
            const return_type unsupported = IPC_RETURN_FILE_SYSTEM_FUNCTION_UNSUPPORTED;
            std::memcpy(code.data(), &unsupported, sizeof unsupported);
            owed.push_back({request.protocol, request.message_class, code});
            break;
        }
        }
    }
    return owed;
}

} // namespace coreview_model
