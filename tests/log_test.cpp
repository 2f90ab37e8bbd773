// The log client against the hosted kernel: finding and connecting to the
// "log" service in virtual time, and the exact bytes of the records it sends.
// The log services here are peers that accept one connection and keep every
// record they receive.
#include <gtest/gtest.h>

#include <client/client.h>
#include <kernel/kernel.h>
#include <log/log.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using hosted::kernel_type;
using hosted::run_end_type;
using hosted::trace_entry_type;

constexpr tag_type *NO_TAG = nullptr;
// Compared by address, not by text: a test that finds this same pointer in log_class after
// log_init knows the field was not written.
const char *const UNSET = "unset";

// One message as the peer service received it; data is cut to length, so an empty message has
// empty data.
struct received_type {
    u32 protocol;
    u32 message_class;
    u32 length;
    std::vector<u8> data;
};

// What a peer service shares with its test. The service process fills it through a pointer while
// the kernel runs, so it must outlive kernel.run(). connection is the mailbox the service receives
// on, which is the one the client sends to.
struct log_service_type {
    ipc_structure_type service{};
    mailbox_id_type connection = 0;
    bool requested = false;
    std::vector<received_type> records;
};

// Registers "log", takes one connection request and then keeps each record
// that comes; with an `answer` class it answers the request with an empty
// message of that class instead, and stays.
process_id_type log_service_start(kernel_type &kernel, log_service_type *log_service,
                                  std::optional<u32> answer = {})
{
    // The structure is captured as a pointer and the answer as a copy, because the body runs after
    // this function has returned.
    return kernel.process_start("log", [log_service, answer] {
        EXPECT_EQ(ipc_service_create("log", &log_service->service, NO_TAG), IPC_RETURN_SUCCESS);
        if (ipc_service_connection_wait(&log_service->service) != IPC_RETURN_CONNECTION_REQUESTED) {
            return;
        }
        log_service->requested = true;
        // Only the output side is known at this point; the input mailbox starts as 0 and is read
        // back once the connection has been established.
        ipc_structure_type end{0, log_service->service.output_mailbox_id};
        // Tests whether an answer was given, not its value, so a message class of 0 would count as
        // an answer too.
        if (answer) {
            message_parameter_type message{IPC_PROTOCOL_GENERAL, *answer, 0, TRUE, nullptr};
            EXPECT_EQ(ipc_send(end.output_mailbox_id, &message), IPC_RETURN_SUCCESS);
            // Waiting for another request keeps the peer from ending straight after its answer, so
            // what the client sees comes from the answer alone.
            ipc_service_connection_wait(&log_service->service);
            return;
        }
        EXPECT_EQ(ipc_connection_establish(&end), IPC_RETURN_SUCCESS);
        log_service->connection = end.input_mailbox_id;
        for (;;) {
            // Each round offers a fresh area of 2048 bytes, well above the 516 of a log record, so
            // that an overlong record would be kept with its real length instead of being taken
            // for a good one.
            std::vector<u8> area(2048);
            message_parameter_type message{IPC_PROTOCOL_LOG, MESSAGE_CLASS_NONE, 2048, TRUE,
                                           area.data()};
            // The loop has no other way out than a failed receive. Otherwise the service stays
            // blocked here when the clients are done, and the run ends with it waiting.
            if (ipc_receive(end.input_mailbox_id, &message, nullptr) != IPC_RETURN_SUCCESS) {
                return;
            }
            // The length went in as the size of the area and now holds the size of the message, so
            // the unused tail is dropped.
            area.resize(message.length);
            log_service->records.push_back(
                {message.protocol, message.message_class, message.length, area});
        }
    });
}

// Fixture with one kernel and one client log structure. Tests start their peers and the client
// first, then call run(), and look at the results and the call trace only after that.
class LogTest : public testing::Test
{
  protected:
    kernel_type kernel;
    // The class starts as UNSET so that a failed log_init can be shown to have left it alone.
    log_structure_type log{{0, 0}, UNSET, 0};
    // Starts as -1, so a client that never got through log_init does not pass for a successful
    // one.
    return_type initialised = -1;
    u64 initialised_at = 0;

    // Starts a client that sleeps for delay, connects, and then runs after inside the same
    // process. after runs whatever log_init returned, so tests that print from it also check
    // initialised. Locals it captures by reference must live until run() is over.
    process_id_type client_start(std::function<void()> after = {}, u32 delay = 0)
    {
        return kernel.process_start("client", [this, after, delay] {
            if (delay != 0) {
                system_sleep(delay);
            }
            initialised = log_init(&log, "test_class", NO_TAG);
            // Read in virtual time directly after log_init, so with no delay it is the time
            // log_init itself took.
            initialised_at = kernel_type::current()->time();
            if (after) {
                after();
            }
        });
    }

    // Accepts any end but the call limit: peers that wait for more records leave the run
    // unfinished by design, whereas reaching the limit means that something kept making calls.
    void run()
    {
        hosted::run_result_type result = kernel.run();
        ASSERT_NE(result.end, run_end_type::CALL_LIMIT) << kernel.run_result_format(result);
    }

    std::vector<trace_entry_type> calls(u32 number, process_id_type process) const
    {
        return client::trace_select(kernel, {.process = process, .number = number});
    }

    // Counts the thread's sleeps of exactly 1000, the pause between lookups. Sleeps of another
    // length, such as a client's start delay of 10, are left out.
    size_t lookup_pauses(process_id_type process) const
    {
        size_t pauses = 0;
        for (const trace_entry_type &entry : calls(SYSTEM_CALL_THREAD_CONTROL, process)) {
            pauses += entry.argument[1] == THREAD_SLEEP && entry.argument[2] == 1000;
        }
        return pauses;
    }
};

// --- Connecting ---------------------------------------------------------------

TEST_F(LogTest, NoServiceMeansSixLookupsASecondApart)
{
    process_id_type client = client_start();
    run();
    EXPECT_EQ(initialised, LOG_RETURN_SERVICE_UNAVAILABLE);
    EXPECT_EQ(log.log_class, UNSET);
    std::vector<trace_entry_type> lookups = calls(SYSTEM_CALL_SERVICE_GET, client);
    ASSERT_EQ(lookups.size(), 6u);
    for (size_t index = 0; index < lookups.size(); index++) {
        // Lookups come at 0, 1000, 2000 and so on up to 5000.
        EXPECT_EQ(lookups[index].time, index * 1000);
        EXPECT_EQ(lookups[index].text, "log");
    }
    // The last lookup is followed by a pause as well, which is why there are six pauses, not five,
    // and log_init gives up at 6000.
    EXPECT_EQ(lookup_pauses(client), 6u);
    EXPECT_EQ(initialised_at, 6000u);
}

TEST_F(LogTest, NullStructureIsRefusedBeforeAnyLookup)
{
    // A service is there to be found, so the refusal can come only from the null structure and not
    // from a failed lookup.
    log_service_type service;
    log_service_start(kernel, &service);
    return_type result = -1;
    process_id_type client =
        kernel.process_start("client", [&] { result = log_init(nullptr, "test_class", NO_TAG); });
    run();
    EXPECT_EQ(result, LOG_RETURN_INVALID_ARGUMENT);
    EXPECT_TRUE(calls(SYSTEM_CALL_SERVICE_GET, client).empty());
    EXPECT_TRUE(calls(SYSTEM_CALL_MAILBOX_SEND, client).empty());
}

TEST_F(LogTest, ElevenServicesAreTooManyAfterOneLookup)
{
    log_service_type services[11];
    for (log_service_type &service : services) {
        log_service_start(kernel, &service);
    }
    process_id_type client = client_start({}, 10); // after every registration
    run();
    EXPECT_EQ(initialised, LOG_RETURN_SERVICE_UNAVAILABLE);
    EXPECT_EQ(log.log_class, UNSET);
    // Finding too many services is final, unlike finding none: there is no second lookup and no
    // pause, and the clock still shows the 10 of the client's own delay.
    EXPECT_EQ(calls(SYSTEM_CALL_SERVICE_GET, client).size(), 1u);
    EXPECT_EQ(lookup_pauses(client), 0u);
    EXPECT_EQ(initialised_at, 10u);
    for (const log_service_type &service : services) {
        EXPECT_FALSE(service.requested);
    }
}

TEST_F(LogTest, OfSeveralServicesTheFirstIsUsed)
{
    log_service_type first, second;
    log_service_start(kernel, &first);
    log_service_start(kernel, &second);
    // The delay lets both services register before the lookup; without it the client might see
    // only one and the choice would not be tested.
    client_start([this] { log_print(&log, LOG_URGENCY_DEBUG, "hello"); }, 10);
    run();
    EXPECT_EQ(initialised, LOG_RETURN_SUCCESS);
    EXPECT_STREQ(log.log_class, "test_class");
    EXPECT_TRUE(first.requested);
    EXPECT_FALSE(second.requested);
    // The client's output mailbox is the one the first service receives on, so the two ends are
    // really joined.
    EXPECT_EQ(log.ipc_structure.output_mailbox_id, first.connection);
    EXPECT_EQ(first.records.size(), 1u);
}

// A refusal, or an answer of a kind no connection reply has: the client is
// told at once, rather than wait for a reply that the service will not send.
TEST_F(LogTest, ConnectionRefusedOrWronglyAnsweredIsUnavailable)
{
    for (u32 answer : std::initializer_list<u32>{IPC_GENERAL_CONNECTION_REFUSED,
                                                 IPC_GENERAL_ECHO_REQUEST, 0x77}) {
        SCOPED_TRACE(testing::Message() << "answer class " << answer);
        // These locals hide the fixture's members. Each answer gets a new kernel, so that a
        // service from an earlier round cannot be found in a later one.
        kernel_type kernel;
        log_service_type service;
        log_structure_type log{{0, 0}, UNSET, 0};
        return_type result = -1;
        log_service_start(kernel, &service, answer);
        kernel.process_start("client", [&] { result = log_init(&log, "test_class", NO_TAG); });
        kernel.run();
        EXPECT_TRUE(service.requested);
        EXPECT_EQ(result, LOG_RETURN_SERVICE_UNAVAILABLE);
        EXPECT_EQ(log.log_class, UNSET);
    }
}

// --- Records ------------------------------------------------------------------

std::string field(const char (&text)[LOG_TEXT_SIZE])
{
    // Takes the whole field, zeros included, so that a comparison also covers the bytes after the
    // text.
    return std::string(text, LOG_TEXT_SIZE);
}

// The expected content of a field: "0123456789" becomes those ten bytes and 246 zeros, while a
// text of 300 bytes becomes its first 256 with no zero at all.
std::string padded(const std::string &text)
{
    std::string field = text.substr(0, LOG_TEXT_SIZE);
    field.resize(LOG_TEXT_SIZE, '\0');
    return field;
}

// A repeating alphabet makes a shifted or wrongly cut text visible: of a long text, byte 255 is
// 'v' (255 % 26 = 21) and byte 256, the first to be cut, is 'w'.
std::string long_text(size_t length)
{
    std::string text;
    for (size_t index = 0; index < length; index++) {
        text += static_cast<char>('a' + index % 26);
    }
    return text;
}

// One print call and the record it must produce. print is handed the case's urgency, so the value
// sent and the value expected cannot drift apart.
struct print_case_type {
    const char *name;
    u32 urgency;
    std::string message; // what the record's message field must hold
    std::function<return_type(log_structure_type *, u32)> print;
};

// Every record is one 516-byte message; each text is zero-filled to its field
// or cut to it without a terminator.
TEST_F(LogTest, RecordsHoldTheirTextsBoundedByTheirFields)
{
    const std::string three_hundred = long_text(300);
    const std::string fifteen_hundred = long_text(1500);
    // Makes a print function for a plain message. The inner lambda holds its own copy of the text,
    // since it is called later, from the client process.
    auto text = [](const std::string &message) {
        return [message](log_structure_type *log, u32 urgency) {
            return log_print(log, urgency, message.c_str());
        };
    };
    const print_case_type cases[] = {
        {"ten bytes", LOG_URGENCY_INFORMATIVE, padded("0123456789"), text("0123456789")},
        {"300 bytes", LOG_URGENCY_ERROR, three_hundred.substr(0, 256), text(three_hundred)},
        {"empty", LOG_URGENCY_EMERGENCY, padded(""), text("")},
        {"urgency 7", 7, padded("seven"), text("seven")},
        {"formatted", LOG_URGENCY_DEBUG, padded("count=42 name=disk"),
         [](log_structure_type *log, u32 urgency) {
             return log_print_formatted(log, urgency, "count=%d name=%s", 42, "disk");
         }},
        {"formatted past its area", LOG_URGENCY_WARNING, fifteen_hundred.substr(0, 256),
         [&](log_structure_type *log, u32 urgency) {
             return log_print_formatted(log, urgency, "%s", fifteen_hundred.c_str());
         }},
        // An expansion twice the size of the area: it must not run past it.
        {"wide", LOG_URGENCY_WARNING, std::string(256, ' '),
         [](log_structure_type *log, u32 urgency) {
             // The width pads "x" on the left with 2047 spaces, so the 256 bytes that fit in the
             // field are all spaces and the "x" is cut off.
             return log_print_formatted(log, urgency, "%2048s", "x");
         }},
    };

    log_service_type service;
    std::vector<return_type> results;
    log_service_start(kernel, &service);
    // All cases go over one connection in order, which is what lets records[index] be compared
    // with cases[index] below.
    process_id_type client = client_start([&] {
        for (const print_case_type &which : cases) {
            results.push_back(which.print(&log, which.urgency));
        }
    });
    run();

    ASSERT_EQ(initialised, LOG_RETURN_SUCCESS);
    EXPECT_EQ(results, std::vector<return_type>(std::size(cases), LOG_RETURN_SUCCESS));
    ASSERT_EQ(service.records.size(), std::size(cases));
    for (size_t index = 0; index < std::size(cases); index++) {
        SCOPED_TRACE(cases[index].name);
        const received_type &got = service.records[index];
        EXPECT_EQ(got.protocol, IPC_PROTOCOL_LOG);
        EXPECT_EQ(got.message_class, IPC_LOG_PRINT);
        // Must stop the test on a mismatch, because the copy below reads a full record from the
        // received bytes.
        ASSERT_EQ(got.length, sizeof(ipc_log_print_type));
        ipc_log_print_type record;
        std::memcpy(&record, got.data.data(), sizeof record);
        EXPECT_EQ(field(record.message), cases[index].message);
        EXPECT_EQ(field(record.log_class), padded("test_class"));
        EXPECT_EQ(record.urgency, cases[index].urgency);
    }
    // The connection request and one send per record.
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_SEND, client).size(), 1 + std::size(cases));
}

TEST_F(LogTest, ClassOfAFieldsLengthOrMoreIsCutWithoutTerminator)
{
    // Exactly as long as the field: every byte of it is text and no room is left for a terminating
    // zero.
    const std::string long_class = long_text(256);
    log_service_type service;
    log_service_start(kernel, &service);
    // Started directly because client_start() fixes the class to "test_class".
    kernel.process_start("client", [&] {
        ASSERT_EQ(log_init(&log, long_class.c_str(), NO_TAG), LOG_RETURN_SUCCESS);
        log_print(&log, LOG_URGENCY_DEBUG, "short");
    });
    run();
    ASSERT_EQ(service.records.size(), 1u);
    ipc_log_print_type record;
    std::memcpy(&record, service.records[0].data.data(), sizeof record);
    EXPECT_EQ(field(record.log_class), long_class);
    EXPECT_EQ(field(record.message), padded("short"));
    EXPECT_EQ(record.urgency, LOG_URGENCY_DEBUG);
}

// The texts and urgencies of the records a service kept, in order.
std::vector<std::pair<std::string, u32>> texts_of(const std::vector<received_type> &records)
{
    std::vector<std::pair<std::string, u32>> texts;
    for (const received_type &got : records) {
        ipc_log_print_type record;
        EXPECT_EQ(got.length, sizeof record);
        // The length check above does not stop the test, so the copy is limited to the bytes that
        // arrived.
        std::memcpy(&record, got.data.data(), std::min<size_t>(got.data.size(), sizeof record));
        // A text that fills its field has no terminator, so the search for its end is bounded by
        // the field's size.
        texts.emplace_back(std::string(record.message, strnlen(record.message, LOG_TEXT_SIZE)),
                           record.urgency);
    }
    return texts;
}

// A record finds the service's mailbox full: the print returns at once,
// rather than holding the thread that logs until the service catches up,
// which it may never do, and says the record was lost. The next record that
// finds room is preceded by a warning that tells the reader how many were.
TEST_F(LogTest, RecordsForAFullMailboxAreLostWithoutWaitingAndCounted)
{
    log_service_type service;
    size_t fillers = 0;
    std::vector<return_type> results;
    log_service_start(kernel, &service);
    process_id_type client = client_start([&] {
        message_parameter_type filler{IPC_PROTOCOL_LOG, 0x1234, 0, FALSE, nullptr};
        // Sends by the raw system call, past the log client, so the fillers do not enter its count
        // of lost records. The loop ends with one refused send, which proves the mailbox full and
        // shows up in the trace.
        while (system_call_mailbox_send(service.connection, &filler) == ORVEX_RETURN_SUCCESS) {
            fillers++;
        }
        results.push_back(log_print(&log, LOG_URGENCY_ERROR, "lost"));
        results.push_back(log_print_formatted(&log, LOG_URGENCY_ERROR, "lost %d", 2));
        system_sleep(10); // the service empties its mailbox
        results.push_back(log_print(&log, LOG_URGENCY_ERROR, "kept"));
        results.push_back(log_print(&log, LOG_URGENCY_DEBUG, "after"));
    });
    run();
    ASSERT_EQ(initialised, LOG_RETURN_SUCCESS);
    EXPECT_EQ(results, (std::vector<return_type>{LOG_RETURN_RECORD_LOST, LOG_RETURN_RECORD_LOST,
                                                 LOG_RETURN_SUCCESS, LOG_RETURN_SUCCESS}));
    // The request, the fillers and the one refused, the first record, the
    // second's notice (its record not tried), then notice, "kept", "after".
    std::vector<trace_entry_type> sends = calls(SYSTEM_CALL_MAILBOX_SEND, client);
    ASSERT_EQ(sends.size(), 1 + fillers + 1 + 2 + 3);
    // Send 0 is the request and 1 to fillers are the accepted fillers. The next three were
    // refused: the last filler, the record "lost", and the notice tried ahead of "lost 2".
    for (size_t index = fillers + 1; index < fillers + 4; index++) {
        EXPECT_EQ(sends[index].result, ORVEX_RETURN_MAILBOX_FULL) << "send " << index;
    }
    ASSERT_GE(service.records.size(), fillers);
    // The peer kept the fillers too. They are empty messages, not log records, so they are skipped
    // before texts_of() checks lengths.
    std::vector<received_type> records(service.records.begin() + fillers, service.records.end());
    EXPECT_EQ(texts_of(records), (std::vector<std::pair<std::string, u32>>{
                                     {"2 earlier log records were lost.", LOG_URGENCY_WARNING},
                                     {"kept", LOG_URGENCY_ERROR},
                                     {"after", LOG_URGENCY_DEBUG}}));
}

// Which of the client's log sends the kernel refuses, and what four prints
// then return and the service receives.
struct loss_case_type {
    const char *name;
    std::vector<u64> refused; // among the client's sends, the request being 1
    std::vector<return_type> results;
    std::vector<std::string> texts;
};

// Sends are counted from the request, so "p1" is send 2. In RecordAfterItsNotice, "p2" first sends
// its notice as send 3, which arrives and clears the count; "p2" itself is send 4 and is lost, so
// "p3" reports 1 again, not 2. In Everything, "p2" to "p4" each make one send, a refused notice,
// and their records are not tried.
const loss_case_type loss_cases[] = {
    {"Record",
     {2},
     {LOG_RETURN_RECORD_LOST, 0, 0, 0},
     {"1 earlier log record was lost.", "p2", "p3", "p4"}},
    {"RecordAndNotice",
     {2, 3},
     {LOG_RETURN_RECORD_LOST, LOG_RETURN_RECORD_LOST, 0, 0},
     {"2 earlier log records were lost.", "p3", "p4"}},
    {"RecordAfterItsNotice",
     {2, 4},
     {LOG_RETURN_RECORD_LOST, LOG_RETURN_RECORD_LOST, 0, 0},
     {"1 earlier log record was lost.", "1 earlier log record was lost.", "p3", "p4"}},
    {"Everything", {2, 3, 4, 5}, std::vector<return_type>(4, LOG_RETURN_RECORD_LOST), {}},
};

// GoogleTest finds this by its name and argument type and shows the case's name in failure
// messages instead of the raw bytes of the structure.
void PrintTo(const loss_case_type &which, std::ostream *stream)
{
    *stream << which.name;
}

class LogLossTest : public LogTest, public testing::WithParamInterface<loss_case_type>
{
};

TEST_P(LogLossTest, EveryLossIsReturnedAndCountedOnce)
{
    log_service_type service;
    std::vector<return_type> results;
    log_service_start(kernel, &service);
    process_id_type client = client_start([&] {
        for (const char *text : {"p1", "p2", "p3", "p4"}) {
            results.push_back(log_print(&log, LOG_URGENCY_INFORMATIVE, text));
        }
    });
    // A fault names the process it applies to, so these are added once the client has its id, but
    // before run() lets it send.
    for (u64 nth : GetParam().refused) {
        kernel.fault_add({SYSTEM_CALL_MAILBOX_SEND, client, nth, false, ORVEX_RETURN_MAILBOX_FULL});
    }
    run();
    ASSERT_EQ(initialised, LOG_RETURN_SUCCESS);
    EXPECT_EQ(results, GetParam().results);
    std::vector<std::string> texts;
    // Only the texts are compared here; the full mailbox test also checks the urgency of a notice.
    for (const auto &[text, urgency] : texts_of(service.records)) {
        texts.push_back(text);
    }
    EXPECT_EQ(texts, GetParam().texts);
}

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Log, LogLossTest, testing::ValuesIn(loss_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, NullTextsAreRefusedAndNothingIsSent)
{
    log_service_type service;
    return_type printed = -1, formatted = -1;
    log_service_start(kernel, &service);
    process_id_type client = client_start([&] {
        // The client is connected by now, so a refusal here concerns the null text and not a
        // missing service.
        printed = log_print(&log, LOG_URGENCY_ERROR, nullptr);
        formatted = log_print_formatted(&log, LOG_URGENCY_ERROR, nullptr);
    });
    run();
    ASSERT_EQ(initialised, LOG_RETURN_SUCCESS);
    EXPECT_EQ(printed, LOG_RETURN_INVALID_ARGUMENT);
    EXPECT_EQ(formatted, LOG_RETURN_INVALID_ARGUMENT);
    EXPECT_TRUE(service.records.empty());
    EXPECT_EQ(calls(SYSTEM_CALL_MAILBOX_SEND, client).size(), 1u) << "only the connection request";
}

} // namespace
