// The runner's side of schedules: its options, the replay and the file of a
// single run, and `--shrink`, which runs the program given again and again,
// each candidate in a process of its own started as the user started this one.
#include "schedule.h"
#include "schedule_shrink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hosted
{

// When an option is taken, `*index` is left on its value, so the caller's loop steps past both. A
// path given twice keeps the last one, while fault rules add up in the order given.
int schedule_option_parse(int count, char **argument, int *index, schedule_options_type *options)
{
    std::string word = argument[*index];
    // Points at the string the option fills; null means the word is a fault option or none of
    // these.
    std::string *path = word == "--schedule"       ? &options->replay
                        : word == "--schedule-out" ? &options->out
                        : word == "--shrink"       ? &options->shrink
                                                   : nullptr;
    bool rule = word == "--fault" || word == "--memory-spell";
    if (path == nullptr && !rule) {
        return 0;
    }
    auto refuse = [&](const std::string &problem) {
        fprintf(stderr, "orvex-run: %s %s\nTry 'orvex-run --help'.\n", word.c_str(),
                problem.c_str());
        return -1;
    };
    // An empty value is refused like a missing one, because the later steps read an empty path as
    // the option not given. The count is tested first, so the argument after it is looked at only
    // when there is one.
    if (*index + 1 == count || argument[*index + 1][0] == '\0') {
        return refuse(rule ? "needs a RULE" : "needs a FILE");
    }
    std::string value = argument[++*index];
    if (!rule) {
        *path = value;
        return 1;
    }
    fault_type fault;
    std::string error;
    // Both options end as a fault_type in one list, so nothing after this needs to know which of
    // them gave the rule.
    bool parsed = word == "--fault" ? fault_parse(value, &fault, &error)
                                    : memory_spell_parse(value, &fault, &error);
    if (!parsed) {
        return refuse(error);
    }
    options->faults.push_back(fault);
    return 1;
}

// The steps depend on their order: the replayed file is applied first and turns exploration on,
// which is what lets --schedule-out and --shrink pass their checks with --schedule alone.
// `options->run` is filled last, from the settings then in force.
bool schedule_options_check(schedule_options_type *options, kernel_options_type *kernel,
                            std::vector<std::string> *words)
{
    auto refuse = [](const std::string &problem) {
        fprintf(stderr, "orvex-run: %s\nTry 'orvex-run --help'.\n", problem.c_str());
        return false;
    };
    if (!options->replay.empty()) {
        // Has to come before schedule_options_apply, which sets `explore` itself; here it can
        // still tell that a seed was asked for on the command line.
        if (kernel->explore || !options->faults.empty()) {
            return refuse("--schedule takes the seed and the faults from its file; --seed, "
                          "--fault and --memory-spell cannot go with it");
        }
        std::string error;
        if (!schedule_file_read(options->replay, &options->file, &error)) {
            return refuse("--schedule " + error);
        }
        schedule_options_apply(options->file, kernel);
        // A command on the command line wins over the one in the file.
        if (words->empty()) {
            *words = options->file.command;
        }
    }
    if (!options->out.empty() && !kernel->explore) {
        return refuse("--schedule-out needs a seeded run (--seed N or --schedule FILE)");
    }
    if (!options->shrink.empty() && (!kernel->explore || !options->out.empty())) {
        return refuse("--shrink needs a seeded run (--seed N or --schedule FILE) and writes its "
                      "own file, without --schedule-out");
    }
    schedule_options_take(*kernel, &options->run);
    // The two sources never mix, as a replay with faults of its own was refused above.
    options->run.faults = options->replay.empty() ? options->faults : options->file.faults;
    // With no command given, nor any in the file, the run is recorded as "fs", so the file written
    // always names a command.
    options->run.command = words->empty() ? std::vector<std::string>{"fs"} : *words;
    return true;
}

// Reads `options.run`, so schedule_options_check must have filled it first; that holds the right
// rules for a replay and for a seeded run alike.
void schedule_faults_add(kernel_type &kernel, const schedule_options_type &options)
{
    for (const fault_type &fault : options.run.faults) {
        kernel.fault_add(fault);
    }
}

bool schedule_run_begin(kernel_type &kernel, const schedule_options_type &options)
{
    if (options.replay.empty()) {
        return true;
    }
    if (!kernel.schedule_replay(options.file.points, options.file.listed_only)) {
        fprintf(stderr, "orvex-run: the schedule %s is not replayed: the kernel does not explore\n",
                options.replay.c_str());
        return false;
    }
    // Both texts take the same two arguments, the path and the count of switches.
    printf(options.file.fixed ? "schedule %s: %s replayed, no seed: no other switch, and a wait "
                                "hands over to the first thread ready\n"
                              : "schedule %s: %s replayed, the seed's other choices as recorded\n",
           options.replay.c_str(), schedule_switches_text(options.file.points.size()).c_str());
    return true;
}

void schedule_run_end(const kernel_type &kernel, const schedule_options_type &options)
{
    if (!options.replay.empty()) {
        schedule_divergence_type divergence = kernel.schedule_divergence();
        // A call of 0 stands for no divergence.
        if (divergence.call != 0) {
            // Puts the run's own output ahead of the message when both streams go to the same
            // place.
            fflush(stdout);
            std::string after =
                options.file.listed_only ? "the point was passed over"
                : options.file.fixed
                    ? "it went on with no forced switch from there"
                    : "it went on under seed " + std::to_string(options.file.seed) + " from there";
            fprintf(stderr, "orvex-run: the run left the schedule %s at call %llu: %s; %s\n",
                    options.replay.c_str(), static_cast<unsigned long long>(divergence.call),
                    divergence.reason.c_str(), after.c_str());
        }
    }
    if (options.out.empty()) {
        return;
    }
    // Seed, rules, faults and command come from the options, but the points are the switches the
    // kernel really took. After a divergence these can differ from the ones replayed.
    schedule_file_type file = options.run;
    file.points = kernel.switches();
    std::string error;
    // A failed write is only reported: nothing is returned, so the caller does not learn of it.
    if (!schedule_file_write(options.out, file, &error)) {
        fprintf(stderr, "orvex-run: %s\n", error.c_str());
    }
}

namespace
{

// A run of this program with the arguments given but for its seed and
// schedule options, which `extra` replaces; its output left out when `quiet`.
// Its exit status, or 128 and the signal that ended it.
int candidate_run(int count, char **argument, const std::vector<std::string> &extra, bool quiet)
{
    std::vector<std::string> words = {argument[0]};
    // The new options go in front, ahead of the command and of any "--". With --schedule F as
    // `extra`, "orvex-run --seed 7 image a.so" becomes "orvex-run --schedule F image a.so".
    words.insert(words.end(), extra.begin(), extra.end());
    bool options_end = false;
    for (int index = 1; index < count; index++) {
        std::string word = argument[index];
        // From "--" on, words are passed through even when they look like one of the options
        // below.
        options_end = options_end || word == "--";
        if (!options_end && (word == "--seed" || word == "--schedule" || word == "--schedule-out" ||
                             word == "--shrink" || word == "--fault" || word == "--memory-spell")) {
            index++;
            continue;
        }
        words.push_back(word);
    }
    // These point into the strings of `words`, which must not change from here to execv. The
    // closing null is what execv finds the end of the list by.
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    // Text printed so far, such as the line announcing the replay, has to come out before the
    // child's own output.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // Starts the very program now running, however argv[0] was spelt or looked up.
        execv("/proc/self/exe", pointers.data());
        // Reached only when execv failed. _exit leaves the exit handlers and stdio buffers copied
        // from the parent alone.
        _exit(127);
    }
    int status = 0;
    // The failed fork is tested first, as waitpid with -1 would wait for any child.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 127;
    }
    // A child ended by signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file in the temporary directory for the candidates' schedules, gone
// with it.
class temporary_type
{
  public:
    // mkstemp creates the file, empty, and puts its name in place of the X's. Only the name is
    // needed, as the candidates open it themselves, so the descriptor is closed at once. `path`
    // stays empty on failure, which schedule_shrink_main checks.
    temporary_type()
    {
        const char *directory = getenv("TMPDIR");
        std::string pattern = std::string(directory != nullptr && *directory ? directory : "/tmp") +
                              "/orvex-run-schedule-XXXXXX";
        int descriptor = mkstemp(pattern.data());
        if (descriptor >= 0) {
            close(descriptor);
            path = pattern;
        }
    }
    ~temporary_type()
    {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
    // A copy would remove the same file a second time, or while the other still uses it.
    temporary_type(const temporary_type &) = delete;
    temporary_type &operator=(const temporary_type &) = delete;

    std::string path;
};

} // namespace

// Runs the given command once to learn its failing status and its switches, lets schedule_shrink
// try shorter lists through `fails`, then writes the result and replays it in full view. When a
// step after the first run fails, the first run's status is returned, so the failure is still seen
// by whoever started this.
int schedule_shrink_main(int count, char **argument, const schedule_options_type &options)
{
    if (options.shrink.empty()) {
        return -1;
    }
    // `given` holds the schedule a candidate replays and `taken` the one it writes through
    // --schedule-out.
    temporary_type given;
    temporary_type taken;
    if (given.path.empty() || taken.path.empty()) {
        fprintf(stderr, "orvex-run: --shrink: no temporary file: %s\n", strerror(errno));
        return 1;
    }
    // The run as given, its faults in words again.
    std::vector<std::string> first = {"--schedule", options.replay};
    // A replayed file brings its faults with it, and --fault is refused beside --schedule, so the
    // rules are repeated only for a seeded run. candidate_run drops the original ones; a memory
    // spell comes back as a --fault too.
    if (options.replay.empty()) {
        first = {"--seed", std::to_string(options.run.seed)};
        for (const fault_type &fault : options.faults) {
            first.insert(first.end(), {"--fault", fault_text(fault)});
        }
    }
    first.insert(first.end(), {"--schedule-out", taken.path});
    int status = candidate_run(count, argument, first, true);
    schedule_file_type base;
    std::string error;
    if (status == 0) {
        printf("the run did not fail (status 0): nothing to shrink\n");
        return 0;
    }
    // The temporary file exists from the start, so a run that ended before writing its schedule
    // leaves it empty, and reading it fails for want of a seed line.
    if (!schedule_file_read(taken.path, &base, &error)) {
        fprintf(stderr, "orvex-run: --shrink: the failing run (status %d) left no schedule: %s\n",
                status, error.c_str());
        return status;
    }
    printf("the run fails (status %d) with %s; shrinking\n", status,
           schedule_switches_text(base.points.size()).c_str());
    fflush(stdout);
    // A candidate fails as the run did when it ends with the same status: a
    // limit reached in place of a deadlock is another failure.
    schedule_verdict_type fails = [&](const std::vector<switch_point_type> &points,
                                      std::vector<switch_point_type> *switches) {
        // Keeps the failing run's seed, rules, faults and command. Only the points change, and
        // listed_only keeps the seed from putting in switches of its own where one was left out.
        schedule_file_type candidate = base;
        candidate.points = points;
        candidate.listed_only = true;
        std::string problem;
        // The switches the candidate really took, as it may pass over some it was given; when they
        // cannot be read, the list it was given stands in for them.
        schedule_file_type after;
        bool failed =
            schedule_file_write(given.path, candidate, &problem) &&
            candidate_run(count, argument, {"--schedule", given.path, "--schedule-out", taken.path},
                          true) == status;
        *switches = schedule_file_read(taken.path, &after, &problem) ? after.points : points;
        return failed;
    };
    schedule_shrunk_type shrunk = schedule_shrink(base.points, fails);
    // Without a replay that fails there is nothing to shrink from, so no file is written.
    if (!shrunk.failing) {
        fprintf(stderr, "orvex-run: --shrink: the run's own schedule, replayed, did not fail\n");
        return status;
    }
    // Differs from the failing run's schedule in its points alone.
    schedule_file_type result = base;
    result.points = shrunk.points;
    if (!schedule_file_write(options.shrink, result, &error)) {
        fprintf(stderr, "orvex-run: %s\n", error.c_str());
        return status;
    }
    // With no switch left the run fails as it is, and there is no list to follow.
    printf("shrunk in %llu runs to %s, written to %s%s\n",
           static_cast<unsigned long long>(shrunk.runs),
           schedule_switches_text(result.points.size()).c_str(), options.shrink.c_str(),
           result.points.empty() ? ": it fails with none, the seed's other choices as they were "
                                   "(which thread a wait hands over to, a full mailbox, a "
                                   "reused id, an early clock)"
                                 : ":");
    for (const switch_point_type &point : result.points) {
        printf("  %s\n", schedule_point_words(point).c_str());
    }
    printf("its replay (orvex-run --schedule %s):\n\n", options.shrink.c_str());
    // Not quiet this time, and without --schedule-out: the user sees the shrunk run itself, and
    // its status becomes this program's.
    return candidate_run(count, argument, {"--schedule", options.shrink}, false);
}

} // namespace hosted
