// The coverage build's _exit, put in place of the C library's by the linker:
// the host program's counters are written first, so that a run the hosted
// kernel ends with _exit (the report of a program fault) is counted too.
extern "C" void __gcov_dump();
extern "C" [[noreturn]] void __real__exit(int status);

extern "C" [[noreturn]] void __wrap__exit(int status)
{
    __gcov_dump();
    __real__exit(status);
}
