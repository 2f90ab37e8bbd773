// Number rendering for the string library, and the output sink that the
// rendering and the formatter write through. Internal to the library: only
// string.cpp and the library's own tests include it.
//
// A rendering is never built in a padded scratch area: padding, sign, prefix,
// zeros and digits go straight into the sink, whose room bounds every write.
// Only when the bound cuts a rendering short do its digits pass through a
// local scratch of 32 characters, the most a u32 has in base 2. Widths and
// precisions may be anything from a wrapped digit run, so lengths are computed
// unsigned from clamped values and padding past the bound is skipped, not
// walked.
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

inline void string_fill(char *to, char character, u32 count)
{
    for (u32 index = 0; index < count; index++) {
        to[index] = character;
    }
}

inline void string_sink_put(string_sink_type *sink, char character)
{
    if (sink->room != 0) {
        *sink->cursor++ = character;
        sink->room--;
    }
}

// Most fills are empty, and a loop of fill may become a call.
inline void string_sink_fill(string_sink_type *sink, char character, u32 count)
{
    if (count == 0) {
        return;
    }
    u32 length = count < sink->room ? count : sink->room;
    string_fill(sink->cursor, character, length);
    sink->cursor += length;
    sink->room -= length;
}

inline void string_text_copy(char *to, const char *text, u32 count)
{
    if (count >= 16) {
        // Long runs, such as the text of a log line, are worth a call.
        __builtin_memcpy(to, text, count);
        return;
    }
    for (; count >= 4; count -= 4) {
        __builtin_memcpy(to, text, 4);
        to += 4;
        text += 4;
    }
    for (; count != 0; count--) {
        *to++ = *text++;
    }
}

inline void string_sink_copy(string_sink_type *sink, const char *text, u32 count)
{
    u32 length = count < sink->room ? count : sink->room;
    string_text_copy(sink->cursor, text, length);
    sink->cursor += length;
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

inline constexpr u32 string_decimal_powers[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
};

// The count of decimal digits of `number`; 0 has one. bits * log10(2)
// estimates it and one comparison corrects it, without a branch. Setting the
// low bit changes no comparison with a power of ten above 1, and makes 0 count
// as 1.
inline u32 string_decimal_digits_count(u32 number)
{
    number |= 1;
    u32 bits = 32 - static_cast<u32>(__builtin_clz(number));
    u32 estimate = (bits * 1233) >> 12;
    return estimate + (number >= string_decimal_powers[estimate]);
}

// Writes the decimal digits of `number` so that they end just before `end`,
// two digits a division.
inline void string_decimal_digits_render(char *end, u32 number)
{
    char *digit = end;
    // A pair moves as one two-byte load and store.
    while (number >= 100) {
        const char *pair = &string_decimal_pairs.digits[2 * (number % 100)];
        number /= 100;
        digit -= 2;
        __builtin_memcpy(digit, pair, 2);
    }
    if (number >= 10) {
        __builtin_memcpy(digit - 2, &string_decimal_pairs.digits[2 * number], 2);
    } else {
        digit[-1] = static_cast<char>('0' + number);
    }
}

// The bits of one digit in a base that is a power of two. Counted from the top,
// as bsr does: a count from the bottom may become tzcnt, which the plain i386
// lacks.
inline u32 string_base_shift(u32 base)
{
    return 31 - static_cast<u32>(__builtin_clz(base));
}

// The count of digits of `number` in `base` (2 to 36); 0 has one digit.
inline u32 string_digits_count(u32 number, u32 base)
{
    if (base == 10) {
        return string_decimal_digits_count(number);
    }
    u32 bits = 32 - static_cast<u32>(__builtin_clz(number | 1));
    if ((base & (base - 1)) == 0) {
        u32 shift = string_base_shift(base);
        return (bits + shift - 1) / shift;
    }
    u32 count = 1;
    while (number >= base) {
        number /= base;
        count++;
    }
    return count;
}

// Writes the digits of `number` in `base` (2 to 36) so that they end just
// before `end`. 0 has the single digit 0. Base 10 goes two digits a division,
// powers of two by shifts; only other bases divide by a variable.
inline void string_digits_render(char *end, u32 number, u32 base, const char *table)
{
    char *digit = end;
    if (base == 10) {
        string_decimal_digits_render(end, number);
    } else if ((base & (base - 1)) == 0) {
        u32 shift = string_base_shift(base);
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
}

// Writes the `count` digits of `number` into the sink, cut to its room. The
// digits go straight to the output when they fit, and only a cut passes them
// through a scratch.
inline void string_sink_digits(string_sink_type *sink, u32 number, u32 count, u32 base,
                               const char *table)
{
    if (count <= sink->room) {
        sink->cursor += count;
        sink->room -= count;
        string_digits_render(sink->cursor, number, base, table);
        return;
    }
    char scratch[STRING_DIGITS_MAXIMUM];
    string_digits_render(scratch + count, number, base, table);
    string_sink_copy(sink, scratch, count);
}

// The sign of a rendering, '\0' for none, leaving the magnitude in `*number`.
// Only a signed rendering has one.
inline char string_number_sign(u32 *number, int flags)
{
    if (!(flags & STRING_FLAG_SIGNED)) {
        return '\0';
    }
    if (static_cast<s32>(*number) < 0) {
        *number = 0u - *number;
        return '-';
    }
    if (flags & STRING_FLAG_PLUS) {
        return '+';
    }
    return (flags & STRING_FLAG_SPACE) ? ' ' : '\0';
}

// The sign and the base prefix, which come before any zeros, into `head`;
// returns their length, at most 3.
inline u32 string_number_head(char *head, char sign, int base, int flags, const char *table)
{
    u32 length = 0;
    if (sign != '\0') {
        head[length++] = sign;
    }
    if ((flags & STRING_FLAG_PREFIX) && (base == 8 || base == 16)) {
        head[length++] = '0';
        if (base == 16) {
            head[length++] = table[33];
        }
    }
    return length;
}

// Renders `number` into the sink: at least `size` characters, at least
// `precision` digits, a sign only with STRING_FLAG_SIGNED, a prefix for bases
// 8 and 16 with STRING_FLAG_PREFIX. Nothing is ever cut but by the sink's
// room. Returns false, having emitted nothing, when `base` lies outside 2 to
// 36. Width and precision are at most 2^31 - 1, so no sum below wraps.
inline bool string_number_render(string_sink_type *sink, u32 number, int base, int size,
                                 int precision, int flags)
{
    if (base < 2 || base > 36) {
        return false;
    }
    if (flags & STRING_FLAG_LEFT) {
        flags &= ~STRING_FLAG_ZERO_PAD;
    }
    const char *table =
        (flags & STRING_FLAG_UPPER_CASE) ? string_digits_upper : string_digits_lower;
    char head[3];
    u32 head_length =
        string_number_head(head, string_number_sign(&number, flags), base, flags, table);
    u32 digit_count = string_digits_count(number, static_cast<u32>(base));
    u32 digit_total =
        precision > static_cast<int>(digit_count) ? static_cast<u32>(precision) : digit_count;
    u32 width = size > 0 ? static_cast<u32>(size) : 0;
    u32 length = head_length + digit_total;
    u32 padding = width > length ? width - length : 0;

    // Spaces, sign and prefix, zeros, digits, spaces: padding goes to one of
    // the three runs of fill, or none.
    string_sink_fill(sink, ' ', (flags & (STRING_FLAG_ZERO_PAD | STRING_FLAG_LEFT)) ? 0 : padding);
    string_sink_copy(sink, head, head_length);
    string_sink_fill(sink, '0',
                     ((flags & STRING_FLAG_ZERO_PAD) ? padding : 0) + digit_total - digit_count);
    string_sink_digits(sink, number, digit_count, static_cast<u32>(base), table);
    string_sink_fill(sink, ' ', (flags & STRING_FLAG_LEFT) ? padding : 0);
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
