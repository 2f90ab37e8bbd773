// orvex-run explore --exhaustive as a user runs it: the default session's
// space complete, the planted two-switch fault found at two switches and not
// at one with a schedule file that replays it, shards merged and a walk cut
// by a limit resumed from its state file, each equal to the whole walk.
#include "support/runner_fixture.h"
#include "support/text_pattern.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace
{

// ORVEX_IMAGE_DIRECTORY must expand to a string literal: the adjacent literals are joined into one
// path at compile time.
const std::string TWO_SWITCH = ORVEX_IMAGE_DIRECTORY "/two_switch_probe.so";
const std::string RELAY = ORVEX_IMAGE_DIRECTORY "/relay_probe.so";
const std::string FAULT = ORVEX_IMAGE_DIRECTORY "/fault_probe.so";

class ExhaustiveExplore : public RunnerTest
{
  protected:
    // Reads the file anew at each call, so the resume loop below sees what the latest run wrote.
    // Empty or malformed text makes parse throw, which gtest reports as a failure of the test.
    nlohmann::json json(const std::string &name)
    {
        return nlohmann::json::parse(file_text(path(name)));
    }
};

// Each depth's schedules, left-out switches and woken ones, and the
// failures with each group's first schedule, as the JSON has them.
std::string depths_of(const nlohmann::json &json)
{
    // at() throws when a key is absent, so two results that both lack a field cannot pass as
    // equal.
    std::string text = "failures " + std::to_string(json.at("failures").get<unsigned>()) + "\n";
    // Groups are appended in the order of the JSON, so a merged or resumed walk must give the same
    // order and the same first schedules, not just the same set of failures.
    for (const nlohmann::json &group : json.at("groups")) {
        text += group.at("signature").get<std::string>() + "\n" +
                group.at("schedule").get<std::string>();
    }
    for (const nlohmann::json &depth : json.at("exhaustive").at("depths")) {
        // Depth 2 with 30 schedules, 12 left out, 3 woken and a finished walk gives "2: 30 12 3
        // complete".
        text += std::to_string(depth.at("depth").get<unsigned>()) + ": " +
                std::to_string(depth.at("schedules").get<unsigned long long>()) + " " +
                std::to_string(depth.at("left_out").get<unsigned long long>()) + " " +
                std::to_string(depth.at("woken").get<unsigned long long>()) +
                (depth.at("complete").get<bool>() ? " complete\n" : " cut\n");
    }
    return text;
}

TEST_F(ExhaustiveExplore, TheDefaultSessionIsCompleteAtTwoSwitchesWithNoFailure)
{
    outcome_type outcome =
        run("explore --exhaustive --preemptions 2 --jobs 2 --json " + path("fs.json"));
    // For explore the tests expect status 0 when no schedule failed, 1 when one did and 2 when the
    // request itself is refused.
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("  2 switches: "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("reduction factor at least"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("failures: 0"), std::string::npos) << outcome.out;
    nlohmann::json results = json("fs.json");
    EXPECT_TRUE(results.at("exhaustive").at("complete").get<bool>());
    // A walk that ended after a handful of runs could also call itself complete, so the count has
    // a floor.
    EXPECT_GT(results.at("runs").get<unsigned long long>(), 20u);
    // The command line named no image, so the session recorded here is the one that explore chose
    // by itself.
    EXPECT_EQ(results.at("command"), nlohmann::json::array({"fs"}));
}

TEST_F(ExhaustiveExplore, TheTwoSwitchFaultIsFoundAtTwoAndReplayedFromItsFile)
{
    // The walk bounded at one switch is the control: without it, a failure at two would not show
    // that two are needed.
    outcome_type one = run("explore --exhaustive --preemptions 1 image " + TWO_SWITCH);
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_NE(one.out.find("failures: 0"), std::string::npos) << one.out;

    outcome_type two = run("explore --exhaustive --preemptions 2 --json " + path("two.json") +
                           " --schedules " + path("schedules") + " image " + TWO_SWITCH);
    EXPECT_EQ(two.status, 1) << two.out << two.err;
    EXPECT_NE(two.out.find("not ok 1 - both records were half written"), std::string::npos)
        << two.out;
    EXPECT_NE(two.out.find("the one of fewest switches (2)"), std::string::npos) << two.out;
    std::smatch replay;
    // Takes the path from the printed command as a user would copy it. \S+ stops at the first
    // white space, so the test's path must hold none. ASSERT, because replay[1] is used next.
    ASSERT_TRUE(std::regex_search(two.out, replay, std::regex("--schedule (\\S+)"))) << two.out;
    std::string schedule = replay[1];
    EXPECT_EQ(schedule, path("schedules") + "/exhaustive-1.schedule");
    EXPECT_NE(file_text(schedule).find("\nseed none\n"), std::string::npos);
    nlohmann::json results = json("two.json");
    // ASSERT guards the [0] below: on a non-const JSON array, an index past the end adds null
    // elements instead of failing.
    ASSERT_EQ(results.at("groups").size(), 1u);
    // The JSON carries the same text as the file, so a failure can be replayed from either.
    EXPECT_EQ(results.at("groups")[0].at("schedule").get<std::string>(), file_text(schedule));

    // The file alone names the programs, and replays the failure.
    outcome_type replayed = run("--schedule " + schedule);
    // A replayed run that fails ends with 5, where the exploration that found the same failure
    // ended with 1.
    EXPECT_EQ(replayed.status, 5) << replayed.out << replayed.err;
    EXPECT_NE(replayed.out.find("not ok 1 - both records were half written"), std::string::npos)
        << replayed.out;
    EXPECT_NE(replayed.out.find("2 forced switches replayed, no seed"), std::string::npos)
        << replayed.out;
}

// A run that ends its worker: reported as a program fault with its
// schedule, and the walk, which cannot go past it, is not complete.
TEST_F(ExhaustiveExplore, AProgramFaultIsReportedAndTheWalkIsNotComplete)
{
    // --preemptions without --exhaustive also starts an exhaustive walk, as the "exhaustive"
    // section read below shows.
    outcome_type outcome =
        run("explore --preemptions 1 --jobs 2 --json " + path("fault.json") + " image " + FAULT);
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    // Named by its site, as a seeded run's fault is.
    EXPECT_TRUE(
        text_pattern("group 1: program fault, 1 schedule: program fault: .* at "
                     "fault_probe\\.so\\+0x[0-9a-f]+ in main at .*fault_probe\\.cpp:[0-9]+\n")
            .search(outcome.out))
        << outcome.out;
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(outcome.out.find("\nnot complete: a run ended its worker"), std::string::npos)
        << outcome.out;
    nlohmann::json results = json("fault.json");
    EXPECT_FALSE(results.at("exhaustive").at("complete").get<bool>());
    EXPECT_EQ(results.at("failures"), 1);
}

TEST_F(ExhaustiveExplore, ShardsMergeIntoTheWholeWalk)
{
    // The same image three times makes three processes.
    std::string images = " image " + RELAY + " " + RELAY + " " + RELAY;
    // Some schedules lose the senders' messages, and the collector waits for
    // good: failures, which the merge must keep.
    ASSERT_EQ(run("explore --preemptions 2 --jobs 2 --json " + path("whole.json") + images).status,
              1);
    EXPECT_GT(json("whole.json").at("failures").get<unsigned>(), 0u);
    std::string shards;
    // Shards count from 1 on the command line, from 1/3 to 3/3, while the library's own shard
    // option counts from 0.
    for (int shard = 1; shard <= 3; shard++) {
        std::string name = "shard" + std::to_string(shard) + ".json";
        // Whether a shard fails depends on whether its share holds a failing schedule, so its
        // status is not checked; the merged status is.
        run("explore --preemptions 2 --shard " + std::to_string(shard) + "/3 --json " + path(name) +
            images);
        shards += " " + path(name);
    }
    outcome_type merged = run("merge --json " + path("merged.json") + shards);
    EXPECT_EQ(merged.status, 1) << merged.out << merged.err;
    // Equal text means equal counts at each depth, so a schedule that two shards both counted, or
    // that none did, would show here.
    EXPECT_EQ(depths_of(json("merged.json")), depths_of(json("whole.json")));
    EXPECT_TRUE(json("merged.json").at("exhaustive").at("complete").get<bool>());

    // With a shard left out the merge is refused, rather than giving totals that look like a whole
    // walk.
    outcome_type missing = run("merge " + path("shard1.json") + " " + path("shard2.json"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("merge: shard 3 of 3 is missing"), std::string::npos) << missing.err;
}

TEST_F(ExhaustiveExplore, AWalkCutByALimitResumesFromItsStateFile)
{
    std::string images = " image " + RELAY + " " + RELAY + " " + RELAY;
    run("explore --preemptions 2 --jobs 2 --json " + path("whole.json") + images);
    // One command line serves the first run and each resumption: the state file holds the place to
    // go on from, and part.json is written again each time.
    std::string resumed = "explore --preemptions 2 --jobs 2 --max-schedules 40 --state " +
                          path("state.json") + " --json " + path("part.json") + images;
    int cuts = 0;
    run(resumed);
    while (!json("part.json").at("exhaustive").at("complete").get<bool>()) {
        // A run that is not complete must say that the limit was the reason; any other reason
        // would make resuming it pointless.
        ASSERT_NE(file_text(path("out")).find("cut by a limit"), std::string::npos)
            << file_text(path("out"));
        // Ends the test if the state file stops advancing, since the loop would otherwise never
        // finish.
        ASSERT_LT(++cuts, 100);
        run(resumed);
    }
    // At least three cuts, so the walk was also resumed from states that were themselves written
    // by resumed runs.
    EXPECT_GT(cuts, 2);
    // The last part alone is compared with the whole walk, so its counts must include those of the
    // parts before it.
    EXPECT_EQ(depths_of(json("part.json")), depths_of(json("whole.json")));

    // --runs asks for seeded runs, which do not mix with a walk that has no seed.
    outcome_type seeds = run("explore --preemptions 1 --runs 10" + images);
    EXPECT_EQ(seeds.status, 2);
    EXPECT_NE(seeds.err.find("--exhaustive runs schedules with no seed"), std::string::npos)
        << seeds.err;

    // The state was written by a walk of two preemptions, so a walk of one must not go on from it.
    outcome_type other = run("explore --preemptions 1 --state " + path("state.json") + images);
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("the state of another exploration"), std::string::npos) << other.err;
}

} // namespace
