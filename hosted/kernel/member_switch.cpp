// How two members of a family switch: the copier saves the one that stopped,
// puts the other's stack in place and resumes it, then waits for the next.
#include "member_switch.h"

#include "region.h"

#include <valgrind/valgrind.h>

namespace hosted
{

using boost::context::detail::fcontext_t;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

// The copier: a context of the kernel's own, on a stack of its own, that puts
// a member's stack in place of another's for a switch between members of a
// family, which cannot copy over the stack it runs on. Made at its first use;
// between uses it waits at one point of its loop.
constexpr size_t COPIER_STACK_SIZE = 64u << 10;
fcontext_t copier_context;
const switch_type copier_jump{nullptr, nullptr};

namespace
{

struct member_switch_type {
    thread_type *self;
    thread_type *next;
};

// The copier's loop: `self` has stopped; its stack is saved, `next`'s put in
// place, and `next` resumes, until the next member switch comes.
void copier_loop(transfer_t transfer)
{
    for (;;) {
        // The record lies on self's stack, which the copy overwrites.
        member_switch_type members = *static_cast<const member_switch_type *>(transfer.data);
        members.self->context = transfer.fctx;
        region_switch(members.next);
        transfer = hosted_context_jump(members.next->context, &copier_jump);
    }
}

// Out of line, so that the frame of every member switch, which each copy of
// a member's stack takes in, keeps no room for it.
[[gnu::noinline, gnu::cold]] void copier_make()
{
    // Never freed, like the regions: a kernel may end after static
    // destructors have run.
    u8 *stack = new u8[COPIER_STACK_SIZE];
    VALGRIND_STACK_REGISTER(stack, stack + COPIER_STACK_SIZE);
    copier_context = make_fcontext(stack + COPIER_STACK_SIZE, COPIER_STACK_SIZE, copier_loop);
}

} // namespace

u32 thread_switch_member(thread_type *self, thread_type *next)
{
    if (copier_context == nullptr) {
        copier_make();
    }
    member_switch_type members{self, next};
    return switch_arrive(hosted_context_jump(copier_context, &members))->result;
}

} // namespace hosted
