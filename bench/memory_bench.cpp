// The memory library against glibc's malloc/free and jemalloc in one run:
// last-in first-out pairs, a batch allocated then released, a random mix, and
// one allocation beside 10 to 1,000,000 live blocks of its class. The library
// gets its pages from a fake kernel gate over aligned_alloc, so the times are
// the library's own and not the hosted kernel's. jemalloc is loaded with
// dlopen, so that it never replaces the malloc of the benchmark itself; when
// it is not installed its rows are left out. After the run a table gives each
// peer's time as a multiple of the library's.
//
// jemalloc keeps its thread state in initial-exec TLS, which a library loaded
// late fits only if glibc sets static TLS space aside for it at start-up; when
// dlopen fails for want of it the benchmark starts itself again with that
// space asked for.
#include "support/ratio_report.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <memory/memory.h>
#include <orvex/return_values.h>
#include <orvex/system_calls.h>
#include <system_gate.h>

namespace
{

// Pages for the library straight from the host.
u32 bench_gate(u32 number, const u32 *words, u32)
{
    void **variable = reinterpret_cast<void **>(words[0]);
    switch (number) {
    case SYSTEM_CALL_MEMORY_ALLOCATE:
        *variable = std::aligned_alloc(ORVEX_PAGE_SIZE, words[1] * ORVEX_PAGE_SIZE);
        return *variable == nullptr ? ORVEX_RETURN_OUT_OF_MEMORY : ORVEX_RETURN_SUCCESS;
    case SYSTEM_CALL_MEMORY_DEALLOCATE:
        std::free(*variable);
        return ORVEX_RETURN_SUCCESS;
    default:
        return ORVEX_RETURN_SUCCESS;
    }
}

struct allocator_type {
    const char *name;
    void *(*allocate)(u32 bytes);
    void (*release)(void *pointer);
};

void *library_allocate(u32 bytes)
{
    void *pointer = nullptr;
    memory_allocate(&pointer, bytes);
    return pointer;
}

void library_release(void *pointer)
{
    memory_deallocate(&pointer);
}

void *glibc_allocate(u32 bytes)
{
    return std::malloc(bytes);
}

void glibc_release(void *pointer)
{
    std::free(pointer);
}

void *(*jemalloc_malloc)(size_t);
void (*jemalloc_free)(void *);

void *jemalloc_allocate(u32 bytes)
{
    return jemalloc_malloc(bytes);
}

void jemalloc_release(void *pointer)
{
    jemalloc_free(pointer);
}

constexpr const char *JEMALLOC_TUNABLE = "glibc.rtld.optional_static_tls=65536";

bool jemalloc_load(char **argv)
{
    void *library = dlopen("libjemalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *tunables = getenv("GLIBC_TUNABLES");
        if (tunables != nullptr && std::strstr(tunables, JEMALLOC_TUNABLE) != nullptr) {
            return false; // asked for already: jemalloc cannot be loaded here
        }
        std::string value = tunables == nullptr ? "" : std::string(tunables) + ":";
        value += JEMALLOC_TUNABLE;
        setenv("GLIBC_TUNABLES", value.c_str(), 1);
        execv("/proc/self/exe", argv);
        return false;
    }
    jemalloc_malloc = reinterpret_cast<void *(*)(size_t)>(dlsym(library, "malloc"));
    jemalloc_free = reinterpret_cast<void (*)(void *)>(dlsym(library, "free"));
    return jemalloc_malloc != nullptr && jemalloc_free != nullptr;
}

void pair(benchmark::State &state, allocator_type allocator, u32 bytes)
{
    for (auto _ : state) {
        void *pointer = allocator.allocate(bytes);
        benchmark::DoNotOptimize(pointer);
        allocator.release(pointer);
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr u32 BATCH = 1000;

void batch(benchmark::State &state, allocator_type allocator, u32 bytes)
{
    std::vector<void *> pointers(BATCH);
    for (auto _ : state) {
        for (void *&pointer : pointers) {
            pointer = allocator.allocate(bytes);
        }
        benchmark::DoNotOptimize(pointers.data());
        for (void *pointer : pointers) {
            allocator.release(pointer);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// Slots picked at random: an empty slot is filled, a full one released, so
// allocations and releases interleave in no fixed order.
constexpr u32 MIX_SLOTS = 512;
constexpr u32 MIX_PICKS = 1 << 14;

const std::vector<u16> &mix_picks()
{
    static const std::vector<u16> picks = [] {
        std::vector<u16> picks(MIX_PICKS);
        std::mt19937 random(1);
        for (u16 &pick : picks) {
            pick = static_cast<u16>(random() % MIX_SLOTS);
        }
        return picks;
    }();
    return picks;
}

void mix(benchmark::State &state, allocator_type allocator, u32 bytes)
{
    const std::vector<u16> &picks = mix_picks();
    std::vector<void *> slots(MIX_SLOTS, nullptr);
    for (auto _ : state) {
        for (u16 pick : picks) {
            void *&slot = slots[pick];
            if (slot == nullptr) {
                slot = allocator.allocate(bytes);
            } else {
                allocator.release(slot);
                slot = nullptr;
            }
        }
        benchmark::DoNotOptimize(slots.data());
    }
    for (void *slot : slots) {
        if (slot != nullptr) {
            allocator.release(slot);
        }
    }
    state.SetItemsProcessed(state.iterations() * MIX_PICKS);
}

// One allocation and its release beside `live` blocks of the same class. The
// library's full superblocks are in no list, so the time must not grow.
constexpr u32 LIVE_BYTES = 64;

void live(benchmark::State &state, allocator_type allocator, u32 count)
{
    std::vector<void *> blocks(count);
    for (void *&block : blocks) {
        block = allocator.allocate(LIVE_BYTES);
    }
    for (auto _ : state) {
        void *pointer = allocator.allocate(LIVE_BYTES);
        benchmark::DoNotOptimize(pointer);
        allocator.release(pointer);
    }
    for (void *block : blocks) {
        allocator.release(block);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv)
{
    orvex_hosted_gate = bench_gate;
    std::vector<allocator_type> allocators = {{"library", library_allocate, library_release},
                                              {"glibc", glibc_allocate, glibc_release}};
    if (jemalloc_load(argv)) {
        allocators.push_back({"jemalloc", jemalloc_allocate, jemalloc_release});
    }

    const std::pair<const char *, void (*)(benchmark::State &, allocator_type, u32)> shapes[] = {
        {"pair", pair}, {"batch", batch}, {"mix", mix}};
    std::vector<std::string> sizes;
    for (u32 bytes : {8u, 64u, 512u, 1024u}) {
        sizes.push_back(std::to_string(bytes));
        for (const auto &[shape, function] : shapes) {
            for (const allocator_type &allocator : allocators) {
                const std::string name =
                    std::string(shape) + "/" + sizes.back() + "/" + allocator.name;
                benchmark::RegisterBenchmark(name.c_str(), function, allocator, bytes);
            }
        }
    }
    std::vector<std::string> counts;
    for (u32 count : {10u, 10000u, 1000000u}) {
        counts.push_back(std::to_string(count));
        for (const allocator_type &allocator : allocators) {
            const std::string name = "live/" + counts.back() + "/" + allocator.name;
            benchmark::RegisterBenchmark(name.c_str(), live, allocator, count);
        }
    }

    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }

    std::vector<std::string> peers;
    for (auto allocator = allocators.begin() + 1; allocator != allocators.end(); ++allocator) {
        peers.push_back(allocator->name);
    }
    printf("\nTime of each peer as a multiple of the library's (above 1: the library is "
           "faster). Times are per iteration: a batch is 1000 allocations and 1000 releases, a mix "
           "16384 operations.\n");
    for (const auto &[shape, function] : shapes) {
        ratios_print(reporter, shape, sizes, peers);
    }
    ratios_print(reporter, "live", counts, peers);
    return 0;
}
