// The program's end of the hosted gate; the loader fills it in.
#include <system_gate.h>

__attribute__((visibility("default"))) orvex_hosted_gate_type orvex_hosted_gate = nullptr;
