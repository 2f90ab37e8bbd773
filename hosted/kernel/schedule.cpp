// The schedule of an exploring run: the forced switches it took, noted as
// they are taken, and a list of them replayed in place of the seed's.
#include "schedule.h"

namespace hosted
{

namespace
{

schedule_thread_type thread_named(const thread_type *thread)
{
    return {thread->process->id, thread->id, thread->process->name, thread->name};
}

bool thread_is(const thread_type *thread, const schedule_thread_type &named)
{
    return thread != nullptr && thread->id == named.thread &&
           thread->process->id == named.process && thread->name == named.thread_name &&
           thread->process->name == named.process_name;
}

u32 last_call_number(const thread_type *thread)
{
    return thread->recent[(thread->recent_count - 1) % thread->recent.size()].number;
}

// Where `thread` waits in the run queue, or its size when it is not there.
size_t queue_place(thread_queue_type &queue, const thread_type *thread)
{
    size_t place = 0;
    while (place < queue.size() && queue[place] != thread) {
        place++;
    }
    return place;
}

// "the choice 7 of 1:2 "p"/"t" (recorded at call 16)"
std::string point_text(const switch_point_type &point)
{
    return "the choice " + std::to_string(point.choice) + " of " + schedule_thread_text(point.out) +
           " (recorded at call " + std::to_string(point.call) + ")";
}

// Why the running thread's choice point cannot take `point`, one of its own
// by ids; empty when it can.
std::string point_problem(kernel_state_type &kernel, const switch_point_type &point)
{
    thread_type *self = kernel.current;
    if (!thread_is(self, point.out)) {
        return "the thread of " + point_text(point) + " is " +
               schedule_thread_text(thread_named(self)) + " now";
    }
    if (self->choices != point.choice) {
        return point_text(point) + " lies before the replay began";
    }
    u32 number = last_call_number(self);
    if (number != point.number) {
        return point_text(point) + " came after " + kernel_call_name(number) + ", not after " +
               kernel_call_name(point.number);
    }
    // The thread switched to is named by its ids alone: its names may be
    // ones it has yet to set, when it runs earlier than it did.
    thread_type *in = kernel.thread_find(point.in.thread);
    if (in == nullptr || in->process->id != point.in.process || in == self ||
        in->state != thread_state_type::RUNNABLE ||
        queue_place(kernel.runnable, in) == kernel.runnable.size()) {
        return schedule_thread_text(point.in) + " could not run at " + point_text(point);
    }
    return "";
}

} // namespace

std::string schedule_thread_text(const schedule_thread_type &thread)
{
    return std::to_string(thread.process) + ":" + std::to_string(thread.thread) + " \"" +
           thread.process_name + "\"/\"" + thread.thread_name + "\"";
}

thread_type *schedule_pick(kernel_state_type &kernel, size_t index)
{
    schedule_state_type &schedule = kernel.schedule;
    thread_queue_type &queue = kernel.runnable;
    if (schedule.forced != nullptr) {
        size_t place = queue_place(queue, schedule.forced);
        index = place < queue.size() ? place : index;
    }
    thread_type *picked = index == 0 ? queue.pop_front() : queue.take(index);
    thread_type *out = schedule.out;
    if (picked != out) {
        schedule.taken.push_back({schedule.out_call, out->choices, last_call_number(out),
                                  thread_named(out), thread_named(picked)});
    }
    schedule.out = nullptr;
    schedule.forced = nullptr;
    return picked;
}

namespace
{

// The point of `self`'s choice under way, taken out of those waiting; null
// when it has none there.
const switch_point_type *point_met(schedule_state_type &schedule, const thread_type *self,
                                   size_t *index)
{
    auto waiting = schedule.waiting.find({self->process->id, self->id});
    if (waiting == schedule.waiting.end() ||
        schedule.replay[waiting->second.front()].choice > self->choices) {
        return nullptr;
    }
    *index = waiting->second.front();
    waiting->second.pop_front();
    if (waiting->second.empty()) {
        schedule.waiting.erase(waiting);
    }
    schedule.replay_met[*index] = true;
    size_t &first = schedule.first_waiting;
    while (first < schedule.replay.size() && schedule.replay_met[first]) {
        first++;
    }
    return &schedule.replay[*index];
}

// Why the replay parts from the run at `point`, met out of the recorded
// order with the first point still waiting; empty when it was not.
std::string order_problem(const schedule_state_type &schedule, const switch_point_type &point,
                          size_t index)
{
    if (schedule.listed_only || index < schedule.first_waiting) {
        return "";
    }
    return "the run came to " + point_text(point) + " before " +
           point_text(schedule.replay[schedule.first_waiting]);
}

} // namespace

bool schedule_replay_choice(kernel_state_type &kernel, bool seeded)
{
    schedule_state_type &schedule = kernel.schedule;
    thread_type *self = kernel.current;
    size_t index = 0;
    const switch_point_type *point = point_met(schedule, self, &index);
    if (point != nullptr) {
        std::string problem = order_problem(schedule, *point, index);
        if (problem.empty()) {
            problem = point_problem(kernel, *point);
        }
        if (problem.empty()) {
            schedule.forced = kernel.thread_find(point->in.thread);
            schedule.out = self;
            schedule.out_call = kernel.calls;
            return true;
        }
        if (schedule.divergence.call == 0) {
            schedule.divergence = {kernel.calls, problem};
        }
        if (!schedule.listed_only) {
            schedule.replaying = false;
            schedule.waiting.clear();
            return schedule_seed_choice(kernel, seeded);
        }
    }
    if (!seeded) {
        return false;
    }
    // The seed switches the thread out here, and the replay takes it
    // straight back, so that the seed draws what it drew when the schedule
    // was recorded.
    schedule.forced = self;
    schedule.out = self;
    schedule.out_call = kernel.calls;
    return true;
}

const std::vector<switch_point_type> &kernel_type::switches() const
{
    return state->schedule.taken;
}

bool kernel_type::schedule_replay(std::vector<switch_point_type> points, bool listed_only)
{
    schedule_state_type &schedule = state->schedule;
    if (!state->options.explore) {
        return false;
    }
    schedule.replay = std::move(points);
    schedule.replay_met.assign(schedule.replay.size(), false);
    schedule.waiting.clear();
    for (size_t index = 0; index < schedule.replay.size(); index++) {
        const switch_point_type &point = schedule.replay[index];
        if (point.call <= state->calls) {
            schedule.replay_met[index] = true;
            continue;
        }
        schedule.waiting[{point.out.process, point.out.thread}].push_back(index);
    }
    schedule.first_waiting = 0;
    while (schedule.first_waiting < schedule.replay.size() &&
           schedule.replay_met[schedule.first_waiting]) {
        schedule.first_waiting++;
    }
    schedule.replaying = true;
    schedule.listed_only = listed_only;
    schedule.divergence = {};
    return true;
}

schedule_divergence_type kernel_type::schedule_divergence() const
{
    const schedule_state_type &schedule = state->schedule;
    if (schedule.divergence.call != 0 || !schedule.replaying) {
        return schedule.divergence;
    }
    for (size_t index = 0; index < schedule.replay.size(); index++) {
        if (schedule.replay_met[index]) {
            continue;
        }
        return {state->calls, "the run never came to " + point_text(schedule.replay[index])};
    }
    return {};
}

} // namespace hosted
