// explore's options, each read from its words, and checked together with
// the rest of the command line.
#include "explore_options.h"

#include "fault_options.h"

#include <cstdint>
#include <optional>

namespace hosted
{

namespace
{

// The options of --exhaustive, which each say so.
bool exhaustive_option_read(const std::string &word, option_reader_type &reader,
                            explore_options_type *explore)
{
    // `reduce` can only go from true to false here, so the order of the two words does not matter:
    // --no-reduction followed by --exhaustive still leaves it off.
    if (word == "--exhaustive" || word == "--no-reduction") {
        explore->exhaustive = true;
        explore->reduce = explore->reduce && word == "--exhaustive";
        return true;
    }
    // The remaining words concern the exhaustive walk alone, so using one of them turns it on.
    explore->exhaustive = true;
    if (word == "--preemptions") {
        if (!reader.number(&explore->preemptions)) {
            return false;
        }
        // Checked after the number is stored; 16 is accepted and 17 ends in a usage error.
        if (explore->preemptions > 16) {
            usage_error("--preemptions takes 0 to 16 forced switches");
            return false;
        }
        return true;
    }
    if (word == "--state") {
        return reader.path(&explore->state);
    }
    if (word == "--max-schedules") {
        return reader.number(&explore->schedules_most);
    }
    // Reached by --max-time, the one word left. A name added to the list in explore_option without
    // a branch of its own would also end up here and be read as seconds.
    return reader.number(&explore->seconds_most);
}

// `--sweep` or `--sweep@PROCESS,...`.
bool sweep_option_read(const std::string &word, explore_options_type *explore)
{
    std::string error;
    // A second --sweep is refused rather than added to the first, whichever of them names
    // processes.
    if (explore->sweep) {
        usage_error(word + ": --sweep is given once; it names several processes as "
                           "--sweep@1,3");
        return false;
    }
    explore->sweep = true;
    // From "--sweep@1,3" the list parser gets "1,3". A plain --sweep skips the parser and leaves
    // both process lists as they were.
    if (word != "--sweep" &&
        !process_list_parse(word.substr(std::string("--sweep@").size()), &explore->sweep_processes,
                            &explore->sweep_names, &error)) {
        usage_error(word + ": " + error +
                    "; --sweep@PROCESS[,PROCESS...] names processes by id or by name");
        return false;
    }
    return true;
}

// `--spell-sweep MS` or `--spell-sweep MS@PROCESS,...`.
bool spell_sweep_option_read(option_reader_type &reader, explore_options_type *explore)
{
    const char *text = reader.next("MS[@PROCESS,...]");
    if (text == nullptr) {
        return false;
    }
    if (explore->spell_sweep != 0) {
        usage_error("--spell-sweep is given once; it names several processes as "
                    "--spell-sweep MS@1,3");
        return false;
    }
    std::string spell = text;
    size_t at = spell.find('@');
    // "50@1,3" splits into 50 and "1,3". Without an @ the position is npos, and substr then takes
    // the whole word as the number.
    std::optional<u64> lasting = number_parse(spell.substr(0, at));
    // Zero is refused because a `spell_sweep` of 0 is how the rest of the code tells that the
    // option was not given.
    if (!lasting || *lasting == 0) {
        usage_error("--spell-sweep takes MS[@PROCESS,...], a spell of at least 1 virtual "
                    "millisecond, not \"" +
                    spell + "\"");
        return false;
    }
    std::string error;
    if (at != std::string::npos &&
        !process_list_parse(spell.substr(at + 1), &explore->spell_processes, &explore->spell_names,
                            &error)) {
        usage_error("--spell-sweep " + spell + ": " + error);
        return false;
    }
    // Stored last, so a bad process list leaves the sweep off.
    explore->spell_sweep = *lasting;
    return true;
}

// Reads the value of one word that explore_option has already recognised. False therefore means a
// missing or bad value, not an unknown option.
bool explore_option_read(const std::string &word, option_reader_type &reader,
                         explore_options_type *explore)
{
    if (word == "--runs") {
        // Tells a count that was asked for from the default one: a sweep runs one seed per case
        // unless this or `seeds_given` is set.
        explore->runs_given = true;
        return reader.number(&explore->count);
    }
    if (word == "--seeds") {
        const char *text = reader.next("A..B");
        u64 last = 0;
        if (text == nullptr) {
            return false;
        }
        // The order of the tests matters: the subtraction is reached only when A <= B and so
        // cannot wrap. The full 64-bit range is refused because its count, one more than the
        // largest number, would become 0.
        if (!option_pair_parse(text, "..", &explore->first, &last) || last < explore->first ||
            last - explore->first == UINT64_MAX) {
            usage_error(std::string("--seeds takes A..B, two seeds with A <= B, not \"") + text +
                        "\"");
            return false;
        }
        explore->seeds_given = true;
        // Both ends are included: 5..9 gives first 5 and a count of 5.
        explore->count = last - explore->first + 1;
        return true;
    }
    if (word == "--jobs") {
        // Read as 64 bits and narrowed only after the range check, so a huge number is refused
        // instead of cut down to a small one.
        u64 jobs = 0;
        if (!reader.number(&jobs)) {
            return false;
        }
        // Zero cannot be asked for, since explore_run takes 0 as no choice and uses one worker per
        // processor.
        if (jobs == 0 || jobs > 4096) {
            usage_error("--jobs takes 1 to 4096 worker processes");
            return false;
        }
        explore->jobs = static_cast<unsigned>(jobs);
        return true;
    }
    if (word == "--shard") {
        const char *text = reader.next("K/N");
        if (text == nullptr) {
            return false;
        }
        u64 index = 0;
        // K runs from 1 to N, and the two tests on it also rule out N = 0.
        if (!option_pair_parse(text, "/", &index, &explore->shard_count) || index == 0 ||
            index > explore->shard_count) {
            usage_error(std::string("--shard takes K/N with 1 <= K <= N, not \"") + text + "\"");
            return false;
        }
        // Kept from 0: "2/4" becomes index 1 with a count of 4.
        explore->shard_index = index - 1;
        return true;
    }
    if (word == "--json") {
        return reader.path(&explore->json);
    }
    if (word == "--schedules") {
        return reader.path(&explore->schedules);
    }
    if (word == "--no-shrink") {
        explore->shrink = false;
        return true;
    }
    if (word == "--junit") {
        return reader.path(&explore->junit);
    }
    // A prefix test, since the processes are part of the word itself. "--spell-sweep" does not
    // begin this way and goes on to its own branch.
    if (word.rfind("--sweep", 0) == 0) {
        return sweep_option_read(word, explore);
    }
    if (word == "--spell-sweep") {
        return spell_sweep_option_read(reader, explore);
    }
    return exhaustive_option_read(word, reader, explore);
}

} // namespace

// The options of an exploration.
option_taken_type explore_option(const std::string &word, option_reader_type &reader,
                                 explore_options_type *explore)
{
    for (const char *name :
         {"--runs", "--seeds", "--jobs", "--shard", "--json", "--junit", "--schedules",
          "--no-shrink", "--sweep", "--spell-sweep", "--exhaustive", "--preemptions",
          "--no-reduction", "--state", "--max-schedules", "--max-time"}) {
        // Names match whole, except that --sweep may be followed by @ and a list. A word such as
        // "--sweeps" is thus not taken, and the looser prefix test in explore_option_read does not
        // see it.
        if (word == name || (std::string(name) == "--sweep" && word.rfind("--sweep@", 0) == 0)) {
            return option_taken(explore_option_read(word, reader, explore));
        }
    }
    // No value has been read from the reader at this point, so the word can still be offered to
    // others.
    return option_taken_type::NOT_MINE;
}

// What explore cannot do, and what only explore can.
bool explore_options_fit(const options_type &options, const std::vector<std::string> &explore_words)
{
    if (!options.explore.on) {
        for (const std::string &word : explore_words) {
            // Outside explore its options are refused, but merge may have the three that name
            // output files.
            if (options.mode != "merge" ||
                (word != "--json" && word != "--junit" && word != "--schedules")) {
                usage_error(word + " is an option of explore");
                return false;
            }
        }
        return true;
    }
    if (options.kernel.trace_print || options.trace_summary || !options.timeline.empty()) {
        usage_error("explore does not trace; replay one seed with --seed N to trace it");
        return false;
    }
    // --seeds sets both the first seed and the count. Beside --runs, the count would depend on
    // which came last on the command line.
    if (options.explore.seeds_given && (options.explore.runs_given || options.seeded)) {
        usage_error("--seeds names the seeds; it takes neither --runs nor --seed");
        return false;
    }
    // The exhaustive walk sets its own seed for each run, so options that choose seeds have
    // nothing to act on.
    if (options.explore.exhaustive && (options.explore.seeds_given || options.explore.runs_given ||
                                       options.seeded || !options.explore.junit.empty())) {
        usage_error("--exhaustive runs schedules with no seed; it takes no --runs, --seeds, "
                    "--seed or --junit");
        return false;
    }
    if (options.explore.exhaustive && (options.explore.sweep || options.explore.spell_sweep)) {
        usage_error("--sweep and --spell-sweep run seeds; they take no --exhaustive");
        return false;
    }
    // Has to come before the next test, where count - 1 would wrap for a count of 0.
    if (options.explore.count == 0) {
        usage_error("--runs takes at least 1");
        return false;
    }
    // The sum is the last seed, and a wrapped sum is smaller than the first. Starting two below
    // 2^64, a count of 2 still fits, while a count of 3 wraps to 0 and is refused.
    if (options.explore.first + (options.explore.count - 1) < options.explore.first) {
        usage_error("the seeds run past the largest 64-bit seed");
        return false;
    }
    if (options.mode != "fs" && options.mode != "image") {
        usage_error("explore runs fs or image, not \"" + options.mode + "\"");
        return false;
    }
    return true;
}

} // namespace hosted
