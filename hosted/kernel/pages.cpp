// The pages handed out to programs: real, page-aligned and contiguous, each
// allocation its owner's to free.
#include "pages.h"

#include "trace.h"
#include "user_copy.h"

#include <algorithm>
#include <sys/mman.h>

namespace hosted
{

namespace
{

// Allocation maps pages, writes their address into the caller's memory and only then records them
// with owner and serial. Freeing reads an address back from the caller, finds its record, checks
// ownership and drops both pages and record. The end of a process that is not a peer does the same
// for each record it still owns. The records in kernel.pages carry the ownership, while
// process->pages is a running count.
constexpr u32 PAGES_PER_ALLOCATION_MAX = 1u << 16; // 256 MiB

// With pointer_ownership off, any process may free any allocation. With it on, a process may free
// its own, and one peer may free another's.
bool pages_owned(const kernel_state_type &kernel, const page_allocation_type &allocation,
                 const process_type *process)
{
    if (!kernel.options.pointer_ownership || allocation.owner == process->id) {
        return true;
    }
    return process_is_peer(process) && process_is_peer(kernel.process_find(allocation.owner));
}

} // namespace

void memory_process_end(kernel_state_type &kernel, process_type *process)
{
    // A peer's pages belong to the host program's heap, which other peers
    // share and which outlives the process.
    if (process_is_peer(process)) {
        return;
    }
    for (const page_allocation_type *allocation : kernel.pages.by_address()) {
        if (allocation->owner == process->id) {
            memory_pages_release(kernel, *allocation);
            kernel.pages.erase(allocation);
        }
    }
    process->pages = 0;
}

outcome_value_type memory_allocate(kernel_state_type &kernel, thread_type *thread,
                                   const request_type &request, std::string *)
{
    u32 pages = request.argument[1];
    if (pages == 0) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    if (pages > PAGES_PER_ALLOCATION_MAX) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    void *address = memory_pages_map(kernel, pages);
    if (address == nullptr) {
        return returning(ORVEX_RETURN_OUT_OF_MEMORY);
    }
    u32 word = static_cast<u32>(reinterpret_cast<uintptr_t>(address));
    // The write comes before any bookkeeping, so a bad result pointer uses up no serial and leaves
    // no record or page count behind.
    if (!user_write(request.argument[0], &word, sizeof(word))) {
        munmap(address, size_t(pages) * ORVEX_PAGE_SIZE);
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    // Noted before the insert, which advances the serial, so trace and record carry the same
    // number.
    trace_detail_note(kernel, thread, static_cast<u32>(kernel.next_page_serial));
    kernel.pages.insert({address, pages, thread->process->id, kernel.next_page_serial++});
    thread->process->pages += pages;
    return returning(ORVEX_RETURN_SUCCESS);
}

outcome_value_type memory_deallocate(kernel_state_type &kernel, thread_type *thread,
                                     const request_type &request, std::string *)
{
    u32 word;
    // The argument points to a word holding the address; it is not the address itself.
    if (!user_read(&word, request.argument[0], sizeof(word))) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    const page_allocation_type *found =
        kernel.pages.starting_at(reinterpret_cast<void *>(static_cast<uintptr_t>(word)));
    if (found == nullptr || !pages_owned(kernel, *found, thread->process)) {
        return returning(ORVEX_RETURN_INVALID_ARGUMENT);
    }
    trace_detail_note(kernel, thread, static_cast<u32>(found->serial));
    memory_pages_release(kernel, *found);
    // The count charged is the freeing process's, not the owner's, so it may be smaller than the
    // allocation: a process with 2 pages that frees another's 5 goes to 0 instead of wrapping
    // around.
    thread->process->pages -= std::min<u64>(thread->process->pages, found->pages);
    // Erased last, since the steps above still read the serial and page count through `found`.
    kernel.pages.erase(found);
    return returning(ORVEX_RETURN_SUCCESS);
}

} // namespace hosted
