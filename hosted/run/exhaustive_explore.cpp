// The exhaustive walk as orvex-run runs it. Workers are forked from the
// runner; each boots once, keeps a snapshot and walks its share of the nodes
// (shard K of N, worker J of the jobs: every (N * jobs)th node), sending JSON
// lines through a pipe: the node it begins, each failure, and at the end what
// each depth ran. A worker that a run ends (a program fault) is judged from
// how it ended and started again after that node.
#include "exhaustive_explore.h"

#include "exhaustive.h"
#include "scenario.h"
#include "single_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosted
{

namespace
{

typedef nlohmann::json json_type;

// A failing schedule: its verdict, where the walk met it (a schedule of
// fewer switches, then one met earlier, comes first) and its file.
struct failure_type {
    verdict_type verdict;
    u64 depth = 0;
    u64 node = 0;
    std::string schedule; // the file's text
    std::string words;    // its switches in words, one a line
    u64 count = 1;        // schedules that failed so, in a group
};

// Where a worker's walk goes on: its depth and node.
struct cursor_type {
    u64 depth = 0;
    u64 node = 0;
};

// The whole exploration as the report, the JSON and the state file keep it.
struct summary_type {
    u64 bound = 1;
    bool reduce = true;
    u64 shard_index = 0;
    u64 shard_count = 1;
    std::vector<std::string> command;
    std::vector<exhaustive_depth_type> depths; // summed over workers
    std::vector<failure_type> groups;          // by kind and signature, their first failure
    std::vector<cursor_type> cursors;          // per worker, where each goes on; empty: done
    bool cut_by_fault = false;                 // a run ended its worker
    double seconds = 0;
    u64 jobs = 1;

    void failure_add(failure_type failure)
    {
        for (failure_type &group : groups) {
            if (group.verdict.kind != failure.verdict.kind ||
                group.verdict.signature != failure.verdict.signature) {
                continue;
            }
            failure.count += group.count;
            if (std::tie(failure.depth, failure.node, failure.schedule) <
                std::tie(group.depth, group.node, group.schedule)) {
                group = failure;
            } else {
                group.count = failure.count;
            }
            return;
        }
        groups.push_back(std::move(failure));
    }
    u64 failures() const
    {
        u64 count = 0;
        for (const failure_type &group : groups) {
            count += group.count;
        }
        return count;
    }
    u64 schedules() const
    {
        u64 count = 0;
        for (const exhaustive_depth_type &depth : depths) {
            count += depth.schedules;
        }
        return count;
    }
    bool complete() const
    {
        return cursors.empty() && !cut_by_fault && depths.size() == bound + 1;
    }
    void depth_add(const exhaustive_depth_type &part)
    {
        while (depths.size() <= part.depth) {
            exhaustive_depth_type empty;
            empty.depth = static_cast<unsigned>(depths.size());
            empty.complete = true;
            depths.push_back(empty);
        }
        exhaustive_depth_type &depth = depths[part.depth];
        depth.schedules += part.schedules;
        depth.left_out += part.left_out;
        depth.woken += part.woken;
        depth.repeated += part.repeated;
        depth.complete = depth.complete && part.complete;
    }
};

json_type depth_json(const exhaustive_depth_type &depth)
{
    return {{"depth", depth.depth}, {"schedules", depth.schedules}, {"left_out", depth.left_out},
            {"woken", depth.woken}, {"repeated", depth.repeated},   {"complete", depth.complete}};
}

exhaustive_depth_type depth_read(const json_type &json)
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

json_type failure_json(const failure_type &failure)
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

bool failure_read(const json_type &json, failure_type *failure)
{
    std::string kind = json.at("verdict");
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
            failure->count = json.value("count", 1);
            return true;
        }
    }
    return false;
}

json_type summary_json(const summary_type &summary)
{
    json_type depths = json_type::array();
    for (const exhaustive_depth_type &depth : summary.depths) {
        depths.push_back(depth_json(depth));
    }
    json_type groups = json_type::array();
    for (const failure_type &group : summary.groups) {
        groups.push_back(failure_json(group));
    }
    json_type json = {{"exhaustive",
                       {{"preemptions", summary.bound},
                        {"reduction", summary.reduce},
                        {"depths", depths},
                        {"complete", summary.complete()},
                        {"cut_by_fault", summary.cut_by_fault}}},
                      {"command", summary.command},
                      {"runs", summary.schedules()},
                      {"failures", summary.failures()},
                      {"groups", groups}};
    if (summary.shard_count > 1) {
        json["shard"] = {{"index", summary.shard_index + 1}, {"count", summary.shard_count}};
    }
    if (!summary.cursors.empty()) {
        json_type cursors = json_type::array();
        for (const cursor_type &cursor : summary.cursors) {
            cursors.push_back({cursor.depth, cursor.node});
        }
        json["resume"] = {{"jobs", summary.jobs}, {"cursors", cursors}};
    }
    return json;
}

bool summary_read(const std::string &text, summary_type *summary, std::string *error)
{
    json_type json = json_type::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("exhaustive")) {
        *error = "not JSON of an exhaustive exploration";
        return false;
    }
    try {
        const json_type &exhaustive = json.at("exhaustive");
        summary->bound = exhaustive.at("preemptions");
        summary->reduce = exhaustive.at("reduction");
        summary->cut_by_fault = exhaustive.at("cut_by_fault");
        summary->command = json.at("command").get<std::vector<std::string>>();
        for (const json_type &depth : exhaustive.at("depths")) {
            summary->depth_add(depth_read(depth));
        }
        for (const json_type &group : json.at("groups")) {
            failure_type failure;
            if (!failure_read(group, &failure)) {
                *error = "a group with an unknown verdict";
                return false;
            }
            summary->failure_add(failure);
        }
        if (json.contains("shard")) {
            summary->shard_index = json.at("shard").at("index").get<u64>() - 1;
            summary->shard_count = json.at("shard").at("count");
        }
        if (json.contains("resume")) {
            summary->jobs = json.at("resume").at("jobs");
            for (const json_type &cursor : json.at("resume").at("cursors")) {
                summary->cursors.push_back({cursor.at(0), cursor.at(1)});
            }
        }
    } catch (const json_type::exception &problem) {
        *error = std::string("not JSON of an exhaustive exploration: ") + problem.what();
        return false;
    }
    return true;
}

std::string text_read(const std::string &path, bool *found)
{
    std::ifstream file(path, std::ios::binary);
    *found = static_cast<bool>(file);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool text_write(const std::string &path, const std::string &text, const char *what)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        fprintf(stderr, "orvex-run: cannot write %s to %s: %s\n", what, path.c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

bool line_write(int descriptor, const json_type &json)
{
    std::string line = json.dump() + "\n";
    const char *at = line.data();
    size_t size = line.size();
    while (size > 0) {
        ssize_t written = write(descriptor, at, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

kernel_options_type worker_kernel_options(const options_type &options, lookups_type *lookups)
{
    kernel_options_type kernel = options.kernel;
    kernel.trace_keep = false;
    kernel.ids_from_messages = true;
    kernel.images_keep = true;
    kernel.console_print = false;
    kernel.schedule_fixed = true;
    kernel.steps_note = true;
    if (options.mode == "image") {
        kernel.trace_observer = [lookups](const trace_entry_type &entry) {
            lookups->observe(entry);
        };
    }
    return kernel;
}

class null_buffer_type : public std::streambuf
{
  protected:
    int overflow(int character) override
    {
        return character;
    }
};

// What a worker walks: its share, from where, within which limits.
struct assignment_type {
    u64 shard = 0; // of
    u64 shards = 1;
    cursor_type from;
    u64 schedules_most = 0;
    std::chrono::steady_clock::time_point deadline;
    bool timed = false;
};

std::string schedule_text(const options_type &options, const std::vector<switch_point_type> &points)
{
    schedule_file_type file;
    schedule_options_take(options.kernel, &file);
    file.fixed = true;
    file.id_reuse = file.send_full = file.time_skew = false;
    file.command.push_back(options.mode);
    file.command.insert(file.command.end(), options.words.begin(), options.words.end());
    file.points = points;
    return schedule_file_text(file);
}

std::string points_words(const std::vector<switch_point_type> &points)
{
    std::string words;
    for (const switch_point_type &point : points) {
        words += schedule_point_words(point) + "\n";
    }
    return words;
}

[[noreturn]] void worker_main(const options_type &options, const assignment_type &assignment,
                              int output)
{
    null_buffer_type null_buffer;
    std::ostream quiet(&null_buffer);
    lookups_type lookups;
    kernel_type kernel(worker_kernel_options(options, &lookups));
    scenario_type scenario(options, quiet);
    run_result_type booted_result;
    verdict_type booted = scenario.boot(kernel, &booted_result);
    lookups_type booted_lookups = lookups;
    std::string refusal;
    if (!booted.passed() || !kernel.snapshot_take(&refusal)) {
        line_write(output,
                   {{"boot", booted.passed() ? "the booted system cannot be kept: " + refusal
                                             : booted.signature + "\n" + booted.detail}});
        _exit(0);
    }
    cursor_type at = assignment.from;
    bool woken = false;
    exhaustive_options_type walk;
    walk.bound = static_cast<unsigned>(options.explore.preemptions);
    walk.reduce = options.explore.reduce;
    walk.shard = static_cast<unsigned>(assignment.shard);
    walk.shards = static_cast<unsigned>(assignment.shards);
    walk.start_depth = static_cast<unsigned>(assignment.from.depth);
    walk.start_node = assignment.from.node;
    walk.runs_limit = assignment.schedules_most;
    walk.stop = [&] {
        return assignment.timed && std::chrono::steady_clock::now() >= assignment.deadline;
    };
    walk.node_begin = [&](unsigned depth, u64 node) {
        at = {depth, node};
        woken = false;
    };
    exhaustive_runner_type runner = [&](const std::vector<switch_point_type> &points, bool judged) {
        kernel.snapshot_restore();
        lookups = booted_lookups;
        kernel.steps_clear();
        kernel.seed_set(0);
        kernel.schedule_replay(points, true);
        std::string schedule;
        if (judged) {
            schedule = schedule_text(options, points);
            line_write(output, {{"begin",
                                 {{"depth", at.depth},
                                  {"node", at.node},
                                  {"woken", woken},
                                  {"schedule", schedule},
                                  {"switches", points_words(points)}}}});
            woken = true; // any further judged run of this node is a woken one
        } else {
            line_write(output, {{"repeat", true}});
        }
        time_limit_set(kernel, options.time_limit);
        run_result_type result = scenario.run(kernel);
        time_limit_clear();
        if (judged) {
            verdict_type verdict = scenario.judge(kernel, result, lookups);
            if (!verdict.passed()) {
                failure_type failure{verdict, at.depth, at.node, schedule, points_words(points)};
                line_write(output, {{"failure", failure_json(failure)}});
            }
        }
        return exhaustive_run_type{kernel.switches(), kernel.steps()};
    };
    exhaustive_result_type result = exhaustive_explore(walk, runner);
    json_type depths = json_type::array();
    for (const exhaustive_depth_type &depth : result.depths) {
        depths.push_back(depth_json(depth));
    }
    json_type end = {{"depths", depths}};
    if (!result.complete) {
        const exhaustive_depth_type &last = result.depths.back();
        end["cursor"] = {last.depth, last.next_node};
    }
    line_write(output, {{"end", end}});
    fflush(nullptr);
    _exit(0);
}

struct worker_type {
    size_t index = 0;
    assignment_type assignment;
    pid_t pid = -1;
    int pipe = -1;
    int capture = -1; // its standard error
    std::string pending;
    json_type begun;        // the last judged run it began
    bool repeating = false; // a shallower schedule's run again, since
    bool ended = false;
    // The judged runs it began, by depth: what a worker that a run ended
    // had run.
    std::map<u64, exhaustive_depth_type> begun_runs;
};

unsigned processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::string capture_read(int capture)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t count; (count = pread(capture, buffer, sizeof buffer, offset)) > 0;
         offset += count) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

// The verdict on a run that ended its worker, from what it said last.
verdict_type death_verdict(int status, const std::string &said)
{
    std::string last = said;
    size_t report = said.rfind("hosted kernel: ");
    if (report != std::string::npos) {
        last = said.substr(report);
    }
    std::string first = last.substr(0, last.find('\n'));
    bool program = WIFEXITED(status) && WEXITSTATUS(status) == RUN_EXIT_FAULT &&
                   first.find("program fault") != std::string::npos;
    std::string how = WIFSIGNALED(status)
                          ? "the worker was ended by signal " + std::to_string(WTERMSIG(status))
                          : "the worker ended with status " + std::to_string(WEXITSTATUS(status));
    return {program ? verdict_kind_type::PROGRAM_FAULT : verdict_kind_type::KERNEL_FAULT,
            first.empty() ? how : first, how + (last.empty() ? "" : ":\n" + last)};
}

class explorer_type
{
  public:
    explorer_type(const options_type &options, summary_type &summary)
        : options(options), summary(summary)
    {
    }

    bool run(const std::vector<assignment_type> &assignments)
    {
        auto start = std::chrono::steady_clock::now();
        workers.resize(assignments.size());
        for (size_t index = 0; index < workers.size(); index++) {
            workers[index].index = index;
            workers[index].assignment = assignments[index];
            workers[index].capture = memfd_create("orvex-run worker", MFD_CLOEXEC);
            if (workers[index].capture < 0 || !spawn(workers[index])) {
                perror("orvex-run: explore: a worker could not be started");
                return false;
            }
        }
        bool progress = isatty(STDERR_FILENO);
        while (std::any_of(workers.begin(), workers.end(),
                           [](const worker_type &worker) { return worker.pipe >= 0; })) {
            std::vector<pollfd> watched;
            for (worker_type &worker : workers) {
                if (worker.pipe >= 0) {
                    watched.push_back({worker.pipe, POLLIN, 0});
                }
            }
            if (poll(watched.data(), watched.size(), 200) < 0 && errno != EINTR) {
                perror("orvex-run: explore");
                return false;
            }
            for (worker_type &worker : workers) {
                for (const pollfd &entry : watched) {
                    if (entry.fd == worker.pipe && entry.revents != 0 && !take(worker)) {
                        return false;
                    }
                }
            }
            if (progress) {
                double spent =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                fprintf(stderr, "\r\033[Kexplore: %llu schedules, %llu failed, %.0f schedules/s",
                        static_cast<unsigned long long>(begun),
                        static_cast<unsigned long long>(failures),
                        spent > 0 ? static_cast<double>(begun) / spent : 0.0);
            }
        }
        if (progress) {
            fprintf(stderr, "\r\033[K");
        }
        return boot_problem.empty();
    }

    std::string boot_problem;

  private:
    const options_type &options;
    summary_type &summary;
    std::vector<worker_type> workers;
    u64 begun = 0;
    u64 failures = 0;

    bool spawn(worker_type &worker)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0 || ftruncate(worker.capture, 0) != 0) {
            return false;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            close(ends[0]);
            int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0 ||
                dup2(worker.capture, STDERR_FILENO) < 0 || lseek(STDERR_FILENO, 0, SEEK_SET) < 0) {
                _exit(RUN_EXIT_FAULT);
            }
            worker_main(options, worker.assignment, ends[1]);
        }
        close(ends[1]);
        worker.pid = pid;
        worker.pipe = ends[0];
        worker.pending.clear();
        worker.begun = nullptr;
        worker.repeating = false;
        worker.ended = false;
        worker.begun_runs.clear();
        return true;
    }

    void line_take(worker_type &worker, const json_type &line)
    {
        if (line.contains("repeat")) {
            worker.repeating = true;
        } else if (line.contains("begin")) {
            worker.repeating = false;
            worker.begun = line.at("begin");
            begun++;
            exhaustive_depth_type &runs = worker.begun_runs[worker.begun.at("depth")];
            runs.depth = worker.begun.at("depth");
            runs.schedules++;
            runs.woken += worker.begun.at("woken").get<bool>() ? 1 : 0;
            runs.complete = true;
        } else if (line.contains("failure")) {
            failure_type failure;
            if (failure_read(line.at("failure"), &failure)) {
                summary.failure_add(failure);
                failures++;
            }
        } else if (line.contains("boot")) {
            boot_problem = line.at("boot");
            worker.ended = true;
        } else if (line.contains("end")) {
            const json_type &end = line.at("end");
            for (const json_type &depth : end.at("depths")) {
                summary.depth_add(depth_read(depth));
            }
            if (end.contains("cursor")) {
                summary.cursors[worker.index] = {end.at("cursor").at(0), end.at("cursor").at(1)};
            }
            worker.ended = true;
        }
    }

    bool take(worker_type &worker)
    {
        char buffer[65536];
        ssize_t count = read(worker.pipe, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            return true;
        }
        if (count > 0) {
            worker.pending.append(buffer, static_cast<size_t>(count));
            for (size_t newline; (newline = worker.pending.find('\n')) != std::string::npos;) {
                line_take(worker, json_type::parse(worker.pending.substr(0, newline)));
                worker.pending.erase(0, newline + 1);
            }
            return true;
        }
        close(worker.pipe);
        worker.pipe = -1;
        int status = 0;
        waitpid(worker.pid, &status, 0);
        if (worker.ended) {
            return true;
        }
        // A run that ends its worker leaves no steps to find the schedules
        // that add switches to it: what follows it is not complete.
        summary.cut_by_fault = true;
        if (worker.repeating || worker.begun.is_null()) {
            // Judged before, at its own depth; the walk cannot pass it.
            for (const auto &[depth, runs] : worker.begun_runs) {
                summary.depth_add(runs);
            }
            summary.cursors[worker.index] = worker.assignment.from;
            return true;
        }
        // The judged run under way ended the worker: it failed, and the
        // walk goes on after its node, which is this worker's.
        const json_type &begun_run = worker.begun;
        failure_type failure{death_verdict(status, capture_read(worker.capture)),
                             begun_run.at("depth"), begun_run.at("node"), begun_run.at("schedule"),
                             begun_run.at("switches")};
        summary.failure_add(failure);
        failures++;
        worker.assignment.from = {failure.depth, failure.node + 1};
        for (const auto &[depth, runs] : worker.begun_runs) {
            summary.depth_add(runs);
            worker.assignment.schedules_most -=
                std::min(worker.assignment.schedules_most, runs.schedules);
        }
        if (worker.assignment.schedules_most == 0 && options.explore.schedules_most != 0) {
            summary.cursors[worker.index] = worker.assignment.from;
            return true;
        }
        return spawn(worker);
    }
};

std::string schedule_path_write(const std::string &text)
{
    const char *directory = getenv("TMPDIR");
    std::string pattern =
        std::string(directory != nullptr && *directory != 0 ? directory : "/tmp") +
        "/orvex-run-schedule-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back(0);
    int descriptor = mkstemp(path.data());
    if (descriptor < 0) {
        return "";
    }
    close(descriptor);
    return text_write(path.data(), text, "a failing schedule") ? std::string(path.data()) : "";
}

std::string report_text(const summary_type &summary, const std::string &program)
{
    std::ostringstream text;
    text << "exhaustive: every schedule with at most " << summary.bound << " forced switch"
         << (summary.bound == 1 ? "" : "es") << (summary.reduce ? ", reduced" : ", no reduction")
         << "\n";
    for (const exhaustive_depth_type &depth : summary.depths) {
        text << "  " << depth.depth << " switch" << (depth.depth == 1 ? ": " : "es: ")
             << depth.schedules << " schedule" << (depth.schedules == 1 ? "" : "s");
        if (summary.reduce && depth.left_out > 0) {
            u64 unreduced =
                depth.schedules - std::min(depth.woken, depth.schedules) + depth.left_out;
            text << " (left out by the reduction: " << depth.left_out
                 << ", of them woken: " << depth.woken << "; reduction factor at least "
                 << std::fixed << std::setprecision(2)
                 << static_cast<double>(unreduced) / static_cast<double>(depth.schedules) << ")";
            text.unsetf(std::ios::fixed);
        }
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
    for (const failure_type &group : summary.groups) {
        std::string path = schedule_path_write(group.schedule);
        text << "\ngroup " << ++number << ": " << verdict_kind_name(group.verdict.kind) << ", "
             << group.count << (group.count == 1 ? " schedule" : " schedules") << ": "
             << group.verdict.signature << "\n  the one of fewest switches (" << group.depth
             << "), replayed alone:\n    " << program << " --schedule "
             << (path.empty() ? "(the schedule could not be written)" : path) << "\n";
        std::istringstream words(group.words);
        for (std::string line; std::getline(words, line);) {
            text << "    " << line << "\n";
        }
        std::istringstream detail(group.verdict.detail);
        for (std::string line; std::getline(detail, line);) {
            text << "  " << line << "\n";
        }
    }
    if (summary.cut_by_fault) {
        text << "\nnot complete: a run ended its worker, and the schedules that add switches "
                "to it (or that it would have woken) were not run\n";
    }
    return text.str();
}

int results_write(const summary_type &summary, const options_type &options)
{
    fputs(report_text(summary, options.program).c_str(), stdout);
    fflush(stdout);
    if (!options.explore.json.empty() &&
        !text_write(options.explore.json, summary_json(summary).dump(2) + "\n", "the JSON")) {
        return RUN_EXIT_USAGE;
    }
    if (summary.failures() > 0) {
        return 1;
    }
    return summary.complete() ? 0 : RUN_EXIT_LIMIT;
}

std::vector<std::string> command_of(const options_type &options)
{
    std::vector<std::string> command = {options.mode};
    command.insert(command.end(), options.words.begin(), options.words.end());
    return command;
}

} // namespace

int exhaustive_explore_run(const options_type &options)
{
    summary_type summary;
    summary.bound = options.explore.preemptions;
    summary.reduce = options.explore.reduce;
    summary.shard_index = options.explore.shard_index;
    summary.shard_count = options.explore.shard_count;
    summary.command = command_of(options);
    u64 jobs = options.explore.jobs != 0 ? options.explore.jobs : processors();
    std::vector<cursor_type> from(jobs);
    if (!options.explore.state.empty()) {
        bool found = false;
        std::string text = text_read(options.explore.state, &found);
        if (found) {
            summary_type kept;
            std::string error;
            if (!summary_read(text, &kept, &error)) {
                fprintf(stderr, "orvex-run: %s: %s\n", options.explore.state.c_str(),
                        error.c_str());
                return RUN_EXIT_USAGE;
            }
            if (kept.bound != summary.bound || kept.reduce != summary.reduce ||
                kept.shard_index != summary.shard_index ||
                kept.shard_count != summary.shard_count || kept.command != summary.command) {
                fprintf(stderr,
                        "orvex-run: %s is the state of another exploration (other programs, "
                        "switches, reduction or shard)\n",
                        options.explore.state.c_str());
                return RUN_EXIT_USAGE;
            }
            if (kept.cursors.empty()) {
                printf("explore: %s says the exploration is done\n", options.explore.state.c_str());
                return results_write(kept, options);
            }
            if (options.explore.jobs != 0 && options.explore.jobs != kept.jobs) {
                fprintf(stderr, "orvex-run: %s was cut with --jobs %llu; resume it so\n",
                        options.explore.state.c_str(), static_cast<unsigned long long>(kept.jobs));
                return RUN_EXIT_USAGE;
            }
            jobs = kept.jobs;
            from = kept.cursors;
            summary.depths = kept.depths;
            summary.groups = kept.groups;
            summary.cut_by_fault = kept.cut_by_fault;
        }
    }
    summary.jobs = jobs;
    // Each worker's cursor as it ends: past the last depth unless it was cut.
    summary.cursors.assign(jobs, {summary.bound + 1, 0});
    std::vector<assignment_type> assignments;
    auto start = std::chrono::steady_clock::now();
    for (u64 worker = 0; worker < jobs; worker++) {
        assignment_type assignment;
        assignment.shards = summary.shard_count * jobs;
        assignment.shard = summary.shard_index + summary.shard_count * worker;
        assignment.from = from[worker];
        if (options.explore.schedules_most != 0) {
            assignment.schedules_most = (options.explore.schedules_most + jobs - 1) / jobs;
        }
        if (options.explore.seconds_most != 0) {
            assignment.timed = true;
            assignment.deadline = start + std::chrono::seconds(options.explore.seconds_most);
        }
        assignments.push_back(assignment);
    }
    explorer_type explorer(options, summary);
    if (!explorer.run(assignments)) {
        if (!explorer.boot_problem.empty()) {
            fprintf(stderr, "orvex-run: explore: the system did not come up: %s\n",
                    explorer.boot_problem.c_str());
            return 1;
        }
        return RUN_EXIT_FAULT;
    }
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A depth is complete once every worker is past it.
    for (exhaustive_depth_type &depth : summary.depths) {
        depth.complete =
            std::all_of(summary.cursors.begin(), summary.cursors.end(),
                        [&](const cursor_type &cursor) { return cursor.depth > depth.depth; });
    }
    if (std::all_of(summary.cursors.begin(), summary.cursors.end(),
                    [&](const cursor_type &cursor) { return cursor.depth > summary.bound; })) {
        summary.cursors.clear();
    }
    std::sort(summary.groups.begin(), summary.groups.end(),
              [](const failure_type &a, const failure_type &b) {
                  return std::tie(a.depth, a.node) < std::tie(b.depth, b.node);
              });
    printf("explore: %llu schedules in %.2f s on %llu %s: %.0f schedules/s\n",
           static_cast<unsigned long long>(summary.schedules()), summary.seconds,
           static_cast<unsigned long long>(jobs), jobs == 1 ? "worker" : "workers",
           summary.seconds > 0 ? static_cast<double>(summary.schedules()) / summary.seconds : 0.0);
    if (summary.shard_count > 1) {
        printf("shard %llu of %llu\n", static_cast<unsigned long long>(summary.shard_index + 1),
               static_cast<unsigned long long>(summary.shard_count));
    }
    if (!options.explore.state.empty() &&
        !text_write(options.explore.state, summary_json(summary).dump(2) + "\n",
                    "the exploration's state")) {
        return RUN_EXIT_USAGE;
    }
    return results_write(summary, options);
}

bool exhaustive_merge_wanted(const options_type &options)
{
    if (options.words.empty()) {
        return false;
    }
    bool found = false;
    std::string text = text_read(options.words.front(), &found);
    json_type json = json_type::parse(text, nullptr, false);
    return found && json.is_object() && json.contains("exhaustive");
}

int exhaustive_merge(const options_type &options)
{
    summary_type merged;
    std::vector<bool> seen;
    for (size_t index = 0; index < options.words.size(); index++) {
        const std::string &path = options.words[index];
        bool found = false;
        std::string text = text_read(path, &found);
        summary_type shard;
        std::string error = found ? "" : strerror(errno);
        if (!found || !summary_read(text, &shard, &error)) {
            fprintf(stderr, "orvex-run: merge: %s: %s\n", path.c_str(), error.c_str());
            return RUN_EXIT_USAGE;
        }
        if (index == 0) {
            merged.bound = shard.bound;
            merged.reduce = shard.reduce;
            merged.command = shard.command;
            merged.shard_count = shard.shard_count;
            seen.assign(shard.shard_count, false);
        } else if (shard.bound != merged.bound || shard.reduce != merged.reduce ||
                   shard.command != merged.command || shard.shard_count != merged.shard_count) {
            fprintf(stderr,
                    "orvex-run: merge: %s: a shard of another exploration than %s (other "
                    "programs, switches, reduction or shard count)\n",
                    path.c_str(), options.words[0].c_str());
            return RUN_EXIT_USAGE;
        }
        if (shard.shard_index >= seen.size() || seen[shard.shard_index]) {
            fprintf(stderr, "orvex-run: merge: %s: shard %llu again\n", path.c_str(),
                    static_cast<unsigned long long>(shard.shard_index + 1));
            return RUN_EXIT_USAGE;
        }
        seen[shard.shard_index] = true;
        for (const exhaustive_depth_type &depth : shard.depths) {
            merged.depth_add(depth);
        }
        for (const failure_type &group : shard.groups) {
            merged.failure_add(group);
        }
        merged.cut_by_fault = merged.cut_by_fault || shard.cut_by_fault;
        if (!shard.cursors.empty()) {
            merged.cursors.push_back({0, 0}); // a shard cut: the whole is not complete
        }
    }
    if (std::count(seen.begin(), seen.end(), false) > 0) {
        fprintf(stderr, "orvex-run: merge: shards missing: %lld of %llu\n",
                static_cast<long long>(std::count(seen.begin(), seen.end(), false)),
                static_cast<unsigned long long>(merged.shard_count));
        return RUN_EXIT_USAGE;
    }
    merged.shard_count = 1;
    printf("merge: %zu shards\n", options.words.size());
    return results_write(merged, options);
}

} // namespace hosted
