// Snapshots of a whole system. A snapshot keeps a booted system (the
// kernel's records, every thread's stack, the images' writable bytes, the
// programs' pages) and puts it back as often as asked, so that a fuzzer boots
// once and runs each input from the same idle system. Coverage counters are
// never restored: they are the fuzzer's, which clears them before each input
// and reads them after.
#include "image.h"
#include "pages.h"
#include "region.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <iterator>
#include <map>
#include <memory>
#include <sys/mman.h>

namespace hosted
{

namespace
{

// An image's writable bytes as the snapshot found them.
struct image_copy_type {
    image_type *image;
    std::vector<memory_range_type> writable;
    std::vector<u8> bytes;
};

// A page allocation that the snapshot holds, with its contents. One that a
// program frees later stays mapped, out of reach, so that a restore finds
// its address free.
struct page_copy_type {
    page_allocation_type allocation;
    std::vector<u8> bytes;
    bool parked = false;
};

} // namespace

// Pages that programs allocated after the snapshot, which a restore takes
// back, are kept mapped up to this much for later allocations: a fuzzer's
// every input would otherwise map, fault in and unmap the same pages again.
constexpr size_t SPARE_BYTES_MAX = 64u << 20;

struct spare_pages_type {
    void *address;
    u32 pages;
};

struct kernel_snapshot_type {
    kernel_state_type state; // records of its own, pointing at each other
    std::vector<image_copy_type> images;
    std::map<void *, page_copy_type> pages; // by address
    std::vector<spare_pages_type> spare;
    size_t spare_bytes = 0;
};

namespace
{

// The snapshot's copy of `allocation`, or null when it was allocated since.
page_copy_type *page_copy_of(kernel_snapshot_type &snapshot, const page_allocation_type &allocation)
{
    auto kept = snapshot.pages.find(allocation.address);
    return kept != snapshot.pages.end() && kept->second.allocation.serial == allocation.serial
               ? &kept->second
               : nullptr;
}

} // namespace

void memory_pages_release(kernel_state_type &kernel, const page_allocation_type &allocation)
{
    if (kernel.snapshot != nullptr) {
        if (page_copy_type *kept = page_copy_of(*kernel.snapshot, allocation); kept != nullptr) {
            mprotect(allocation.address, allocation_bytes(allocation), PROT_NONE);
            kept->parked = true;
            return;
        }
    }
    munmap(allocation.address, allocation_bytes(allocation));
}

void *memory_pages_map(kernel_state_type &kernel, u32 pages)
{
    size_t bytes = size_t(pages) * ORVEX_PAGE_SIZE;
    if (kernel.snapshot != nullptr) {
        std::vector<spare_pages_type> &spare = kernel.snapshot->spare;
        auto found =
            std::find_if(spare.begin(), spare.end(),
                         [pages](const spare_pages_type &kept) { return kept.pages == pages; });
        if (found != spare.end()) {
            void *address = found->address;
            *found = spare.back();
            spare.pop_back();
            kernel.snapshot->spare_bytes -= bytes;
            std::memset(address, 0, bytes);
            return address;
        }
    }
    void *address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    // Pages that would leave the kernel's heap no room are refused: the
    // program is told it has no memory, rather than the host ending.
    if (!heap_room_left()) {
        munmap(address, bytes);
        return nullptr;
    }
    return address;
}

namespace
{

// Where each record of a storage lies in it, to find in O(log n) the copy at
// the same place in another storage.
template <typename record_type> class record_places_type
{
  public:
    void index(const std::vector<std::unique_ptr<record_type>> &storage)
    {
        places.clear();
        for (u32 place = 0; place < storage.size(); place++) {
            places.push_back({storage[place].get(), place});
        }
        std::sort(places.begin(), places.end());
    }
    u32 of(const record_type *record) const
    {
        auto found = std::lower_bound(places.begin(), places.end(),
                                      std::pair<const record_type *, u32>{record, 0});
        return found->second;
    }

  private:
    std::vector<std::pair<const record_type *, u32>> places;
};

// `from`'s records as `to`'s copies of them: the record at the same place in
// `to`'s storage.
class record_map_type
{
  public:
    record_map_type(const kernel_state_type &from, const kernel_state_type &to) : to(to)
    {
        // Kept from one copy to the next, so that a copy allocates nothing.
        static record_places_type<process_type> process_places;
        static record_places_type<thread_type> thread_places;
        process_places.index(from.process_storage);
        thread_places.index(from.thread_storage);
        processes = &process_places;
        threads = &thread_places;
    }
    process_type *operator()(const process_type *process) const
    {
        return process != nullptr ? to.process_storage[processes->of(process)].get() : nullptr;
    }
    thread_type *operator()(const thread_type *thread) const
    {
        return thread != nullptr ? to.thread_storage[threads->of(thread)].get() : nullptr;
    }
    // Every record of a list, in place.
    template <typename list_type> void list(list_type &list) const
    {
        for (auto &record : list) {
            record = (*this)(record);
        }
    }

  private:
    const kernel_state_type &to;
    const record_places_type<process_type> *processes;
    const record_places_type<thread_type> *threads;
};

// The state is the setup and the system and nothing else: a field of its own
// would be neither kept nor restored.
static_assert(sizeof(kernel_state_type) ==
                  (sizeof(kernel_setup_type) + alignof(kernel_system_type) - 1) /
                          alignof(kernel_system_type) * alignof(kernel_system_type) +
                      sizeof(kernel_system_type),
              "a field of kernel_state_type's own: put it in the system or the setup");

// Copies the system from `from` into `to` whole, and sets every pointer
// between records to `to`'s own copy, so that the two states share nothing.
void state_copy(const kernel_state_type &from, kernel_state_type &to)
{
    static_cast<kernel_system_type &>(to) = from;
    record_map_type map(from, to);
    for (auto &process : to.process_storage) {
        map.list(process->threads);
        map.list(process->child_waiters);
    }
    for (auto &thread : to.thread_storage) {
        thread->process = map(thread->process);
    }
    map.list(to.processes);
    map.list(to.threads);
    map.list(to.runnable);
    map.list(to.sleeping);
    to.current = map(from.current);
    for (mailbox_type &mailbox : to.mailboxes) {
        map.list(mailbox.message_waiters);
        map.list(mailbox.room_waiters);
    }
    to.schedule.out = map(from.schedule.out);
    to.schedule.forced = map(from.schedule.forced);
}

// The stack regions of the threads in `kernel`'s records: each record is a
// member of its family's region, so the snapshot's copies keep their regions
// from being handed to another family while the snapshot lives.
void regions_join(kernel_state_type &kernel)
{
    for (const auto &thread : kernel.thread_storage) {
        if (thread->region != nullptr) {
            thread->region->members++;
        }
    }
}

void regions_leave(kernel_state_type &kernel)
{
    for (const auto &thread : kernel.thread_storage) {
        region_leave(thread.get());
    }
}

const char *snapshot_refusal(const kernel_state_type &kernel)
{
    if (kernel_running_state() == &kernel) {
        return "a snapshot is taken between runs, not during one";
    }
    for (const auto &thread : kernel.thread_storage) {
        if (thread->process->image == nullptr && thread->state != thread_state_type::DEAD) {
            return "a host peer has a thread alive, whose state lives in host memory";
        }
    }
    for (const auto &process : kernel.process_storage) {
        if (process->image != nullptr && image_handle(process->image) == nullptr) {
            return "a process runs an exact image";
        }
    }
    for (const page_allocation_type *allocation : kernel.pages.by_address()) {
        if (kernel.processes.at(allocation->owner)->image == nullptr) {
            return "a host peer holds pages, which are the host program's heap";
        }
    }
    return nullptr;
}

// Pages allocated since the snapshot are taken back (a peer's stay, as the
// host heap's), and the snapshot's come back with their contents.
void pages_restore(kernel_state_type &kernel, kernel_snapshot_type &snapshot)
{
    for (const page_allocation_type *allocation : kernel.pages.by_address()) {
        void *address = allocation->address;
        if (page_copy_of(snapshot, *allocation) != nullptr ||
            kernel.processes.at(allocation->owner)->image == nullptr) {
            continue;
        }
        size_t bytes = allocation_bytes(*allocation);
        if (snapshot.spare_bytes + bytes <= SPARE_BYTES_MAX) {
            snapshot.spare.push_back({address, allocation->pages});
            snapshot.spare_bytes += bytes;
        } else {
            munmap(address, bytes);
        }
    }
    for (auto &[address, page] : snapshot.pages) {
        if (page.parked) {
            mprotect(address, page.bytes.size(), PROT_READ | PROT_WRITE);
            page.parked = false;
        }
        std::memcpy(address, page.bytes.data(), page.bytes.size());
    }
}

// Images of processes started since go back; the snapshot's get their bytes.
void images_restore(kernel_state_type &kernel, const kernel_snapshot_type &snapshot)
{
    for (const auto &process : kernel.process_storage) {
        bool held =
            std::any_of(snapshot.images.begin(), snapshot.images.end(),
                        [&](const image_copy_type &copy) { return copy.image == process->image; });
        if (process->image != nullptr && !held) {
            image_give_back(process->image, kernel.options.images_keep);
        }
    }
    for (const image_copy_type &copy : snapshot.images) {
        image_bytes_restore(copy.writable, copy.bytes);
    }
}

} // namespace

void kernel_snapshot_delete_type::operator()(kernel_snapshot_type *snapshot) const
{
    for (auto &[address, page] : snapshot->pages) {
        if (page.parked) {
            munmap(address, allocation_bytes(page.allocation));
        }
    }
    for (const spare_pages_type &spare : snapshot->spare) {
        munmap(spare.address, size_t(spare.pages) * ORVEX_PAGE_SIZE);
    }
    regions_leave(snapshot->state);
    delete snapshot;
}

bool kernel_type::snapshot_take(std::string *error)
{
    kernel_state_type &kernel = *state;
    if (const char *refusal = snapshot_refusal(kernel)) {
        *error = refusal;
        return false;
    }
    std::unique_ptr<kernel_snapshot_type, kernel_snapshot_delete_type> snapshot(
        new kernel_snapshot_type);
    for (const auto &process : kernel.process_storage) {
        if (process->image == nullptr) {
            continue;
        }
        image_copy_type copy{process->image, {}, {}};
        if (!image_writable_find(process->image, process->image_path, &copy.writable)) {
            *error = "cannot find the writable bytes of " + process->image_path;
            return false;
        }
        copy.bytes = image_bytes_save(copy.writable);
        snapshot->images.push_back(std::move(copy));
    }
    for (const page_allocation_type *allocation : kernel.pages.by_address()) {
        const u8 *start = static_cast<const u8 *>(allocation->address);
        snapshot->pages[allocation->address] = {
            *allocation, std::vector<u8>(start, start + allocation_bytes(*allocation))};
    }
    region_stacks_save(kernel);
    state_copy(kernel, snapshot->state);
    regions_join(snapshot->state);
    // Pages the old snapshot kept out of reach are nobody's now.
    kernel.snapshot = std::move(snapshot);
    return true;
}

bool kernel_type::snapshot_restore()
{
    kernel_state_type &kernel = *state;
    if (kernel.snapshot == nullptr || kernel_running_state() == &kernel) {
        return false;
    }
    regions_leave(kernel);
    pages_restore(kernel, *kernel.snapshot);
    images_restore(kernel, *kernel.snapshot);
    state_copy(kernel.snapshot->state, kernel);
    regions_join(kernel);
    for (const auto &thread : kernel.thread_storage) {
        if (thread->region != nullptr) {
            thread->region->process = thread->process;
        }
    }
    return true;
}

} // namespace hosted
