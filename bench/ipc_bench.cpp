// The hosted kernel's round trips, each as a multiple of a bare context jump
// there and back: a kernel call that returns at once, a switch between two
// program threads and back (sharing a stack region and each on its own), and a request with its
// reply of the same size through ipc_send and ipc_receive between two processes, with the trace off
// and kept. Beside them the same exchange between two host threads over a
// pipe pair, over a mutex and a condition variable, and a bare handoff
// between two host threads. Every peer copies the bytes in and out as the
// kernel does.
#include "support/ratio_report.h"

#include <kernel/kernel.h>

#include <ipc/ipc.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using hosted::kernel_type;
namespace context = boost::context::detail;

constexpr u32 CLASS_REQUEST = IPC_FILE_SYSTEM_FILE_READ;
constexpr u32 CLASS_STOP = IPC_FILE_SYSTEM_UNMOUNT;

message_parameter_type record(u32 message_class, void *data, u32 length)
{
    return message_parameter_type{IPC_PROTOCOL_FILE_SYSTEM, message_class, length, TRUE, data};
}

// The base: a raw context jump there and back.
void bare_partner(context::transfer_t transfer)
{
    for (;;) {
        transfer = context::jump_fcontext(transfer.fctx, nullptr);
    }
}

void BM_BareContextRoundTrip(benchmark::State &state)
{
    static char stack[64 << 10];
    context::fcontext_t partner =
        context::make_fcontext(stack + sizeof(stack), sizeof(stack), bare_partner);
    for (auto _ : state) {
        partner = context::jump_fcontext(partner, nullptr).fctx;
    }
}
BENCHMARK(BM_BareContextRoundTrip);

void kernel_bench_run(hosted::entry_type entry)
{
    kernel_type kernel({.trace_keep = false});
    kernel.process_start("bench", std::move(entry));
    kernel.run();
}

thread_id_type self_id()
{
    coreview_self_type self{COREVIEW_CLASS_SELF_INFO, 0, 0, 0};
    system_call_coreview_entry_read(&self);
    return self.thread_id;
}

void BM_KernelCallNonBlocking(benchmark::State &state)
{
    kernel_bench_run([&] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(system_call_init());
        }
    });
}
BENCHMARK(BM_KernelCallNonBlocking);

// Two threads of one process hand the processor to each other by yielding:
// each iteration is a switch there and back. Here the partner is a fork-like
// copy of the measuring thread, so the two take turns in one stack region.
void BM_ProgramThreadSwitch(benchmark::State &state)
{
    bool done = false;
    kernel_bench_run([&] {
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
}
BENCHMARK(BM_ProgramThreadSwitch);

// The same between two threads started apart, each on a stack of its own.
void BM_ProgramThreadSwitchOwnStacks(benchmark::State &state)
{
    bool done = false;
    kernel_type kernel({.trace_keep = false});
    process_id_type process = kernel.process_start("bench", [&] {
        thread_id_type self = self_id();
        for (auto _ : state) {
            system_call_thread_control(self, THREAD_SLEEP, 0);
        }
        done = true;
    });
    kernel.thread_start(process, [&] {
        thread_id_type self = self_id();
        while (!done) {
            system_call_thread_control(self, THREAD_SLEEP, 0);
        }
    });
    kernel.run();
}
BENCHMARK(BM_ProgramThreadSwitchOwnStacks);

// With `trace_keep` every call is kept in the trace, as tests and fuzzers run.
void BM_IpcRoundTrip(benchmark::State &state, bool trace_keep)
{
    const u32 size = static_cast<u32>(state.range(0));
    mailbox_id_type server_mailbox = 0, client_mailbox = 0;
    kernel_type kernel({.trace_keep = trace_keep});
    kernel.process_start("server", [&] {
        system_call_mailbox_create(&server_mailbox, MAILBOX_SIZE_DEFAULT);
        std::vector<u8> area(size);
        for (;;) {
            message_parameter_type message = record(MESSAGE_CLASS_NONE, area.data(), size);
            if (ipc_receive(server_mailbox, &message, nullptr) != IPC_RETURN_SUCCESS ||
                message.message_class == CLASS_STOP) {
                return;
            }
            ipc_send(client_mailbox, &message);
        }
    });
    kernel.process_start("client", [&] {
        system_call_mailbox_create(&client_mailbox, MAILBOX_SIZE_DEFAULT);
        while (server_mailbox == 0) {
            system_sleep(0);
        }
        std::vector<u8> request(size, 0x5a), reply(size);
        for (auto _ : state) {
            message_parameter_type message = record(CLASS_REQUEST, request.data(), size);
            ipc_send(server_mailbox, &message);
            message = record(MESSAGE_CLASS_NONE, reply.data(), size);
            if (ipc_receive(client_mailbox, &message, nullptr) != IPC_RETURN_SUCCESS) {
                state.SkipWithError("receive failed");
                break;
            }
            benchmark::DoNotOptimize(reply.data());
        }
        message_parameter_type stop = record(CLASS_STOP, nullptr, 0);
        ipc_send(server_mailbox, &stop);
    });
    kernel.run();
    state.SetBytesProcessed(state.iterations() * size * 2);
}
// A run of a million round trips each, the kept trace's memory fresh in
// every one, as a long test's or a fuzzer's is.
BENCHMARK_CAPTURE(BM_IpcRoundTrip, trace_off, false)->Arg(16)->Iterations(1000000);
BENCHMARK_CAPTURE(BM_IpcRoundTrip, trace_kept, true)->Arg(16)->Iterations(1000000);
BENCHMARK_CAPTURE(BM_IpcRoundTrip, trace_off, false)->Arg(1024)->Arg(16384);

bool transfer(int descriptor, u8 *bytes, size_t length, bool write_out)
{
    size_t done = 0;
    while (done < length) {
        ssize_t count = write_out ? write(descriptor, bytes + done, length - done)
                                  : read(descriptor, bytes + done, length - done);
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

void BM_PipeRoundTrip(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    int request_pipe[2], reply_pipe[2];
    if (pipe(request_pipe) != 0 || pipe(reply_pipe) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::thread server([&] {
        std::vector<u8> area(size);
        while (transfer(request_pipe[0], area.data(), size, false) &&
               transfer(reply_pipe[1], area.data(), size, true)) {
        }
    });
    std::vector<u8> request(size, 0x5a), reply(size);
    for (auto _ : state) {
        transfer(request_pipe[1], request.data(), size, true);
        transfer(reply_pipe[0], reply.data(), size, false);
        benchmark::DoNotOptimize(reply.data());
    }
    close(request_pipe[1]); // the server's read ends it
    server.join();
    close(request_pipe[0]);
    close(reply_pipe[0]);
    close(reply_pipe[1]);
    state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_PipeRoundTrip)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

void BM_ConditionRoundTrip(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<u8> request_slot(size), reply_slot(size);
    enum { IDLE, REQUESTED, ANSWERED, STOPPED } turn = IDLE;
    std::thread server([&] {
        std::vector<u8> area(size);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [&] { return turn == REQUESTED || turn == STOPPED; });
            if (turn == STOPPED) {
                return;
            }
            std::memcpy(area.data(), request_slot.data(), size);
            std::memcpy(reply_slot.data(), area.data(), size);
            turn = ANSWERED;
            condition.notify_one();
        }
    });
    std::vector<u8> request(size, 0x5a), reply(size);
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (auto _ : state) {
            std::memcpy(request_slot.data(), request.data(), size);
            turn = REQUESTED;
            condition.notify_one();
            condition.wait(lock, [&] { return turn == ANSWERED; });
            std::memcpy(reply.data(), reply_slot.data(), size);
            benchmark::DoNotOptimize(reply.data());
        }
        turn = STOPPED;
        condition.notify_one();
    }
    server.join();
    state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_ConditionRoundTrip)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

// Peer: two host threads taking turns through a mutex and a condition
// variable, with no bytes to copy.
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
}
BENCHMARK(BM_HostThreadHandoff)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }

    printf("\nTime per iteration as a multiple of a bare context jump there and back; host "
           "threads' peers in wall time.\n");
    ratios_to_base_print(reporter, "BM_BareContextRoundTrip",
                         {
                             {"BM_BareContextRoundTrip", false},
                             {"BM_KernelCallNonBlocking", false},
                             {"BM_ProgramThreadSwitch", false},
                             {"BM_ProgramThreadSwitchOwnStacks", false},
                             {"BM_IpcRoundTrip/trace_off/16/iterations:1000000", false},
                             {"BM_IpcRoundTrip/trace_kept/16/iterations:1000000", false},
                             {"BM_IpcRoundTrip/trace_off/1024", false},
                             {"BM_IpcRoundTrip/trace_off/16384", false},
                             {"BM_HostThreadHandoff/real_time", true},
                             {"BM_ConditionRoundTrip/16/real_time", true},
                             {"BM_PipeRoundTrip/16/real_time", true},
                         });
    ratios_to_base_print(reporter, "BM_IpcRoundTrip/trace_off/16/iterations:1000000",
                         {{"BM_IpcRoundTrip/trace_kept/16/iterations:1000000", false}});
    return 0;
}
