// Formats and argument words for the formatted printer. The expansion must be
// what a plain model of the conversions writes; the bounded printer must never
// write past its area, must agree with the unbounded printer whenever the
// whole expansion fits, and every smaller area must hold a prefix of the whole
// expansion.
//
// Input: the format up to the first zero byte, then 16 argument words, then a
// pool of zero-separated texts that the s conversions point into.
#include <string/string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t ARGUMENTS = 16;
constexpr size_t GENEROUS = 1 << 16;

// Which argument words the format takes as text pointers, read with the
// conversion grammar: flags, width, precision, l letters, one character.
std::vector<bool> text_positions(const char *format)
{
    std::vector<bool> text;
    const char *at = format;
    while (*at != '\0') {
        if (*at++ != '%') {
            continue;
        }
        while (*at != '\0' && strchr("-+ #0", *at) != nullptr) {
            at++;
        }
        while (*at >= '0' && *at <= '9') {
            at++;
        }
        if (*at == '.') {
            at++;
            while (*at >= '0' && *at <= '9') {
                at++;
            }
        }
        while (*at == 'l') {
            at++;
        }
        char conversion = *at;
        if (conversion == '\0') {
            break;
        }
        at++;
        if (conversion == 's') {
            text.push_back(true);
        } else if (strchr("duxXp", conversion) != nullptr) {
            text.push_back(false);
        }
    }
    return text;
}

// The printer's conversions written plainly, one string at a time, and cut
// at `limit` characters so that huge widths cost nothing.
class model_type
{
  public:
    explicit model_type(size_t limit) : limit(limit) {}

    std::string expand(const char *at, const u32 *word)
    {
        while (*at != '\0' && text.size() < limit) {
            if (*at != '%') {
                add(std::string(1, *at++));
                continue;
            }
            at = conversion(at + 1, &word);
        }
        return text;
    }

  private:
    size_t limit;
    std::string text;

    void add(const std::string &piece)
    {
        text += piece.substr(0, limit - std::min(limit, text.size()));
    }
    void pad(u32 count, char character)
    {
        add(std::string(std::min<size_t>(count, limit), character));
    }

    static u32 digits_read(const char **at)
    {
        u32 value = 0;
        for (; **at >= '0' && **at <= '9'; (*at)++) {
            value = value * 10 + static_cast<u32>(**at - '0');
        }
        return value;
    }

    // One conversion after its percent sign; returns where the format
    // goes on, the terminator when it ends inside.
    const char *conversion(const char *at, const u32 **word)
    {
        std::string flags;
        for (; *at != '\0' && strchr("-+ #0", *at) != nullptr; at++) {
            flags += *at;
        }
        int width = static_cast<int>(digits_read(&at));
        int precision = -1;
        if (*at == '.') {
            at++;
            precision = std::max(static_cast<int>(digits_read(&at)), 0);
        }
        while (*at == 'l') {
            at++;
        }
        char letter = *at;
        if (letter == '\0') {
            return at;
        }
        bool left = flags.find('-') != std::string::npos;
        u32 field = width > 0 ? static_cast<u32>(width) : 0;
        if (letter == 's') {
            u32 value = *(*word)++;
            const char *argument = reinterpret_cast<const char *>(static_cast<uintptr_t>(value));
            std::string shown = argument != nullptr ? argument : "(null)";
            u32 padding = field > shown.size() ? field - static_cast<u32>(shown.size()) : 0;
            pad(left ? 0 : padding, ' ');
            add(shown);
            pad(left ? padding : 0, ' ');
        } else if (letter == '%') {
            add("%");
        } else if (strchr("duxXp", letter) != nullptr) {
            number(letter, *(*word)++, flags, field, precision);
        }
        return at + 1;
    }

    void number(char letter, u32 value, const std::string &flags, u32 field, int precision)
    {
        auto has = [&](char flag) { return flags.find(flag) != std::string::npos; };
        std::string head;
        if (letter == 'd' && static_cast<s32>(value) < 0) {
            head = "-";
            value = 0u - value;
        } else if (letter == 'd' && has('+')) {
            head = "+";
        } else if (letter == 'd' && has(' ')) {
            head = " ";
        }
        bool upper = letter == 'X' || letter == 'p';
        bool hexadecimal = letter != 'd' && letter != 'u';
        if (hexadecimal && has('#')) {
            head += upper ? "0X" : "0x";
        }
        char digits[16];
        snprintf(digits, sizeof digits, hexadecimal ? (upper ? "%X" : "%x") : "%u", value);
        u32 count = static_cast<u32>(strlen(digits));
        u32 zeros = precision > static_cast<int>(count) ? static_cast<u32>(precision) - count : 0;
        u32 length = static_cast<u32>(head.size()) + zeros + count;
        u32 padding = field > length ? field - length : 0;
        bool zero_pad = has('0') && !has('-');
        pad(has('-') || zero_pad ? 0 : padding, ' ');
        add(head);
        pad(zero_pad ? padding : 0, '0');
        pad(zeros, '0');
        add(digits);
        pad(has('-') ? padding : 0, ' ');
    }
};

struct printed_type {
    std::unique_ptr<char[]> area;
    return_type result;
};

// Each area is a heap block of exactly `size` bytes, so that a write past it
// is caught.
printed_type print_bounded(size_t size, const char *format, const u32 *word)
{
    printed_type printed{std::unique_ptr<char[]>(new char[size == 0 ? 1 : size]), 0};
    printed.result =
        string_print_bounded(printed.area.get(), static_cast<size_type>(size), format, word[0],
                             word[1], word[2], word[3], word[4], word[5], word[6], word[7], word[8],
                             word[9], word[10], word[11], word[12], word[13], word[14], word[15]);
    return printed;
}

void fail(const char *what, const std::string &expected, const std::string &got)
{
    fprintf(stderr, "string_print: %s\n  expected \"%s\"\n  got      \"%s\"\n", what,
            expected.c_str(), got.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *end = data + size;
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    const uint8_t *format_end = zero != nullptr ? zero : end;
    std::string format(reinterpret_cast<const char *>(data), format_end - data);
    const uint8_t *rest = zero != nullptr ? zero + 1 : end;

    u32 word[ARGUMENTS] = {};
    size_t word_bytes = std::min<size_t>(sizeof(word), end - rest);
    memcpy(word, rest, word_bytes);
    rest += word_bytes;

    std::vector<std::unique_ptr<char[]>> pool;
    while (rest < end) {
        const uint8_t *stop = static_cast<const uint8_t *>(memchr(rest, 0, end - rest));
        if (stop == nullptr) {
            stop = end;
        }
        pool.push_back(std::make_unique<char[]>(stop - rest + 1));
        memcpy(pool.back().get(), rest, stop - rest);
        pool.back()[stop - rest] = '\0';
        rest = stop + (stop < end ? 1 : 0);
    }
    std::vector<bool> text = text_positions(format.c_str());
    for (size_t index = 0; index < text.size() && index < ARGUMENTS; index++) {
        if (!text[index]) {
            continue;
        }
        // A word with its low four bits clear stands for a null text.
        if ((word[index] & 0xF) == 0 || pool.empty()) {
            word[index] = 0;
        } else {
            word[index] = static_cast<u32>(
                reinterpret_cast<uintptr_t>(pool[(word[index] >> 4) % pool.size()].get()));
        }
    }
    // A format that takes more words than there are would read past the
    // arguments passed.
    if (text.size() > ARGUMENTS) {
        return 0;
    }

    printed_type whole = print_bounded(GENEROUS, format.c_str(), word);
    if (whole.result != STRING_RETURN_SUCCESS) {
        fail("a format was refused", "", format);
    }
    std::string expansion(whole.area.get());
    if (expansion.size() >= GENEROUS) {
        fail("no terminator within the area", "", format);
    }
    std::string modelled = model_type(GENEROUS - 1).expand(format.c_str(), word);
    if (expansion != modelled) {
        fail("an expansion that differs from the model", modelled, expansion);
    }

    // Every smaller area holds a prefix of the whole, terminated.
    for (size_t room :
         {size_t(0), size_t(1), size_t(2), size_t(7), expansion.size(), expansion.size() + 1}) {
        if (room > GENEROUS) {
            continue;
        }
        printed_type part = print_bounded(room, format.c_str(), word);
        if (room == 0) {
            continue;
        }
        std::string got(part.area.get(), strnlen(part.area.get(), room));
        if (got.size() >= room) {
            fail("a bounded output without its terminator", "", format);
        }
        std::string expected = expansion.substr(0, room - 1);
        if (got != expected) {
            fail("a bounded output that is not a prefix of the whole", expected, got);
        }
    }

    // When the whole expansion fits, the unbounded printer writes exactly it.
    if (expansion.size() + 1 < GENEROUS) {
        std::unique_ptr<char[]> area(new char[expansion.size() + 1]);
        return_type result =
            string_print(area.get(), format.c_str(), word[0], word[1], word[2], word[3], word[4],
                         word[5], word[6], word[7], word[8], word[9], word[10], word[11], word[12],
                         word[13], word[14], word[15]);
        if (result != STRING_RETURN_SUCCESS || expansion != area.get()) {
            fail("the unbounded printer differs", expansion, area.get());
        }
    }

    char refused[4] = {'x', 'x', 'x', 'x'};
    if (string_print_bounded(refused, sizeof refused, nullptr) != STRING_RETURN_INVALID_ARGUMENT ||
        refused[0] != '\0') {
        fail("a null format was not refused", "", "");
    }
    return 0;
}
