// The timeline's events, written as they come and joined at the end.
#include "timeline.h"

#include <orvex/records.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <protocol/protocol.h>

#include <algorithm>
#include <cstdio>

namespace hosted
{

namespace
{

// Turns trace entries into Trace Event JSON, one string per event. For each entry observe takes a
// timestamp from tick, then parks a blocking call by thread, marks a seed switch, or writes a
// slice with the message arrow and counters that apply. Events pile up in the order they complete,
// and json joins them after the track names and before the calls still parked. Entries must come
// in the order they happened, since timestamps and queued bytes build on those before.
constexpr u64 MICROSECONDS = 1000;
// Its pid 0 is also written as a literal where json names the track, so the two must change
// together.
constexpr u32 MAILBOX_TRACK = 0; // a process of its own for the mailbox counters

std::string json_quote(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char character : text) {
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(character);
        } else if (character < 0x20 || character >= 0x7F) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", character);
            quoted += escape;
        } else {
            quoted += static_cast<char>(character);
        }
    }
    return quoted + "\"";
}

std::string field(const char *name, u64 value)
{
    return std::string("\"") + name + "\":" + std::to_string(value);
}

} // namespace

// Moves the state on, so it is called once per entry. By calls it just counts up from 0; in
// virtual time three events at millisecond 5 get 5000, 5001 and 5002, and a new time starts again
// at offset 0.
u64 timeline_type::tick(u64 time)
{
    if (clock == timeline_clock_type::CALLS) {
        return tick_count++;
    }
    if (time != tick_time) {
        tick_time = time;
        tick_count = 0;
    }
    // The offset stops at 999, so a crowded millisecond never runs into the next: the thousandth
    // event at millisecond 5 gets 5999 and later ones share it.
    u64 offset = tick_count < MICROSECONDS - 1 ? tick_count++ : tick_count;
    return time * MICROSECONDS + offset;
}

namespace
{

// The slice's arguments: the call, its result and notes as its trace line
// reads them, and when it began and ended in virtual time.
std::string slice_arguments(const kernel_type &kernel, const trace_entry_type &entry)
{
    std::vector<std::string> fields;
    std::string line = kernel.trace_format(entry);
    // Start may equal the size, so that an empty last field after a closing tab still counts; the
    // last field then sets it past the size and ends the loop.
    for (size_t start = 0; start <= line.size();) {
        size_t end = std::min(line.find('\t', start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    std::string call = fields.size() > 3 ? fields[3] : kernel_call_name(entry.number);
    const std::string resumed_open = "<... ", resumed_close = " resumed>";
    // Cuts the wrapping of a resumed call, "<... wait resumed>" giving "wait". The length test
    // keeps the subtraction below from wrapping.
    if (call.rfind(resumed_open, 0) == 0 &&
        call.size() > resumed_open.size() + resumed_close.size()) {
        call = call.substr(resumed_open.size(),
                           call.size() - resumed_open.size() - resumed_close.size());
    }
    std::string arguments = "\"args\":{\"call\":" + json_quote(call) +
                            ",\"result\":" + json_quote(kernel_result_name(entry.result));
    if (fields.size() > 5) {
        arguments += ",\"notes\":" + json_quote(fields[5]);
    }
    return arguments + ",\"virtual ms\":" + std::to_string(entry.start_time) +
           ",\"virtual ms at the end\":" + std::to_string(entry.time) + "}";
}

// A call still blocked, as its trace line began it.
std::string blocked_call(const kernel_type &kernel, const trace_entry_type &entry)
{
    std::string line = kernel.trace_format(entry);
    // Without a tab rfind gives npos, and adding 1 wraps it to 0, so the whole line is taken.
    std::string call = line.substr(std::min(line.rfind('\t') + 1, line.size()));
    const std::string unfinished = " <unfinished ...>";
    if (call.size() > unfinished.size() &&
        call.compare(call.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
        call.resize(call.size() - unfinished.size());
    }
    return call;
}

} // namespace

void timeline_type::slice(const kernel_type &kernel, const trace_entry_type &entry, u64 begin,
                          u64 end, u64 duration)
{
    std::string name = kernel_call_name(entry.number);
    std::string arguments = slice_arguments(kernel, entry);
    events.push_back("{\"ph\":\"X\",\"cat\":\"call\",\"name\":" + json_quote(name) + "," +
                     field("pid", entry.process) + "," + field("tid", entry.thread) + "," +
                     field("ts", begin) + "," + field("dur", duration) + "," + arguments + "}");
    if (entry.message.id == 0) {
        return;
    }
    // The arrow leaves the send where it completed and reaches the receive
    // where it completed, both inside their slices, named by the class.
    bool send = entry.number == SYSTEM_CALL_MAILBOX_SEND;
    std::string class_name =
        protocol_class_text(entry.message.protocol, entry.message.message_class);
    // Viewers pair the two halves by category, name and id, so both must be built alike. The "bp"
    // of "e" ties the arrow's head to the slice around it, not the next one.
    events.push_back(std::string("{\"ph\":\"") + (send ? "s" : "f") +
                     "\",\"cat\":\"message\",\"name\":" + json_quote(class_name) + "," +
                     (send ? "" : "\"bp\":\"e\",") + field("id", entry.message.id) + "," +
                     field("pid", entry.process) + "," + field("tid", entry.thread) + "," +
                     field("ts", end) + "}");
}

void timeline_type::counter(const std::string &name, u32 process, u64 ts, u64 value)
{
    events.push_back("{\"ph\":\"C\",\"name\":" + json_quote(name) + "," + field("pid", process) +
                     "," + field("ts", ts) + ",\"args\":{\"value\":" + std::to_string(value) +
                     "}}");
}

void timeline_type::observe(const kernel_type &kernel, const trace_entry_type &entry)
{
    threads[entry.thread] = entry.process;
    if (entry.event == trace_event_type::BLOCKED) {
        // Takes a tick but writes no event: the slice's length is known only when the call
        // completes, or in json if it never does.
        blocked[entry.thread] = {tick(entry.time), entry};
        return;
    }
    u64 end = tick(entry.time);
    if (entry.event == trace_event_type::SWITCHED) {
        events.push_back("{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"schedule\",\"name\":\"seed "
                         "switch\"," +
                         field("pid", entry.process) + "," + field("tid", entry.thread) + "," +
                         field("ts", end) + "}");
        return;
    }
    u64 begin = end;
    auto waiting = blocked.find(entry.thread);
    if (entry.blocked && waiting != blocked.end()) {
        begin = waiting->second.since;
    }
    blocked.erase(entry.thread);
    // The extra one makes the slice cover its own end tick, where the arrow lands: a call blocked
    // at 5000 and done at 7002 lasts 2003, one that never blocked lasts 1.
    slice(kernel, entry, begin, end, end - begin + 1);

    if (entry.message.id != 0) {
        u32 mailbox = entry.argument[0];
        u64 &bytes = queued[mailbox];
        // A message that was not sent counts as received. The subtraction is capped at the running
        // sum, which is unsigned and would otherwise wrap.
        bytes = entry.number == SYSTEM_CALL_MAILBOX_SEND
                    ? bytes + entry.message.length
                    : bytes - std::min<u64>(bytes, entry.message.length);
        counter("mailbox " + std::to_string(mailbox) + " queued bytes", MAILBOX_TRACK, end, bytes);
    }
    if ((entry.number == SYSTEM_CALL_MEMORY_ALLOCATE ||
         entry.number == SYSTEM_CALL_MEMORY_DEALLOCATE) &&
        entry.result == ORVEX_RETURN_SUCCESS) {
        // Read from the kernel now, not from the entry, so the count fits this timestamp only if
        // entries are fed as they happen.
        counter("pages", entry.process, end, kernel.process_information(entry.process).pages);
    }
}

std::string timeline_type::json(const kernel_type &kernel) const
{
    std::vector<std::string> names;
    names.push_back("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":0,\"args\":{\"name\":"
                    "\"kernel: mailboxes\"}}");
    std::map<process_id_type, bool> named;
    for (const auto &[thread, process] : threads) {
        process_information_type information = kernel.process_information(process);
        if (!named[process]) {
            named[process] = true;
            names.push_back("{\"ph\":\"M\",\"name\":\"process_name\"," + field("pid", process) +
                            ",\"args\":{\"name\":" +
                            json_quote(std::to_string(process) + " " + information.name) + "}}");
        }
        std::string thread_name;
        for (const thread_information_type &record : information.threads) {
            if (record.thread == thread) {
                thread_name = record.name;
            }
        }
        names.push_back("{\"ph\":\"M\",\"name\":\"thread_name\"," + field("pid", process) + "," +
                        field("tid", thread) + ",\"args\":{\"name\":" +
                        json_quote(std::to_string(thread) + " " + thread_name) + "}}");
    }
    // Calls still blocked when the run ended last until its end.
    std::vector<std::string> open_calls;
    // The tick the next event would get if no time passed. By calls, ten events leave it at 10,
    // and a call blocked at tick 4 then lasts 7.
    u64 last =
        clock == timeline_clock_type::CALLS ? tick_count : tick_time * MICROSECONDS + tick_count;
    for (const auto &[thread, waiting] : blocked) {
        open_calls.push_back(
            "{\"ph\":\"X\",\"cat\":\"call\",\"name\":" +
            json_quote(kernel_call_name(waiting.entry.number)) + "," +
            field("pid", waiting.entry.process) + "," + field("tid", thread) + "," +
            field("ts", waiting.since) + "," + field("dur", last - waiting.since + 1) +
            ",\"args\":{\"call\":" + json_quote(blocked_call(kernel, waiting.entry)) +
            ",\"result\":\"still blocked at the end of the run\"}}");
    }
    std::string text = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
    bool first = true;
    const std::vector<std::string> *lists[] = {&names, &events, &open_calls};
    for (const std::vector<std::string> *list : lists) {
        for (const std::string &event : *list) {
            text += (first ? "" : ",\n") + event;
            first = false;
        }
    }
    return text + "\n]}\n";
}

} // namespace hosted
