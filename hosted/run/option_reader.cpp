// The values of orvex-run's options, each read from the word after it.
#include "option_reader.h"

#include "options.h"

#include <cstring>
#include <optional>

namespace hosted
{

const char *option_reader_type::next(const char *needs)
{
    std::string name = argument[*index];
    if (*index + 1 == count) {
        usage_error(name + " needs " + needs);
        return nullptr;
    }
    return argument[++*index];
}

bool option_reader_type::number(u64 *value)
{
    std::string name = argument[*index];
    const char *text = next("a number");
    std::optional<u64> parsed = text ? number_parse(text) : std::nullopt;
    if (text != nullptr && !parsed) {
        usage_error(name + " takes a decimal or 0x-prefixed number, not \"" + text + "\"");
    }
    *value = parsed.value_or(0);
    return parsed.has_value();
}

bool option_reader_type::path(std::string *value)
{
    std::string name = argument[*index];
    if (*index + 1 == count || argument[*index + 1][0] == '\0') {
        usage_error(name + " needs a PATH");
        return false;
    }
    *value = argument[++*index];
    return true;
}

bool option_pair_parse(const std::string &text, const char *separator, u64 *first, u64 *second)
{
    size_t at = text.find(separator);
    if (at == std::string::npos) {
        return false;
    }
    std::optional<u64> a = number_parse(text.substr(0, at));
    std::optional<u64> b = number_parse(text.substr(at + std::strlen(separator)));
    if (!a || !b) {
        return false;
    }
    *first = *a;
    *second = *b;
    return true;
}

} // namespace hosted
