// The string library: reading integers, and the percent-format printer. The
// unbounded and the bounded printers are one expansion, which writes through a
// sink that knows how much room the output has (string_number.h). Each
// conversion is parsed once into a record, then rendered by the text or the
// number renderer; simple number conversions with room to spare take a fast
// path, which bench/string_bench.cpp shows to pay.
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

// The value of `character` as a digit of `base` (2, 10 or 16); `base` or more
// for a character that is none.
static inline u32 string_digit_value(char character, u32 base)
{
    return base == 16 ? string_hexadecimal_value(character) : string_decimal_value(character);
}

// Reads the run of digits of `base` at `at` and stores the value of `string`.
// Unsigned, so that values beyond the int range wrap instead of overflowing.
// Two digits a step halve the chain of multiplications; the second is read
// only once the first was found to be a digit, not the terminator.
static inline return_type string_digits_read(const char *string, const char *at, u32 base,
                                             int *number, int *characters)
{
    u32 value = 0;
    for (;;) {
        u32 digit = string_digit_value(at[0], base);
        if (digit >= base) {
            return string_number_store(string, at, value, number, characters);
        }
        u32 next = string_digit_value(at[1], base);
        if (next >= base) {
            return string_number_store(string, at + 1, value * base + digit, number, characters);
        }
        value = value * (base * base) + digit * base + next;
        at += 2;
    }
}

return_type string_to_number(const char *string, int *number, int *characters)
{
    if (string == nullptr) {
        return STRING_RETURN_INVALID_ARGUMENT;
    }
    // A leading 0 without a prefix is a decimal digit like any other.
    const char *at = string + (*string == '-');
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        return string_digits_read(string, at + 2, 16, number, characters);
    }
    if (at[0] == '0' && at[1] == 'b') {
        return string_digits_read(string, at + 2, 2, number, characters);
    }
    return string_digits_read(string, at, 10, number, characters);
}

// A run of decimal digits in a format, as an int that wraps modulo 2^32: a
// width or precision written with too many digits may come out negative.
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

// One conversion as the format writes it: what follows the
// percent sign up to and including the conversion letter.
struct string_conversion_type {
    // The flag characters' bits.
    int flags;
    // 0 for none: absent, or wrapped negative.
    int width;
    // -1 when absent; 0 or more after a full stop.
    int precision;
    // '\0' when the format ends inside the conversion.
    char letter;
};

// The flag bit of each byte as a flag character, 0 for a byte that is none.
struct string_flag_values_type {
    u8 values[256];
};

static constexpr string_flag_values_type string_flag_values_build()
{
    string_flag_values_type table{};
    table.values['-'] = STRING_FLAG_LEFT;
    table.values['+'] = STRING_FLAG_PLUS;
    table.values[' '] = STRING_FLAG_SPACE;
    table.values['#'] = STRING_FLAG_PREFIX;
    table.values['0'] = STRING_FLAG_ZERO_PAD;
    return table;
}

static constexpr string_flag_values_type string_flag_values = string_flag_values_build();

static inline int string_flag_value(char character)
{
    return string_flag_values.values[static_cast<u8>(character)];
}

// Whether `character` ends a conversion where it stands.
static inline bool string_letter_is(char character)
{
    return character > '9' && character != 'l';
}

// Reads the conversion at `at`, just past the percent sign: flags, width,
// precision, l letters and the conversion letter. Returns where the format
// goes on.
static inline const char *string_conversion_parse(const char *at,
                                                  string_conversion_type *conversion)
{
    // Most conversions are the letter alone, or zero padding to a width of
    // one digit as in %08X: anything above '9' but l is neither flag, digit
    // nor full stop.
    if (string_letter_is(at[0])) {
        *conversion = {0, 0, -1, at[0]};
        return at + 1;
    }
    if (at[0] == '0' && string_decimal_value(at[1]) - 1 < 9 && string_letter_is(at[2])) {
        *conversion = {STRING_FLAG_ZERO_PAD, static_cast<int>(string_decimal_value(at[1])), -1,
                       at[2]};
        return at + 3;
    }
    int flags = 0;
    for (int flag; (flag = string_flag_value(*at)) != 0; at++) {
        flags |= flag;
    }
    int width = string_format_decimal_read(&at);
    int precision = -1;
    if (*at == '.') {
        at++;
        precision = string_format_decimal_read(&at);
        precision = precision < 0 ? 0 : precision;
    }
    while (*at == 'l') {
        at++;
    }
    *conversion = {flags, width < 0 ? 0 : width, precision, *at};
    return *at == '\0' ? at : at + 1;
}

// The conversion s: the text, or "(null)" in its place, padded with spaces to
// the width. Precision and the other flags do not apply.
static inline void string_text_render(string_sink_type *sink, const char *text, u32 width,
                                      int flags)
{
    if (text == nullptr) {
        text = "(null)";
    }
    size_type length = string_length(text);
    if (width <= length) {
        string_sink_copy(sink, text, length);
        return;
    }
    if (!(flags & STRING_FLAG_LEFT)) {
        string_sink_fill(sink, ' ', width - length);
    }
    string_sink_copy(sink, text, length);
    if (flags & STRING_FLAG_LEFT) {
        string_sink_fill(sink, ' ', width - length);
    }
}

// The number conversions in general: any flags, width and precision, and an
// output of any room. A letter that is no conversion takes nothing and renders
// nothing. Kept out of line, and given the conversion by value, so that the
// loop through literal text and fast conversions needs few registers.
__attribute__((noinline)) static void string_number_conversion(string_sink_type *sink,
                                                               string_conversion_type conversion,
                                                               va_list *arguments)
{
    int flags = conversion.flags;
    int base = 10;
    switch (conversion.letter) {
    case 'd':
        flags |= STRING_FLAG_SIGNED;
        break;
    case 'u':
        break;
    case 'X':
    case 'p':
        flags |= STRING_FLAG_UPPER_CASE;
        [[fallthrough]];
    case 'x':
        base = 16;
        break;
    default:
        return;
    }
    u32 number = (flags & STRING_FLAG_SIGNED) ? static_cast<u32>(va_arg(*arguments, int))
                                              : va_arg(*arguments, u32);
    string_number_render(sink, number, base, conversion.width, conversion.precision, flags);
}

// The most characters a fast conversion renders to: a minus and the ten
// digits of a u32, or zeros up to a width of as many.
constexpr u32 STRING_FAST_MAXIMUM = 11;

// Whether a conversion, if it is a number, renders as digits, a minus perhaps
// and, with the 0 flag alone, zeros up to a width of at most
// STRING_FAST_MAXIMUM: no spaces, prefix, plus or precision zeros. So are the
// usual %d, %x and %08X.
static inline bool string_conversion_simple(const string_conversion_type *conversion)
{
    int widest = conversion->flags == STRING_FLAG_ZERO_PAD ? STRING_FAST_MAXIMUM : 1;
    return (conversion->flags & ~STRING_FLAG_ZERO_PAD) == 0 && conversion->precision <= 1 &&
           conversion->width <= widest;
}

// Zeros after what lies at `start`..`to`, up to `width` characters in all,
// then the digits of `number`; returns the end of the digits.
static inline char *string_digits_place(char *to, const char *start, u32 width, u32 number,
                                        u32 base, const char *table)
{
    u32 count = string_digits_count(number, base);
    u32 length = static_cast<u32>(to - start) + count;
    if (width > length) {
        string_fill(to, '0', width - length);
        to += width - length;
    }
    to += count;
    string_digits_render(to, number, base, table);
    return to;
}

// The number conversions where the conversion is simple and the sink has
// room for the longest such rendering: the digits go straight to the output,
// in a constant base. Returns false, having taken no argument, for any other.
static inline bool string_number_fast(string_sink_type *sink,
                                      const string_conversion_type *conversion, va_list *arguments)
{
    if (!string_conversion_simple(conversion) || sink->room < STRING_FAST_MAXIMUM) {
        return false;
    }
    char *to = sink->cursor;
    u32 width = static_cast<u32>(conversion->width);
    switch (conversion->letter) {
    case 'd': {
        s32 value = va_arg(*arguments, int);
        u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
        *to = '-';
        to += value < 0;
        to = string_digits_place(to, sink->cursor, width, magnitude, 10, string_digits_lower);
        break;
    }
    case 'u':
        to = string_digits_place(to, to, width, va_arg(*arguments, u32), 10, string_digits_lower);
        break;
    case 'x':
        to = string_digits_place(to, to, width, va_arg(*arguments, u32), 16, string_digits_lower);
        break;
    case 'X':
    case 'p':
        to = string_digits_place(to, to, width, va_arg(*arguments, u32), 16, string_digits_upper);
        break;
    default:
        return false;
    }
    sink->room -= static_cast<u32>(to - sink->cursor);
    sink->cursor = to;
    return true;
}

// Takes the conversion's argument, if it has one, and renders it.
static inline void string_conversion_render(string_sink_type *sink,
                                            const string_conversion_type *conversion,
                                            va_list *arguments)
{
    if (conversion->letter == 's') {
        string_text_render(sink, va_arg(*arguments, const char *),
                           static_cast<u32>(conversion->width), conversion->flags);
    } else if (string_number_fast(sink, conversion, arguments)) {
        return;
    } else if (conversion->letter == '%') {
        string_sink_put(sink, '%');
    } else {
        // Through a copy, so that the loop's own sink never leaves registers.
        string_sink_type general = *sink;
        string_number_conversion(&general, *conversion, arguments);
        *sink = general;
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

// Expands `format` into the sink in one pass: ordinary text is copied, each
// conversion parsed and rendered. The expansion ends at the format's
// terminator, also inside an unfinished conversion, which takes no
// argument. Returns where the terminator goes.
static char *string_expand(string_sink_type sink, const char *at, va_list *arguments)
{
    for (;;) {
        const char *literal = at;
        at = string_literal_end(at);
        if (at != literal) {
            string_sink_copy(&sink, literal, static_cast<u32>(at - literal));
        }
        if (*at == '\0') {
            return sink.cursor;
        }
        string_conversion_type conversion;
        at = string_conversion_parse(at + 1, &conversion);
        if (conversion.letter == '\0') {
            return sink.cursor;
        }
        string_conversion_render(&sink, &conversion, arguments);
    }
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
    string_sink_type sink = {output, room};
    *string_expand(sink, format_string, arguments) = '\0';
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
