// Schedules: a seeded run's forced switches replay it call for call, a
// replay that the run no longer follows says where and goes on under the
// seed, the file keeps every field, and a failing run shrinks to the few
// switches its fault needs.
#include <kernel/kernel.h>
#include <run/schedule.h>
#include <run/schedule_shrink.h>
#include <support/command_output.h>

#include <orvex/return_values.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

// The build has to define ORVEX_IMAGE_DIRECTORY as a string literal, because the path is joined to
// it by placing two literals side by side.
constexpr const char *ORDER_PROBE = ORVEX_IMAGE_DIRECTORY "/order_probe.so";
constexpr const char *DEMO = ORVEX_IMAGE_DIRECTORY "/demo.so";

// The options that the in-process runs share. A recording and its replay are compared line by
// line, so both must start from the same set; only the seed varies. Without explore the kernel
// would refuse schedule_replay, as ANonExploringKernelRefusesAReplay shows.
kernel_options_type seeded(u64 seed)
{
    kernel_options_type options;
    options.explore = true;
    options.seed = seed;
    options.process_teardown = true;
    options.id_reuse = true;
    options.send_full = true;
    options.time_skew = true;
    return options;
}

// Everything a run shows, and the switches it took.
struct outcome_type {
    // Kept as formatted text, so that the outcome stays usable after image_run's kernel is gone
    // and two runs compare with plain equality.
    std::vector<std::string> trace;
    std::vector<std::string> console;
    std::string switches; // as a file lists them
    schedule_divergence_type divergence;
    bool failed = false; // a TAP line "not ok"
};

// What image_run hands to the kernel. With listed_only false the run takes the listed points, and
// once it diverges the seed chooses the rest; with listed_only true the seed adds no switch, not
// even after a divergence. replay_type{points} leaves it false.
struct replay_type {
    std::vector<switch_point_type> points;
    bool listed_only = false;
};

// Wraps the points in a schedule file whose other fields keep their defaults, so two results
// differ only where the points do. A list without points still goes through the file writer, which
// is why tests compare with points_text({}) and not with an empty string.
std::string points_text(const std::vector<switch_point_type> &points)
{
    schedule_file_type file;
    file.points = points;
    return schedule_file_text(file);
}

// Starts a fresh kernel, runs the image to the end and copies out what can be compared. Nothing
// carries over between calls, so equal arguments are expected to give equal outcomes. A replay is
// handed over before run(), so that it covers the first choice. If taken is given, it receives the
// switches that really happened, which under a replay can be fewer than those asked for.
outcome_type image_run(const char *image, u64 seed, const replay_type *replay = nullptr,
                       std::vector<switch_point_type> *taken = nullptr)
{
    kernel_type kernel(seeded(seed));
    // EXPECT rather than ASSERT: the fatal form returns without a value, which a function
    // returning outcome_type cannot do. A failed start is therefore recorded and the function goes
    // on.
    EXPECT_NE(kernel.process_start_image(image), 0u);
    if (replay != nullptr) {
        EXPECT_TRUE(kernel.schedule_replay(replay->points, replay->listed_only));
    }
    kernel.run();
    outcome_type outcome;
    for (const trace_entry_type &entry : kernel.trace()) {
        outcome.trace.push_back(kernel.trace_format(entry));
    }
    for (const console_line_type &line : kernel.console()) {
        outcome.console.push_back(line.text);
        // rfind with position 0 can match only at the start of the line, so "not ok 1" counts and
        // "ok 1" does not. The flag is never reset: one failed line marks the whole run.
        outcome.failed = outcome.failed || line.text.rfind("not ok", 0) == 0;
    }
    outcome.switches = points_text(kernel.switches());
    outcome.divergence = kernel.schedule_divergence();
    if (taken != nullptr) {
        *taken = kernel.switches();
    }
    return outcome;
}

// Runs the image again just for its switches. The result belongs to an image_run with the same
// image and seed only because a seed fixes the run.
std::vector<switch_point_type> switches_of(const char *image, u64 seed)
{
    std::vector<switch_point_type> taken;
    image_run(image, seed, nullptr, &taken);
    return taken;
}

// Searches upward from 0 and returns the first seed whose run prints a failed line, repeating the
// search on each call. If there is none, the test is marked failed but goes on with seed 0, so
// callers check the number of switches before they index into them.
u64 failing_seed()
{
    for (u64 seed = 0; seed < 300; seed++) {
        if (image_run(ORDER_PROBE, seed).failed) {
            return seed;
        }
    }
    ADD_FAILURE() << "no seed of 300 shows the ordering fault";
    return 0;
}

TEST(ScheduleReplay, TheSeedsOwnSwitchesReplayItsRunCallForCall)
{
    // Summed over 2 images times 20 seeds, 40 runs. The check for more than 40 at the end demands
    // more than one switch a run on average; without it, runs that never switch would replay
    // trivially and the test would prove nothing.
    size_t switches = 0;
    for (const char *image : {DEMO, ORDER_PROBE}) {
        for (u64 seed = 0; seed < 20; seed++) {
            std::vector<switch_point_type> taken;
            outcome_type recorded = image_run(image, seed, nullptr, &taken);
            replay_type replay{taken};
            outcome_type replayed = image_run(image, seed, &replay);
            EXPECT_EQ(replayed.trace, recorded.trace) << image << " seed " << seed;
            EXPECT_EQ(replayed.console, recorded.console) << image << " seed " << seed;
            EXPECT_EQ(replayed.switches, recorded.switches) << image << " seed " << seed;
            // A divergence at call 0 means that the run followed the schedule to its end; a real
            // one carries the number of a call.
            EXPECT_EQ(replayed.divergence.call, 0u) << replayed.divergence.reason;
            switches += taken.size();
        }
    }
    EXPECT_GT(switches, 40u);
}

TEST(ScheduleReplay, OnlyTheListedSwitchesAreTaken)
{
    u64 seed = failing_seed();
    std::vector<switch_point_type> taken = switches_of(ORDER_PROBE, seed);
    ASSERT_GE(taken.size(), 2u);
    // No points and listed_only set: a run in which no switch is forced. It must pass, which shows
    // that the failure comes from the switches and not from the seed's other choices.
    replay_type none{{}, true};
    outcome_type unswitched = image_run(ORDER_PROBE, seed, &none);
    EXPECT_EQ(unswitched.switches, points_text({}));
    EXPECT_FALSE(unswitched.failed);
    for (const switch_point_type &point : taken) {
        // Each recorded switch is replayed without its companions. The run may then never come to
        // that choice, so an empty result is accepted; what may not happen is a second switch or a
        // different one. The call number is not compared, because it counts calls over the whole
        // run and can shift when earlier switches are missing.
        replay_type one{{point}, true};
        std::vector<switch_point_type> alone;
        image_run(ORDER_PROBE, seed, &one, &alone);
        // Taken at the same choice of the same thread, whatever the others did
        // before it.
        ASSERT_LE(alone.size(), 1u);
        if (!alone.empty()) {
            EXPECT_EQ(alone[0].choice, point.choice);
            EXPECT_EQ(alone[0].out.thread, point.out.thread);
            EXPECT_EQ(alone[0].in.thread, point.in.thread);
        }
    }
}

// A recorded point that the run meets otherwise: the replay says where and
// why, and the seed makes that choice and every later one, as it did when
// recording; so the run is the seed's own.
TEST(ScheduleReplay, APointTheRunNoLongerMeetsIsNamedAndTheSeedGoesOn)
{
    // One way to spoil a recorded point. change edits the point in place, and reason is a piece of
    // the text that the divergence must then give. The lambdas capture nothing, so they convert to
    // the plain function pointer.
    struct case_type {
        const char *name;
        void (*change)(switch_point_type *point);
        const char *reason;
    };
    const case_type cases[] = {
        {"another thread name", [](switch_point_type *point) { point->out.thread_name = "other"; },
         "/\"other\" (recorded at call"},
        {"another call", [](switch_point_type *point) { point->number = SYSTEM_CALL_MAILBOX_SEND; },
         ", not after MAILBOX_SEND"},
        {"no such thread to switch to", [](switch_point_type *point) { point->in.thread = 99; },
         "1:99 \"order_probe.so\""},
        {"another process name",
         [](switch_point_type *point) { point->out.process_name = "other"; }, "is 1:"},
        {"a thread to switch to that is not ready",
         [](switch_point_type *point) { point->in = point->out; }, "could not run at the choice"},
    };
    u64 seed = failing_seed();
    outcome_type recorded = image_run(ORDER_PROBE, seed);
    std::vector<switch_point_type> taken = switches_of(ORDER_PROBE, seed);
    ASSERT_GE(taken.size(), 2u);
    for (const case_type &test : cases) {
        // Spoils the first point, where nothing has been replayed yet, and then the last, where
        // all the others have been followed. size_t{0} is spelt out because both elements of the
        // braced list must have one type.
        for (size_t changed : {size_t{0}, taken.size() - 1}) {
            // A new copy for each case, so that changes do not pile up and taken keeps the
            // recorded values to compare with.
            replay_type replay{taken};
            test.change(&replay.points[changed]);
            outcome_type replayed = image_run(ORDER_PROBE, seed, &replay);
            // The divergence must carry the call at which the untouched point was recorded, so the
            // mismatch is noticed at that choice and not later.
            EXPECT_EQ(replayed.divergence.call, taken[changed].call) << test.name;
            EXPECT_NE(replayed.divergence.reason.find(test.reason), std::string::npos)
                << test.name << ": " << replayed.divergence.reason;
            // Equality with the recording holds because listed_only is false: the seed takes over
            // at the spoiled point and makes the switch that the point no longer describes.
            EXPECT_EQ(replayed.trace, recorded.trace) << test.name;
            EXPECT_EQ(replayed.switches, recorded.switches) << test.name;
        }
    }
}

TEST(ScheduleReplay, PointsMetOutOfOrderOrNeverAreNamed)
{
    u64 seed = failing_seed();
    std::vector<switch_point_type> taken = switches_of(ORDER_PROBE, seed);
    ASSERT_GE(taken.size(), 2u);

    // The list now opens with the point recorded second. The run still reaches the earlier choice
    // first, so the divergence is expected at taken[0].call, with that choice named.
    replay_type swapped{taken};
    std::swap(swapped.points[0], swapped.points[1]);
    outcome_type out_of_order = image_run(ORDER_PROBE, seed, &swapped);
    EXPECT_EQ(out_of_order.divergence.call, taken[0].call);
    EXPECT_NE(out_of_order.divergence.reason.find("the run came to the choice " +
                                                  std::to_string(taken[0].choice)),
              std::string::npos)
        << out_of_order.divergence.reason;

    // The single point is moved 1000 choices on, past what the run reaches, so it stays unmet
    // until the end. The divergence then carries the last call, which equals the trace's length
    // because the trace has one entry a call. As listed_only is set, the seed adds no switch
    // meanwhile.
    replay_type beyond{{taken.back()}, true};
    beyond.points[0].choice += 1000;
    outcome_type never = image_run(ORDER_PROBE, seed, &beyond);
    EXPECT_EQ(never.divergence.call, never.trace.size()); // the run's last call
    EXPECT_NE(never.divergence.reason.find("never came to the choice"), std::string::npos)
        << never.divergence.reason;
    EXPECT_EQ(never.switches, points_text({}));
}

// The planted ordering fault needs two switches: the reader out before its
// check, the writer out between its halves. Every failing seed of the first
// few hundred shrinks to those two, and the file replays them exactly.
TEST(ScheduleShrink, AFailingSeedShrinksToTheTwoSwitchesItsFaultNeeds)
{
    // Counts failing seeds that were shrunk. The loop stops at three to bound the work, and the
    // check after it requires all three, so the test cannot pass by finding nothing to shrink.
    int shrunk = 0;
    for (u64 seed = 0; seed < 300 && shrunk < 3; seed++) {
        std::vector<switch_point_type> taken;
        if (!image_run(ORDER_PROBE, seed, nullptr, &taken).failed) {
            continue;
        }
        shrunk++;
        // The question the shrinker asks about each candidate: does the image still fail under
        // this seed if just these switches are allowed? listed_only keeps the seed from putting
        // back a switch that was left out, which would make a needed switch look dispensable. The
        // switches really taken go back through the second argument.
        schedule_verdict_type fails = [&](const std::vector<switch_point_type> &points,
                                          std::vector<switch_point_type> *switches) {
            replay_type replay{points, true};
            return image_run(ORDER_PROBE, seed, &replay, switches).failed;
        };
        schedule_shrunk_type result = schedule_shrink(taken, fails);
        ASSERT_TRUE(result.failing) << "seed " << seed;
        ASSERT_EQ(result.points.size(), 2u) << "seed " << seed << "\n"
                                            << points_text(result.points);
        EXPECT_GT(result.runs, 1u);
        // Thread 1 is the reader, as the words for the second switch show: there 1:1 is "reader"
        // and 1:2 is "writer".
        EXPECT_EQ(result.points[0].out.thread, 1u);
        EXPECT_EQ(result.points[1].out.thread_name, "writer");
        EXPECT_EQ(result.points[1].in.thread_name, "reader");
        EXPECT_EQ(schedule_point_words(result.points[1]),
                  "after call " + std::to_string(result.points[1].call) +
                      " (THREAD_NAME_SET), 1:2 \"order_probe.so\"/\"writer\" was switched out "
                      "for 1:1 \"order_probe.so\"/\"reader\"");

        // Sends the shrunk schedule through its text form, seed and options included, and replays
        // what was read back. This replay leaves listed_only false, yet exactly the two switches
        // must appear: while the run follows the list, the seed adds none of its own.
        schedule_file_type file;
        schedule_options_take(seeded(seed), &file);
        file.points = result.points;
        schedule_file_type read;
        std::string error;
        ASSERT_TRUE(schedule_file_parse(schedule_file_text(file), &read, &error)) << error;
        replay_type replay{read.points};
        outcome_type replayed = image_run(ORDER_PROBE, read.seed, &replay);
        EXPECT_TRUE(replayed.failed);
        EXPECT_EQ(replayed.divergence.call, 0u) << replayed.divergence.reason;
        EXPECT_EQ(replayed.switches, points_text(result.points));
    }
    EXPECT_EQ(shrunk, 3);
}

// Delta debugging on its own: a verdict that fails while two chosen switches
// are both listed finds those two, whatever their places, and a verdict
// that never fails reports so at once.
TEST(ScheduleShrink, TheSearchKeepsExactlyTheSwitchesTheVerdictNeeds)
{
    // Forty points that differ only in their call, numbered 1 to 40. The verdicts below look at
    // nothing else, so no kernel runs and the search is tested alone.
    std::vector<switch_point_type> points(40);
    for (size_t index = 0; index < points.size(); index++) {
        points[index].call = index + 1;
    }
    // The two ends, two neighbours, and two places apart. A cut in the middle, between 20 and 21,
    // keeps 17 and 18 together but parts both other pairs, so neither half alone would fail for
    // those. The first pair spells out its type, from which the list takes its element type.
    for (auto needed : {std::pair<u64, u64>{1, 40}, {17, 18}, {3, 29}}) {
        // Reports every candidate point as taken, as if the run had met them all, and fails only
        // while both needed calls are among them.
        schedule_verdict_type fails = [&](const std::vector<switch_point_type> &candidate,
                                          std::vector<switch_point_type> *taken) {
            *taken = candidate;
            auto listed = [&](u64 call) {
                return std::any_of(
                    candidate.begin(), candidate.end(),
                    [&](const switch_point_type &point) { return point.call == call; });
            };
            return listed(needed.first) && listed(needed.second);
        };
        schedule_shrunk_type result = schedule_shrink(points, fails);
        ASSERT_TRUE(result.failing);
        ASSERT_EQ(result.points.size(), 2u);
        EXPECT_EQ(result.points[0].call, needed.first);
        EXPECT_EQ(result.points[1].call, needed.second);
        // At most 79 verdicts for 40 points. With a kernel behind the verdict each one is a whole
        // run, so the count is what shrinking costs.
        EXPECT_LT(result.runs, 2 * points.size());
    }
    schedule_verdict_type never = [](const std::vector<switch_point_type> &,
                                     std::vector<switch_point_type> *) { return false; };
    schedule_shrunk_type none = schedule_shrink(points, never);
    EXPECT_FALSE(none.failing);
    // One verdict on the full list is enough: if that does not fail, there is nothing to narrow
    // down.
    EXPECT_EQ(none.runs, 1u);
    schedule_verdict_type always = [](const std::vector<switch_point_type> &candidate,
                                      std::vector<switch_point_type> *taken) {
        *taken = candidate;
        return true;
    };
    // A fault that needs no switch shrinks to an empty list, which is a valid result and differs
    // from failing being false.
    EXPECT_TRUE(schedule_shrink(points, always).points.empty());
}

// A default kernel does not explore, so it refuses even an empty list of points.
TEST(ScheduleReplay, ANonExploringKernelRefusesAReplay)
{
    kernel_type kernel;
    EXPECT_FALSE(kernel.schedule_replay({}));
}

TEST(ScheduleFile, EveryFieldComesBackFromItsText)
{
    schedule_file_type file;
    // The largest 64-bit value, 2 to the 64th minus 1. Reading it through a signed or
    // floating-point number would not give it back.
    file.seed = 18446744073709551615ull;
    file.teardown = false;
    file.time_skew = false;
    file.command = {"image", "a.so", "b.elf"};
    // The fields show up in the texts checked below: 3 and 2 in the first fault become "@3" and
    // "#2". In the second, 0 writes no "@" part, 1 becomes "#1", true becomes "+", and 40 and 600
    // become "from=40" and "for=600".
    file.faults = {{SYSTEM_CALL_MAILBOX_SEND, 3, 2, false, ORVEX_RETURN_MAILBOX_FULL},
                   {SYSTEM_CALL_MEMORY_ALLOCATE, 0, 1, true, ORVEX_RETURN_OUT_OF_MEMORY, 40, 600}};
    file.listed_only = true;
    // The points stand in rising order of call, 12 and then 40, since the parser refuses them
    // otherwise. The second one's names hold what the format itself uses, a quote, a backslash and
    // a slash, besides a tab, a control byte and an empty name, so quoting and escaping have to
    // work both ways.
    file.points = {
        {12,
         3,
         SYSTEM_CALL_MAILBOX_SEND,
         {3, 5, "coreview", "Handling connection"},
         {1, 1, "runner", ""}},
        {40, 9, 999, {2, 7, "quote \" back\\slash", "tab\there \x01"}, {2, 8, "", "x/y"}},
    };
    std::string text = schedule_file_text(file);
    schedule_file_type parsed;
    std::string error;
    ASSERT_TRUE(schedule_file_parse(text, &parsed, &error)) << error << "\n" << text;
    // Writing the parsed file again shows up a written field that the parser drops or alters. A
    // field the writer left out would be missing from both texts, so the fields are also checked
    // one by one.
    EXPECT_EQ(schedule_file_text(parsed), text);
    EXPECT_EQ(parsed.seed, file.seed);
    EXPECT_FALSE(parsed.teardown);
    EXPECT_TRUE(parsed.id_reuse);
    EXPECT_FALSE(parsed.time_skew);
    EXPECT_EQ(parsed.command, file.command);
    EXPECT_TRUE(parsed.listed_only);
    ASSERT_EQ(parsed.faults.size(), 2u);
    EXPECT_EQ(fault_text(parsed.faults[0]), "MAILBOX_SEND#2@3=MAILBOX_FULL");
    EXPECT_EQ(fault_text(parsed.faults[1]), "MEMORY_ALLOCATE#1+=OUT_OF_MEMORY,from=40,for=600");
    ASSERT_EQ(parsed.points.size(), 2u);
    EXPECT_EQ(parsed.points[1].number, 999u);
    EXPECT_EQ(parsed.points[1].out.process_name, "quote \" back\\slash");
    EXPECT_EQ(parsed.points[1].out.thread_name, "tab\there \x01");
    EXPECT_EQ(parsed.points[1].in.thread_name, "x/y");
    EXPECT_EQ(parsed.points[0].choice, 3u);
}

TEST(ScheduleFile, TextThatIsNoScheduleIsRefusedByLine)
{
    // One well-formed thread with its leading space. The switch lines are built from it, so that
    // what is refused is the part each case changes and not the thread beside it.
    const std::string thread = " 1:1 \"p\"/\"t\"";
    struct case_type {
        std::string text;
        const char *error;
    };
    const case_type cases[] = {
        {"", "no seed line"},
        {"# only a comment\n", "no seed line"},
        {"seed -1\n", "line 1: seed takes one decimal number"},
        {"seed 1 2\n", "line 1: seed takes"},
        {"seed 1\nrules teardown=maybe\n", "line 2: \"teardown=maybe\" is no rule"},
        {"seed 1\nrules lenient=on\n", "line 2: \"lenient=on\" is no rule"},
        {"seed 1\nswitches 3\n", "line 2: \"switches\" is none of"},
        {"seed 1\nfault MAILBOX_SEND=FULL\n", "line 2: \"FULL\" is no result"},
        {"seed 1\nfault MAILBOX_SEND=MAILBOX_FULL extra\n", "line 2: a fault line holds one"},
        {"seed 1\nonly-listed yes\n", "line 2: only-listed takes nothing"},
        {"seed 1\nswitch 5 MAILBOX_SEND" + thread + thread + "\n", "line 2: a switch begins"},
        {"seed 1\nswitch 5 1 SEND" + thread + thread + "\n", "line 2: \"SEND\" is no kernel call"},
        {"seed 1\nswitch 5 1 MAILBOX_SEND" + thread + "\n", "line 2: a switch names two threads"},
        {"seed 1\nswitch 5 1 MAILBOX_SEND 1:1 \"p/\"t\"" + thread + "\n", "line 2: a switch names"},
        {"seed 1\nswitch 5 1 MAILBOX_SEND 1:1 \"p\\q\"/\"t\"" + thread + "\n",
         "line 2: a switch names"},
        {"seed 1\nswitch 5 1 MAILBOX_SEND" + thread + thread + " more\n", "line 2: a switch names"},
        {"seed 1\nswitch 5 1 MAILBOX_SEND" + thread + thread + "\nswitch 4 1 MAILBOX_SEND" +
             thread + thread + "\n",
         "line 3: the switches are not in the order"},
    };
    for (const case_type &test : cases) {
        schedule_file_type file;
        std::string error;
        EXPECT_FALSE(schedule_file_parse(test.text, &file, &error)) << test.text;
        EXPECT_NE(error.find(test.error), std::string::npos) << test.text << ": " << error;
    }
}

// The runner as a user starts it: the schedule it writes replays the run's
// trace byte for byte, with the command from the file; a point changed in the
// file (as if the program now made another call there) is named on standard
// error, and the run is the seed's own all the same.
constexpr const char *RUNNER = ORVEX_BUILD_DIRECTORY "/orvex-run";

// A path that cannot be opened gives an empty string and no error. The shrink test relies on this
// when it checks that a passing run leaves no file.
std::string file_text(const std::string &path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct runner_run_type {
    // The exit status, or -1 if the runner did not exit by itself, for example when a signal ended
    // it.
    int status;
    std::string output; // standard output, then standard error
    std::string trace;
};

// The arguments are pasted into a shell command, so spaces separate them and nothing is quoted.
// Standard error goes to a file and is appended to the output afterwards. The trace and error
// files have the same names for each run in a directory, so their text is copied into the result
// before another run writes them again.
runner_run_type runner(const std::string &arguments, const std::string &directory)
{
    std::string trace = directory + "/trace.txt";
    int status = 0;
    std::string output = command_output(std::string(RUNNER) + " --trace-file " + trace + " " +
                                            arguments + " 2>" + directory + "/error.txt",
                                        &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            output + file_text(directory + "/error.txt"), file_text(trace)};
}

// Gives each test a directory of its own, so that files of the same name in different tests do not
// meet.
class ScheduleRunner : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/schedule_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override
    {
        // This also runs after a SetUp that failed. directory is then still empty, and the command
        // names nothing to remove.
        command_output("rm -rf " + directory);
    }
    std::string directory;
};

TEST_F(ScheduleRunner, AWrittenScheduleReplaysTheRunAndADivergenceIsNamed)
{
    // The seed is found in-process but used through the runner, so the test holds only while the
    // runner gives a seed the same options as seeded() does. The check for "not ok 1" notices if
    // the two drift apart.
    u64 seed = failing_seed();
    std::string file = directory + "/schedule.txt";
    runner_run_type seeded_run = runner("--seed " + std::to_string(seed) + " --schedule-out " +
                                            file + " image " + ORDER_PROBE,
                                        directory);
    EXPECT_NE(seeded_run.output.find("not ok 1"), std::string::npos) << seeded_run.output;
    schedule_file_type written;
    std::string error;
    ASSERT_TRUE(schedule_file_read(file, &written, &error)) << error;
    ASSERT_GE(written.points.size(), 2u);
    EXPECT_EQ(written.seed, seed);
    // The parentheses are needed: braces do not shield a comma from the preprocessor, which would
    // split the vector into two macro arguments.
    EXPECT_EQ(written.command, (std::vector<std::string>{"image", ORDER_PROBE}));

    runner_run_type replayed = runner("--schedule " + file, directory);
    EXPECT_EQ(replayed.status, seeded_run.status);
    EXPECT_EQ(replayed.trace, seeded_run.trace);
    EXPECT_NE(replayed.output.find("schedule " + file + ": " +
                                   schedule_switches_text(written.points.size()) + " replayed"),
              std::string::npos)
        << replayed.output;
    EXPECT_EQ(replayed.output.find("left the schedule"), std::string::npos) << replayed.output;

    // Only the second point changes, so the replay still follows the first and must leave the
    // schedule at the second one's recorded call.
    schedule_file_type changed = written;
    changed.points[1].number = SYSTEM_CALL_MAILBOX_SEND;
    ASSERT_TRUE(schedule_file_write(file, changed, &error)) << error;
    runner_run_type diverged = runner("--schedule " + file, directory);
    EXPECT_EQ(diverged.trace, seeded_run.trace);
    std::string said = "orvex-run: the run left the schedule " + file + " at call " +
                       std::to_string(written.points[1].call) + ": ";
    EXPECT_NE(diverged.output.find(said), std::string::npos) << diverged.output;
    EXPECT_NE(diverged.output.find(", not after MAILBOX_SEND; it went on under seed " +
                                   std::to_string(seed) + " from there"),
              std::string::npos)
        << diverged.output;

    // Without a seed, a systematic exploration's run, nothing else switches.
    changed.fixed = true;
    // The second point is still the changed one, so the run diverges as before; what differs is
    // the end of the message, which now speaks of no forced switch instead of a seed.
    ASSERT_TRUE(schedule_file_write(file, changed, &error)) << error;
    runner_run_type unseeded = runner("--schedule " + file, directory);
    EXPECT_NE(unseeded.output.find("; it went on with no forced switch from there"),
              std::string::npos)
        << unseeded.output;
}

// --shrink as a user runs it, on a probe whose threads take two locks in
// opposite orders: the deadlock a seed finds needs one switch, which the file
// written replays, with the status of the failure; a run that does not fail
// has nothing to shrink, and no file is written.
TEST_F(ScheduleRunner, AFailingRunShrinksToAFileThatReplaysItsFailure)
{
    const std::string probe = ORVEX_IMAGE_DIRECTORY "/lock_order_probe.so";
    std::string file = directory + "/shrunk.txt";
    u64 seed = 0;
    runner_run_type failing{0, "", ""};
    for (; seed < 40 && failing.status == 0; seed++) {
        failing = runner("--seed " + std::to_string(seed) + " image " + probe, directory);
    }
    ASSERT_NE(failing.status, 0) << "no seed of 40 deadlocks the probe";
    // The loop steps seed once more after the failing run, before it tests the status. If seed 4
    // fails, the loop ends with 5, and this brings it back to 4. The assertion above must come
    // first, as without a failure there is no seed to go back to.
    seed--;
    runner_run_type shrunk = runner(
        "--seed " + std::to_string(seed) + " --shrink " + file + " image " + probe, directory);
    // Shrinking ends with the status of the failure it shrank, not with 0 for having succeeded.
    EXPECT_EQ(shrunk.status, failing.status) << shrunk.output;
    EXPECT_NE(shrunk.output.find("to 1 forced switch, written to " + file + ":\n  after call "),
              std::string::npos)
        << shrunk.output;
    EXPECT_NE(shrunk.output.find("was switched out for 1:"), std::string::npos) << shrunk.output;
    schedule_file_type written;
    std::string error;
    ASSERT_TRUE(schedule_file_read(file, &written, &error)) << error;
    EXPECT_EQ(written.points.size(), 1u);
    // The file leaves listed_only off, so a later program that no longer meets the point goes on
    // under the seed.
    EXPECT_FALSE(written.listed_only);
    runner_run_type replayed = runner("--schedule " + file, directory);
    EXPECT_EQ(replayed.status, failing.status) << replayed.output;
    EXPECT_EQ(replayed.output.find("left the schedule"), std::string::npos) << replayed.output;

    // Threads that wait for each other under every schedule need no switch:
    // the file holds none, and the report says so instead of an empty list.
    std::string none = directory + "/none.txt";
    runner_run_type always =
        runner("--seed 0 --shrink " + none + " image " ORVEX_IMAGE_DIRECTORY "/deadlock_probe.so",
               directory);
    EXPECT_NE(always.output.find("to 0 forced switches, written to " + none +
                                 ": it fails with none, the seed's other choices as they were"),
              std::string::npos)
        << always.output;

    std::string untouched = directory + "/untouched.txt";
    runner_run_type passing = runner("--seed 1 --shrink " + untouched + " demo", directory);
    EXPECT_EQ(passing.status, 0);
    EXPECT_NE(passing.output.find("the run did not fail (status 0): nothing to shrink"),
              std::string::npos)
        << passing.output;
    EXPECT_EQ(file_text(untouched), "");
}

TEST_F(ScheduleRunner, OptionsThatCannotGoTogetherAreRefusedBeforeARun)
{
    std::string file = directory + "/schedule.txt";
    // Writes a valid schedule first, so that the cases below that name this file are refused for
    // the options beside it and not for a file that cannot be read.
    ASSERT_EQ(runner("--seed 1 --schedule-out " + file + " demo", directory).status, 0);
    const std::pair<std::string, const char *> cases[] = {
        {"--schedule " + file + " --seed 3", "--seed, --fault and --memory-spell cannot go"},
        {"--schedule " + file + " --fault MAILBOX_SEND=MAILBOX_FULL", "cannot go with it"},
        {"--schedule-out " + file + " demo", "--schedule-out needs a seeded run"},
        {"--shrink " + file + " demo", "--shrink needs a seeded run"},
        {"--schedule " + directory + "/none.txt", "none.txt: cannot be read"},
        {"--schedule", "--schedule needs a FILE"},
        {"--fault MAILBOX_SEND=FULL demo", "--fault \"FULL\" is no result"},
        {"--memory-spell 0,10 demo", "--memory-spell \"0,10\" is not CALL,MILLISECONDS"},
    };
    for (const auto &[arguments, said] : cases) {
        runner_run_type refused = runner(arguments, directory);
        // Status 2 stands for a refused command line or schedule file in all these cases, and the
        // message must name the option or file at fault.
        EXPECT_EQ(refused.status, 2) << arguments;
        EXPECT_NE(refused.output.find(said), std::string::npos) << arguments << "\n"
                                                                << refused.output;
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the runner reads it. Its second line has one number where a switch begins with
    // two.
    std::ofstream(directory + "/bad.txt") << "seed 1\nswitch 1\n";
    runner_run_type bad = runner("--schedule " + directory + "/bad.txt", directory);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("bad.txt: line 2: a switch begins"), std::string::npos) << bad.output;
}

} // namespace
