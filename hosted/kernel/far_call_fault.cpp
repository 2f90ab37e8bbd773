// How a fault in an exact image's code is told: the far call it stopped at,
// read as the trap reads it, and the instruction's bytes.
#include "far_call_fault.h"

#include "far_call_decode.h"
#include "kernel.h"

#include <cstdio>
#include <sys/ucontext.h>

namespace hosted
{

namespace
{

// A limit for one report line; fewer bytes are shown where the image's code ends sooner.
constexpr u32 INSTRUCTION_BYTES_SHOWN = 8;

} // namespace

// Takes the saved eip, which a fault leaves at the faulting instruction itself, and sorts the far
// call there into three cases by its selector. An empty answer lets protection_cause fall back to
// its general wording.
std::string far_call_fault_cause(void *context)
{
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    exact_image_type *image = far_call_image_running();
    u32 address = static_cast<u32>(registers[REG_EIP]);
    // The range check must come before the byte is read: far_call_code_at is a bare cast, so
    // reading outside the image's code could fault inside the report.
    if (image == nullptr || !exact_image_code_contains(image, address, FAR_CALL_BYTES) ||
        far_call_code_at(address)[0] != FAR_CALL_OPCODE) {
        return "";
    }
    // The selector follows the opcode and the 32-bit offset, low byte first: bytes 5 and 6 of 08
    // 00 give 0x0008, which is call number 1.
    u32 selector = far_call_code_at(address)[5] | u32(far_call_code_at(address)[6]) << 8;
    char text[160];
    if (far_call_gate_number(image, address) >= 0) {
        snprintf(text, sizeof text,
                 "kernel call %u (%s), whose words the gate cannot read from the stack at 0x%x",
                 selector / 8, kernel_call_name(selector / 8),
                 static_cast<u32>(registers[REG_ESP]));
    } else if ((selector & 7) != 0) {
        // The low two bits are the requested privilege level and the next one picks the local
        // table: 0x000b leaves 3 here.
        snprintf(text, sizeof text,
                 "a far call through selector 0x%04x, which has a privilege level or table bit "
                 "that no kernel call gate has",
                 selector);
    } else {
        snprintf(text, sizeof text,
                 "a far call through selector 0x%04x (call number %u), which is no kernel call",
                 selector, selector / 8);
    }
    return text;
}

std::string far_call_fault_instruction(void *context)
{
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    exact_image_type *image = far_call_image_running();
    u32 address = static_cast<u32>(registers[REG_EIP]);
    if (image == nullptr || !exact_image_code_contains(image, address, 1)) {
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, "instruction at 0x%08x:", address);
    std::string line = text;
    // Each byte is checked before it is read, so an instruction three bytes before the end of the
    // code shows three.
    for (u32 index = 0;
         index < INSTRUCTION_BYTES_SHOWN && exact_image_code_contains(image, address, index + 1);
         index++) {
        snprintf(text, sizeof text, " %02x", far_call_code_at(address)[index]);
        line += text;
    }
    return line;
}

} // namespace hosted
