// orvex-run's help, and how it names a mistake on the command line.
#include "options.h"

#include "file_system_session.h"

#include <cstdio>

namespace hosted
{

namespace
{

// The text starts right behind the opening parenthesis, so no blank line comes first, and it ends
// with a newline because the closing one stands on a line of its own. The literal ends at the
// first closing parenthesis directly followed by a double quote, so the help must not contain that
// pair. Nothing ties these words to the code: a changed option, default, limit or exit status has
// to be changed here by hand as well. The trace filters, for one, are listed here and again in the
// messages of trace_filter_parse, and the commands again in options_check.
const char *const usage = R"(usage: orvex-run [OPTION...] [fs [COMMAND...] | demo | image PATH...]
       orvex-run explore [OPTION...] [fs [COMMAND...] | image PATH...]
       orvex-run merge FILE...
  fs            (the default) boot the log service and the coreview server,
                wait until coreview has registered "file_system", then run a
                client session: the default one, or the commands given
  demo          the demo program: threads, fork-like creation, sleeping
  image PATH..  the given program images, each a process of its own: hosted
                images (.so) and exact orvex images (.elf), mixed as wished
  explore       many seeded runs of fs or image, each judged; a report of the
                runs that failed, grouped, each group with a command that
                replays its smallest seed alone
  merge FILE..  the report and JSON of an exploration from its shards' JSON
options:
  --trace[=FILTER]    print every kernel call (to standard error): when it
                      blocks and when it completes, arguments and messages
                      decoded. FILTER is a comma-separated list of
                      process=NAME|ID, thread=NAME|ID, call=NAME, mailbox=ID,
                      failed (calls that completed with a failure); terms
                      of one kind widen, of different kinds narrow
  --trace-file PATH   trace, to PATH instead (the summary too)
  --trace-summary     at the end, count calls, errors, empty or full answers of
                      calls that do not wait, and virtual time per call, with
                      the host time the calls took (which varies from run to run)
  --timeline PATH     write a timeline of the run in Chrome's Trace Event
                      format (open it in Perfetto or chrome://tracing)
  --timeline-ticks    lay the timeline out with every call a microsecond of its
                      own, so that work done in no virtual time has width; the
                      slices keep their virtual times in their arguments
  --classes FILE      name the message classes of your own protocols wherever
                      ours are named (trace, timeline, session): FILE has a
                      line "0xC80000 BANK_TRANSFER" per class, # starts a
                      comment; our classes keep their names; may be repeated
  --seed N            switch threads at random kernel calls after the boot,
                      chosen by N (a decimal or 0x-prefixed hexadecimal
                      unsigned 64-bit number); explore: the first seed
  --schedule FILE     replay the forced switches of a schedule file, under the
                      seed and rules it names (and its command, when none is
                      given); where the program no longer makes a recorded
                      choice, say so and go on under the seed
  --schedule-out FILE write the seeded run's schedule to FILE
  --shrink FILE       for a seeded run that fails: find a schedule with few
                      forced switches that still fails, write it to FILE, say
                      its switches in words and replay it
  --fault RULE        a kernel call answers a failure instead of being carried
                      out; RULE is CALL[#N][+][@PROCESS]=RESULT[,from=K][,for=MS]:
                      the N-th (default first) CALL (* for any) of process id
                      PROCESS, or of the processes bearing the name PROCESS
                      (as the trace shows it: @coreview) as they make the
                      call (default any), with + every later one too,
                      answers RESULT (MAILBOX_FULL, OUT_OF_MEMORY, ...),
                      counted from the run's K-th call, for MS virtual ms;
                      fs under one rule CALL#N@PROCESS=RESULT on coreview's
                      process: the session is owed only what coreview can
                      still give under that fault (an answer the refused
                      call carried, say, may be missing)
  --memory-spell K,MS[@PROCESS]
                      every page allocation from the run's K-th kernel call on
                      answers OUT_OF_MEMORY for MS virtual milliseconds
  --call-limit N      stop the run after N kernel calls (default 1000000; 0: none)
  --time-limit S      stop the run after S seconds of wall-clock time
                      (default 30; 0: none)
  --rule NAME=off|on  switch one of the real kernel's rules (below) off or on
  --lenient           every rule off: the kinder kernel of older tests
  --far-calls HOW     an exact image's kernel calls: trap (each one a fault the
                      kernel catches) or rewrite (each call site, after its
                      first trap, a near call into the kernel: the same calls,
                      faster); the default: trap, and rewrite in explore
  --no-log            do not start the log service
  --coreview PATH     the coreview image of the main job: by default the hosted
                      one; build/orvex/images/coreview.elf runs the exact image
  --help              this text
explore options:
  --runs N            N seeds from --seed (default 0) upward (default 100)
  --seeds A..B        the seeds A to B, both included
  --jobs J            J worker processes (default: the processors this process
                      may use)
  --shard K/N         only the K-th of N shares of the seeds (K from 1), for
                      running one exploration on many machines (see merge)
  --json PATH         write the results as JSON
  --junit PATH        write the results as JUnit XML
  --exhaustive        every schedule with at most K forced switches (below) in
                      place of seeds, in order of K, with a reduction that skips
                      orders of independent calls; reports per K how many ran
                      and whether that K was complete
  --preemptions K     the most forced switches (default 1; implies --exhaustive)
  --no-reduction      every schedule, without the reduction
  --state FILE        resume from FILE when it exists; write it at the end, so
                      that a run cut by a limit goes on where it stopped
  --max-schedules N   stop after about N schedules
  --max-time S        stop after S seconds
  --schedules DIR     where each group's schedule is written: its smallest seed,
                      shrunk (--shrink), as seed-N.schedule; an exhaustive
                      walk's group N as exhaustive-N.schedule (default
                      orvex-run-schedules)
  --no-shrink         leave the failing runs unshrunk
  --sweep[@PROCESS,...]
                      a first run under the first seed, then a run for each of
                      its calls answering each failure the kernel may report
                      for it; each case under each seed of --runs or --seeds
                      (default: one seed). The calls are those of the
                      processes named by id or by name, as --fault
                      CALL@PROCESS=RESULT names one (--sweep@1,3 or
                      --sweep@coreview; a name: every process that bore it
                      in the first run, the cases by id); by default for images
                      every process's, for fs coreview's (each case judged as
                      a --fault rule of one call is)
  --spell-sweep MS[@PROCESS,...]
                      likewise, a spell without memory of MS virtual ms from
                      each call of the first run in turn; with processes, from
                      each of their calls, the spell theirs alone
rules of a real kernel, each on unless switched off (--rule NAME=off); the
seeded ones are the seed's choices and act only in a seeded run:
  teardown            a process whose last thread ends loses what it owned: its
                      mailboxes (their waiters find them unavailable), its
                      services, an image's pages
  id-reuse (seeded)   a freed mailbox or thread id may be handed out again
  send-full (seeded)  a blocking send to a full mailbox may fail at once with
                      MAILBOX_FULL
  time-skew (seeded)  the clock may move on to a wake-up at most 10 ms away
                      while threads could still run
checks: a program says what it checked in TAP lines on the console, each a
line of its own: "ok N - what", "not ok N - what" (a failure, unless it ends
with "# TODO"), a plan "1..N" (fewer or more results fail) or "Bail out!".
exit status: 0 the run went as expected; 1 a program could not do its work
(coreview did not start, a service it needs was missing, the session could not
reach the server); 2 the arguments were wrong or an image is bad, nothing was
run; 3 a limit stopped the run; 4 the run ended in a deadlock: threads wait
for what no thread can ever give (a server waiting for its next client is
none); 5 a check failed (a program said "not ok", the session got other
answers than it was owed, or coreview did more under one fault than lose what
the fault took); 70 a program faulted; 71 the hosted kernel itself
faulted (a crash or an abort in its own code, a sanitizer's error). explore
and merge: 0 when no run failed, 1 when one did, 2 for wrong arguments, and
for --exhaustive 3 when a limit cut the walk.
)";

} // namespace

// main calls this once options_parse has asked for help, and before options_check, so the help is
// shown even when the rest of the line would not pass that check, such as an image that does not
// exist. main then returns 0. The help goes to standard output, since it is what the user asked
// for and may be piped into a pager, while mistakes go to standard error through usage_error. It
// has two parts: the options and commands above, and the session commands, whose text is kept with
// the session and not repeated here.
void usage_print()
{
    // fputs writes the text as it stands: a percent sign added to the help needs no doubling, as
    // it would in a printf format. Unlike puts it adds no newline, so the one at the end of the
    // literal is what puts the heading of the session commands on a line of its own.
    fputs(usage, stdout);
    // The session's text is an argument and not the format, so a percent sign in it is printed as
    // it is. No newline is added behind it, so that text has to bring its own. Both calls write to
    // the same stream, so the two parts come out in this order even when the output is buffered;
    // moving one of them to standard error would lose that.
    printf("session commands (fs):\n%s", file_system_session_usage);
}

// Only prints; it neither ends the process nor records the failure. The callers in
// trace_filter_parse and options_check therefore return false right after it, and a new caller has
// to do the same, or the run would go on with the mistake in it. `problem` is one phrase without
// the program's name and without a final newline, as both are added here. It should begin with the
// option or command it is about, as "--trace: ..." or "fs: ..." do, because nothing else in the
// message says where the mistake is.
void usage_error(const std::string &problem)
{
    // The problem often quotes the user's own words, so it goes in through %s: a percent sign
    // typed by the user is printed and not read as a conversion. Standard error keeps the message
    // out of output that is piped or saved. For the command demo a b this prints two lines, first
    // orvex-run: demo takes no arguments, not "a b", then the pointer to --help.
    fprintf(stderr, "orvex-run: %s\nTry 'orvex-run --help'.\n", problem.c_str());
}

} // namespace hosted
