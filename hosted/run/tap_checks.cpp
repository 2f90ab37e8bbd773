// What programs say of themselves in TAP lines on the console, judged.
#include "tap_checks.h"

#include "options.h"

#include <cctype>
#include <map>
#include <optional>
#include <utility>

namespace hosted
{

namespace
{

// A TAP line's word: "ok", "not ok", a plan or a bail-out.
enum class tap_type { NONE, OK, NOT_OK, PLAN, BAIL_OUT };

bool word_ends(const std::string &text, size_t at)
{
    return at == text.size() || text[at] == ' ';
}

tap_type tap_kind(const std::string &text, u64 *plan)
{
    if (text.rfind("ok", 0) == 0 && word_ends(text, 2)) {
        return tap_type::OK;
    }
    if (text.rfind("not ok", 0) == 0 && word_ends(text, 6)) {
        // A check marked to do is not yet expected to pass.
        std::string lower = text;
        for (char &character : lower) {
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        }
        size_t hash = lower.find(" # todo");
        return hash != std::string::npos && word_ends(lower, hash + 7) ? tap_type::OK
                                                                       : tap_type::NOT_OK;
    }
    if (text.rfind("Bail out!", 0) == 0) {
        return tap_type::BAIL_OUT;
    }
    if (text.rfind("1..", 0) == 0) {
        std::optional<u64> count = number_parse(text.substr(3, text.find(' ', 3) - 3));
        *plan = count.value_or(0);
        return count ? tap_type::PLAN : tap_type::NONE;
    }
    return tap_type::NONE;
}

// A console line as TAP reads it, and who said it: a line of the log service
// ("[class] URGENCY: text") is its client's, by class.
std::string tap_text(const kernel_type &kernel, const console_line_type &line, std::string *who)
{
    *who = "process \"" + kernel.process_information(line.process).name + "\"";
    size_t close = line.text.find("] ");
    size_t colon = close == std::string::npos ? close : line.text.find(": ", close);
    if (line.text.rfind("[", 0) != 0 || colon == std::string::npos) {
        return line.text;
    }
    *who = "log class \"" + line.text.substr(1, close - 1) + "\"";
    return line.text.substr(colon + 2);
}

struct tap_count_type {
    u64 results = 0;
    u64 plan = 0;
    bool planned = false;
};

verdict_type check_failed(const std::string &signature, const std::string &detail)
{
    return {verdict_kind_type::CHECK_FAILED, signature, detail};
}

} // namespace

verdict_type checks_judge(const kernel_type &kernel)
{
    // By process as well as by name: two processes of one image count apart.
    std::map<std::pair<std::string, process_id_type>, tap_count_type> counts;
    for (const console_line_type &line : kernel.console()) {
        std::string who;
        std::string text = tap_text(kernel, line, &who);
        u64 plan = 0;
        tap_type kind = tap_kind(text, &plan);
        tap_count_type &count = counts[{who, line.process}];
        switch (kind) {
        case tap_type::NONE:
            break;
        case tap_type::OK:
            count.results++;
            break;
        case tap_type::NOT_OK:
            return check_failed(who + ": " + text, "at " + std::to_string(line.time) + " ms " +
                                                       who + " said: " + text);
        case tap_type::BAIL_OUT:
            return check_failed(who + ": " + text, "at " + std::to_string(line.time) + " ms " +
                                                       who + " gave up: " + text);
        case tap_type::PLAN:
            count.plan = plan;
            count.planned = true;
            break;
        }
    }
    for (const auto &[key, count] : counts) {
        if (count.planned && count.results != count.plan) {
            std::string text = key.first + " planned " + std::to_string(count.plan) +
                               " checks and " + "reported " + std::to_string(count.results);
            return check_failed(text, text);
        }
    }
    return {};
}

} // namespace hosted
