// The string library against its peers in one run: string_print against the C
// library's snprintf and {fmt}'s runtime-format format_to, string_to_number
// against strtol and std::from_chars. Every peer gets the same inputs; after
// the run a table gives each peer's time as a multiple of the library's.
#include "support/ratio_report.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <string/string.h>

namespace
{

// Values of every magnitude, so that digit counts and branches vary as in use.
constexpr int VALUE_COUNT = 256;

// The generator is seeded with a constant, so each run and each peer works on the same 256 values.
std::vector<u32> values_build()
{
    std::mt19937 random(1);
    std::vector<u32> values(VALUE_COUNT);
    for (u32 &value : values) {
        // The shift count is 0 to 31, which keeps the shift of a 32-bit value defined and spreads
        // the results over all bit lengths: a shift of 28 leaves 0 to 15, a shift of 0 the full
        // range.
        value = static_cast<u32>(random()) >> (random() % 32);
    }
    return values;
}

const std::vector<u32> values = values_build();

struct format_case {
    const char *name;
    // Handed to both string_print and snprintf. Its second character also picks the argument's
    // type in print_each, so a signed conversion is recognised only when the format starts with
    // %d.
    const char *print_format;
    const char *fmt_format;
    bool text;
};

// Both formats of a row must produce the same text, or the peers would be timed on different work.
const format_case format_cases[] = {
    {"%d", "%d", "{}", false},
    {"%u", "%u", "{}", false},
    {"%x", "%x", "{:x}", false},
    {"%08X", "%08X", "{:08X}", false},
    {"%s", "%s", "{}", true},
    {"class line", "Bad packet received (class = %x).", "Bad packet received (class = {:x}).",
     false},
};

// print_each picks an entry with value % 4, so the count here and that divisor must change
// together.
const char *const texts[] = {"file_system", "log", "Handling connection", "coreview"};

// Runs `print(output, argument)` once a step, with the format's argument of
// that step: a text, an int for %d, a u32 for the other conversions.
template <typename print_function>
void print_each(benchmark::State &state, const format_case &format, print_function print)
{
    // The longest output is the class line with eight hex digits, 39 characters and a terminator.
    char output[128];
    u32 index = 0;
    for (auto _ : state) {
        u32 value = values[index++ % VALUE_COUNT];
        if (format.text) {
            print(output, texts[value % 4]);
        } else if (format.print_format[1] == 'd') {
            // The cast makes {fmt} print a signed number as %d does, since it goes by the
            // argument's type: 0xffffffff comes out as -1 from both.
            print(output, static_cast<int>(value));
        } else {
            print(output, value);
        }
        // Together these two make the compiler treat the written characters as read, so the
        // formatting cannot be dropped as dead work.
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
}

void print_library(benchmark::State &state, const format_case &format)
{
    print_each(state, format, [&](char *output, auto argument) {
        string_print(output, format.print_format, argument);
    });
}

void print_snprintf(benchmark::State &state, const format_case &format)
{
    print_each(state, format, [&](char *output, auto argument) {
        // The 128 repeats the size of the buffer in print_each, which the bare pointer no longer
        // carries.
        snprintf(output, 128, format.print_format, argument);
    });
}

void print_fmt(benchmark::State &state, const format_case &format)
{
    // format_to writes no terminator but returns the position after the last character, so the
    // zero is stored there to leave a C string as the other two do.
    print_each(state, format, [&](char *output, auto argument) {
        *fmt::format_to(output, fmt::runtime(format.fmt_format), argument) = '\0';
    });
}

// Texts to parse: decimal with and without a minus sign, and hexadecimal with
// its 0x prefix, which strtol skips by itself and from_chars is spared.
struct parse_inputs {
    std::vector<std::string> decimal;
    std::vector<std::string> hexadecimal;
};

parse_inputs parse_inputs_build()
{
    parse_inputs inputs;
    for (u32 value : values) {
        // Halving clears the top bit, so the number fits an int and can be negated without
        // overflow.
        int number = static_cast<int>(value >> 1);
        // A value of 12 gives "-6" and "0x6", a value of 10 gives "5" and "0x5"; the hexadecimal
        // text never has a sign.
        if (value % 4 == 0) {
            number = -number;
        }
        inputs.decimal.push_back(std::to_string(number));
        inputs.hexadecimal.push_back(fmt::format("0x{:x}", value >> 1));
    }
    return inputs;
}

// Must stay below the definition of values: globals of one source file are initialised in order,
// and this one reads them.
const parse_inputs inputs = parse_inputs_build();

enum parse_notation { PARSE_DECIMAL, PARSE_HEXADECIMAL };

const std::vector<std::string> &parse_texts(parse_notation notation)
{
    return notation == PARSE_DECIMAL ? inputs.decimal : inputs.hexadecimal;
}

void parse_library(benchmark::State &state, parse_notation notation)
{
    const std::vector<std::string> &texts = parse_texts(notation);
    u32 index = 0;
    for (auto _ : state) {
        int number = 0;
        int characters;
        // No base is passed, unlike in the two peers below; the notation only selects the texts.
        string_to_number(texts[index++ % VALUE_COUNT].c_str(), &number, &characters);
        benchmark::DoNotOptimize(number);
        benchmark::DoNotOptimize(characters);
    }
}

void parse_strtol(benchmark::State &state, parse_notation notation)
{
    const std::vector<std::string> &texts = parse_texts(notation);
    // With base 16 strtol accepts the 0x prefix, so the text is passed whole.
    int base = notation == PARSE_DECIMAL ? 10 : 16;
    u32 index = 0;
    for (auto _ : state) {
        char *end;
        long number = strtol(texts[index++ % VALUE_COUNT].c_str(), &end, base);
        benchmark::DoNotOptimize(number);
        benchmark::DoNotOptimize(end);
    }
}

void parse_from_chars(benchmark::State &state, parse_notation notation)
{
    const std::vector<std::string> &texts = parse_texts(notation);
    int base = notation == PARSE_DECIMAL ? 10 : 16;
    // Without the skip from_chars would read the 0 of "0x6", stop at the x and yield 0.
    size_t skip = notation == PARSE_DECIMAL ? 0 : 2;
    u32 index = 0;
    for (auto _ : state) {
        const std::string &text = texts[index++ % VALUE_COUNT];
        int number = 0;
        std::from_chars_result result =
            std::from_chars(text.data() + skip, text.data() + text.size(), number, base);
        benchmark::DoNotOptimize(number);
        benchmark::DoNotOptimize(result);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> print_names;
    for (const format_case &format : format_cases) {
        std::string name = std::string("print/") + format.name;
        // Kept without the "print/" prefix, which ratios_print receives separately. The prefix,
        // these names and the peer names given there must match the parts of the registered names.
        print_names.push_back(format.name);
        benchmark::RegisterBenchmark((name + "/library").c_str(), print_library, format);
        benchmark::RegisterBenchmark((name + "/snprintf").c_str(), print_snprintf, format);
        benchmark::RegisterBenchmark((name + "/fmt").c_str(), print_fmt, format);
    }
    const std::pair<const char *, parse_notation> notations[] = {
        {"decimal", PARSE_DECIMAL}, {"hexadecimal", PARSE_HEXADECIMAL}};
    std::vector<std::string> parse_names;
    for (const auto &[label, notation] : notations) {
        std::string name = std::string("parse/") + label;
        parse_names.push_back(label);
        benchmark::RegisterBenchmark((name + "/library").c_str(), parse_library, notation);
        benchmark::RegisterBenchmark((name + "/strtol").c_str(), parse_strtol, notation);
        benchmark::RegisterBenchmark((name + "/from_chars").c_str(), parse_from_chars, notation);
    }

    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }

    printf("\nTime of each peer as a multiple of the library's (above 1: the library is "
           "faster).\n");
    ratios_print(reporter, "print", print_names, {"snprintf", "fmt"});
    ratios_print(reporter, "parse", parse_names, {"strtol", "from_chars"});
    return 0;
}
