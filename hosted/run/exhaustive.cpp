// The walk of exhaustive.h: depth by depth over the tree of schedules, the
// reduction's left-out switches carried down the subtrees that cover them.
#include "exhaustive.h"

namespace hosted
{

namespace
{

bool objects_conflict(const std::vector<footprint_object_type> &a,
                      const std::vector<footprint_object_type> &b)
{
    for (const footprint_object_type &one : a) {
        for (const footprint_object_type &other : b) {
            if (one.kind == other.kind && one.id == other.id && (one.write || other.write)) {
                return true;
            }
        }
    }
    return false;
}

// A thread's calls after a choice point up to a later one, at which a switch
// was left out for the same switch at the earlier one, the node's point
// `index`.
struct sleeper_type {
    size_t index = 0;
    switch_point_type late; // the switch left out
    u64 calls = 0;          // the thread's calls between the two
    explore_step_type step; // their thread, process and objects, as one
};

struct node_type {
    std::vector<switch_point_type> points;
    std::vector<sleeper_type> sleepers;
    u64 left_out = 0; // the switches left out for this node's last
};

// Whether a switch at `point` (a later one of the walk) falls among the
// sleeper's thread's calls that it moves, which no schedule of the left-out
// switch can have: the sleeper then covers nothing.
bool sleeper_spoiled(const sleeper_type &sleeper, const switch_point_type &point)
{
    return point.out.thread == sleeper.late.out.thread &&
           point.out.process == sleeper.late.out.process && point.choice <= sleeper.late.choice;
}

std::vector<sleeper_type> sleepers_kept(const std::vector<sleeper_type> &sleepers,
                                        const switch_point_type &point)
{
    std::vector<sleeper_type> kept;
    for (const sleeper_type &sleeper : sleepers) {
        if (!sleeper_spoiled(sleeper, point)) {
            kept.push_back(sleeper);
        }
    }
    return kept;
}

// The step of each switch the run took; false when one is missing.
bool switch_steps(const exhaustive_run_type &run, std::vector<size_t> *places)
{
    places->clear();
    size_t next = 0;
    for (size_t place = 0; place < run.steps.size() && next < run.taken.size(); place++) {
        const explore_step_type &step = run.steps[place];
        const switch_point_type &point = run.taken[next];
        if (step.choice_point && step.thread == point.out.thread &&
            step.process == point.out.process && step.choice == point.choice) {
            places->push_back(place);
            next++;
        }
    }
    return places->size() == run.taken.size();
}

switch_point_type point_at(const explore_step_type &step, const schedule_thread_type &in)
{
    return {step.call, step.choice, step.number, step.self, in};
}

bool same_thread(const schedule_thread_type &a, const schedule_thread_type &b)
{
    return a.process == b.process && a.thread == b.thread;
}

// Whether the sleeper's calls were made again, once its thread ran again
// after the switch at step `from`, before any call that depends on them.
// Should the run end before, they were not.
bool sleeper_holds(const sleeper_type &sleeper, const exhaustive_run_type &run, size_t from)
{
    u64 made = 0;
    for (size_t place = from + 1; place < run.steps.size(); place++) {
        const explore_step_type &step = run.steps[place];
        if (step.thread == sleeper.step.thread && step.process == sleeper.step.process) {
            if (++made == sleeper.calls) {
                return true;
            }
            continue;
        }
        if (exhaustive_dependent(step, sleeper.step)) {
            return false;
        }
    }
    // The run ended first: by a fault, a limit or its condition, perhaps in
    // the code of a thread that shares the thread's memory and made no call.
    return false;
}

class walk_type
{
  public:
    walk_type(const exhaustive_options_type &options, const exhaustive_runner_type &runner)
        : options(options), runner(runner)
    {
    }

    // The walk for depth `depth`, from its node `first`.
    exhaustive_depth_type depth_walk(unsigned depth, u64 first)
    {
        target = depth;
        start = first;
        counter = 0;
        stopped = false;
        result = {};
        result.depth = depth;
        visit(node_type{}, 0, true);
        result.complete = !stopped;
        result.next_node = stopped ? result.next_node : counter;
        return result;
    }

    u64 judged = 0; // over every depth

  private:
    void visit(const node_type &node, unsigned depth, bool regular)
    {
        if (stopped) {
            return;
        }
        bool judge = depth == target;
        if (judge && regular) {
            u64 index = counter++;
            if (index < start || index % options.shards != options.shard) {
                return;
            }
            if ((options.runs_limit != 0 && judged >= options.runs_limit) ||
                (options.stop && options.stop())) {
                stopped = true;
                result.next_node = index;
                return;
            }
            if (options.node_begin) {
                options.node_begin(target, index);
            }
        }
        exhaustive_run_type run = runner(node.points, judge);
        if (judge) {
            judged++;
            result.schedules++;
            result.left_out += node.left_out;
            result.woken += regular ? 0 : 1;
        } else {
            result.repeated++;
        }
        std::vector<size_t> places;
        if (run.taken.size() != node.points.size() || !switch_steps(run, &places)) {
            return; // a woken schedule whose switches cannot all be taken
        }
        // A sleeper that fails here has its schedule woken, subtree and all,
        // so this one's children go on without it. Each woken schedule keeps
        // those that held and those that failed after its own, so that a
        // schedule with several switches woken is reached once.
        node_type holding{node.points, {}, 0};
        std::vector<const sleeper_type *> failed;
        for (const sleeper_type &sleeper : node.sleepers) {
            if (sleeper_holds(sleeper, run, places[sleeper.index])) {
                holding.sleepers.push_back(sleeper);
            } else {
                failed.push_back(&sleeper);
            }
        }
        for (size_t which = 0; which < failed.size(); which++) {
            node_type other;
            other.points = run.taken;
            other.points[failed[which]->index] = failed[which]->late;
            // Those of the same switch are of the switch replaced.
            std::vector<sleeper_type> kept;
            for (const sleeper_type &sleeper : holding.sleepers) {
                if (sleeper.index != failed[which]->index) {
                    kept.push_back(sleeper);
                }
            }
            for (size_t later = which + 1; later < failed.size(); later++) {
                if (failed[later]->index != failed[which]->index) {
                    kept.push_back(*failed[later]);
                }
            }
            other.sleepers = sleepers_kept(kept, failed[which]->late);
            visit(other, depth, false);
        }
        if (depth < target) {
            children_visit(holding, run, places, depth);
        }
    }

    // Every switch at a choice point after the run's last, in the order of
    // the run; with the reduction, a switch at a choice point reached from an
    // earlier one of the same thread through calls that touch no thread's
    // scheduling is left out for that earlier one.
    void children_visit(const node_type &node, const exhaustive_run_type &run,
                        const std::vector<size_t> &places, unsigned depth)
    {
        size_t from = places.empty() ? 0 : places.back() + 1;
        std::vector<node_type> children;
        std::vector<size_t> first_child; // per runnable thread of the segment's first point
        size_t segment = SIZE_MAX;       // the segment's first choice point
        explore_step_type moved;         // the calls since, as one
        u64 calls = 0;
        for (size_t place = from; place < run.steps.size(); place++) {
            const explore_step_type &step = run.steps[place];
            if (!step.choice_point) {
                segment = SIZE_MAX;
                continue;
            }
            bool extends = options.reduce && segment != SIZE_MAX && place == segment + calls + 1 &&
                           !step.scheduling && step.thread == moved.thread &&
                           step.process == moved.process;
            if (!extends) {
                segment = place;
                moved = explore_step_type{};
                moved.process = step.process;
                moved.thread = step.thread;
                moved.peer = step.peer;
                calls = 0;
                first_child.clear();
                for (const schedule_thread_type &in : step.runnable) {
                    node_type child;
                    child.points = run.taken;
                    child.points.push_back(point_at(step, in));
                    child.sleepers = sleepers_kept(node.sleepers, child.points.back());
                    first_child.push_back(children.size());
                    children.push_back(std::move(child));
                }
                continue;
            }
            calls++;
            moved.objects.insert(moved.objects.end(), step.objects.begin(), step.objects.end());
            const explore_step_type &first = run.steps[segment];
            for (const schedule_thread_type &in : step.runnable) {
                size_t which = 0;
                while (which < first.runnable.size() && !same_thread(first.runnable[which], in)) {
                    which++;
                }
                if (which == first.runnable.size()) {
                    // Not runnable at the first point: cannot happen without
                    // a wake, but a switch that nothing covers is run.
                    node_type child;
                    child.points = run.taken;
                    child.points.push_back(point_at(step, in));
                    child.sleepers = sleepers_kept(node.sleepers, child.points.back());
                    children.push_back(std::move(child));
                    continue;
                }
                node_type &earlier = children[first_child[which]];
                sleeper_type sleeper;
                sleeper.index = run.taken.size();
                sleeper.late = point_at(step, in);
                sleeper.calls = calls;
                sleeper.step = moved;
                earlier.sleepers.push_back(std::move(sleeper));
                earlier.left_out++;
            }
        }
        for (const node_type &child : children) {
            visit(child, depth + 1, true);
            if (stopped) {
                return;
            }
        }
    }

    const exhaustive_options_type &options;
    const exhaustive_runner_type &runner;
    unsigned target = 0;
    u64 start = 0;
    u64 counter = 0;
    bool stopped = false;
    exhaustive_depth_type result;
};

} // namespace

bool exhaustive_dependent(const explore_step_type &a, const explore_step_type &b)
{
    if (a.process == b.process || (a.peer && b.peer)) {
        return true;
    }
    return objects_conflict(a.objects, b.objects);
}

exhaustive_result_type exhaustive_explore(const exhaustive_options_type &options,
                                          const exhaustive_runner_type &runner)
{
    exhaustive_result_type result;
    walk_type walk(options, runner);
    for (unsigned depth = options.start_depth; depth <= options.bound; depth++) {
        u64 first = depth == options.start_depth ? options.start_node : 0;
        result.depths.push_back(walk.depth_walk(depth, first));
        if (!result.depths.back().complete) {
            return result;
        }
    }
    result.complete = true;
    return result;
}

} // namespace hosted
