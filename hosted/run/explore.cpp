// Exploring: the seeds dealt to worker processes, their records collected,
// the progress shown, and the report written.
#include "explore.h"

#include "worker_process.h"

#include "explore_merge.h"
#include "explore_shrink.h"
#include "explore_sweep.h"
#include "explore_worker.h"
#include "scenario.h"
#include "single_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>

namespace hosted
{

namespace
{

// Runs a range of seeds on several worker processes and turns what they send back into one report,
// or builds that report from shards already run. explore_run settles the range and the shard, then
// explorer_type deals positions to workers, decodes their records and replaces a worker that died.
// Failures gather in the one exploration_type that both share, filed under the first seed plus the
// position. Groups are sorted and shrunk only after the workers are done. explore_merge starts no
// workers and joins the same path at results_write.
u64 shard_size(u64 count, u64 shard, u64 shards)
{
    // Counts the positions shard, shard + shards, shard + 2 * shards and so on below `count`. With
    // 10 runs in 3 shards, shard 0 gets 9 / 3 + 1 = 4 and shard 1 gets 8 / 3 + 1 = 3. The
    // comparison comes first because the unsigned subtraction would wrap for a shard past the end.
    return shard >= count ? 0 : (count - 1 - shard) / shards + 1;
}

// A worker: the process that runs its share of the seeds, and a new one
// after a run that ended it.
struct worker_type {
    deal_type deal;
    worker_slot_type slot;
    u64 nth = 0; // its next run
};

class explorer_type
{
  public:
    explorer_type(const options_type &options, exploration_type &exploration, unsigned jobs)
        : options(options), exploration(exploration)
    {
        u64 size =
            shard_size(options.explore.count, exploration.shard_index, exploration.shard_count);
        all = size;
        // No more workers than runs, but at least one: 8 jobs for 3 runs become 3, and an empty
        // shard keeps one worker that spawn never starts.
        jobs = static_cast<unsigned>(std::max<u64>(1, std::min<u64>(jobs, size)));
        workers.resize(jobs);
        for (unsigned index = 0; index < jobs; index++) {
            workers[index].deal = {options.explore.count, exploration.shard_index,
                                   exploration.shard_count, index, jobs};
        }
    }

    bool run()
    {
        start = std::chrono::steady_clock::now();
        // Slots are pushed in the order of `workers`, so the index the watch callbacks get fits
        // both. The pointers stay good because `workers` is not resized after the constructor.
        std::vector<worker_slot_type *> slots;
        for (worker_type &worker : workers) {
            if (!spawn(worker)) {
                perror("orvex-run: explore: a worker could not be started");
                return false;
            }
            slots.push_back(&worker.slot);
        }
        worker_watch_type watch{
            [&](size_t index) { records_take(workers[index]); },
            [&](size_t index, int status) { return ended(workers[index], status); },
            [&] { return progress_text(); }};
        if (!worker_pool_watch(slots, watch)) {
            return false;
        }
        // Taken when the pool is done, so the shrinking that follows does not count in the rate
        // reported.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return true;
    }

    double elapsed() const
    {
        return seconds;
    }

    size_t jobs() const
    {
        return workers.size();
    }

  private:
    const options_type &options;
    exploration_type &exploration;
    std::vector<worker_type> workers;
    u64 all = 0;
    u64 done = 0;
    std::chrono::steady_clock::time_point start;
    double seconds = 0;

    bool spawn(worker_type &worker)
    {
        // Nothing left in this worker's deal counts as success, with no process started.
        if (worker.deal.position(worker.nth) >= worker.deal.count) {
            return true;
        }
        // The worker starts at `nth`, so one that replaces a dead worker goes on behind the run
        // that ended it.
        return worker_start(&worker.slot, [&](int output) {
            explore_worker_main(options, exploration, worker.deal, worker.nth, output);
        });
    }

    // A worker that ended before its last run: that run's verdict is how.
    bool ended(worker_type &worker, int status)
    {
        // `nth` moves on with each record taken, so it names the first run without a record, the
        // one the worker died in. Complete records still pending must be taken before this, or the
        // death is put down to the wrong seed.
        u64 position = worker.deal.position(worker.nth);
        // The deal was finished, so the end of the process is the expected one and no run is
        // blamed.
        if (position >= worker.deal.count) {
            return true;
        }
        verdict_type verdict = explore_death_judge(status, worker_said(worker.slot));
        exploration.failure_add(exploration.first + position, verdict);
        done++;
        // Stepping past the fatal run before spawning keeps the new worker from running into the
        // same death again.
        worker.nth++;
        return spawn(worker);
    }

    void records_take(worker_type &worker)
    {
        // A read from the pipe can stop in the middle of a record. Complete records are consumed
        // here and the remainder stays in `pending` until more bytes arrive.
        std::string &pending = worker.slot.pending;
        size_t at = 0;
        while (pending.size() - at >= sizeof(record_header_type)) {
            record_header_type header;
            // Copied out because a record can begin at any byte of the string, where a header
            // might not be aligned.
            std::memcpy(&header, pending.data() + at, sizeof header);
            // The two strings follow the header without terminators: a signature of 20 bytes and a
            // detail of 100 make a record of the header's size plus 120.
            size_t size = sizeof header + header.signature_size + header.detail_size;
            if (pending.size() - at < size) {
                break;
            }
            const char *strings = pending.data() + at + sizeof header;
            verdict_type verdict{static_cast<verdict_kind_type>(header.kind),
                                 std::string(strings, header.signature_size),
                                 std::string(strings + header.signature_size, header.detail_size)};
            if (!verdict.passed()) {
                exploration.failure_add(exploration.first + header.position, verdict);
            }
            // Passing runs send a record too; it moves the counters and is otherwise dropped.
            done++;
            worker.nth++;
            at += size;
        }
        // Erased once for all records taken, rather than moving the remaining bytes after each.
        pending.erase(0, at);
    }

    std::string progress_text() const
    {
        double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // With 200 of 1000 runs done in 4 s the rate is 50 runs/s and 800 / 50 = 16 s are left.
        // Both divisions are guarded for the time before the first run is done.
        double rate = spent > 0 ? static_cast<double>(done) / spent : 0;
        double left = rate > 0 ? static_cast<double>(all - done) / rate : 0;
        char text[160];
        snprintf(text, sizeof text,
                 "explore: %llu/%llu runs, %llu failed, %.0f runs/s, %.0f s left",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(all),
                 static_cast<unsigned long long>(exploration.failures()), rate, left);
        return text;
    }
};

unsigned processors()
{
    // Counts the processors this process may run on, which can be fewer than the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The report on standard output and the files asked for.
int results_write(const exploration_type &exploration, const std::string &json,
                  const std::string &junit)
{
    // The report goes out before the files, so it is seen even when a file cannot be written. Such
    // a write error also decides the exit code, ahead of failed runs.
    fputs(exploration_report(exploration).c_str(), stdout);
    fflush(stdout);
    if (!json.empty() && !worker_text_file_write(json, exploration_json(exploration), "the JSON")) {
        return RUN_EXIT_USAGE;
    }
    if (!junit.empty() &&
        !worker_text_file_write(junit, exploration_junit(exploration), "the JUnit XML")) {
        return RUN_EXIT_USAGE;
    }
    return exploration.failures() == 0 ? 0 : 1;
}

} // namespace

int explore_run(const options_type &given)
{
    // A copy, since a sweep rewrites the range and the shrinking below.
    options_type options = given;
    exploration_type exploration;
    if (options.explore.sweep || options.explore.spell_sweep != 0) {
        // One seed unless seeds were asked for: a sweep is many runs already.
        exploration.sweep_first = options.explore.first;
        exploration.sweep_seeds =
            options.explore.runs_given || options.explore.seeds_given ? options.explore.count : 1;
        if (int status = explore_sweep_prepare(options, &exploration)) {
            return status;
        }
        // In a sweep a number in the range stands for a case and a seed together, counted from 0:
        // 12 cases with 3 seeds make runs 0 to 35. The real first seed was saved in `sweep_first`
        // above, before this overwrites it.
        options.explore.first = 0;
        options.explore.count = exploration.cases.size() * exploration.sweep_seeds;
        options.explore.shrink = false;
    }
    exploration.first = options.explore.first;
    // The last seed is included. Subtracting first keeps the sum in range when the seeds end at
    // the largest 64-bit number.
    exploration.last = options.explore.first + (options.explore.count - 1);
    exploration.shard_index = options.explore.shard_index;
    exploration.shard_count = options.explore.shard_count;
    exploration.command = {options.program};
    exploration.command.insert(exploration.command.end(), options.replay.begin(),
                               options.replay.end());
    // The runs of this shard alone; `first` and `last` still span the whole exploration, which the
    // merge compares between shards.
    exploration.runs =
        shard_size(options.explore.count, exploration.shard_index, exploration.shard_count);
    explorer_type explorer(options, exploration,
                           options.explore.jobs != 0 ? options.explore.jobs : processors());
    if (!explorer.run()) {
        return RUN_EXIT_FAULT;
    }
    exploration.groups_sort();
    double seconds = explorer.elapsed();
    if (options.explore.shrink) {
        explore_groups_shrink(&exploration, options.explore.schedules);
    }
    printf("explore: %llu %s in %.2f s on %zu %s: %.0f runs/s\n",
           static_cast<unsigned long long>(exploration.runs),
           exploration.runs == 1 ? "run" : "runs", seconds, explorer.jobs(),
           explorer.jobs() == 1 ? "worker" : "workers",
           seconds > 0 ? static_cast<double>(exploration.runs) / seconds : 0.0);
    if (exploration.shard_count > 1) {
        printf("shard %llu of %llu\n", static_cast<unsigned long long>(exploration.shard_index + 1),
               static_cast<unsigned long long>(exploration.shard_count));
    }
    return results_write(exploration, options.explore.json, options.explore.junit);
}

// Reads each named file whole and keeps its path beside the text, so that errors can name the
// shard. The first file that cannot be opened ends the merge before anything is joined.
int explore_merge(const options_type &options)
{
    std::vector<std::pair<std::string, std::string>> shards;
    for (const std::string &path : options.words) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            fprintf(stderr, "orvex-run: merge: %s: %s\n", path.c_str(), strerror(errno));
            return RUN_EXIT_USAGE;
        }
        std::stringstream text;
        text << file.rdbuf();
        shards.emplace_back(path, text.str());
    }
    exploration_type merged;
    std::string error;
    if (!exploration_merge(shards, &merged, &error)) {
        fprintf(stderr, "orvex-run: merge: %s\n", error.c_str());
        return RUN_EXIT_USAGE;
    }
    printf("merge: %zu %s\n", shards.size(), shards.size() == 1 ? "shard" : "shards");
    return results_write(merged, options.explore.json, options.explore.junit);
}

} // namespace hosted
