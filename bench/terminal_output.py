#!/usr/bin/env python3
"""Output through the program's output layers to a terminal read as fast as
it can be, beside `cat` on the same kind of terminal, in the same run.

  bench/terminal_output.py <build-dir> [--mib N] [--rounds R] [--other P ...]
                           [--output terminal|file|pipe|null] [--another-writer]
                           [--user UID]

Two ways of writing, each N MiB (8 by default):
  chunks  `fixture echo-stdin` of the test program (tests/ruridez-evu-fixture)
          copying a file of N MiB from standard input, 64 KiB a write;
  lines   `fixture bytes` printing N MiB as 64-byte lines, one write each
          (what `mervane thread watch` and listings do).
`cat` of the same bytes is the floor for both. Standard output is a new
pseudo-terminal in its default mode (as a user's terminal: output
processing on) whose master side this script reads in 64 KiB reads until
the writer is gone; with --output file a new file, with --output pipe a pipe
this script reads the same way, with --output null the null device. Each
--other program (the fixture program of another build: main, an older
commit) joins as a further side of the same rounds. With --another-writer
the terminal is raw and another process writes 128 KiB pieces of '#' to it
all along (a job in the background, a chatty program in the same window);
the reader takes everything, and a side's time is until its writer is done.
With --user every side runs as that user (this script runs as root): the
terminal is then another user's, which the writer cannot open anew, as
under `su` or `sudo -u`. In every round each
side runs once, the first side changing each round, so a change of the
machine's load falls on all alike. Reported per side: the median wall time
and CPU time over the rounds, and the median of the per-round ratios to
`cat`. Ends with `uptime`.
"""
import argparse
import os
import pty
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import tty


OTHER_WRITER = "import os\npiece = b'#' * (128 << 10)\nwhile True:\n    os.write(1, piece)\n"


def as_user(uid):
    """A preexec_fn that makes the child `uid` (None: stay who we are)."""
    if uid is None:
        return None

    def become():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return become


USER = None  # --user


def run_to_terminal(argv, stdin_path, another_writer=False):
    """Wall and CPU seconds of argv writing to a fresh pseudo-terminal, and
    the bytes of its own that arrived."""
    master, slave = pty.openpty()
    other = None
    if another_writer:
        tty.setraw(slave)
        other = subprocess.Popen([sys.executable, "-c", OTHER_WRITER], stdout=slave, close_fds=True)
        # The side starts once the other writer is under way.
        seen = 0
        while seen < 256 << 10:
            seen += len(os.read(master, 65536))
    start = time.perf_counter()
    with open(stdin_path, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=slave, stderr=subprocess.DEVNULL, close_fds=True,
                                preexec_fn=as_user(USER))
    os.close(slave)
    taken = 0
    ended = None
    while True:
        if other is not None and ended is None:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                ended = (time.perf_counter() - start, status, usage)
                other.kill()
                other.wait()
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer is gone
            break
        if not chunk:
            break
        taken += len(chunk) - (chunk.count(b"#") if other is not None else 0)
    if ended is None:
        _, status, usage = os.wait4(proc.pid, 0)
        ended = (time.perf_counter() - start, status, usage)
    wall, status, usage = ended
    os.close(master)
    if status != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return wall, usage.ru_utime + usage.ru_stime, taken


def run_to_pipe(argv, stdin_path):
    """Wall and CPU seconds of argv writing to a pipe read as fast as it can be."""
    start = time.perf_counter()
    with open(stdin_path, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, close_fds=True,
                                preexec_fn=as_user(USER))
    taken = 0
    while True:
        chunk = proc.stdout.read1(65536)
        if not chunk:
            break
        taken += len(chunk)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return wall, usage.ru_utime + usage.ru_stime, taken


def run_to_null(argv, stdin_path):
    start = time.perf_counter()
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as out:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL, close_fds=True,
                                preexec_fn=as_user(USER))
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return wall, usage.ru_utime + usage.ru_stime, None


def run_to_file(argv, stdin_path, work):
    path = os.path.join(work, "out")
    start = time.perf_counter()
    with open(stdin_path, "rb") as stdin, open(path, "wb") as out:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL, close_fds=True,
                                preexec_fn=as_user(USER))
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed: status {status}")
    return wall, usage.ru_utime + usage.ru_stime, os.path.getsize(path)


def lines_file(path, size):
    """The bytes `fixture bytes <size>` prints, for cat."""
    line = b"a" * 63 + b"\n"
    with open(path, "wb") as f:
        i, left = 0, size
        while left > 0:
            piece = bytearray(line[:min(left, 64)])
            piece[0] = ord("a") + i % 26
            f.write(piece)
            left -= len(piece)
            i += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--other", action="append", default=[], help="another build's fixture program")
    ap.add_argument("--output", choices=["terminal", "file", "pipe", "null"], default="terminal")
    ap.add_argument("--another-writer", action="store_true",
                    help="another process writes to the same (raw) terminal all along")
    ap.add_argument("--user", type=int, help="run every side as this user (the terminal: another user's)")
    args = ap.parse_args()
    global USER
    USER = args.user
    if args.another_writer and args.output != "terminal":
        sys.exit("--another-writer needs --output terminal")

    fixture = os.path.join(args.build, "tests", "ruridez-evu-fixture")
    programs = [("this build", fixture)] + [(f"other {i + 1}", p) for i, p in enumerate(args.other)]
    for _, p in programs:
        if not os.access(p, os.X_OK):
            sys.exit(f"not a program: {p}")
    size = args.mib << 20

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # cat reads its file as --user too
        data = os.path.join(work, "chunks")
        with open(data, "wb") as f:
            f.write(os.urandom(size // 2).hex().encode())  # printable, so no byte is a control character
        lines = os.path.join(work, "lines")
        lines_file(lines, size)
        env = {"HOME": work, "PATH": "/usr/bin:/bin", "TZ": "UTC"}
        os.environ.clear()
        os.environ.update(env)

        for mode, stdin_path, words in (("chunks", data, ["fixture", "echo-stdin"]),
                                        ("lines", lines, ["fixture", "bytes", str(size)])):
            sides = [("cat", ["cat", stdin_path], "/dev/null")]
            sides += [(name, [p, *words], stdin_path if mode == "chunks" else "/dev/null") for name, p in programs]
            walls = {name: [] for name, _, _ in sides}
            cpus = {name: [] for name, _, _ in sides}
            ratios = {name: [] for name, _, _ in sides}
            for r in range(args.rounds):
                order = sides[r % len(sides):] + sides[:r % len(sides)]
                this_round = {}
                for name, argv, stdin_path_of in order:
                    if args.output == "terminal":
                        wall, cpu, taken = run_to_terminal(argv, stdin_path_of, args.another_writer)
                    elif args.output == "pipe":
                        wall, cpu, taken = run_to_pipe(argv, stdin_path_of)
                    elif args.output == "null":
                        wall, cpu, taken = run_to_null(argv, stdin_path_of)
                    else:
                        wall, cpu, taken = run_to_file(argv, stdin_path_of, work)
                    if taken is not None and taken < size:
                        sys.exit(f"{name}: only {taken} of {size} bytes arrived")
                    walls[name].append(wall)
                    cpus[name].append(cpu)
                    this_round[name] = wall
                for name in this_round:
                    ratios[name].append(this_round[name] / this_round["cat"])
            beside = ", another writer beside" if args.another_writer else ""
            whose = f", written as user {USER}" if USER is not None else ""
            print(f"{mode}: {args.mib} MiB to a {args.output}{beside}{whose}, {args.rounds} rounds")
            print(f"  {'side':<12} {'median s':>9} {'cpu s':>7} {'x cat':>7}")
            for name, _, _ in sides:
                print(f"  {name:<12} {statistics.median(walls[name]):9.3f} {statistics.median(cpus[name]):7.3f}"
                      f" {statistics.median(ratios[name]):7.2f}")
    for i, (name, p) in enumerate(programs):
        print(f"{name}: {p}")
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
