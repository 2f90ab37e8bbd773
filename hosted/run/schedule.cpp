// The schedule file, one line a fact:
//
//   # comment
//   seed 42                    (or "seed none": a systematic exploration's run)
//   rules teardown=on id-reuse=on send-full=on time-skew=on
//   fault MAILBOX_SEND#3@3=MAILBOX_FULL
//   command image build/host/tests/programs/order_probe.so
//   only-listed
//   switch 1234 17 MAILBOX_SEND 3:5 "coreview"/"Handling connection" 1:1 "runner"/""
//
// A switch line: the run's call, the thread's choice, its call (by name, or
// by number for one that is no call), the thread switched out and the one
// switched in. Names are quoted with \" \\ and \xHH for other bytes.
// `only-listed` makes a replay switch at the listed points alone.
#include "schedule.h"

#include <orvex/system_calls.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace hosted
{

namespace
{

// Ties a rule's word in the file to the two booleans that hold it, as pointers to members, so that
// reading, writing and copying the rules all loop over one table.
struct rule_field_type {
    const char *name;
    bool schedule_file_type::*file;
    bool kernel_options_type::*options;
};

// A row added here is enough for rules_parse, schedule_file_text, schedule_options_apply and
// schedule_options_take to handle the rule. The order of the rows is the order written on the
// rules line; a line read may have them in any order.
constexpr rule_field_type RULE_FIELDS[] = {
    {"teardown", &schedule_file_type::teardown, &kernel_options_type::process_teardown},
    {"id-reuse", &schedule_file_type::id_reuse, &kernel_options_type::id_reuse},
    {"send-full", &schedule_file_type::send_full, &kernel_options_type::send_full},
    {"time-skew", &schedule_file_type::time_skew, &kernel_options_type::time_skew},
};

// The inverse of cursor_type::quoted_text. Control bytes, a newline included, become escapes, so a
// name cannot break its switch line in two: a name of a, a quote and a newline is written as
// "a\"\x0A".
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, so that a byte such as 0xC3 compares as above 0x7F and prints as C3; a negative
    // char would be widened with its sign and print more than two digits.
    for (unsigned char character : text) {
        if (character == '"' || character == '\\') {
            out += '\\';
            out += static_cast<char>(character);
        } else if (character < 0x20 || character >= 0x7F) {
            // Room for the backslash, the x, two digits and the closing zero.
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", character);
            out += escape;
        } else {
            out += static_cast<char>(character);
        }
    }
    return out + "\"";
}

// cursor_type::thread reads this form back, with one space before the names and none around the
// slash, so the two have to change together.
std::string thread_text(const schedule_thread_type &thread)
{
    return std::to_string(thread.process) + ":" + std::to_string(thread.thread) + " " +
           quoted(thread.process_name) + "/" + quoted(thread.thread_name);
}

// A name is used just for a number in the table, since call_parse can find it again only there;
// another number stays decimal, which call_parse also reads.
std::string call_text(u32 number)
{
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (row.number == number) {
            return kernel_call_name(number);
        }
    }
    return std::to_string(number);
}

// Reads a line's words from the front, quoted names included.
class cursor_type
{
  public:
    // The line is kept by reference and has to outlive the cursor. A copy of a cursor shares the
    // line but moves on its own, which line_parse uses to look ahead.
    explicit cursor_type(const std::string &line) : line(line) {}

    // Skips blanks first, so spaces left at the end of a line do not count as more words.
    bool at_end()
    {
        spaces();
        return at == line.size();
    }
    // Gives an empty string at the end of the line, so callers that loop over words ask at_end
    // first.
    std::string word()
    {
        spaces();
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            at++;
        }
        return line.substr(start, at - start);
    }
    // Reads a decimal number and checks what follows it. By default that must be a blank, left
    // unread, or the end of the line, so "42x" is refused. Any other `end` must come next and is
    // consumed: with ':' the text "3:5" gives 3 and leaves the cursor on the 5. A number too large
    // for its type is refused as well.
    template <typename number_type> bool number(number_type *value, char end = ' ')
    {
        spaces();
        const char *begin = line.data() + at;
        std::from_chars_result parsed = std::from_chars(begin, line.data() + line.size(), *value);
        if (parsed.ec != std::errc() || parsed.ptr == begin) {
            return false;
        }
        at += static_cast<size_t>(parsed.ptr - begin);
        return end == ' ' ? at == line.size() || line[at] == ' ' || line[at] == '\t' : take(end);
    }
    // Skips no blanks, unlike word and number: the character has to stand exactly at the cursor.
    bool take(char character)
    {
        if (at < line.size() && line[at] == character) {
            at++;
            return true;
        }
        return false;
    }
    // The cursor must already be on the opening quote. Undoes the escapes of quoted and refuses
    // any other escape, as well as a name that the line ends before its closing quote.
    bool quoted_text(std::string *text)
    {
        if (!take('"')) {
            return false;
        }
        text->clear();
        while (at < line.size() && line[at] != '"') {
            char character = line[at++];
            if (character != '\\') {
                *text += character;
            } else if (at < line.size() && (line[at] == '"' || line[at] == '\\')) {
                *text += line[at++];
            } else if (at + 3 <= line.size() && line[at] == 'x') {
                unsigned value = 0;
                const char *begin = line.data() + at + 1;
                // from_chars stops at the first character that is no hex digit, so only an end two
                // characters on proves two digits: \x4g stops after the 4 and is refused.
                std::from_chars_result parsed = std::from_chars(begin, begin + 2, value, 16);
                if (parsed.ptr != begin + 2) {
                    return false;
                }
                *text += static_cast<char>(value);
                // Past the x and its two digits.
                at += 3;
            } else {
                return false;
            }
        }
        // The loop stops at a closing quote or at the end of the line; this tells the two apart
        // and steps over the quote.
        return take('"');
    }
    // The && chain reads from left to right and stops at the first part that does not fit.
    // spaces_taken is needed in the middle because number leaves the blank after the thread's id
    // unread and quoted_text skips none.
    bool thread(schedule_thread_type *thread)
    {
        return number(&thread->process, ':') && number(&thread->thread) && spaces_taken() &&
               quoted_text(&thread->process_name) && take('/') && quoted_text(&thread->thread_name);
    }

  private:
    void spaces()
    {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            at++;
        }
    }
    bool spaces_taken()
    {
        size_t start = at;
        spaces();
        return at > start;
    }

    const std::string &line;
    size_t at = 0;
};

// Tries the names first, then a decimal number that has to fill the whole word. `*number` means
// something only when the result is true.
bool call_parse(const std::string &word, u32 *number)
{
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (word == kernel_call_name(row.number)) {
            *number = row.number;
            return true;
        }
    }
    std::from_chars_result parsed =
        std::from_chars(word.data(), word.data() + word.size(), *number);
    return !word.empty() && parsed.ec == std::errc() && parsed.ptr == word.data() + word.size();
}

// Terms may come in any order, and a later one overrides an earlier one. A rule not named keeps
// the value the file already has, which is on in a fresh schedule_file_type.
bool rules_parse(cursor_type &cursor, schedule_file_type *file, std::string *problem)
{
    while (!cursor.at_end()) {
        std::string term = cursor.word();
        size_t equals = term.find('=');
        std::string name = term.substr(0, equals);
        // Without an equals sign the name is the whole term and the state is left empty, which the
        // check below refuses. Adding 1 to npos would wrap to 0 and take the whole term as its
        // state.
        std::string state = equals == std::string::npos ? "" : term.substr(equals + 1);
        const rule_field_type *rule =
            std::find_if(std::begin(RULE_FIELDS), std::end(RULE_FIELDS),
                         [&](const rule_field_type &field) { return name == field.name; });
        if (rule == std::end(RULE_FIELDS) || (state != "on" && state != "off")) {
            *problem = "\"" + term + "\" is no rule NAME=on or NAME=off";
            return false;
        }
        // The arrow binds tighter than ->*, so this sets the member of `file` that the rule's own
        // `file` pointer selects.
        file->*rule->file = state == "on";
    }
    return true;
}

// Fills a local point and appends it only once the whole line has been read, so a refused line
// adds nothing to the list.
bool switch_parse(cursor_type &cursor, schedule_file_type *file, std::string *problem)
{
    switch_point_type point;
    if (!cursor.number(&point.call) || !cursor.number(&point.choice)) {
        *problem = "a switch begins with the run's call and the thread's choice, two numbers";
        return false;
    }
    std::string call = cursor.word();
    if (!call_parse(call, &point.number)) {
        *problem = "\"" + call + "\" is no kernel call";
        return false;
    }
    if (!cursor.thread(&point.out) || !cursor.thread(&point.in) || !cursor.at_end()) {
        *problem = "a switch names two threads, each as PROCESS:THREAD \"process\"/\"thread\"";
        return false;
    }
    // Equal calls pass: after a switch at call 1234 another at 1234 is taken, while one at 1200 is
    // refused.
    if (!file->points.empty() && point.call < file->points.back().call) {
        *problem = "the switches are not in the order of their calls";
        return false;
    }
    file->points.push_back(point);
    return true;
}

// Handles one line by its first word. Fault and switch lines add up over the file, while a second
// command line replaces the first. `*seeded` is only ever set here, so the caller can tell after
// the last line whether a seed was seen.
bool line_parse(const std::string &line, schedule_file_type *file, bool *seeded,
                std::string *problem)
{
    cursor_type cursor(line);
    // The order matters: on a blank line find_first_not_of gives npos, which must not be used as
    // an index, and at_end ends the test before that.
    if (cursor.at_end() || line[line.find_first_not_of(" \t")] == '#') {
        return true;
    }
    std::string key = cursor.word();
    if (key == "seed") {
        // Looks ahead on a copy, so that when the word is not "none" the number is still unread in
        // `cursor`.
        cursor_type ahead = cursor;
        if (ahead.word() == "none" && ahead.at_end()) {
            file->fixed = true;
            *seeded = true;
            return true;
        }
        if (!cursor.number(&file->seed) || !cursor.at_end()) {
            *problem = "seed takes one decimal number, or none";
            return false;
        }
        *seeded = true;
        return true;
    }
    if (key == "rules") {
        return rules_parse(cursor, file, problem);
    }
    if (key == "command") {
        file->command.clear();
        while (!cursor.at_end()) {
            file->command.push_back(cursor.word());
        }
        return true;
    }
    if (key == "switch") {
        return switch_parse(cursor, file, problem);
    }
    if (key == "fault") {
        fault_type fault;
        if (!fault_parse(cursor.word(), &fault, problem)) {
            return false;
        }
        // The rule was taken as a single word, so anything after a blank is refused instead of
        // being dropped.
        if (!cursor.at_end()) {
            *problem = "a fault line holds one rule, with no spaces";
            return false;
        }
        file->faults.push_back(fault);
        return true;
    }
    if (key == "only-listed") {
        file->listed_only = true;
        if (!cursor.at_end()) {
            *problem = "only-listed takes nothing after it";
            return false;
        }
        return true;
    }
    *problem = "\"" + key + "\" is none of seed, rules, fault, command, switch, only-listed";
    // An unknown word is an error, so a misspelt line cannot quietly change what is replayed.
    return false;
}

} // namespace

// Exploration is turned on whatever the options said before, as a schedule describes an exploring
// run. Options other than these and the rules are left alone.
void schedule_options_apply(const schedule_file_type &file, kernel_options_type *options)
{
    options->explore = true;
    options->seed = file.seed;
    options->schedule_fixed = file.fixed;
    for (const rule_field_type &rule : RULE_FIELDS) {
        options->*rule.options = file.*rule.file;
    }
}

// Takes the seed and the rules only; faults, command and points are the caller's to fill in.
void schedule_options_take(const kernel_options_type &options, schedule_file_type *file)
{
    file->seed = options.seed;
    file->fixed = options.schedule_fixed;
    for (const rule_field_type &rule : RULE_FIELDS) {
        file->*rule.file = options.*rule.options;
    }
}

// Writes what schedule_file_parse reads back. The first line is a comment to the parser, and the
// command and only-listed lines are left out when unset, since parsing starts from those defaults.
std::string schedule_file_text(const schedule_file_type &file)
{
    std::string text = "# orvex-run schedule: " + schedule_switches_text(file.points.size()) +
                       "; orvex-run --schedule FILE replays it\n";
    // For a fixed schedule the seed's number is not written, so reading it back gives the default
    // seed.
    text += "seed " + (file.fixed ? std::string("none") : std::to_string(file.seed)) + "\nrules";
    for (const rule_field_type &rule : RULE_FIELDS) {
        text += std::string(" ") + rule.name + (file.*rule.file ? "=on" : "=off");
    }
    text += "\n";
    for (const fault_type &fault : file.faults) {
        text += "fault " + fault_text(fault) + "\n";
    }
    if (!file.command.empty()) {
        text += "command";
        for (const std::string &word : file.command) {
            text += " " + word;
        }
        text += "\n";
    }
    if (file.listed_only) {
        text += "only-listed\n";
    }
    for (const switch_point_type &point : file.points) {
        text += "switch " + std::to_string(point.call) + " " + std::to_string(point.choice) + " " +
                call_text(point.number) + " " + thread_text(point.out) + " " +
                thread_text(point.in) + "\n";
    }
    return text;
}

// Starts from a fresh file, so nothing of an earlier read stays. On an error `file` holds the
// lines read up to then and is not to be used. Blank and comment lines count in the line number.
bool schedule_file_parse(const std::string &text, schedule_file_type *file, std::string *error)
{
    *file = {};
    std::istringstream lines(text);
    std::string line;
    bool seeded = false;
    for (int number = 1; std::getline(lines, line); number++) {
        std::string problem;
        if (!line_parse(line, file, &seeded, &problem)) {
            *error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    // Asked only after the last line, as the seed line may stand anywhere in the file.
    if (!seeded) {
        *error = "no seed line: a schedule names the seed it ran under";
        return false;
    }
    return true;
}

bool schedule_file_write(const std::string &path, const schedule_file_type &file,
                         std::string *error)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << schedule_file_text(file);
    // Closing writes out what is still buffered, so a full disk shows in the stream's state before
    // it is tested. A path that could not be opened fails the same test.
    stream.close();
    if (!stream) {
        *error = "cannot write the schedule to " + path;
        return false;
    }
    return true;
}

// An empty file can be read but is still refused, for want of a seed line.
bool schedule_file_read(const std::string &path, schedule_file_type *file, std::string *error)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (!schedule_file_parse(text.str(), file, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Only 1 takes the singular, so none gives "0 forced switches".
std::string schedule_switches_text(size_t count)
{
    return std::to_string(count) + (count == 1 ? " forced switch" : " forced switches");
}

std::string schedule_point_words(const switch_point_type &point)
{
    return "after call " + std::to_string(point.call) + " (" + call_text(point.number) + "), " +
           schedule_thread_text(point.out) + " was switched out for " +
           schedule_thread_text(point.in);
}

} // namespace hosted
