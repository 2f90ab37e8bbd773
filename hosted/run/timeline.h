// A timeline of a run in Chrome's Trace Event format, which Perfetto and
// chrome://tracing open: a track per program thread, a slice per kernel call
// in virtual time (a blocking call as long as it blocks), an arrow from each
// send to the receive that took its message, counters of the bytes queued on
// each mailbox and of the pages each process holds, and a mark where the
// seed switched threads.
#pragma once

#include <kernel/kernel.h>

#include <map>
#include <string>
#include <vector>

namespace hosted
{

// What a timeline's time stands for: virtual time, or one tick per event.
enum class timeline_clock_type { VIRTUAL, CALLS };

class timeline_type
{
  public:
    explicit timeline_type(timeline_clock_type clock = timeline_clock_type::VIRTUAL) : clock(clock)
    {
    }
    // Feeds one trace entry, as the kernel's trace observer sees it.
    void observe(const kernel_type &kernel, const trace_entry_type &entry);
    // The whole timeline as JSON, with the names the processes and threads
    // have at the end of the run.
    std::string json(const kernel_type &kernel) const;

  private:
    // Virtual milliseconds as microseconds, each event of one millisecond a
    // microsecond after the one before, so that events keep their order.
    u64 tick(u64 time);
    void slice(const kernel_type &kernel, const trace_entry_type &entry, u64 begin, u64 end,
               u64 duration);
    void counter(const std::string &name, u32 process, u64 ts, u64 value);

    std::vector<std::string> events;
    struct blocked_type {
        u64 since; // tick when the call blocked
        trace_entry_type entry;
    };
    std::map<thread_id_type, blocked_type> blocked; // calls not completed yet
    timeline_clock_type clock;
    std::map<thread_id_type, process_id_type> threads;
    std::map<u32, u64> queued; // mailbox: bytes of queued messages
    u64 tick_time = 0;
    u64 tick_count = 0;
};

} // namespace hosted
