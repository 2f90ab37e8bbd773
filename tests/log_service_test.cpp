// The hosted log service, loaded from its program image: the console lines it
// writes for records, what it does with records of the wrong kind, and that
// neither a silent client nor many clients at once make it lose a record.
// Clients are peers that use the log client and the IPC library directly.
#include <gtest/gtest.h>

#include <kernel/kernel.h>
#include <log/log.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

using hosted::kernel_type;
using hosted::run_end_type;

constexpr tag_type *NO_TAG = nullptr;

class LogServiceTest : public testing::Test
{
  protected:
    kernel_type kernel;
    process_id_type service = 0;

    void SetUp() override
    {
        service = kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/log.so");
        ASSERT_NE(service, 0u);
    }

    // The service never ends, so a good run ends idle with it waiting.
    void run()
    {
        hosted::run_result_type result = kernel.run();
        ASSERT_EQ(result.end, run_end_type::IDLE) << kernel.run_result_format(result);
    }

    std::vector<std::string> service_lines() const
    {
        std::vector<std::string> lines;
        for (const hosted::console_line_type &line : kernel.console()) {
            if (line.process == service) {
                lines.push_back(line.text);
            }
        }
        return lines;
    }

    process_id_type client_start(const char *log_class,
                                 std::function<void(log_structure_type *)> body)
    {
        return kernel.process_start("client", [log_class, body] {
            log_structure_type log{};
            ASSERT_EQ(log_init(&log, log_class, NO_TAG), LOG_RETURN_SUCCESS);
            body(&log);
        });
    }
};

TEST_F(LogServiceTest, RegistersAndReleasesItsParent)
{
    run();
    hosted::process_information_type information = kernel.process_information(service);
    EXPECT_EQ(information.name, "log");
    EXPECT_EQ(information.parent_unblocks, 1u);
    EXPECT_EQ(information.thread_names,
              (std::vector<std::string>{"Initialising", "Service handler"}));
    EXPECT_TRUE(service_lines().empty());
}

// Each record is one line; texts stop at their field's end and unprintable
// bytes cannot break or forge a line.
TEST_F(LogServiceTest, WritesEachRecordAsOneReadableLine)
{
    const std::string long_message(300, 'm');
    const std::string long_class(256, 'c');
    client_start("tester", [&](log_structure_type *log) {
        log_print(log, LOG_URGENCY_EMERGENCY, "halt");
        log_print(log, LOG_URGENCY_ERROR, "disk full");
        log_print(log, LOG_URGENCY_WARNING, "low space");
        log_print(log, LOG_URGENCY_INFORMATIVE, "mounted");
        log_print_formatted(log, LOG_URGENCY_DEBUG, "%d entries", 3);
        log_print(log, 7, "odd urgency");
        log_print(log, LOG_URGENCY_ERROR, "two\nlines\tand \\ and \x7f\xe9");
        log_print(log, LOG_URGENCY_ERROR, long_message.c_str());
        log_print(log, LOG_URGENCY_ERROR, "");
    });
    client_start(long_class.c_str(), [](log_structure_type *log) {
        log_print(log, LOG_URGENCY_DEBUG, "from a long class");
    });
    run();
    std::vector<std::string> lines = service_lines();
    const std::vector<std::string> tester = {
        "[tester] EMERGENCY: halt",
        "[tester] ERROR: disk full",
        "[tester] WARNING: low space",
        "[tester] INFORMATIVE: mounted",
        "[tester] DEBUG: 3 entries",
        "[tester] URGENCY 7: odd urgency",
        "[tester] ERROR: two\\x0alines\\x09and \\\\ and \\x7f\\xe9",
        "[tester] ERROR: " + std::string(256, 'm'),
        "[tester] ERROR: ",
    };
    std::vector<std::string> from_tester;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(from_tester),
                 [](const std::string &line) { return line.rfind("[tester]", 0) == 0; });
    EXPECT_EQ(from_tester, tester);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "[" + long_class + "] DEBUG: from a long class"), 1);
    EXPECT_EQ(lines.size(), tester.size() + 1);
}

// Records of the wrong class, protocol or length are reported and skipped,
// an oversized one included; the connection goes on.
TEST_F(LogServiceTest, ReportsAndSkipsMalformedRecords)
{
    client_start("tester", [](log_structure_type *log) {
        std::vector<u8> bytes(2000, 'z');
        auto send = [&](u32 protocol, u32 message_class, u32 length) {
            message_parameter_type message{protocol, message_class, length, TRUE, bytes.data()};
            EXPECT_EQ(ipc_send(log->ipc_structure.output_mailbox_id, &message), IPC_RETURN_SUCCESS);
        };
        send(IPC_PROTOCOL_LOG, IPC_LOG_PRINT + 1, sizeof(ipc_log_print_type));
        send(IPC_PROTOCOL_FILE_SYSTEM, IPC_LOG_PRINT, sizeof(ipc_log_print_type));
        send(IPC_PROTOCOL_LOG, IPC_LOG_PRINT, 100);
        send(IPC_PROTOCOL_LOG, IPC_LOG_PRINT, 0);
        send(IPC_PROTOCOL_LOG, IPC_LOG_PRINT, 2000);
        log_print(log, LOG_URGENCY_INFORMATIVE, "still here");
    });
    run();
    EXPECT_EQ(service_lines(),
              (std::vector<std::string>{
                  "log: malformed record skipped (protocol 12, class c0001, 516 bytes).",
                  "log: malformed record skipped (protocol 10, class c0000, 516 bytes).",
                  "log: malformed record skipped (protocol 12, class c0000, 100 bytes).",
                  "log: malformed record skipped (protocol 12, class c0000, 0 bytes).",
                  "log: malformed record skipped (protocol 12, class c0000, 2000 bytes).",
                  "[tester] INFORMATIVE: still here",
              }));
    // The oversized record's area went back.
    EXPECT_EQ(std::count_if(kernel.trace().begin(), kernel.trace().end(),
                            [this](const hosted::trace_entry_type &entry) {
                                return entry.process == service &&
                                       entry.number == SYSTEM_CALL_MEMORY_DEALLOCATE;
                            }),
              1);
}

// A client that connects and never sends holds only its own thread; clients
// that close go away; twenty clients writing at once lose nothing, and each
// one's records keep their order.
TEST_F(LogServiceTest, ServesManyClientsAtOnceAndLosesNoRecord)
{
    constexpr int CLIENTS = 20;
    constexpr int RECORDS = 40;
    static const char *const names[CLIENTS] = {"c00", "c01", "c02", "c03", "c04", "c05", "c06",
                                               "c07", "c08", "c09", "c10", "c11", "c12", "c13",
                                               "c14", "c15", "c16", "c17", "c18", "c19"};
    client_start("silent", [](log_structure_type *) {});
    client_start("closing", [](log_structure_type *log) {
        log_print(log, LOG_URGENCY_DEBUG, "bye");
        ipc_connection_close(&log->ipc_structure, TRUE);
    });
    for (int client = 0; client < CLIENTS; client++) {
        client_start(names[client], [client](log_structure_type *log) {
            for (int record = 0; record < RECORDS; record++) {
                log_print_formatted(log, LOG_URGENCY_INFORMATIVE, "record %d", record);
                if (record % 7 == client % 7) {
                    system_sleep(1); // so that the clients interleave
                }
            }
        });
    }
    run();

    std::map<std::string, std::vector<std::string>> by_class;
    for (const std::string &line : service_lines()) {
        by_class[line.substr(0, line.find(']') + 1)].push_back(line);
    }
    for (int client = 0; client < CLIENTS; client++) {
        std::vector<std::string> expected;
        for (int record = 0; record < RECORDS; record++) {
            expected.push_back(std::string("[") + names[client] + "] INFORMATIVE: record " +
                               std::to_string(record));
        }
        EXPECT_EQ(by_class["[" + std::string(names[client]) + "]"], expected) << names[client];
    }
    EXPECT_EQ(by_class["[closing]"], std::vector<std::string>{"[closing] DEBUG: bye"});
    EXPECT_EQ(by_class.size(), static_cast<size_t>(CLIENTS + 1));

    // A thread for each connection; the closed one has ended, the silent one
    // still waits, and so does the dispatcher.
    hosted::process_information_type information = kernel.process_information(service);
    ASSERT_EQ(information.threads.size(), static_cast<size_t>(1 + 2 + CLIENTS));
    const size_t alive = std::count_if(information.threads.begin(), information.threads.end(),
                                       [](const auto &thread) { return thread.alive; });
    EXPECT_EQ(alive, 2u + CLIENTS);
}

} // namespace
