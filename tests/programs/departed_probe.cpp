// A program that offers the service "departed" and ends at once, unless it
// finds that service offered already: then a process that has ended still
// offers it, and it says so. Started twice, it shows whether the kernel
// withdraws what an ended process owned.
#include <orvex/records.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>

int main(int, int)
{
    mailbox_id_type mailbox = 0;
    service_parameter_type service{1, &mailbox};
    if (system_call_service_get("departed", &service, nullptr) == ORVEX_RETURN_SUCCESS) {
        system_call_debug_print_simple("found the service of a process that has ended");
        return 0;
    }
    if (system_call_service_create("departed", &mailbox, nullptr) != ORVEX_RETURN_SUCCESS) {
        return -1;
    }
    system_call_debug_print_simple("offered the service \"departed\" and ends");
    return 0;
}
