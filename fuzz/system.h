// What the harnesses that boot a system share: reading the fuzz input, the
// images to boot, and the failure report that makes libFuzzer keep the input.
// Their clients are the host-side client library's (client/client.h).
#pragma once

#include <client/client.h>
#include <kernel/kernel.h>

#include <ipc/ipc.h>
#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz
{

// A program that never blocks ends the run here instead of hanging.
constexpr u64 CALL_LIMIT = 400'000;

struct reader_type {
    const uint8_t *at;
    const uint8_t *end;

    bool empty() const
    {
        return at >= end;
    }
    u8 byte()
    {
        return at < end ? *at++ : 0;
    }
    u16 half()
    {
        return static_cast<u16>(byte() | byte() << 8);
    }
    u32 word()
    {
        return half() | static_cast<u32>(half()) << 16;
    }
    // A length half-word: with bit 15 set the other bits count 8-byte units,
    // so that large data stays reachable; otherwise bytes, below 2048.
    size_t length()
    {
        u16 length = half();
        return (length & 0x8000) ? size_t(length & 0x7FFF) * 8 : length % 2048;
    }
    std::vector<u8> bytes(size_t count)
    {
        std::vector<u8> taken(count, 0);
        for (size_t index = 0; index < count && at < end; index++) {
            taken[index] = *at++;
        }
        return taken;
    }
};

// A failure of the system under test: reported on standard error with every
// thread's last calls, and turned into a crash, so that libFuzzer keeps the
// input.
[[noreturn]] inline void fail(const std::string &what, hosted::kernel_type *kernel = nullptr)
{
    fprintf(stderr, "fuzz: %s\n", what.c_str());
    for (process_id_type process = 1; kernel != nullptr; process++) {
        hosted::process_information_type information = kernel->process_information(process);
        if (information.process == 0) {
            break;
        }
        for (const hosted::thread_information_type &thread : information.threads) {
            fprintf(stderr, "  %s:\n", kernel->thread_describe(thread.thread).c_str());
            for (const hosted::trace_entry_type &entry :
                 kernel->thread_recent_calls(thread.thread)) {
                fprintf(stderr, "    %s\n", kernel->trace_format(entry).c_str());
            }
        }
    }
    abort();
}

// A program fault ends the hosted kernel's host process at once, before
// libFuzzer can keep the input; with FUZZ_LAST_INPUT set, the kernel's fault
// observer writes the input under way there first.
struct input_type {
    const uint8_t *data;
    size_t size;
};

inline input_type &input_current()
{
    static input_type input{nullptr, 0};
    return input;
}

inline void input_keep(const uint8_t *data, size_t size)
{
    input_current() = {data, size};
}

// Called from the kernel's fault report, in a signal handler: plain writes.
inline void input_write()
{
    const char *path = getenv("FUZZ_LAST_INPUT");
    int descriptor = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (descriptor < 0) {
        return;
    }
    const input_type &input = input_current();
    for (size_t written = 0; written < input.size;) {
        ssize_t count = write(descriptor, input.data + written, input.size - written);
        if (count <= 0) {
            break;
        }
        written += size_t(count);
    }
    close(descriptor);
}

// The input's records, read one after another with `record_read` until the
// input ends or there are `most` of them; the input is noted first for a
// fault's report (input_keep).
template <typename record_type, typename read_type>
std::vector<record_type> input_records_read(const uint8_t *data, size_t size, size_t most,
                                            read_type record_read)
{
    input_keep(data, size);
    reader_type reader{data, data + size};
    std::vector<record_type> records;
    while (!reader.empty() && records.size() < most) {
        records.push_back(record_read(reader));
    }
    return records;
}

// Runs the system until it ends as `end` (idle, or with every thread
// finished): any other end, a failure the client reports or a client that did
// not finish fails the input. The client sets `failure` and `finished` as it
// runs.
inline void run_check(hosted::kernel_type &kernel, const std::string &failure, const bool &finished,
                      hosted::run_end_type end = hosted::run_end_type::IDLE)
{
    hosted::run_result_type result = kernel.run();
    if (result.end != end) {
        fail(kernel.run_result_format(result), &kernel);
    }
    if (!failure.empty() || !finished) {
        fail(failure.empty() ? "the client did not finish:\n" + kernel.run_result_format(result)
                             : failure,
             &kernel);
    }
}

inline hosted::kernel_options_type kernel_options()
{
    // The trace is not kept: a failure shows each thread's last calls.
    return {.fault_observer = input_write,
            .trace_keep = false,
            .call_limit = CALL_LIMIT,
            .images_keep = true};
}

inline std::string image(const char *name)
{
    return std::string(COREVIEW_IMAGE_DIRECTORY) + "/" + name;
}

// The processes of a system booted from images, in the order given.
struct booted_type {
    hosted::kernel_type *kernel;
    std::vector<process_id_type> processes;
};

// The images booted once, run until idle and kept as a snapshot; each call
// restores it, so that every input starts from the same idle system without
// booting one. Clients are started afterwards: a host peer's state lives in
// host memory, which a restore does not give back. The kernel is never
// destroyed, as the images' coverage counters must outlive the fuzzer's last
// look at them.
inline const booted_type &system_restored(std::initializer_list<const char *> images)
{
    static const booted_type booted = [&] {
        booted_type system{new hosted::kernel_type(kernel_options()), {}};
        for (const char *name : images) {
            process_id_type process = system.kernel->process_start_image(image(name));
            if (process == 0) {
                fail("cannot load " + image(name));
            }
            system.processes.push_back(process);
        }
        hosted::run_result_type result = system.kernel->run();
        if (result.end != hosted::run_end_type::IDLE) {
            fail("the system did not boot: " + system.kernel->run_result_format(result),
                 system.kernel);
        }
        std::string error;
        if (!system.kernel->snapshot_take(&error)) {
            fail("no snapshot of the booted system: " + error);
        }
        return system;
    }();
    if (!booted.kernel->snapshot_restore()) {
        fail("the booted system could not be restored");
    }
    return booted;
}

} // namespace fuzz
