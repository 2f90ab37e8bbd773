// The string library: reading integers, and the percent-format printer. The
// unbounded and the bounded printers share one expansion, which writes through
// a sink that knows how much room the output has (string_number.h).
#include "string_number.h"
#include <string/string.h>

static inline u32 string_decimal_value(char character)
{
    return static_cast<u32>(character - '0');
}

// The value of each byte as a hexadecimal digit of either case; 16 for a byte
// that is none.
struct string_hexadecimal_values_type {
    u8 values[256];
};

static constexpr string_hexadecimal_values_type string_hexadecimal_values_build()
{
    string_hexadecimal_values_type table{};
    for (int byte = 0; byte < 256; byte++) {
        table.values[byte] = 16;
    }
    for (int value = 0; value < 16; value++) {
        table.values[static_cast<u8>(string_digits_lower[value])] = static_cast<u8>(value);
        table.values[static_cast<u8>(string_digits_upper[value])] = static_cast<u8>(value);
    }
    return table;
}

static constexpr string_hexadecimal_values_type string_hexadecimal_values =
    string_hexadecimal_values_build();

static inline u32 string_hexadecimal_value(char character)
{
    return string_hexadecimal_values.values[static_cast<u8>(character)];
}

// The end of string_to_number: the sign, read again rather than kept in a
// register through the digits, and both results.
static inline return_type string_number_store(const char *string, const char *end, u32 value,
                                              int *number, int *characters)
{
    if (*string == '-') {
        value = 0u - value;
    }
    *number = static_cast<int>(value);
    if (characters != nullptr) {
        *characters = static_cast<int>(end - string);
    }
    return STRING_RETURN_SUCCESS;
}

// string_to_number after a 0x, 0X or 0b prefix at `at`.
static inline return_type string_prefixed_read(const char *string, const char *at, int *number,
                                               int *characters)
{
    u32 value = 0;
    u32 digit;
    if (at[1] == 'b') {
        at += 2;
        while ((digit = string_decimal_value(*at)) < 2) {
            value = value * 2 + digit;
            at++;
        }
        return string_number_store(string, at, value, number, characters);
    }
    at += 2;
    for (;;) {
        digit = string_hexadecimal_value(at[0]);
        if (digit >= 16) {
            return string_number_store(string, at, value, number, characters);
        }
        u32 next = string_hexadecimal_value(at[1]);
        if (next >= 16) {
            return string_number_store(string, at + 1, value * 16 + digit, number, characters);
        }
        value = value * 256 + digit * 16 + next;
        at += 2;
    }
}

return_type string_to_number(const char *string, int *number, int *characters)
{
    if (string == nullptr) {
        return STRING_RETURN_INVALID_ARGUMENT;
    }

    const char *at = string + (*string == '-');
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X' || at[1] == 'b')) {
        return string_prefixed_read(string, at, number, characters);
    }

    // Unsigned, so that values beyond the int range wrap instead of
    // overflowing. Two digits a step halve the chain of multiplications. A
    // leading 0 without a prefix is a decimal digit like any other.
    u32 value = 0;
    for (;;) {
        u32 digit = string_decimal_value(at[0]);
        if (digit >= 10) {
            return string_number_store(string, at, value, number, characters);
        }
        u32 next = string_decimal_value(at[1]);
        if (next >= 10) {
            return string_number_store(string, at + 1, value * 10 + digit, number, characters);
        }
        value = value * 100 + digit * 10 + next;
        at += 2;
    }
}

// A run of decimal digits in a format, as an int that wraps modulo 2^32: a
// width written with too many digits may come out negative, and then means no
// width at all.
static inline int string_format_decimal_read(const char **format)
{
    const char *at = *format;
    u32 value = 0;
    u32 digit;
    while ((digit = string_decimal_value(*at)) < 10) {
        value = value * 10 + digit;
        at++;
    }
    *format = at;
    return static_cast<int>(value);
}

// The conversion s: the text, or "(null)" in its place, padded with spaces to
// the width. Precision and the other flags do not apply.
static inline void string_text_render(string_sink_type *sink, const char *text, int width,
                                      int flags)
{
    if (text == nullptr) {
        text = "(null)";
    }
    size_type length = string_length(text);
    u32 field = width > 0 ? static_cast<u32>(width) : 0;
    u32 padding = field > length ? field - length : 0;
    if (!(flags & STRING_FLAG_LEFT)) {
        string_sink_fill(sink, ' ', padding);
    }
    string_sink_copy(sink, text, length);
    if (flags & STRING_FLAG_LEFT) {
        string_sink_fill(sink, ' ', padding);
    }
}

// Whether `character` ends a run of ordinary characters: a percent sign or the
// terminator. Letters, digits and most punctuation sort above the percent sign
// and cost one comparison each.
static inline bool string_literal_stop(char character)
{
    u8 byte = static_cast<u8>(character);
    return byte <= '%' && (byte == '%' || byte == '\0');
}

// The end of the run of ordinary characters at `at`. Four characters a step
// spare three loop branches; each is read only after the one before it was
// found not to be the terminator.
static inline const char *string_literal_end(const char *at)
{
    for (;; at += 4) {
        if (string_literal_stop(at[0])) {
            return at;
        }
        if (string_literal_stop(at[1])) {
            return at + 1;
        }
        if (string_literal_stop(at[2])) {
            return at + 2;
        }
        if (string_literal_stop(at[3])) {
            return at + 3;
        }
    }
}

// One conversion in full: flags, width, precision and l letters, then the
// conversion letter. `at` is just past the percent sign. Returns where the
// format goes on, or NULL when the format ends inside the conversion, which
// then takes no argument. Kept out of line so that the loop through literal
// text and bare conversions needs few registers.
__attribute__((noinline)) static const char *
string_conversion_expand(string_sink_type *sink, const char *at, va_list *arguments)
{
    // Every flag character sorts at or below '0', every conversion letter above.
    int flags = 0;
    for (; *at <= '0'; at++) {
        if (*at == '-') {
            flags |= STRING_FLAG_LEFT;
        } else if (*at == '+') {
            flags |= STRING_FLAG_PLUS;
        } else if (*at == ' ') {
            flags |= STRING_FLAG_SPACE;
        } else if (*at == '#') {
            flags |= STRING_FLAG_PREFIX;
        } else if (*at == '0') {
            flags |= STRING_FLAG_ZERO_PAD;
        } else {
            break;
        }
    }

    int width = -1;
    if (string_decimal_value(*at) < 10) {
        width = string_format_decimal_read(&at);
    }
    int precision = -1;
    if (*at == '.') {
        at++;
        precision = string_format_decimal_read(&at);
        if (precision < 0) {
            precision = 0;
        }
    }
    while (*at == 'l') {
        at++;
    }

    // The number conversions meet at one rendering below.
    u32 number;
    int base = 10;
    switch (*at++) {
    case '\0':
        return nullptr;
    case 'd':
        number = static_cast<u32>(va_arg(*arguments, int));
        flags |= STRING_FLAG_SIGNED;
        break;
    case 'u':
        number = va_arg(*arguments, u32);
        break;
    case 'x':
        number = va_arg(*arguments, u32);
        base = 16;
        break;
    case 'X':
    case 'p':
        number = va_arg(*arguments, u32);
        base = 16;
        flags |= STRING_FLAG_UPPER_CASE;
        break;
    case 's':
        string_text_render(sink, va_arg(*arguments, const char *), width, flags);
        return at;
    case '%':
        string_sink_put(sink, '%');
        return at;
    default:
        return at;
    }
    string_number_render(sink, number, base, width, precision, flags);
    return at;
}

// Zeros after a sign at `start`..`to` up to `width` characters in all, for a
// rendering of `count` digits; returns where the digits begin.
static inline char *string_zeros_place(char *to, const char *start, u32 width, u32 count)
{
    u32 length = static_cast<u32>(to - start) + count;
    if (width > length) {
        string_fill(to, '0', width - length);
        to += width - length;
    }
    return to;
}

// The most characters a conversion without flags, width or precision renders
// to: a minus and the ten digits of a u32.
constexpr u32 STRING_BARE_MAXIMUM = 11;

// Expands `format` into `to`, which has `room` bytes before the place of the
// terminator, in one pass; returns where the terminator goes. The cursor and
// the room stay in locals, not a sink, so that they can live in registers on
// the way through literal text and bare conversions.
static char *string_expand(char *to, u32 room, const char *at, va_list *arguments)
{
    for (;;) {
        const char *literal = at;
        at = string_literal_end(at);
        if (at != literal) {
            u32 count = static_cast<u32>(at - literal);
            count = count < room ? count : room;
            string_text_copy(to, literal, count);
            to += count;
            room -= count;
        }
        if (*at == '\0') {
            break;
        }
        at++;

        // A bare conversion, the common case, skips the flag, width and
        // precision parse and goes straight to the output. So does a number
        // zero-padded to a one-digit width, as in %08X; that width fits in the
        // same room.
        if (room >= STRING_BARE_MAXIMUM) {
            char *start = to;
            const char *conversion = at;
            u32 width = 0;
            const char *table = string_digits_upper;
            u32 number;
            u32 count;
        bare:
            switch (*conversion) {
            case '0':
                if (width != 0 || static_cast<u32>(at[1] - '1') >= 9) {
                    goto general;
                }
                width = static_cast<u32>(at[1] - '0');
                conversion = at + 2;
                goto bare;
            case 'd': {
                s32 value = va_arg(*arguments, int);
                // All ones for a negative value: the minus is kept and the
                // magnitude taken without a branch on the sign.
                u32 negative = static_cast<u32>(value >> 31);
                *to = '-';
                to += negative & 1;
                number = (static_cast<u32>(value) ^ negative) - negative;
                goto decimal;
            }
            case 'u':
                number = va_arg(*arguments, u32);
            decimal:
                count = string_decimal_digits_count(number);
                if (width != 0) {
                    to = string_zeros_place(to, start, width, count);
                }
                to += count;
                string_decimal_digits_render(to, number);
                break;
            case 'x':
                table = string_digits_lower;
                [[fallthrough]];
            case 'X':
            case 'p':
                number = va_arg(*arguments, u32);
                count = (35 - static_cast<u32>(__builtin_clz(number | 1))) >> 2;
                if (width != 0) {
                    to = string_zeros_place(to, start, width, count);
                }
                to += count;
                for (char *digit = to;;) {
                    *--digit = table[number & 15];
                    number >>= 4;
                    if (number == 0) {
                        break;
                    }
                }
                break;
            case 's': {
                if (width != 0) {
                    goto general;
                }
                const char *text = va_arg(*arguments, const char *);
                if (text == nullptr) {
                    text = "(null)";
                }
                count = string_length(text);
                count = count < room ? count : room;
                string_text_copy(to, text, count);
                to += count;
                break;
            }
            default:
                goto general;
            }
            room -= static_cast<u32>(to - start);
            at = conversion + 1;
            continue;
        }
    general:
        string_sink_type sink = {to, room};
        at = string_conversion_expand(&sink, at, arguments);
        to = sink.cursor;
        room = sink.room;
        if (at == nullptr) {
            break;
        }
    }
    return to;
}

// Both printers: expands into `output` with `room` bytes for the text and one
// more for the terminator. The arguments go by pointer, so that the printers
// taking `...` need no copy of them.
static return_type string_print_into(char *output, u32 room, const char *format_string,
                                     va_list *arguments)
{
    if (format_string == nullptr) {
        output[0] = '\0';
        return STRING_RETURN_INVALID_ARGUMENT;
    }
    *string_expand(output, room, format_string, arguments) = '\0';
    return STRING_RETURN_SUCCESS;
}

return_type string_print_va(char *output, const char *format_string, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    return_type result = string_print_into(output, STRING_SINK_UNBOUNDED, format_string, &copy);
    va_end(copy);
    return result;
}

return_type string_print(char *output, const char *format_string, ...)
{
    va_list arguments;
    va_start(arguments, format_string);
    return_type result =
        string_print_into(output, STRING_SINK_UNBOUNDED, format_string, &arguments);
    va_end(arguments);
    return result;
}

return_type string_print_bounded_va(char *output, size_type size, const char *format_string,
                                    va_list arguments)
{
    if (size == 0) {
        return format_string == nullptr ? STRING_RETURN_INVALID_ARGUMENT : STRING_RETURN_SUCCESS;
    }
    va_list copy;
    va_copy(copy, arguments);
    return_type result = string_print_into(output, size - 1, format_string, &copy);
    va_end(copy);
    return result;
}

return_type string_print_bounded(char *output, size_type size, const char *format_string, ...)
{
    va_list arguments;
    va_start(arguments, format_string);
    return_type result = string_print_bounded_va(output, size, format_string, arguments);
    va_end(arguments);
    return result;
}
