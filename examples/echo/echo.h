// What the echo server and its client agree on: the service's name, the
// protocol of their messages and the most bytes a text may have.
#pragma once

#include <orvex/types.h>

constexpr const char *ECHO_SERVICE_NAME = "echo";
constexpr u32 ECHO_PROTOCOL = 100;
// A text to send back, and the text sent back.
constexpr u32 ECHO_TEXT = ECHO_PROTOCOL << 16;
constexpr u32 ECHO_TEXT_SIZE = 256;
