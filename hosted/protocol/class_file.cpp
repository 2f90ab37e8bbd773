// Reading a file of class names strictly: a name shows in every trace line
// and timeline arrow of its class, so a mistake is named before anything runs.
#include "class_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace hosted
{

namespace
{

// Formats like the helper of the same name in protocol.cpp, so a problem shows a number as the
// trace does. The longest result, "0xFFFFFFFF", is ten characters and its terminator, which fits
// the buffer.
std::string class_number(u32 value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// The words of a line before its comment.
std::vector<std::string> line_words(const std::string &line)
{
    // Without a '#', find gives npos and substr takes the whole line. A '#' needs no space before
    // it: "5 A#b" gives the words "5" and "A".
    std::istringstream stream(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// A decimal or 0x-prefixed hexadecimal 32-bit number, and nothing else.
bool class_parse(const std::string &word, u32 *value)
{
    // A bare "0x" is too short to count as hexadecimal, so it is parsed as decimal and fails at
    // the 'x'.
    bool hexadecimal = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const char *begin = word.c_str() + (hexadecimal ? 2 : 0);
    const char *end = word.c_str() + word.size();
    // from_chars takes no "0x" prefix itself, hence the skip above. It also refuses leading spaces
    // and signs, and reports a number beyond 32 bits as an error.
    std::from_chars_result parsed = std::from_chars(begin, end, *value, hexadecimal ? 16 : 10);
    // The check against `end` refuses trailing characters, as in "12ab", where parsing stops after
    // 12.
    return begin != end && parsed.ec == std::errc() && parsed.ptr == end;
}

// An empty word fails too, since its word[0] is the terminator, which is no letter.
bool identifier(const std::string &word)
{
    auto letter = [](char c) {
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (!letter(word[0])) {
        return false;
    }
    for (char c : word) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

std::string place(const protocol_class_name_type &named)
{
    return named.file + " line " + std::to_string(named.line);
}

// What is wrong with naming `message_class` `name` beside `names`; empty
// when nothing is.
std::string class_problem(u32 message_class, const std::string &name,
                          const protocol_class_names_type &names)
{
    // Our names are compared whole, file-system prefix included: "FILE_SYSTEM_MOUNT" is refused,
    // while plain "MOUNT" is not a clash.
    for (const auto &[ours, our_name] : protocol_classes_ours()) {
        if (ours == message_class) {
            return class_number(message_class) + " is " + our_name +
                   ", a class of ours, which keeps its name";
        }
        if (our_name == name) {
            return name + " is the name of our class " + class_number(ours);
        }
    }
    if (auto named = names.find(message_class); named != names.end()) {
        return class_number(message_class) + " is named " + named->second.name + " already, at " +
               place(named->second);
    }
    // The map is keyed by number, so finding a name that is already taken needs a scan. Case
    // counts in the comparison.
    for (const auto &[other, named] : names) {
        if (named.name == name) {
            return name + " names " + class_number(other) + " already, at " + place(named);
        }
    }
    return "";
}

// One line's class into `names`; false with `*problem` said.
bool line_parse(const std::string &line, const protocol_class_name_type &where,
                protocol_class_names_type *names, std::string *problem)
{
    std::vector<std::string> words = line_words(line);
    // A blank or comment-only line succeeds without touching `*names` or `*problem`.
    if (words.empty()) {
        return true;
    }
    u32 message_class = 0;
    // The count is checked first because the later branches index both words. class_problem comes
    // last, as it needs a parsed number.
    if (words.size() != 2) {
        *problem = "a line names one class, its number and its name (\"0xC80000 "
                   "BANK_TRANSFER\"), not \"" +
                   line + "\"";
    } else if (!class_parse(words[0], &message_class)) {
        *problem =
            "\"" + words[0] + "\" is no class number (decimal or 0x-prefixed hexadecimal, 32 bits)";
    } else if (!identifier(words[1])) {
        *problem =
            "\"" + words[1] + "\" is no name (letters, digits and _, not starting with a digit)";
    } else {
        *problem = class_problem(message_class, words[1], *names);
    }
    if (!problem->empty()) {
        return false;
    }
    // `where` already carries the file and line, which a later duplicate's message reports through
    // place.
    protocol_class_name_type named = where;
    named.name = words[1];
    (*names)[message_class] = named;
    return true;
}

} // namespace

bool class_file_parse(const std::string &text, const std::string &path,
                      protocol_class_names_type *names, std::string *problem)
{
    // Working on a copy leaves the caller's map unchanged on failure. Starting from the existing
    // names also lets duplicates of earlier files be found.
    protocol_class_names_type read = *names;
    std::istringstream lines(text);
    protocol_class_name_type where{"", path, 0};
    for (std::string line; std::getline(lines, line);) {
        where.line++;
        // Lines ending in CRLF keep their '\r' after getline. The word split would skip it as
        // whitespace, but it would end up inside the line quoted in a problem.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line_parse(line, where, &read, problem)) {
            *problem = path + ": line " + std::to_string(where.line) + ": " + *problem;
            return false;
        }
    }
    *names = std::move(read);
    return true;
}

bool class_file_read(const std::string &path, protocol_class_names_type *names,
                     std::string *problem)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        *problem = path + ": cannot be read: " + strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart after the loop.
    for (size_t count; (count = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        text.append(buffer, count);
    }
    // errno is saved before fclose, which may change it.
    int error = ferror(file) ? errno : 0;
    fclose(file);
    if (error != 0) {
        *problem = path + ": cannot be read: " + strerror(error);
        return false;
    }
    return class_file_parse(text, path, names, problem);
}

} // namespace hosted
