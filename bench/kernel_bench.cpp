// The hosted kernel's costs, beside their host peers in one run: a kernel
// call that returns at once, a switch between two program threads, fork-like
// creation at several stack depths, a raw Boost.Context jump, and a handoff
// between two host threads through a mutex and a condition variable.
#include <kernel/kernel.h>

#include <system/system.h>
#include <system/system_calls.h>

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace hosted;
namespace context = boost::context::detail;

namespace
{

thread_id_type self_id()
{
    coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
    system_call_coreview_entry_read(&self);
    return self.thread_id;
}

void kernel_bench_run(benchmark::State &state, entry_type entry)
{
    kernel_type kernel({.trace_keep = false});
    kernel.process_start("bench", std::move(entry));
    kernel.run();
    (void)state;
}

void BM_KernelCallNonBlocking(benchmark::State &state)
{
    kernel_bench_run(state, [&] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(system_call_init());
        }
    });
}
BENCHMARK(BM_KernelCallNonBlocking);

// Two threads of one process hand the processor to each other by yielding:
// each iteration is two switches.
void BM_ProgramThreadSwitch(benchmark::State &state)
{
    bool done = false;
    kernel_bench_run(state, [&] {
        thread_id_type self = self_id();
        if (system_thread_create() == SYSTEM_RETURN_THREAD_NEW) {
            thread_id_type partner = self_id();
            while (!done) {
                system_call_thread_control(partner, THREAD_SLEEP, 0);
            }
            return;
        }
        for (auto _ : state) {
            system_call_thread_control(self, THREAD_SLEEP, 0);
        }
        done = true;
        system_call_thread_control(self, THREAD_SLEEP, 0);
    });
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ProgramThreadSwitch);

// Creation copies the creator's live stack; `depth` bytes of frames lie
// under the creating call.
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
    kernel_bench_run(state, [&] { create_at_depth(state, depth); });
}
BENCHMARK(BM_ProgramThreadCreate)->Arg(0)->Arg(4096)->Arg(65536);

// Peer: a raw context jump there and back (two switches an iteration).
void raw_partner(context::transfer_t transfer)
{
    for (;;) {
        transfer = context::jump_fcontext(transfer.fctx, nullptr);
    }
}

void BM_BoostContextJump(benchmark::State &state)
{
    static char stack[64 << 10];
    context::fcontext_t partner =
        context::make_fcontext(stack + sizeof(stack), sizeof(stack), raw_partner);
    for (auto _ : state) {
        partner = context::jump_fcontext(partner, nullptr).fctx;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BoostContextJump);

// Peer: two host threads taking turns through a mutex and a condition
// variable (two handoffs an iteration).
void BM_HostThreadHandoff(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable condition;
    int turn = 0;
    bool done = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [&] { return turn == 1 || done; });
            if (done) {
                return;
            }
            turn = 0;
            condition.notify_one();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (auto _ : state) {
            turn = 1;
            condition.notify_one();
            condition.wait(lock, [&] { return turn == 0; });
        }
        done = true;
        condition.notify_one();
    }
    partner.join();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HostThreadHandoff)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
