// The report of a fault: what happened and why, where (image and offset,
// function and source line), on which thread after which of its calls, and
// what its process last wrote to the console. Everything buffered is flushed
// first, so a redirected run keeps all it printed.
//
// The report is made in a signal handler, and the code the fault stopped may
// hold the heap's or stdio's locks: the kernel's own code, a host peer's or
// the C library's. Only when the fault stopped a program image's own code,
// which runs nothing of the host, is the report made in place. Otherwise it
// is made in a child process (a copy of this one at the fault), while the
// handler waits a while for it; a child that does not finish (a lock held for
// ever in its copy) leaves the handler to write a short report of its own,
// which takes no lock and no heap.
#include "fault_report.h"

#include "calls.h"

#include "exact_image.h"
#include "far_call_fault.h"
#include "fault_cause.h"
#include "memory.h"
#include "region.h"
#include "trace.h"
#include "trace_print.h"
#include "user_copy.h"

#include <cstdio>
#include <ctime>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosted
{

namespace
{

constexpr size_t CONSOLE_LINES_SHOWN = 10;
constexpr u8 INT3_OPCODE = 0xCC;

void thread_report(const kernel_state_type &kernel, const thread_type &thread)
{
    fprintf(stderr, "  thread: process %u \"%s\", thread %u \"%s\"\n", thread.process->id,
            thread.process->name.c_str(), thread.id, thread.name.c_str());
    fprintf(stderr, "  its last kernel calls:\n");
    for (const trace_entry_type &entry : trace_recent_calls(kernel, &thread)) {
        fprintf(stderr, "    %s\n", trace_line(*kernel_running_state(), entry).c_str());
    }
    std::vector<const console_line_type *> lines;
    for (const console_line_type &line : kernel.console) {
        if (line.process == thread.process->id) {
            lines.push_back(&line);
        }
    }
    size_t first = lines.size() > CONSOLE_LINES_SHOWN ? lines.size() - CONSOLE_LINES_SHOWN : 0;
    fprintf(stderr, "  console lines of process %u%s:\n", thread.process->id,
            first > 0 ? " (the last ones)" : "");
    if (lines.empty()) {
        fprintf(stderr, "    (none)\n");
    }
    for (size_t index = first; index < lines.size(); index++) {
        fprintf(stderr, "    %8llu ms  %s\n", static_cast<unsigned long long>(lines[index]->time),
                lines[index]->text.c_str());
    }
}

} // namespace

namespace
{

// What the report can tell of whose store spoiled what: all processes share
// one address space, so a plain store into another's memory lands unless
// that memory is protected. Where the faulting access reached another
// process's memory, the faulting thread is the one that made it; where a
// thread was sent outside its image's code, who overwrote its return address
// or code pointer cannot be told.
void memory_notes(const kernel_state_type *kernel, const siginfo_t *information, u32 pc)
{
    const process_type *own = kernel->current->process;
    if (information->si_signo == SIGSEGV || information->si_signo == SIGBUS) {
        uintptr_t address = reinterpret_cast<uintptr_t>(information->si_addr);
        for (const process_type *process : kernel->processes) {
            if (process != nullptr && process != own && process->image != nullptr &&
                memory_owned_elsewhere(*kernel, process, address, address + 1)) {
                fprintf(stderr,
                        "  the address belongs to process %u \"%s\": the faulting thread reached "
                        "into another process's memory\n",
                        process->id, process->name.c_str());
                break;
            }
        }
    }
    if (own->image == nullptr) {
        return; // a peer runs host code anywhere
    }
    for (const memory_range_type &range : own->image_ranges) {
        if (range.start <= pc && pc < range.end) {
            return;
        }
    }
    fprintf(stderr, "  the thread ran outside its image's code: a return address or code pointer "
                    "was overwritten, by its own process or by another process's plain store, "
                    "which in one address space cannot be told apart\n");
}

// The report's end: the place, the thread and its console; the cause and,
// where the fault is one of a signal, its context come from the caller.
void report_finish(const kernel_state_type *kernel, u32 pc, void *context, bool system_call,
                   const siginfo_t *information)
{
    if (pc != 0 || context != nullptr) {
        fprintf(stderr, "  at %s\n", fault_location(kernel, pc).c_str());
    }
    if (system_call && (pc < EXACT_IMAGE_LOW || pc >= EXACT_IMAGE_HIGH)) {
        fprintf(stderr, "  (the vDSO's entry for system calls: Linux reports a syscall or "
                        "sysenter instruction there, not where the program made it)\n");
    }
    std::string instruction = context != nullptr ? far_call_fault_instruction(context) : "";
    if (!instruction.empty()) {
        fprintf(stderr, "  %s\n", instruction.c_str());
    }
    const thread_type *thread = kernel != nullptr ? kernel->current : nullptr;
    if (thread == nullptr) {
        fprintf(stderr, "  outside any program thread: in the hosted kernel or its host\n");
    } else {
        if (information != nullptr && !system_call) {
            memory_notes(kernel, information, pc);
        }
        thread_report(*kernel, *thread);
    }
    fflush(nullptr);
    if (kernel != nullptr && kernel->options.fault_observer) {
        kernel->options.fault_observer();
        fflush(nullptr);
    }
}

// What a report tells, gathered before it is written.
struct fault_type {
    int signal_number; // 0: a fault that the kernel or a sanitizer found
    const siginfo_t *information;
    void *context;
    u32 pc;
    const char *cause; // for signal_number 0
    bool kernel_fault;
};

const char *fault_kind(const fault_type &fault)
{
    return fault.kernel_fault ? "kernel fault" : "program fault";
}

// The whole report, with the heap and stdio.
void report_write(const fault_type &fault)
{
    const kernel_state_type *kernel = kernel_running_state();
    fflush(nullptr);
    if (fault.signal_number == 0) {
        fprintf(stderr, "\nhosted kernel: %s: %s\n", fault_kind(fault), fault.cause);
    } else {
        fprintf(stderr, "\nhosted kernel: %s: %s (%s)\n", fault_kind(fault),
                fault_cause(fault.signal_number, fault.information, fault.pc, kernel, fault.context)
                    .c_str(),
                sigabbrev_np(fault.signal_number));
    }
    report_finish(kernel, fault.pc, fault.context, fault.signal_number == SIGSYS,
                  fault.kernel_fault ? nullptr : fault.information);
}

// Text for the short report, gathered in a buffer of its own and written
// straight to the descriptor.
class plain_writer_type
{
  public:
    ~plain_writer_type()
    {
        flush();
    }
    plain_writer_type &text(const char *text)
    {
        for (; *text != '\0'; text++) {
            if (used == sizeof buffer) {
                flush();
            }
            buffer[used++] = *text;
        }
        return *this;
    }
    plain_writer_type &number(u64 value, unsigned base = 10)
    {
        char digits[24];
        size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        char text[26] = {};
        size_t at = 0;
        if (base == 16) {
            text[at++] = '0';
            text[at++] = 'x';
        }
        while (count > 0) {
            text[at++] = digits[--count];
        }
        return this->text(text);
    }
    void flush()
    {
        for (size_t done = 0; done < used;) {
            ssize_t count = write(STDERR_FILENO, buffer + done, used - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        used = 0;
    }

  private:
    char buffer[1024];
    size_t used = 0;
};

// The short report: the signal, the place and the thread by number and name,
// and its process's last console lines, read where they lie.
void report_write_plain(const fault_type &fault)
{
    const kernel_state_type *kernel = kernel_running_state();
    plain_writer_type out;
    out.text("\nhosted kernel: ").text(fault_kind(fault)).text(": ");
    if (fault.signal_number == 0) {
        out.text(fault.cause);
    } else {
        const char *name = sigabbrev_np(fault.signal_number);
        out.text("signal SIG").text(name != nullptr ? name : "?").text(", code ");
        out.number(static_cast<u32>(fault.information->si_code)).text(", address ");
        out.number(reinterpret_cast<uintptr_t>(fault.information->si_addr), 16);
    }
    if (fault.pc != 0 || fault.context != nullptr) {
        out.text("\n  at ").number(fault.pc, 16);
    }
    out.text("\n  (the whole report could not be made: the code the fault stopped may have "
             "held a lock that it needs, or the kernel's records are spoiled)\n");
    const thread_type *thread = kernel != nullptr ? kernel->current : nullptr;
    if (thread == nullptr) {
        out.text("  outside any program thread: in the hosted kernel or its host\n");
        return;
    }
    out.text("  thread: process ").number(thread->process->id).text(" \"");
    out.text(thread->process->name.c_str()).text("\", thread ").number(thread->id);
    out.text(" \"").text(thread->name.c_str()).text("\"\n");
    out.text("  console lines of process ").number(thread->process->id).text(":\n");
    for (const console_line_type &line : kernel->console) {
        if (line.process == thread->process->id) {
            out.text("    ").number(line.time).text(" ms  ").text(line.text.c_str()).text("\n");
        }
    }
}

constexpr int CHILD_MILLISECONDS = 2000;

// The whole report by a copy of this process: whether it was made in time.
bool report_by_child(const fault_type &fault)
{
    pid_t child = _Fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        report_write(fault);
        _exit(0);
    }
    for (int waited = 0; waited < CHILD_MILLISECONDS; waited += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

// Whether the fault stopped the kernel rather than a program: code of the
// kernel's own (a call under way, or the run loop between threads), unless
// it is the program's stack that ran out under it. A peer's code is a
// program's.
bool kernel_at_fault(const fault_type &fault)
{
    const kernel_state_type *kernel = kernel_running_state();
    if (kernel == nullptr || kernel->current == nullptr) {
        return true;
    }
    if (fault.signal_number == SIGSEGV &&
        region_guard_holding(reinterpret_cast<uintptr_t>(fault.information->si_addr)) !=
            region_guard_type::NONE) {
        return false;
    }
    return kernel_code_running;
}

// Whether the code the fault stopped was a program image's own, which holds
// no lock of the host's.
bool image_code_stopped(const fault_type &fault)
{
    const kernel_state_type *kernel = kernel_running_state();
    if (kernel_code_running || kernel == nullptr || kernel->current == nullptr ||
        fault.signal_number == 0) {
        return false;
    }
    const process_type *process = kernel->current->process;
    if (process->image == nullptr) {
        return false; // a peer: host code
    }
    for (const memory_range_type &range : process->image_ranges) {
        if (range.start <= fault.pc && fault.pc < range.end) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void report_and_end(fault_type fault)
{
    // Nothing else interrupts the report; a fault in it ends the process.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    fault.kernel_fault = kernel_at_fault(fault);
    int status = fault.kernel_fault ? KERNEL_EXIT_KERNEL_FAULT : KERNEL_EXIT_FAULT;
    if (image_code_stopped(fault)) {
        report_write(fault);
    } else if (!report_by_child(fault)) {
        report_write_plain(fault);
    }
    _exit(status);
}

} // namespace

void fault_report(int signal_number, siginfo_t *information, void *context)
{
    ucontext_t *machine = static_cast<ucontext_t *>(context);
    if (signal_number == SIGSYS) {
        // The saved address lies past the call, and every instruction that
        // makes one (int 0x80, sysenter, syscall) is two bytes long.
        machine->uc_mcontext.gregs[REG_EIP] =
            static_cast<greg_t>(reinterpret_cast<uintptr_t>(information->si_call_addr)) - 2;
    }
    u8 before = 0;
    if (signal_number == SIGTRAP &&
        user_read(&before, machine->uc_mcontext.gregs[REG_EIP] - 1, 1) && before == INT3_OPCODE) {
        machine->uc_mcontext.gregs[REG_EIP] -= 1; // the trap leaves eip past the int3
    }
    u32 pc = static_cast<u32>(machine->uc_mcontext.gregs[REG_EIP]);
    report_and_end({signal_number, information, context, pc, nullptr, false});
}

void fault_report_program(const char *cause, u32 pc)
{
    report_and_end({0, nullptr, nullptr, pc, cause, false});
}

void fault_report_sanitizer()
{
    report_and_end({0, nullptr, nullptr, 0,
                    "a sanitizer stopped the host process (its report is above)", false});
}

} // namespace hosted