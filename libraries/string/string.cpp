// The string library: reading integers, and the percent-format printer. The
// unbounded and the bounded printers share one expansion, which writes through
// a sink that knows how much room the output has (string_number.h).
#include "string_number.h"
#include <string/string.h>

static inline u32 string_decimal_value(char character)
{
    return static_cast<u32>(character - '0');
}

// 0 to 15 for a hexadecimal digit of either case, 16 for anything else.
static inline u32 string_hexadecimal_value(char character)
{
    u32 value = string_decimal_value(character);
    if (value < 10) {
        return value;
    }
    u32 letter = static_cast<u32>((character | 0x20) - 'a');
    return letter < 6 ? letter + 10 : 16;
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
        while ((digit = string_decimal_value(*at)) < 10) {
            value = value * 10 + digit;
            at++;
        }
    } else if (base == 16) {
        while ((digit = string_hexadecimal_value(*at)) < 16) {
            value = value * 16 + digit;
            at++;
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
static void string_text_render(string_sink_type *sink, const char *text, int width, int flags)
{
    if (text == nullptr) {
        text = "(null)";
    }
    size_type length = string_length(text);
    s64 shortfall = static_cast<s64>(width) - length;
    u64 padding = shortfall > 0 ? static_cast<u64>(shortfall) : 0;
    if (!(flags & STRING_FLAG_LEFT)) {
        string_sink_fill(sink, ' ', padding);
    }
    string_sink_copy(sink, text, length);
    if (flags & STRING_FLAG_LEFT) {
        string_sink_fill(sink, ' ', padding);
    }
}

// Expands `format` into the sink in one pass. An unfinished conversion at the
// end of the format ends the expansion without taking an argument.
static void string_expand(string_sink_type *sink, const char *format, va_list arguments)
{
    const char *at = format;
    for (;;) {
        const char *literal = at;
        while (*at != '\0' && *at != '%') {
            at++;
        }
        string_sink_copy(sink, literal, static_cast<u32>(at - literal));
        if (*at == '\0') {
            return;
        }
        at++;

        int flags = 0;
        for (;; at++) {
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

        switch (*at) {
        case '\0':
            return;
        case 'd':
            string_number_render(sink, static_cast<u32>(va_arg(arguments, int)), 10, width,
                                 precision, flags | STRING_FLAG_SIGNED);
            break;
        case 'u':
            string_number_render(sink, va_arg(arguments, u32), 10, width, precision, flags);
            break;
        case 'x':
            string_number_render(sink, va_arg(arguments, u32), 16, width, precision, flags);
            break;
        case 'X':
        case 'p':
            string_number_render(sink, va_arg(arguments, u32), 16, width, precision,
                                 flags | STRING_FLAG_UPPER_CASE);
            break;
        case 's':
            string_text_render(sink, va_arg(arguments, const char *), width, flags);
            break;
        case '%':
            string_sink_put(sink, '%');
            break;
        default:
            break;
        }
        at++;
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
    string_sink_type sink = {output, room};
    string_expand(&sink, format_string, arguments);
    *sink.cursor = '\0';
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
