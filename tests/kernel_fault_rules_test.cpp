// The hosted kernel's fault rules: the calls they answer, and how an
// answered call shows what it was given, a refused send's header among it.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>
#include <protocol/protocol.h>

#include <orvex/return_values.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

// Checks that a kernel can answer chosen system calls with a set result in place of carrying them
// out, and that its trace still describes them. The tests add rules with fault_add before
// kernel.run(), start a program that makes the calls, and then look at the trace, where `injected`
// marks the answered ones. They cover in turn which calls a rule picks, what an answered call's
// line shows of its arguments, and how a refused send's message header reads beside a delivered
// one's.
TEST(Kernel, FaultRulesAnswerChosenCalls)
{
    kernel_type kernel;
    std::vector<return_type> results;
    process_id_type process = kernel.process_start("faulty", [&] {
        // Calls 1 and 3 match no rule and succeed, call 2 meets the first rule, and calls 4 and 5
        // meet the second.
        for (int index = 0; index < 5; index++) {
            results.push_back(system_call_process_name_set("name"));
        }
    });
    // Makes the same call from another process, which the rules do not name, so it must go
    // through.
    kernel.process_start("other", [] { system_call_process_name_set("other"); });
    // The fields are the call's number, the process, which of its calls to answer counting from 1,
    // whether later ones are answered as well, and the result.
    kernel.fault_add({SYSTEM_CALL_PROCESS_NAME_SET, process, 2, false, ORVEX_RETURN_ACCESS_DENIED});
    kernel.fault_add({SYSTEM_CALL_PROCESS_NAME_SET, process, 4, true, ORVEX_RETURN_OUT_OF_MEMORY});
    kernel.run();
    EXPECT_EQ(results, (std::vector<return_type>{ORVEX_RETURN_SUCCESS, ORVEX_RETURN_ACCESS_DENIED,
                                                 ORVEX_RETURN_SUCCESS, ORVEX_RETURN_OUT_OF_MEMORY,
                                                 ORVEX_RETURN_OUT_OF_MEMORY}));
    // Relies on process ids being handed out in the order of the starts.
    EXPECT_EQ(kernel.process_information(process + 1).name, "other");
    size_t injected = 0;
    for (const trace_entry_type &entry : kernel.trace()) {
        // The flag adds 0 or 1 per entry; calls 2, 4 and 5 make the 3 expected below.
        injected += entry.injected;
    }
    EXPECT_EQ(injected, 3u);
}

// A call that a fault rule answers is not carried out, yet its line shows
// what the program passed, read as the call reads it: its text, up to memory
// the caller cannot reach, what it reads from its records, and the rule's
// result, with nothing written back.
TEST(Kernel, AnInjectedCallShowsWhatItWasGiven)
{
    const size_t page = ORVEX_PAGE_SIZE;
    // Two adjoining pages, of which the second then loses all access, so that reading one byte
    // beyond the first would fault.
    char *area = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    char *edge = area + page; // the first byte without access
    // No zero byte ends this text: a reader has to stop at the page boundary by itself and keep
    // the five letters it has.
    std::fill(edge - 5, edge, 'e');
    // One row: the rule to set, the program's call that meets it, and what the trace line must
    // hold.
    struct case_type {
        const char *what;
        u32 number;
        return_type result; // the rule's
        // Receives the row's `text`; the calls that need no text ignore it.
        std::function<void(const char *)> call;
        const char *text;               // where the program's text lies: a literal, or at the edge
        // Given in pieces because the line prints addresses, which vary between runs; these fall
        // in the gaps between the parts.
        std::vector<std::string> shown; // in the line's call, in order
        std::string end;                // of the line
    };
    const auto lookup = [](const char *name) {
        mailbox_id_type found = 0;
        // Room for one id, which the line must show as "with room 1".
        service_parameter_type parameter{1, &found};
        system_call_service_get(name, &parameter, nullptr);
    };
    const auto offer = [](const char *name) {
        mailbox_id_type service = 0;
        system_call_service_create(name, &service, nullptr);
    };
    const auto name_thread = [](const char *text) { system_call_thread_name_set(text); };
    const std::string denied = "= ACCESS_DENIED (injected)";
    // Two rows are answered with SUCCESS. Their lines must still show only what was passed, such
    // as where the id would go, since no call ran to fill it in.
    const case_type cases[] = {
        {"a lookup",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_ACCESS_DENIED,
         lookup,
         "file_system",
         {"SERVICE_GET(\"file_system\", found ", " with room 1, tag "},
         denied},
        {"a lookup answered found",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_SUCCESS,
         lookup,
         "file_system",
         {"SERVICE_GET(\"file_system\", found ", " with room 1, tag "},
         "= SUCCESS (injected)"},
        {"a service",
         SYSTEM_CALL_SERVICE_CREATE,
         ORVEX_RETURN_SUCCESS,
         offer,
         "kept",
         {"SERVICE_CREATE(\"kept\", id at "},
         "= SUCCESS (injected)"},
        {"a print",
         SYSTEM_CALL_DEBUG_PRINT_SIMPLE,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *text) { system_call_debug_print_simple(text); },
         "a line\n",
         {"DEBUG_PRINT_SIMPLE(\"a line\\x0a\")"},
         denied},
        {"a process name",
         SYSTEM_CALL_PROCESS_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *text) { system_call_process_name_set(text); },
         "renamed",
         {"PROCESS_NAME_SET(\"renamed\")"},
         denied},
        {"a thread name",
         SYSTEM_CALL_THREAD_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         name_thread,
         "worker",
         {"THREAD_NAME_SET(\"worker\")"},
         denied},
        {"a text that runs into memory without access",
         SYSTEM_CALL_THREAD_NAME_SET,
         ORVEX_RETURN_ACCESS_DENIED,
         name_thread,
         edge - 5,
         {"THREAD_NAME_SET(\"eeeee\")"},
         denied},
        {"no text",
         SYSTEM_CALL_SERVICE_GET,
         ORVEX_RETURN_ACCESS_DENIED,
         lookup,
         nullptr,
         {"SERVICE_GET(\"\", found "},
         denied},
        {"an entry read",
         SYSTEM_CALL_COREVIEW_ENTRY_READ,
         ORVEX_RETURN_ACCESS_DENIED,
         [](const char *) {
             coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
             system_call_coreview_entry_read(&self);
         },
         nullptr,
         {"COREVIEW_ENTRY_READ(record ", " of class SELF_INFO)"},
         denied},
        {"a send",
         SYSTEM_CALL_MAILBOX_SEND,
         ORVEX_RETURN_MAILBOX_FULL,
         [](const char *) {
             mailbox_id_type mailbox = 0;
             // No rule names this call, so it is carried out and yields the mailbox 1 that the
             // line shows; only the send below is answered.
             system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
             u32 word = 0;
             // Shifting 12 left by 16 bits gives 0xC0000, the class in the expected header. This
             // kernel has no decoder, so protocol and class appear as numbers.
             message_parameter_type message{12, 12u << 16, sizeof(word), TRUE, &word};
             system_call_mailbox_send(mailbox, &message);
         },
         nullptr,
         {"MAILBOX_SEND(mailbox 1, record "},
         "= MAILBOX_FULL (injected)\t[protocol 12 class 0xC0000, 4 bytes]"},
    };
    for (const case_type &row : cases) {
        // A fresh kernel per row restarts the numbering, which the expected "mailbox 1" depends
        // on, and keeps a row's rule from reaching the next row.
        kernel_type kernel;
        kernel.fault_add({.number = row.number, .result = row.result});
        process_id_type process = kernel.process_start("program", [&row] { row.call(row.text); });
        kernel.run();
        std::vector<std::string> injected;
        for (const trace_entry_type &entry : kernel.trace()) {
            if (entry.injected) {
                injected.push_back(kernel.trace_format(entry));
            }
        }
        // Stops here unless there is exactly one line, which also keeps the index below within
        // bounds.
        ASSERT_EQ(injected.size(), 1u) << row.what;
        const std::string &line = injected[0];
        // The tab ties the first part to the start of the call's column. If it is missing, the
        // position is npos and the searches below fail too.
        size_t at = line.find('\t' + row.shown[0]);
        for (const std::string &part : row.shown) {
            // Searching on from where the previous part began makes the order of the parts count,
            // not just their presence.
            at = line.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in " << line;
        }
        // Nothing may follow the result, so values written back after it would fail the row.
        EXPECT_TRUE(line.ends_with(row.end)) << line;
        // Not carried out: nothing printed or named.
        EXPECT_EQ(console_texts(kernel), std::vector<std::string>{}) << row.what;
        // Both names are as they were at the start, which shows that the renaming rows changed
        // nothing.
        process_information_type information = kernel.process_information(process);
        EXPECT_EQ(information.name, "program") << row.what;
        EXPECT_EQ(information.threads.at(0).name, "") << row.what;
    }
    // One row's text lies in this area, so it can be unmapped only after the loop.
    munmap(area, 2 * page);
}

// A send a rule refused shows its message's header as the same message's
// header reads where it is delivered: named by the decoder (ours, a
// developer's named class, one left unnamed), by protocol and number without
// one; alike in the kept trace and in the printed lines.
TEST(Kernel, ARefusedSendShowsItsHeaderAsADeliveredOneDoes)
{
    // Registered outside any kernel, so one call serves all the kernels below. It names class
    // 0x640000, which is 100 shifted left by 16 bits, and leaves 0x650000 unnamed.
    protocol_class_names_use({{0x640000, {"BANK_TRANSFER", "bank.classes", 1}}});
    struct case_type {
        u32 protocol;
        u32 message_class;
        u32 length;
        const char *decoded;
        const char *undecoded;
    };
    // With a decoder the header has a name if one is known, else just the class; without one it
    // gives protocol and class by number. The protocol is thus missing from the third row's
    // decoded text.
    const case_type cases[] = {
        {12, 12u << 16, 13, "LOG_PRINT 0xC0000, 13 bytes", "protocol 12 class 0xC0000, 13 bytes"},
        {100, 0x640000, 8, "BANK_TRANSFER 0x640000, 8 bytes",
         "protocol 100 class 0x640000, 8 bytes"},
        {100, 0x650000, 4, "class 0x650000, 4 bytes", "protocol 100 class 0x650000, 4 bytes"},
    };
    const trace_decoder_type *const decoders[] = {&protocol_trace_decoder, nullptr};
    for (const case_type &row : cases) {
        for (const trace_decoder_type *decoder : decoders) {
            // The trace is either printed or kept, not both, so the two sends are gathered from
            // one source at a time and the count of 2 below holds.
            for (bool printed : {false, true}) {
                char *text = nullptr;
                size_t size = 0;
                FILE *output = open_memstream(&text, &size);
                kernel_type kernel({.trace_print = printed,
                                    .trace_output = output,
                                    .trace_decoder = decoder,
                                    .trace_keep = !printed});
                // The second send is refused, the first delivered.
                kernel.fault_add({.number = SYSTEM_CALL_MAILBOX_SEND,
                                  .nth = 2,
                                  .result = ORVEX_RETURN_MAILBOX_FULL});
                kernel.process_start("program", [&row] {
                    mailbox_id_type mailbox = 0;
                    system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
                    // The longest row sends 13 bytes, which fits in the 16 here; a longer row
                    // would need a bigger buffer.
                    char bytes[16] = "abcdefghijklmn";
                    message_parameter_type message{row.protocol, row.message_class, row.length,
                                                   FALSE, bytes};
                    system_call_mailbox_send(mailbox, &message);
                    system_call_mailbox_send(mailbox, &message);
                });
                EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
                std::vector<std::string> sends;
                for (const trace_entry_type &entry : kernel.trace()) {
                    if (entry.number == SYSTEM_CALL_MAILBOX_SEND) {
                        sends.push_back(kernel.trace_format(entry));
                    }
                }
                // A memory stream's buffer and size are sure to be current only after a flush or
                // close, so this comes before `text` is read.
                fclose(output);
                std::istringstream lines(text);
                // The string stream holds its own copy, so the buffer, which belongs to the
                // caller, can be released at once.
                free(text);
                for (std::string line; std::getline(lines, line);) {
                    if (line.find("MAILBOX_SEND(") != std::string::npos) {
                        sends.push_back(line);
                    }
                }
                std::string header = decoder != nullptr ? row.decoded : row.undecoded;
                ASSERT_EQ(sends.size(), 2u) << header;
                // A delivered send shows its message's number and then the header, while a refused
                // one has no number and puts the same header in brackets.
                EXPECT_NE(sends[0].find("= SUCCESS\tmessage 1 " + header), std::string::npos)
                    << sends[0];
                EXPECT_TRUE(sends[1].ends_with("= MAILBOX_FULL (injected)\t[" + header + "]"))
                    << sends[1];
            }
        }
    }
    // The names would otherwise stay in force for later tests in the same program.
    protocol_class_names_use({});
}
