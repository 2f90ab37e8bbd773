// Exploring from the command line: many seeded runs judged, failures grouped
// with a command that replays each group's smallest seed alone, the JSON and
// JUnit results, and shards merged into the unsharded run's results.
#include "support/runner_fixture.h"
#include "support/text_pattern.h"

#include <orvex/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The report from its "runs:" line on: what a run and the merge of its
// shards both print.
std::string report_body(const std::string &out)
{
    size_t at = out.find("runs: ");
    return at == std::string::npos ? "" : out.substr(at);
}

class Explore : public RunnerTest
{
  protected:
    // `arguments` explored in two shards and merged give the whole run's
    // JSON (at `whole_json`) and report (`whole`), and its status 1.
    void halves_merge_check(const std::string &arguments, const std::string &whole_json,
                            const outcome_type &whole)
    {
        for (const char *shard : {"1", "2"}) {
            run("explore " + arguments + " --shard " + shard + "/2 --json " +
                path(std::string("shard-") + shard + ".json"));
        }
        outcome_type merged = run("merge " + path("shard-1.json") + " " + path("shard-2.json") +
                                  " --json " + path("merged.json"));
        EXPECT_EQ(merged.status, 1) << merged.err;
        EXPECT_EQ(file_text(path("merged.json")), file_text(whole_json));
        EXPECT_EQ(report_body(merged.out), report_body(whole.out));
    }
};

// A race that some seeds lose: the runs that fail form one group by the
// program's own failing check, whose smallest seed, replayed alone by the
// command the report gives, fails the same way; the JSON and the JUnit XML
// say the same.
TEST_F(Explore, GroupsFailedChecksAndReplaysTheSmallestSeed)
{
    std::string probe = IMAGES + "/race_probe.so";
    outcome_type outcome =
        run("explore --runs 200 --jobs 3 --no-shrink --json " + path("results.json") + " --junit " +
            path("results.xml") + " image " + probe);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    EXPECT_EQ(results.at("runs"), 200);
    ASSERT_EQ(results.at("groups").size(), 1u) << results;
    const nlohmann::json &group = results.at("groups")[0];
    EXPECT_EQ(group.at("verdict"), "check failed");
    EXPECT_EQ(group.at("signature"), "process \"race_probe.so\": not ok 1 - an addition was lost");
    std::vector<u64> seeds = group.at("seeds");
    EXPECT_EQ(results.at("failures"), seeds.size());
    EXPECT_GT(seeds.size(), 0u);
    EXPECT_LT(seeds.size(), 200u);
    EXPECT_TRUE(std::is_sorted(seeds.begin(), seeds.end()));
    EXPECT_EQ(group.at("smallest"), seeds.front());
    std::string replay = group.at("replay");
    EXPECT_EQ(replay, RUNNER + " --seed " + std::to_string(seeds.front()) + " image " + probe);
    EXPECT_NE(outcome.out.find("failures: " + std::to_string(seeds.size()) + ", in 1 group"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("    " + replay + "\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(text_pattern("explore: 200 runs in [0-9.]+ s on 3 workers: [0-9]+ runs/s\n")
                    .search(outcome.out))
        << outcome.out;
    EXPECT_EQ(outcome.err, "") << "no progress line when standard error is no terminal";

    // Every seed the group does not name passed: each run alone agrees.
    outcome_type alone = shell(replay);
    EXPECT_EQ(alone.status, 5) << alone.out << alone.err;
    EXPECT_NE(alone.err.find("said: not ok 1 - an addition was lost"), std::string::npos)
        << alone.err;
    u64 passing = seeds.front() == 0 ? seeds.front() + 1 : 0;
    while (std::find(seeds.begin(), seeds.end(), passing) != seeds.end()) {
        passing++;
    }
    EXPECT_EQ(run("--seed " + std::to_string(passing) + " image " + probe).status, 0);

    std::string xml = file_text(path("results.xml"));
    EXPECT_NE(xml.find("<testsuite name=\"orvex-run explore\" tests=\"2\" failures=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"process &quot;race_probe.so&quot;: not ok 1 - an addition was "
                       "lost\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure type=\"check failed\" message=\"check failed in " +
                       std::to_string(seeds.size()) + " of 200 runs\">"),
              std::string::npos)
        << xml;
}

// The names of --classes are part of how a failure reads, not of the run:
// every replay command explore prints carries them on, the seed's and the
// shrunk schedule's, and an exhaustive walk's too, where the schedule file
// holds the rest of the run.
TEST_F(Explore, ReplaysCarryTheClassNames)
{
    std::string classes = path("bank.classes");
    std::ofstream(classes) << "0xC80000 BANK_TRANSFER\n";
    std::string probe = IMAGES + "/order_probe.so";
    outcome_type seeded =
        run("explore --classes " + classes + " --runs 40 --jobs 2 image " + probe);
    EXPECT_EQ(seeded.status, 1) << seeded.out << seeded.err;
    EXPECT_NE(seeded.out.find("replayed alone:\n    " + RUNNER + " --seed 38 --classes " + classes +
                              " image " + probe + "\n"),
              std::string::npos)
        << seeded.out;
    EXPECT_NE(seeded.out.find("replayed by:\n    " + RUNNER + " --classes " + classes +
                              " --schedule orvex-run-schedules/seed-38.schedule\n"),
              std::string::npos)
        << seeded.out;
    outcome_type walked = run("explore --exhaustive --preemptions 2 --jobs 2 --classes " + classes +
                              " image " + probe);
    EXPECT_EQ(walked.status, 1) << walked.out << walked.err;
    EXPECT_NE(walked.out.find("replayed alone:\n    " + RUNNER + " --classes " + classes +
                              " --schedule orvex-run-schedules/exhaustive-1.schedule\n"),
              std::string::npos)
        << walked.out;
}

// The default session over a few hundred seeds: every answer owed comes,
// once, under every schedule.
TEST_F(Explore, DefaultSessionPassesEverySeed)
{
    outcome_type outcome = run("explore --seeds 1000..1299 --json " + path("results.json"));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    EXPECT_EQ(results.at("runs"), 300);
    EXPECT_EQ(results.at("failures"), 0);
    EXPECT_TRUE(results.at("groups").empty());
    EXPECT_EQ(results.at("seeds"), (nlohmann::json{{"first", 1000}, {"last", 1299}}));
}

struct answer_case_type {
    const char *fault; // on coreview's (process 3) sends
    const char *said;
};

// The default session is owed its answers once and in order: replies of
// coreview's that fault rules stop show as an answer missing, or as the next
// one in its place. (A rule that stops one call alone is judged by what that
// takes, below.)
TEST_F(Explore, SessionAnswersNotAsOwedFailTheRun)
{
    const answer_case_type rows[] = {
        {"MAILBOX_SEND#3+@3=MAILBOX_FULL,for=1500",
         "answer 1 of the session: UNMOUNT 0xA000B: FUNCTION_UNSUPPORTED; owed: "
         "DIRECTORY_ENTRY_READ 0xA0007"},
        {"MAILBOX_SEND#5+@3=MAILBOX_FULL", "the session got 2 answers of the 3 it was owed; "
                                           "missing: FILE_OPEN 0xA0001: FUNCTION_UNSUPPORTED"},
    };
    for (const answer_case_type &row : rows) {
        outcome_type outcome = run(std::string("--fault '") + row.fault + "'");
        EXPECT_EQ(outcome.status, 5) << row.fault << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(row.said), std::string::npos) << row.fault << "\n"
                                                                 << outcome.err;
    }
    outcome_type explored = run("explore --runs 30 --no-shrink --json " + path("results.json") +
                                " --fault 'MAILBOX_SEND#5+@3=MAILBOX_FULL'");
    EXPECT_EQ(explored.status, 1) << explored.out;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    ASSERT_FALSE(results.at("groups").empty()) << results;
    EXPECT_EQ(results.at("groups")[0].at("signature"),
              "an answer owed did not come: FILE_OPEN 0xA0001: FUNCTION_UNSUPPORTED")
        << results;
    EXPECT_NE(results.at("groups")[0].at("replay").get<std::string>().find(
                  "--fault 'MAILBOX_SEND#5+@3=MAILBOX_FULL'"),
              std::string::npos)
        << results;
}

// One fault of one of coreview's calls, each taking away by itself what the
// session would have had: the answer a refused send carried, coreview's
// start, the connection, the service mailbox. Each run alone passes, and
// says how it was judged; so does the whole sweep of the default session.
TEST_F(Explore, SweepOfTheDefaultSessionAllowsEachFaultItsOwnEffect)
{
    const answer_case_type rows[] = {
        {"MAILBOX_SEND#3@3=ACCESS_DENIED", "<- UNMOUNT 0xA000B: FUNCTION_UNSUPPORTED\n"},
        {"MAILBOX_SEND#5@3=MAILBOX_UNAVAILABLE", "-> FILE_SYSTEM_FILE_OPEN 0xA0001\n   no answer"},
        {"SERVICE_GET#1@3=TOO_MANY_SERVICES", "coreview ended without releasing its parent"},
        {"PROCESS_PARENT_UNBLOCK#1@3=INVALID_ARGUMENT",
         "runner\" thread 1 \"\" waiting for release by child 3"},
        {"THREAD_CREATE#1@3=OUT_OF_MEMORY", "<- the connection was refused"},
        {"MAILBOX_RECEIVE#2@3=ACCESS_DENIED", "the service \"file_system\" was not found"},
        {"MAILBOX_RECEIVE#3@3=MAILBOX_UNAVAILABLE", "Couldn't wait for connections"},
    };
    for (const answer_case_type &row : rows) {
        outcome_type outcome = run(std::string("--fault '") + row.fault + "'");
        EXPECT_EQ(outcome.status, 0) << row.fault << "\n" << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find(row.said), std::string::npos) << row.fault << "\n"
                                                                 << outcome.out;
        EXPECT_NE(outcome.out.find(std::string("runner: one fault, ") + row.fault +
                                   ": the run is judged by what coreview still owes under it"),
                  std::string::npos)
            << outcome.out;
    }
    // Beside another rule, even one that never acts, no one fault says what
    // is owed: every answer is.
    outcome_type beside =
        run("--fault 'MAILBOX_SEND#3@3=ACCESS_DENIED' --fault 'MAILBOX_SEND#9@3=ACCESS_DENIED'");
    EXPECT_EQ(beside.status, 5) << beside.out << beside.err;
    outcome_type swept = run("explore --sweep --runs 2 --jobs 2 --json " + path("sweep.json"));
    EXPECT_EQ(swept.status, 0) << swept.out << swept.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("sweep.json")));
    std::vector<std::string> options;
    for (const nlohmann::json &one : results.at("sweep").at("cases")) {
        options.push_back(one.at("option")[1]);
    }
    for (const answer_case_type &row : rows) {
        EXPECT_NE(std::find(options.begin(), options.end(), row.fault), options.end()) << row.fault;
    }
    EXPECT_EQ(results.at("runs"), 2 * options.size());
    EXPECT_EQ(results.at("failures"), 0) << results.at("groups");
}

// A server in coreview's place that ends a connection at the first reply it
// cannot send: the sweep fails exactly the refused sends that have answers
// after them (a client gone, MAILBOX_UNAVAILABLE, may be given up on), each
// with how many answers were lost; a replay alone fails the same way, and
// coreview passes it.
TEST_F(Explore, SweepOfTheDefaultSessionFailsAMishandledFault)
{
    std::string careless = "--coreview " + IMAGES + "/careless_server.so";
    outcome_type outcome =
        run("explore --sweep --jobs 2 --json " + path("sweep.json") + " " + careless);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("sweep.json")));
    std::vector<std::string> failed;
    for (const nlohmann::json &group : results.at("groups")) {
        std::string signature = group.at("signature");
        for (const nlohmann::json &one : group.at("runs")) {
            failed.push_back(one.at("option")[1].get<std::string>() + ": " + signature);
        }
    }
    std::vector<std::string> expected;
    // The reply to the directory read, and the one to the unmount.
    const std::pair<const char *, const char *> sends[] = {{"MAILBOX_SEND#2@3", "3"},
                                                           {"MAILBOX_SEND#3@3", "2"}};
    for (const auto &[call, lost] : sends) {
        for (const char *result :
             {"ACCESS_DENIED", "MAILBOX_FULL", "MAILBOX_MESSAGE_TOO_LARGE", "INVALID_ARGUMENT"}) {
            expected.push_back(std::string(call) + "=" + result + ": the session: " + lost +
                               " of the 3 answers owed were lost, where it may lose one, the "
                               "reply the refused send took");
        }
    }
    EXPECT_EQ(failed, expected) << outcome.out;

    std::string replay = results.at("groups")[0].at("replay");
    outcome_type alone = shell(replay);
    EXPECT_EQ(alone.status, 5) << alone.out << alone.err;
    EXPECT_NE(alone.err.find("under the fault MAILBOX_SEND#2@3=ACCESS_DENIED, more than its own "
                             "effect: the session: 3 of the 3 answers owed were lost"),
              std::string::npos)
        << alone.err;
    EXPECT_EQ(run("--fault 'MAILBOX_SEND#2@3=ACCESS_DENIED'").status, 0);
}

// A run that faults ends its worker; the fault is that run's verdict, named
// by its site, and a new worker takes the seeds after it.
TEST_F(Explore, FaultOfARunIsItsVerdictAndTheOthersGoOn)
{
    std::string probe = IMAGES + "/fault_probe.so";
    outcome_type outcome = run("explore --runs 12 --jobs 2 --no-shrink --json " +
                               path("results.json") + " image " + probe);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    EXPECT_EQ(results.at("failures"), 12);
    ASSERT_EQ(results.at("groups").size(), 1u) << results;
    const nlohmann::json &group = results.at("groups")[0];
    EXPECT_EQ(group.at("verdict"), "program fault");
    EXPECT_EQ(group.at("seeds").size(), 12u);
    EXPECT_TRUE(text_pattern("program fault: .* at fault_probe\\.so\\+0x[0-9a-f]+ in main at "
                             ".*fault_probe\\.cpp:[0-9]+")
                    .match(group.at("signature")))
        << group;
    EXPECT_NE(group.at("detail").get<std::string>().find("about to write through a null pointer"),
              std::string::npos)
        << group;
}

struct stuck_case_type {
    const char *what;
    std::string arguments;
    const char *verdict;
    std::string signature;
    // Of the smallest seed's replay; 0: not replayed here, where the run
    // alone is a test of the runner's (a spin's takes its seconds again).
    int replay_status;
    bool every_seed; // whether every run fails so
};

void PrintTo(const stuck_case_type &row, std::ostream *output)
{
    *output << row.what;
}

class ExploreStuck : public Explore, public testing::WithParamInterface<stuck_case_type>
{
};

// Runs that get stuck fail with a signature of their own, which names the
// threads and not the seed's ids: threads that wait for each other, a thread
// that goes round its calls until a limit stops it, one that spins without
// any; the smallest seed's replay is stuck the same way.
TEST_P(ExploreStuck, GroupsTheStuckRunsByWhatStuckThem)
{
    const stuck_case_type &row = GetParam();
    outcome_type outcome =
        run("explore --no-shrink " + row.arguments + " --json " + path("results.json"));
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    ASSERT_EQ(results.at("groups").size(), 1u) << results;
    const nlohmann::json &group = results.at("groups")[0];
    EXPECT_EQ(group.at("verdict"), row.verdict);
    EXPECT_EQ(group.at("signature"), row.signature);
    if (row.every_seed) {
        EXPECT_EQ(group.at("seeds").size(), results.at("runs"));
    } else {
        EXPECT_LT(group.at("seeds").size(), results.at("runs"));
    }
    if (row.replay_status != 0) {
        outcome_type alone = shell(group.at("replay"));
        EXPECT_EQ(alone.status, row.replay_status) << alone.out << alone.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Explore, ExploreStuck,
    testing::Values(
        stuck_case_type{"ALockOrderDeadlock", "--runs 100 image " + IMAGES + "/lock_order_probe.so",
                        "deadlock",
                        "deadlock: \"lock_order_probe.so\"/\"chair, then table\" "
                        "\"lock_order_probe.so\"/\"table, then chair\"",
                        4, false},
        stuck_case_type{"ALivelockAtTheCallLimit",
                        "--runs 3 --call-limit 1000 image " + IMAGES + "/call_loop_probe.so",
                        "limit reached",
                        "livelock: the call limit was reached while process "
                        "\"call_loop_probe.so\", thread \"looping\" went round "
                        "COREVIEW_ENTRY_READ, THREAD_CONTROL",
                        3, true},
        // Whichever side a limit stops, the livelock is one group.
        stuck_case_type{"ALivelockOfTwoSpinners",
                        "--runs 20 --call-limit 1000 image " + IMAGES + "/livelock_probe.so",
                        "limit reached",
                        "livelock: the call limit was reached while process "
                        "\"livelock_probe.so\", thread \"holds the chair, spins on the table\" "
                        "went round COREVIEW_ENTRY_READ, MAILBOX_RECEIVE, THREAD_CONTROL; "
                        "process \"livelock_probe.so\", thread \"holds the table, spins on the "
                        "chair\" went round COREVIEW_ENTRY_READ, MAILBOX_RECEIVE, THREAD_CONTROL",
                        3, true},
        stuck_case_type{"ASpinAtTheTimeLimit",
                        "--runs 1 --time-limit 1 image " + IMAGES + "/spin_probe.so",
                        "limit reached",
                        "spin: the time limit was reached while process \"spin_probe.so\", "
                        "thread \"spinning\" made no kernel call",
                        0, true}),
    [](const testing::TestParamInfo<stuck_case_type> &info) { return info.param.what; });

// A planted fault that only a refused page shows: the probe waits out a
// refusal of its first and third page but gives up on its second. The sweep
// finds that call alone among the probe's, under each seed asked for, and
// names the spells that cover it; the smallest run's replay, alone, fails
// the same way, and without its fault passes. Two shards merged give the
// whole sweep's results.
TEST_F(Explore, SweepFindsTheCallWhoseFailureIsMishandled)
{
    std::string probe = IMAGES + "/shortage_probe.so";
    std::string arguments = "--sweep --spell-sweep 5 --runs 2 --seed 7 --jobs 2 image " + probe;
    outcome_type outcome = run("explore " + arguments + " --json " + path("whole.json"));
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_TRUE(text_pattern("sweep: the first run \\(seed 7\\) made [0-9]+ calls: [0-9]+ cases\n")
                    .search(outcome.out))
        << outcome.out;
    nlohmann::json results = nlohmann::json::parse(file_text(path("whole.json")));
    const nlohmann::json &cases = results.at("sweep").at("cases");
    EXPECT_EQ(results.at("runs"), 2 * cases.size());
    const nlohmann::json *refused = nullptr;
    for (const nlohmann::json &group : results.at("groups")) {
        if (group.at("signature") ==
            "process \"shortage_probe.so\": not ok 1 - a page was refused") {
            refused = &group;
        }
    }
    ASSERT_NE(refused, nullptr) << results;
    std::vector<std::string> faults;
    bool spell = false;
    for (const nlohmann::json &one : refused->at("runs")) {
        std::vector<std::string> option = one.at("option");
        ASSERT_EQ(option.size(), 2u);
        if (option[0] == "--fault") {
            faults.push_back(option[1] + " under " + std::to_string(one.at("seed").get<u64>()));
        }
        spell = spell || option[0] == "--memory-spell";
    }
    EXPECT_EQ(faults, (std::vector<std::string>{"MEMORY_ALLOCATE#2@1=OUT_OF_MEMORY under 7",
                                                "MEMORY_ALLOCATE#2@1=OUT_OF_MEMORY under 8",
                                                "MEMORY_ALLOCATE#2@1=INVALID_ARGUMENT under 7",
                                                "MEMORY_ALLOCATE#2@1=INVALID_ARGUMENT under 8"}))
        << *refused;
    EXPECT_TRUE(spell) << "a spell over the second ask fails too: " << *refused;

    std::string replay = refused->at("replay");
    EXPECT_EQ(replay,
              RUNNER + " --seed 7 --fault 'MEMORY_ALLOCATE#2@1=OUT_OF_MEMORY' image " + probe);
    EXPECT_NE(outcome.out.find("    " + replay + "\n"), std::string::npos) << outcome.out;
    outcome_type alone = shell(replay);
    EXPECT_EQ(alone.status, 5) << alone.out << alone.err;
    EXPECT_NE(alone.err.find("said: not ok 1 - a page was refused"), std::string::npos)
        << alone.err;
    EXPECT_EQ(run("--seed 7 image " + probe).status, 0);

    halves_merge_check(arguments, path("whole.json"), outcome);
}

// The cases' options as "--fault RULE" or "--memory-spell SPELL".
std::vector<std::string> case_options(const nlohmann::json &runs)
{
    std::vector<std::string> options;
    for (const nlohmann::json &one : runs) {
        std::vector<std::string> option = one.at("option");
        options.push_back(option.at(0) + " " + option.at(1));
    }
    return options;
}

// Two processes of one probe, each failing at its own second page: a sweep
// of process 2 takes its calls alone, so only its faults fail, each case
// the very one the whole sweep has for that call; the report, the JSON and
// the replays say so, and shards of it merge only with shards of it.
TEST_F(Explore, SweepOfOneProcessTakesItsCallsAlone)
{
    std::string probe = IMAGES + "/shortage_probe.so";
    std::string images = " image " + probe + " " + probe;
    // Each keeps its own plan of checks, though both have one name.
    outcome_type first = run(images);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    std::string arguments = "--sweep@2 --spell-sweep 5@2 --jobs 2" + images;
    outcome_type outcome = run("explore " + arguments + " --json " + path("two.json"));
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_TRUE(text_pattern("sweep: the first run \\(seed 0\\) made ([0-9]+) calls, [0-9]+ of "
                             "them by process 2: [0-9]+ cases\n")
                    .search(outcome.out))
        << outcome.out;
    EXPECT_TRUE(text_pattern("runs: [0-9]+ \\([0-9]+ cases of a sweep of the calls of process 2, "
                             "each under seed 0\\)\n")
                    .search(outcome.out))
        << outcome.out;
    nlohmann::json two = nlohmann::json::parse(file_text(path("two.json")));
    EXPECT_EQ(two.at("sweep").at("processes"),
              (nlohmann::json{{"--spell-sweep", {2}}, {"--sweep", {2}}}));

    outcome_type all =
        run("explore --sweep --spell-sweep 5 --jobs 2 --json " + path("all.json") + images);
    EXPECT_EQ(all.status, 1) << all.out << all.err;
    nlohmann::json every = nlohmann::json::parse(file_text(path("all.json")));
    EXPECT_EQ(every.at("sweep").at("processes"),
              (nlohmann::json{{"--spell-sweep", {1, 2}}, {"--sweep", {1, 2}}}));
    std::vector<std::string> faults_of_2;
    for (const std::string &option : case_options(every.at("sweep").at("cases"))) {
        if (option.rfind("--fault ", 0) == 0 && option.find("@2=") != std::string::npos) {
            faults_of_2.push_back(option);
        }
    }
    std::vector<std::string> cases = case_options(two.at("sweep").at("cases"));
    ASSERT_GT(cases.size(), faults_of_2.size());
    EXPECT_EQ(std::vector<std::string>(cases.begin(), cases.begin() + faults_of_2.size()),
              faults_of_2);
    for (size_t at = faults_of_2.size(); at < cases.size(); at++) {
        EXPECT_TRUE(text_pattern("--memory-spell [0-9]+,5@2").match(cases[at])) << cases[at];
    }

    // The refused second page's runs: the faults, and the last spell.
    auto refused_of = [](const nlohmann::json &results, std::string *spell) {
        std::vector<std::string> faults;
        for (const nlohmann::json &group : results.at("groups")) {
            if (group.at("signature") !=
                "process \"shortage_probe.so\": not ok 1 - a page was refused") {
                continue;
            }
            for (const std::string &option : case_options(group.at("runs"))) {
                if (option.rfind("--fault ", 0) == 0) {
                    faults.push_back(option);
                } else {
                    *spell = option;
                }
            }
        }
        return faults;
    };
    std::string spell;
    EXPECT_EQ(refused_of(two, &spell),
              (std::vector<std::string>{"--fault MEMORY_ALLOCATE#2@2=OUT_OF_MEMORY",
                                        "--fault MEMORY_ALLOCATE#2@2=INVALID_ARGUMENT"}))
        << two.at("groups");
    std::string any;
    std::vector<std::string> both = refused_of(every, &any);
    EXPECT_NE(std::find(both.begin(), both.end(), "--fault MEMORY_ALLOCATE#2@1=OUT_OF_MEMORY"),
              both.end())
        << "the whole sweep fails process 1's as well: " << every.at("groups");
    EXPECT_EQ(two.at("groups")[0].at("replay"),
              RUNNER + " --seed 0 --fault 'MEMORY_ALLOCATE#2@2=OUT_OF_MEMORY'" + images);
    ASSERT_NE(spell, "") << "a spell of process 2 over its second ask fails too";
    outcome_type alone = run("--seed 0 " + spell + images);
    EXPECT_EQ(alone.status, 5) << spell << "\n" << alone.out << alone.err;
    EXPECT_NE(alone.err.find("said: not ok 1 - a page was refused"), std::string::npos)
        << alone.err;

    halves_merge_check(arguments, path("two.json"), outcome);
    // Process 1's sweep has as many cases, of other calls.
    run("explore --sweep@1 --spell-sweep 5@1 --jobs 2 --shard 2/2 --json " + path("other.json") +
        images);
    outcome_type mixed = run("merge " + path("shard-1.json") + " " + path("other.json"));
    EXPECT_EQ(mixed.status, 2) << mixed.out;
    EXPECT_NE(mixed.err.find("a shard of another exploration"), std::string::npos) << mixed.err;
}

struct named_case_type {
    const char *by_id; // a single run's options naming the process by id
    const char *by_name;
    int status;
};

// A process named as the trace names it is the process of that id: a
// single run's rule or spell by name does what it does by id, judged the
// same (coreview's one fault by what it still owes, also where coreview
// ends at once), and a sweep by name is the sweep by id, after saying which
// ids the names were; a name the first run's processes never bore is refused.
TEST_F(Explore, AProcessByNameIsTheProcessThatBearsIt)
{
    std::string probe = " image " + IMAGES + "/shortage_probe.so";
    const named_case_type rows[] = {
        {"--fault 'MAILBOX_RECEIVE#2@3=MAILBOX_UNAVAILABLE'",
         "--fault 'MAILBOX_RECEIVE#2@coreview=MAILBOX_UNAVAILABLE'", 0},
        {"--fault 'SERVICE_GET#1@3=TOO_MANY_SERVICES'",
         "--fault 'SERVICE_GET#1@coreview=TOO_MANY_SERVICES'", 0},
        {"--memory-spell 1,60000@3", "--memory-spell 1,60000@coreview", 0},
        {"--seed 0 --memory-spell 4,5@1", "--seed 0 --memory-spell 4,5@shortage_probe.so", 5},
        {"--fault 'MEMORY_ALLOCATE#2@1=OUT_OF_MEMORY'",
         "--fault 'MEMORY_ALLOCATE#2@shortage_probe.so=OUT_OF_MEMORY'", 5},
    };
    for (const named_case_type &row : rows) {
        std::string images = std::string(row.by_id).find("@1") != std::string::npos ? probe : "";
        outcome_type by_id = run(std::string(row.by_id) + " --trace" + images);
        outcome_type by_name = run(std::string(row.by_name) + " --trace" + images);
        EXPECT_EQ(by_id.status, row.status) << row.by_id << "\n" << by_id.out << by_id.err;
        EXPECT_EQ(by_name.status, row.status) << row.by_name << "\n" << by_name.out << by_name.err;
        EXPECT_NE(by_id.err.find("(injected)"), std::string::npos) << row.by_id;
        EXPECT_EQ(by_name.err, by_id.err) << row.by_name;
    }

    // Two of one name: the sweep by it takes both, as by their ids.
    std::string two = probe + " " + IMAGES + "/shortage_probe.so";
    const std::pair<std::string, std::string> sweeps[] = {
        {"--sweep@3 --spell-sweep 50@3", "--sweep@coreview --spell-sweep 50@coreview.so"},
        {"--sweep@1,2 --spell-sweep 5@2" + two,
         "--sweep@shortage_probe.so --spell-sweep 5@2" + two},
    };
    for (const auto &[by_id, by_name] : sweeps) {
        outcome_type ids = run("explore --jobs 2 " + by_id + " --json " + path("ids.json"));
        outcome_type names = run("explore --jobs 2 " + by_name + " --json " + path("names.json"));
        EXPECT_EQ(names.status, ids.status) << by_name << "\n" << names.out << names.err;
        EXPECT_EQ(file_text(path("names.json")), file_text(path("ids.json"))) << by_name;
        EXPECT_EQ(report_body(names.out), report_body(ids.out)) << by_name;
    }
    outcome_type said = run("explore --sweep@coreview --spell-sweep 50@coreview.so,log");
    EXPECT_EQ(said.status, 0) << said.out << said.err;
    EXPECT_NE(said.out.find("sweep: --sweep: \"coreview\" is process 3 of the first run\n"
                            "sweep: --spell-sweep: \"coreview.so\" is process 3 of the first run\n"
                            "sweep: --spell-sweep: \"log\" is process 2 of the first run\n"),
              std::string::npos)
        << said.out;
}

// A process a sweep names is one of its first run's, or nothing runs.
TEST_F(Explore, SweepOfAProcessTheRunDoesNotHaveIsRefused)
{
    std::string images = " image " + IMAGES + "/shortage_probe.so";
    const std::pair<std::string, std::string> rows[] = {
        {"--sweep@2", "--sweep names process 2, which the sweep's first run did not have; its "
                      "processes: 1 \"shortage_probe.so\""},
        {"--sweep@1,7", "--sweep names process 7, which"},
        {"--spell-sweep 5@3", "--spell-sweep names process 3, which"},
        {"--sweep --spell-sweep 5@1,4", "--spell-sweep names process 4, which"},
        {"--sweep@shortage_probe",
         "--sweep names \"shortage_probe\", which no process of the "
         "sweep's first run bore; its processes: 1 \"shortage_probe.so\""},
        {"--sweep --spell-sweep 5@1,nobody", "--spell-sweep names \"nobody\", which no process"},
    };
    for (const auto &[options, message] : rows) {
        outcome_type outcome = run("explore " + options + images);
        EXPECT_EQ(outcome.status, 2) << options << "\n" << outcome.out << outcome.err;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << options << ": " << outcome.err;
        EXPECT_EQ(outcome.out.find("runs:"), std::string::npos) << options << ": " << outcome.out;
    }
}

// Four shards run through GNU parallel, merged, give the unsharded run's
// report and JSON.
TEST_F(Explore, FourShardsMergedEqualTheWhole)
{
    if (std::system("parallel --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "GNU parallel is missing (scripts/setup installs it)";
    }
    std::string arguments = "--runs 240 --seed 3 --jobs 2 --schedules " + path("schedules") +
                            " image " + IMAGES + "/race_probe.so";
    outcome_type whole = run("explore " + arguments + " --json " + path("whole.json"));
    ASSERT_EQ(whole.status, 1) << whole.out << whole.err;
    outcome_type shards =
        shell("parallel --halt never " + RUNNER + " explore " + arguments +
              " --shard {}/4 --json " + path("shard-{}.json") + " '>' /dev/null ::: 1 2 3 4");
    ASSERT_EQ(shards.status, 4) << "each shard fails: " << shards.err;
    outcome_type merged =
        run("merge " + path("shard-1.json") + " " + path("shard-2.json") + " " +
            path("shard-3.json") + " " + path("shard-4.json") + " --json " + path("merged.json"));
    EXPECT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(file_text(path("merged.json")), file_text(path("whole.json")));
    nlohmann::json whole_results = nlohmann::json::parse(file_text(path("whole.json")));
    EXPECT_NE(whole_results.at("groups")[0].at("schedule"), "") << whole_results;
    EXPECT_NE(report_body(whole.out), "");
    EXPECT_EQ(report_body(merged.out), report_body(whole.out));
    // Each shard holds a quarter of the seeds, no seed in two.
    u64 runs = 0;
    for (int shard = 1; shard <= 4; shard++) {
        nlohmann::json part =
            nlohmann::json::parse(file_text(path("shard-" + std::to_string(shard) + ".json")));
        EXPECT_EQ(part.at("shard").at("index"), shard);
        EXPECT_EQ(part.at("runs"), 60);
        runs += part.at("runs").get<u64>();
    }
    EXPECT_EQ(runs, 240u);

    outcome_type missing = run("merge " + path("shard-1.json") + " " + path("shard-3.json") + " " +
                               path("shard-4.json"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("merge: shard 2 of 4 is missing"), std::string::npos) << missing.err;
    outcome_type whole_again = run("merge " + path("whole.json"));
    EXPECT_EQ(whole_again.status, 2);
    EXPECT_NE(whole_again.err.find("not of a shard"), std::string::npos) << whole_again.err;
}

// The planted ordering fault: a writer fills a record in two halves with a
// kernel call between them, and a reader that looks between the two finds it
// half written. Some seeds find it; the smallest is shrunk to the switch or
// two that make it fail, whose schedule file replays the failure.
TEST_F(Explore, FindsAnOrderingFaultAndShrinksItsSchedule)
{
    outcome_type outcome = run("explore --runs 100 --schedules " + path("schedules") + " --json " +
                               path("results.json") + " image " + IMAGES + "/order_probe.so");
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    nlohmann::json results = nlohmann::json::parse(file_text(path("results.json")));
    ASSERT_EQ(results.at("groups").size(), 1u) << results;
    const nlohmann::json &group = results.at("groups")[0];
    EXPECT_EQ(group.at("signature"),
              "process \"order_probe.so\": not ok 1 - the record was half written");
    std::string schedule = group.at("schedule");
    EXPECT_EQ(schedule, path("schedules") + "/seed-" +
                            std::to_string(group.at("smallest").get<u64>()) + ".schedule");
    std::string file = file_text(schedule);
    size_t switches = 0;
    for (size_t at = file.find("\nswitch "); at != std::string::npos;
         at = file.find("\nswitch ", at + 1)) {
        switches++;
    }
    EXPECT_GE(switches, 1u) << file;
    EXPECT_LE(switches, 2u) << file;
    std::vector<std::string> shrunk = group.at("shrunk");
    ASSERT_EQ(shrunk.size(), switches + 1) << group;
    EXPECT_NE(shrunk[1].find("was switched out for"), std::string::npos) << group;
    EXPECT_NE(outcome.out.find(RUNNER + " --schedule " + schedule), std::string::npos)
        << outcome.out;

    outcome_type replay = run("--schedule " + schedule);
    EXPECT_EQ(replay.status, 5) << replay.out << replay.err;
    EXPECT_NE(replay.out.find("not ok 1 - the record was half written"), std::string::npos)
        << replay.out;
}

struct usage_case_type {
    const char *arguments;
    const char *message;
};

// Options are checked before anything runs; each mistake is named.
TEST_F(Explore, NamesEveryWrongOption)
{
    const usage_case_type rows[] = {
        {"--runs 5", "--runs is an option of explore"},
        {"--shard 1/2 fs", "--shard is an option of explore"},
        {"explore --seeds 9..3", "--seeds takes A..B, two seeds with A <= B, not \"9..3\""},
        {"explore --seeds 3", "--seeds takes A..B"},
        {"explore --seeds 1..2 --runs 2", "--seeds names the seeds; it takes neither"},
        {"explore --runs 0", "--runs takes at least 1"},
        {"explore --seed 0xFFFFFFFFFFFFFFFF --runs 2", "the seeds run past the largest"},
        {"explore --shard 0/4", "--shard takes K/N with 1 <= K <= N, not \"0/4\""},
        {"explore --shard 5/4", "--shard takes K/N with 1 <= K <= N"},
        {"explore --jobs 0", "--jobs takes 1 to 4096"},
        {"explore --trace", "explore does not trace; replay one seed with --seed N"},
        {"explore --shrink x.schedule", "--shrink is an option of a single run"},
        {"explore --schedule x.schedule", "--schedule is an option of a single run"},
        {"explore demo", "explore runs fs or image, not \"demo\""},
        {"explore --json", "--json needs a PATH"},
        {"explore --far-calls fast", "--far-calls takes trap or rewrite"},
        {"explore --sweep@", "--sweep@: \"\" names no process (an id from 1, or a name); "
                             "--sweep@PROCESS[,PROCESS...] names processes by id or by name"},
        {"explore --sweep@0", "--sweep@0: \"0\" names no process"},
        {"explore --sweep@1,,2", "--sweep@1,,2: \"\" names no process"},
        {"explore --sweep@log,log", "--sweep@log,log: process log is named twice"},
        {"explore --sweep@3,3", "--sweep@3,3: process 3 is named twice"},
        {"explore --sweep --sweep@1", "--sweep@1: --sweep is given once; it names several "
                                      "processes as --sweep@1,3"},
        {"explore --sweep=1", "unknown option --sweep=1"},
        {"explore --spell-sweep", "--spell-sweep needs MS[@PROCESS,...]"},
        {"explore --spell-sweep @2", "--spell-sweep takes MS[@PROCESS,...], a spell of at least 1 "
                                     "virtual millisecond, not \"@2\""},
        {"explore --spell-sweep 0@2", "--spell-sweep takes MS[@PROCESS,...]"},
        {"explore --spell-sweep 5@x,", "--spell-sweep 5@x,: \"\" names no process"},
        {"explore --spell-sweep 5@2 --spell-sweep 5@3", "--spell-sweep is given once"},
        {"--sweep@2 image x.so", "--sweep@2 is an option of explore"},
        {"explore --exhaustive --sweep@2", "--sweep and --spell-sweep run seeds"},
        {"merge", "merge needs the FILEs"},
        {"merge /nonexistent.json", "merge: /nonexistent.json: No such file"},
    };
    for (const usage_case_type &row : rows) {
        outcome_type outcome = run(row.arguments);
        EXPECT_EQ(outcome.status, 2) << row.arguments;
        EXPECT_NE(outcome.err.find(row.message), std::string::npos)
            << row.arguments << ": " << outcome.err;
    }
}

} // namespace
