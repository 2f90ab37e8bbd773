// Texts for the number reader, checked against a plain reading of the
// notation: an optional minus, 0x, 0X or 0b, then digits of the base, with
// 32-bit wrapping and the characters consumed counted.
#include <string/string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Gives -1 for anything that is no digit of the base, the terminator included, which is what ends
// the digit loop in model. '9' is 9 in base 10 but -1 in base 2.
int digit_value(char character, unsigned base)
{
    int value = -1;
    if (character >= '0' && character <= '9') {
        value = character - '0';
    } else if (character >= 'a' && character <= 'f') {
        value = character - 'a' + 10;
    } else if (character >= 'A' && character <= 'F') {
        value = character - 'A' + 10;
    }
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

void model(const char *text, int *number, int *characters)
{
    size_t at = 0;
    bool negative = text[at] == '-';
    at += negative;
    unsigned base = 10;
    if (text[at] == '0') {
        // This zero counts as consumed even without a prefix after it: "0" gives 0 with one
        // character, and "0x" with no digits gives 0 with two.
        at++;
        if (text[at] == 'x' || text[at] == 'X') {
            base = 16;
            at++;
        } else if (text[at] == 'b') {
            base = 2;
            at++;
        }
    }
    // Unsigned, because signed overflow would be undefined: "4294967297" wraps to 1.
    uint32_t value = 0;
    for (int digit; (digit = digit_value(text[at], base)) >= 0; at++) {
        value = value * base + static_cast<uint32_t>(digit);
    }
    if (negative) {
        value = 0u - value;
    }
    *number = static_cast<int>(value);
    *characters = static_cast<int>(at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the terminator is caught.
    auto text = std::make_unique<char[]>(size + 1);
    memcpy(text.get(), data, size);
    // A zero byte within the input ends the text early; an empty input becomes "", for which the
    // model expects 0 and no characters.
    text[size] = '\0';

    int expected_number, expected_characters;
    model(text.get(), &expected_number, &expected_characters);

    // Filled with a pattern so that an output left unwritten shows up as a mismatch, unless the
    // expected value happens to equal it.
    int number = 0x5a5a5a5a, characters = 0x5a5a5a5a;
    if (string_to_number(text.get(), &number, &characters) != STRING_RETURN_SUCCESS ||
        number != expected_number || characters != expected_characters) {
        fprintf(stderr, "string_to_number(\"%s\"): got %d, %d characters; expected %d, %d\n",
                text.get(), number, characters, expected_number, expected_characters);
        // The abort is what makes libFuzzer record the input as a crash.
        abort();
    }
    // The count is optional: passing null for it must change neither the result code nor the
    // number.
    int alone = 0x5a5a5a5a;
    if (string_to_number(text.get(), &alone, nullptr) != STRING_RETURN_SUCCESS ||
        alone != expected_number) {
        fprintf(stderr, "string_to_number(\"%s\") without a count: got %d, expected %d\n",
                text.get(), alone, expected_number);
        abort();
    }
    // Two different values, so that a write to either output on the refused call is noticed.
    int untouched = 7, untouched_characters = 9;
    if (string_to_number(nullptr, &untouched, &untouched_characters) !=
            STRING_RETURN_INVALID_ARGUMENT ||
        untouched != 7 || untouched_characters != 9) {
        fprintf(stderr, "string_to_number(NULL) was not refused cleanly\n");
        abort();
    }
    return 0;
}
