// What the host's tools know of the protocols the programs speak: the names
// of their message classes and the fields of their records, in one place for
// the trace, the runner and its file-system session.
#pragma once

#include <kernel/kernel.h>

#include <orvex/types.h>

#include <map>
#include <string>
#include <vector>

namespace hosted
{

// The classes the host's tools name of their own, each number with its name
// as the trace prints it (the general protocol's, under that protocol).
std::vector<std::pair<u32, std::string>> protocol_classes_ours();

// A class of a developer's own protocol as they named it (orvex-run
// --classes), with the file and line that named it.
struct protocol_class_name_type {
    std::string name;
    std::string file;
    u32 line = 0;
};
using protocol_class_names_type = std::map<u32, protocol_class_name_type>;

// The developer's names, which every text below shows from now on as it
// shows ours; set once, before a run (forked workers keep them). A class of
// ours keeps its own name.
void protocol_class_names_use(protocol_class_names_type names);

// A class by name, with its number beside it (the number orvex-run's `raw`
// takes), but for the general protocol's, whose names stand alone:
// "FILE_SYSTEM_MOUNT 0xA000A", "CONNECTION_REQUEST", "LOG_PRINT 0xC0000",
// a developer's "BANK_TRANSFER 0xC80000"; "class 0x4" for one not known here.
// `prefixed` off leaves out the file system's "FILE_SYSTEM_", as the session
// names the classes of its own protocol.
std::string protocol_class_text(u32 protocol, u32 message_class, bool prefixed = true);

// The fields of a message's record as far as its first `kept` of `length`
// bytes hold them: "words 5", "path \"/\"", "code 0", "text \"...\""; empty
// for a class whose record is not known here.
std::string protocol_fields_text(u32 protocol, u32 message_class, u32 length, const u8 *bytes,
                                 u32 kept);

// Whether a message's fields are text read from its bytes (a log text, a
// path), which a trace keeps whole for its line.
bool protocol_fields_textual(u32 protocol, u32 message_class);

// All three for the kernel's trace lines.
extern const trace_decoder_type protocol_trace_decoder;

} // namespace hosted
