// Makes one kernel call over and over, for the benchmark of what a call
// costs: the same source as a hosted image and as an exact one.
#include <system/system_calls.h>

int main(int, int)
{
    coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
    for (;;) {
        system_call_coreview_entry_read(&self);
    }
}
