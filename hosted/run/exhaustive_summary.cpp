// How an exhaustive exploration's summary is kept as JSON and told in words.
#include "exhaustive_summary.h"

#include "worker_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>

namespace hosted
{

// Carries a summary to JSON and back, and turns it into the report. The writers and readers are
// pairs that must agree on their keys, since a reader throws on a key it misses. Reading a summary
// goes through depth_add and failure_add, the same calls that gather results from live workers.
// The depth and failure readers also serve the lines that workers send to the pool. The report has
// a side effect: it writes one schedule file per failure group.
nlohmann::json exhaustive_depth_json(const exhaustive_depth_type &depth)
{
    return {{"depth", depth.depth}, {"schedules", depth.schedules}, {"left_out", depth.left_out},
            {"woken", depth.woken}, {"repeated", depth.repeated},   {"complete", depth.complete}};
}

// A missing key or a value of the wrong type throws; exhaustive_summary_read turns that into an
// error text.
exhaustive_depth_type exhaustive_depth_read(const nlohmann::json &json)
{
    exhaustive_depth_type depth;
    depth.depth = json.at("depth");
    depth.schedules = json.at("schedules");
    depth.left_out = json.at("left_out");
    depth.woken = json.at("woken");
    depth.repeated = json.at("repeated");
    depth.complete = json.at("complete");
    return depth;
}

// The verdict is kept by name, so stored files do not depend on the numbering of the enum. The
// `words` field goes under the key "switches".
nlohmann::json exhaustive_failure_json(const exhaustive_failure_type &failure)
{
    return {{"verdict", verdict_kind_name(failure.verdict.kind)},
            {"signature", failure.verdict.signature},
            {"detail", failure.verdict.detail},
            {"depth", failure.depth},
            {"node", failure.node},
            {"schedule", failure.schedule},
            {"switches", failure.words},
            {"count", failure.count}};
}

// Finds the kind by comparing the name with that of each listed kind, and leaves `failure`
// untouched when none fits.
bool exhaustive_failure_read(const nlohmann::json &json, exhaustive_failure_type *failure)
{
    std::string kind = json.at("verdict");
    // A kind missing from this list can be written but not read: the pool would drop such a
    // failure, and a state file or shard holding one would be refused.
    for (verdict_kind_type each :
         {verdict_kind_type::CHECK_FAILED, verdict_kind_type::WORK_FAILED, verdict_kind_type::LIMIT,
          verdict_kind_type::DEADLOCK, verdict_kind_type::PROGRAM_FAULT,
          verdict_kind_type::KERNEL_FAULT}) {
        if (kind == verdict_kind_name(each)) {
            failure->verdict = {each, json.at("signature"), json.at("detail")};
            failure->depth = json.at("depth");
            failure->node = json.at("node");
            failure->schedule = json.at("schedule");
            failure->words = json.at("switches");
            // A failure without a count stands for a single schedule.
            failure->count = json.value("count", 1);
            return true;
        }
    }
    return false;
}

// One format serves results, shards and state; the optional "shard" and "resume" entries tell them
// apart.
nlohmann::json exhaustive_summary_json(const exhaustive_summary_type &summary)
{
    nlohmann::json depths = nlohmann::json::array();
    for (const exhaustive_depth_type &depth : summary.depths) {
        depths.push_back(exhaustive_depth_json(depth));
    }
    nlohmann::json groups = nlohmann::json::array();
    for (const exhaustive_failure_type &group : summary.groups) {
        groups.push_back(exhaustive_failure_json(group));
    }
    // "complete", "runs" and "failures" are derived for whoever reads the file. Reading a summary
    // back ignores them and works them out again from the depths, groups and cursors.
    nlohmann::json json = {{"exhaustive",
                            {{"preemptions", summary.bound},
                             {"reduction", summary.reduce},
                             {"depths", depths},
                             {"complete", summary.complete()},
                             {"cut_by_fault", summary.cut_by_fault}}},
                           {"command", summary.command},
                           {"runs", summary.schedules()},
                           {"failures", summary.failures()},
                           {"groups", groups}};
    // Counted from 1 in the file and from 0 in memory: index 0 of 4 is written as 1 of 4.
    if (summary.shard_count > 1) {
        json["shard"] = {{"index", summary.shard_index + 1}, {"count", summary.shard_count}};
    }
    // Leaving the entry out is how a finished walk is recorded, as reading it back then gives an
    // empty cursor list.
    if (!summary.cursors.empty()) {
        nlohmann::json cursors = nlohmann::json::array();
        for (const exhaustive_cursor_type &cursor : summary.cursors) {
            // Two numbers in braces become the array [depth, node], which the reader takes apart
            // by position.
            cursors.push_back({cursor.depth, cursor.node});
        }
        json["resume"] = {{"jobs", summary.jobs}, {"cursors", cursors}};
    }
    return json;
}

// Expects a fresh summary, because depths and groups are added to what it already holds. On
// failure it may be left partly filled, so callers must not use it then.
bool exhaustive_summary_read(const std::string &text, exhaustive_summary_type *summary,
                             std::string *error)
{
    // Parsed without exceptions: bad text gives a discarded value, which the next test refuses.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("exhaustive")) {
        *error = "not JSON of an exhaustive exploration";
        return false;
    }
    // Every at() and conversion below may throw, so one handler covers missing keys and wrong
    // types alike.
    try {
        const nlohmann::json &exhaustive = json.at("exhaustive");
        summary->bound = exhaustive.at("preemptions");
        summary->reduce = exhaustive.at("reduction");
        summary->cut_by_fault = exhaustive.at("cut_by_fault");
        summary->command = json.at("command").get<std::vector<std::string>>();
        for (const nlohmann::json &depth : exhaustive.at("depths")) {
            summary->depth_add(exhaustive_depth_read(depth));
        }
        for (const nlohmann::json &group : json.at("groups")) {
            exhaustive_failure_type failure;
            if (!exhaustive_failure_read(group, &failure)) {
                *error = "a group with an unknown verdict";
                return false;
            }
            summary->failure_add(failure);
        }
        // Without this entry the defaults stand: shard 0 of 1, the whole exploration.
        if (json.contains("shard")) {
            summary->shard_index = json.at("shard").at("index").get<u64>() - 1;
            summary->shard_count = json.at("shard").at("count");
        }
        // The job count is kept beside the cursors because it sets the stride they were made with.
        if (json.contains("resume")) {
            summary->jobs = json.at("resume").at("jobs");
            for (const nlohmann::json &cursor : json.at("resume").at("cursors")) {
                summary->cursors.push_back({cursor.at(0), cursor.at(1)});
            }
        }
    } catch (const nlohmann::json::exception &problem) {
        *error = std::string("not JSON of an exhaustive exploration: ") + problem.what();
        return false;
    }
    return true;
}

// `found` tells only whether the file opened. An empty file is found and gives empty text, which
// the JSON reading then refuses.
std::string exhaustive_text_read(const std::string &path, bool *found)
{
    std::ifstream file(path, std::ios::binary);
    *found = static_cast<bool>(file);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

namespace
{

// Group N's schedule as DIRECTORY/exhaustive-N.schedule, beside the seeded
// explorer's seed-N.schedule files: the same walk writes the same files
// again rather than new ones each time.
std::string schedule_path_write(const std::string &directory, size_t number,
                                const std::string &text)
{
    // A directory that already exists is fine. Only the last part of the path is made, so a
    // missing parent is an error; the empty path returned lets the report go on without the file.
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "orvex-run: explore: cannot make %s for the schedules: %s\n",
                directory.c_str(), strerror(errno));
        return "";
    }
    std::string path = directory + "/exhaustive-" + std::to_string(number) + ".schedule";
    return worker_text_file_write(path, text, "a failing schedule") ? path : "";
}

} // namespace

// Each call writes the schedule files again under the same names, numbered by the order of the
// groups, so the caller has to sort them first if the numbers are to be stable.
std::string exhaustive_report_text(const exhaustive_summary_type &summary,
                                   const std::string &program, const std::string &directory)
{
    std::ostringstream text;
    text << "exhaustive: every schedule with at most " << summary.bound << " forced switch"
         << (summary.bound == 1 ? "" : "es") << (summary.reduce ? ", reduced" : ", no reduction")
         << "\n";
    for (const exhaustive_depth_type &depth : summary.depths) {
        text << "  " << depth.depth << " switch" << (depth.depth == 1 ? ": " : "es: ")
             << depth.schedules << " schedule" << (depth.schedules == 1 ? "" : "s");
        if (summary.reduce && depth.left_out > 0) {
            // Estimates the schedules without reduction. Woken ones were run but also count among
            // those left out, so they are taken off once: 100 run, 20 of them woken, and 150 left
            // out give 100 - 20 + 150 = 230, a factor of 2.30. The min keeps the unsigned
            // subtraction from wrapping.
            u64 unreduced =
                depth.schedules - std::min(depth.woken, depth.schedules) + depth.left_out;
            text << " (left out by the reduction: " << depth.left_out
                 << ", of them woken: " << depth.woken << "; reduction factor at least "
                 << std::fixed << std::setprecision(2)
                 << static_cast<double>(unreduced) / static_cast<double>(depth.schedules) << ")";
            text.unsetf(std::ios::fixed);
        }
        // The fault flag belongs to the whole walk, not to a depth, so once it is set no
        // unfinished depth is put down to a limit.
        text << ", "
             << (depth.complete ? "complete"
                                : (summary.cut_by_fault ? "not complete" : "cut by a limit"))
             << "\n";
    }
    text << "schedules: " << summary.schedules() << "\nfailures: " << summary.failures();
    if (!summary.groups.empty()) {
        text << ", in " << summary.groups.size()
             << (summary.groups.size() == 1 ? " group" : " groups");
    }
    text << "\n";
    size_t number = 0;
    for (const exhaustive_failure_type &group : summary.groups) {
        // The number goes up even when the file cannot be written, so group N in the text always
        // belongs to exhaustive-N.schedule.
        std::string path = schedule_path_write(directory, ++number, group.schedule);
        text << "\ngroup " << number << ": " << verdict_kind_name(group.verdict.kind) << ", "
             << group.count << (group.count == 1 ? " schedule" : " schedules") << ": "
             << group.verdict.signature << "\n  the one of fewest switches (" << group.depth
             << "), replayed alone:\n    " << program << " --schedule "
             << (path.empty() ? "(the schedule could not be written)" : path) << "\n";
        // Split into lines only to indent each one; a final newline adds no blank line.
        std::istringstream words(group.words);
        for (std::string line; std::getline(words, line);) {
            text << "    " << line << "\n";
        }
        std::istringstream detail(group.verdict.detail);
        for (std::string line; std::getline(detail, line);) {
            text << "  " << line << "\n";
        }
    }
    // Told once at the end, since the flag does not say which depth lost schedules.
    if (summary.cut_by_fault) {
        text << "\nnot complete: a run ended its worker, and the schedules that add switches "
                "to it (or that it would have woken) were not run\n";
    }
    return text.str();
}

} // namespace hosted
