// Program images kept loaded from one kernel to the next, and snapshots of a
// whole system.
//
// Loading an image is most of what booting a small system costs, and an image
// built with coverage instrumentation registers its counters with the fuzzer
// once, where they must stay. So a kernel may leave its images behind; a later
// start of the same image takes a copy that no process holds and gets the
// copy's writable bytes back as they were just after it was first loaded,
// which makes it as good as a fresh load.
//
// A snapshot goes further: it keeps a booted system (the kernel's records,
// every thread's stack, the images' writable bytes, the programs' pages) and
// puts it back as often as asked, so that a fuzzer boots once and runs each
// input from the same idle system. Coverage counters are never restored: they
// are the fuzzer's, which clears them before each input and reads them after.
#include "host/dynamic_loader.h"
#include "host/elf.h"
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

struct range_type {
    uintptr_t start;
    uintptr_t end;
};

struct kept_image_type {
    std::string path;
    image_type *image; // the loader's
    void (*startup)();
    std::vector<range_type> writable;
    std::vector<u8> bytes; // the writable ranges as first loaded, one after another
    bool taken;
};

// Never destroyed: an instrumented image must outlive the fuzzer's last look
// at its counters, after static destructors have run.
std::vector<std::unique_ptr<kept_image_type>> &kept_images()
{
    static auto *images = new std::vector<std::unique_ptr<kept_image_type>>;
    return *images;
}

constexpr const char *COUNTERS_SECTION = "__sancov_cntrs";

// Where the file puts `section` once loaded at `base`; empty when it has none.
range_type section_range(const std::string &path, uintptr_t base, const char *section)
{
    std::vector<char> bytes;
    Elf32_Shdr found;
    if (!elf_file_read(path, &bytes) || !elf_section_find(bytes, section, &found)) {
        return {0, 0};
    }
    return {base + found.sh_addr, base + found.sh_addr + found.sh_size};
}

// `ranges` without `cut`.
std::vector<range_type> ranges_cut(const std::vector<range_type> &ranges, range_type cut)
{
    if (cut.start >= cut.end) {
        return ranges;
    }
    std::vector<range_type> left;
    for (const range_type &range : ranges) {
        if (cut.end <= range.start || cut.start >= range.end) {
            left.push_back(range);
            continue;
        }
        if (range.start < cut.start) {
            left.push_back({range.start, cut.start});
        }
        if (cut.end < range.end) {
            left.push_back({cut.end, range.end});
        }
    }
    return left;
}

// The bytes of a loaded image that its program may change: its writable
// segments, less what the loader makes read-only after relocation and the
// coverage counters.
bool image_writable_find(image_type *image, const std::string &path,
                         std::vector<range_type> *writable)
{
    uintptr_t base;
    std::vector<loaded_segment_type> segments;
    if (!dynamic_loader_segments(image_handle(image), &base, &segments)) {
        return false;
    }
    std::vector<range_type> ranges;
    range_type read_only_after_relocation{0, 0};
    for (const loaded_segment_type &segment : segments) {
        if (segment.type == PT_LOAD && (segment.flags & PF_W) != 0) {
            ranges.push_back({segment.start, segment.end});
        } else if (segment.type == PT_GNU_RELRO) {
            read_only_after_relocation = {segment.start, segment.end};
        }
    }
    ranges = ranges_cut(ranges, read_only_after_relocation);
    *writable = ranges_cut(ranges, section_range(path, base, COUNTERS_SECTION));
    return true;
}

std::vector<u8> bytes_save(const std::vector<range_type> &ranges)
{
    std::vector<u8> bytes;
    for (const range_type &range : ranges) {
        const u8 *start = reinterpret_cast<const u8 *>(range.start);
        bytes.insert(bytes.end(), start, start + (range.end - range.start));
    }
    return bytes;
}

void bytes_restore(const std::vector<range_type> &ranges, const std::vector<u8> &bytes)
{
    const u8 *from = bytes.data();
    for (const range_type &range : ranges) {
        std::memcpy(reinterpret_cast<void *>(range.start), from, range.end - range.start);
        from += range.end - range.start;
    }
}

} // namespace

image_type *image_take(const std::string &path, bool keep, void (**startup)(), std::string *error)
{
    for (auto &kept : kept_images()) {
        if (!kept->taken && kept->path == path) {
            bytes_restore(kept->writable, kept->bytes);
            kept->taken = true;
            *startup = kept->startup;
            return kept->image;
        }
    }
    image_type *image = image_load(path, startup, error);
    // An exact image maps its segments afresh from its own memory file each
    // time it is entered; only the dynamic loader's images are kept.
    if (image == nullptr || !keep || image_handle(image) == nullptr) {
        return image;
    }
    auto kept =
        std::make_unique<kept_image_type>(kept_image_type{path, image, *startup, {}, {}, true});
    if (!image_writable_find(image, path, &kept->writable)) {
        image_close(image);
        *error = "cannot find the image's writable bytes";
        return nullptr;
    }
    kept->bytes = bytes_save(kept->writable);
    kept_images().push_back(std::move(kept));
    return image;
}

void image_give_back(image_type *image, bool keep)
{
    std::vector<std::unique_ptr<kept_image_type>> &images = kept_images();
    for (auto kept = images.begin(); kept != images.end(); ++kept) {
        if ((*kept)->image != image) {
            continue;
        }
        if (keep) {
            (*kept)->taken = false;
            return;
        }
        images.erase(kept);
        break;
    }
    image_close(image);
}

namespace
{

// An image's writable bytes as the snapshot found them.
struct image_copy_type {
    image_type *image;
    std::vector<range_type> writable;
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

// `from`'s records into `to`'s storage, each assigned over the one at its
// place where there is one, which keeps that one's room.
template <typename record_type>
void records_copy(const std::vector<std::unique_ptr<record_type>> &from,
                  std::vector<std::unique_ptr<record_type>> &to)
{
    to.resize(from.size());
    for (size_t place = 0; place < from.size(); place++) {
        if (to[place] == nullptr) {
            to[place] = std::make_unique<record_type>(*from[place]);
        } else {
            *to[place] = *from[place];
        }
    }
}

// The used part of chunks of a fixed size, into chunks of the same size: the
// kept trace's chunks are large and mostly unused.
template <typename item_type>
void chunks_copy(const std::vector<kept_chunk_type<item_type>> &from,
                 std::vector<kept_chunk_type<item_type>> &to, size_t last_used)
{
    to.resize(from.size());
    for (size_t index = 0; index < from.size(); index++) {
        to[index].resize(from[index].size());
        size_t used = index + 1 == from.size() ? last_used : from[index].size();
        std::copy_n(from[index].begin(), used, to[index].begin());
    }
}

void kept_copy(const kept_trace_type &from, kept_trace_type &to)
{
    size_t calls_chunk = from.calls.empty() ? 0 : from.calls.front().size();
    size_t full = from.calls.empty() ? 0 : (from.calls.size() - 1) * calls_chunk;
    chunks_copy(from.calls, to.calls, from.count - full);
    chunks_copy(from.bytes, to.bytes, from.bytes_used);
    to.count = from.count;
    to.bytes_used = from.bytes_used;
    // The copy's chunks lie elsewhere.
    to.call_next = to.call_end = nullptr;
    to.bytes_start = nullptr;
    to.bytes_at = 0;
    to.bytes_room = 0;
    to.entries = from.entries;
}

// The one place that knows every field of the kernel's records: all of them
// but the options and what follows from them, the snapshot and the free
// message buffers, from `from` into `to`. Records are copied by value, and
// every pointer between them is set to `to`'s own copy, so that the two
// states share nothing. A field added to the records must be added here.
void state_copy(const kernel_state_type &from, kernel_state_type &to)
{
    records_copy(from.process_storage, to.process_storage);
    records_copy(from.thread_storage, to.thread_storage);
    record_map_type map(from, to);
    for (auto &process : to.process_storage) {
        map.list(process->threads);
        map.list(process->child_waiters);
    }
    for (auto &thread : to.thread_storage) {
        thread->process = map(thread->process);
    }
    to.processes = from.processes;
    map.list(to.processes);
    // Whether a process runs an image and where, as counted of those restored:
    // a count made since could match again once as many have started.
    to.image_processes_seen = from.image_processes_seen;
    to.image_processes = from.image_processes;
    to.image_span = from.image_span;
    to.threads = from.threads;
    map.list(to.threads);
    to.runnable = from.runnable;
    map.list(to.runnable);
    to.sleeping = from.sleeping;
    map.list(to.sleeping);
    to.current = map(from.current);
    to.mailboxes = from.mailboxes;
    for (mailbox_type &mailbox : to.mailboxes) {
        map.list(mailbox.message_waiters);
        map.list(mailbox.room_waiters);
    }

    to.random = from.random;
    to.schedule = from.schedule;
    to.schedule.out = map(from.schedule.out);
    to.schedule.forced = map(from.schedule.forced);
    to.time = from.time;
    to.calls = from.calls;
    kept_copy(from.kept, to.kept);
    to.call_notes = from.call_notes;
    to.call_message_kept = nullptr; // points into a queued message during a call only
    to.call_text = from.call_text;
    to.call_send = from.call_send;
    to.next_message = from.next_message;
    to.next_page_serial = from.next_page_serial;
    to.stop_requested = from.stop_requested;
    to.stopped_thread = from.stopped_thread;
    to.console = from.console;
    to.faults = from.faults;
    to.next_process = from.next_process;
    to.thread_ids = from.thread_ids;
    to.clock_calls = from.clock_calls;
    to.burst = from.burst;
    to.burst_start = from.burst_start;
    to.quiet_until = from.quiet_until;
    to.until = from.until;
    to.pages = from.pages;
    to.mailbox_count = from.mailbox_count;
    to.mailbox_ids = from.mailbox_ids;
    to.services = from.services;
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
        bytes_restore(copy.writable, copy.bytes);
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
        copy.bytes = bytes_save(copy.writable);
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
