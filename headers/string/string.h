// The string library: number parsing, formatted printing, and the inline
// helpers on NUL-terminated byte strings that the IPC and log libraries share.
#pragma once

#include <cstdarg>
#include <orvex/types.h>

enum : return_type {
    STRING_RETURN_SUCCESS = 0,
    STRING_RETURN_INVALID_ARGUMENT = 1,
};

// Flag bits of a number rendering.
enum : int {
    STRING_FLAG_ZERO_PAD = 0x01,
    STRING_FLAG_SIGNED = 0x02,
    STRING_FLAG_PLUS = 0x04,
    STRING_FLAG_SPACE = 0x08,
    STRING_FLAG_LEFT = 0x10,
    STRING_FLAG_PREFIX = 0x20,
    STRING_FLAG_UPPER_CASE = 0x40,
};

// Reads a decimal, 0x/0X hexadecimal or 0b binary integer, with an optional
// leading minus, from the start of `string` into `*number`, and the count of
// characters consumed into `*characters` unless that is NULL. Text without
// digits reads as 0; values wrap modulo 2^32. A NULL `string` is refused with
// STRING_RETURN_INVALID_ARGUMENT and nothing written.
return_type string_to_number(const char *string, int *number, int *characters);

// Expands `format_string` into `output`, which the caller sizes for the whole
// expansion and its terminator. Conversions: d, u, x, X, p, s and %%, with the
// flags - + space # 0, a width, a precision and ignored l letters. A NULL
// format leaves an empty output and returns STRING_RETURN_INVALID_ARGUMENT.
return_type string_print(char *output, const char *format_string, ...);
return_type string_print_va(char *output, const char *format_string, va_list arguments);

// The same expansion, writing at most `size` bytes of it including the
// terminator; with a `size` of 0 nothing is written.
return_type string_print_bounded(char *output, size_type size, const char *format_string, ...);
return_type string_print_bounded_va(char *output, size_type size, const char *format_string,
                                    va_list arguments);

// Copies up to and including the terminator.
inline char *string_copy(char *destination, const char *source)
{
    char *to = destination;
    while ((*to++ = *source++) != '\0') {
    }
    return destination;
}

// Copies at most `count` bytes, stops after a terminator and zero-fills the
// rest of the `count` bytes; a source of `count` bytes or more leaves no
// terminator.
inline char *string_copy_max(char *destination, const char *source, size_type count)
{
    size_type index = 0;
    for (; index < count && source[index] != '\0'; index++) {
        destination[index] = source[index];
    }
    for (; index < count; index++) {
        destination[index] = '\0';
    }
    return destination;
}

inline size_type string_length(const char *string)
{
    size_type length = 0;
    while (string[length] != '\0') {
        length++;
    }
    return length;
}
