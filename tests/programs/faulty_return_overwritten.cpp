// Overwrites its own return address, as a stray store into a stack does, and
// returns through it to an address outside its image.
#include <system/system.h>
#include <system/system_calls.h>

namespace
{

[[gnu::noinline]] void return_address_overwrite()
{
    void *volatile *frame = static_cast<void *volatile *>(__builtin_frame_address(0));
    frame[1] = reinterpret_cast<void *>(0x00012340);
}

} // namespace

int main(int, int)
{
    system_call_debug_print_simple("about to return through an overwritten address");
    return_address_overwrite();
    system_call_debug_print_simple("returned where it was called");
    return 0;
}
