// A request and its reply of the same size, through ipc_send and ipc_receive
// between two processes on the hosted kernel, beside the same exchange
// between two host threads over a pipe pair and over a mutex and a condition
// variable. Every peer copies the bytes in and out as the kernel does.
#include <kernel/kernel.h>

#include <ipc/ipc.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using hosted::kernel_type;

constexpr u32 CLASS_REQUEST = IPC_FILE_SYSTEM_FILE_READ;
constexpr u32 CLASS_STOP = IPC_FILE_SYSTEM_UNMOUNT;

message_parameter_type record(u32 message_class, void *data, u32 length)
{
    return message_parameter_type{IPC_PROTOCOL_FILE_SYSTEM, message_class, length, TRUE, data};
}

void BM_IpcRoundTrip(benchmark::State &state)
{
    const u32 size = static_cast<u32>(state.range(0));
    mailbox_id_type server_mailbox = 0, client_mailbox = 0;
    kernel_type kernel({.trace_keep = false});
    kernel.process_start("server", [&] {
        system_call_mailbox_create(&server_mailbox, IPC_MAILBOX_SIZE);
        std::vector<u8> area(size);
        for (;;) {
            message_parameter_type message = record(0xFFFFFFFF, area.data(), size);
            if (ipc_receive(server_mailbox, &message, nullptr) != IPC_RETURN_SUCCESS ||
                message.message_class == CLASS_STOP) {
                return;
            }
            ipc_send(client_mailbox, &message);
        }
    });
    kernel.process_start("client", [&] {
        system_call_mailbox_create(&client_mailbox, IPC_MAILBOX_SIZE);
        while (server_mailbox == 0) {
            system_sleep(0);
        }
        std::vector<u8> request(size, 0x5a), reply(size);
        for (auto _ : state) {
            message_parameter_type message = record(CLASS_REQUEST, request.data(), size);
            ipc_send(server_mailbox, &message);
            message = record(0xFFFFFFFF, reply.data(), size);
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
BENCHMARK(BM_IpcRoundTrip)->Arg(16)->Arg(1024)->Arg(16384);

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

} // namespace

BENCHMARK_MAIN();
