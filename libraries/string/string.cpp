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

return_type string_to_number(const char *string, int *number, int *characters)
{
    if (string == nullptr) {
        return STRING_RETURN_INVALID_ARGUMENT;
    }

    const char *at = string;
    bool negative = *at == '-';
    at += negative;

    u32 base = 10;
    if (*at == '0') {
        at++;
        if (*at == 'x' || *at == 'X') {
            base = 16;
            at++;
        } else if (*at == 'b') {
            base = 2;
            at++;
        }
    }

    // Unsigned, so that values beyond the int range wrap instead of overflowing.
    u32 value = 0;
    u32 digit;
    if (base == 10) {
        // Two digits a step halve the chain of multiplications.
        while ((digit = string_decimal_value(at[0])) < 10) {
            u32 next = string_decimal_value(at[1]);
            if (next >= 10) {
                value = value * 10 + digit;
                at++;
                break;
            }
            value = value * 100 + digit * 10 + next;
            at += 2;
        }
    } else if (base == 16) {
        while ((digit = string_hexadecimal_value(at[0])) < 16) {
            u32 next = string_hexadecimal_value(at[1]);
            if (next >= 16) {
                value = value * 16 + digit;
                at++;
                break;
            }
            value = value * 256 + digit * 16 + next;
            at += 2;
        }
    } else {
        while ((digit = string_decimal_value(*at)) < 2) {
            value = value * 2 + digit;
            at++;
        }
    }
    if (negative) {
        value = 0u - value;
    }

    *number = static_cast<int>(value);
    if (characters != nullptr) {
        *characters = static_cast<int>(at - string);
    }
    return STRING_RETURN_SUCCESS;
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

// The end of the run of ordinary characters at `at`: the next percent sign or
// the terminator. Letters, digits and most punctuation sort above the percent
// sign and cost one comparison each.
static inline const char *string_literal_end(const char *at)
{
    for (;; at++) {
        u8 character = static_cast<u8>(*at);
        if (character > '%') {
            continue;
        }
        if (character == '%' || character == '\0') {
            return at;
        }
    }
}

// Expands `format` into `output`, which has `room` bytes before the place of
// the terminator, in one pass; returns where the terminator goes. An
// unfinished conversion at the end of the format ends the expansion without
// taking an argument. The sink stays local so that it can live in registers.
static char *string_expand(char *output, u32 room, const char *format, va_list arguments)
{
    string_sink_type local_sink = {output, room};
    string_sink_type *sink = &local_sink;
    const char *at = format;
    for (;;) {
        const char *literal = at;
        at = string_literal_end(at);
        string_sink_copy(sink, literal, static_cast<u32>(at - literal));
        if (*at == '\0') {
            return sink->cursor;
        }
        at++;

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
            return sink->cursor;
        case 'd':
            number = static_cast<u32>(va_arg(arguments, int));
            flags |= STRING_FLAG_SIGNED;
            break;
        case 'u':
            number = va_arg(arguments, u32);
            break;
        case 'x':
            number = va_arg(arguments, u32);
            base = 16;
            break;
        case 'X':
        case 'p':
            number = va_arg(arguments, u32);
            base = 16;
            flags |= STRING_FLAG_UPPER_CASE;
            break;
        case 's':
            string_text_render(sink, va_arg(arguments, const char *), width, flags);
            continue;
        case '%':
            string_sink_put(sink, '%');
            continue;
        default:
            continue;
        }
        string_number_render(sink, number, base, width, precision, flags);
    }
}

// Both printers: expands into `output` with `room` bytes for the text and one
// more for the terminator.
static return_type string_print_into(char *output, u32 room, const char *format_string,
                                     va_list arguments)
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
    return string_print_into(output, STRING_SINK_UNBOUNDED, format_string, arguments);
}

return_type string_print(char *output, const char *format_string, ...)
{
    va_list arguments;
    va_start(arguments, format_string);
    return_type result = string_print_va(output, format_string, arguments);
    va_end(arguments);
    return result;
}

return_type string_print_bounded_va(char *output, size_type size, const char *format_string,
                                    va_list arguments)
{
    if (size == 0) {
        return format_string == nullptr ? STRING_RETURN_INVALID_ARGUMENT : STRING_RETURN_SUCCESS;
    }
    return string_print_into(output, size - 1, format_string, arguments);
}

return_type string_print_bounded(char *output, size_type size, const char *format_string, ...)
{
    va_list arguments;
    va_start(arguments, format_string);
    return_type result = string_print_bounded_va(output, size, format_string, arguments);
    va_end(arguments);
    return result;
}
