// Bounded exhaustive exploration: the reduction finds every outcome that the
// unreduced walk finds, with fewer runs; shards and a resumed walk add up to
// the whole; a fault that needs two switches is found at two and not at one,
// and its schedule replays it. The steps that the walk reads leave seeded
// runs as they were.
#include <kernel/kernel.h>
#include <run/exhaustive.h>
#include <run/schedule.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace hosted;

namespace
{

constexpr const char *RELAY_PROBE = ORVEX_IMAGE_DIRECTORY "/relay_probe.so";
constexpr const char *TWO_SWITCH_PROBE = ORVEX_IMAGE_DIRECTORY "/two_switch_probe.so";
constexpr const char *DEMO = ORVEX_IMAGE_DIRECTORY "/demo.so";

// The switches as a schedule file lists them.
std::string points_text(const std::vector<switch_point_type> &points)
{
    // Only the points are set and the other fields keep their defaults, so two texts differ only
    // where the switches do.
    schedule_file_type file;
    file.points = points;
    return schedule_file_text(file);
}

// Options of the kernels that a walk drives. steps_note must be on: run() hands kernel.steps()
// back to the walk, and without the option the steps stay empty. schedule_fixed is what a file
// with "seed none" sets, so the switches come from the walk and not from a seed.
kernel_options_type systematic()
{
    kernel_options_type options;
    options.explore = true;
    options.schedule_fixed = true;
    options.steps_note = true;
    options.process_teardown = true;
    options.trace_keep = false;
    options.call_limit = 100000;
    return options;
}

// The images booted once, each run from the snapshot taken before any of
// them ran; the outcome of each judged run kept: how it ended and every
// process's console, in order.
class images_type
{
  public:
    explicit images_type(const std::vector<std::string> &paths) : kernel(systematic())
    {
        for (const std::string &path : paths) {
            // gtest's ASSERT macros return from the function and cannot be used in a constructor,
            // so a failure here is recorded and construction goes on.
            EXPECT_NE(kernel.process_start_image(path), 0u) << path;
        }
        std::string error;
        EXPECT_TRUE(kernel.snapshot_take(&error)) << error;
    }

    // Runs one schedule for the walk and returns the switches made and the steps noted. Each run
    // starts from the snapshot, so it sees nothing of the run before, and the steps are cleared
    // first so that those returned belong to this run alone.
    exhaustive_run_type run(const std::vector<switch_point_type> &points, bool judged)
    {
        EXPECT_TRUE(kernel.snapshot_restore());
        kernel.steps_clear();
        // The second argument is the one that the replay from a file, further down, takes from
        // listed_only.
        kernel.schedule_replay(points, true);
        run_result_type result = kernel.run();
        // A run that is not judged still gives the walk its switches and steps but leaves no mark
        // here, so judged_runs can be compared with the schedules that the walk counts.
        if (judged) {
            judged_runs++;
            std::string outcome = outcome_of(result);
            outcomes.insert(outcome);
            // Only the first failing run is kept, with the switches that the kernel made rather
            // than the points it was asked for.
            if (outcome.find("not ok") != std::string::npos && failing.empty()) {
                failing = kernel.switches();
            }
            // The set drops repeats, so a set smaller than the number of judged runs means that a
            // schedule ran twice.
            schedules.insert(points_text(points));
        }
        return {kernel.switches(), kernel.steps()};
    }

    // The function returned holds a pointer to this object, which must stay in place and outlive
    // the walk that calls it.
    exhaustive_runner_type runner()
    {
        return [this](const std::vector<switch_point_type> &points, bool judged) {
            return run(points, judged);
        };
    }

    // Groups lines by process, so the order of lines within a process counts, but not how
    // processes interleave. Lines "a" from 1, "x" from 2 and "b" from 1 give "1:\na\nb\n2:\nx\n",
    // the same as when "x" comes first. Schedules that differ only in that interleaving thus have
    // one outcome, which lets a reduced walk be compared with a whole one.
    std::string outcome_of(const run_result_type &result)
    {
        std::map<process_id_type, std::string> consoles;
        for (const console_line_type &line : kernel.console()) {
            consoles[line.process] += line.text + "\n";
        }
        std::string outcome = kernel.run_result_format(result) + "\n";
        for (const auto &[process, console] : consoles) {
            outcome += std::to_string(process) + ":\n" + console;
        }
        return outcome;
    }

    kernel_type kernel;
    std::set<std::string> outcomes;
    std::set<std::string> schedules; // as files list them
    u64 judged_runs = 0;
    std::vector<switch_point_type> failing; // the first failing run's switches
};

const std::vector<std::string> RELAY = {RELAY_PROBE, RELAY_PROBE, RELAY_PROBE};

// By default there is one shard, which is the whole walk. No runs limit or starting place is set,
// so these walks begin at the start; the resume test fills in its own options.
exhaustive_result_type walk(images_type &images, unsigned bound, bool reduce, unsigned shard = 0,
                            unsigned shards = 1)
{
    exhaustive_options_type options;
    options.bound = bound;
    options.reduce = reduce;
    options.shard = shard;
    options.shards = shards;
    return exhaustive_explore(options, images.runner());
}

// Adds up all depths. Woken schedules are included, since each depth's count already holds them.
u64 schedules_of(const exhaustive_result_type &result)
{
    u64 schedules = 0;
    for (const exhaustive_depth_type &depth : result.depths) {
        schedules += depth.schedules;
    }
    return schedules;
}

TEST(ExhaustiveReduction, FindsEveryOutcomeOfTheWholeSpaceWithFewerRuns)
{
    // Each walk gets images of its own, because the sets of outcomes and schedules grow with every
    // judged run and would otherwise mix.
    images_type whole(RELAY);
    exhaustive_result_type unreduced = walk(whole, 2, false);
    images_type reduced(RELAY);
    exhaustive_result_type with_reduction = walk(reduced, 2, true);
    ASSERT_TRUE(unreduced.complete);
    ASSERT_TRUE(with_reduction.complete);
    // Without the reduction no schedule runs twice, and schedules differ in
    // what they do: the comparison below means something.
    EXPECT_EQ(whole.schedules.size(), schedules_of(unreduced));
    EXPECT_GT(whole.outcomes.size(), 5u);
    EXPECT_EQ(reduced.outcomes, whole.outcomes);
    // Less than two thirds, in whole numbers: against 100 unreduced schedules, 66 pass (198 < 200)
    // and 67 do not (201).
    EXPECT_LT(schedules_of(with_reduction) * 3, schedules_of(unreduced) * 2);
    u64 left_out = 0;
    for (const exhaustive_depth_type &depth : with_reduction.depths) {
        left_out += depth.left_out;
    }
    // Shows that switches were really left out, so the equal outcomes above are not those of two
    // identical walks.
    EXPECT_GT(left_out, 0u);
    // A bound of 2 gives depths 0, 1 and 2. Depth 0 has a single schedule, the one with no forced
    // switch.
    EXPECT_EQ(with_reduction.depths.size(), 3u);
    EXPECT_EQ(with_reduction.depths[0].schedules, 1u);
}

// For each bound and scenario, the same outcomes with the reduction as
// without: among them the planted fault's, whose threads share a process.
TEST(ExhaustiveReduction, EachBoundFindsWhatTheWholeSpaceOfThatBoundHas)
{
    const std::vector<std::string> scenarios[] = {RELAY, {TWO_SWITCH_PROBE}};
    for (const std::vector<std::string> &scenario : scenarios) {
        // Each bound is compared by itself: a reduction could lose an outcome at one switch and
        // still reach it at two, which a comparison at the largest bound would hide.
        for (unsigned bound : {0u, 1u, 2u}) {
            images_type whole(scenario);
            walk(whole, bound, false);
            images_type reduced(scenario);
            walk(reduced, bound, true);
            EXPECT_EQ(reduced.outcomes, whole.outcomes) << scenario[0] << " bound " << bound;
        }
    }
}

TEST(ExhaustiveShards, AddUpToTheWholeWalkAndFindItsOutcomes)
{
    images_type whole(RELAY);
    exhaustive_result_type all = walk(whole, 2, true);
    std::set<std::string> outcomes;
    // One sum for each depth of the whole walk, filled by the shards in turn.
    std::vector<u64> schedules(all.depths.size(), 0);
    for (unsigned shard = 0; shard < 3; shard++) {
        images_type part(RELAY);
        exhaustive_result_type result = walk(part, 2, true, shard, 3);
        ASSERT_TRUE(result.complete);
        // ASSERT, because depth indexes schedules, which has the size of the whole walk's depths.
        // A shard must list every depth, even one where it has little to run.
        ASSERT_EQ(result.depths.size(), all.depths.size());
        for (size_t depth = 0; depth < result.depths.size(); depth++) {
            schedules[depth] += result.depths[depth].schedules;
        }
        outcomes.insert(part.outcomes.begin(), part.outcomes.end());
    }
    // A schedule run by two shards would raise a sum and one run by none would lower it. The union
    // of outcomes alone would not show a repeat.
    for (size_t depth = 0; depth < all.depths.size(); depth++) {
        EXPECT_EQ(schedules[depth], all.depths[depth].schedules) << "depth " << depth;
    }
    EXPECT_EQ(outcomes, whole.outcomes);
}

// Cut by a count, again and again, each time resumed where it stopped: the
// same schedules as one walk, none twice.
TEST(ExhaustiveResume, AWalkCutByACountGoesOnWhereItStopped)
{
    images_type whole(RELAY);
    exhaustive_result_type all = walk(whole, 2, true);
    // The same object serves all the parts, so its counts and sets add up over the cuts.
    images_type parts(RELAY);
    exhaustive_options_type options;
    options.bound = 2;
    // Small, so that the walk is cut many times and at many places.
    options.runs_limit = 7;
    unsigned cuts = 0;
    for (;;) {
        u64 before = parts.judged_runs;
        exhaustive_result_type result = exhaustive_explore(options, parts.runner());
        // A woken schedule runs with the one that woke it.
        u64 regular = 0;
        // The depths returned count this call alone, so they can be held against the limit each
        // time. Woken schedules do not use it up: 9 schedules of which 2 are woken make 7, which
        // is within it.
        for (const exhaustive_depth_type &depth : result.depths) {
            regular += depth.schedules - depth.woken;
        }
        EXPECT_LE(regular, 7u);
        // Each part must judge at least one schedule, or the walk would stand still at its
        // starting place.
        EXPECT_GT(parts.judged_runs, before);
        if (result.complete) {
            break;
        }
        ASSERT_LT(++cuts, 1000u);
        // The walk goes through the depths in order, so the last one listed is where it was cut.
        const exhaustive_depth_type &last = result.depths.back();
        EXPECT_FALSE(last.complete);
        // Depth and node together are the whole starting place; nothing else is carried into the
        // next call.
        options.start_depth = last.depth;
        options.start_node = last.next_node;
    }
    EXPECT_GT(cuts, 3u);
    // The count shows that no schedule ran twice, which the sets compared below cannot show by
    // themselves.
    EXPECT_EQ(parts.judged_runs, schedules_of(all));
    EXPECT_EQ(parts.schedules, whole.schedules);
    EXPECT_EQ(parts.outcomes, whole.outcomes);
}

TEST(ExhaustiveFault, TwoSwitchesAtParticularCallsAreFoundAtTwoAndNotAtOne)
{
    images_type one({TWO_SWITCH_PROBE});
    exhaustive_result_type at_one = walk(one, 1, true);
    EXPECT_TRUE(at_one.complete);
    // Finding no failure at one switch says something only if a fair number of schedules ran.
    EXPECT_GT(schedules_of(at_one), 10u);
    EXPECT_TRUE(one.failing.empty());

    images_type two({TWO_SWITCH_PROBE});
    walk(two, 2, true);
    // ASSERT, because both elements are read below.
    ASSERT_EQ(two.failing.size(), 2u);
    // The first writer after its call between halves, for the second
    // (not yet named: it has its creator's name), and the second after its
    // send, for the checker.
    EXPECT_EQ(two.failing[0].out.thread_name, "first writer, half way");
    EXPECT_EQ(two.failing[0].number, SYSTEM_CALL_THREAD_NAME_SET);
    // Compared by thread and not by name: whoever came in at the first switch must be the one that
    // goes out at the second.
    EXPECT_EQ(two.failing[1].out.thread, two.failing[0].in.thread);
    EXPECT_EQ(two.failing[1].number, SYSTEM_CALL_MAILBOX_SEND);
    EXPECT_EQ(two.failing[1].in.thread_name, "checker");

    // Through its file, as --schedule reads and replays it: with no seed,
    // in a kernel of its own.
    schedule_file_type recorded;
    recorded.fixed = true;
    recorded.id_reuse = recorded.send_full = recorded.time_skew = false;
    recorded.points = two.failing;
    std::string text = schedule_file_text(recorded);
    EXPECT_NE(text.find("\nseed none\n"), std::string::npos) << text;
    schedule_file_type file;
    std::string error;
    ASSERT_TRUE(schedule_file_parse(text, &file, &error)) << error;
    kernel_options_type options;
    // The options come from the file alone and not from systematic(), so whatever the replay needs
    // must have survived being written and parsed.
    schedule_options_apply(file, &options);
    EXPECT_TRUE(options.schedule_fixed);
    kernel_type kernel(options);
    ASSERT_NE(kernel.process_start_image(TWO_SWITCH_PROBE), 0u);
    kernel.schedule_replay(file.points, file.listed_only);
    kernel.run();
    // Checks that the switches made are those recorded, so that the failure below comes from this
    // schedule and not from some other.
    EXPECT_EQ(points_text(kernel.switches()), points_text(two.failing));
    std::string console;
    for (const console_line_type &line : kernel.console()) {
        console += line.text + "\n";
    }
    EXPECT_NE(console.find("not ok 1 - both records were half written"), std::string::npos)
        << console;
}

TEST(ExhaustiveSteps, NotingThemLeavesASeededRunAsItWas)
{
    for (u64 seed : {1u, 7u, 23u}) {
        // Indexed by noted: [0] holds the trace without steps and [1] the trace with them.
        std::vector<std::string> traces[2];
        for (bool noted : {false, true}) {
            // Made anew for each run, with steps_note as the only difference between the two runs
            // of a seed.
            kernel_options_type options;
            options.explore = true;
            options.seed = seed;
            options.steps_note = noted;
            kernel_type kernel(options);
            ASSERT_NE(kernel.process_start_image(DEMO), 0u);
            kernel.run();
            for (const trace_entry_type &entry : kernel.trace()) {
                traces[noted].push_back(kernel.trace_format(entry));
            }
            // Also shows that the option took effect; otherwise the traces would be equal for no
            // reason.
            EXPECT_EQ(kernel.steps().empty(), !noted);
        }
        EXPECT_EQ(traces[1], traces[0]) << "seed " << seed;
    }
}

// Builds a step by hand. The thread follows from the process, 10 for process 1 and 20 for process
// 2, so steps of different processes never share a thread here.
explore_step_type step_of(process_id_type process, bool peer,
                          std::vector<footprint_object_type> objects)
{
    explore_step_type step;
    step.process = process;
    step.thread = process * 10;
    step.peer = peer;
    step.objects = std::move(objects);
    return step;
}

TEST(ExhaustiveDependence, CommonObjectsWrittenSharedMemoryAndEndsAreDependent)
{
    typedef footprint_kind_type kind;
    // The fields are the kind, the id and whether the object is written. Two steps conflict over
    // an object when kind and id both match and at least one of them writes it, so two lookups are
    // independent but a lookup and a registration are not.
    const footprint_object_type send_4{kind::MAILBOX, 4, true};
    const footprint_object_type send_5{kind::MAILBOX, 5, true};
    const footprint_object_type lookup{kind::SERVICES, 0, false};
    const footprint_object_type register_service{kind::SERVICES, 0, true};
    // A teardown does not list the mailboxes of its process. It writes OWNED 1, and a send reads
    // OWNED with the id of the mailbox's owner, so a send to a mailbox of process 1 conflicts with
    // it although no mailbox is common to both.
    const footprint_object_type teardown{kind::OWNED, 1, true};
    const footprint_object_type send_owned_by_1{kind::OWNED, 1, false};
    const footprint_object_type send_owned_by_2{kind::OWNED, 2, false};
    const footprint_object_type thread_4{kind::THREAD, 4, true};
    // Some pairs are dependent with no object in common: two steps of one process, and two steps
    // of host peers. A host peer and an image get no such rule, and only their objects decide.
    struct case_type {
        const char *name;
        explore_step_type a;
        explore_step_type b;
        bool dependent;
    } cases[] = {
        {"sends to one mailbox", step_of(1, false, {send_4}), step_of(2, false, {send_4}), true},
        {"sends to two mailboxes", step_of(1, false, {send_4}), step_of(2, false, {send_5}), false},
        {"a mailbox and a thread of the same id", step_of(1, false, {send_4}),
         step_of(2, false, {thread_4}), false},
        {"two lookups", step_of(1, false, {lookup}), step_of(2, false, {lookup}), false},
        {"a lookup and a registration", step_of(1, false, {lookup}),
         step_of(2, false, {register_service}), true},
        {"a teardown and a send to its mailbox", step_of(1, false, {teardown}),
         step_of(2, false, {send_5, send_owned_by_1}), true},
        {"a teardown and a send elsewhere", step_of(1, false, {teardown}),
         step_of(2, false, {send_5, send_owned_by_2}), false},
        {"one process, nothing in common", step_of(1, false, {send_4}), step_of(1, false, {send_5}),
         true},
        {"two host peers", step_of(1, true, {send_4}), step_of(2, true, {send_5}), true},
        {"a host peer and an image", step_of(1, true, {send_4}), step_of(2, false, {send_5}),
         false},
    };
    for (const case_type &one : cases) {
        // Asked both ways round, because dependence must not rest on which step comes first.
        EXPECT_EQ(exhaustive_dependent(one.a, one.b), one.dependent) << one.name;
        EXPECT_EQ(exhaustive_dependent(one.b, one.a), one.dependent) << one.name;
    }
}

} // namespace
