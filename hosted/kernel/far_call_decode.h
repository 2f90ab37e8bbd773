// Reading a far call of an exact image: the instruction's bytes, the words
// each call takes, and the call number of a site in the running thread's
// image; what the trap and the fault report share.
#pragma once

#include "exact_image.h"
#include "image.h"
#include "region.h"

#include <orvex/system_calls.h>
#include <orvex/types.h>

namespace hosted
{

constexpr u8 FAR_CALL_OPCODE = 0x9A;
constexpr u32 FAR_CALL_BYTES = 7; // opcode, 32-bit offset, 16-bit selector

// The words each call takes, by number; -1 for a number that is no call.
struct far_call_arity_type {
    s8 arity[256];
};

constexpr far_call_arity_type far_call_arity_table_make()
{
    far_call_arity_type table{};
    for (s8 &arity : table.arity) {
        arity = -1;
    }
#define SYSTEM_CALL_ARITY(name, number, arguments) table.arity[number] = arguments;
    SYSTEM_CALL_LIST(SYSTEM_CALL_ARITY)
#undef SYSTEM_CALL_ARITY
    return table;
}

inline constexpr far_call_arity_type far_call_arity = far_call_arity_table_make();

inline exact_image_type *far_call_image_running()
{
    kernel_state_type *kernel = kernel_running_state();
    if (kernel == nullptr || kernel->current == nullptr) {
        return nullptr;
    }
    return image_exact(kernel->current->process->image);
}

inline const u8 *far_call_code_at(u32 address)
{
    return reinterpret_cast<const u8 *>(static_cast<uintptr_t>(address));
}

// The call number of a far call through a kernel gate at `address`, or -1.
inline s32 far_call_gate_number(const exact_image_type *image, u32 address)
{
    if (!exact_image_code_contains(image, address, FAR_CALL_BYTES)) {
        return -1;
    }
    u8 code[FAR_CALL_BYTES];
    exact_image_code_read(image, address, code, FAR_CALL_BYTES);
    u32 selector = code[5] | u32(code[6]) << 8;
    if (code[0] != FAR_CALL_OPCODE || (selector & 7) != 0 || selector / 8 >= 256 ||
        far_call_arity.arity[selector / 8] < 0) {
        return -1;
    }
    return static_cast<s32>(selector / 8);
}

} // namespace hosted
