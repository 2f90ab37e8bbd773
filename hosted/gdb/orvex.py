# gdb commands for the hosted orvex kernel, whose program threads are green
# threads that gdb cannot see:
#
#   orvex threads        every program thread: process, id, name, state, what
#                        it waits for, and the kernel's virtual time
#   orvex bt THREAD      the backtrace of a program thread by id, from its
#                        saved context, whether it runs or not
#   orvex bt all         the backtraces of every program thread
#   orvex thread THREAD  makes gdb look at that thread: its frames become
#                        gdb's own, for `bt`, `frame`, `up`, `info locals`
#   orvex thread         gives gdb the running thread back, as every command
#                        that resumes the program does first
#   orvex break-call N   stops the run once its N-th kernel call has been
#                        carried out (0: no more), in the thread that made it
#   orvex break-failure  stops the run where it fails: at a console line that
#                        says `not ok`, at a deadlock, at a limit
#
# Loaded, it also makes gdb at home with the kernel's own use of signals:
# SIGSEGV carries every kernel call of an exact image (a far call through a
# call gate) and every guarded copy of a bad pointer, so gdb lets it through
# without stopping; a program fault stops in the kernel's report instead,
# before anything is printed, with the faulting code a few frames up.
#
# Exact images (.elf) all lie in one window of addresses, where the kernel
# maps the image of whichever process runs. The extension follows each swap:
# it loads the symbols of the image mapped in, so breakpoints by name in it
# resolve, and takes the software breakpoints of the window out before a swap
# and puts them back after, so that they are in whatever image runs.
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
# thread's frames on and puts the region back. `orvex thread` puts the copy in
# place too, and writes the saved registers into gdb's thread until it is
# given back.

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
# Where the thread's stack pointer is once the jump has returned to it: the
# return pops the hidden pointer too. A thread looked at resumes there.
CONTEXT_RESUMED_STACK = 0x20

STATES = ("runnable", "blocked", "sleeping", "suspended", "dead")

# hosted/kernel/exact_image.h
WINDOW_LOW = 0x08000000
WINDOW_HIGH = 0x10000000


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


def quietly(command):
    """Runs a gdb command that would ask for confirmation, without asking."""
    confirm = gdb.parameter("confirm")
    gdb.execute("set confirm off")
    try:
        return gdb.execute(command, to_string=True)
    finally:
        gdb.execute("set confirm %s" % ("on" if confirm else "off"))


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
    try:
        if EXACT_SYMBOLS["path"] is not None:
            quietly("remove-symbol-file %s" % os.path.abspath(EXACT_SYMBOLS["path"]))
            EXACT_SYMBOLS["path"] = None
        quietly("add-symbol-file %s" % os.path.abspath(path))
        EXACT_SYMBOLS["path"] = path
        if path not in EXACT_SYMBOLS["announced"]:
            EXACT_SYMBOLS["announced"].add(path)
            print("orvex: symbols of %s added" % path)
    except gdb.error as error:
        print("orvex: no symbols of %s: %s" % (path, error))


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


def thread_argument(word, usage):
    if not word.isdigit():
        raise gdb.GdbError(usage)
    return thread_find(int(word))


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


def region(thread):
    return thread["region"].dereference()


def on_region(thread, address):
    top = int(region(thread)["top"])
    size = int(debug_record()["region_size"])
    return top - size <= address < top


def region_frame_level(thread):
    """The level of the innermost frame of gdb's backtrace that lies on the
    thread's stack region, or None: the running thread's own frames start
    there, past any of the kernel's on other stacks (a signal frame)."""
    frame = gdb.newest_frame()
    while frame is not None:
        try:
            if on_region(thread, int(frame.read_register("sp"))):
                return frame.level()
        except gdb.error:
            return None
        frame = frame.older()
    return None


def thread_owns_region(thread):
    owner = region(thread)["owner"]
    return int(owner) != 0 and int(owner.dereference()["id"]) == int(thread["id"])


class StackInPlace:
    """Puts a thread's saved stack in place in its region, when another member
    of its family holds the region, and puts the region back afterwards; with
    `keep`, what was changed in the stack meanwhile goes to the thread's saved
    copy first."""

    def __init__(self, thread, keep=False):
        self.thread = thread
        self.keep = keep
        self.low = None
        self.previous = None

    def __enter__(self):
        if thread_owns_region(self.thread):
            return self
        inferior = gdb.selected_inferior()
        # The saved stack ends at the top; it may start a little below the
        # context.
        saved = vector_bytes(self.thread["stack"])
        self.low = int(region(self.thread)["top"]) - len(saved)
        self.previous = bytes(inferior.read_memory(self.low, len(saved)))
        inferior.write_memory(self.low, saved)
        return self

    def __exit__(self, *exception):
        if self.low is None:
            return False
        inferior = gdb.selected_inferior()
        if self.keep:
            now = inferior.read_memory(self.low, len(self.previous))
            inferior.write_memory(int(self.thread["stack"]["_M_impl"]["_M_start"]), now)
        inferior.write_memory(self.low, self.previous)
        return False


class TrustedCode:
    """Has gdb read code from the files while another process's image may be
    the one mapped in: the read-only bytes of each image are what each of its
    processes runs."""

    def __enter__(self):
        self.trusted = gdb.parameter("trust-readonly-sections")
        gdb.execute("set trust-readonly-sections on")
        return self

    def __exit__(self, *exception):
        gdb.execute("set trust-readonly-sections %s" % ("on" if self.trusted else "off"))
        return False


def backtrace_text(rest):
    """gdb's backtrace as text. Where gdb cannot unwind past a frame (code
    built without -g called by code built with it), the frames up to there and
    why it stopped, rather than nothing at all."""
    try:
        return gdb.execute("backtrace " + rest, to_string=True)
    except gdb.error as error:
        reached = 0
        frame = gdb.newest_frame()
        while frame is not None:
            reached += 1
            try:
                frame = frame.older()
            except gdb.error:
                break
        options = " ".join(word for word in rest.split() if not word.lstrip("-").isdigit())
        try:
            lines = gdb.execute("backtrace %s %d" % (options, reached), to_string=True)
        except gdb.error:
            raise error
        return lines + ("(orvex: gdb could not unwind further: %s; images built with -g, "
                        "such as by CMAKE_BUILD_TYPE=Debug, have every frame)\n" % error)


def saved_backtrace(thread, rest):
    """The backtrace of a thread that does not run, from its saved context."""
    context = int(thread["context"])
    with StackInPlace(thread), TrustedCode():
        try:
            CONTEXT_UNWINDER.borrow(context)
            gdb.invalidate_cached_frames()
            lines = backtrace_text(rest)
            skipped = CONTEXT_UNWINDER.level
        finally:
            CONTEXT_UNWINDER.borrow(None)
            gdb.invalidate_cached_frames()
    if skipped is None:
        raise gdb.GdbError("orvex: gdb made no frame of the saved context")
    return frames_renumber(lines, skipped + 1)


def thread_backtrace(thread, rest):
    """The backtrace of any program thread, as text."""
    if state_name(thread) == "dead":
        raise gdb.GdbError("orvex: thread %d has ended" % int(thread["id"]))
    if is_current(thread):
        level = region_frame_level(thread)
        if level == 0:
            return backtrace_text(rest)
        if level is not None:
            return frames_renumber(backtrace_text(rest), level)
    if int(thread["context"]) == 0:
        return "thread %d has not run yet: it starts in thread_trampoline\n" % int(thread["id"])
    exact_symbols_use(exact_image_path(thread))
    try:
        return saved_backtrace(thread, rest)
    finally:
        exact_symbols_running()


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


def thread_heading(thread):
    process = thread["process"].dereference()
    return 'thread %d "%s" of process %d "%s", %s' % (
        int(thread["id"]), text(thread["name"]), int(process["id"]), text(process["name"]),
        " ".join(word for word in (state_name(thread), waits_for(thread)) if word))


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


# The thread gdb looks at in place of the running one: its id, the real
# registers to give back, its stack put in place and the settings changed
# for it; None while gdb looks at the running thread.
SELECTION = {"thread": None}
SELECTED_REGISTERS = ("eip", "esp", "ebp", "ebx", "esi", "edi", "eax", "ecx", "edx", "eflags")


def registers_write(values):
    gdb.newest_frame().select()
    for name, value in values:
        gdb.execute("set $%s = %d" % (name, value), to_string=True)
    gdb.invalidate_cached_frames()


def selection_make(thread):
    """Makes gdb's thread show `thread`, which does not run: its stack in place
    and its saved registers in gdb's thread."""
    context = int(thread["context"])
    word = gdb.lookup_type("unsigned int").pointer()

    def saved(offset):
        return int(gdb.Value(context + offset).cast(word).dereference())

    newest = gdb.newest_frame()
    real = [(name, int(newest.read_register(name)) & 0xFFFFFFFF) for name in SELECTED_REGISTERS]
    stack = StackInPlace(thread, keep=True).__enter__()
    trusted = TrustedCode().__enter__()
    exact_symbols_use(exact_image_path(thread))
    values = [(name, saved(offset)) for name, offset in CONTEXT_REGISTERS]
    values += [("eip", saved(CONTEXT_RETURN)), ("esp", context + CONTEXT_RESUMED_STACK)]
    registers_write(values)
    SELECTION.update(thread=int(thread["id"]), registers=real, stack=stack, trusted=trusted)


def selection_release():
    """Gives gdb's thread its real registers and the region its stack back."""
    if SELECTION["thread"] is None:
        return
    identifier = SELECTION["thread"]
    SELECTION["thread"] = None
    if SELECTION["registers"] is not None:
        registers_write(SELECTION["registers"])
        SELECTION["stack"].__exit__(None, None, None)
        SELECTION["trusted"].__exit__(None, None, None)
        exact_symbols_running()
    gdb.newest_frame().select()
    return identifier


class SelectionSuspended:
    """Gives the running thread back for a while, and takes the one looked at
    again afterwards."""

    def __enter__(self):
        self.identifier = SELECTION["thread"]
        selection_release()
        return self

    def __exit__(self, *exception):
        if self.identifier is not None:
            thread_select(thread_find(self.identifier), quiet=True)
        return False


def thread_select(thread, quiet=False):
    identifier = int(thread["id"])
    if state_name(thread) == "dead":
        raise gdb.GdbError("orvex: thread %d has ended" % identifier)
    if is_current(thread):
        level = region_frame_level(thread)
        if level is not None:
            # Its frames are gdb's own already, past the kernel's.
            frame = gdb.newest_frame()
            while frame.level() < level:
                frame = frame.older()
            frame.select()
            SELECTION.update(thread=identifier, registers=None)
            if not quiet:
                print("[orvex: thread %d runs; frame #%d is its innermost]" % (identifier, level))
                gdb.execute("frame")
            return
    if int(thread["context"]) == 0:
        raise gdb.GdbError("orvex: thread %d has not run yet: it has no frames" % identifier)
    selection_make(thread)
    if not quiet:
        print("[orvex: looking at %s]" % thread_heading(thread))
        gdb.execute("frame")


def selection_give_back():
    """Run before every command that resumes the program (the hooks below)."""
    identifier = selection_release()
    if identifier is not None:
        print("[orvex: thread %d given back for the running thread]" % identifier)


# The commands that resume the program give the running thread back first,
# through gdb's hooks of them (which take the place of any of the user's).
for resuming in ("continue", "next", "step", "stepi", "nexti", "finish", "until", "advance",
                 "jump", "signal", "kill", "detach", "run", "start", "starti"):
    quietly("define hook-%s\npython selection_give_back()\nend" % resuming)


class OrvexPrefix(gdb.Command):
    """Commands for the hosted orvex kernel's program threads."""

    def __init__(self):
        super().__init__("orvex", gdb.COMMAND_USER, gdb.COMPLETE_COMMAND, True)


class OrvexThreads(gdb.Command):
    """List the program threads: process, thread id, names, state, what each waits for.

The thread marked * is the one the kernel runs now; one marked > is the one
gdb looks at (orvex thread)."""

    def __init__(self):
        super().__init__("orvex threads", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        state = kernel_state()
        if SELECTION["thread"] is None:
            exact_symbols_running()
        print("virtual time %d ms" % int(state["time"]))
        print("  %-4s %-18s %-4s %-22s %-10s %s"
              % ("pid", "process", "tid", "thread", "state", "waits for"))
        for thread in threads():
            process = thread["process"].dereference()
            mark = "*" if is_current(thread) else " "
            if SELECTION["thread"] == int(thread["id"]) and mark == " ":
                mark = ">"
            print("%s %-4d %-18s %-4d %-22s %-10s %s"
                  % (mark, int(process["id"]), '"%s"' % text(process["name"]), int(thread["id"]),
                     '"%s"' % text(thread["name"]), state_name(thread), waits_for(thread)))


class OrvexBacktrace(gdb.Command):
    """Backtrace of a program thread: orvex bt THREAD [bt arguments...], or orvex bt all

A thread that is running on its stack region right now is shown as `bt` shows
it, from its own frames on; any other, from the context it saved when it last
entered the kernel. `all` shows every thread that has not ended."""

    def __init__(self):
        super().__init__("orvex bt", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        usage = "usage: orvex bt THREAD|all (a thread id from `orvex threads`)"
        if not words:
            raise gdb.GdbError(usage)
        rest = " ".join(words[1:])
        with SelectionSuspended():
            if words[0] == "all":
                self.all(rest)
                return
            print(thread_backtrace(thread_argument(words[0], usage), rest), end="")

    def all(self, rest):
        for thread in threads():
            if state_name(thread) == "dead":
                continue
            print("\n%s%s:" % ("* " if is_current(thread) else "", thread_heading(thread)))
            print(thread_backtrace(thread, rest), end="")


class OrvexThread(gdb.Command):
    """Look at a program thread as gdb's own: orvex thread THREAD; orvex thread gives it back

Its saved registers become gdb's frame 0 and its stack is put in place, so
`bt`, `frame`, `up`, `down`, `info locals` and `print` show that thread.
Every command that resumes the program (continue, next, step, finish...)
gives the running thread back first, as `orvex thread` alone does."""

    def __init__(self):
        super().__init__("orvex thread", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if not words:
            identifier = selection_release()
            if identifier is None:
                print("[orvex: gdb looks at the running thread]")
            else:
                print("[orvex: thread %d given back for the running thread]" % identifier)
                gdb.execute("frame")
            return
        thread = thread_argument(words[0], "usage: orvex thread [THREAD] (an id from `orvex threads`)")
        selection_release()
        thread_select(thread)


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


# What the run is asked to stop at (orvex_debug, hosted/kernel/debug_stop.h),
# kept here to be written into a program started later too.
STOPS = {"call_break": 0, "failure_stop": 0}


def stops_write():
    """Writes the stops asked for into the program, if it runs; a kernel
    made before a call stop was asked passes every call on from then."""
    if gdb.selected_inferior().pid == 0:
        return
    for field, value in STOPS.items():
        gdb.execute("set var orvex_debug.%s = %d" % (field, value), to_string=True)
    if STOPS["call_break"] != 0 and int(debug_record()["kernel"]) != 0:
        gdb.execute("set var orvex_debug.kernel->trace_passes = 1", to_string=True)


class StopsArm(gdb.Breakpoint):
    """At the program's start, before any kernel is made, the stops asked for
    are written into it."""

    def __init__(self):
        super().__init__("main", internal=True)

    def stop(self):
        stops_write()
        return False


def stops_ask(field, value):
    STOPS[field] = value
    global STOPS_ARM
    if STOPS_ARM is None:
        STOPS_ARM = StopsArm()
    stops_write()


STOPS_ARM = None


# What a stop is for (hosted/kernel/debug_stop.h).
DEBUG_STOP_CALL = 1
DEBUG_STOP_CONSOLE = 2
DEBUG_STOP_DEADLOCK = 3
DEBUG_STOP_LIMIT = 4


def stop_heading(record):
    """What the stop described by `record` is for, in words, or None when the
    run goes on: a console line that is no failing check, a call not asked."""
    kind = int(record["kind"])
    what = record["text"].string()
    where = "process %d, thread %d" % (int(record["process"]), int(record["thread"]))
    thread = int(record["thread"])
    look = ("orvex: `orvex thread %d` then `bt` or `up` shows its program's frames;\n"
            "orvex: `orvex threads` lists the others." % thread)
    if kind == DEBUG_STOP_CALL and int(record["call"]) == STOPS["call_break"]:
        return "kernel call %d done: %s, by %s.\n%s" % (int(record["call"]), what, where, look)
    if not STOPS["failure_stop"]:
        return None
    if kind == DEBUG_STOP_CONSOLE and what.startswith("not ok"):
        return "a failing check: \"%s\", by %s.\n%s" % (what, where, look)
    if kind == DEBUG_STOP_DEADLOCK:
        return ("a deadlock: %d threads wait for what no thread can ever give; the run is over.\n"
                "orvex: `orvex threads` lists them and `orvex bt all` shows where each waits;\n"
                "orvex: `continue` prints the report." % int(record["call"]))
    if kind == DEBUG_STOP_LIMIT:
        return "%s stopped the run, in %s, before its next call.\n%s" % (what, where, look)
    return None


class RunStop(gdb.Breakpoint):
    """Where the kernel has carried out the call that `orvex break-call` names,
    or where the run fails (`orvex break-failure`)."""

    def __init__(self):
        super().__init__("*orvex_debug_stop", internal=True)

    def stop(self):
        word = gdb.lookup_type("unsigned int").pointer()
        # At the first instruction, the argument lies above the return address.
        address = gdb.Value(int(gdb.parse_and_eval("$esp")) + 4).cast(word).dereference()
        record = address.cast(gdb.lookup_type("debug_stop_type").pointer()).dereference()
        heading = stop_heading(record)
        if heading is None:
            return False
        exact_symbols_running()
        print("orvex: " + heading)
        return True


class OrvexBreakCall(gdb.Command):
    """Stop once the run's N-th kernel call is done: orvex break-call N (0: no more)

Calls are numbered from 1 in the order they complete, as the run counts them
(a call that blocked counts when it completes). The run stops in the kernel,
in the thread that made the call, before it goes on; nothing else of the run
changes, its trace and seed's choices included."""

    def __init__(self):
        super().__init__("orvex break-call", gdb.COMMAND_BREAKPOINTS)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if len(words) != 1 or not words[0].isdigit():
            raise gdb.GdbError("usage: orvex break-call N (a kernel call's number, 0: none)")
        stops_ask("call_break", int(words[0]))
        if int(words[0]) == 0:
            print("orvex: no stop at a kernel call")
        else:
            print("orvex: the run stops once kernel call %s is done" % words[0])


class OrvexBreakFailure(gdb.Command):
    """Stop where the run fails: orvex break-failure [off]

At a failing check, the first console line that starts with `not ok` (TAP's
words for a check that failed), in the thread that wrote it; at the end of a
run in a deadlock, with every thread still in place; and where the call limit
or the time limit stops the run, in the thread whose call it left undone. A
program fault stops at its report whether asked or not."""

    def __init__(self):
        super().__init__("orvex break-failure", gdb.COMMAND_BREAKPOINTS)

    def invoke(self, argument, from_tty):
        off = argument.strip() == "off"
        if argument.strip() not in ("", "off"):
            raise gdb.GdbError("usage: orvex break-failure [off]")
        stops_ask("failure_stop", 0 if off else 1)
        print("orvex: %s" % ("no stop where the run fails" if off
                              else "the run stops where it fails"))


# Software breakpoints in the window that the extension took out for a swap
# or while nothing is mapped there, by breakpoint number and address, each
# with the image it belongs to: the one it was in, or None for one made
# before any image was mapped, which goes into the first.
LIFTED = {}


def in_window(address):
    return WINDOW_LOW <= address < WINDOW_HIGH


def window_locations():
    for breakpoint in gdb.breakpoints():
        if breakpoint.is_valid() and breakpoint.type == gdb.BP_BREAKPOINT:
            for location in breakpoint.locations:
                if location.address is not None and in_window(location.address):
                    yield breakpoint, location


def window_breakpoints_lift(owner, breakpoint=None):
    """Takes the software breakpoints in the window out while what lies there
    is still in place, so that gdb writes back the bytes it took from it."""
    for holder, location in list(window_locations()):
        if (breakpoint is None or holder == breakpoint) and location.enabled:
            LIFTED[(holder.number, location.address)] = owner
            location.enabled = False


def window_breakpoints_restore(path):
    """Puts back, into the image at `path` now in the window, the breakpoints
    that belong to it, and those that its symbols placed anew (a breakpoint
    by name, found at another address in this image)."""
    lifted_numbers = {number for number, _ in LIFTED}
    for holder, location in list(window_locations()):
        key = (holder.number, location.address)
        if location.enabled:
            continue
        if key in LIFTED:
            if LIFTED[key] in (None, path):
                del LIFTED[key]
                location.enabled = True
        elif holder.number in lifted_numbers:
            location.enabled = True


def window_ready():
    """Whether gdb can write a breakpoint into the window: the kernel keeps it
    mapped, with nothing in it but reserved pages at first, once it runs."""
    if gdb.selected_inferior().pid == 0:
        return False
    try:
        return int(debug_record()["region_size"]) != 0
    except gdb.GdbError:
        return False


def image_path_of(image):
    """The path of the process whose exact image is `image`."""
    for process in vector_items(kernel_state()["processes"]):
        if int(process) == 0 or int(process["image"]) == 0:
            continue
        if int(process["image"].dereference()["exact"]) == image:
            return text(process["image_path"])
    return None


class WindowLeaving(gdb.Breakpoint):
    """Where the kernel is about to swap the window's images."""

    def __init__(self):
        super().__init__("*exact_image_window_leaving", internal=True)

    def stop(self):
        window_breakpoints_lift(EXACT_SYMBOLS["path"])
        return False


class WindowEntered(gdb.Breakpoint):
    """Where the kernel has put an image in the window: its symbols and the
    breakpoints come in."""

    def __init__(self):
        super().__init__("*exact_image_window_entered", internal=True)

    def stop(self):
        word = gdb.lookup_type("unsigned int").pointer()
        # At the first instruction, the argument lies above the return address.
        image = int(gdb.Value(int(gdb.parse_and_eval("$esp")) + 4).cast(word).dereference())
        path = image_path_of(image)
        exact_symbols_use(path)
        window_breakpoints_restore(path)
        return False


def breakpoint_changed(breakpoint):
    """A breakpoint made, or made anew when gdb loads symbols, while the
    window cannot take it yet stays out until an image is mapped there."""
    if not window_ready():
        window_breakpoints_lift(None, breakpoint)


def program_exited(event):
    SELECTION["thread"] = None
    window_breakpoints_lift(None)


gdb.events.breakpoint_created.connect(breakpoint_changed)
gdb.events.breakpoint_modified.connect(breakpoint_changed)
gdb.events.exited.connect(program_exited)

OrvexPrefix()
OrvexThreads()
OrvexBacktrace()
OrvexThread()
OrvexBreakCall()
OrvexBreakFailure()
FaultStop()


# The stops at the kernel's empty functions, each made once gdb has the
# runner's symbols: loaded before the runner, the extension waits for them.
STOPS_AT = [("orvex_debug_stop", [RunStop]),
            ("exact_image_window_entered", [WindowLeaving, WindowEntered])]


def symbol_known(name):
    try:
        gdb.parse_and_eval(name)
        return True
    except gdb.error:
        return False


def stops_make(event=None):
    for entry in list(STOPS_AT):
        name, makers = entry
        if symbol_known(name):
            STOPS_AT.remove(entry)
            for make in makers:
                make()
    if not STOPS_AT:
        gdb.events.new_objfile.disconnect(stops_make)


gdb.events.new_objfile.connect(stops_make)
stops_make()
gdb.execute("handle SIGSEGV nostop noprint pass", to_string=True)
