// The convention by which a program says what it checked: TAP lines on its
// console ("ok N - what", "not ok N - what", a plan "1..N", "Bail out!"),
// a log service's client's lines by its log class.
#pragma once

#include "verdict.h"

#include <kernel/kernel.h>

namespace hosted
{

// The TAP lines of each process's console, judged: the first failing check,
// or PASSED.
verdict_type checks_judge(const kernel_type &kernel);

} // namespace hosted
