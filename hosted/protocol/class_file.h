// A file that names the message classes of a developer's own protocols for
// the trace, the timeline and the session (orvex-run --classes): one class a
// line, its number and its name ("0xC80000 BANK_TRANSFER"), `#` starting a
// comment, blank lines allowed.
#pragma once

#include "protocol.h"

#include <string>

namespace hosted
{

// Adds the classes that `text`, the file `path`, names to `*names`; false
// with `*problem` ("PATH: line N: ...") at the first mistake, `*names` as it
// was. A mistake: a line that is not a number and a name, a number that is
// no 32-bit class, a name that is no identifier, a class or name given twice
// (in this file or an earlier one), or a class or name of ours, which keep
// theirs.
bool class_file_parse(const std::string &text, const std::string &path,
                      protocol_class_names_type *names, std::string *problem);

// The same, reading the file.
bool class_file_read(const std::string &path, protocol_class_names_type *names,
                     std::string *problem);

} // namespace hosted
