// What tests that run other programs share: a shell command's output.
#pragma once

#include <array>
#include <cstdio>
#include <string>

// The command's standard output, whole; `status`, where given, receives the
// wait status pclose returns, or -1 where the command could not be started.
inline std::string command_output(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    std::array<char, 4096> buffer;
    size_t count;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    int closed = pclose(pipe);
    if (status != nullptr) {
        *status = closed;
    }
    return output;
}
