# gdb commands for the hosted orvex kernel, whose program threads are green
# threads that gdb cannot see:
#
#   orvex threads        every program thread: process, id, name, state, what
#                        it waits for, and the kernel's virtual time
#   orvex bt THREAD      the backtrace of a program thread by id, from its
#                        saved context, whether it runs or not
#
# Loaded, it also makes gdb at home with the kernel's own use of signals:
# SIGSEGV carries every kernel call of an exact image (a far call through a
# call gate) and every guarded copy of a bad pointer, so gdb lets it through
# without stopping; a program fault stops in the kernel's report instead,
# before anything is printed, with the faulting code a few frames up. The
# symbols of exact images (.elf) are added as the commands meet them.
#
# Load it with `source hosted/gdb/orvex.py` (or `gdb -x hosted/gdb/orvex.py`).
# It reads the kernel through `orvex_debug` (hosted/kernel/state.h),
# plain fields that need no C++ pretty printers.
#
# Each family of threads (a started thread and those fork-created from it)
# has a stack region; a thread that does not run has its stack in place when
# its region holds it, or else copied out of the region into its record.
# `orvex bt` then puts that copy back in place, has gdb unwind from its saved
# context (an unwinder that makes the context the caller of the innermost
# frame; no register is written), prints the backtrace from the saved
# thread's frames on and puts the region back.

import os
import re

import gdb
import gdb.unwinder
from gdb.unwinder import Unwinder

# The registers Boost.Context's i386 jump_fcontext saves, at offsets from the
# saved context. The return address is at 0x18; at the call the stack pointer
# was 0x1c above the context (the caller pushed the hidden pointer of the
# returned record there), which is what gdb unwinds the caller from.
CONTEXT_REGISTERS = (("edi", 0x8), ("esi", 0xC), ("ebx", 0x10), ("ebp", 0x14))
CONTEXT_RETURN = 0x18
CONTEXT_CALL_STACK = 0x1C

STATES = ("runnable", "blocked", "sleeping", "suspended", "dead")


def debug_record():
    try:
        return gdb.parse_and_eval("orvex_debug")
    except gdb.error:
        raise gdb.GdbError("orvex: no hosted kernel in this program (orvex_debug not found)")


def kernel_state():
    state = debug_record()["kernel"]
    if int(state) == 0:
        raise gdb.GdbError("orvex: the kernel is not running yet")
    return state.dereference()


def text(value):
    """A std::string's contents, read without pretty printers."""
    length = int(value["_M_string_length"])
    if length == 0:
        return ""
    return value["_M_dataplus"]["_M_p"].string(length=length)


def vector_items(value):
    """The elements of a std::vector, as gdb values."""
    start = value["_M_impl"]["_M_start"]
    finish = value["_M_impl"]["_M_finish"]
    return [(start + index).dereference() for index in range(int(finish - start))]


def vector_bytes(value):
    start = value["_M_impl"]["_M_start"]
    finish = value["_M_impl"]["_M_finish"]
    size = int(finish - start)
    if size == 0:
        return b""
    return bytes(gdb.selected_inferior().read_memory(int(start), size))


# Every exact image links at the same addresses, so gdb holds the symbols of
# one at a time: those of the image whose frames it is about to show.
EXACT_SYMBOLS = {"path": None, "announced": set()}


def exact_image_path(thread):
    """The exact image (.elf) that `thread` runs, or None."""
    path = text(thread["process"].dereference()["image_path"])
    return path if path.endswith(".elf") else None


def exact_symbols_use(path):
    """Puts the symbols of the exact image at `path` in place of any other's:
    the kernel maps images at their link addresses, where gdb finds no shared
    library."""
    if path is None or path == EXACT_SYMBOLS["path"]:
        return
    confirm = gdb.parameter("confirm")
    gdb.execute("set confirm off")
    try:
        if EXACT_SYMBOLS["path"] is not None:
            gdb.execute("remove-symbol-file %s" % os.path.abspath(EXACT_SYMBOLS["path"]),
                        to_string=True)
            EXACT_SYMBOLS["path"] = None
        gdb.execute("add-symbol-file %s" % os.path.abspath(path), to_string=True)
        EXACT_SYMBOLS["path"] = path
        if path not in EXACT_SYMBOLS["announced"]:
            EXACT_SYMBOLS["announced"].add(path)
            print("orvex: symbols of %s added" % path)
    except gdb.error as error:
        print("orvex: no symbols of %s: %s" % (path, error))
    finally:
        gdb.execute("set confirm %s" % ("on" if confirm else "off"))


def exact_symbols_running():
    """The symbols of the running thread's exact image, whose code is the one
    mapped in."""
    current = kernel_state()["current"]
    if int(current) != 0:
        exact_symbols_use(exact_image_path(current.dereference()))


def threads():
    """Every program thread, in creation order."""
    result = []
    thread_type = gdb.lookup_type("hosted::thread_type").pointer()
    for owner in vector_items(kernel_state()["thread_storage"]):
        # A unique_ptr with the default deleter is its pointer alone.
        result.append(owner.address.cast(thread_type.pointer()).dereference().dereference())
    return result


def thread_find(identifier):
    for thread in threads():
        if int(thread["id"]) == identifier:
            return thread
    raise gdb.GdbError("orvex: no program thread %d (see `orvex threads`)" % identifier)


def state_name(thread):
    return STATES[int(thread["state"])]


def waits_for(thread):
    state = state_name(thread)
    if state == "sleeping":
        return "wake at %d ms" % int(thread["wake_time"])
    what = thread["waiting_what"]
    if int(what) == 0:
        return ""
    if bool(thread["waiting_numbered"]):
        return what.string() + str(int(thread["waiting_id"]))
    return what.string()


def is_current(thread):
    current = kernel_state()["current"]
    return int(current) != 0 and int(current.dereference()["id"]) == int(thread["id"])


def stack_pointer():
    return int(gdb.parse_and_eval("$sp"))


def region(thread):
    return thread["region"].dereference()


def on_region(thread, address):
    top = int(region(thread)["top"])
    size = int(debug_record()["region_size"])
    return top - size <= address < top


class OrvexPrefix(gdb.Command):
    """Commands for the hosted orvex kernel's program threads."""

    def __init__(self):
        super().__init__("orvex", gdb.COMMAND_USER, gdb.COMPLETE_COMMAND, True)


class OrvexThreads(gdb.Command):
    """List the program threads: process, thread id, names, state, what each waits for.

The thread marked * is the one the kernel runs now."""

    def __init__(self):
        super().__init__("orvex threads", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        state = kernel_state()
        exact_symbols_running()
        print("virtual time %d ms" % int(state["time"]))
        print("  %-4s %-18s %-4s %-22s %-10s %s"
              % ("pid", "process", "tid", "thread", "state", "waits for"))
        for thread in threads():
            process = thread["process"].dereference()
            mark = "*" if is_current(thread) else " "
            print("%s %-4d %-18s %-4d %-22s %-10s %s"
                  % (mark, int(process["id"]), '"%s"' % text(process["name"]), int(thread["id"]),
                     '"%s"' % text(thread["name"]), state_name(thread), waits_for(thread)))


class OrvexBacktrace(gdb.Command):
    """Backtrace of a program thread: orvex bt THREAD [bt arguments...]

A thread that is running on its stack region right now is shown as `bt` shows
it; any other, from the context it saved when it last entered the kernel."""

    def __init__(self):
        super().__init__("orvex bt", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if not words or not words[0].isdigit():
            raise gdb.GdbError("usage: orvex bt THREAD (a thread id from `orvex threads`)")
        thread = thread_find(int(words[0]))
        exact_symbols_use(exact_image_path(thread))
        rest = " ".join(words[1:])
        if state_name(thread) == "dead":
            raise gdb.GdbError("orvex: thread %s has ended" % words[0])
        if is_current(thread) and on_region(thread, stack_pointer()):
            gdb.execute("backtrace " + rest)
            return
        context = int(thread["context"])
        if context == 0:
            print("thread %s has not run yet: it starts in thread_trampoline" % words[0])
            return
        try:
            self.saved_backtrace(thread, context, rest)
        finally:
            exact_symbols_running()

    def saved_backtrace(self, thread, context, rest):
        inferior = gdb.selected_inferior()
        top = int(region(thread)["top"])
        owner = region(thread)["owner"]
        in_place = int(owner) != 0 and int(owner.dereference()["id"]) == int(thread["id"])
        saved_region = None
        if not in_place:
            # The saved stack ends at the top; it may start a little below
            # the context.
            saved = vector_bytes(thread["stack"])
            low = top - len(saved)
            saved_region = bytes(inferior.read_memory(low, len(saved)))
            inferior.write_memory(low, saved)
        # Another process's image may be the one mapped in: gdb reads code
        # from the files, whose read-only bytes are what each process runs.
        trusted = gdb.parameter("trust-readonly-sections")
        gdb.execute("set trust-readonly-sections on")
        try:
            CONTEXT_UNWINDER.borrow(context)
            gdb.invalidate_cached_frames()
            lines = gdb.execute("backtrace " + rest, to_string=True)
            skipped = CONTEXT_UNWINDER.level
        finally:
            gdb.execute("set trust-readonly-sections %s" % ("on" if trusted else "off"))
            CONTEXT_UNWINDER.borrow(None)
            if saved_region is not None:
                inferior.write_memory(low, saved_region)
            gdb.invalidate_cached_frames()
        if skipped is None:
            raise gdb.GdbError("orvex: gdb made no frame of the saved context")
        print(frames_renumber(lines, skipped + 1), end="")


def frames_renumber(lines, first):
    """The backtrace from frame `first` on, numbered from 0."""
    result = []
    for line in lines.splitlines(True):
        match = FRAME_LINE.match(line)
        if match is None:
            if result:
                result.append(line)
            continue
        level = int(match.group(1))
        if level >= first:
            result.append("#%-3d%s" % (level - first, line[match.end():]))
    return "".join(result)


class ContextUnwinder(Unwinder):
    """While a context is borrowed, the innermost real frame's caller is that
    context: the frames beyond it are the saved thread's, unwound by gdb as
    usual from its registers. Frame 0 itself stays the running code, since
    gdb makes it from the real registers, which are left alone."""

    def __init__(self):
        super().__init__("orvex saved context")
        self.context = None
        self.level = None

    def borrow(self, context):
        self.context = context
        self.level = None

    def __call__(self, pending_frame):
        if self.context is None or self.level is not None:
            return None
        self.level = pending_frame.level()
        word = gdb.lookup_type("unsigned int").pointer()

        def saved(offset):
            return gdb.Value(self.context + offset).cast(word).dereference()

        # gdb stops a backtrace whose next frame lies inner to the one
        # before it; this frame's stack address is the context's, inner to
        # every frame of the saved thread, wherever the real frame 0 is.
        identity = FrameIdentity(gdb.Value(self.context).cast(word),
                                 pending_frame.read_register("eip"))
        unwind = pending_frame.create_unwind_info(identity)
        for name, offset in CONTEXT_REGISTERS:
            unwind.add_saved_register(name, saved(offset))
        unwind.add_saved_register("eip", saved(CONTEXT_RETURN))
        unwind.add_saved_register("esp", gdb.Value(self.context + CONTEXT_CALL_STACK).cast(word))
        return unwind


class FrameIdentity:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


FRAME_LINE = re.compile(r"#(\d+)\s+")
CONTEXT_UNWINDER = ContextUnwinder()
gdb.unwinder.register_unwinder(None, CONTEXT_UNWINDER, replace=True)

class FaultStop(gdb.Breakpoint):
    """Stops where the kernel starts its report of a program fault."""

    def __init__(self):
        super().__init__("hosted::fault_report", internal=True)

    def stop(self):
        exact_symbols_running()
        print("orvex: a program fault: the kernel is about to report it and end the run.\n"
              "orvex: `bt` goes through the signal frame to the faulting code; `orvex threads`\n"
              "orvex: lists the threads; `continue` prints the report.")
        return True


OrvexPrefix()
OrvexThreads()
OrvexBacktrace()
FaultStop()
gdb.execute("handle SIGSEGV nostop noprint pass", to_string=True)
