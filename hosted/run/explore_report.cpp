// The report of an exploration, its JSON and JUnit XML.
#include "explore_report.h"

#include "options.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace hosted
{

namespace
{

// Seeds shown in the report; the JSON has them all.
constexpr size_t SEEDS_SHOWN = 10;

// Joins the seeds with commas and counts the ones left out: the seeds 1 to 12 end in "9, 10, ...
// (2 more)". Ten seeds or fewer get no such tail, and an empty list gives an empty string.
std::string seeds_text(const std::vector<u64> &seeds)
{
    std::string text;
    for (size_t index = 0; index < seeds.size() && index < SEEDS_SHOWN; index++) {
        text += (index == 0 ? "" : ", ") + std::to_string(seeds[index]);
    }
    if (seeds.size() > SEEDS_SHOWN) {
        text += ", ... (" + std::to_string(seeds.size() - SEEDS_SHOWN) + " more)";
    }
    return text;
}

// A sweep's runs by case and seed.
std::string runs_text(const exploration_type &exploration, const std::vector<u64> &runs)
{
    // Without cases a run's number is its seed, so the plain list will do.
    if (exploration.cases.empty()) {
        return seeds_text(runs);
    }
    std::string text;
    for (size_t index = 0; index < runs.size() && index < SEEDS_SHOWN; index++) {
        // Each run after the first starts a line of its own. The first does not, as the callers
        // have already written "runs:" and a line break with the same four spaces. With
        // sweep_seeds 3 and sweep_first 100, run 7 is shown as the label of case 2 (7 / 3) and
        // seed 101 (100 + 7 % 3).
        text += std::string(index == 0 ? "" : "\n    ") +
                exploration.cases[runs[index] / exploration.sweep_seeds].label + ", seed " +
                std::to_string(exploration.seed_of(runs[index]));
    }
    if (runs.size() > SEEDS_SHOWN) {
        text += "\n    ... (" + std::to_string(runs.size() - SEEDS_SHOWN) + " more)";
    }
    return text;
}

// Puts `indent` before each line, blank ones too. Newlines at the end are dropped first, or the
// text would end in lines holding nothing but the indent. Empty text gives the indent alone.
std::string indented(std::string text, const std::string &indent)
{
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string lines = indent;
    for (char character : text) {
        lines += character;
        if (character == '\n') {
            lines += indent;
        }
    }
    return lines;
}

// Makes text fit for both element bodies and attributes in double quotes, which is why the double
// quote is escaped and the apostrophe can stay.
std::string xml_escaped(const std::string &text)
{
    std::string escaped;
    for (char character : text) {
        switch (character) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        // The cast matters where char is signed: a byte of a UTF-8 sequence such as 0xC3 would be
        // negative, hence below 0x20, and turn into '?'. A carriage return does become '?'.
        default:
            // XML 1.0 has no place for other control characters.
            escaped += (static_cast<unsigned char>(character) < 0x20 && character != '\n' &&
                        character != '\t')
                           ? '?'
                           : character;
        }
    }
    return escaped;
}

// "of the calls of process 3", or by sweep where they differ.
std::string scopes_text(const std::vector<sweep_scope_type> &scopes)
{
    // front() is read only inside the lambda, which all_of does not call for an empty list, so
    // this may come before the test for empty.
    bool same = std::all_of(scopes.begin(), scopes.end(), [&](const sweep_scope_type &scope) {
        return scope.processes == scopes.front().processes;
    });
    if (scopes.empty() || same) {
        return scopes.empty() ? "" : " of the calls of " + processes_text(scopes[0].processes);
    }
    // Scopes that differ are each named by option: ": --spell-sweep of the calls of process 3,
    // --sweep of the calls of processes 1, 2". The text starts as the colon alone, so a size above
    // 1 means that a scope has been written and a comma is due.
    std::string text = ":";
    for (const sweep_scope_type &scope : scopes) {
        text += std::string(text.size() > 1 ? "," : "") + " " + scope.option + " of the calls of " +
                processes_text(scope.processes);
    }
    return text;
}

// Relies on failure_add: a group has at least one seed and keeps them ascending, so front() is the
// smallest. A group that was not shrunk has an empty "schedule" and an empty "shrunk" list.
nlohmann::json group_json(const exploration_type &exploration, const failure_group_type &group)
{
    nlohmann::json json = {{"verdict", verdict_kind_name(group.kind)},
                           {"signature", group.signature},
                           {"seeds", group.seeds},
                           {"smallest", group.seeds.front()},
                           {"replay", exploration.replay(group.seeds.front())},
                           {"detail", group.detail},
                           {"schedule", group.schedule},
                           {"shrunk", group.shrunk}};
    if (!exploration.cases.empty()) {
        // A sweep's runs by case and seed, beside their numbers in "seeds".
        json["runs"] = nlohmann::json::array();
        for (u64 run : group.seeds) {
            json["runs"].push_back(
                {{"case", exploration.cases[run / exploration.sweep_seeds].label},
                 {"option", exploration.cases[run / exploration.sweep_seeds].option},
                 {"seed", exploration.seed_of(run)}});
        }
    }
    return json;
}

} // namespace

std::string processes_text(const std::vector<process_id_type> &processes)
{
    std::string text = processes.size() == 1 ? "process " : "processes ";
    for (size_t index = 0; index < processes.size(); index++) {
        text += (index == 0 ? "" : ", ") + std::to_string(processes[index]);
    }
    return text;
}

// A failure joins the group with both its kind and its signature; the detail plays no part in the
// match. No check is made for a seed already there, so each run must be added just once or
// failures() counts it twice.
void exploration_type::failure_add(u64 seed, const verdict_type &verdict)
{
    for (failure_group_type &group : groups) {
        if (group.kind != verdict.kind || group.signature != verdict.signature) {
            continue;
        }
        // The place that keeps the seeds ascending. If it is the beginning, this seed is the new
        // smallest and its detail replaces the group's: adding 9, 4, 6 leaves the seeds 4, 6, 9
        // and the detail of 4. The comparison must come before the insert, which invalidates `at`.
        auto at = std::lower_bound(group.seeds.begin(), group.seeds.end(), seed);
        if (at == group.seeds.begin()) {
            group.detail = verdict.detail;
        }
        group.seeds.insert(at, seed);
        return;
    }
    // The schedule and the shrunk lines start empty; explore_groups_shrink fills them in later.
    groups.push_back({verdict.kind, verdict.signature, {seed}, verdict.detail, "", {}});
}

// Groups of equal size are told apart by their smallest seeds. These differ as long as each run
// was added once, so the order does not depend on the one in which failures arrived.
void exploration_type::groups_sort()
{
    std::sort(groups.begin(), groups.end(),
              [](const failure_group_type &a, const failure_group_type &b) {
                  if (a.seeds.size() != b.seeds.size()) {
                      return a.seeds.size() > b.seeds.size();
                  }
                  return a.seeds.front() < b.seeds.front();
              });
}

// In a sweep the seeds go round within each case: with sweep_first 100 and sweep_seeds 3, runs 6,
// 7 and 8 are case 2 under seeds 100, 101 and 102. sweep_seeds must not be 0.
u64 exploration_type::seed_of(u64 run) const
{
    return cases.empty() ? run : sweep_first + run % sweep_seeds;
}

std::string exploration_type::replay(u64 run) const
{
    if (cases.empty()) {
        return replay_command(command, run);
    }
    // The case's option goes right after the program's name, ahead of the command's other words,
    // since those may end the options. The command must hold at least the program.
    std::vector<std::string> words = {command[0]};
    const std::vector<std::string> &option = cases[run / sweep_seeds].option;
    words.insert(words.end(), option.begin(), option.end());
    words.insert(words.end(), command.begin() + 1, command.end());
    return replay_command(words, seed_of(run));
}

// Counts failed runs, not groups, which is what exploration_junit needs to work out how many
// passed.
u64 exploration_type::failures() const
{
    u64 count = 0;
    for (const failure_group_type &group : groups) {
        count += group.seeds.size();
    }
    return count;
}

// Takes the groups in the order they stand, so groups_sort has to come first for the largest to
// lead.
std::string exploration_report(const exploration_type &exploration)
{
    std::ostringstream text;
    text << "runs: " << exploration.runs;
    if (exploration.cases.empty()) {
        text << " (seeds " << exploration.first << ".." << exploration.last << ")";
    } else {
        text << " (" << exploration.cases.size() << " cases of a sweep"
             << scopes_text(exploration.scopes) << ", each under "
             << (exploration.sweep_seeds == 1 ? "seed " : "the seeds ") << exploration.sweep_first;
        if (exploration.sweep_seeds > 1) {
            // The last seed is included: a first of 100 and 3 seeds print as "100..102".
            text << ".." << exploration.sweep_first + (exploration.sweep_seeds - 1);
        }
        text << ")";
    }
    text << "\nfailures: " << exploration.failures();
    if (!exploration.groups.empty()) {
        text << ", in " << exploration.groups.size()
             << (exploration.groups.size() == 1 ? " group" : " groups");
    }
    text << "\n";
    size_t number = 0;
    for (const failure_group_type &group : exploration.groups) {
        text << "\ngroup " << ++number << ": " << verdict_kind_name(group.kind) << ", "
             << group.seeds.size() << (group.seeds.size() == 1 ? " run" : " runs") << ": "
             << group.signature << (exploration.cases.empty() ? "\n  seeds: " : "\n  runs:\n    ")
             << runs_text(exploration, group.seeds) << "\n  the smallest, replayed alone:\n    "
             << exploration.replay(group.seeds.front()) << "\n"
             << indented(group.detail, "  ") << "\n";
        if (!group.schedule.empty()) {
            // The lines are joined and indented as one block, then substr(2) takes the indent off
            // the first, which continues the "its schedule" line.
            std::string shrunk;
            for (const std::string &line : group.shrunk) {
                shrunk += (shrunk.empty() ? "" : "\n") + line;
            }
            text << "  its schedule " << indented(shrunk, "  ").substr(2)
                 << "\n  replayed by:\n    " << schedule_replay_program(exploration.command)
                 << " --schedule " << shell_quoted(group.schedule) << "\n";
        }
    }
    return text.str();
}

std::string exploration_json(const exploration_type &exploration)
{
    // "groups" is made an array outright, so that an exploration without failures gives [] and not
    // null.
    nlohmann::json json = {{"seeds", {{"first", exploration.first}, {"last", exploration.last}}},
                           {"command", exploration.command},
                           {"runs", exploration.runs},
                           {"failures", exploration.failures()},
                           {"groups", nlohmann::json::array()}};
    // Shards are counted from 0 inside and from 1 in the JSON: index 0 of 4 is written as 1 of 4.
    if (exploration.shard_count > 1) {
        json["shard"] = {{"index", exploration.shard_index + 1},
                         {"count", exploration.shard_count}};
    }
    for (const failure_group_type &group : exploration.groups) {
        json["groups"].push_back(group_json(exploration, group));
    }
    if (!exploration.cases.empty()) {
        nlohmann::json cases = nlohmann::json::array();
        for (const sweep_case_type &entry : exploration.cases) {
            cases.push_back({{"option", entry.option}, {"label", entry.label}});
        }
        // Keyed by option, so two scopes with the same option would leave only the later one's
        // processes.
        nlohmann::json processes = nlohmann::json::object();
        for (const sweep_scope_type &scope : exploration.scopes) {
            processes[scope.option] = scope.processes;
        }
        json["sweep"] = {
            {"seeds", {{"first", exploration.sweep_first}, {"count", exploration.sweep_seeds}}},
            {"processes", processes},
            {"cases", cases}};
    }
    return json.dump(2) + "\n";
}

std::string exploration_junit(const exploration_type &exploration)
{
    // Unsigned, so `runs` must already count every failed run or the difference wraps round to a
    // huge number.
    u64 passed = exploration.runs - exploration.failures();
    std::ostringstream xml;
    // A test case here is a group, not a run, and all the passed runs together make one more. With
    // 100 runs of which 7 failed in 2 groups, tests is 3, failures is 2 and the last case is named
    // "93 of 100 runs passed".
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
        << "  <testsuite name=\"orvex-run explore\" tests=\""
        << exploration.groups.size() + (passed > 0) << "\" failures=\"" << exploration.groups.size()
        << "\" errors=\"0\">\n";
    for (const failure_group_type &group : exploration.groups) {
        std::string message = std::string(verdict_kind_name(group.kind)) + " in " +
                              std::to_string(group.seeds.size()) + " of " +
                              std::to_string(exploration.runs) + " runs";
        std::string body = (exploration.cases.empty() ? "seeds: " : "runs:\n    ") +
                           runs_text(exploration, group.seeds) +
                           "\nreplay the smallest: " + exploration.replay(group.seeds.front()) +
                           "\n" + group.detail;
        xml << "    <testcase classname=\"orvex-run.explore\" name=\""
            << xml_escaped(group.signature) << "\">\n      <failure type=\""
            << verdict_kind_name(group.kind) << "\" message=\"" << xml_escaped(message) << "\">"
            << xml_escaped(body) << "</failure>\n    </testcase>\n";
    }
    if (passed > 0) {
        xml << "    <testcase classname=\"orvex-run.explore\" name=\"" << passed << " of "
            << exploration.runs << " runs passed\"/>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

} // namespace hosted
