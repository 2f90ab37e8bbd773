// The merge of shards. It is a function of the shards' JSON alone: groups
// join by verdict and signature, their seeds in order, and each keeps the
// detail of its smallest seed, so the whole comes out as an unsharded run
// gives it.
#include "explore_merge.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>

namespace hosted
{

namespace
{

// Rebuilds an exploration from the JSON of its shards. shard_read turns one text into an
// exploration_type, and the first shard then serves as the pattern the others must match in seeds,
// shard count, command and sweep. Failures are added again seed by seed, so groups form as they do
// in a live exploration. A set of shard indices finds repeated and missing shards. The merged
// result is complete only when exploration_merge returns true, since it is filled in along the
// way.
constexpr verdict_kind_type VERDICT_KINDS[] = {
    verdict_kind_type::CHECK_FAILED,  verdict_kind_type::WORK_FAILED,
    verdict_kind_type::LIMIT,         verdict_kind_type::DEADLOCK,
    verdict_kind_type::PROGRAM_FAULT, verdict_kind_type::KERNEL_FAULT};

std::optional<verdict_kind_type> verdict_kind_named(const std::string &name)
{
    // Searches by the name verdict_kind_name gives, so no second list of spellings is kept here. A
    // kind left out of the table makes shard_read refuse the group.
    for (verdict_kind_type kind : VERDICT_KINDS) {
        if (name == verdict_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// One shard's JSON read back; false with the reason in `error`.
bool shard_read(const std::string &text, exploration_type *shard, std::string *error)
{
    // The last argument turns exceptions off: bad syntax gives a discarded value, tested on the
    // next line.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *error = "not JSON of an exploration";
        return false;
    }
    // at() and the conversions throw on a missing key or a wrong type, and the handler below turns
    // that into an error text.
    try {
        if (!json.contains("shard")) {
            *error = "the results of a whole exploration, not of a shard (--shard K/N)";
            return false;
        }
        shard->first = json.at("seeds").at("first");
        shard->last = json.at("seeds").at("last");
        // Numbered from 1 in the file and from 0 in memory: shard 3 of 4 is read as index 2.
        shard->shard_index = json.at("shard").at("index").get<u64>() - 1;
        shard->shard_count = json.at("shard").at("count");
        shard->runs = json.at("runs");
        shard->command = json.at("command").get<std::vector<std::string>>();
        for (const nlohmann::json &group : json.at("groups")) {
            std::optional<verdict_kind_type> kind = verdict_kind_named(group.at("verdict"));
            std::vector<u64> seeds = group.at("seeds").get<std::vector<u64>>();
            // A group needs at least one seed because the merge later takes its front().
            if (!kind || seeds.empty()) {
                *error = "a group with an unknown verdict or no seeds";
                return false;
            }
            // The schedule and its shrunk form may be absent and are then empty; the other fields
            // are required.
            shard->groups.push_back({*kind, group.at("signature"), seeds, group.at("detail"),
                                     group.value("schedule", ""),
                                     group.value("shrunk", std::vector<std::string>())});
        }
        if (json.contains("sweep")) {
            const nlohmann::json &sweep = json.at("sweep");
            shard->sweep_first = sweep.at("seeds").at("first");
            shard->sweep_seeds = sweep.at("seeds").at("count");
            for (const nlohmann::json &entry : sweep.at("cases")) {
                shard->cases.push_back({entry.at("option"), entry.at("label")});
            }
            for (const auto &[option, processes] : sweep.at("processes").items()) {
                shard->scopes.push_back({option, processes.get<std::vector<process_id_type>>()});
            }
        }
    } catch (const nlohmann::json::exception &problem) {
        *error = std::string("not JSON of an exploration: ") + problem.what();
        return false;
    }
    return true;
}

// Shards of one sweep have the same cases of the same processes' calls.
bool same_sweep(const exploration_type &one, const exploration_type &other)
{
    // Equal sizes are settled first, so the loops below can use one index for both sides.
    if (one.cases.size() != other.cases.size() || one.scopes.size() != other.scopes.size()) {
        return false;
    }
    for (size_t index = 0; index < one.cases.size(); index++) {
        // Cases are compared by option alone; a different label does not part two shards.
        if (one.cases[index].option != other.cases[index].option) {
            return false;
        }
    }
    for (size_t index = 0; index < one.scopes.size(); index++) {
        if (one.scopes[index].option != other.scopes[index].option ||
            one.scopes[index].processes != other.scopes[index].processes) {
            return false;
        }
    }
    return true;
}

} // namespace

bool exploration_merge(const std::vector<std::pair<std::string, std::string>> &shards,
                       exploration_type *merged, std::string *error)
{
    std::set<u64> indices;
    for (size_t index = 0; index < shards.size(); index++) {
        const auto &[name, text] = shards[index];
        exploration_type shard;
        if (!shard_read(text, &shard, error)) {
            *error = name + ": " + *error;
            return false;
        }
        if (index == 0) {
            *merged = shard;
            // The first shard gives seeds, command and sweep, but its runs and groups are added by
            // the code below like those of the other shards. Left in place, they would count
            // twice.
            merged->runs = 0;
            merged->groups.clear();
        } else if (shard.first != merged->first || shard.last != merged->last ||
                   shard.shard_count != merged->shard_count || shard.command != merged->command ||
                   shard.sweep_first != merged->sweep_first ||
                   shard.sweep_seeds != merged->sweep_seeds || !same_sweep(shard, *merged)) {
            *error = name + ": a shard of another exploration than " + shards[0].first +
                     " (other seeds, shard count, command or sweep)";
            return false;
        }
        // insert() reports false for an index already in the set, which means the same shard was
        // given twice.
        if (!indices.insert(shard.shard_index).second) {
            *error = name + ": shard " + std::to_string(shard.shard_index + 1) + " again";
            return false;
        }
        merged->runs += shard.runs;
        for (const failure_group_type &group : shard.groups) {
            for (size_t at = 0; at < group.seeds.size(); at++) {
                // Only the smallest seed's detail is known; the group's
                // smallest over all shards is one of them.
                merged->failure_add(group.seeds[at], {group.kind, group.signature,
                                                      at == 0 ? group.detail : std::string()});
            }
            // So is its schedule, shrunk.
            for (failure_group_type &joined : merged->groups) {
                // Matches only when this shard brought the smallest seed so far. If one shard has
                // seeds 4 and 8 and a later one 1 and 9, the joined group's front becomes 1 and
                // the later shard's schedule replaces the earlier. This relies on failure_add
                // keeping seeds in order.
                if (joined.kind == group.kind && joined.signature == group.signature &&
                    joined.seeds.front() == group.seeds.front()) {
                    joined.schedule = group.schedule;
                    joined.shrunk = group.shrunk;
                }
            }
        }
    }
    // Repeated indices were refused above, so a set smaller than the shard count means that some
    // shard was not given.
    if (indices.size() != merged->shard_count) {
        std::vector<bool> given(merged->shard_count);
        for (u64 index = 0; index < merged->shard_count; index++) {
            given[index] = indices.count(index) != 0;
        }
        *error = shards_missing_text(given);
        return false;
    }
    // Marked as shard 0 of 1, the form of an exploration that was not split.
    merged->shard_index = 0;
    merged->shard_count = 1;
    merged->groups_sort();
    return true;
}

std::string shards_missing_text(const std::vector<bool> &given)
{
    // Collects the numbers, counted from 1, and the count that picks singular or plural: given
    // yes, no, yes, the text is "shard 2 of 3 is missing".
    std::string missing;
    size_t count = 0;
    for (size_t index = 0; index < given.size(); index++) {
        if (!given[index]) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(index + 1);
            count++;
        }
    }
    return (count == 1 ? "shard " : "shards ") + missing + " of " + std::to_string(given.size()) +
           (count == 1 ? " is missing" : " are missing");
}

} // namespace hosted
