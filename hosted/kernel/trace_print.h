// A trace entry as a line, as strace writes a call.
#pragma once

#include "state.h"

#include <string>

namespace hosted
{

// An argument that is an address, named so that it reads the same in every
// run; and a call's arguments so rendered.
std::string trace_address_text(const kernel_state_type &kernel, u32 address);
std::string trace_arguments_text(const kernel_state_type &kernel, const trace_entry_type &entry);
// A trace line, as --trace prints it, without its newline.
std::string trace_line(const kernel_state_type &kernel, const trace_entry_type &entry);
// A send's text as an entry holds it, its class as a message's header shows
// it: "[LOG_PRINT 0xC0000, 13 bytes]", "[protocol 100 class
// 0x640000, 13 bytes]" without a decoder.
std::string trace_send_text(const trace_decoder_type *decoder, const send_text_type &send);

} // namespace hosted
