// Fault rules in words, and the sweep's cases from a first run.
#include "fault_options.h"

#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <utility>

namespace hosted
{

namespace
{

// Turns fault rules between text and fault_type, and builds a sweep's cases from the trace of a
// first run. Parsing peels a rule from its end, one separator at a time, until only the call's
// name is left; the small helpers shorten the caller's string as they go, so the order in which
// they are called is part of the grammar. Parsers return false with a message in `error`, and may
// leave their output partly filled when they do. The sweep functions count calls from the trace,
// so they need its entries from the start of the run and in order.
std::string upper(std::string text)
{
    for (char &character : text) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

// Decimal only, and the whole text must be the number: "12x" and "0x10" fail because parsing stops
// before the end, and a value too large for the type fails through `ec`. A minus sign passes only
// for signed types. `value` may already be written when trailing characters make it fail.
template <typename number_type> bool number_parse(const std::string &text, number_type *value)
{
    std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// Matches in any letter case, since the text is raised to upper case before it is compared. Number
// 0 stands for any call, and fault_text writes it back as `*`.
bool call_parse(const std::string &text, u32 *number)
{
    if (text == "*") {
        *number = 0;
        return true;
    }
    for (const system_call_row_type &row : SYSTEM_CALL_ROWS) {
        if (upper(text) == kernel_call_name(row.number)) {
            *number = row.number;
            return true;
        }
    }
    return false;
}

bool result_parse(const std::string &text, s32 *result)
{
    std::string name = upper(text);
    // The prefix is optional; 13 is its length, so ORVEX_RETURN_MAILBOX_FULL and mailbox_full both
    // end as MAILBOX_FULL.
    if (name.rfind("ORVEX_RETURN_", 0) == 0) {
        name = name.substr(13);
    }
// Expands to one comparison per entry of the return list, so a code added there can be named in
// rules with no change here. Text that matches no name falls through to a signed number, which
// lets negative codes in.
#define ORVEX_RETURN_NAME(symbol, value)                                                           \
    if (name == #symbol) {                                                                         \
        *result = value;                                                                           \
        return true;                                                                               \
    }
    ORVEX_RETURN_LIST(ORVEX_RETURN_NAME)
#undef ORVEX_RETURN_NAME
    return number_parse(text, result);
}

// Takes "TEXT" off the end of `text` after the last `separator`, if there is one.
bool suffix_take(std::string *text, char separator, std::string *suffix)
{
    // Without the separator `text` stays as it was. With it, the separator goes too, and the
    // suffix may be empty: "CALL#" gives "", which the caller must refuse.
    size_t at = text->rfind(separator);
    if (at == std::string::npos) {
        return false;
    }
    *suffix = text->substr(at + 1);
    text->erase(at);
    return true;
}

// Takes "TEXT" off the end of `text` after its first `separator`, if there
// is one: a process's name may hold the separator itself.
bool tail_take(std::string *text, char separator, std::string *tail)
{
    size_t at = text->find(separator);
    if (at == std::string::npos) {
        return false;
    }
    *tail = text->substr(at + 1);
    text->erase(at);
    return true;
}

bool digits_only(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char character) {
        return character >= '0' && character <= '9';
    });
}

// A process by id (digits) or else by its name.
bool process_parse(const std::string &text, process_id_type *process, std::string *name,
                   std::string *error)
{
    if (text.empty()) {
        *error = "\"@\" names no process (an id, or a name as the trace shows it)";
        return false;
    }
    // Digits always mean an id, so a process whose name is all digits can't be chosen by name. An
    // id too large for the type is an error and is not tried as a name.
    if (!digits_only(text)) {
        *name = text;
        return true;
    }
    if (!number_parse(text, process) || *process == 0) {
        *error = "\"@" + text + "\" names no process id (a number from 1)";
        return false;
    }
    return true;
}

// `,from=K` and `,for=MS` at the end of a rule.
bool bounds_parse(std::string *text, fault_type *fault, std::string *error)
{
    std::string bound;
    // Runs until no comma is left, so the bounds may come in either order, and any comma in a rule
    // starts one: a process name in a rule can't hold a comma. Bounds are read from the right, so
    // of two `from=` the left one stays.
    while (suffix_take(text, ',', &bound)) {
        size_t equals = bound.find('=');
        std::string name = bound.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : bound.substr(equals + 1);
        u64 *field = name == "from" ? &fault->from_call : name == "for" ? &fault->lasting : nullptr;
        // Zero is refused because a zero field means that no bound was given; fault_text leaves
        // such a field out.
        if (field == nullptr || !number_parse(value, field) || *field == 0) {
            *error = "\"," + bound + "\" is neither from=CALL nor for=MILLISECONDS (from 1 up)";
            return false;
        }
    }
    return true;
}

// A call is made once: where it blocked, or where it completed at once.
bool made_here(const trace_entry_type &entry)
{
    // A call that blocked completes later in a second entry with `blocked` set; skipping that one
    // keeps the count at one per call.
    return entry.event == trace_event_type::BLOCKED ||
           (entry.event == trace_event_type::COMPLETED && !entry.blocked);
}

// Whether `process` is one of `processes`, none standing for every one.
bool process_among(process_id_type process, const std::vector<process_id_type> &processes)
{
    return processes.empty() ||
           std::find(processes.begin(), processes.end(), process) != processes.end();
}

} // namespace

// Take "MAILBOX_SEND#3+@3=MAILBOX_FULL,from=17": first ",from=17" goes, then "=MAILBOX_FULL",
// "@3", "+" and "#3", leaving "MAILBOX_SEND". The bounds must go first because they hold `=`
// themselves, and the result would otherwise be cut at the wrong one.
bool fault_parse(const std::string &text, fault_type *fault, std::string *error)
{
    *fault = {};
    std::string rule = text;
    if (!bounds_parse(&rule, fault, error)) {
        return false;
    }
    std::string result;
    if (!suffix_take(&rule, '=', &result)) {
        *error = "\"" + text + "\" does not end in =RESULT";
        return false;
    }
    if (!result_parse(result, &fault->result)) {
        *error = "\"" + result + "\" is no result (a name such as MAILBOX_FULL, or a number)";
        return false;
    }
    std::string process;
    if (tail_take(&rule, '@', &process) &&
        !process_parse(process, &fault->process, &fault->process_name, error)) {
        return false;
    }
    // `+` is looked for only once the process is gone, and before `#`, since it stands after the
    // count; "CALL+#3" leaves "CALL+", which is no call.
    if (!rule.empty() && rule.back() == '+') {
        fault->onward = true;
        rule.pop_back();
    }
    std::string nth;
    if (suffix_take(&rule, '#', &nth) && (!number_parse(nth, &fault->nth) || fault->nth == 0)) {
        *error = "\"#" + nth + "\" is no count from 1";
        return false;
    }
    if (!call_parse(rule, &fault->number)) {
        *error = "\"" + rule + "\" is no kernel call (or * for any)";
        return false;
    }
    return true;
}

// Writes the parts in the order fault_parse expects, with the count even when it is 1. An id wins
// over a name when both are set.
std::string fault_text(const fault_type &fault)
{
    std::string text = fault.number == 0 ? "*" : kernel_call_name(fault.number);
    text += "#" + std::to_string(fault.nth) + (fault.onward ? "+" : "");
    if (fault.process != 0) {
        text += "@" + std::to_string(fault.process);
    } else if (!fault.process_name.empty()) {
        text += "@" + fault.process_name;
    }
    // A code without a name is written as its number, which result_parse reads back.
    std::string result = kernel_result_name(fault.result);
    text += "=" + (result == "UNKNOWN" ? std::to_string(fault.result) : result);
    if (fault.from_call != 0) {
        text += ",from=" + std::to_string(fault.from_call);
    }
    if (fault.lasting != 0) {
        text += ",for=" + std::to_string(fault.lasting);
    }
    return text;
}

// "5,200@3" fails every page allocation of process 3 from the run's call 5 on, for 200 virtual
// milliseconds: the rule starts at the first allocation and holds onward. The process is taken off
// before the comma is sought, so here its name may hold commas.
bool memory_spell_parse(const std::string &text, fault_type *fault, std::string *error)
{
    *fault = {SYSTEM_CALL_MEMORY_ALLOCATE, 0, 1, true, ORVEX_RETURN_OUT_OF_MEMORY};
    std::string spell = text;
    std::string process;
    if (tail_take(&spell, '@', &process) &&
        !process_parse(process, &fault->process, &fault->process_name, error)) {
        return false;
    }
    size_t comma = spell.find(',');
    if (comma == std::string::npos || !number_parse(spell.substr(0, comma), &fault->from_call) ||
        !number_parse(spell.substr(comma + 1), &fault->lasting) || fault->from_call == 0 ||
        fault->lasting == 0) {
        *error = "\"" + text + "\" is not CALL,MILLISECONDS[@PROCESS] (numbers from 1)";
        return false;
    }
    return true;
}

// The sweep makes one case per code listed, so a code added here adds a run for every such call in
// the trace.
std::vector<s32> fault_failures_of(u32 number)
{
    switch (number) {
    case SYSTEM_CALL_MAILBOX_CREATE:
        return {ORVEX_RETURN_OUT_OF_MEMORY, ORVEX_RETURN_INVALID_ARGUMENT};
    case SYSTEM_CALL_MAILBOX_SEND:
        return {ORVEX_RETURN_ACCESS_DENIED, ORVEX_RETURN_MAILBOX_UNAVAILABLE,
                ORVEX_RETURN_MAILBOX_FULL, ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE,
                ORVEX_RETURN_INVALID_ARGUMENT};
    case SYSTEM_CALL_MAILBOX_RECEIVE:
        return {ORVEX_RETURN_ACCESS_DENIED, ORVEX_RETURN_MAILBOX_UNAVAILABLE,
                ORVEX_RETURN_MAILBOX_EMPTY, ORVEX_RETURN_MAILBOX_MESSAGE_TOO_LARGE,
                ORVEX_RETURN_INVALID_ARGUMENT};
    case SYSTEM_CALL_SERVICE_CREATE:
        return {ORVEX_RETURN_OUT_OF_MEMORY, ORVEX_RETURN_ACCESS_DENIED,
                ORVEX_RETURN_INVALID_ARGUMENT};
    case SYSTEM_CALL_SERVICE_GET:
        return {ORVEX_RETURN_PROTOCOL_UNAVAILABLE, ORVEX_RETURN_TOO_MANY_SERVICES,
                ORVEX_RETURN_INVALID_ARGUMENT};
    case SYSTEM_CALL_MEMORY_ALLOCATE:
    case SYSTEM_CALL_THREAD_CREATE:
        return {ORVEX_RETURN_OUT_OF_MEMORY, ORVEX_RETURN_INVALID_ARGUMENT};
    default:
        return {ORVEX_RETURN_INVALID_ARGUMENT};
    }
}

std::vector<fault_case_type> fault_sweep_cases(const std::vector<trace_entry_type> &observed,
                                               const std::vector<process_id_type> &processes)
{
    std::vector<fault_case_type> cases;
    std::map<std::pair<process_id_type, u32>, u64> made;
    for (size_t index = 0; index < observed.size(); index++) {
        const trace_entry_type &entry = observed[index];
        if (!made_here(entry) || !process_among(entry.process, processes)) {
            continue;
        }
        // Counted per process and call number, from 1, the way a rule with `#N@PROCESS` names a
        // call. A third MAILBOX_SEND by process 3 gives five cases, all with `#3@3`, one for each
        // failure of a send.
        u64 nth = ++made[{entry.process, entry.number}];
        for (s32 code : fault_failures_of(entry.number)) {
            fault_type fault{entry.number, entry.process, nth, false, code};
            std::string rule = fault_text(fault);
            cases.push_back({fault, index, "--fault " + rule,
                             std::string(kernel_call_name(entry.number)) + " #" +
                                 std::to_string(nth) + " of process " +
                                 std::to_string(entry.process) + " answering " +
                                 kernel_result_name(code)});
        }
    }
    return cases;
}

std::vector<u64> fault_sweep_calls_of(const std::vector<trace_entry_type> &observed,
                                      process_id_type process)
{
    std::vector<u64> calls;
    u64 completed = 0;
    for (const trace_entry_type &entry : observed) {
        // A call that blocks is under way as the run's next: the rule is
        // looked at as it is made, and counts the calls completed before it.
        u64 call = entry.event == trace_event_type::BLOCKED ? completed + 1 : entry.sequence;
        // If call 2 was the last to complete, two calls that then block both get 3, and the second
        // is dropped. Looking at the last element is enough, since equal values come one after
        // another.
        if (made_here(entry) && entry.process == process &&
            (calls.empty() || calls.back() != call)) {
            calls.push_back(call);
        }
        // Updated for other processes' entries as well, because K counts the calls of the whole
        // run. It comes after `call` is worked out, so an entry never counts itself.
        if (entry.event == trace_event_type::COMPLETED) {
            completed = entry.sequence;
        }
    }
    return calls;
}

bool process_list_parse(const std::string &text, std::vector<process_id_type> *processes,
                        std::vector<std::string> *names, std::string *error)
{
    processes->clear();
    names->clear();
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        process_id_type process = 0;
        std::string name;
        // An empty item is refused, so an empty list, a doubled comma and a trailing comma all
        // fail.
        if (item.empty() ||
            (digits_only(item) && (!number_parse(item, &process) || process == 0))) {
            *error = "\"" + item + "\" names no process (an id from 1, or a name)";
            return false;
        }
        // `process` is nonzero only for an id, as id 0 was refused above. Ids compare as numbers,
        // so "3,03" names one process twice; an id and a name are not checked against each other.
        bool twice = process != 0 ? std::find(processes->begin(), processes->end(), process) !=
                                        processes->end()
                                  : std::find(names->begin(), names->end(), item) != names->end();
        if (twice) {
            *error = "process " + item + " is named twice";
            return false;
        }
        if (process != 0) {
            processes->push_back(process);
        } else {
            names->push_back(item);
        }
        if (comma == std::string::npos) {
            std::sort(processes->begin(), processes->end());
            return true;
        }
        start = comma + 1;
    }
}

} // namespace hosted
