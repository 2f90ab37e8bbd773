// Reading explore's options: seeds, workers, shards, results, the
// exhaustive walk's bounds and the sweeps, and what goes with what.
#pragma once

#include "option_reader.h"
#include "options.h"

#include <string>
#include <vector>

namespace hosted
{

// `word` read as one of explore's options (its value from `reader`), or
// NOT_MINE.
option_taken_type explore_option(const std::string &word, option_reader_type &reader,
                                 explore_options_type *explore);

// What explore cannot do, and what only explore can, once every word is
// read: `explore_words` are explore's options as given. False after naming
// the mistake.
bool explore_options_fit(const options_type &options,
                         const std::vector<std::string> &explore_words);

} // namespace hosted
