// Runs the program's own memmove, memset, memcpy and memcmp as an image calls
// them (the compiler emits such calls even in freestanding code) and prints
// what each did, one line per case, for the test to compare.
#include <cstddef>
#include <string/string.h>
#include <system/system_calls.h>

extern "C" {
void *memcpy(void *destination, const void *source, size_t count);
void *memmove(void *destination, const void *source, size_t count);
void *memset(void *destination, int value, size_t count);
int memcmp(const void *first, const void *second, size_t count);
}

namespace
{

constexpr u32 TEXT_SIZE = 128;

void report(const char *what, const char *bytes, bool returned_destination)
{
    char text[TEXT_SIZE];
    string_print_bounded(text, sizeof text, "%s: %s%s", what, bytes,
                         returned_destination ? "" : " (not the destination)");
    system_call_debug_print_simple(text);
}

// Moves `count` bytes within "abcdefghij" from `from` to `to`.
void move(const char *what, u32 to, u32 from, size_t count)
{
    char bytes[] = "abcdefghij";
    report(what, bytes, memmove(bytes + to, bytes + from, count) == bytes + to);
}

void fill(const char *what, u32 at, int value, size_t count)
{
    char bytes[] = "abcdefghij";
    report(what, bytes, memset(bytes + at, value, count) == bytes + at);
}

void compare(const char *what, const char *first, const char *second, size_t count)
{
    int result = memcmp(first, second, count);
    char text[TEXT_SIZE];
    string_print_bounded(text, sizeof text, "%s: %s", what,
                         result < 0   ? "below"
                         : result > 0 ? "above"
                                      : "equal");
    system_call_debug_print_simple(text);
}

} // namespace

int main(int, int)
{
    move("memmove up, overlapping", 2, 0, 5);
    move("memmove down, overlapping", 0, 2, 5);
    move("memmove apart", 6, 0, 3);
    move("memmove nothing", 1, 5, 0);
    fill("memset", 1, 'z', 3);
    fill("memset of a wide value", 0, 0x141, 2);
    fill("memset nothing", 0, 'z', 0);
    char bytes[] = "abcdefghij";
    report("memcpy", bytes, memcpy(bytes + 5, "VWXYZ", 5) == bytes + 5);
    compare("memcmp of equal bytes", "abc", "abc", 3);
    compare("memcmp of a lower last byte", "abc", "abd", 3);
    compare("memcmp of a higher last byte", "abd", "abc", 3);
    compare("memcmp of bytes above 0x7f", "\x80", "\x01", 1);
    compare("memcmp short of the difference", "abc", "abd", 2);
    compare("memcmp of nothing", "x", "y", 0);
    return 0;
}
