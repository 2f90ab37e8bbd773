// What the readers of orvex-run's options share: the value an option takes
// from the next word, and what a reader made of a word.
#pragma once

#include <orvex/types.h>

#include <string>

namespace hosted
{

// The words of the command line at `*index`: an option whose value is the
// next word takes it, or names the mistake (usage_error) and says false.
struct option_reader_type {
    int count;
    char **argument;
    int *index;

    // The next word, or null after saying that the option `needs` one.
    const char *next(const char *needs);
    bool number(u64 *value);
    // A word that is not empty.
    bool path(std::string *value);
};

// What a reader made of a word.
enum class option_taken_type { NOT_MINE, TAKEN, MISTAKE };

inline option_taken_type option_taken(bool good)
{
    return good ? option_taken_type::TAKEN : option_taken_type::MISTAKE;
}

// A..B, or K/N: two numbers on either side of `separator`.
bool option_pair_parse(const std::string &text, const char *separator, u64 *first, u64 *second);

} // namespace hosted
