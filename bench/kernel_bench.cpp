// Fork-like thread creation on the hosted kernel at several stack depths: the
// creator's live stack is copied for the new thread. The kernel's call,
// switch and IPC round trips are in ipc_bench.
#include <kernel/kernel.h>

#include <system/system.h>
#include <system/system_calls.h>

#include <benchmark/benchmark.h>

using namespace hosted;

namespace
{

thread_id_type self_id()
{
    coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
    system_call_coreview_entry_read(&self);
    return self.thread_id;
}

// `depth` bytes of frames lie under the creating call.
__attribute__((noinline)) void create_at_depth(benchmark::State &state, int depth)
{
    if (depth > 0) {
        volatile char frame[1024];
        frame[0] = 0;
        create_at_depth(state, depth - 1024);
        benchmark::DoNotOptimize(frame[0]);
        return;
    }
    for (auto _ : state) {
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            system_exit();
        }
        system_call_thread_control(self_id(), THREAD_SLEEP, 0); // let the child end
    }
}

void BM_ProgramThreadCreate(benchmark::State &state)
{
    int depth = static_cast<int>(state.range(0));
    kernel_type kernel({.trace_keep = false});
    kernel.process_start("bench", [&] { create_at_depth(state, depth); });
    kernel.run();
}
BENCHMARK(BM_ProgramThreadCreate)->Arg(0)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
