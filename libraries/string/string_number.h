// Number rendering for the string library, and the output sink that the
// rendering and the formatter write through. Internal to the library: only
// string.cpp and the library's own tests include it.
//
// A rendering is never built in a padded scratch area. Only the digits go to a
// small local scratch; padding, sign, prefix and zeros are emitted straight
// into the sink, whose room bounds every write. Widths and precisions may take
// any int value, so the arithmetic on them is done in 64 bits.
#pragma once

#include <string/string.h>

// Where rendered text goes: `cursor` is the next byte to write, `room` the
// count of bytes that may still be written before the place kept for the
// terminator. Writes beyond the room are dropped without being looped over.
struct string_sink_type {
    char *cursor;
    u32 room;
};

// The room of an output that the caller has sized for whatever comes: all that
// a 32-bit address space can hold.
constexpr u32 STRING_SINK_UNBOUNDED = 0xFFFFFFFF;

inline void string_sink_put(string_sink_type *sink, char character)
{
    if (sink->room != 0) {
        *sink->cursor++ = character;
        sink->room--;
    }
}

inline void string_sink_fill(string_sink_type *sink, char character, u64 count)
{
    u32 length = count < sink->room ? static_cast<u32>(count) : sink->room;
    char *to = sink->cursor;
    for (u32 index = 0; index < length; index++) {
        to[index] = character;
    }
    sink->cursor = to + length;
    sink->room -= length;
}

inline void string_sink_copy(string_sink_type *sink, const char *text, u32 count)
{
    u32 length = count < sink->room ? count : sink->room;
    char *to = sink->cursor;
    for (u32 index = 0; index < length; index++) {
        to[index] = text[index];
    }
    sink->cursor = to + length;
    sink->room -= length;
}

inline constexpr char string_digits_lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr char string_digits_upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// "00" to "99": decimal digits go out two at a time, halving the divisions.
struct string_decimal_pairs_type {
    char digits[200];
};

constexpr string_decimal_pairs_type string_decimal_pairs_build()
{
    string_decimal_pairs_type pairs{};
    for (int value = 0; value < 100; value++) {
        pairs.digits[2 * value] = static_cast<char>('0' + value / 10);
        pairs.digits[2 * value + 1] = static_cast<char>('0' + value % 10);
    }
    return pairs;
}

inline constexpr string_decimal_pairs_type string_decimal_pairs = string_decimal_pairs_build();

// The most digits a u32 has in any base: 32, in base 2.
constexpr int STRING_DIGITS_MAXIMUM = 32;

// Writes the digits of `number` in `base` (2 to 36) so that they end just
// before `end`, and returns where they begin. 0 has the single digit 0. Bases
// 10 and powers of two avoid dividing by a variable.
inline char *string_digits_render(char *end, u32 number, u32 base, const char *table)
{
    char *digit = end;
    if (base == 10) {
        while (number >= 100) {
            const char *pair = &string_decimal_pairs.digits[2 * (number % 100)];
            number /= 100;
            digit -= 2;
            digit[0] = pair[0];
            digit[1] = pair[1];
        }
        if (number >= 10) {
            const char *pair = &string_decimal_pairs.digits[2 * number];
            digit -= 2;
            digit[0] = pair[0];
            digit[1] = pair[1];
        } else {
            *--digit = static_cast<char>('0' + number);
        }
    } else if ((base & (base - 1)) == 0) {
        u32 shift = static_cast<u32>(__builtin_ctz(base));
        u32 mask = base - 1;
        do {
            *--digit = table[number & mask];
            number >>= shift;
        } while (number != 0);
    } else {
        do {
            *--digit = table[number % base];
            number /= base;
        } while (number != 0);
    }
    return digit;
}

// Renders `number` into the sink: at least `size` characters, at least
// `precision` digits, a sign only with STRING_FLAG_SIGNED, a prefix for bases
// 8 and 16 with STRING_FLAG_PREFIX. Nothing is ever cut. Returns false, having
// emitted nothing, when `base` lies outside 2 to 36.
inline bool string_number_render(string_sink_type *sink, u32 number, int base, int size,
                                 int precision, int flags)
{
    const char *table =
        (flags & STRING_FLAG_UPPER_CASE) ? string_digits_upper : string_digits_lower;
    if (flags & STRING_FLAG_LEFT) {
        flags &= ~STRING_FLAG_ZERO_PAD;
    }
    if (base < 2 || base > 36) {
        return false;
    }

    // What is left of the field once sign, prefix and digits are placed.
    s64 field = size;
    char sign = '\0';
    if (flags & STRING_FLAG_SIGNED) {
        if (static_cast<s32>(number) < 0) {
            sign = '-';
            number = 0u - number;
        } else if (flags & STRING_FLAG_PLUS) {
            sign = '+';
        } else if (flags & STRING_FLAG_SPACE) {
            sign = ' ';
        }
        field -= sign != '\0';
    }
    int prefix_length = 0;
    if (flags & STRING_FLAG_PREFIX) {
        prefix_length = base == 16 ? 2 : base == 8 ? 1 : 0;
        field -= prefix_length;
    }

    char scratch[STRING_DIGITS_MAXIMUM];
    char *end = scratch + STRING_DIGITS_MAXIMUM;
    char *digits = string_digits_render(end, number, static_cast<u32>(base), table);
    s64 digit_count = end - digits;
    s64 zeros = precision > digit_count ? precision - digit_count : 0;
    field -= digit_count + zeros;
    u64 padding = field > 0 ? static_cast<u64>(field) : 0;

    if (!(flags & (STRING_FLAG_ZERO_PAD | STRING_FLAG_LEFT))) {
        string_sink_fill(sink, ' ', padding);
    }
    if (sign != '\0') {
        string_sink_put(sink, sign);
    }
    if (prefix_length != 0) {
        string_sink_put(sink, '0');
        if (prefix_length == 2) {
            string_sink_put(sink, table[33]);
        }
    }
    if (flags & STRING_FLAG_ZERO_PAD) {
        string_sink_fill(sink, '0', padding);
    }
    string_sink_fill(sink, '0', static_cast<u64>(zeros));
    string_sink_copy(sink, digits, static_cast<u32>(digit_count));
    if (flags & STRING_FLAG_LEFT) {
        string_sink_fill(sink, ' ', padding);
    }
    return true;
}

// Renders `number` into `string`, which the caller sizes for the rendering and
// its terminator. Returns `string`, or NULL with nothing written when `base`
// lies outside 2 to 36. Private to each file that includes this header.
static inline char *number_to_string(char *string, u32 number, int base, int size, int precision,
                                     int flags)
{
    string_sink_type sink = {string, STRING_SINK_UNBOUNDED};
    if (!string_number_render(&sink, number, base, size, precision, flags)) {
        return nullptr;
    }
    *sink.cursor = '\0';
    return string;
}
