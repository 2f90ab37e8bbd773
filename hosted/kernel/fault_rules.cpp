// The injected fault rules: calls that answer a chosen result in place of
// being carried out, for tests of how programs meet failures.
#include "fault_rules.h"

namespace hosted
{

bool fault_rules_match(kernel_state_type &kernel, thread_type *thread, u32 number, s32 *result)
{
    bool matched = false;
    for (kernel_state_type::fault_rule_type &rule : kernel.faults) {
        if (rule.fault.from_call != 0 || rule.fault.lasting != 0) {
            // The call under way completes as the run's next; a spell begins
            // with it whatever call it is.
            if (kernel.calls + 1 < rule.fault.from_call) {
                continue;
            }
            if (!rule.begun) {
                rule.begun = true;
                rule.began = kernel.time;
            }
            if (rule.fault.lasting != 0 && kernel.time - rule.began >= rule.fault.lasting) {
                continue;
            }
        }
        if ((rule.fault.number != 0 && rule.fault.number != number) ||
            (rule.fault.process != 0 && rule.fault.process != thread->process->id) ||
            (!rule.fault.process_name.empty() &&
             rule.fault.process_name != thread->process->name)) {
            continue;
        }
        rule.seen++;
        if (!matched &&
            (rule.seen == rule.fault.nth || (rule.fault.onward && rule.seen > rule.fault.nth))) {
            *result = rule.fault.result;
            rule.answered = thread->process->id;
            matched = true;
        }
    }
    return matched;
}

void kernel_type::fault_add(const fault_type &fault)
{
    state->faults.push_back({fault, 0});
}

std::vector<process_id_type> kernel_type::faults_answered() const
{
    std::vector<process_id_type> answered;
    for (const kernel_state_type::fault_rule_type &rule : state->faults) {
        answered.push_back(rule.answered);
    }
    return answered;
}

void kernel_type::faults_clear()
{
    state->faults.clear();
}

} // namespace hosted
