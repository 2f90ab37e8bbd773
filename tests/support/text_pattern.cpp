/*
 * Keeps std::regex behind a pointer to a type defined only here, so users of the header never
 * expand it. The constructor compiles the pattern once, and searches, matches and replacements all
 * reuse it.
 */
#include "support/text_pattern.h"

#include <regex>

struct text_pattern::compiled_type {
    std::regex regex;
};

namespace
{

bool groups_keep(bool found, const std::smatch &match, std::vector<std::string> *groups)
{
    if (groups != nullptr) {
        groups->clear();
        // An optional group that took no part still adds an empty string, so group numbers stay
        // valid as indexes.
        for (size_t index = 0; found && index < match.size(); index++) {
            groups->push_back(match[index].str());
        }
    }
    return found;
}

} // namespace

text_pattern::text_pattern(const std::string &pattern)
    : compiled(std::make_unique<compiled_type>(compiled_type{std::regex(pattern)}))
{
}

// Defaulted here because unique_ptr can delete compiled_type only where that type is complete.
text_pattern::~text_pattern() = default;

bool text_pattern::search(const std::string &text, std::vector<std::string> *groups) const
{
    std::smatch match;
    return groups_keep(std::regex_search(text, match, compiled->regex), match, groups);
}

bool text_pattern::match(const std::string &text, std::vector<std::string> *groups) const
{
    std::smatch match;
    return groups_keep(std::regex_match(text, match, compiled->regex), match, groups);
}

std::string text_pattern::replace(const std::string &text, const std::string &with) const
{
    return std::regex_replace(text, compiled->regex, with);
}
