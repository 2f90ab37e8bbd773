// Fault rules in words, a spell that starts at a call and lasts a while, and
// a sweep whose every case hits exactly the call it names.
#include <client/client.h>
#include <kernel/kernel.h>
#include <run/fault_options.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace hosted;

namespace
{

constexpr const char *LOG_IMAGE = ORVEX_IMAGE_DIRECTORY "/log.so";
constexpr const char *COREVIEW_IMAGE = ORVEX_IMAGE_DIRECTORY "/coreview.so";

TEST(FaultRules, EachSpellingGivesItsRuleAndComesBackAsWritten)
{
    struct case_type {
        const char *text;
        fault_type fault;
        const char *written;
    };
    const case_type cases[] = {
        {"MAILBOX_SEND=MAILBOX_FULL",
         {SYSTEM_CALL_MAILBOX_SEND, 0, 1, false, ORVEX_RETURN_MAILBOX_FULL},
         "MAILBOX_SEND#1=MAILBOX_FULL"},
        {"mailbox_receive#3@2=ORVEX_RETURN_MAILBOX_UNAVAILABLE",
         {SYSTEM_CALL_MAILBOX_RECEIVE, 2, 3, false, ORVEX_RETURN_MAILBOX_UNAVAILABLE},
         "MAILBOX_RECEIVE#3@2=MAILBOX_UNAVAILABLE"},
        {"MEMORY_ALLOCATE#2+@3=OUT_OF_MEMORY,from=40,for=60000",
         {SYSTEM_CALL_MEMORY_ALLOCATE, 3, 2, true, ORVEX_RETURN_OUT_OF_MEMORY, 40, 60000},
         "MEMORY_ALLOCATE#2+@3=OUT_OF_MEMORY,from=40,for=60000"},
        {"*+=99,for=5", {0, 0, 1, true, 99, 0, 5}, "*#1+=99,for=5"},
        // Not all digits: a name, which may hold the separators a name allows.
        {"MAILBOX_SEND#2@coreview=MAILBOX_FULL",
         {SYSTEM_CALL_MAILBOX_SEND, 0, 2, false, ORVEX_RETURN_MAILBOX_FULL, 0, 0, "coreview"},
         "MAILBOX_SEND#2@coreview=MAILBOX_FULL"},
        {"*+@echo client@2=99,from=3",
         {0, 0, 1, true, 99, 3, 0, "echo client@2"},
         "*#1+@echo client@2=99,from=3"},
        {"SERVICE_GET@3a=99",
         {SYSTEM_CALL_SERVICE_GET, 0, 1, false, 99, 0, 0, "3a"},
         "SERVICE_GET#1@3a=99"},
    };
    for (const case_type &test : cases) {
        fault_type fault;
        std::string error;
        ASSERT_TRUE(fault_parse(test.text, &fault, &error)) << test.text << ": " << error;
        EXPECT_EQ(fault.number, test.fault.number) << test.text;
        EXPECT_EQ(fault.process, test.fault.process) << test.text;
        EXPECT_EQ(fault.nth, test.fault.nth) << test.text;
        EXPECT_EQ(fault.onward, test.fault.onward) << test.text;
        EXPECT_EQ(fault.result, test.fault.result) << test.text;
        EXPECT_EQ(fault.from_call, test.fault.from_call) << test.text;
        EXPECT_EQ(fault.lasting, test.fault.lasting) << test.text;
        EXPECT_EQ(fault.process_name, test.fault.process_name) << test.text;
        EXPECT_EQ(fault_text(fault), test.written);
    }
    const std::pair<const char *, const char *> spells[] = {
        {"40,60000@3", "MEMORY_ALLOCATE#1+@3=OUT_OF_MEMORY,from=40,for=60000"},
        {"40,60000@coreview", "MEMORY_ALLOCATE#1+@coreview=OUT_OF_MEMORY,from=40,for=60000"},
    };
    for (const auto &[text, written] : spells) {
        fault_type spell;
        std::string error;
        ASSERT_TRUE(memory_spell_parse(text, &spell, &error)) << text << ": " << error;
        EXPECT_EQ(fault_text(spell), written);
    }
}

TEST(FaultRules, ARuleThatIsWrongIsNamedByItsPart)
{
    const std::pair<const char *, const char *> faults[] = {
        {"MAILBOX_SEND", "does not end in =RESULT"},
        {"MAILBOX_SEND=FULL", "\"FULL\" is no result"},
        {"MAILBOX_SND=MAILBOX_FULL", "\"MAILBOX_SND\" is no kernel call"},
        {"MAILBOX_SEND#0=MAILBOX_FULL", "\"#0\" is no count from 1"},
        {"MAILBOX_SEND#x=MAILBOX_FULL", "\"#x\" is no count"},
        {"MAILBOX_SEND@=MAILBOX_FULL", "\"@\" names no process (an id, or a name"},
        {"MAILBOX_SEND@0=MAILBOX_FULL", "\"@0\" names no process id (a number from 1)"},
        {"MAILBOX_SEND@4294967296=MAILBOX_FULL", "\"@4294967296\" names no process id"},
        {"MAILBOX_SEND=MAILBOX_FULL,from=0", "\",from=0\" is neither"},
        {"MAILBOX_SEND=MAILBOX_FULL,until=3", "\",until=3\" is neither"},
    };
    for (const auto &[text, problem] : faults) {
        fault_type fault;
        std::string error;
        EXPECT_FALSE(fault_parse(text, &fault, &error)) << text;
        EXPECT_NE(error.find(problem), std::string::npos) << text << ": " << error;
    }
    for (const char *text : {"40", "40,", "0,100", "40,0", "x,100", "40,100@", "40,100@0"}) {
        fault_type fault;
        std::string error;
        EXPECT_FALSE(memory_spell_parse(text, &fault, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// A peer that asks for a page every 100 virtual ms: a spell from its fourth
// call for 250 ms refuses the asks within it and no other.
TEST(FaultRules, ASpellRefusesPagesFromItsCallForItsTimeAlone)
{
    kernel_type kernel;
    fault_type spell;
    std::string error;
    ASSERT_TRUE(memory_spell_parse("4,250", &spell, &error)) << error;
    kernel.fault_add(spell);
    kernel.process_start("asking", [] {
        for (int ask = 0; ask < 8; ask++) {
            void *page = nullptr;
            system_call_memory_allocate(&page, 1);
            system_sleep(100);
        }
    });
    kernel.run();
    std::vector<std::pair<u64, s32>> asks; // sequence, result
    u64 began = 0;
    for (const trace_entry_type &entry : kernel.trace()) {
        if (entry.sequence == 4) {
            began = entry.start_time;
        }
        if (entry.number == SYSTEM_CALL_MEMORY_ALLOCATE) {
            bool within = entry.sequence >= 4 && entry.start_time < began + 250;
            EXPECT_EQ(entry.result, within ? ORVEX_RETURN_OUT_OF_MEMORY : ORVEX_RETURN_SUCCESS)
                << "call " << entry.sequence << " at " << entry.start_time << " ms";
            asks.push_back({entry.sequence, entry.result});
        }
    }
    ASSERT_EQ(asks.size(), 8u);
    EXPECT_EQ(asks[0].second, ORVEX_RETURN_SUCCESS);
    EXPECT_EQ(asks[2].second, ORVEX_RETURN_OUT_OF_MEMORY);
    EXPECT_EQ(asks[4].second, ORVEX_RETURN_SUCCESS);
}

// Three peers: two that share a name and one that renames itself between
// its asks for a page. A rule by name takes the calls of every process that
// bears the name as it makes them, counted together; by id, one process's.
TEST(FaultRules, ARuleByNameTakesTheCallsMadeUnderThatName)
{
    struct case_type {
        const char *rule;
        std::vector<std::pair<process_id_type, u64>> refused; // process, at virtual ms
    };
    const case_type cases[] = {
        {"MEMORY_ALLOCATE#1+@twin=OUT_OF_MEMORY", {{1, 0}, {2, 10}, {1, 20}, {2, 30}}},
        {"MEMORY_ALLOCATE#2@twin=OUT_OF_MEMORY", {{2, 10}}},
        {"MEMORY_ALLOCATE#2@2=OUT_OF_MEMORY", {{2, 30}}},
        {"MEMORY_ALLOCATE#1+@before=OUT_OF_MEMORY", {{3, 5}}},
        {"MEMORY_ALLOCATE#1+@after=OUT_OF_MEMORY", {{3, 15}}},
        // The call that renames is made under the name before it.
        {"PROCESS_NAME_SET#1+@after=INVALID_ARGUMENT", {}},
        {"MEMORY_ALLOCATE#1+@nobody=OUT_OF_MEMORY", {}},
    };
    for (const case_type &test : cases) {
        kernel_type kernel;
        fault_type fault;
        std::string error;
        ASSERT_TRUE(fault_parse(test.rule, &fault, &error)) << test.rule << ": " << error;
        kernel.fault_add(fault);
        auto asking = [](u64 first) {
            return [first] {
                void *page = nullptr;
                system_sleep(first);
                system_call_memory_allocate(&page, 1);
                system_sleep(20);
                system_call_memory_allocate(&page, 1);
            };
        };
        kernel.process_start("twin", asking(0));
        kernel.process_start("twin", asking(10));
        kernel.process_start("before", [] {
            void *page = nullptr;
            system_sleep(5);
            system_call_memory_allocate(&page, 1);
            system_process_name_set("after");
            system_sleep(10);
            system_call_memory_allocate(&page, 1);
        });
        kernel.run();
        std::vector<std::pair<process_id_type, u64>> refused;
        for (const trace_entry_type &entry : kernel.trace()) {
            if (entry.injected) {
                refused.push_back({entry.process, entry.start_time});
            }
        }
        EXPECT_EQ(refused, test.refused) << test.rule;
        std::vector<process_id_type> answered = {test.refused.empty() ? 0
                                                                      : test.refused.back().first};
        EXPECT_EQ(kernel.faults_answered(), answered) << test.rule;
    }
}

// The log service and coreview booting, and two threads of one process
// whose receives complete in the other order than they were made: the first
// waits for a later process's message, the second finds one at once.
std::vector<trace_entry_type> boot(const std::vector<fault_type> &faults)
{
    std::vector<trace_entry_type> observed;
    kernel_options_type options;
    options.trace_observer = [&](const trace_entry_type &entry) { observed.push_back(entry); };
    kernel_type kernel(options);
    for (const fault_type &fault : faults) {
        kernel.fault_add(fault);
    }
    EXPECT_NE(kernel.process_start_image(LOG_IMAGE), 0u);
    EXPECT_NE(kernel.process_start_image(COREVIEW_IMAGE), 0u);
    mailbox_id_type waited = 0;
    process_id_type receiving = kernel.process_start("receiving", [&] {
        client::message_type message;
        system_call_mailbox_create(&waited, 4096);
        client::message_receive(waited, &message, client::waiting_type::BLOCK);
    });
    kernel.thread_start(receiving, [] {
        mailbox_id_type own = 0;
        client::message_type message;
        system_call_mailbox_create(&own, 4096);
        client::message_send(own, {1, 2, {3}});
        client::message_receive(own, &message, client::waiting_type::BLOCK);
    });
    kernel.process_start("sending", [&] {
        system_sleep(10);
        client::message_send(waited, {1, 2, {3}});
    });
    kernel.run();
    return observed;
}

bool made_here(const trace_entry_type &entry)
{
    return entry.event == trace_event_type::BLOCKED ||
           (entry.event == trace_event_type::COMPLETED && !entry.blocked);
}

// Where the call made at `observed[at]` lies among its thread's calls.
std::pair<thread_id_type, u64> place_of(const std::vector<trace_entry_type> &observed, size_t at)
{
    u64 count = 0;
    for (size_t index = 0; index <= at; index++) {
        count += made_here(observed[index]) && observed[index].thread == observed[at].thread;
    }
    return {observed[at].thread, count};
}

// Every case of the sweep: the run with its rule answers the very call of
// the first run it names (the same thread's same call, the run being the
// same up to it), and no other.
TEST(FaultSweep, EveryCaseAnswersExactlyTheCallItNames)
{
    std::vector<trace_entry_type> first = boot({});
    std::vector<fault_case_type> cases = fault_sweep_cases(first);
    ASSERT_GT(cases.size(), 40u);
    for (const fault_case_type &test : cases) {
        ASSERT_TRUE(made_here(first.at(test.call))) << test.label;
        std::pair<thread_id_type, u64> named = place_of(first, test.call);
        std::vector<trace_entry_type> faulted = boot({test.fault});
        int injected = 0;
        for (size_t index = 0; index < faulted.size(); index++) {
            const trace_entry_type &entry = faulted[index];
            if (entry.event == trace_event_type::COMPLETED && entry.injected) {
                injected++;
                EXPECT_EQ(place_of(faulted, index), named) << test.label;
                EXPECT_EQ(entry.result, test.fault.result) << test.label;
            }
        }
        EXPECT_EQ(injected, 1) << test.label;
        EXPECT_EQ(test.option, "--fault " + fault_text(test.fault));
    }
    std::vector<fault_case_type> coreview = fault_sweep_cases(first, {2});
    ASSERT_FALSE(coreview.empty());
    EXPECT_LT(coreview.size(), cases.size());
    for (const fault_case_type &test : coreview) {
        EXPECT_EQ(test.fault.process, 2u) << test.label;
    }
}

// A spell of one process's from each call a sweep gives for it begins at a
// call of that process: a rule for any call of the process from there is
// answered at that very call of the run, whether the call completed at once
// or waited (the receiving process's first receive waits for a later one).
TEST(FaultSweep, EachCallOfAProcessIsWhereItsRuleFromThereBegins)
{
    std::vector<trace_entry_type> first = boot({});
    for (process_id_type process : {2u, 3u, 4u}) {
        std::vector<u64> calls = fault_sweep_calls_of(first, process);
        // Every call of the process is where one of them begins, but that
        // a call made while another of its calls waits, none completed
        // between, begins where that one does: the receiving process's
        // second thread starts so.
        size_t made = std::count_if(first.begin(), first.end(), [&](const trace_entry_type &entry) {
            return made_here(entry) && entry.process == process;
        });
        EXPECT_EQ(calls.size(), made - (process == 3)) << "process " << process;
        EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
        EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
        for (u64 call : calls) {
            std::vector<trace_entry_type> faulted =
                boot({{0, process, 1, false, ORVEX_RETURN_INVALID_ARGUMENT, call}});
            std::vector<std::pair<process_id_type, u64>> injected; // process, call
            for (const trace_entry_type &entry : faulted) {
                if (entry.event == trace_event_type::COMPLETED && entry.injected) {
                    injected.push_back({entry.process, entry.sequence});
                }
            }
            EXPECT_EQ(injected, (std::vector<std::pair<process_id_type, u64>>{{process, call}}))
                << "process " << process << ", from call " << call;
        }
    }
}

struct process_list_case_type {
    const char *text;
    std::vector<process_id_type> processes; // none with no names: refused
    std::vector<std::string> names;
    const char *error;
};

TEST(FaultSweep, ProcessListsNameEachProcessOnceByIDOrName)
{
    const process_list_case_type rows[] = {
        {"3", {3}, {}, ""},
        {"4,1,2", {1, 2, 4}, {}, ""},
        {"2,coreview", {2}, {"coreview"}, ""},
        {"echo server,3a,-1", {}, {"echo server", "3a", "-1"}, ""},
        {"", {}, {}, "\"\" names no process (an id from 1, or a name)"},
        {"0", {}, {}, "\"0\" names no process"},
        {"1,", {}, {}, "\"\" names no process"},
        {"1,,2", {}, {}, "\"\" names no process"},
        {"4294967296", {}, {}, "\"4294967296\" names no process"},
        {"2,3,2", {}, {}, "process 2 is named twice"},
        {"log,2,log", {}, {}, "process log is named twice"},
    };
    for (const process_list_case_type &row : rows) {
        std::vector<process_id_type> processes;
        std::vector<std::string> names;
        std::string error;
        bool parsed = process_list_parse(row.text, &processes, &names, &error);
        EXPECT_EQ(parsed, !row.processes.empty() || !row.names.empty())
            << row.text << ": " << error;
        if (parsed) {
            EXPECT_EQ(processes, row.processes) << row.text;
            EXPECT_EQ(names, row.names) << row.text;
        } else {
            EXPECT_NE(error.find(row.error), std::string::npos) << row.text << ": " << error;
        }
    }
}

} // namespace
