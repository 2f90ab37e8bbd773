// Linux system calls stopped for code in a window of the address space.
#include "system_calls.h"

#include <cstddef>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <valgrind/valgrind.h>

namespace hosted
{

void system_calls_forbid(u32 low, u32 high, volatile u8 *selector)
{
    static bool forbidden = false;
    if (forbidden || RUNNING_ON_VALGRIND) {
        return;
    }
    // Set before either mechanism is tried, so a failed attempt is not repeated.
    forbidden = true;
    // Offset and length 0 exempt no address range, so the selector byte governs calls from
    // everywhere.
    if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0, 0, const_cast<u8 *>(selector)) ==
        0) {
        return;
    }
    // The halves of the 64-bit field, on a little-endian machine.
    constexpr u32 INSTRUCTION_LOW = offsetof(seccomp_data, instruction_pointer);
    constexpr u32 INSTRUCTION_HIGH = INSTRUCTION_LOW + 4;
    // Jump counts are instructions to skip. A nonzero high half skips 4, to ALLOW; a low half
    // below `low` skips 2, also to ALLOW; one at or above `high` skips 1, again to ALLOW. What
    // remains, [low, high), falls through to TRAP, which raises SIGSYS.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, INSTRUCTION_HIGH),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, INSTRUCTION_LOW),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // Linux lets an unprivileged process install a filter only once this is set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        (void)prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
    }
}

} // namespace hosted
