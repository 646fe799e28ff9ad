#!/usr/bin/env python3
"""The stop on every kind of output against every kind of reader, this build
beside another, cell by cell.

  bench/stop_matrix.py <program> --before NAME=PROGRAM [--all] [--cells TEXT]
                       [--rounds R] [--recheck R] [--user UID] [--window S]
                       [--mib N] [--verbose]

<program> and PROGRAM are a build's test fixture program
(tests/ruridez-evu-fixture) or a build directory holding one; both are
copied first, so a build that replaces its program meanwhile changes
nothing. Every run is `fixture echo-stdin`, which copies standard input to
standard output through the output layers and the stoppable writer, as the
program's commands and MCP server write: 20 MiB of 64-byte lines of
lower-case letters, arriving 64 KiB every 5 ms through a pipe (a producer
with more to say). The layers hold a command's output until its end, so a
stop signal finds most of it still to be written: the end writes what was
taken in, in 1 MiB pieces, after the halt. Run as root; the program runs as
--user (64999: unprivileged, and a user no other process runs as, so that
RLIMIT_NPROC counts the program's threads alone, and tests that run as
nobody under a process limit of their own meet none of ours).

A cell is one of each of:
- output: `own tty` (a pseudo-terminal, standard output and error, the
  process's controlling terminal, owned by the user: the program can open it
  anew), `other tty` (the same owned by root, mode 0620: another user's, as
  under `su` or `sudo -u`, which the program cannot open anew), `/dev/tty`
  (the user's terminal, standard output opened as /dev/tty), `pipe`,
  `file`, `null` (standard error the null device for the last three);
- reader, on the terminal's master side or the pipe's read end: `none`,
  `full` (full speed), `1K/100ms`, `4K/1s`, `20K/1.9s` (bursts),
  `1B/10ms` (each take waits for its bytes until the next is due, and the
  takes are timed from the signal), `^S 1.5s` (full speed, the terminal
  stopped by a Ctrl-S from 0.3 s to 1.8 s: IXON, as a user's terminal has
  it), `^S` (stopped at 0.3 s for good); a file or the null device has no
  reader, a pipe no Ctrl-S;
- thrd: `spare`, or `none` (RLIMIT_NPROC leaves the program its stop
  watcher and nothing more: no spinner, no cutter for its writes);
- sig: TERM or INT; at: `early` (0.6 s after the start, MiBs still to
  come) or `late` (1.3 s, four fifths of the input sent);
- cpu: 2 cores, or 1 (the program and this script on one core; terminals
  nobody reads, three times the rounds: a tear comes in some runs only).
A reader that reads keeps its pace for --window (4.5) seconds after the
signal; then the signal comes again, which ends the program at once: it was
kept for as long as it was read.

Per cell and side, over its runs:
- past: the most seconds a run ended past its bound (`hung`: still running
  10 s later, killed). The bound: the idle limit (2 s) + 0.3 s after the
  signal or the reader's last byte, whichever is later. A reader that
  keeps reading is never given up on, so its run has no bound.
- gave: runs given up while the reader read: the program ended while the
  reader kept its pace, within the idle limit of its last byte, and what
  arrived is short of what the program took in (whole 64 KiB pieces, but
  perhaps the one it was reading when its end began).
- torn: runs whose output (the spinner's texts and a terminal's carriage
  returns taken out) is not a prefix of the input. `-`: the null device.
A cell where this build has more runs past the bound, given up while read,
or torn than the other runs --recheck more rounds (4; 2 with --all) and is
marked WORSE if it still has; one with fewer of some and more of none is
marked `better`. The last line counts them. --verbose adds a line per run:
when it ended, how much it showed of what it took in, its reader's last
byte, and where a torn output leaves the input and which part of it follows.
The status is 0 whatever the cells say, 1 where the benchmark itself failed
(a program that cannot run, a run that ended by the signal's own action).

Times on 2 cores (`taskset -c 0,1`): the quick subset (15 cells, 2 rounds,
the default) about 4 min; --all (272 cells, 1 round) about 40 min. --cells TEXT
keeps the cells whose line holds TEXT ("other tty", "1K/100ms none").
"""
import argparse
import errno
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

PIECE = 64 << 10
PIECE_EVERY = 0.005
IDLE = 2.0  # the program's idle limit after a stop (core/fdio.h)
SLACK = 0.3
F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
CTRL_S = b"\x13"
CTRL_Q = b"\x11"
STOP_AT = 0.3  # when a Ctrl-S reader stops the terminal
RESUME_AFTER = 1.5

TERMINALS = ("own tty", "other tty", "/dev/tty")
OUTPUTS = TERMINALS + ("pipe", "file", "null")

# name: (bytes per take, seconds between takes; None: whenever there are
# bytes; 0 bytes: never), and whether Ctrl-S stops the terminal for 1.5 s
# or for good.
READERS = {
    "none": (0, None, None),
    "full": (None, None, None),
    "1K/100ms": (1 << 10, 0.1, None),
    "4K/1s": (4 << 10, 1.0, None),
    "20K/1.9s": (20 << 10, 1.9, None),
    "1B/10ms": (1, 0.01, None),
    "^S 1.5s": (None, None, RESUME_AFTER),
    "^S": (None, None, float("inf")),
}
SIGNALS = {"TERM": signal.SIGTERM, "INT": signal.SIGINT}
WHEN = {"early": 0.6, "late": 1.3}

# What the spinner writes on standard error (a terminal's), all of it
# outside the input's alphabet: escape sequences, carriage returns, its
# frames and text.
SPINNER = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\r|\xe2\xa0[\x80-\xbf]| Processing\.\.\.")


class BenchFailed(Exception):
    pass


class Crowded(Exception):
    """A run with no thread to spare found the user's other tasks (started
    between the count and the run) in the way of its stop watcher."""


class Cell:
    def __init__(self, output, reader, threads, sig, when, cores):
        self.output, self.reader, self.threads = output, reader, threads
        self.sig, self.when, self.cores = sig, when, cores

    def name(self):
        return (f"{self.output:<9} {self.reader:<8} {self.threads:<5} {self.sig:<4} {self.when:<5}"
                f" {self.cores}")


def readers_for(output):
    if output in TERMINALS:
        return list(READERS)
    if output == "pipe":
        return [r for r in READERS if not r.startswith("^S")]
    return ["none"]


def all_cells():
    cells = []
    for output in OUTPUTS:
        for reader in readers_for(output):
            for threads in ("spare", "none"):
                for sig in SIGNALS:
                    for when in WHEN:
                        cells.append(Cell(output, reader, threads, sig, when, 2))
                        if output in TERMINALS and reader == "none" and output != "/dev/tty":
                            cells.append(Cell(output, reader, threads, sig, when, 1))
    return cells


def quick_cells():
    c = Cell
    return [
        # Slow readers on another user's terminal, with and without a thread
        # to spare, and on the program's own.
        c("other tty", "1K/100ms", "spare", "TERM", "early", 2),
        c("other tty", "4K/1s", "spare", "TERM", "early", 2),
        c("other tty", "20K/1.9s", "spare", "TERM", "early", 2),
        c("other tty", "1K/100ms", "none", "TERM", "early", 2),
        c("own tty", "1K/100ms", "spare", "TERM", "early", 2),
        # Terminals nobody reads: a prefix on one core, and the bound.
        c("own tty", "none", "spare", "TERM", "early", 1),
        c("own tty", "none", "none", "TERM", "late", 2),
        c("/dev/tty", "none", "spare", "TERM", "early", 2),
        # A terminal stopped for a while, and for good.
        c("own tty", "^S 1.5s", "spare", "TERM", "early", 2),
        c("other tty", "^S", "spare", "INT", "early", 2),
        # The other kinds of output.
        c("pipe", "none", "spare", "TERM", "early", 2),
        c("pipe", "1K/100ms", "none", "TERM", "early", 2),
        c("pipe", "full", "spare", "INT", "late", 2),
        c("file", "none", "spare", "TERM", "early", 2),
        c("null", "none", "none", "INT", "late", 2),
    ]


def input_lines(size):
    """`size` bytes of 64-byte lines of random lower-case letters: nothing
    the output layers (headers, timestamps, JSON) change, and nothing the
    spinner writes but its text. A terminal's output processing adds a
    carriage return before each newline."""
    letters = os.urandom(size).translate(bytes(ord("a") + i % 26 for i in range(256)))
    return b"".join(letters[i:i + 63] + b"\n" for i in range(0, size, 64))


def tasks_of(uid):
    """How many tasks (threads) the user has: what RLIMIT_NPROC counts."""
    count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("Uid:"):
                            count += int(line.split()[1]) == uid
                            break
        except OSError:
            continue
    return count


class Outcome:
    def __init__(self):
        self.past = 0.0          # seconds past the bound (0 within it)
        self.gave = False        # given up while the reader read
        self.torn = None         # None: nothing to compare (the null device)
        self.before_signal = False
        self.hung = False        # killed at last


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def run_once(program, cell, data, args, work):
    """One run of `program` in `cell`."""
    pace, every, stop_for = READERS[cell.reader]
    terminal = cell.output in TERMINALS
    closers = []

    in_read, in_write = os.pipe2(os.O_CLOEXEC)
    fcntl.fcntl(in_write, F_SETPIPE_SZ, 1 << 20)
    in_size = fcntl.fcntl(in_write, F_GETPIPE_SZ)
    set_nonblocking(in_write)
    closers += [in_read]
    # Ours, to learn at the end how much of the input the program took.
    in_look = os.dup(in_read)

    reader_fd = None
    out_path = None
    if terminal:
        master, slave = os.openpty()
        if cell.output != "other tty":
            os.fchown(slave, args.user, -1)
        os.fchmod(slave, 0o620)
        set_nonblocking(master)
        reader_fd, child_out, child_err = master, slave, slave
        closers += [slave]
    elif cell.output == "pipe":
        reader_fd, child_out = os.pipe2(os.O_CLOEXEC)
        set_nonblocking(reader_fd)
        child_err = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        closers += [child_out, child_err]
    else:
        out_path = os.path.join(work, "out") if cell.output == "file" else os.devnull
        child_out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        child_err = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        closers += [child_out, child_err]

    nproc = None
    if cell.threads == "none":
        # The process and its stop watcher; the user's other tasks count too.
        nproc = 2 + tasks_of(args.user)

    def become():
        if terminal:
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)
            if cell.output == "/dev/tty":
                fd = os.open("/dev/tty", os.O_WRONLY)
                os.dup2(fd, 1)
                os.close(fd)
        if nproc is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        os.setgroups([])
        os.setgid(args.user)
        os.setuid(args.user)

    # Ours to close once the run is over (the input's write end goes sooner,
    # when all of it has been sent).
    owned = [fd for fd in (in_write, reader_fd, in_look) if fd is not None]
    saved_affinity = os.sched_getaffinity(0)
    if cell.cores == 1:
        # This script too, so that the program shares its core with its
        # input's producer and its reader.
        os.sched_setaffinity(0, {min(saved_affinity)})
    proc = None
    try:
        start = time.monotonic()
        try:
            proc = subprocess.Popen([program, "fixture", "echo-stdin"], stdin=in_read, stdout=child_out,
                                    stderr=child_err, cwd=work, env=args.env, close_fds=True,
                                    start_new_session=True, preexec_fn=become)
        except OSError as e:
            if e.errno == errno.EAGAIN and cell.threads == "none":
                raise Crowded() from e
            raise BenchFailed(f"{cell.name()}: cannot start {program}: {e}")
        except subprocess.SubprocessError as e:
            raise BenchFailed(f"{cell.name()}: cannot start {program}: {e}")
        for fd in closers:
            os.close(fd)
        closers = []
        return watch(proc, start, cell, data, args, owned, in_look, in_size, reader_fd, out_path, pace, every,
                     stop_for)
    finally:
        if proc is not None and proc.poll() is None:  # the benchmark itself broke off
            proc.kill()
            proc.wait()
        os.sched_setaffinity(0, saved_affinity)
        for fd in owned + closers:
            os.close(fd)


def watch(proc, start, cell, data, args, owned, in_look, in_size, reader_fd, out_path, pace, every, stop_for):
    in_write = owned[0]
    pidfd = os.pidfd_open(proc.pid)
    pieces = len(data) // PIECE
    sent = 0  # whole pieces
    sent_bytes = 0
    got = bytearray()
    last_read = None  # when the reader last got bytes
    sig_due = sig_at = start + WHEN[cell.when]
    signalled = None
    # A reader that reads is followed for the window after the signal, and
    # then the signal comes again, which ends the program at once: it was
    # kept as long as it was read. One that takes nothing is waited for.
    reads = pace != 0 and stop_for != float("inf")
    window_end = None
    kept = False
    next_take = start
    owed = 0  # a paced reader's bytes still to take this tick
    ctrl_s_at = start + STOP_AT if stop_for is not None else None
    ctrl_q_at = ctrl_s_at + stop_for if stop_for is not None and stop_for != float("inf") else None
    hard_end = sig_at + args.window + IDLE + SLACK + 10
    ended = None
    try:
        while ended is None:
            now = time.monotonic()
            if now >= hard_end:
                proc.kill()
                proc.wait()
                ended = now
                break
            # Input: each piece whole, when it is due and the pipe has room
            # for it, so that the program reads whole pieces.
            due = min(pieces, int((now - start) / PIECE_EVERY) + 1)
            input_full = False
            while sent < due and in_write is not None:
                if in_size - unread(in_write) < PIECE:
                    input_full = True
                    break
                try:
                    wrote = os.write(in_write, data[sent_bytes:(sent + 1) * PIECE])
                except (BlockingIOError, BrokenPipeError):
                    input_full = True
                    break
                # A short write (no room after all) leaves the rest of the
                # piece for the next turn, so the input stays whole.
                sent_bytes += wrote
                if sent_bytes < (sent + 1) * PIECE:
                    input_full = True
                    break
                sent += 1
            if sent == pieces and in_write is not None:
                owned.remove(in_write)
                os.close(in_write)
                in_write = None
            if signalled is None and now >= sig_at and not handles(proc.pid, SIGNALS[cell.sig]):
                # Not a stop yet: the program has not reached its handler
                # (a loaded machine). The signal waits for it.
                if now >= sig_due + 2:
                    proc.kill()
                    proc.wait()
                    if cell.threads == "none":
                        raise Crowded()
                    raise BenchFailed(f"{cell.name()}: SIG{cell.sig} not handled 2 s after its time")
                sig_at = now + 0.005
            if signalled is None and now >= sig_at:
                proc.send_signal(SIGNALS[cell.sig])
                signalled = now
                window_end = now + args.window if reads else None
                # A paced reader's takes are timed from the signal, from
                # when the end's writes begin.
                next_take = now
            if window_end is not None and now >= window_end:
                proc.send_signal(SIGNALS[cell.sig])
                kept = True
                window_end = None
            reading = reader_fd is not None and pace != 0 and not kept
            if ctrl_s_at is not None and now >= ctrl_s_at:
                os.write(reader_fd, CTRL_S)
                ctrl_s_at = None
            if ctrl_q_at is not None and now >= ctrl_q_at and ctrl_s_at is None:
                os.write(reader_fd, CTRL_Q)
                ctrl_q_at = None
            # A paced reader owes its take from each tick on, until it got it
            # all (a burst waits for its bytes) or the next tick.
            if reading and every is not None and now >= next_take:
                owed = pace
                next_take += every
                while next_take <= now:
                    next_take += every
            # Wake for the next thing due; at full speed also for bytes.
            wakes = [hard_end]
            if input_full:
                wakes.append(now + PIECE_EVERY)
            elif in_write is not None:
                wakes.append(start + (sent + 1) * PIECE_EVERY)
            for t in (None if signalled else sig_at, window_end, ctrl_s_at, ctrl_q_at):
                if t is not None:
                    wakes.append(t)
            if reading and every is not None:
                wakes.append(next_take)
            p = select.poll()
            p.register(pidfd, select.POLLIN)
            if reading and (every is None or owed):
                p.register(reader_fd, select.POLLIN)
            for fd, _ in p.poll(max(0.0, min(wakes) - time.monotonic()) * 1000):
                if fd == pidfd:
                    ended = time.monotonic()
                    continue
                took = take(reader_fd, owed if every is not None else 1 << 20, got)
                if took:
                    last_read = time.monotonic()
                    if every is not None:
                        owed -= took
                else:
                    time.sleep(0.001)  # a hung-up terminal stays readable
    finally:
        os.close(pidfd)
    status = proc.wait()
    taken = sent_bytes - unread(in_look)

    # What else reached the output, for the comparison with the input. A
    # terminal's last bytes may still be on their way to its master side
    # when the program is gone: read it until it hangs up.
    if reader_fd is not None and cell.output in TERMINALS:
        drain_terminal(reader_fd, got)
    elif reader_fd is not None:
        while take(reader_fd, 1 << 20, got):
            pass
    elif out_path is not None and out_path != os.devnull:
        with open(out_path, "rb") as f:
            got = bytearray(f.read())
    shown = SPINNER.sub(b"", bytes(got)) if cell.output in TERMINALS else bytes(got)

    o = Outcome()
    o.hung = status == -signal.SIGKILL
    if signalled is None or ended < signalled:
        o.before_signal = True
        if status != 0:
            raise BenchFailed(f"{cell.name()}: ended with status {status} before the signal")
    elif status != 128 + SIGNALS[cell.sig] and not o.hung:
        # Ended by the signal itself: its stop watcher never started.
        if status == -SIGNALS[cell.sig] and cell.threads == "none":
            raise Crowded()
        raise BenchFailed(f"{cell.name()}: status {status} after SIG{cell.sig}")
    elif not kept:
        o.past = max(0.0, ended - (max(signalled, last_read or signalled) + IDLE + SLACK))
    if out_path != os.devnull:
        o.torn = shown != data[:len(shown)]
    # The program takes its input in whole pieces and, not given up, shows
    # all it took but perhaps the piece it was reading when its end began.
    cut = len(shown) % PIECE != 0 or len(shown) < taken - PIECE
    o.gave = (not o.before_signal and not kept and reads and last_read is not None
              and ended - last_read < IDLE and cut)

    if o.before_signal:
        end = "ended before the signal"
    else:
        end = f"ended {ended - signalled:+.2f} s after the signal"
        if signalled - sig_due > 0.05:
            end += f" (sent {signalled - sig_due:.2f} s late: the program handled it no sooner)"
        end += ", killed" if o.hung else ", at the second signal" if kept else ""
    o.detail = (f"{end}, status {status}, {len(shown)} of the {taken} bytes it took shown, last read "
                f"{'never' if last_read is None else f'{last_read - ended:+.2f} s'}, {tear(shown, data, o.torn)}")
    return o


def tear(shown, data, torn):
    """Where what was shown leaves the input, and what follows."""
    if torn is None:
        return "unchecked"
    if not torn:
        return "a prefix"
    at = next(i for i in range(len(shown)) if shown[i] != data[i])
    # The bytes after the tear are a later part of the input, if anything.
    rest = shown[at:at + 64]
    found = data.find(rest, at) if len(rest) == 64 else -1
    later = f"from byte {found}" if found >= 0 else "not from the input"
    return f"torn: {at} bytes, then {len(shown) - at} {later}"


def handles(pid, sig):
    """Whether process `pid` has a handler of its own for `sig`."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (sig - 1) & 1 == 1
    except OSError:
        pass
    return False


def unread(pipe_fd):
    return int.from_bytes(fcntl.ioctl(pipe_fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def drain_terminal(master, into):
    """Reads a terminal's master side until EIO (its last writer gone and
    every byte read), or until nothing came for a second."""
    quiet_until = time.monotonic() + 1
    while time.monotonic() < quiet_until:
        try:
            chunk = os.read(master, 1 << 16)
        except BlockingIOError:
            time.sleep(0.002)
            continue
        except OSError as e:
            if e.errno == errno.EIO:
                return
            raise
        if not chunk:
            return
        into += chunk
        quiet_until = time.monotonic() + 1


def take(fd, most, into):
    """Reads up to `most` bytes that are there now; how many it got."""
    took = 0
    while took < most:
        try:
            chunk = os.read(fd, min(most - took, 1 << 16))
        except BlockingIOError:
            break
        except OSError as e:
            if e.errno == errno.EIO:  # the terminal's last writer is gone
                break
            raise
        if not chunk:
            break
        into += chunk
        took += len(chunk)
    return took


def fixture_of(path):
    if os.path.isdir(path):
        path = os.path.join(path, "tests", "ruridez-evu-fixture")
    if not os.access(path, os.X_OK):
        sys.exit(f"stop_matrix: not a program: {path}")
    return os.path.abspath(path)


def summary(runs):
    """past, gave, torn of one side's runs, as shown and as compared."""
    n = len(runs)
    late = sum(round(r.past, 2) > 0 for r in runs)
    gave = sum(r.gave for r in runs)
    torn = None if any(r.torn is None for r in runs) else sum(r.torn for r in runs)
    past = max(r.past for r in runs)
    past = "hung " if any(r.hung for r in runs) else f"{past:5.2f}"
    shown = f"{past} {gave}/{n:<2} {'-' if torn is None else f'{torn}/{n}':<4}"
    if all(r.before_signal for r in runs):
        shown = f"{'before signal':<15}"
    return shown, (late, gave, torn or 0)


def run_rounds(cell, sides, rounds, runs, data, args, work):
    """`rounds` more runs of each side in `cell`, the first side changing
    each round, so that a change of the machine's load falls on both."""
    for _ in range(rounds):
        order = sides if len(runs[sides[0][0]]) % 2 == 0 else sides[::-1]
        for name, program, _ in order:
            for attempt in range(5):
                try:
                    runs[name].append(run_once(program, cell, data, args, work))
                    break
                except Crowded:
                    time.sleep(0.5)
            else:
                raise BenchFailed(f"{cell.name()}: user {args.user} keeps other tasks; no run without a thread"
                                  " to spare could start its stop watcher (--user: one nobody else runs as)")


def compare(ours, theirs):
    """WORSE where this build has more runs past the bound, given up while
    read, or torn; `better` where it has fewer of some and more of none."""
    a, b = summary(ours)[1], summary(theirs)[1]
    if any(x > y for x, y in zip(a, b)):
        return "WORSE"
    if any(x < y for x, y in zip(a, b)):
        return "better"
    return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's fixture program, or its build directory")
    ap.add_argument("--before", required=True, metavar="NAME=PROGRAM",
                    help="the other build's fixture program (or build directory), and its name")
    ap.add_argument("--all", action="store_true", help="every cell, not the quick subset")
    ap.add_argument("--rounds", type=int, help="runs per cell and side (quick: 2, --all: 1)")
    ap.add_argument("--cells", help="only the cells whose name holds this text")
    ap.add_argument("--user", type=int, default=64999,
                    help="who the program runs as (64999: a user nobody else runs as, whose process limit"
                         " then counts the program's own threads alone)")
    ap.add_argument("--window", type=float, default=4.5,
                    help="seconds a reader keeps its pace after the signal (4.5)")
    ap.add_argument("--mib", type=int, default=20, help="MiB of input (20)")
    ap.add_argument("--recheck", type=int, help="more rounds for a cell that came out WORSE (quick: 4, --all: 2)")
    ap.add_argument("--verbose", action="store_true", help="a line per run: when it ended, what it showed")
    args = ap.parse_args()
    if "=" not in args.before:
        sys.exit("stop_matrix: --before takes NAME=PROGRAM")
    if os.geteuid() != 0:
        sys.exit("stop_matrix: must run as root (the program runs as --user, on terminals it may or may not own)")
    if args.user == 0:
        sys.exit("stop_matrix: --user must not be root (root may open any terminal and has no process limit)")
    if args.rounds is not None and args.rounds < 1:
        sys.exit("stop_matrix: --rounds must be at least 1")
    if args.mib < 1 or args.window <= 0:
        sys.exit("stop_matrix: --mib and --window must be positive")
    before_name, before = args.before.split("=", 1)
    if not before_name or before_name == "this":
        sys.exit("stop_matrix: --before needs a name of its own")
    sides = [("this", fixture_of(args.program)), (before_name, fixture_of(before))]
    rounds = args.rounds or (1 if args.all else 2)
    if args.recheck is None:
        args.recheck = 2 if args.all else 4
    if args.recheck < 0:
        sys.exit("stop_matrix: --recheck must not be negative")
    cells = all_cells() if args.all else quick_cells()
    if args.cells:
        cells = [c for c in cells if args.cells in c.name()]
        if not cells:
            sys.exit(f"stop_matrix: no cell holds {args.cells!r}")

    data = input_lines(args.mib << 20)
    began = time.monotonic()
    worse = better = 0
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        # Copies, which --user can run, and which a build that replaces its
        # program meanwhile leaves alone.
        for i, (name, program) in enumerate(sides):
            copy = os.path.join(work, f"side{i}-{os.path.basename(program)}")
            shutil.copyfile(program, copy)
            os.chmod(copy, 0o755)
            sides[i] = (name, copy, program)
        args.env = {"HOME": work, "PATH": "/usr/bin:/bin", "TZ": "UTC", "TERM": "xterm-256color"}
        width = len(cells[0].name())
        print(f"{len(cells)} cells, {rounds} round(s) each, {args.mib} MiB, idle limit {IDLE:g} s, "
              f"readers keep their pace {args.window:g} s after the signal")
        print(f"{'cell':<{width}}  {'this build':<15}  {before_name:<15}")
        print(f"{'output    reader   thrd  sig  at    cpu':<{width}}  "
              f"{'past  gave torn':<15}  {'past  gave torn':<15}", flush=True)
        for cell in cells:
            runs = {name: [] for name, _, _ in sides}
            # A tear on one core comes in some runs only: more of them.
            first = rounds * (3 if cell.cores == 1 else 1)
            try:
                run_rounds(cell, sides, first, runs, data, args, work)
                mark = compare(runs["this"], runs[before_name])
                if mark == "WORSE" and args.recheck > 0:
                    # Worse by chance or for good: more runs tell.
                    run_rounds(cell, sides, args.recheck, runs, data, args, work)
                    mark = compare(runs["this"], runs[before_name])
            except BenchFailed as e:
                sys.exit(f"stop_matrix: {e}")
            worse += mark == "WORSE"
            better += mark == "better"
            ours, theirs = summary(runs["this"])[0], summary(runs[before_name])[0]
            print(f"{cell.name()}  {ours:<15}  {theirs:<15}  {mark}".rstrip(), flush=True)
            if args.verbose:
                for name, _, _ in sides:
                    for run in runs[name]:
                        print(f"  {name}: {run.detail}", flush=True)
    took = time.monotonic() - began
    print(f"{worse} cell(s) WORSE than {before_name}, {better} better, of {len(cells)}; "
          f"{took / 60:.1f} min")
    for name, _, program in sides:
        print(f"{name}: {program}")
    # A loaded machine stretches the ends past their bound, alike for both.
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("stop_matrix: interrupted")
