// A program's memory as the hosted kernel's calls reach it: copies up to an
// inaccessible page, strings to their terminator and within their limits, a
// dead local, pointer ownership and the table of pages it asks.
#include "support/kernel_fixture.h"

#include <kernel/kernel.h>
#include <kernel/page_table.h>
#include <kernel/trace.h>

#include <orvex/return_values.h>
#include <system/system.h>
#include <system/system_calls.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace hosted;
using namespace kernel_fixture;

// Message bytes that end just before a page without access are copied; one
// byte further the call fails and the kernel goes on. A receive that cannot
// write the bytes leaves the message queued for a receive that can. Lengths
// on both sides of each way the copy takes (a few bytes, 4, 8 and 16 at
// either end, 16 at a time, the string copy); and the call's record itself,
// up to the edge and over it.
TEST(Kernel, CopiesUpToAnInaccessiblePageSucceedAndOneByteFurtherFail)
{
    const size_t page = ORVEX_PAGE_SIZE;
    u8 *area = static_cast<u8 *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    u8 *end = area + page;
    std::vector<std::string> problems;
    kernel_type kernel;
    kernel.process_start("program", [&] {
        mailbox_id_type mailbox = 0;
        system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT);
        for (u32 length :
             {1u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 20u, 32u, 33u, 48u, 255u, 256u, 257u, 1000u}) {
            std::string what = std::to_string(length) + " bytes: ";
            for (u32 index = 0; index < length; index++) {
                end[index - length] = static_cast<u8>(index * 5 + length);
            }
            message_parameter_type over{1, 1, length, FALSE, end - length + 1};
            if (system_call_mailbox_send(mailbox, &over) != ORVEX_RETURN_INVALID_ARGUMENT) {
                problems.push_back(what + "a send over the edge did not fail");
            }
            message_parameter_type fits{1, 1, length, FALSE, end - length};
            if (system_call_mailbox_send(mailbox, &fits) != ORVEX_RETURN_SUCCESS) {
                problems.push_back(what + "a send up to the edge failed");
            }
            std::fill(area, end, 0);
            message_parameter_type into{0, MESSAGE_CLASS_NONE, length, FALSE, end - length + 1};
            if (system_call_mailbox_receive(mailbox, &into) != ORVEX_RETURN_INVALID_ARGUMENT) {
                problems.push_back(what + "a receive over the edge did not fail");
            }
            into = {0, MESSAGE_CLASS_NONE, length, FALSE, end - length};
            if (system_call_mailbox_receive(mailbox, &into) != ORVEX_RETURN_SUCCESS ||
                into.length != length) {
                problems.push_back(what + "the message was not kept for the next receive");
            }
            for (u32 index = 0; index < length; index++) {
                if (end[index - length] != static_cast<u8>(index * 5 + length)) {
                    problems.push_back(what + "byte " + std::to_string(index) + " differs");
                    break;
                }
            }
        }
        const message_parameter_type sent{1, 1, 0, FALSE, nullptr};
        for (u32 over : {0u, 1u}) {
            auto *record = reinterpret_cast<message_parameter_type *>(end - sizeof(sent) + over);
            if (over == 1) {
                std::memcpy(record, &sent, sizeof(sent) - 1);
            } else {
                *record = sent;
            }
            return_type expected = over == 1 ? ORVEX_RETURN_INVALID_ARGUMENT : ORVEX_RETURN_SUCCESS;
            std::string what = over == 1 ? "a record over the edge: " : "a record up to the edge: ";
            if (system_call_mailbox_send(mailbox, record) != expected) {
                problems.push_back(what + "the send");
            }
            if (over == 0) {
                *record = {0, MESSAGE_CLASS_NONE, 0, FALSE, nullptr};
            }
            if (system_call_mailbox_receive(mailbox, record) != expected) {
                problems.push_back(what + "the receive");
            }
        }
    });
    EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
    EXPECT_EQ(problems, std::vector<std::string>{});
    munmap(area, 2 * page);
}

// A string argument is read up to its terminator wherever it lies: across a
// page, or ending on the last byte before a page without access; one that
// reaches that page before its terminator is refused.
TEST(Kernel, StringsAreReadUpToTheirTerminatorWhereverTheyLie)
{
    const size_t page = ORVEX_PAGE_SIZE;
    char *area = static_cast<char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + 2 * page, page, PROT_NONE), 0);
    char *edge = area + 2 * page; // the first byte without access
    struct case_type {
        const char *what;
        char *start;
        size_t length; // bytes before the terminator; none when it would lie at the edge
        return_type result;
    };
    const case_type cases[] = {
        {"ends on the last byte before the edge", edge - 301, 300, ORVEX_RETURN_SUCCESS},
        {"crosses a page", area + page - 150, 300, ORVEX_RETURN_SUCCESS},
        {"short, just before the edge", edge - 4, 3, ORVEX_RETURN_SUCCESS},
        {"reaches the edge", edge - 300, 300, ORVEX_RETURN_INVALID_ARGUMENT},
        {"starts at the edge", edge, 0, ORVEX_RETURN_INVALID_ARGUMENT},
    };
    for (const case_type &row : cases) {
        std::fill(area, edge, 'y');
        if (row.start + row.length < edge) {
            std::fill(row.start, row.start + row.length, 's');
            row.start[row.length] = 0;
        }
        kernel_type kernel;
        return_type result = -1;
        kernel.process_start("strings",
                             [&] { result = system_call_debug_print_simple(row.start); });
        kernel.run();
        EXPECT_EQ(result, row.result) << row.what;
        std::vector<std::string> lines;
        if (row.result == ORVEX_RETURN_SUCCESS) {
            lines.push_back(std::string(row.length, 's'));
        }
        EXPECT_EQ(console_texts(kernel), lines) << row.what;
    }
    munmap(area, 3 * page);
}

// A name may be 255 bytes long and a printed line 4095, each with its
// terminator; one byte more is refused, and nothing of it is kept.
TEST(Kernel, StringArgumentsEndWithinTheirLimits)
{
    using kept_type = bool (*)(const kernel_type &, process_id_type, const std::string &);
    struct limit_type {
        const char *what;
        return_type (*call)(const char *);
        size_t limit; // the longest string accepted
        kept_type kept;
    };
    const limit_type limits[] = {
        {"process name", system_call_process_name_set, 255,
         [](const kernel_type &kernel, process_id_type process, const std::string &text) {
             return kernel.process_information(process).name == text;
         }},
        {"thread name", system_call_thread_name_set, 255,
         [](const kernel_type &kernel, process_id_type process, const std::string &text) {
             return kernel.process_information(process).thread_names ==
                    std::vector<std::string>{text};
         }},
        {"service name",
         [](const char *name) {
             mailbox_id_type mailbox = 0;
             return system_call_service_create(name, &mailbox, nullptr);
         },
         255,
         [](const kernel_type &kernel, process_id_type, const std::string &) {
             return kernel.mailbox_queued(1) == 0;
         }},
        {"printed line", system_call_debug_print_simple, 4095,
         [](const kernel_type &kernel, process_id_type, const std::string &text) {
             return console_texts(kernel) == std::vector<std::string>{text};
         }},
    };
    for (const limit_type &row : limits) {
        for (size_t length : {row.limit, row.limit + 1}) {
            kernel_type kernel;
            const std::string text(length, 'n');
            return_type result = -1;
            process_id_type process =
                kernel.process_start("strings", [&] { result = row.call(text.c_str()); });
            kernel.run();
            const bool accepted = length == row.limit;
            EXPECT_EQ(result, accepted ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_INVALID_ARGUMENT)
                << row.what << " of " << length << " bytes";
            EXPECT_EQ(row.kept(kernel, process, text), accepted)
                << row.what << " of " << length << " bytes";
        }
    }
}

// The address of a local of a frame that has returned: below the caller's
// stack pointer, where the kernel's frames of the caller's next call lie.
[[gnu::noinline]] u32 dead_local_address()
{
    volatile u8 local[2048];
    local[0] = 0;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(&local[0]));
}

// A call that names the caller's own stack below its stack pointer, a dead
// local, fails, with ownership or without: the kernel's frames of the call
// lie there, which a receive would write over. A message it could not take
// stays queued for a receive into a live area, and a live local still goes.
TEST(Kernel, ADeadLocalOfTheCallerIsNoAreaOfACall)
{
    enum class use_type { RECEIVE_AREA, RECEIVE_RECORD, SEND_DATA, LIVE_LOCAL };
    struct case_type {
        const char *what;
        use_type use;
        return_type expected;
    };
    const case_type cases[] = {
        {"a receive into a dead local", use_type::RECEIVE_AREA, ORVEX_RETURN_INVALID_ARGUMENT},
        {"a receive record in a dead local", use_type::RECEIVE_RECORD,
         ORVEX_RETURN_INVALID_ARGUMENT},
        {"a send from a dead local", use_type::SEND_DATA, ORVEX_RETURN_INVALID_ARGUMENT},
        {"a receive into a live local", use_type::LIVE_LOCAL, ORVEX_RETURN_SUCCESS},
    };
    for (const case_type &row : cases) {
        for (bool ownership : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.what << (ownership ? "" : ", no ownership"));
            kernel_type kernel({.pointer_ownership = ownership});
            return_type result = -1, later = -1;
            u8 received[2048] = {};
            kernel.process_start("dead", [&] {
                u8 sent[2048];
                std::memset(sent, 0xA5, sizeof(sent));
                mailbox_id_type mailbox = 0;
                ASSERT_EQ(system_call_mailbox_create(&mailbox, MAILBOX_SIZE_DEFAULT),
                          ORVEX_RETURN_SUCCESS);
                u32 dead = dead_local_address();
                void *dead_area = reinterpret_cast<void *>(static_cast<uintptr_t>(dead));
                message_parameter_type message{0, 0, sizeof(sent), FALSE, sent};
                if (row.use == use_type::SEND_DATA) {
                    message.data = dead_area;
                    result = system_call_mailbox_send(mailbox, &message);
                    return;
                }
                ASSERT_EQ(system_call_mailbox_send(mailbox, &message), ORVEX_RETURN_SUCCESS);
                u8 live[2048];
                message_parameter_type receive{0, MESSAGE_CLASS_NONE, sizeof(live), FALSE,
                                               row.use == use_type::RECEIVE_AREA ? dead_area
                                                                                 : live};
                result = system_call_mailbox_receive(
                    mailbox, row.use == use_type::RECEIVE_RECORD
                                 ? reinterpret_cast<message_parameter_type *>(dead_area)
                                 : &receive);
                receive = {0, MESSAGE_CLASS_NONE, sizeof(received), FALSE, received};
                later = system_call_mailbox_receive(mailbox, &receive);
            });
            EXPECT_EQ(kernel.run().end, run_end_type::FINISHED);
            EXPECT_EQ(result, row.expected);
            if (row.use != use_type::SEND_DATA) {
                // Taken by the first receive or left for the second.
                bool queued = row.expected != ORVEX_RETURN_SUCCESS;
                EXPECT_EQ(later, queued ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_MAILBOX_EMPTY);
                EXPECT_EQ(received[2047], queued ? 0xA5 : 0);
            }
        }
    }
}

// Which memory a process may name: the probe image prints strings at
// addresses a host peer names, and the peer prints at addresses the probe
// names; with ownership the other side's memory is an invalid argument.
TEST(KernelStrict, APointerMustLieInMemoryTheCallerOwns)
{
    struct probe_answer_type {
        return_type result;
        u32 global, stack, page;
    };
    enum class caller_type { PROBE, PEER };
    enum class memory_type {
        PROBE_GLOBAL,
        PROBE_STACK,
        PROBE_PAGE,
        PEER_GLOBAL,
        PEER_HEAP,
        PEER_STACK,
        OTHER_PEERS_PAGE,
    };
    struct case_type {
        const char *what;
        caller_type caller;
        memory_type memory;
        bool owned; // when ownership is checked
    };
    const case_type cases[] = {
        {"the probe's own global", caller_type::PROBE, memory_type::PROBE_GLOBAL, true},
        {"the probe's own stack", caller_type::PROBE, memory_type::PROBE_STACK, true},
        {"the probe's own page", caller_type::PROBE, memory_type::PROBE_PAGE, true},
        {"a peer's global, named by the probe", caller_type::PROBE, memory_type::PEER_GLOBAL,
         false},
        {"a peer's heap, named by the probe", caller_type::PROBE, memory_type::PEER_HEAP, false},
        {"a peer's stack, named by the probe", caller_type::PROBE, memory_type::PEER_STACK, false},
        {"the probe's stack, named by a peer", caller_type::PEER, memory_type::PROBE_STACK, false},
        {"the probe's global, named by a peer", caller_type::PEER, memory_type::PROBE_GLOBAL,
         false},
        {"the probe's page, named by a peer", caller_type::PEER, memory_type::PROBE_PAGE, false},
        {"a peer's own heap", caller_type::PEER, memory_type::PEER_HEAP, true},
        {"a peer's own stack", caller_type::PEER, memory_type::PEER_STACK, true},
        {"a page another peer was given", caller_type::PEER, memory_type::OTHER_PEERS_PAGE, true},
    };
    static const char peer_global[] = "peer global";
    for (bool ownership : {true, false}) {
        kernel_type kernel({.pointer_ownership = ownership});
        kernel.process_start_image(std::string(ORVEX_IMAGE_DIRECTORY) + "/memory_probe.so");
        void *other_page = nullptr;
        kernel.process_start("giver", [&] {
            EXPECT_EQ(system_call_memory_allocate(&other_page, 1), ORVEX_RETURN_SUCCESS);
            static_cast<char *>(other_page)[0] = '\0';
        });
        std::vector<std::pair<const char *, return_type>> results;
        return_type foreign_free = NOT_YET;
        kernel.process_start("peer", [&] {
            mailbox_id_type probe = 0;
            while (service_find("memory_probe", &probe) != ORVEX_RETURN_SUCCESS) {
                system_sleep(1);
            }
            mailbox_id_type reply = mailbox_make();
            auto ask = [&](u32 address) {
                u32 request[2] = {address, reply};
                message_parameter_type message{0, 0, sizeof(request), TRUE, request};
                EXPECT_EQ(system_call_mailbox_send(probe, &message), ORVEX_RETURN_SUCCESS);
                probe_answer_type answer{};
                message = {0, MESSAGE_CLASS_NONE, sizeof(answer), TRUE, &answer};
                EXPECT_EQ(system_call_mailbox_receive(reply, &message), ORVEX_RETURN_SUCCESS);
                return answer;
            };
            const probe_answer_type own = ask(0);
            const std::string heap(64, 'h');
            const char peer_stack[] = "peer stack";
            for (const case_type &row : cases) {
                u32 address = 0;
                switch (row.memory) {
                case memory_type::PROBE_GLOBAL:
                    address = own.global;
                    break;
                case memory_type::PROBE_STACK:
                    address = own.stack;
                    break;
                case memory_type::PROBE_PAGE:
                    address = own.page;
                    break;
                case memory_type::PEER_GLOBAL:
                    address = system_call_word(peer_global);
                    break;
                case memory_type::PEER_HEAP:
                    address = system_call_word(heap.c_str());
                    break;
                case memory_type::PEER_STACK:
                    address = system_call_word(peer_stack);
                    break;
                case memory_type::OTHER_PEERS_PAGE:
                    address = system_call_word(other_page);
                    break;
                }
                const char *text = reinterpret_cast<const char *>(uintptr_t(address));
                results.push_back({row.what, row.caller == caller_type::PROBE
                                                 ? ask(address).result
                                                 : system_call_debug_print_simple(text)});
            }
            if (ownership) {
                // Without the check this would unmap the probe's page.
                void *probe_page = reinterpret_cast<void *>(uintptr_t(own.page));
                foreign_free = system_call_memory_deallocate(&probe_page);
            }
        });
        kernel.run();
        if (ownership) {
            EXPECT_EQ(foreign_free, ORVEX_RETURN_INVALID_ARGUMENT)
                << "a peer freed the probe's page";
        }
        ASSERT_EQ(results.size(), std::size(cases));
        for (size_t index = 0; index < results.size(); index++) {
            const bool allowed = !ownership || cases[index].owned;
            EXPECT_EQ(results[index].second,
                      allowed ? ORVEX_RETURN_SUCCESS : ORVEX_RETURN_INVALID_ARGUMENT)
                << results[index].first << (ownership ? ", with ownership" : ", without");
        }
    }
}

// The page table against a plain model (allocations by address) through a
// seeded run of allocations and frees that lie side by side, across the
// table's leaves (4 MiB each) and at the top of the space: every address
// near an edge is held by the allocation that covers it or by none, an
// interior address starts none, and a range touches exactly the allocations
// it overlaps.
TEST(KernelStrict, ThePageTableAnswersAsAModelOfItsAllocations)
{
    constexpr uintptr_t PAGE = ORVEX_PAGE_SIZE;
    constexpr uintptr_t LEAF = uintptr_t(1024) * PAGE;
    // Where allocations may start, in pages: around two leaf edges, at the
    // start of a leaf after leaves that hold none, and the last pages of the
    // space.
    const uintptr_t bases[] = {LEAF - 8 * PAGE, 2 * LEAF - 2 * PAGE, 8 * LEAF, 0u - 32 * PAGE};
    page_table_type table;
    std::map<uintptr_t, page_allocation_type> model;
    std::mt19937 random(7);
    auto model_holding = [&](uintptr_t address) -> const page_allocation_type * {
        auto after = model.upper_bound(address);
        if (after == model.begin()) {
            return nullptr;
        }
        const page_allocation_type &allocation = std::prev(after)->second;
        uintptr_t start = reinterpret_cast<uintptr_t>(allocation.address);
        return address - start < uintptr_t(allocation.pages) * PAGE ? &allocation : nullptr;
    };
    auto same = [](const page_allocation_type *a, const page_allocation_type *b) {
        return a == nullptr ? b == nullptr : b != nullptr && a->serial == b->serial;
    };
    u64 serial = 1;
    for (int step = 0; step < 500; step++) {
        uintptr_t start = bases[random() % std::size(bases)] + (random() % 16) * PAGE;
        u32 pages = random() % 2 == 0 ? 1 : 1 + random() % 12; // single pages are edges too
        if (start + uintptr_t(pages) * PAGE - 1 < start) {
            continue; // past the end of the space
        }
        bool free = true;
        for (u32 page = 0; page < pages; page++) {
            free = free && model_holding(start + page * PAGE) == nullptr;
        }
        if (free && random() % 2 == 0) {
            page_allocation_type allocation{reinterpret_cast<void *>(start), pages,
                                            process_id_type(random() % 3), serial++};
            table.insert(allocation);
            model[start] = allocation;
        } else if (const page_allocation_type *held = table.holding(start)) {
            model.erase(reinterpret_cast<uintptr_t>(held->address));
            table.erase(held);
        }
        ASSERT_EQ(table.size(), model.size());
        // Every address first, then ranges, which walk from one allocation
        // to the next and over leaves that hold none.
        for (uintptr_t base : bases) {
            for (uintptr_t offset = 0; offset < 40 * PAGE && base + offset >= base;
                 offset += PAGE / 2) {
                for (uintptr_t address : {base + offset - 1, base + offset}) {
                    const page_allocation_type *expected = model_holding(address);
                    ASSERT_TRUE(same(table.holding(address), expected))
                        << std::hex << address << " at step " << std::dec << step;
                    bool starts = expected != nullptr &&
                                  reinterpret_cast<uintptr_t>(expected->address) == address;
                    ASSERT_TRUE(same(table.starting_at(reinterpret_cast<void *>(address)),
                                     starts ? expected : nullptr))
                        << std::hex << address;
                }
            }
        }
        for (uintptr_t base : bases) {
            const uintptr_t low = base - 4 * PAGE;
            for (uintptr_t from = low; from - low < 44 * PAGE && from >= low; from += PAGE / 2) {
                // Six pages on, or to the end of the space.
                uintptr_t end = UINTPTR_MAX - from < 6 * PAGE ? UINTPTR_MAX : from + 6 * PAGE;
                std::set<u64> touched, expected;
                table.any_touching(from, end, [&](const page_allocation_type &allocation) {
                    touched.insert(allocation.serial);
                    return false;
                });
                // Allocations are whole pages: each that the range overlaps
                // holds its first byte or the start of a page in it.
                for (uintptr_t address = from; address - from < end - from;
                     address = (address / PAGE + 1) * PAGE) {
                    if (const page_allocation_type *held = model_holding(address)) {
                        expected.insert(held->serial);
                    }
                    if (address / PAGE == UINTPTR_MAX / PAGE) {
                        break;
                    }
                }
                ASSERT_EQ(touched, expected) << std::hex << from;
            }
        }
        std::set<u64> everywhere, all;
        table.any_touching(0, UINTPTR_MAX, [&](const page_allocation_type &allocation) {
            everywhere.insert(allocation.serial);
            return false;
        });
        for (const auto &[address, allocation] : model) {
            all.insert(allocation.serial);
        }
        ASSERT_EQ(everywhere, all) << "at step " << step;
    }
    // A copy answers as the model, also over a table that held other
    // allocations.
    page_table_type over;
    over.insert({reinterpret_cast<void *>(bases[0]), 40, 1, serial++});
    over = table;
    const page_table_type made(table);
    for (uintptr_t base : bases) {
        for (uintptr_t offset = 0; offset < 40 * PAGE && base + offset >= base; offset += PAGE) {
            const page_allocation_type *expected = model_holding(base + offset);
            ASSERT_TRUE(same(over.holding(base + offset), expected)) << std::hex << base + offset;
            ASSERT_TRUE(same(made.holding(base + offset), expected)) << std::hex << base + offset;
        }
    }
    std::vector<u64> ordered, expected;
    for (const page_allocation_type *allocation : table.by_address()) {
        ordered.push_back(allocation->serial);
    }
    for (const auto &[address, allocation] : model) {
        expected.push_back(allocation.serial);
    }
    EXPECT_EQ(ordered, expected);
    EXPECT_FALSE(model.empty()) << "the run left nothing to order";
}
