// The orvex gate: a far call through the call gate whose selector is the call
// number times 8. Arguments are pushed last first, so the first lies lowest;
// the gate removes them and leaves the result in eax. The kernel may change
// ecx and edx, as a called function may.
#pragma once

#include <orvex/types.h>

template <u32 number> inline u32 system_gate()
{
    u32 result, ecx, edx;
    asm volatile("lcall %3, $0"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : "i"(number * 8)
                 : "memory", "cc");
    return result;
}

template <u32 number> inline u32 system_gate(u32 a)
{
    u32 result, ecx, edx;
    asm volatile("pushl %3\n\t"
                 "lcall %4, $0"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : "ri"(a), "i"(number * 8)
                 : "memory", "cc");
    return result;
}

template <u32 number> inline u32 system_gate(u32 a, u32 b)
{
    u32 result, ecx, edx;
    asm volatile("pushl %4\n\t"
                 "pushl %3\n\t"
                 "lcall %5, $0"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : "ri"(a), "ri"(b), "i"(number * 8)
                 : "memory", "cc");
    return result;
}

template <u32 number> inline u32 system_gate(u32 a, u32 b, u32 c)
{
    u32 result, ecx, edx;
    asm volatile("pushl %5\n\t"
                 "pushl %4\n\t"
                 "pushl %3\n\t"
                 "lcall %6, $0"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : "ri"(a), "ri"(b), "ri"(c), "i"(number * 8)
                 : "memory", "cc");
    return result;
}

template <u32 number> inline u32 system_gate(u32 a, u32 b, u32 c, u32 d, u32 e)
{
    u32 result, ecx, edx;
    asm volatile("pushl %7\n\t"
                 "pushl %6\n\t"
                 "pushl %5\n\t"
                 "pushl %4\n\t"
                 "pushl %3\n\t"
                 "lcall %8, $0"
                 : "=a"(result), "=c"(ecx), "=d"(edx)
                 : "ri"(a), "ri"(b), "ri"(c), "ri"(d), "ri"(e), "i"(number * 8)
                 : "memory", "cc");
    return result;
}
