// A kernel call of an exact image, a far call through a call gate that the
// hosted kernel traps, beside the same call of the hosted image, which goes
// through the gate hook, and of the exact image with its call site rewritten
// into a near call: one program, built both ways, making the call in a loop,
// one iteration per call.
#include "support/ratio_report.h"

#include <kernel/kernel.h>

#include <benchmark/benchmark.h>

#include <string>

using namespace hosted;

namespace
{

void call_loop_run(benchmark::State &state, const std::string &image, bool rewrite = false)
{
    kernel_type kernel({.trace_keep = false, .far_call_rewrite = rewrite});
    if (kernel.process_start_image(std::string(ORVEX_IMAGE_DIRECTORY) + "/" + image) == 0) {
        state.SkipWithError("cannot load the image");
        return;
    }
    // Checked after every call the loop makes: each is one iteration.
    kernel.run([&] { return !state.KeepRunning(); });
}

void BM_KernelCall_hosted_image(benchmark::State &state)
{
    call_loop_run(state, "call_loop.so");
}
BENCHMARK(BM_KernelCall_hosted_image)->Name("BM_KernelCall/hosted_image");

void BM_KernelCall_exact_image(benchmark::State &state)
{
    call_loop_run(state, "call_loop.elf");
}
BENCHMARK(BM_KernelCall_exact_image)->Name("BM_KernelCall/exact_image");

// The exact image with its call site rewritten into a near call after the
// first trap.
void BM_KernelCall_exact_image_rewritten(benchmark::State &state)
{
    call_loop_run(state, "call_loop.elf", true);
}
BENCHMARK(BM_KernelCall_exact_image_rewritten)->Name("BM_KernelCall/exact_image_rewritten");

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    if (!benchmarks_run(argc, argv, reporter)) {
        return 1;
    }
    printf("\nA kernel call (reading the caller's own ids) as a multiple of the hosted "
           "image's.\n");
    ratios_to_base_print(reporter, "BM_KernelCall/hosted_image",
                         {{"BM_KernelCall/hosted_image", false},
                          {"BM_KernelCall/exact_image", false},
                          {"BM_KernelCall/exact_image_rewritten", false}});
    return 0;
}
