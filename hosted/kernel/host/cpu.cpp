// The host's segment registers, noted and put back.
#include "cpu.h"

namespace hosted
{

segments_type host_segments;

void host_segments_record()
{
    segments_type &host = host_segments;
    asm volatile("movl %%ds, %0\n\tmovl %%es, %1\n\tmovl %%fs, %2\n\tmovl %%gs, %3"
                 : "=r"(host.ds), "=r"(host.es), "=r"(host.fs), "=r"(host.gs));
    host.ds &= 0xFFFF;
    host.es &= 0xFFFF;
    host.fs &= 0xFFFF;
    host.gs &= 0xFFFF;
}

void host_segments_restore()
{
    const segments_type &host = host_segments;
    if (host.ds == 0) {
        return; // no exact image is loaded: nothing can have changed them
    }
    asm volatile("movl %0, %%fs\n\tmovl %1, %%gs" : : "r"(host.fs), "r"(host.gs));
}

} // namespace hosted
