// The string library: number parsing, number rendering, formatted printing in
// its unbounded and bounded forms, and the inline string helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <string/string.h>
#include <string/string_number.h>

namespace
{

// Formatter arguments are 32-bit words; a string argument is its pointer.
static_assert(sizeof(const char *) == sizeof(u32));
// Gives a string pointer the u32 form in which the tables and random formats hold their arguments.
// Only the address is kept, so the text must outlive the call that prints it, as string literals
// do. A null pointer becomes the word that `%s` renders as "(null)".
u32 word(const char *text)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(text));
}

// Fills output areas before a call, so that bytes the call must not touch can
// be told from bytes it wrote.
constexpr char GUARD = '\x7f';

// --- string_to_number ---

struct parse_case {
    const char *text;
    int value;
    // How far the parser got, counting the sign and the base prefix: "-0x10" is 5. It stays 0 when
    // the text does not start with a minus or a digit, as for "+5", "  5" and "".
    int characters;
};

// Text without a number is still a success with value 0, so a caller can tell "0" from "abc" only
// by the count, 1 against 0. The hexadecimal prefix is taken in both cases but the binary one only
// as `0b`: "0B101" stops after its first 0. A prefix counts even when no digit follows, so "0x" is
// 2. Values wrap modulo 2^32: 99999999999 - 23 * 4294967296 = 1215752191.
const parse_case parse_cases[] = {
    {"123", 123, 3},
    {"-42", -42, 3},
    {"0x1F", 31, 4},
    {"0XfF", 255, 4},
    {"0b101", 5, 5},
    {"0B101", 0, 1},
    {"007", 7, 3},
    {"0", 0, 1},
    {"-0", 0, 2},
    {"-", 0, 1},
    {"--5", 0, 1},
    {"+5", 0, 0},
    {"  5", 0, 0},
    {"", 0, 0},
    {"abc", 0, 0},
    {"0x", 0, 2},
    {"0xg", 0, 2},
    {"0x-5", 0, 2},
    {"00x5", 0, 2},
    {"12ab", 12, 2},
    {"1e3", 1, 1},
    {"0b102", 2, 4},
    {"-0x10", -16, 5},
    {"0X1g", 1, 3},
    {"4294967295", -1, 10},
    {"4294967296", 0, 10},
    {"2147483648", -2147483648, 10},
    {"-2147483648", -2147483648, 11},
    {"0xFFFFFFFF", -1, 10},
    {"0x100000000", 0, 11},
    // Beyond the obvious rows: digits of other bases, and wrapping in base 2.
    {"0xaBcDeF", 0xABCDEF, 8},
    {"0b11111111111111111111111111111111", -1, 34},
    {"-0b1", -1, 4},
    {"99999999999", 1215752191, 11},
    // The bytes just past the digits and letters, and one with its top bit set.
    {"12:", 12, 2},
    {"0x\xFF", 0, 2},
    {"0x1\xFF", 1, 3},
};

TEST(StringToNumber, Table)
{
    for (const parse_case &row : parse_cases) {
        SCOPED_TRACE(row.text);
        // No row expects 12345 for either output, so a parser that returns success without writing
        // one of them fails the row.
        int value = 12345;
        int characters = 12345;
        EXPECT_EQ(string_to_number(row.text, &value, &characters), STRING_RETURN_SUCCESS);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(characters, row.characters);

        // Without a place for the count the value still comes back.
        value = 12345;
        // The value was set back to 12345 just before, so the result of the first call cannot
        // satisfy the check below.
        EXPECT_EQ(string_to_number(row.text, &value, nullptr), STRING_RETURN_SUCCESS);
        EXPECT_EQ(value, row.value);
    }
}

// A null string is the one input here that is refused. Both outputs must keep what the caller put
// there, unlike for "", which succeeds and sets both to 0.
TEST(StringToNumber, NullStringLeavesOutputsUntouched)
{
    int value = 12345;
    int characters = 678;
    EXPECT_EQ(string_to_number(nullptr, &value, &characters), STRING_RETURN_INVALID_ARGUMENT);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(characters, 678);
}

// --- number_to_string ---

struct render_case {
    u32 number;
    int base;
    // The least width of the whole field, with sign and prefix counted in it. Negative means no
    // width, and a number wider than the field is never cut: 42 in size 1 is still "42".
    int size;
    // The least number of digits, with sign and prefix not counted: 10 in base 16 with precision 4
    // and a prefix is "0X000A". Negative means none.
    int precision;
    int flags;
    const char *rendering;
};

constexpr int ZERO_PAD = STRING_FLAG_ZERO_PAD;
// Decides whether the word is read as signed. Without it 0xFFFFFFFF renders as 4294967295 in base
// 10, and PLUS has no effect: 7 with PLUS alone is "7".
constexpr int SIGNED = STRING_FLAG_SIGNED;
constexpr int PLUS = STRING_FLAG_PLUS;
// Holds the sign's place with a space on a number that is not negative. PLUS wins when both are
// set.
constexpr int SPACE = STRING_FLAG_SPACE;
// Puts the padding after the number and overrides ZERO_PAD, since zeros on the right would change
// the value shown.
constexpr int LEFT = STRING_FLAG_LEFT;
// Adds 0x in base 16 and 0 in base 8, also to the value 0, and nothing in base 10.
constexpr int PREFIX = STRING_FLAG_PREFIX;
constexpr int UPPER_CASE = STRING_FLAG_UPPER_CASE;

// Spells a negative number as the word the renderer takes: -5 becomes 4294967291. The explicit
// cast is needed because a braced row does not accept a negative constant for a u32 member.
constexpr u32 negative(s32 value)
{
    return static_cast<u32>(value);
}

// Two rules differ from C's printf. Zero with precision 0 still renders "0", and ZERO_PAD keeps
// working beside a precision: 42 with precision 5 is 00042, then size 8 fills it to 00000042. Zero
// padding goes between the sign or prefix and the digits, so -5 in size 6 is "-00005", while
// padding with spaces goes before the sign.
const render_case render_cases[] = {
    {0, 10, -1, -1, SIGNED, "0"},
    {0, 10, -1, 0, SIGNED, "0"},
    {0, 16, -1, -1, PREFIX, "0x0"},
    {0, 8, -1, -1, PREFIX, "00"},
    {5, 10, 6, -1, SIGNED | ZERO_PAD, "000005"},
    {negative(-5), 10, 6, -1, SIGNED | ZERO_PAD, "-00005"},
    {negative(-5), 10, 6, -1, SIGNED, "    -5"},
    {negative(-5), 10, 6, -1, SIGNED | LEFT, "-5    "},
    {negative(-1), 10, -1, -1, 0, "4294967295"},
    {negative(-5), 16, -1, -1, SIGNED, "-5"},
    {255, 16, -1, -1, PREFIX, "0xff"},
    {255, 16, -1, -1, PREFIX | UPPER_CASE, "0XFF"},
    {255, 16, 8, -1, PREFIX | ZERO_PAD, "0x0000ff"},
    {255, 16, 8, -1, PREFIX, "    0xff"},
    {255, 16, 8, -1, PREFIX | LEFT, "0xff    "},
    {255, 10, -1, -1, PREFIX, "255"},
    {10, 16, -1, 4, PREFIX | UPPER_CASE, "0X000A"},
    {8, 8, -1, -1, PREFIX, "010"},
    {8, 8, 5, -1, PREFIX, "  010"},
    {8, 8, 5, -1, PREFIX | ZERO_PAD, "00010"},
    {7, 10, 5, 3, SIGNED | ZERO_PAD, "00007"},
    {7, 10, 5, 3, SIGNED, "  007"},
    {7, 10, -1, -1, SIGNED | PLUS, "+7"},
    {7, 10, -1, -1, SIGNED | SPACE, " 7"},
    {7, 10, -1, -1, SIGNED | PLUS | SPACE, "+7"},
    {7, 10, -1, -1, PLUS, "7"},
    {1, 10, 3, -1, SIGNED | SPACE | ZERO_PAD, " 01"},
    {negative(-2147483647 - 1), 10, -1, -1, SIGNED, "-2147483648"},
    {negative(-2147483647 - 1), 10, 12, -1, SIGNED | ZERO_PAD, "-02147483648"},
    {negative(-1), 16, -1, -1, 0, "ffffffff"},
    {5, 2, -1, -1, 0, "101"},
    {35, 36, -1, -1, 0, "z"},
    {35, 36, -1, -1, UPPER_CASE, "Z"},
    {42, 10, 2, -1, 0, "42"},
    {42, 10, 1, -1, 0, "42"},
    {123, 10, -5, -1, 0, "123"},
    {42, 10, -1, 5, LEFT, "00042"},
    {42, 10, 8, 5, SIGNED | PLUS | LEFT, "+00042  "},
    {42, 10, 8, 5, ZERO_PAD | LEFT, "00042   "},
    {42, 10, 8, 5, ZERO_PAD, "00000042"},
    {42, 16, 8, -1, UPPER_CASE | ZERO_PAD, "0000002A"},
    // The widest digit runs, the generic division path, and every digit.
    {negative(-1), 2, -1, -1, 0, "11111111111111111111111111111111"},
    {negative(-1), 36, -1, -1, 0, "1z141z3"},
    {negative(-1), 8, -1, -1, PREFIX, "037777777777"},
    {1295, 36, -1, -1, UPPER_CASE, "ZZ"},
    {0x01234567, 16, -1, -1, 0, "1234567"},
    {0x89ABCDEF, 16, -1, -1, UPPER_CASE, "89ABCDEF"},
    {1234567890, 10, -1, -1, 0, "1234567890"},
    {100, 10, -1, -1, 0, "100"},
    {9, 10, -1, -1, 0, "9"},
    {10, 3, -1, -1, 0, "101"},
    // Sizes and precisions at the ends of the int range must not overflow.
    {5, 10, -2147483647 - 1, -1, SIGNED | PREFIX, "5"},
    {5, 16, -2147483647 - 1, -2147483647 - 1, SIGNED | PLUS | PREFIX, "+0x5"},
};

TEST(NumberToString, Table)
{
    for (const render_case &row : render_cases) {
        SCOPED_TRACE(row.rendering);
        char output[80];
        memset(output, GUARD, sizeof output);
        // The return value is the start of the area, not the end of the text, so a caller
        // appending further text must find the end itself.
        EXPECT_EQ(
            number_to_string(output, row.number, row.base, row.size, row.precision, row.flags),
            output);
        EXPECT_STREQ(output, row.rendering);
        // The terminator sits at strlen, and the byte after it must still be GUARD. For "0x0" that
        // is index 4.
        EXPECT_EQ(output[strlen(row.rendering) + 1], GUARD);
    }
}

// The accepted bases are 2 to 36, the most that ten digits and 26 letters can show. Outside them
// the result is null and not even a terminator is written, so the area must not be read as a
// string afterwards.
TEST(NumberToString, BasesOutsideTheRangeWriteNothing)
{
    for (int base : {0, 1, 37, -10, 2147483647}) {
        SCOPED_TRACE(base);
        char output[16];
        memset(output, GUARD, sizeof output);
        // Size, precision and zero padding are set so that a renderer that pads before it checks
        // the base would leave zeros in the area.
        EXPECT_EQ(number_to_string(output, 42, base, 8, 4, SIGNED | ZERO_PAD), nullptr);
        for (char byte : output) {
            EXPECT_EQ(byte, GUARD);
        }
    }
}

// A field as wide as the caller's area allows is rendered whole.
TEST(NumberToString, WideFieldsAreRenderedWhole)
{
    std::vector<char> output(1200, GUARD);
    ASSERT_EQ(number_to_string(output.data(), 0xBEEF, 16, 1000, 900, PREFIX | LEFT), output.data());
    // The precision of 900 is 896 zeros and the four digits. The prefix makes that 902, and 98
    // spaces fill the width of 1000, which leaves the terminator at index 1000.
    std::string expected = "0x" + std::string(896, '0') + "beef" + std::string(98, ' ');
    EXPECT_EQ(std::string(output.data()), expected);
    EXPECT_EQ(output[1001], GUARD);
}

// --- string_print ---

struct print_case {
    const char *format;
    // Words not given in a row are zero. Each call passes all three, and a format that takes fewer
    // leaves the rest unread.
    u32 arguments[3];
    const char *output;
    // Only the row with the null format sets this. Its expected output is "", so the unbounded
    // form must write a terminator even when it refuses the format.
    return_type result = STRING_RETURN_SUCCESS;
};

const char *const NO_TEXT = nullptr;

// Where this syntax departs from C: `%p` is upper-case hexadecimal without a prefix, a precision
// on `%s` is ignored ("%.1s" prints all of "abc"), and `l` changes nothing, each argument being
// one word. An unknown conversion prints nothing and takes no argument, so in "%c%d" with 65 and 7
// the `%d` prints 65. In "%hd" the `h` ends the conversion and the `d` is plain text. A width of
// 4294967306 wraps to 10, and 4294967295 wraps to -1, which is no width.
const print_case print_cases[] = {
    {"%d", {0}, "0"},
    {"%.0d", {0}, "0"},
    {"%.d", {0}, "0"},
    {"%3.d", {0}, "  0"},
    {"%6d", {negative(-5)}, "    -5"},
    {"%06d", {negative(-5)}, "-00005"},
    {"[%-6d]", {negative(-5)}, "[-5    ]"},
    {"[%-10d]", {negative(-123)}, "[-123      ]"},
    {"%d and %u", {0xFFFFFFFF, 0xFFFFFFFF}, "-1 and 4294967295"},
    {"%x", {0xFFFFFFFF}, "ffffffff"},
    {"%+d", {5}, "+5"},
    {"% d", {5}, " 5"},
    {"% +d", {5}, "+5"},
    {"% d", {negative(-5)}, "-5"},
    {"%+u", {5}, "5"},
    {"%+.3d", {7}, "+007"},
    {"%.5u", {7}, "00007"},
    {"%.10d", {5}, "0000000005"},
    {"%#x", {255}, "0xff"},
    {"%#X", {255}, "0XFF"},
    {"%#x", {0}, "0x0"},
    {"%X", {0xABC}, "ABC"},
    {"%.3x", {0xABC}, "abc"},
    {"%p", {0x1F}, "1F"},
    {"%#p", {0xAB}, "0XAB"},
    {"[%#.3x]", {0xA}, "[0x00a]"},
    {"[%#8x]", {0xBEE}, "[   0xbee]"},
    {"[%-8x]", {0xBEE}, "[bee     ]"},
    {"[%08X]", {0xBEE}, "[00000BEE]"},
    {"[%10u]", {123}, "[       123]"},
    {"[%#5u]", {5}, "[    5]"},
    {"%.5d", {42}, "00042"},
    {"[%8.5d]", {42}, "[   00042]"},
    {"[%-8.5d]", {42}, "[00042   ]"},
    {"[%08.5d]", {42}, "[00000042]"},
    {"[%-05d]", {42}, "[42   ]"},
    {"[%00005d]", {5}, "[00005]"},
    {"%.03d", {9}, "009"},
    {"%.0x", {255}, "ff"},
    {"%ld %lld %llu", {1, 2, 3}, "1 2 3"},
    {"%5%", {}, "%"},
    {"[%-%]", {}, "[%]"},
    {"100%% sure", {}, "100% sure"},
    {"a%cb", {}, "ab"},
    {"%c%d", {65, 7}, "65"},
    {"%hd", {}, "d"},
    {"%q%d", {7}, "7"},
    {"%*d", {}, "d"},
    {"[%5l]", {}, "["},
    {"%s", {word("abc")}, "abc"},
    {"[%5s]", {word("abc")}, "[  abc]"},
    {"[%-5s]", {word("abc")}, "[abc  ]"},
    {"[%05s]", {word("abc")}, "[  abc]"},
    {"[%.1s]", {word("abc")}, "[abc]"},
    {"[%2s]", {word("abcdef")}, "[abcdef]"},
    {"[%s][%-4s][%4s]", {word(""), word("ab"), word("cd")}, "[][ab  ][  cd]"},
    {"%s", {word(NO_TEXT)}, "(null)"},
    {"[%8s]", {word(NO_TEXT)}, "[  (null)]"},
    {"[%-8s]", {word(NO_TEXT)}, "[(null)  ]"},
    {"abc%", {}, "abc"},
    {"abc%-5", {}, "abc"},
    {"Bad packet received (class = %x).", {0xA0005}, "Bad packet received (class = a0005)."},
    {"", {}, ""},
    {nullptr, {}, "", STRING_RETURN_INVALID_ARGUMENT},
    // Renderings longer than ten characters, or eight in hexadecimal.
    {"%+d", {2147483647}, "+2147483647"},
    {"% d", {2147483647}, " 2147483647"},
    {"%d", {0x80000000}, "-2147483648"},
    {"[%20d]", {negative(-5)}, "[                  -5]"},
    {"%.12u", {7}, "000000000007"},
    {"%#x", {0x12345678}, "0x12345678"},
    {"%#.10x", {1}, "0x0000000001"},
    {"[%-12X]", {0xBEEF}, "[BEEF        ]"},
    {"[%012p]", {0xBEEF}, "[00000000BEEF]"},
    // Digit runs wrap modulo 2^32; a negative width is no width.
    {"[%4294967295d]", {negative(-5)}, "[-5]"},
    {"[%2147483648d]", {5}, "[5]"},
    {"[%4294967306d]", {5}, "[         5]"},
    {"[%.4294967295d]", {5}, "[5]"},
    {"[%.2147483648x]", {0xAB}, "[ab]"},
    {"[%-4294967295s]", {word("ab")}, "[ab]"},
    // Unfinished conversions at the end, after each of their parts.
    {"x%#", {}, "x"},
    {"x%12", {}, "x"},
    {"x%.", {}, "x"},
    {"x%.3", {}, "x"},
    {"x%ll", {}, "x"},
};

// The va_list form, as a caller's own variadic function reaches it.
return_type print_through_va(char *output, const char *format_string, ...)
{
    va_list arguments;
    va_start(arguments, format_string);
    return_type result = string_print_va(output, format_string, arguments);
    // The result is held in a variable because va_end has to run in this function before it
    // returns.
    va_end(arguments);
    return result;
}

TEST(StringPrint, Table)
{
    // Both functions have the same signature, which lets one loop run them over the same rows and
    // hold them to the same output.
    for (auto print : {string_print, print_through_va}) {
        SCOPED_TRACE(print == string_print ? "string_print" : "string_print_va");
        for (const print_case &row : print_cases) {
            SCOPED_TRACE(row.format == nullptr ? "NULL" : row.format);
            char output[80];
            memset(output, GUARD, sizeof output);
            EXPECT_EQ(
                print(output, row.format, row.arguments[0], row.arguments[1], row.arguments[2]),
                row.result);
            EXPECT_STREQ(output, row.output);
            EXPECT_EQ(output[strlen(row.output) + 1], GUARD);
        }
    }
}

// The bounded form writes the prefix of the unbounded output that fits and a
// terminator, and nothing else.
void expect_bounded_output(const std::string &whole, size_type size, const char *written,
                           size_type area)
{
    // Size 0 has to be set apart, since size - 1 is no length then. For "abc", size 3 keeps 2
    // characters and size 10 keeps all 3.
    size_type kept = size == 0 ? 0 : std::min<size_type>(size - 1, whole.size());
    for (size_type index = 0; index < area; index++) {
        // In order: the kept text, one terminator, then untouched bytes up to the end of the area.
        // The test of size matters at index 0 of a call with size 0, where kept is 0 too but no
        // terminator may be written.
        char expected = index < kept ? whole[index] : index == kept && size != 0 ? '\0' : GUARD;
        if (written[index] != expected) {
            // Reports the first wrong byte and stops, so one shifted output does not give a
            // failure for each byte after it. The failure is not fatal, and the caller goes on to
            // its other bounds. Bytes are shown as numbers because the terminator and GUARD do not
            // print.
            ADD_FAILURE() << "size " << size << ": byte " << index << " is "
                          << static_cast<int>(written[index]) << ", expected "
                          << static_cast<int>(expected);
            return;
        }
    }
}

TEST(StringPrintBounded, TableRowsAtEveryBound)
{
    for (const print_case &row : print_cases) {
        SCOPED_TRACE(row.format == nullptr ? "NULL" : row.format);
        std::string whole = row.output;
        // Runs from no room at all, through each cut, to the exact fit at length + 1 and one byte
        // to spare. For "abc" these are the sizes 0 to 5.
        for (size_type size = 0; size <= whole.size() + 2; size++) {
            char output[80];
            memset(output, GUARD, sizeof output);
            // The expected result does not depend on size: output cut at the bound still returns
            // success, so the return value does not tell a caller that text was lost.
            EXPECT_EQ(string_print_bounded(output, size, row.format, row.arguments[0],
                                           row.arguments[1], row.arguments[2]),
                      row.result);
            expect_bounded_output(whole, size, output, sizeof output);
        }
    }
}

// Formats built at random from every part of the syntax, with arguments to
// match: the conversions that take an argument get a string pointer for s and
// a number otherwise.
struct generated_format {
    std::string format;
    // A format has at most five pieces and each takes at most one argument, so six words are
    // enough. Unused ones stay zero.
    u32 arguments[6] = {};
};

// The order matters: the comparison with snprintf picks entries by index and has to step over the
// null at index 3.
const char *const generated_texts[] = {"", "a", "hello", nullptr, "a longer text, with spaces"};

u32 generated_number(std::mt19937 &random)
{
    static const u32 edges[] = {0,          1,          7,          9,          10,
                                99,         100,        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                0xFFFFFFFB, 1000000000, 0xA0005,    0xBEE};
    if (random() % 2 == 0) {
        return edges[random() % std::size(edges)];
    }
    // The random shift spreads the values over all magnitudes. Without it nearly all would have
    // nine or ten decimal digits. The shift stays below 32, the width of the word.
    return static_cast<u32>(random()) >> (random() % 32);
}

std::string generated_digits(std::mt19937 &random)
{
    // As a width or precision these wrap to -1, 10 and the lowest int, and the last is a plain
    // zero.
    static const char *const wrapping[] = {"4294967295", "4294967306", "2147483648", "0"};
    if (random() % 8 == 0) {
        return wrapping[random() % std::size(wrapping)];
    }
    // Staying below 40 keeps five pieces well within the 1024 bytes the caller sets aside for the
    // whole output.
    return std::to_string(random() % 40);
}

generated_format generate_format(std::mt19937 &random)
{
    // Holds no percent sign, so a literal piece cannot start a conversion.
    static const char literal_characters[] = "ab []()=.-,0";
    static const char flag_characters[] = "-+ #0";
    // Repeated letters are drawn more often. The last five, c to *, are not conversions that
    // print, and take no argument.
    static const char conversions[] = "dduuxXXpss%%cqhk*";
    generated_format generated;
    int taken = 0;
    int pieces = static_cast<int>(random() % 6);
    for (int piece = 0; piece < pieces; piece++) {
        if (random() % 3 == 0) {
            int length = static_cast<int>(random() % 6);
            for (int index = 0; index < length; index++) {
                generated.format += literal_characters[random() % (sizeof literal_characters - 1)];
            }
            continue;
        }
        generated.format += '%';
        for (int flags = static_cast<int>(random() % 4); flags > 0; flags--) {
            generated.format += flag_characters[random() % (sizeof flag_characters - 1)];
        }
        if (random() % 2 == 0) {
            std::string width = generated_digits(random);
            // Only the digits "0" are dropped here, because a 0 in this place would be read as the
            // zero-padding flag and not as a width.
            if (width[0] != '0') {
                generated.format += width;
            }
        }
        if (random() % 3 == 0) {
            generated.format += '.';
            // One time in four the point stands alone, which the formatter must take as a
            // precision of zero.
            if (random() % 4 != 0) {
                generated.format += generated_digits(random);
            }
        }
        generated.format.append(random() % 3, 'l');
        // Now and then the format ends inside a conversion.
        if (piece == pieces - 1 && random() % 8 == 0) {
            // Ends the format after the flags, width, precision or `l`, and takes no argument.
            // Only the last piece may do so, since a later one would be read as the rest of this
            // conversion.
            break;
        }
        // The - 1 leaves out the array's terminator. Drawn as a conversion, it would end the
        // format early, and the strchr below would match it and use up an argument.
        char conversion = conversions[random() % (sizeof conversions - 1)];
        generated.format += conversion;
        if (conversion == 's') {
            generated.arguments[taken++] =
                word(generated_texts[random() % std::size(generated_texts)]);
        } else if (strchr("duxXp", conversion) != nullptr) {
            generated.arguments[taken++] = generated_number(random);
        }
    }
    return generated;
}

return_type print_generated(char *output, const generated_format &generated)
{
    const u32 *words = generated.arguments;
    // All six words are passed whatever the format takes. The bounded twin below passes the same
    // ones, so the two outputs can differ only by the bound.
    return string_print(output, generated.format.c_str(), words[0], words[1], words[2], words[3],
                        words[4], words[5]);
}

return_type print_generated_bounded(char *output, size_type size, const generated_format &generated)
{
    const u32 *words = generated.arguments;
    return string_print_bounded(output, size, generated.format.c_str(), words[0], words[1],
                                words[2], words[3], words[4], words[5]);
}

TEST(StringPrintBounded, AgreesWithTheUnboundedFormOnGeneratedFormats)
{
    // The seed is fixed, so each run of the test builds the same formats and a failure can be
    // repeated.
    std::mt19937 random(20240603);
    for (int round = 0; round < 3000; round++) {
        generated_format generated = generate_format(random);
        SCOPED_TRACE(generated.format);

        std::vector<char> whole_area(1024, GUARD);
        ASSERT_EQ(print_generated(whole_area.data(), generated), STRING_RETURN_SUCCESS);
        std::string whole = whole_area.data();
        // Makes sure the byte after the terminator lies inside the area before the next line reads
        // it.
        ASSERT_LT(whole.size() + 1, whole_area.size());
        EXPECT_EQ(whole_area[whole.size() + 1], GUARD);

        for (size_type size = 0; size <= whole.size() + 2; size++) {
            // A new area for each bound, at least six bytes longer than the largest one, so that a
            // write past the bound shows up as a changed GUARD.
            std::vector<char> bounded_area(whole.size() + 8, GUARD);
            ASSERT_EQ(print_generated_bounded(bounded_area.data(), size, generated),
                      STRING_RETURN_SUCCESS);
            expect_bounded_output(whole, size, bounded_area.data(), bounded_area.size());
        }
    }
}

// Where the two syntaxes mean the same, the C library is an independent
// reference: no # with d or u or the value 0, no 0 flag with a precision, no
// value 0 with precision 0, s only with width and minus.
TEST(StringPrint, AgreesWithSnprintfOnSharedFormats)
{
    std::mt19937 random(7);
    static const char number_flags[] = "-+ 0";
    for (int round = 0; round < 5000; round++) {
        std::string format;
        u32 arguments[4] = {};
        int taken = 0;
        for (int piece = 0; piece < 4; piece++) {
            // The mark between pieces shows where each field starts, so padding that lands in the
            // wrong field is seen.
            format += "<";
            char conversion = "duxXs%"[random() % 6];
            if (conversion == '%') {
                format += "%%";
                continue;
            }
            format += '%';
            u32 value = generated_number(random);
            // Strings get no precision: C would cut the text to it, while this formatter prints
            // the text whole.
            bool has_precision = conversion != 's' && random() % 2 == 0;
            unsigned precision = random() % 15;
            if (conversion == 's') {
                if (random() % 2 == 0) {
                    format += '-';
                }
            } else {
                for (int flags = static_cast<int>(random() % 3); flags > 0; flags--) {
                    char flag = number_flags[random() % 4];
                    // C ignores the 0 flag when a precision is given, but here it still pads:
                    // "%08.5d" of 42 is 00000042, where C prints three spaces and 00042.
                    if (flag != '0' || !has_precision) {
                        format += flag;
                    }
                }
                // With `#`, C writes a zero as "0" and this formatter as "0x0", so the flag is
                // left to other values. C does not define it for d and u.
                if ((conversion == 'x' || conversion == 'X') && value != 0 && random() % 2 == 0) {
                    format += '#';
                }
            }
            if (random() % 2 == 0) {
                // Starts at 1, so the width cannot be read as a 0 flag.
                format += std::to_string(1 + random() % 25);
            }
            if (has_precision) {
                format += '.' + std::to_string(precision);
                // C prints nothing for zero with precision 0, and this formatter prints "0".
                // Changing the value keeps the precision under test.
                if (precision == 0 && value == 0) {
                    value = 1;
                }
            }
            format += conversion;
            // Index 4 or 0 to 2, never the null at 3, because C does not define `%s` with a null
            // pointer.
            arguments[taken++] = conversion == 's'
                                     ? word(generated_texts[random() % 3 == 0 ? 4 : random() % 3])
                                     : value;
        }
        SCOPED_TRACE(format);
        char ours[512];
        char theirs[512];
        ASSERT_EQ(string_print(ours, format.c_str(), arguments[0], arguments[1], arguments[2],
                               arguments[3]),
                  STRING_RETURN_SUCCESS);
        // The string words reach snprintf's `%s` as plain u32 values, which works only where a
        // pointer is as wide as a u32. The static_assert near the top of the file holds the build
        // to that.
        snprintf(theirs, sizeof theirs, format.c_str(), arguments[0], arguments[1], arguments[2],
                 arguments[3]);
        EXPECT_STREQ(ours, theirs);
    }
}

// A full rendering reaches the output however far past the old scratch sizes
// it runs.
TEST(StringPrint, LongFieldsReachTheOutputWhole)
{
    std::vector<char> output(100100, GUARD);
    ASSERT_EQ(string_print(output.data(), "<%100000d>", negative(-5)), STRING_RETURN_SUCCESS);
    // The 99998 spaces and the two characters of -5 make the width of 100000. With both brackets
    // and the terminator that is 100003 bytes of the 100100.
    std::string expected = "<" + std::string(99998, ' ') + "-5>";
    EXPECT_EQ(std::string(output.data()), expected);
    EXPECT_EQ(output[expected.size() + 1], GUARD);

    // The second output is much shorter than the first. Without a refill the byte after its
    // terminator would be a space left from the first call, and the GUARD check would fail.
    std::fill(output.begin(), output.end(), GUARD);
    ASSERT_EQ(string_print(output.data(), "%#.5000X|%-3000s|", 0xC0DE, "ok"),
              STRING_RETURN_SUCCESS);
    // The precision of 5000 counts digits only: 4996 zeros and C0DE, with the prefix in front. The
    // string is filled up to 3000 with 2998 spaces.
    expected = "0X" + std::string(4996, '0') + "C0DE|ok" + std::string(2998, ' ') + "|";
    EXPECT_EQ(std::string(output.data()), expected);
    EXPECT_EQ(output[expected.size() + 1], GUARD);
}

struct huge_case {
    const char *format;
    u32 argument;
    // What fits in the bound, not the whole rendering: 63 characters in each row but the last.
    std::string output;
};

// Widths and precisions up to 2^31 - 1, and a digit run that wraps to about
// 1.2 thousand million: the bounded form stops at its bound, and skips the
// rest of the padding rather than walking it.
TEST(StringPrintBounded, HugeFieldsStayWithinTheBound)
{
    constexpr size_type SIZE = 64;
    const std::string spaces(SIZE - 1, ' ');
    const std::string zeros(SIZE - 1, '0');
    // The row with four conversions asks for more than 2^32 characters in total, so a 32-bit count
    // of the output would wrap there. Signs and prefixes still come before the zeros, so one or
    // two fewer zeros fit. The width on `%%` is ignored, which is why the last row is short.
    const huge_case cases[] = {
        {"%2147483647d", 5, spaces},
        {"%99999999999d", 5, spaces},
        {"%-2147483647d", 5, "5" + spaces.substr(1)},
        {"%02147483647x", 0xAB, zeros},
        {"%.2147483647u", 5, zeros},
        {"%+.2147483647d", 5, "+" + zeros.substr(1)},
        {"%#2147483647.2147483647X", 5, "0X" + zeros.substr(2)},
        {"%2147483647s", word("abc"), spaces},
        {"%-2147483647s", word("abc"), "abc" + spaces.substr(3)},
        {"%2147483647d%2147483647d%2147483647d%2147483647d", 5, spaces},
        {"[%2147483647%]", 0, "[%]"},
    };
    for (const huge_case &row : cases) {
        SCOPED_TRACE(row.format);
        char output[SIZE + 32];
        memset(output, GUARD, sizeof output);
        ASSERT_EQ(string_print_bounded(output, SIZE, row.format, row.argument, row.argument,
                                       row.argument, row.argument),
                  STRING_RETURN_SUCCESS);
        EXPECT_EQ(std::string(output), row.output);
        // Starts right after the terminator. That is the first byte past the bound for a full row,
        // and index 4 for "[%]", whose unused room must stay untouched too.
        for (size_type index = row.output.size() + 1; index < sizeof output; index++) {
            ASSERT_EQ(output[index], GUARD) << "byte " << index;
        }
    }
}

// A null format is refused at any size, but the terminator is still written when there is room for
// it, so the caller's area reads as an empty string. The call with size 0 comes first, while the
// area is still all GUARD.
TEST(StringPrintBounded, NullFormat)
{
    char output[4];
    memset(output, GUARD, sizeof output);
    EXPECT_EQ(string_print_bounded(output, 0, nullptr), STRING_RETURN_INVALID_ARGUMENT);
    EXPECT_EQ(output[0], GUARD);
    EXPECT_EQ(string_print_bounded(output, 4, nullptr), STRING_RETURN_INVALID_ARGUMENT);
    EXPECT_EQ(output[0], '\0');
    EXPECT_EQ(output[1], GUARD);
}

// --- the inline helpers ---

struct copy_max_case {
    const char *source;
    // Exactly this many bytes are written. A shorter source is filled up with zeros, and one as
    // long as the count or longer gets no terminator, so "abc" with count 3 does not end as a
    // string.
    size_type count;
    // `count` bytes of the destination after the copy; '.' stands for a zero.
    const char *bytes;
};

const copy_max_case copy_max_cases[] = {
    {"abc", 6, "abc..."},  {"abc", 4, "abc."}, {"abc", 3, "abc"},
    {"abcdef", 4, "abcd"}, {"", 3, "..."},     {"abc", 0, ""},
};

TEST(StringCopyMax, Table)
{
    for (const copy_max_case &row : copy_max_cases) {
        SCOPED_TRACE(row.source);
        char destination[16];
        memset(destination, GUARD, sizeof destination);
        EXPECT_EQ(string_copy_max(destination, row.source, row.count), destination);
        for (size_type index = 0; index < row.count; index++) {
            // The dot can stand for a zero because no source in the table contains one.
            EXPECT_EQ(destination[index], row.bytes[index] == '.' ? '\0' : row.bytes[index])
                << "byte " << index;
        }
        // The byte just past the count stays as it was, also where the copy ends without a
        // terminator. With count 0 that is the first byte.
        EXPECT_EQ(destination[row.count], GUARD);
    }
}

TEST(StringCopy, CopiesTheTerminatorAndNothingAfter)
{
    char destination[8];
    memset(destination, GUARD, sizeof destination);
    EXPECT_EQ(string_copy(destination, "abc"), destination);
    // Both strings are given a length of 5, since a comparison that stopped at the terminator
    // would miss the byte after it. That byte, 0x7f, is GUARD.
    EXPECT_EQ(std::string(destination, 5), std::string("abc\0\x7f", 5));
    EXPECT_EQ(string_length(destination), 3u);
    EXPECT_EQ(string_length(""), 0u);
}

} // namespace
