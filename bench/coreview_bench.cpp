// The coreview server on the hosted kernel: directory reads over 1 to 10,000
// concurrent connections, connections established, and the memory each
// connection holds. The client is one peer process that holds every
// connection; the benchmark loop runs on its thread.
#include "support/ratio_report.h"

#include <client/client.h>
#include <kernel/kernel.h>

#include <file/file.h>
#include <ipc/ipc.h>
#include <orvex/return_values.h>
#include <system/system_calls.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace hosted;

namespace
{

constexpr u32 READ_SIZE = sizeof(file_directory_entry_read_type);

struct system_type {
    kernel_type kernel{kernel_options_type{.trace_keep = false}};
    process_id_type coreview = 0;
    mailbox_id_type service = 0;
};

// Boots the log service and coreview, then runs `client` as a peer once
// "file_system" is registered.
template <typename client_function> void system_run(benchmark::State &state, client_function client)
{
    system_type system;
    system.kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/log.so");
    process_id_type parent = system.kernel.process_start("client", [&] {
        if (!kernel_type::current()->child_wait(system.coreview)) {
            state.SkipWithError("coreview did not start");
            return;
        }
        system.service = client::service_find("file_system");
        if (system.service == 0) {
            state.SkipWithError("no \"file_system\" service");
            return;
        }
        client(system);
    });
    system.coreview =
        system.kernel.process_start_image(ORVEX_IMAGE_DIRECTORY "/coreview.so", parent);
    system.kernel.run();
}

bool connect(const system_type &system, ipc_structure_type *connection)
{
    connection->output_mailbox_id = system.service;
    return ipc_service_connection_request(connection) == IPC_RETURN_SUCCESS;
}

void request_send(const ipc_structure_type &connection, u32 message_class, void *data, u32 length)
{
    message_parameter_type record{IPC_PROTOCOL_FILE_SYSTEM, message_class, length, TRUE, data};
    system_call_mailbox_send(connection.output_mailbox_id, &record);
}

bool answer_receive(const ipc_structure_type &connection, void *area)
{
    message_parameter_type record{IPC_PROTOCOL_FILE_SYSTEM, MESSAGE_CLASS_NONE, READ_SIZE, TRUE,
                                  area};
    return system_call_mailbox_receive(connection.input_mailbox_id, &record) ==
               ORVEX_RETURN_SUCCESS &&
           record.length == READ_SIZE;
}

// Every connection has one directory read in flight at all times. Each
// iteration takes the answer on the next connection in turn and sends that
// connection its next read, so an iteration is one request whatever the
// number of connections: with one it is a plain round trip; with many the
// client finds its answers waiting through a whole round, and when it comes
// to one that is not, every connection thread serves its one request.
void BM_DirectoryRead(benchmark::State &state)
{
    const size_t connections = static_cast<size_t>(state.range(0));
    system_run(state, [&](system_type &system) {
        const u64 pages = system.kernel.process_information(system.coreview).pages;
        file_directory_entry_read_type request{};
        std::strcpy(request.path_name, "/");
        std::vector<ipc_structure_type> connection(connections);
        for (ipc_structure_type &one : connection) {
            if (!connect(system, &one)) {
                state.SkipWithError("connection refused");
                return;
            }
            request_send(one, IPC_FILE_SYSTEM_MOUNT, nullptr, 0);
        }
        state.counters["pages_per_connection"] =
            double(system.kernel.process_information(system.coreview).pages - pages) /
            double(connections);
        for (const ipc_structure_type &one : connection) {
            request_send(one, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, &request, READ_SIZE);
        }

        std::vector<u8> answer(READ_SIZE);
        size_t next = 0;
        for (auto _ : state) {
            const ipc_structure_type &one = connection[next];
            if (!answer_receive(one, answer.data())) {
                state.SkipWithError("no answer");
                return;
            }
            request_send(one, IPC_FILE_SYSTEM_DIRECTORY_ENTRY_READ, &request, READ_SIZE);
            next = next + 1 == connections ? 0 : next + 1;
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    });
}
BENCHMARK(BM_DirectoryRead)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// One connection per iteration: the request, a new thread in coreview with its
// mailbox and area, and the reply. Connections are never closed, so the run
// is bounded; what each one holds is counted.
void BM_ConnectionEstablish(benchmark::State &state)
{
    system_run(state, [&](system_type &system) {
        const u64 pages = system.kernel.process_information(system.coreview).pages;
        for (auto _ : state) {
            ipc_structure_type connection{};
            if (!connect(system, &connection)) {
                state.SkipWithError("connection refused");
                return;
            }
        }
        state.counters["pages_per_connection"] =
            double(system.kernel.process_information(system.coreview).pages - pages) /
            double(state.iterations());
        state.SetItemsProcessed(int64_t(state.iterations()));
    });
}
BENCHMARK(BM_ConnectionEstablish)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }

    printf("\nTime per request as a multiple of one connection's.\n");
    ratios_to_base_print(reporter, "BM_DirectoryRead/1",
                         {
                             {"BM_DirectoryRead/1", false},
                             {"BM_DirectoryRead/10", false},
                             {"BM_DirectoryRead/100", false},
                             {"BM_DirectoryRead/1000", false},
                             {"BM_DirectoryRead/10000", false},
                         });
    return 0;
}
