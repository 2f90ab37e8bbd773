// The hosted kernel's trace: the kept trace and the printed lines, blocked
// and resumed calls, what a call read and wrote back, records of wide ids
// and long waits, a thread's recent calls with the trace on and off, a
// message's first bytes, and host time.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>
#include <kernel/trace.h>
#include <protocol/protocol.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

// The kept trace reads as the calls were printed when they completed: texts,
// sends that moved a message and sends that did not, messages longer than
// the bytes an entry keeps, a call that blocked, an injected result.
TEST(Kernel, KeptTraceReadsAsPrintedWhenTheCallsCompleted)
{
    char *printed = nullptr;
    size_t printed_size = 0;
    FILE *output = open_memstream(&printed, &printed_size);
    kernel_type kernel({.trace_print = true,
                        .trace_output = output,
                        .trace_filter = [](const trace_entry_type &entry) {
                            return entry.event == trace_event_type::COMPLETED;
                        }});
    kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_DESTROY, .result = ORVEX_RETURN_ACCESS_DENIED});
    // Outside the program's stack, which a new thread shares as a copy.
    std::vector<u8> bytes(200, 'x');
    bytes.back() = 0;
    kernel.process_start("program", [&bytes] {
        print("a line of text that is longer than a short string");
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("kept", &service, nullptr);
        for (u32 length : {0u, 4u, 63u, 64u, 65u, 200u}) {
            message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            message = {0, MESSAGE_CLASS_NONE, 200, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
        message_parameter_type missing{1, 2, 8, FALSE, bytes.data()};
        system_call_mailbox_send(mailbox + 100, &missing);
        system_call_mailbox_destroy(mailbox);
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_sleep(5);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        message_parameter_type waited{0, MESSAGE_CLASS_NONE, 200, TRUE, bytes.data()};
        system_call_mailbox_receive(service, &waited);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    fclose(output);
    std::string kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        kept += kernel.trace_format(entry) + "\n";
    }
    EXPECT_EQ(kept, std::string(printed, printed_size));
    for (const char *part : {"\"a line of text", "\"kept\"", "MAILBOX_UNAVAILABLE\t[protocol 1",
                             "(injected)", "resumed>", "200 bytes"}) {
        EXPECT_NE(kept.find(part), std::string::npos) << part;
    }
    free(printed);
}

// A sleep is a wait as any other: shown when it begins and completed once
// its thread runs again, with the time it waited, and kept when it
// completes; a yield completes at once; a sleep still under way when the run
// ends has only begun.
TEST(Kernel, ASleepIsShownBlockedAndResumed)
{
    std::vector<std::string> shown;
    kernel_type *running = nullptr;
    kernel_type kernel({.trace_observer = [&](const trace_entry_type &entry) {
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL) {
            shown.push_back(running->trace_format(entry));
        }
    }});
    running = &kernel;
    kernel.process_start("sleeper", [] {
        system_sleep(0);
        system_sleep(30);
        system_sleep(20);
    });
    kernel.process_start("long sleeper", [] { system_sleep(1000); });
    EXPECT_EQ(kernel.run([&] { return kernel.time() >= 50; }).end, run_end_type::CONDITION);
    auto line = [](u64 time, u32 thread, const char *name, const std::string &call) {
        char start[16];
        snprintf(start, sizeof(start), "%8llu ms\t", static_cast<unsigned long long>(time));
        return start + std::to_string(thread) + ":" + std::to_string(thread) + "\t\"" + name +
               "\"/\"\"\t" + call;
    };
    std::string sleep_30 = "THREAD_CONTROL(thread 1, sleep, 30 ms)";
    std::string sleep_20 = "THREAD_CONTROL(thread 1, sleep, 20 ms)";
    std::vector<std::string> expected = {
        line(0, 1, "sleeper", "THREAD_CONTROL(thread 1, sleep, 0 ms)\t= SUCCESS"),
        line(0, 2, "long sleeper", "THREAD_CONTROL(thread 2, sleep, 1000 ms) <unfinished ...>"),
        line(0, 1, "sleeper", sleep_30 + " <unfinished ...>"),
        line(30, 1, "sleeper", "<... " + sleep_30 + " resumed>\t= SUCCESS\twaited 30 ms from 0 ms"),
        line(30, 1, "sleeper", sleep_20 + " <unfinished ...>"),
        line(50, 1, "sleeper",
             "<... " + sleep_20 + " resumed>\t= SUCCESS\twaited 20 ms from 30 ms"),
    };
    EXPECT_EQ(shown, expected);
    std::vector<std::string> kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.number == SYSTEM_CALL_THREAD_CONTROL) {
            kept.push_back(kernel.trace_format(entry));
        }
    }
    EXPECT_EQ(kept, (std::vector<std::string>{expected[0], expected[3], expected[5]}));
}

// Each call's line shows what the kernel wrote back into the records it was
// given, after the result, as the program then finds it (the new mailbox, the
// mailboxes a lookup found, the pages, the ids, the length a message too
// large needs, the new thread), and what it read from them in its argument
// (an entry's class, a lookup's room, the pages given back); a call that
// failed shows nothing written.
TEST(Kernel, TraceLinesShowWhatTheCallsReadAndWroteBack)
{
    kernel_type kernel;
    std::vector<std::pair<std::string, std::string>> expected; // the call, and its line's end
    kernel.process_start("program", [&expected] {
        mailbox_id_type mailbox = 0, first = 0, second = 0, found[2] = {};
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        expected.push_back({"MAILBOX_CREATE(id at stack-0x",
                            ", size 0x100000, MAILBOX_ANY, MAILBOX_ANY, MAILBOX_ANY)\t= SUCCESS\t"
                            "wrote mailbox " +
                                std::to_string(mailbox)});
        mailbox_id_type refused = 0;
        system_call_mailbox_create(&refused, 0);
        expected.push_back({"MAILBOX_CREATE(", ")\t= INVALID_ARGUMENT"});
        system_call_service_create("twice", &first, nullptr);
        system_call_service_create("twice", &second, nullptr);
        expected.push_back(
            {"SERVICE_CREATE(\"twice\"", "= SUCCESS\twrote mailbox " + std::to_string(first)});
        expected.push_back(
            {"SERVICE_CREATE(\"twice\"", "= SUCCESS\twrote mailbox " + std::to_string(second)});
        service_parameter_type parameter{1, found};
        system_call_service_get("twice", &parameter, nullptr);
        expected.push_back({"SERVICE_GET(\"twice\", found stack-0x",
                            " with room 1, tag NULL)\t= TOO_MANY_SERVICES\twrote count 2, "
                            "mailbox " +
                                std::to_string(found[0])});
        parameter = {2, found};
        system_call_service_get("twice", &parameter, nullptr);
        expected.push_back({"SERVICE_GET(", " with room 2, tag NULL)\t= SUCCESS\twrote count 2, "
                                            "mailboxes " +
                                                std::to_string(found[0]) + " " +
                                                std::to_string(found[1])});
        parameter = {2, found};
        system_call_service_get("none", &parameter, nullptr);
        expected.push_back(
            {"SERVICE_GET(\"none\"", " with room 2, tag NULL)\t= PROTOCOL_UNAVAILABLE"});
        void *pages = nullptr;
        system_call_memory_allocate(&pages, 2);
        expected.push_back({"MEMORY_ALLOCATE(", "pages 2, 1)\t= SUCCESS\twrote pages1"});
        system_call_memory_deallocate(&pages);
        expected.push_back(
            {"MEMORY_DEALLOCATE(address at stack-0x", " holding pages1)\t= SUCCESS"});
        coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
        system_call_coreview_entry_read(&self);
        expected.push_back({"COREVIEW_ENTRY_READ(record stack-0x",
                            " of class SELF_INFO)\t= SUCCESS\twrote process " +
                                std::to_string(self.process_id) + ", cluster 0, thread " +
                                std::to_string(self.thread_id)});
        self = {COREVIEW_CLASS_UPTIME_INFO, 0, 0, 0};
        system_call_coreview_entry_read(&self);
        expected.push_back({"COREVIEW_ENTRY_READ(", " of class UPTIME_INFO)\t= NOT_IMPLEMENTED"});
        u8 bytes[100] = {};
        message_parameter_type message{1, 2, sizeof(bytes), FALSE, bytes};
        system_call_mailbox_send(mailbox, &message);
        message = {0, MESSAGE_CLASS_NONE, 10, FALSE, bytes};
        system_call_mailbox_receive(mailbox, &message);
        expected.push_back(
            {"MAILBOX_RECEIVE(", ")\t= MAILBOX_MESSAGE_TOO_LARGE\twrote length 100"});
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            return;
        }
        expected.push_back({"THREAD_CREATE()", "\t= THREAD_OLD\tnew thread 2"});
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    std::vector<std::string> lines;
    for (const trace_entry_type &entry : kernel.trace()) {
        lines.push_back(kernel.trace_format(entry));
    }
    auto line = lines.begin();
    for (const auto &[call, end] : expected) {
        line = std::find_if(line, lines.end(), [&](const std::string &text) {
            return text.find(call) != std::string::npos;
        });
        ASSERT_NE(line, lines.end()) << call;
        EXPECT_TRUE(line->size() >= end.size() &&
                    line->compare(line->size() - end.size(), end.size(), end) == 0)
            << *line << "\n  should end: " << end;
        line++;
    }
}

// The kept trace holds every field the observer was given, the raw arguments
// and call numbers too, for calls whose arguments past the second are 0 and
// calls where one is not, with texts, messages, waits, injected results, a
// number that is no call and times past 32 bits between them.
TEST(Kernel, KeptTraceHoldsEveryFieldAsObserved)
{
    std::vector<trace_entry_type> observed;
    kernel_type kernel({.trace_observer = [&observed](const trace_entry_type &entry) {
        if (entry.event == trace_event_type::COMPLETED) {
            observed.push_back(entry);
        }
    }});
    kernel.fault_add({.number = SYSTEM_CALL_THREAD_CONTROL, .nth = 2, .result = 7});
    std::vector<u8> bytes(100, 'z');
    kernel.process_start("program", [&bytes] {
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("fields", &service, nullptr);
        system_call_thread_control(0x11111111, 0x22222222, 0x33333333);
        system_call_thread_control(0x44444444, THREAD_RESUME, 0);
        system_call_thread_control(0, THREAD_SUSPEND, 0x55555555);
        system_gate<0x12345>(1u, 2u, 3u); // no call, by a number past 16 bits
        for (u32 length : {0u, 16u, 100u}) {
            message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            // Past 2^32 ms, where a time no longer fits 32 bits.
            system_sleep(0xFFFFFFF0);
            system_sleep(0xFFFFFFF0);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        message_parameter_type waited{0, MESSAGE_CLASS_NONE, 100, TRUE, bytes.data()};
        system_call_mailbox_receive(service, &waited);
        print("done");
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    const std::vector<trace_entry_type> &kept = kernel.trace();
    ASSERT_EQ(kept.size(), observed.size());
    bool rest = false, detailed = false;
    ASSERT_GT(kept.back().time, u64{1} << 32);
    for (size_t index = 0; index < kept.size(); index++) {
        const trace_entry_type &entry = kept[index], &seen = observed[index];
        SCOPED_TRACE(testing::Message() << "call " << index << ": " << kernel.trace_format(seen));
        rest = rest || seen.argument[2] != 0;
        EXPECT_EQ(entry.sequence, seen.sequence);
        EXPECT_EQ(entry.time, seen.time);
        EXPECT_EQ(entry.start_time, seen.start_time);
        EXPECT_EQ(entry.process, seen.process);
        EXPECT_EQ(entry.thread, seen.thread);
        EXPECT_EQ(entry.number, seen.number);
        EXPECT_EQ(entry.argument_count, seen.argument_count);
        EXPECT_EQ(std::vector<u32>(std::begin(entry.argument), std::end(entry.argument)),
                  std::vector<u32>(std::begin(seen.argument), std::end(seen.argument)));
        EXPECT_EQ(entry.result, seen.result);
        EXPECT_EQ(entry.injected, seen.injected);
        EXPECT_EQ(entry.blocked, seen.blocked);
        EXPECT_EQ(entry.text, seen.text);
        EXPECT_EQ(entry.detailed, seen.detailed);
        EXPECT_EQ(std::vector<u32>(std::begin(entry.detail), std::end(entry.detail)),
                  std::vector<u32>(std::begin(seen.detail), std::end(seen.detail)));
        detailed = detailed || seen.detailed;
        EXPECT_EQ(entry.message.id, seen.message.id);
        EXPECT_EQ(entry.message.sender_process, seen.message.sender_process);
        EXPECT_EQ(entry.message.sender_thread, seen.message.sender_thread);
        EXPECT_EQ(entry.message.protocol, seen.message.protocol);
        EXPECT_EQ(entry.message.message_class, seen.message.message_class);
        EXPECT_EQ(entry.message.length, seen.message.length);
        ASSERT_EQ(entry.message.kept, seen.message.kept);
        EXPECT_EQ(std::vector<u8>(entry.message.data, entry.message.data + entry.message.kept),
                  std::vector<u8>(seen.message.data, seen.message.data + seen.message.kept));
    }
    EXPECT_TRUE(rest) << "no call had an argument past the second";
    EXPECT_TRUE(detailed) << "no call had details";
    // The waits as they were: the second sleep from before 2^32 ms to past
    // it, the receive from the start for longer than 32 bits count.
    constexpr u64 SLEEP = 0xFFFFFFF0;
    std::vector<std::pair<u64, u64>> waits;
    for (const trace_entry_type &entry : kept) {
        if (entry.blocked) {
            waits.emplace_back(entry.start_time, entry.time);
        }
    }
    EXPECT_EQ(waits,
              (std::vector<std::pair<u64, u64>>{{0, SLEEP}, {SLEEP, 2 * SLEEP}, {0, 2 * SLEEP}}));
}

// A record of large ids, of a wait longer than 32 bits count, of a time past
// them and of arguments past the record's head reads as it was made, from the
// kept trace and from a ring alike; no program reaches such ids in a test's
// time.
TEST(Kernel, RecordsHoldWideIdsAndLongWaits)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "in the ring");
        hosted::kernel_state_type kernel;
        kernel.options.trace_keep = keep;
        hosted::process_type process{};
        process.id = 0x10001;
        hosted::thread_type thread{};
        thread.id = 0x20002;
        thread.process = &process;
        thread.call_blocked = true;
        thread.call_start_time = 5;
        kernel.time = (u64{3} << 32) + 7;
        hosted::request_type request{SYSTEM_CALL_THREAD_CONTROL, 3, {0x20002, THREAD_SLEEP, 9}};
        hosted::trace_call_begin(kernel);
        hosted::trace_add(kernel, &thread, request, 7, 0);
        std::vector<trace_entry_type> recent = hosted::trace_recent_calls(kernel, &thread);
        ASSERT_EQ(recent.size(), 1u);
        std::vector<trace_entry_type> read = recent;
        if (keep) {
            ASSERT_EQ(hosted::trace_entries(kernel).size(), 1u);
            read.push_back(hosted::trace_entries(kernel)[0]);
        }
        for (const trace_entry_type &entry : read) {
            EXPECT_EQ(entry.sequence, 1u);
            EXPECT_EQ(entry.process, 0x10001u);
            EXPECT_EQ(entry.thread, 0x20002u);
            EXPECT_EQ(entry.time, kernel.time);
            EXPECT_TRUE(entry.blocked);
            EXPECT_EQ(entry.start_time, 5u);
            EXPECT_EQ(entry.result, 7);
            EXPECT_EQ(entry.argument[2], 9u);
            EXPECT_EQ(entry.argument_count, 3u);
        }
    }
}

// Each thread's ring of recent calls, which fault reports print, reads as
// the kept trace's last calls of that thread, long after the ring's records
// were first written over: texts, sends, messages, injected results and
// waits only where the call had them.
TEST(Kernel, RecentCallsReadAsTheKeptTraceOfTheirThread)
{
    kernel_type kernel;
    kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_DESTROY, .result = ORVEX_RETURN_ACCESS_DENIED});
    std::vector<u8> bytes(100, 'y');
    bytes.back() = 0;
    process_id_type process = kernel.process_start("program", [&bytes] {
        mailbox_id_type mailbox = 0, service = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        system_call_service_create("ring", &service, nullptr);
        for (u32 round = 0; round < 3; round++) {
            print("round " + std::to_string(round));
            for (u32 length : {4u, 100u}) {
                message_parameter_type message{12, 12u << 16, length, FALSE, bytes.data()};
                system_call_mailbox_send(mailbox, &message);
                message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
                system_call_mailbox_receive(mailbox, &message);
            }
            system_call_mailbox_destroy(mailbox);
            system_call_thread_name_set(round % 2 == 0 ? "even" : "");
            system_call_init();
        }
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_sleep(5);
            message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
            system_call_mailbox_send(service, &late);
            return;
        }
        for (u32 round = 0; round < 2; round++) {
            message_parameter_type waited{0, MESSAGE_CLASS_NONE, 100, TRUE, bytes.data()};
            system_call_mailbox_receive(service, &waited);
            system_call_init();
        }
    });
    kernel.process_start("sender", [&bytes] {
        mailbox_id_type service = 0;
        service_parameter_type parameter{1, &service};
        system_call_service_get("ring", &parameter, nullptr);
        system_sleep(10);
        message_parameter_type late{1, 0, 4, FALSE, bytes.data()};
        system_call_mailbox_send(service, &late);
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    // The line as printed, with what it leaves out for some calls.
    auto line = [&kernel](const trace_entry_type &entry) {
        return std::to_string(entry.sequence) + " " + kernel.trace_format(entry) + " text \"" +
               entry.text + "\" message " + std::to_string(entry.message.id);
    };
    std::map<thread_id_type, std::vector<std::string>> kept;
    for (const trace_entry_type &entry : kernel.trace()) {
        kept[entry.thread].push_back(line(entry));
    }
    for (thread_id_type thread : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "thread " << thread);
        std::vector<std::string> recent;
        for (const trace_entry_type &entry : kernel.thread_recent_calls(thread)) {
            recent.push_back(line(entry));
        }
        const std::vector<std::string> &all = kept[thread];
        ASSERT_FALSE(all.empty());
        size_t shown = std::min<size_t>(all.size(), 16);
        EXPECT_EQ(recent,
                  std::vector<std::string>(all.end() - static_cast<long>(shown), all.end()));
    }
    EXPECT_GT(kept[1].size(), 16u) << "the first thread's ring was written over";
    EXPECT_EQ(kernel.process_information(process).threads.size(), 2u);
}

// A message's send and its receive show the same first bytes in the trace,
// whether the kernel kept them beside the message or in a buffer of their own.
TEST(Kernel, TracedMessagesShowTheirFirstBytes)
{
    const u32 lengths[] = {1, 15, 16, 17, 32, 64, 100};
    auto pattern = [](u32 length, u32 index) { return static_cast<u8>(length * 3 + index); };
    std::vector<std::string> problems;
    u32 noted = 0;
    kernel_type kernel({.trace_observer = [&](const trace_entry_type &entry) {
        const trace_message_type &message = entry.message;
        if (entry.event != trace_event_type::COMPLETED || message.id == 0) {
            return;
        }
        noted++;
        bool same = message.kept == std::min(message.length, TRACE_MESSAGE_BYTES);
        for (u32 index = 0; index < message.kept && same; index++) {
            same = message.data[index] == pattern(message.length, index);
        }
        if (!same) {
            problems.push_back("message " + std::to_string(message.id) + " of " +
                               std::to_string(message.length) + " bytes");
        }
    }});
    // Outside the program's stack, which the kernel may hold elsewhere.
    std::vector<u8> bytes(128);
    kernel.process_start("program", [&] {
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        for (u32 length : lengths) {
            for (u32 index = 0; index < length; index++) {
                bytes[index] = pattern(length, index);
            }
            message_parameter_type message{1, 2, length, FALSE, bytes.data()};
            system_call_mailbox_send(mailbox, &message);
            std::fill(bytes.begin(), bytes.end(), 0);
            message = {0, MESSAGE_CLASS_NONE, 128, FALSE, bytes.data()};
            system_call_mailbox_receive(mailbox, &message);
        }
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(noted, 2 * std::size(lengths));
    EXPECT_EQ(problems, std::vector<std::string>{});
}

// With the trace neither kept nor shown, a thread's ring keeps only the
// message bytes its lines show, and its lines read as they do with the trace
// kept: texts, words, codes and dumps, short and past what a line shows; as
// the protocols' decoder reads them, and without one, by protocol, class
// number and bytes.
TEST(Kernel, RecentCallsReadTheSameWithTheTraceOff)
{
    struct sent_type {
        u32 protocol;
        u32 message_class;
        u32 length;
    };
    constexpr u32 FILE_SYSTEM = 10u << 16;
    const sent_type sent[] = {
        {1, 0, 16},                 // words
        {1, 0, 20},                 // a dump, cut short
        {12, 12u << 16, 100},       // log text
        {10, FILE_SYSTEM + 7, 100}, // a directory entry's path
        {10, FILE_SYSTEM, 4},       // a code
        {10, FILE_SYSTEM + 5, 40},  // a dump of a file-system record
        {7, 0x70001, 64},           // a dump of any other
        {7, 0x70001, 15},           // and a short one
    };
    auto lines = [&sent](bool trace_keep, const trace_decoder_type *decoder) {
        kernel_type kernel({.trace_decoder = decoder, .trace_keep = trace_keep});
        std::vector<u8> bytes(100);
        for (size_t index = 0; index < bytes.size(); index++) {
            bytes[index] = static_cast<u8>(index < 70 ? 'a' + index % 26 : index == 70 ? 0 : index);
        }
        kernel.process_start("program", [&] {
            mailbox_id_type mailbox = 0;
            system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
            for (const sent_type &row : sent) {
                message_parameter_type message{row.protocol, row.message_class, row.length, FALSE,
                                               bytes.data()};
                system_call_mailbox_send(mailbox, &message);
                message = {0, MESSAGE_CLASS_NONE, 100, FALSE, bytes.data()};
                system_call_mailbox_receive(mailbox, &message);
            }
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        std::vector<std::string> text;
        for (const trace_entry_type &entry : kernel.thread_recent_calls(1)) {
            text.push_back(kernel.trace_format(entry));
        }
        return text;
    };
    struct decoded_type {
        const trace_decoder_type *decoder;
        std::vector<const char *> parts;
    };
    const decoded_type decodings[] = {
        {&protocol_trace_decoder,
         {"words ", "text \"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl\"",
          "path \"abcdefgh", "code ", "LOG_PRINT 0xC0000",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 ...",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f\n"}},
        {nullptr,
         {"protocol 12 class 0xC0000, 100 bytes, data 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e "
          "6f 70 ...",
          "protocol 1 class 0x0, 16 bytes, data 61 62",
          "protocol 10 class 0xA0000, 4 bytes, data 61 62 63 64\n",
          "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f\n"}},
    };
    for (const decoded_type &decoding : decodings) {
        std::vector<std::string> off = lines(false, decoding.decoder);
        std::vector<std::string> kept = lines(true, decoding.decoder);
        EXPECT_EQ(off, kept);
        std::string all;
        for (const std::string &line : kept) {
            all += line + "\n";
        }
        for (const char *part : decoding.parts) {
            EXPECT_NE(all.find(part), std::string::npos) << part << " in\n" << all;
        }
        if (decoding.decoder == nullptr) {
            EXPECT_EQ(all.find("text \""), std::string::npos) << all; // no protocol's knowledge
        }
    }
}

// Host time is measured only when asked for, in what is observed: the kept
// trace never holds it, so that it stays the same from run to run.
TEST(Kernel, HostTimeIsObservedOnlyWhenAskedAndNeverKept)
{
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        u64 observed = 0, completed = 0;
        kernel_type kernel({.trace_observer =
                                [&](const trace_entry_type &entry) {
                                    observed += entry.host_nanoseconds;
                                    completed += entry.event == trace_event_type::COMPLETED;
                                },
                            .trace_host_time = asked});
        kernel.process_start("program", [] {
            mailbox_id_type mailbox = 0;
            system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
            for (u32 round = 0; round < 20; round++) {
                word_send(mailbox, round);
                u32 word = 0;
                word_receive(mailbox, &word);
            }
            system_sleep(5);
        });
        EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
        EXPECT_GT(completed, 40u);
        EXPECT_EQ(observed > 0, asked);
        for (const trace_entry_type &entry : kernel.trace()) {
            EXPECT_EQ(entry.host_nanoseconds, 0u) << kernel.trace_format(entry);
        }
    }
}
