// The hosted gate: the hosted kernel's entry, reached through a pointer that
// the kernel's loader sets in each program image before it starts it.
#pragma once

#include <orvex/types.h>

typedef u32 (*orvex_hosted_gate_type)(u32 number, const u32 *words, u32 count);

extern "C" orvex_hosted_gate_type orvex_hosted_gate;

template <u32 number, typename... Words> inline u32 system_gate(Words... words)
{
    const u32 argument[sizeof...(words) + 1] = {static_cast<u32>(words)..., 0};
    return orvex_hosted_gate(number, argument, sizeof...(words));
}
