// The verdict on a run under one fault of coreview's, case by case: each row
// a served run changed in one way, and whether the fault alone explains it.
#include <run/fault_effects.h>

#include <orvex/return_values.h>
#include <orvex/system_calls.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

using namespace hosted;

namespace
{

// These are thread ids. The process id 3 that served() and printed() also use is a separate number
// that merely equals DISPATCHER.
constexpr thread_id_type DISPATCHER = 3;
constexpr thread_id_type CONNECTION = 5;

// The four payload words are zero in every answer built here, so two answers differ by message
// class alone.
client::message_type answer(u32 message_class)
{
    return {IPC_PROTOCOL_FILE_SYSTEM, message_class, {0, 0, 0, 0}};
}

// Three different classes let a row show which answer is missing or misplaced, something three
// equal answers would hide.
const client::message_type FIRST = answer(IPC_FILE_SYSTEM_UNMOUNT);
const client::message_type SECOND = answer(IPC_FILE_SYSTEM_FILE_OPEN);
const client::message_type THIRD = answer(IPC_FILE_SYSTEM_FILE_READ);

// A run in which a refused send took nothing: coreview up, one client
// served all three answers it was owed.
faulted_run_type served()
{
    faulted_run_type run;
    // The rule reads as call, process, count, onward and result: the second MAILBOX_SEND of
    // process 3, and no later one, gets ACCESS_DENIED.
    run.fault = {SYSTEM_CALL_MAILBOX_SEND, 3, 2, false, ORVEX_RETURN_ACCESS_DENIED};
    run.threads = {{DISPATCHER, "Service handler", true},
                   {CONNECTION, "Handling connection", true}};
    run.released = true;
    client_fared_type client;
    client.name = "the session";
    client.outcome = client_outcome_type::CONNECTED;
    client.finished = true;
    // Rows shorten or reorder received and leave owed alone, so owed stays the full list that the
    // losses are counted against.
    client.owed = {FIRST, SECOND, THIRD};
    client.received = client.owed;
    run.clients = {client};
    return run;
}

struct effect_case_type {
    const char *name;
    // Applied to a fresh served() run, so a row states only what differs and can't disturb another
    // row.
    std::function<void(faulted_run_type &)> change;
    const char *problem; // empty: the fault explains it
};

// Process, count and onward stay as served() set them, so the rule still answers a single call of
// process 3.
void fault_set(faulted_run_type &run, u32 number, s32 result)
{
    run.fault.number = number;
    run.fault.result = result;
}

// The received answers stay complete, so the waiting is the only thing left for the verdict to
// explain.
void left_waiting(faulted_run_type &run)
{
    run.clients[0].finished = false;
    run.clients[0].waiting = true;
}

// With ended false the thread stays alive after its line, which is how a row shows a thread that
// went on.
void printed(faulted_run_type &run, const char *text, thread_id_type thread, bool ended)
{
    run.printed.push_back({0, 3, thread, text});
    for (thread_information_type &information : run.threads) {
        // Only the thread that printed can be marked as ended, and one already dead stays dead.
        // For CONNECTION with ended true, thread 5 becomes dead and thread 3 keeps its state.
        information.alive = information.alive && !(ended && information.thread == thread);
    }
}

// Row names also become test names, so they must still differ once spaces and punctuation are
// dropped.
const effect_case_type effect_cases[] = {
    {"everything served", [](faulted_run_type &) {}, ""},
    {"the one answer a refused send carried",
     [](faulted_run_type &run) {
         run.clients[0].received = {FIRST, THIRD};
     },
     ""},
    {"two answers after a refused send",
     [](faulted_run_type &run) { run.clients[0].received = {FIRST}; },
     "the session: 2 of the 3 answers owed were lost, where it may lose one"},
    {"every answer after a send that found the client gone",
     [](faulted_run_type &run) {
         // The same two answers are lost as in the row before, but with this result the loss of
         // everything after the failed send is accepted.
         run.fault.result = ORVEX_RETURN_MAILBOX_UNAVAILABLE;
         run.clients[0].received = {FIRST};
     },
     ""},
    {"an answer before a send that found the client gone",
     [](faulted_run_type &run) {
         run.fault.result = ORVEX_RETURN_MAILBOX_UNAVAILABLE;
         // FIRST and THIRD are missing, hence 2 of 3. The gap before SECOND is what a vanished
         // client can't account for.
         run.clients[0].received = {SECOND};
     },
     "the session: 2 of the 3 answers owed were lost"},
    {"an answer after a refused receive",
     [](faulted_run_type &run) {
         // A refused receive carries no answer, so even one loss counts against the run, where a
         // refused send would excuse it.
         fault_set(run, SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_ACCESS_DENIED);
         run.clients[0].received = {FIRST, THIRD};
     },
     "1 of the 3 answers owed were lost, where it may lose none: a refused MAILBOX_RECEIVE"},
    {"every answer once the service mailbox was lost",
     [](faulted_run_type &run) {
         fault_set(run, SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_MAILBOX_UNAVAILABLE);
         run.service_lost = true;
         run.clients[0].received = {};
     },
     ""},
    {"the service mailbox lost, but not by the fault",
     [](faulted_run_type &run) {
         // The fault is still the refused send from served(), so the lost mailbox has no cause in
         // it and excuses none of the three losses.
         run.service_lost = true;
         run.clients[0].received = {};
     },
     "3 of the 3 answers owed were lost"},
    {"answers out of order",
     [](faulted_run_type &run) {
         // SECOND is owed after FIRST, so the FIRST that follows it is the one reported, by its
         // class UNMOUNT.
         run.clients[0].received = {SECOND, FIRST};
     },
     "the session: an answer not owed, or out of order: UNMOUNT 0xA000B"},
    {"a line coreview does not print under faults",
     [](faulted_run_type &run) {
         printed(run, "Bad packet received (class = 1).", DISPATCHER, true);
     },
     "coreview printed \"Bad packet received (class = 1).\""},
    {"a fatal line from a thread that ended",
     [](faulted_run_type &run) { printed(run, "Failed to create a mailbox.", CONNECTION, true); },
     ""},
    {"a fatal line from a thread held for good",
     [](faulted_run_type &run) {
         printed(run, "Failed to create a mailbox.", CONNECTION, false);
         // The thread is still alive, as in the next row. This blocked entry alone makes the
         // difference between held for good and went on.
         run.blocked.push_back({3, CONNECTION, "coreview", "Handling connection", "resume", ""});
     },
     ""},
    {"a fatal line from a thread that went on",
     [](faulted_run_type &run) { printed(run, "Failed to create a mailbox.", CONNECTION, false); },
     "a thread of coreview went on after it printed \"Failed to create a mailbox.\""},
    {"a client left waiting", left_waiting, "the session was left waiting for good"},
    {"a client left waiting for a connection that could not be established",
     [](faulted_run_type &run) {
         left_waiting(run);
         printed(run, "Failed to establish the connection.", CONNECTION, true);
     },
     ""},
    {"a client left waiting by a refused release",
     [](faulted_run_type &run) {
         fault_set(run, SYSTEM_CALL_PROCESS_PARENT_UNBLOCK, ORVEX_RETURN_INVALID_ARGUMENT);
         // Both halves matter: the refused unblock and a parent never released. The next row keeps
         // released true under the same fault, and the wait is then a problem.
         run.released = false;
         left_waiting(run);
     },
     ""},
    {"a client left waiting though coreview released it",
     [](faulted_run_type &run) {
         fault_set(run, SYSTEM_CALL_PROCESS_PARENT_UNBLOCK, ORVEX_RETURN_INVALID_ARGUMENT);
         left_waiting(run);
     },
     "the session was left waiting for good"},
    {"coreview not started, and gone",
     [](faulted_run_type &run) {
         run.released = false;
         // Replaces both threads with a single dead one, so nothing of coreview is left running.
         // The next row keeps the live threads and is reported.
         run.threads = {{DISPATCHER, "Initialising", false}};
         run.clients[0].outcome = client_outcome_type::NOT_STARTED;
     },
     ""},
    {"coreview not started, but running",
     [](faulted_run_type &run) {
         run.released = false;
         run.clients[0].outcome = client_outcome_type::NOT_STARTED;
     },
     "the session: coreview neither started nor ended"},
    {"a connection refused",
     [](faulted_run_type &run) { run.clients[0].outcome = client_outcome_type::REFUSED; }, ""},
    {"no service after the release",
     [](faulted_run_type &run) { run.clients[0].outcome = client_outcome_type::NO_SERVICE; },
     "the session: coreview released its parent, but no service was found"},
    {"a late client served in part after a refused send",
     [](faulted_run_type &run) {
         // The copy brings along the owed list and the finished state, so the missing third answer
         // is the only flaw. One lost answer would be excused for the first client, but not for a
         // late one.
         client_fared_type late = run.clients[0];
         late.name = "late client";
         late.late = true;
         late.received = {FIRST, SECOND};
         run.clients.push_back(late);
     },
     "late client: answer 3 is missing, owed FILE_READ 0xA0005"},
    {"a late client left waiting once the service mailbox was lost",
     [](faulted_run_type &run) {
         // The result is ACCESS_DENIED and not MAILBOX_UNAVAILABLE, so the late client's wait is
         // excused by service_lost under a failed receive.
         fault_set(run, SYSTEM_CALL_MAILBOX_RECEIVE, ORVEX_RETURN_ACCESS_DENIED);
         run.service_lost = true;
         client_fared_type late = run.clients[0];
         late.late = true;
         late.finished = false;
         run.clients.push_back(late);
     },
     ""},
    {"the call limit", [](faulted_run_type &run) { run.end = run_end_type::CALL_LIMIT; },
     "a thread spins: the call limit was reached"},
};

// GoogleTest finds this overload through the row's namespace and prints the name on failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const effect_case_type &row, std::ostream *output)
{
    *output << row.name;
}

class FaultEffects : public testing::TestWithParam<effect_case_type>
{
};

TEST_P(FaultEffects, TheFaultAloneExplainsTheRunOrNot)
{
    faulted_run_type run = served();
    GetParam().change(run);
    std::string problem = faulted_check(run);
    // An empty text needs its own branch: find("") matches at 0 in any string, so the substring
    // check would pass whatever the verdict said.
    if (*GetParam().problem == '\0') {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Verdict, FaultEffects, testing::ValuesIn(effect_cases),
                         [](const testing::TestParamInfo<effect_case_type> &info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names. "coreview not started, and gone" becomes
                             // "CoreviewNotStartedAndGone".
                             std::string name;
                             bool upper = true;
                             for (const char *at = info.param.name; *at != '\0'; at++) {
                                 if (*at == ' ') {
                                     upper = true;
                                 } else if (std::isalnum(static_cast<unsigned char>(*at))) {
                                     name += upper ? static_cast<char>(std::toupper(*at)) : *at;
                                     // Cleared only when a character is taken, so punctuation
                                     // after a space doesn't use up the capital.
                                     upper = false;
                                 }
                             }
                             return name;
                         });

// Only a rule that answers one call of one process is judged so.
TEST(FaultRules, OnlyARuleOfOneCallOfOneProcessIsJudgedSo)
{
    // Each variant below changes one field of this rule, so every field is shown to be enough by
    // itself to make the rule too wide.
    fault_type one{SYSTEM_CALL_MAILBOX_SEND, 3, 2, false, ORVEX_RETURN_ACCESS_DENIED};
    EXPECT_TRUE(fault_single_call(one));
    fault_type onward = one;
    onward.onward = true;
    fault_type anyone = one;
    // Zero stands for any process here, and a zero number below for any kernel call.
    anyone.process = 0;
    fault_type any_call = one;
    any_call.number = 0;
    fault_type from = one;
    from.from_call = 10;
    fault_type lasting = one;
    lasting.lasting = 100;
    for (const fault_type &other : {onward, anyone, any_call, from, lasting}) {
        EXPECT_FALSE(fault_single_call(other));
    }
}

} // namespace
