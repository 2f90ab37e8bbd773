// Stand-in until the server is written.
#include <system/system.h>

int main(int, int)
{
    system_process_name_set("coreview");
    return -1;
}
