// The results of an exploration's shards merged into those of the whole,
// as if it had run unsharded.
#pragma once

#include "explore_report.h"

#include <string>
#include <utility>
#include <vector>

namespace hosted
{

// The shards' JSON texts, each named by its file, joined into the
// exploration they are parts of; false with the reason in `error`.
bool exploration_merge(const std::vector<std::pair<std::string, std::string>> &shards,
                       exploration_type *merged, std::string *error);
// Which of `count` shards a merge lacks, by number ("shards 2, 4 of 4 are
// missing"), `given[i]` telling whether shard i + 1 was given.
std::string shards_missing_text(const std::vector<bool> &given);

} // namespace hosted
