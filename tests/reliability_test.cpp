// Reliability of the whole system on the hosted kernel: the log service,
// coreview and clients that exercise every request class, run under many
// seeded schedules, under every fault the kernel can give each of coreview's
// calls, under refused page allocations and minute-long spells without memory,
// after misbehaving clients, and under load.
//
// The suite runs a scaled-down share of each; with RELIABILITY_LONG=1 the
// same tests run their full size (scripts/reliability). RELIABILITY_SEED=n
// runs one seed of the schedule and misbehaviour tests alone, with its trace
// printed. Each
// test prints one "figure" line that scripts/reliability collects.
#include <client/client.h>
#include <client/coreview_model.h>

#include "support/trace_compare.h"

#include <kernel/kernel.h>
#include <run/fault_effects.h>
#include <run/fault_options.h>

#include <file/file.h>
#include <ipc/ipc.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

constexpr const char *LOG_IMAGE = ORVEX_IMAGE_DIRECTORY "/log.so";
constexpr const char *COREVIEW_IMAGE = ORVEX_IMAGE_DIRECTORY "/coreview.so";
constexpr u32 READ_SIZE = sizeof(file_directory_entry_read_type);
// Virtual milliseconds between two looks at a mailbox: the first pause, and
// the longest one it doubles up to while nothing comes.
constexpr u32 POLL_STEP = 10;
constexpr u32 POLL_STEP_LONGEST = 1000;
constexpr u32 QUIET_WAIT = 2000; // virtual milliseconds without an answer that end a wait
// An out-of-memory spell of the sweeps, and how long a client waits through one.
constexpr u64 SPELL_LENGTH = 60'000;
constexpr u32 SPELL_QUIET_WAIT = 70'000;
constexpr u64 CALL_LIMIT = 20'000'000;
// How long the late client waits for the others before it goes all the same
// (virtual milliseconds): some are left waiting for good by a fault.
constexpr u32 LATE_WAIT = 200'000;
constexpr const char *IDENTIFICATION = "ipc 0.0.1";

bool long_runs()
{
    const char *value = getenv("RELIABILITY_LONG");
    return value != nullptr && strcmp(value, "1") == 0;
}

std::optional<u64> seed_chosen()
{
    const char *value = getenv("RELIABILITY_SEED");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return strtoull(value, nullptr, 0);
}

void figure(const std::string &name, const std::string &values)
{
    printf("figure %s %s\n", name.c_str(), values.c_str());
    fflush(stdout);
}

// One request a client sends on its connection, and what it is owed for it.
using coreview_model::answer_type;
using coreview_model::answers_owed;
using coreview_model::request_type;

std::string answer_format(const answer_type &answer)
{
    char text[128];
    std::string path;
    if (answer.data.size() == READ_SIZE) {
        path = std::string(reinterpret_cast<const char *>(answer.data.data()),
                           strnlen(reinterpret_cast<const char *>(answer.data.data()), 64));
    }
    snprintf(text, sizeof text, "{protocol %u, class 0x%x, %zu bytes%s%s}", answer.protocol,
             answer.message_class, answer.data.size(), path.empty() ? "" : ", path ", path.c_str());
    return text;
}

std::vector<u8> directory_read(const std::string &path, u32 size = READ_SIZE)
{
    // Five entries, cleared in the answer; bytes past the record that change
    // from one to the next.
    std::vector<u8> bytes = client::directory_read_bytes(path, 7, TRUE, 5, size);
    for (u32 index = READ_SIZE; index < bytes.size(); index++) {
        bytes[index] = static_cast<u8>(index * 7);
    }
    return bytes;
}

// Every request class, a large request and short and long directory reads,
// each directory read naming its client so that a misrouted answer shows.
std::vector<request_type> scenario_requests(int client)
{
    std::string name = "/client" + std::to_string(client);
    std::vector<request_type> requests;
    auto add = [&](u32 message_class, std::vector<u8> data = {},
                   u32 protocol = IPC_PROTOCOL_FILE_SYSTEM) {
        requests.push_back({protocol, message_class, std::move(data)});
    };
    add(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read(name + "/before-mount"));
    add(IPC_FILE_SYSTEM_MOUNT);
    for (u32 message_class = IPC_FILE_SYSTEM_RETURN_VALUE;
         message_class <= IPC_FILE_SYSTEM_UNMOUNT + 1; message_class++) {
        if (message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ) {
            add(message_class, directory_read(name + "/read"));
        } else {
            add(message_class, {1, 2, 3, 4, 5, 6, 7, 8});
        }
    }
    add(IPC_GENERAL_CONNECTION_CLOSE, {}, IPC_PROTOCOL_GENERAL);
    add(IPC_FILE_SYSTEM_FILE_WRITE, std::vector<u8>(40000, 0x5A));
    add(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read(name + "/large", 20000));
    add(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read(name + "/short", 100));
    add(IPC_FILE_SYSTEM_FILE_GET_INFO, {9, 9, 9, 9});
    add(IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, directory_read(name + "/last"));
    return requests;
}

// A mixed request of the load: the class cycles, every 97th is large (the
// first of them in the first window).
request_type load_request(int client, u32 index)
{
    static const u32 classes[] = {
        IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
        IPC_FILE_SYSTEM_FILE_READ,
        IPC_FILE_SYSTEM_FILE_GET_INFO,
        IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
        IPC_FILE_SYSTEM_FILE_OPEN,
        IPC_FILE_SYSTEM_MOUNT,
        IPC_FILE_SYSTEM_UNMOUNT,
        IPC_FILE_SYSTEM_ACL_READ,
    };
    u32 message_class = classes[(index + static_cast<u32>(client)) % 8];
    u32 size = index % 97 == 5 ? 20000 : 0;
    if (message_class == IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ) {
        return {IPC_PROTOCOL_FILE_SYSTEM, message_class,
                directory_read("/c" + std::to_string(client) + "/" + std::to_string(index),
                               size != 0 ? size : READ_SIZE)};
    }
    std::vector<u8> data(size != 0 ? size : 8, static_cast<u8>(index));
    return {IPC_PROTOCOL_FILE_SYSTEM, message_class, data};
}

using outcome_type = client_outcome_type;

const char *outcome_name(outcome_type outcome)
{
    switch (outcome) {
    case outcome_type::NOT_STARTED:
        return "coreview not started";
    case outcome_type::NO_SERVICE:
        return "no service";
    case outcome_type::REFUSED:
        return "refused";
    default:
        return "connected";
    }
}

struct client_report_type {
    outcome_type outcome = outcome_type::NOT_STARTED;
    bool finished = false;
    // Kept whole for the scenario; the load checks each answer as it comes
    // and keeps only the first problem.
    std::vector<answer_type> owed;
    std::vector<answer_type> received;
    std::string problem;
    u64 answered = 0;
    u64 owed_count = 0;
};

// The next message on `mailbox`, if one comes before the mailbox has been
// quiet for `quiet` virtual milliseconds.
std::optional<answer_type> answer_poll(mailbox_id_type mailbox, u32 quiet)
{
    return client::message_poll(mailbox, {.quiet = quiet, .step_longest = POLL_STEP_LONGEST});
}

void request_send(mailbox_id_type mailbox, const request_type &request)
{
    client::message_send(mailbox, request);
}

class system_type;

struct system_options_type {
    bool explore = false;
    u64 seed = 0;
    // What a real kernel may also do: teardown at process end, and by the
    // seed id reuse, full sends and an early clock.
    bool strict = false;
    bool trace_keep = true;
    int clients = 2;
    // Requests of each client, in windows of `window` whose answers are
    // awaited before the next window goes; none: the scenario's requests.
    u32 load_requests = 0;
    u32 window = 16;
    bool service_requests = true; // echo and identify on the service mailbox first
    std::vector<fault_type> faults;
    u64 call_limit = CALL_LIMIT;
    std::string coreview_image = COREVIEW_IMAGE;
    u32 quiet = QUIET_WAIT; // how long a client waits for an answer before it counts as lost
    // An out-of-memory spell: coreview's page allocations are refused from the
    // session's call `spell_start` on (0: no spell) for SPELL_LENGTH.
    u64 spell_start = 0;
    // A client that misbehaves before the well-behaved ones go, and the
    // threads ("process/thread") it may leave waiting for good.
    std::function<void(system_type &)> misbehaviour;
    std::multiset<std::string> misbehaviour_blocked;
    // One more client with the scenario's requests, who connects once the
    // others are done (or after LATE_WAIT), so that a fault anywhere in
    // their session is followed by a full session; its report comes last.
    bool late_client = false;
};

// The log service, coreview as the child of the first client, and the
// clients, each of which waits for coreview's release before it connects.
class system_type
{
  public:
    explicit system_type(const system_options_type &options)
        : options(options), kernel(kernel_options_type{.explore = options.explore,
                                                       .seed = options.seed,
                                                       .trace_keep = options.trace_keep,
                                                       .call_limit = options.call_limit,
                                                       .process_teardown = options.strict,
                                                       .id_reuse = options.strict,
                                                       .send_full = options.strict,
                                                       .time_skew = options.strict}),
          reports(options.clients + (options.late_client ? 1 : 0))
    {
        log_process = kernel.process_start_image(LOG_IMAGE);
        std::vector<process_id_type> clients;
        for (int client = 0; client < options.clients; client++) {
            clients.push_back(
                kernel.process_start("client", [this, client] { client_run(client); }));
            if (client == 0) {
                coreview_process = kernel.process_start_image(options.coreview_image, clients[0]);
            }
        }
        if (options.late_client) {
            clients.push_back(
                kernel.process_start("late client", [this] { client_run(this->options.clients); }));
        }
        client_processes = clients;
        if (options.misbehaviour) {
            kernel.process_start("misbehaving", [this] {
                if (kernel.child_wait(coreview_process)) {
                    this->options.misbehaviour(*this);
                }
                misbehaved = true;
            });
        }
        for (const fault_type &fault : options.faults) {
            fault_type rule = fault;
            rule.process = coreview_process;
            kernel.fault_add(rule);
        }
    }

    run_result_type run()
    {
        if (options.spell_start == 0) {
            result = kernel.run();
            return result;
        }
        std::optional<u64> spell_began;
        bool spell_over = false;
        result = kernel.run([&] {
            if (!spell_began && kernel.calls() >= options.spell_start) {
                spell_began = kernel.time();
                kernel.fault_add({SYSTEM_CALL_MEMORY_ALLOCATE, coreview_process, 1, true,
                                  ORVEX_RETURN_OUT_OF_MEMORY});
            } else if (spell_began && !spell_over && kernel.time() >= *spell_began + SPELL_LENGTH) {
                spell_over = true;
                kernel.faults_clear();
            }
            return false;
        });
        return result;
    }

    // Refuses coreview's page allocations for SPELL_LENGTH from now on.
    void spell_begin()
    {
        kernel.fault_add(
            {SYSTEM_CALL_MEMORY_ALLOCATE, coreview_process, 1, true, ORVEX_RETURN_OUT_OF_MEMORY});
        kernel.process_start("memory comes back", [this] {
            system_sleep(SPELL_LENGTH);
            kernel.faults_clear();
        });
    }

    const system_options_type options;
    kernel_type kernel;
    process_id_type log_process = 0;
    process_id_type coreview_process = 0;
    std::vector<process_id_type> client_processes;
    std::vector<client_report_type> reports;
    run_result_type result;
    // Coreview's pages once every client has made its first window.
    std::optional<u64> pages_warm;
    int warm_clients = 0;
    bool misbehaved = false;
    std::string misbehaviour_problem; // what a misbehaving client found wrong

  private:
    bool others_finished() const
    {
        return std::all_of(reports.begin(), reports.begin() + options.clients,
                           [](const client_report_type &report) { return report.finished; });
    }

    void client_run(int client)
    {
        client_report_type &report = reports[client];
        if (!kernel.child_wait(coreview_process)) {
            report.finished = true;
            return;
        }
        while (options.misbehaviour && !misbehaved) {
            system_sleep(POLL_STEP);
        }
        if (client == options.clients) {
            for (u32 waited = 0; waited < LATE_WAIT && !others_finished();
                 waited += POLL_STEP_LONGEST) {
                system_sleep(POLL_STEP_LONGEST);
            }
        }
        mailbox_id_type service = 0;
        ipc_structure_type connection{};
        // A full service mailbox may refuse even a send that would wait: the
        // request never went, and goes again.
        return_type connected;
        while ((connected = client::service_connect("file_system", &connection, &service)) ==
               IPC_RETURN_MAILBOX_FULL) {
            system_sleep(POLL_STEP);
        }
        if (connected != IPC_RETURN_SUCCESS) {
            report.outcome = service == 0 ? outcome_type::NO_SERVICE : outcome_type::REFUSED;
            report.finished = true;
            return;
        }
        report.outcome = outcome_type::CONNECTED;
        mailbox_id_type own = connection.input_mailbox_id;

        if (options.service_requests) {
            for (u32 message_class : {IPC_GENERAL_ECHO_REQUEST, IPC_GENERAL_IDENTIFY_REQUEST}) {
                request_type request{IPC_PROTOCOL_GENERAL, message_class, std::vector<u8>(4)};
                memcpy(request.data.data(), &own, 4);
                request_send(service, request);
                std::vector<u8> text;
                if (message_class == IPC_GENERAL_IDENTIFY_REQUEST) {
                    text.assign(IDENTIFICATION, IDENTIFICATION + strlen(IDENTIFICATION));
                }
                report.owed.push_back({IPC_PROTOCOL_GENERAL, message_class + 1, text});
                if (std::optional<answer_type> answer = answer_poll(own, options.quiet)) {
                    report.received.push_back(*answer);
                }
            }
        }

        std::vector<request_type> requests;
        if (options.load_requests == 0) {
            requests = scenario_requests(client);
        } else {
            // The mount first, so that every later directory read is owed.
            requests.push_back({IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT, {}});
            for (u32 index = 0; index < options.load_requests; index++) {
                requests.push_back(load_request(client, index));
            }
        }
        // Windows, so that neither side can fill the other's mailbox while
        // both wait to send.
        u32 window =
            options.load_requests == 0 ? static_cast<u32>(requests.size()) : options.window;
        bool mounted = false;
        for (size_t first = 0; first < requests.size(); first += window) {
            size_t last = std::min(requests.size(), first + window);
            std::vector<request_type> part(requests.begin() + first, requests.begin() + last);
            if (mounted) {
                part.insert(part.begin(), {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT, {}});
            }
            std::vector<answer_type> owed = answers_owed(part);
            mounted = mounted || std::any_of(part.begin(), part.end(), [](const request_type &r) {
                          return r.message_class == IPC_FILE_SYSTEM_MOUNT;
                      });
            for (size_t index = first; index < last; index++) {
                request_send(connection.output_mailbox_id, requests[index]);
            }
            for (size_t index = 0; index < owed.size(); index++) {
                std::optional<answer_type> answer = answer_poll(own, options.quiet);
                if (!answer) {
                    break;
                }
                report.answered++;
                if (options.load_requests == 0) {
                    report.received.push_back(std::move(*answer));
                } else if (report.problem.empty() && !(*answer == owed[index])) {
                    report.problem = "answer " + std::to_string(report.answered - 1) + " is " +
                                     answer_format(*answer) + ", owed " +
                                     answer_format(owed[index]);
                }
            }
            if (options.load_requests == 0) {
                report.owed.insert(report.owed.end(), owed.begin(), owed.end());
            }
            report.owed_count += owed.size();
            if (report.problem.empty() && report.answered != report.owed_count) {
                report.problem = "answer " + std::to_string(report.answered) + " missing";
            }
            if (first == 0 && ++warm_clients == options.clients) {
                pages_warm = kernel.process_information(coreview_process).pages;
            }
        }
        // Nothing more may come.
        if (std::optional<answer_type> extra = answer_poll(own, options.quiet)) {
            report.answered++;
            if (options.load_requests == 0) {
                report.received.push_back(std::move(*extra));
            } else if (report.problem.empty()) {
                report.problem = "an answer not owed: " + answer_format(*extra);
            }
        }
        report.finished = true;
    }
};

// A digest of the run, call by call: who made it, what it was, what it was
// given and what it got. Addresses differ from run to run (images load where
// the loader puts them), so pointer arguments count by what they point to.
u64 trace_digest(const std::vector<trace_entry_type> &trace)
{
    u64 digest = 0xcbf29ce484222325ull;
    auto mix = [&](u64 value) {
        for (int byte = 0; byte < 8; byte++) {
            digest ^= (value >> (8 * byte)) & 0xFF;
            digest *= 0x100000001b3ull;
        }
    };
    for (const trace_entry_type &entry : trace) {
        mix(entry.process);
        mix(entry.thread);
        mix(entry.number);
        mix(static_cast<u32>(entry.result));
        mix(entry.time);
        switch (entry.number) {
        case SYSTEM_CALL_MAILBOX_CREATE:
        case SYSTEM_CALL_MEMORY_ALLOCATE:
            mix(entry.argument[1]);
            break;
        case SYSTEM_CALL_MAILBOX_DESTROY:
        case SYSTEM_CALL_MAILBOX_SEND:
        case SYSTEM_CALL_MAILBOX_RECEIVE:
            mix(entry.argument[0]);
            break;
        case SYSTEM_CALL_THREAD_CONTROL:
            for (u32 index = 0; index < 3; index++) {
                mix(entry.argument[index]);
            }
            break;
        default:
            break;
        }
        for (char character : entry.text) {
            mix(static_cast<u8>(character));
        }
    }
    return digest;
}

std::string blocked_format(const run_result_type &result)
{
    std::string text;
    for (const blocked_thread_type &thread : result.blocked) {
        text += "  " + thread.process_name + "/" + thread.thread_name + " waiting for " +
                thread.waiting_for + "\n";
    }
    return text;
}

// A client connected and was served all it is owed, exactly once, in order.
std::string client_served_check(const client_report_type &report, size_t client)
{
    if (!report.finished || report.outcome != outcome_type::CONNECTED) {
        return "client " + std::to_string(client) + ": " + outcome_name(report.outcome) +
               (report.finished ? "" : ", not finished");
    }
    if (!report.problem.empty()) {
        return "client " + std::to_string(client) + ": " + report.problem;
    }
    size_t match = 0;
    while (match < report.owed.size() && match < report.received.size() &&
           report.owed[match] == report.received[match]) {
        match++;
    }
    if (match != report.owed.size() || match != report.received.size()) {
        return "client " + std::to_string(client) + ": answer " + std::to_string(match) + " is " +
               (match < report.received.size() ? answer_format(report.received[match])
                                               : std::string("missing")) +
               ", owed " +
               (match < report.owed.size() ? answer_format(report.owed[match])
                                           : std::string("nothing"));
    }
    return "";
}

// The invariants of a run without faults: every client served all it is
// owed, exactly once, in order; the run ends idle with only the services'
// threads waiting.
std::string fault_free_check(system_type &system)
{
    const run_result_type &result = system.result;
    if (result.end != run_end_type::IDLE) {
        return "the run did not end idle: " + system.kernel.run_result_format(result);
    }
    for (size_t client = 0; client < system.reports.size(); client++) {
        std::string problem = client_served_check(system.reports[client], client);
        if (!problem.empty()) {
            return problem;
        }
    }
    std::multiset<std::string> blocked, expected;
    for (const blocked_thread_type &thread : result.blocked) {
        blocked.insert(thread.process_name + "/" + thread.thread_name);
    }
    expected = system.options.misbehaviour_blocked;
    expected.insert({"log/Service handler", "log/Handling connection", "coreview/Service handler"});
    for (size_t client = 0; client < system.reports.size(); client++) {
        expected.insert("coreview/Handling connection");
    }
    if (blocked != expected) {
        return "unexpected threads left waiting:\n" + blocked_format(result);
    }
    return "";
}

// --- Seeded schedules -------------------------------------------------------

struct schedule_case_type {
    const char *name;
    system_options_type options;
    u64 suite_seeds;
    u64 long_seeds;
};

system_options_type many_clients()
{
    system_options_type options;
    options.clients = 8;
    options.load_requests = 24;
    options.window = 6;
    options.service_requests = false;
    return options;
}

const schedule_case_type schedule_cases[] = {
    {"Scenario", system_options_type{}, 1000, 20000},
    {"ManyClients", many_clients(), 1000, 10000},
};

// Each case's seeds are dealt to this many tests, seed n to share n % SHARES,
// so that the suite runs them side by side.
constexpr u64 SHARES = 8;

struct schedule_share_type {
    const schedule_case_type *test;
    u64 share;
};

std::vector<schedule_share_type> schedule_shares()
{
    std::vector<schedule_share_type> shares;
    for (const schedule_case_type &test : schedule_cases) {
        for (u64 share = 0; share < SHARES; share++) {
            shares.push_back({&test, share});
        }
    }
    return shares;
}

std::string share_name(const schedule_share_type &share)
{
    return std::string(share.test->name) + "_" + std::to_string(share.share);
}

void PrintTo(const schedule_share_type &share, std::ostream *stream)
{
    *stream << share_name(share);
}

class Schedules : public ::testing::TestWithParam<schedule_share_type>
{
};

std::string replay_command(const schedule_share_type &share, u64 seed)
{
    return "RELIABILITY_SEED=" + std::to_string(seed) + " " + ORVEX_BUILD_DIRECTORY +
           "/tests/reliability_test --gtest_filter='*Schedules*/" + share_name(share) + "'";
}

// Each seed twice: the invariants hold, and both runs make the same calls.
TEST_P(Schedules, InvariantsHoldAndEachSeedRepeatsItsTrace)
{
    const schedule_case_type &test = *GetParam().test;
    const u64 share = GetParam().share;
    std::optional<u64> chosen = seed_chosen();
    if (chosen && *chosen % SHARES != share) {
        GTEST_SKIP() << "seed " << *chosen << " is share " << *chosen % SHARES << "'s";
    }
    u64 first = chosen.value_or(share);
    u64 end = chosen ? first + 1 : long_runs() ? test.long_seeds : test.suite_seeds;
    u64 step = chosen ? 1 : SHARES;
    u64 failures = 0;
    u64 runs = 0;
    u64 seeds = 0;
    for (u64 seed = first; seed < end; seed += step) {
        seeds++;
        system_options_type options = test.options;
        options.explore = true;
        options.strict = true;
        options.seed = seed;
        u64 digest[2];
        std::string problem;
        for (int pass = 0; pass < 2; pass++) {
            system_type system(options);
            system.run();
            runs++;
            digest[pass] = trace_digest(system.kernel.trace());
            if (pass == 0) {
                problem = fault_free_check(system);
            }
            if (chosen) {
                for (const trace_entry_type &entry : system.kernel.trace()) {
                    fprintf(stderr, "%s\n", system.kernel.trace_format(entry).c_str());
                }
            }
        }
        if (problem.empty() && digest[0] != digest[1]) {
            problem = "the trace differs between two runs of the seed";
        }
        if (!problem.empty()) {
            failures++;
            ADD_FAILURE() << "seed " << seed << ": " << problem
                          << "\nreplay: " << replay_command(GetParam(), seed);
            if (failures >= 5) {
                break;
            }
        }
    }
    figure("schedules." + share_name(GetParam()), "seeds=" + std::to_string(seeds) +
                                                      " runs=" + std::to_string(runs) +
                                                      " failures=" + std::to_string(failures));
}

INSTANTIATE_TEST_SUITE_P(Reliability, Schedules, ::testing::ValuesIn(schedule_shares()),
                         [](const ::testing::TestParamInfo<schedule_share_type> &info) {
                             return share_name(info.param);
                         });

// --- Misbehaving clients ----------------------------------------------------

// The service mailbox, as a client finds it.
mailbox_id_type service_find()
{
    return client::service_find("file_system");
}

mailbox_id_type mailbox_make(u32 size)
{
    mailbox_id_type mailbox = 0;
    system_call_mailbox_create(&mailbox, size);
    return mailbox;
}

// A request of the general protocol that names `reply` in its first word,
// padded to `length` bytes (shorter when `length` is under a word).
std::vector<u8> naming(mailbox_id_type reply, u32 length = sizeof(mailbox_id_type))
{
    std::vector<u8> data(std::max<u32>(length, sizeof reply), 0x3C);
    memcpy(data.data(), &reply, sizeof reply);
    data.resize(length);
    return data;
}

// A send that never waits: a misbehaving client does not care what is lost.
return_type offer(mailbox_id_type mailbox, u32 protocol, u32 message_class,
                  std::vector<u8> data = {})
{
    return client::message_send(mailbox, {protocol, message_class, std::move(data)},
                                client::waiting_type::NO_BLOCK);
}

// Fills `mailbox` with empty messages until the kernel refuses one.
void mailbox_fill(mailbox_id_type mailbox)
{
    while (offer(mailbox, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REPLY) == ORVEX_RETURN_SUCCESS) {
    }
}

// A connection as the library makes it; 0 when none was made.
mailbox_id_type connect_to(mailbox_id_type service, mailbox_id_type *own = nullptr)
{
    ipc_structure_type connection{0, service};
    if (ipc_service_connection_request(&connection) != IPC_RETURN_SUCCESS) {
        return 0;
    }
    if (own != nullptr) {
        *own = connection.input_mailbox_id;
    }
    return connection.output_mailbox_id;
}

// A client that misbehaves, what it may leave waiting for good, and how long
// the well-behaved clients that follow it must be ready to wait.
struct misbehaviour_case_type {
    const char *name;
    void (*act)(system_type &system);
    std::multiset<std::string> left_waiting;
    u32 quiet = QUIET_WAIT;
    // Whether the row also runs with the stricter rules of a real kernel, and
    // what it may leave waiting there (teardown ends a wait on a departed
    // client's mailbox).
    bool strict = false;
    std::multiset<std::string> strict_left_waiting = {};
};

const std::string CONNECTION_THREAD = "coreview/Handling connection";

std::multiset<std::string> connection_threads(int count)
{
    std::vector<std::string> names(count, CONNECTION_THREAD);
    return {names.begin(), names.end()};
}

const misbehaviour_case_type misbehaviour_cases[] = {
    // Echo and identify naming a mailbox that is full, then the client ends:
    // the answers are lost, and the dispatcher is not held.
    {"EchoToAFullMailbox",
     [](system_type &) {
         mailbox_id_type service = service_find();
         mailbox_id_type own = mailbox_make(64);
         mailbox_fill(own);
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(own));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_IDENTIFY_REQUEST, naming(own));
     },
     {},
     QUIET_WAIT,
     true},
    // Thousands of messages of every kind on the service mailbox, whose
    // answers go to a mailbox that fills and that nobody reads.
    {"FloodsTheServiceMailbox",
     [](system_type &) {
         mailbox_id_type service = service_find();
         mailbox_id_type own = mailbox_make(4096);
         for (u32 index = 0; index < 6000; index++) {
             switch (index % 6) {
             case 0:
                 offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(own));
                 break;
             case 1:
                 offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_IDENTIFY_REQUEST, naming(own));
                 break;
             case 2:
                 offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(own, 0));
                 break;
             case 3:
                 offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REPLY, naming(own));
                 break;
             case 4:
                 offer(service, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_READ, naming(own));
                 break;
             default:
                 offer(service, IPC_PROTOCOL_GENERAL, 0xFFFFFFFF, naming(own, 3));
                 break;
             }
         }
     },
     {},
     QUIET_WAIT,
     true},
    // Messages far larger than the dispatcher's area, up to the whole size of
    // a mailbox.
    {"HugeServiceMessages",
     [](system_type &) {
         mailbox_id_type service = service_find();
         mailbox_id_type own = mailbox_make(MAILBOX_SIZE_DEFAULT);
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(own, 5000));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_IDENTIFY_REQUEST, naming(own, 100'000));
         offer(service, IPC_PROTOCOL_GENERAL, 0x77, naming(own, MAILBOX_SIZE_DEFAULT - 16));
     },
     {},
     QUIET_WAIT,
     true},
    // An echo larger than the dispatcher's area while coreview has no memory
    // for it: it stays at the head of the service mailbox, the clients that
    // follow queue behind it, and all are answered once memory is back.
    {"LargeEchoWithoutMemory",
     [](system_type &system) {
         mailbox_id_type service = service_find();
         mailbox_id_type own = mailbox_make(MAILBOX_SIZE_DEFAULT);
         system.spell_begin();
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(own, 5000));
         system.kernel.thread_start(system.kernel.current_process(), [own, &system] {
             message_parameter_type record{IPC_PROTOCOL_GENERAL, MESSAGE_CLASS_NONE, 0, TRUE,
                                           nullptr};
             if (system_call_mailbox_receive(own, &record) != ORVEX_RETURN_SUCCESS ||
                 record.message_class != IPC_GENERAL_ECHO_REPLY) {
                 system.misbehaviour_problem = "the large echo was not answered";
             }
         });
     },
     {},
     SPELL_QUIET_WAIT,
     true},
    // Every page the kernel will give, taken by a client and held for a
    // minute, and then an echo larger than the dispatcher's area: the kernel
    // must still take the message, coreview waits for memory to receive it,
    // and once the pages are back the echo and every client are answered.
    {"TakesEveryPage",
     [](system_type &system) {
         mailbox_id_type service = service_find();
         mailbox_id_type own = mailbox_make(MAILBOX_SIZE_DEFAULT);
         // The echo, room for every allocation and the process that gives
         // them back are had first: nothing is left for them afterwards.
         std::vector<u8> echo = naming(own, 100'000);
         auto held = std::make_shared<std::vector<void *>>();
         held->reserve(1024);
         system.kernel.process_start("pages come back", [held] {
             system_sleep(SPELL_LENGTH);
             for (void *&address : *held) {
                 system_call_memory_deallocate(&address);
             }
         });
         for (u32 pages = 1u << 16; pages != 0; pages /= 2) {
             void *address = nullptr;
             while (held->size() < held->capacity() &&
                    system_call_memory_allocate(&address, pages) == ORVEX_RETURN_SUCCESS) {
                 held->push_back(address);
             }
         }
         if (held->size() == held->capacity()) {
             system.misbehaviour_problem = "the kernel never refused a page";
         }
         if (offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, std::move(echo)) !=
             ORVEX_RETURN_SUCCESS) {
             system.misbehaviour_problem = "the echo was refused";
             return;
         }
         message_parameter_type record{IPC_PROTOCOL_GENERAL, MESSAGE_CLASS_NONE, 0, TRUE, nullptr};
         if (system_call_mailbox_receive(own, &record) != ORVEX_RETURN_SUCCESS ||
             record.message_class != IPC_GENERAL_ECHO_REPLY) {
             system.misbehaviour_problem = "the echo was not answered";
         }
     },
     {},
     SPELL_QUIET_WAIT,
     true},
    // Connections opened and never used.
    {"AbandonsConnections",
     [](system_type &) {
         mailbox_id_type service = service_find();
         for (int index = 0; index < 10; index++) {
             connect_to(service);
         }
     },
     connection_threads(10), QUIET_WAIT, true, connection_threads(10)},
    // A connection request whose client ends before the reply can come.
    {"EndsDuringTheHandshake",
     [](system_type &) {
         offer(service_find(), IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST,
               naming(mailbox_make(MAILBOX_SIZE_DEFAULT)));
     },
     {CONNECTION_THREAD}},
    // Requests sent, answers never read, the client gone.
    {"EndsMidConversation",
     [](system_type &) {
         mailbox_id_type connection = connect_to(service_find());
         offer(connection, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT);
         for (u32 index = 0; index < 5; index++) {
             offer(connection, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                   directory_read("/gone"));
             offer(connection, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_OPEN);
         }
     },
     {CONNECTION_THREAD}},
    // A connection flooded with more requests than the client's mailbox holds
    // answers for: its own thread waits for room for good, and no other. Where
    // the client's end takes its mailbox with it, the thread finds it gone and
    // ends, rather than answering the rest of the flood to whichever mailbox
    // gets that id next.
    {"FloodsItsConnectionAndEnds",
     [](system_type &) {
         mailbox_id_type connection = connect_to(service_find());
         offer(connection, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT);
         for (u32 index = 0; index < 3000; index++) {
             offer(connection, IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
                   directory_read("/flood"));
         }
     },
     {CONNECTION_THREAD},
     QUIET_WAIT,
     true},
    // A connection request naming a full mailbox: the reply cannot go, and
    // that connection's thread waits for room.
    {"ConnectsWithAFullMailbox",
     [](system_type &) {
         mailbox_id_type own = mailbox_make(64);
         mailbox_fill(own);
         offer(service_find(), IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(own));
     },
     {CONNECTION_THREAD}},
    // A connection request naming a full mailbox when no thread can be made
    // for it: the refusal is lost, and the dispatcher is not held.
    {"RefusedWithAFullMailbox",
     [](system_type &system) {
         mailbox_id_type own = mailbox_make(64);
         mailbox_fill(own);
         system.kernel.fault_add({SYSTEM_CALL_THREAD_CREATE, system.coreview_process, 1, false,
                                  ORVEX_RETURN_OUT_OF_MEMORY});
         offer(service_find(), IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(own));
     },
     {}},
    // A connection request naming the id the connection's own mailbox will
    // get, as when a departed client's id is handed out again: the
    // connection is not served, and nothing is sent to itself.
    {"NamesTheConnectionsOwnMailbox",
     [](system_type &) {
         mailbox_id_type last = mailbox_make(64);
         offer(service_find(), IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST,
               naming(last + 1));
         system_sleep(100);
     },
     {},
     QUIET_WAIT,
     true},
    // Connection requests too short to name a mailbox, naming none that
    // exists, and naming the service mailbox itself; echo and identify naming
    // the service mailbox, whose answers come back to it as bad packets.
    {"MalformedServiceRequests",
     [](system_type &) {
         mailbox_id_type service = service_find();
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(0, 2));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(0xFFFFFF));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(service));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_ECHO_REQUEST, naming(service));
         offer(service, IPC_PROTOCOL_GENERAL, IPC_GENERAL_IDENTIFY_REQUEST, naming(service));
     },
     {CONNECTION_THREAD},
     QUIET_WAIT,
     true,
     {CONNECTION_THREAD}},
    // Odd requests on a connection: empty, whole-mailbox sized, of the
    // general protocol, of no class; every owed answer is checked.
    {"MalformedConnectionRequests",
     [](system_type &system) {
         mailbox_id_type own = 0;
         mailbox_id_type connection = connect_to(service_find(), &own);
         std::vector<request_type> requests = {
             {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, {}},
             {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_MOUNT, {1}},
             {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, {}},
             {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_FILE_READ,
              std::vector<u8>(MAILBOX_SIZE_DEFAULT - 16, 0xF0)},
             {IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_CLOSE, {}},
             {IPC_PROTOCOL_GENERAL, IPC_GENERAL_CONNECTION_REQUEST, naming(own)},
             {IPC_PROTOCOL_NONE, 0xFFFFFFFF, {}},
             {IPC_PROTOCOL_FILE_SYSTEM, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ,
              directory_read("/odd", 3)},
         };
         std::vector<answer_type> owed = answers_owed(requests);
         for (size_t index = 0, answered = 0; index < requests.size(); index++) {
             request_send(connection, requests[index]);
             // One at a time, so that the whole-mailbox request has room.
             for (;
                  answered < answers_owed({requests.begin(), requests.begin() + index + 1}).size();
                  answered++) {
                 std::optional<answer_type> answer = answer_poll(own, QUIET_WAIT);
                 if (!answer || !(*answer == owed[answered])) {
                     system.misbehaviour_problem =
                         "malformed request " + std::to_string(index) + ": answer " +
                         (answer ? answer_format(*answer) : std::string("missing")) + ", owed " +
                         answer_format(owed[answered]);
                     return;
                 }
             }
         }
     },
     {CONNECTION_THREAD},
     QUIET_WAIT,
     true,
     {CONNECTION_THREAD}},
};

// A row on the kind kernel, or on one with the stricter rules of a real kernel
// (teardown, id reuse, full sends, an early clock).
struct misbehaviour_run_type {
    const misbehaviour_case_type *test;
    bool strict;
};

std::vector<misbehaviour_run_type> misbehaviour_runs()
{
    std::vector<misbehaviour_run_type> runs;
    for (const misbehaviour_case_type &test : misbehaviour_cases) {
        runs.push_back({&test, false});
        if (test.strict) {
            runs.push_back({&test, true});
        }
    }
    return runs;
}

std::string misbehaviour_run_name(const misbehaviour_run_type &run)
{
    return std::string(run.test->name) + (run.strict ? "_Strict" : "");
}

void PrintTo(const misbehaviour_run_type &run, std::ostream *stream)
{
    *stream << misbehaviour_run_name(run);
}

class Misbehaviours : public ::testing::TestWithParam<misbehaviour_run_type>
{
};

// Each misbehaviour, alone and under seeded schedules, followed by the
// well-behaved clients of the scenario: they are served all they are owed,
// and the misbehaviour leaves no more waiting than it may.
TEST_P(Misbehaviours, TheClientsThatFollowAreServed)
{
    const misbehaviour_case_type &test = *GetParam().test;
    const bool strict = GetParam().strict;
    u64 seeds = long_runs() ? 1000 : 20;
    u64 failures = 0;
    std::optional<u64> chosen = seed_chosen();
    for (u64 seed = chosen.value_or(0); seed <= (chosen ? *chosen : seeds); seed++) {
        system_options_type options;
        options.explore = seed != 0;
        options.strict = strict;
        options.seed = seed;
        options.quiet = test.quiet;
        options.misbehaviour = test.act;
        options.misbehaviour_blocked = strict ? test.strict_left_waiting : test.left_waiting;
        system_type system(options);
        system.run();
        if (chosen) {
            for (const trace_entry_type &entry : system.kernel.trace()) {
                fprintf(stderr, "%s\n", system.kernel.trace_format(entry).c_str());
            }
        }
        std::string problem = fault_free_check(system);
        if (problem.empty()) {
            problem = system.misbehaviour_problem;
        }
        if (!problem.empty() && ++failures <= 3) {
            ADD_FAILURE() << (seed == 0 ? std::string("unexplored")
                                        : "seed " + std::to_string(seed))
                          << ": " << problem;
        }
    }
    figure(std::string("misbehaviours.") + test.name + (strict ? ".strict" : ""),
           "runs=" + std::to_string(seeds + 1) + " failures=" + std::to_string(failures));
}

INSTANTIATE_TEST_SUITE_P(Reliability, Misbehaviours, ::testing::ValuesIn(misbehaviour_runs()),
                         [](const ::testing::TestParamInfo<misbehaviour_run_type> &info) {
                             return misbehaviour_run_name(info.param);
                         });

// --- Faults -----------------------------------------------------------------

// The run's clients, as the verdict on a run under one fault of coreview's
// takes them (run/fault_effects.h).
std::string fault_effects_check(system_type &system, const fault_type &fault)
{
    faulted_run_type run = faulted_run_make(system.kernel, system.result, system.coreview_process,
                                            system.log_process, fault);
    for (size_t client = 0; client < system.reports.size(); client++) {
        const client_report_type &report = system.reports[client];
        bool late = client == static_cast<size_t>(system.options.clients);
        run.clients.push_back({late ? "late client" : "client " + std::to_string(client),
                               report.outcome, report.finished,
                               process_waiting(system.result, system.client_processes[client]),
                               report.owed, report.received, late});
    }
    return faulted_check(run);
}

// The scenario makes about 1,500 calls; one that makes this many is spinning.
constexpr u64 SWEEP_CALL_LIMIT = 300'000;

bool coreview_logged(system_type &system, const char *text)
{
    return std::any_of(system.kernel.console().begin(), system.kernel.console().end(),
                       [&](const console_line_type &line) {
                           return line.process == system.log_process &&
                                  line.text.find("[coreview]") == 0 &&
                                  line.text.find(text) != std::string::npos;
                       });
}

// Faults that the sweeps find and that are not mended yet, each recognised
// by the fault and by what the run shows; scripts/reliability reports them.
// An entry that no longer occurs is reported too, so that it is removed.
struct known_fault_type {
    const char *name;
    const char *description;
    bool (*matches)(system_type &system, const fault_type &fault, const std::string &problem);
};

// None at present: the sweeps' last finds are mended (a server that waits out
// any shortage of memory instead of giving up on a connection or on its
// service).
const std::vector<known_fault_type> known_faults = {};

struct sweep_totals_type {
    u64 runs = 0;
    u64 failures = 0;
    std::map<std::string, u64> known;
};

void sweep_run(const fault_type &fault, const std::string &label, sweep_totals_type *totals)
{
    system_options_type options;
    options.faults = {fault};
    options.call_limit = SWEEP_CALL_LIMIT;
    options.late_client = true;
    system_type system(options);
    system.run();
    totals->runs++;
    std::string problem = fault_effects_check(system, fault);
    if (problem.empty()) {
        return;
    }
    for (const known_fault_type &known : known_faults) {
        if (known.matches(system, fault, problem)) {
            if (totals->known[known.name]++ == 0) {
                printf("known fault %s: %s; first at %s: %s\n", known.name, known.description,
                       label.c_str(), problem.substr(0, problem.find('\n')).c_str());
            }
            return;
        }
    }
    totals->failures++;
    if (totals->failures <= 10) {
        ADD_FAILURE() << label << ": " << problem;
    }
}

std::string known_format(const sweep_totals_type &totals)
{
    std::string text;
    for (const auto &[name, count] : totals.known) {
        text += " known." + name + "=" + std::to_string(count);
    }
    return text;
}

// Coreview's calls in the fault-free scenario, in order.
std::vector<trace_entry_type> coreview_calls(const system_options_type &options = {})
{
    system_type system(options);
    system.run();
    EXPECT_EQ(fault_free_check(system), "");
    std::vector<trace_entry_type> calls;
    for (const trace_entry_type &entry : system.kernel.trace()) {
        if (entry.process == system.coreview_process) {
            calls.push_back(entry);
        }
    }
    return calls;
}

// Every call k of coreview, with every failure the kernel could give it.
TEST(KernelFaults, EveryCallAnsweringEveryFailure)
{
    std::vector<trace_entry_type> calls = coreview_calls();
    ASSERT_FALSE(calls.empty());
    std::map<u32, u64> occurrence;
    sweep_totals_type totals;
    for (u32 k = 0; k < calls.size(); k++) {
        u64 nth = ++occurrence[calls[k].number];
        for (s32 code : fault_failures_of(calls[k].number)) {
            fault_type fault{calls[k].number, 0, nth, false, code};
            sweep_run(fault,
                      "call " + std::to_string(k + 1) + " (" + kernel_call_name(calls[k].number) +
                          " #" + std::to_string(nth) + ") answering " + kernel_result_name(code),
                      &totals);
        }
    }
    figure("faults.kernel",
           "calls=" + std::to_string(calls.size()) + " runs=" + std::to_string(totals.runs) +
               " failures=" + std::to_string(totals.failures) + known_format(totals));
}

// What coreview says in a run where memory was refused and came back: no line
// of its own on the console, no emergency, and each spell it logged as begun
// logged as over.
std::string memory_spell_check(system_type &system)
{
    u64 begun = 0;
    u64 over = 0;
    for (const console_line_type &line : system.kernel.console()) {
        if (line.process == system.coreview_process) {
            return "coreview printed \"" + line.text + "\"";
        }
        if (line.process != system.log_process || line.text.find("[coreview]") != 0) {
            continue;
        }
        if (line.text.find("EMERGENCY") != std::string::npos) {
            return "coreview logged \"" + line.text + "\"";
        }
        begun += line.text.find("WARNING: Out of memory") != std::string::npos;
        over += line.text.find("INFORMATIVE: Memory is back") != std::string::npos;
    }
    if (begun != over) {
        return std::to_string(begun) + " spells without memory logged, " + std::to_string(over) +
               " logged as over";
    }
    return "";
}

struct memory_totals_type {
    u64 runs = 0;
    u64 failures = 0;
    u64 spells = 0; // runs in which coreview logged a spell
};

// A run with memory refused for a while: every owed answer comes all the same.
void memory_run(system_options_type options, const std::string &label, memory_totals_type *totals)
{
    options.late_client = true;
    system_type system(options);
    system.run();
    totals->runs++;
    std::string problem = fault_free_check(system);
    if (problem.empty()) {
        problem = memory_spell_check(system);
    }
    totals->spells += coreview_logged(system, "Out of memory");
    if (!problem.empty() && ++totals->failures <= 10) {
        ADD_FAILURE() << label << ": " << problem;
    }
}

// The n-th page allocation of coreview refused, for every n up to one past the
// last allocation the scenario makes: the thread that needs it tries again
// after a pause, and every client is served all it is owed.
TEST(MemoryFaults, EveryPageAllocationRefusedOnce)
{
    system_options_type counted;
    counted.late_client = true;
    std::vector<trace_entry_type> calls = coreview_calls(counted);
    u64 allocations = std::count_if(calls.begin(), calls.end(), [](const trace_entry_type &e) {
        return e.number == SYSTEM_CALL_MEMORY_ALLOCATE;
    });
    ASSERT_GT(allocations, 0u);
    memory_totals_type totals;
    for (u64 n = 1; n <= allocations + 1; n++) {
        system_options_type options;
        options.faults = {{SYSTEM_CALL_MEMORY_ALLOCATE, 0, n, false, ORVEX_RETURN_OUT_OF_MEMORY}};
        options.call_limit = SWEEP_CALL_LIMIT;
        memory_run(options, "page allocation " + std::to_string(n) + " refused", &totals);
    }
    EXPECT_EQ(totals.spells, allocations) << "a refusal that coreview did not log";
    figure("faults.memory", "allocations=" + std::to_string(allocations) +
                                " runs=" + std::to_string(totals.runs) +
                                " failures=" + std::to_string(totals.failures));
}

// From every kernel call of the session on, coreview's page allocations are
// refused for a minute of virtual time, wherever that finds it: starting,
// waiting on its service mailbox, setting up a connection, receiving a large
// request. Every owed answer still comes, once memory is back.
TEST(MemorySpells, ASpellFromEveryCallOfTheSession)
{
    system_options_type options;
    options.quiet = SPELL_QUIET_WAIT;
    options.call_limit = SWEEP_CALL_LIMIT;
    u64 session_calls = 0;
    {
        system_type system(options);
        system.run();
        ASSERT_EQ(fault_free_check(system), "");
        session_calls = system.kernel.calls();
    }
    memory_totals_type totals;
    for (u64 call = 1; call <= session_calls; call++) {
        options.spell_start = call;
        memory_run(options, "a spell from call " + std::to_string(call), &totals);
    }
    EXPECT_GT(totals.spells, 0u);
    figure("spells.memory", "calls=" + std::to_string(session_calls) +
                                " runs=" + std::to_string(totals.runs) +
                                " logged=" + std::to_string(totals.spells) +
                                " failures=" + std::to_string(totals.failures));
}

// --- Load -------------------------------------------------------------------

// Many clients, each sending many requests of mixed classes in windows: every
// owed answer arrives once, in order, at its own client, and coreview holds
// no more pages at the end than once every client had made its first window.
TEST(Load, EveryAnswerOnceInOrderAndPagesBackToTheirLevel)
{
    system_options_type options;
    options.clients = long_runs() ? 1000 : 40;
    options.load_requests = long_runs() ? 1000 : 200;
    options.window = 32;
    options.service_requests = false;
    options.trace_keep = false;
    system_type system(options);
    system.run();
    std::string problem = fault_free_check(system);
    EXPECT_EQ(problem, "");
    ASSERT_TRUE(system.pages_warm.has_value());
    u64 pages = system.kernel.process_information(system.coreview_process).pages;
    EXPECT_EQ(pages, *system.pages_warm) << "coreview's pages did not come back to their level";
    u64 answers = 0;
    for (const client_report_type &report : system.reports) {
        answers += report.answered;
    }
    figure("load", "clients=" + std::to_string(options.clients) +
                       " requests=" + std::to_string(options.clients * options.load_requests) +
                       " answers=" + std::to_string(answers) +
                       " calls=" + std::to_string(system.kernel.calls()) + " failures=" +
                       std::to_string(problem.empty() && pages == *system.pages_warm ? 0 : 1));
}

// --- The exact image --------------------------------------------------------

// The runs above again with the orvex build's coreview.elf, its kernel calls
// trapped far calls: each passes the same checks, and its calls are the
// hosted image's, call for call.

const std::string EXACT_COREVIEW = ORVEX_TARGET_IMAGE_DIRECTORY "/coreview.elf";

// The exact run's problem by `check`, or where its calls part from those of
// the hosted run with the same options; empty when there is none.
std::string exact_run(system_options_type options,
                      const std::function<std::string(system_type &)> &check)
{
    options.trace_keep = true;
    std::vector<trace_entry_type> hosted_trace;
    {
        system_type hosted(options);
        hosted.run();
        hosted_trace = hosted.kernel.trace();
    }
    options.coreview_image = EXACT_COREVIEW;
    system_type exact(options);
    if (exact.coreview_process == 0) {
        return "no exact image (the orvex preset builds it)";
    }
    exact.run();
    std::string problem = check(exact);
    return problem.empty() ? trace_compare::difference(hosted_trace, exact.kernel.trace())
                           : problem;
}

TEST(ExactImage, ScenarioMatchesTheHostedImage)
{
    EXPECT_EQ(exact_run({}, fault_free_check), "");
}

TEST(ExactImage, SeededSchedulesMatchTheHostedImage)
{
    const u64 seeds = long_runs() ? 1000 : 100;
    u64 failures = 0;
    for (const schedule_case_type &test : schedule_cases) {
        for (u64 seed = 0; seed < seeds && failures < 5; seed++) {
            system_options_type options = test.options;
            options.explore = true;
            options.seed = seed;
            std::string problem = exact_run(options, fault_free_check);
            if (!problem.empty()) {
                failures++;
                ADD_FAILURE() << test.name << " seed " << seed << ": " << problem;
            }
        }
    }
    figure("exact.schedules", "seeds=" + std::to_string(seeds * std::size(schedule_cases)) +
                                  " failures=" + std::to_string(failures));
}

TEST(ExactImage, KernelFaultSweepMatchesTheHostedImage)
{
    std::vector<trace_entry_type> calls = coreview_calls();
    ASSERT_FALSE(calls.empty());
    std::map<u32, u64> occurrence;
    u64 runs = 0;
    u64 failures = 0;
    for (u32 k = 0; k < calls.size() && failures < 10; k++) {
        u64 nth = ++occurrence[calls[k].number];
        for (s32 code : fault_failures_of(calls[k].number)) {
            system_options_type options;
            options.faults = {{calls[k].number, 0, nth, false, code}};
            options.call_limit = SWEEP_CALL_LIMIT;
            std::string problem = exact_run(options, [&](system_type &system) {
                return fault_effects_check(system, options.faults[0]);
            });
            runs++;
            if (!problem.empty() && ++failures <= 10) {
                ADD_FAILURE() << "call " << k + 1 << " (" << kernel_call_name(calls[k].number)
                              << " #" << nth << ") answering " << kernel_result_name(code) << ": "
                              << problem;
            }
        }
    }
    figure("exact.faults.kernel",
           "runs=" + std::to_string(runs) + " failures=" + std::to_string(failures));
}

TEST(ExactImage, LoadMatchesTheHostedImage)
{
    system_options_type options;
    options.clients = 40;
    options.load_requests = 200;
    options.window = 32;
    options.service_requests = false;
    std::string problem = exact_run(options, [](system_type &system) {
        std::string found = fault_free_check(system);
        u64 pages = system.kernel.process_information(system.coreview_process).pages;
        if (found.empty() && (!system.pages_warm || pages != *system.pages_warm)) {
            found = "coreview's pages did not come back to their level";
        }
        return found;
    });
    EXPECT_EQ(problem, "");
    figure("exact.load",
           "clients=40 requests=8000 failures=" + std::to_string(problem.empty() ? 0 : 1));
}

} // namespace
