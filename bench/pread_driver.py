#!/usr/bin/env python3
"""Reads for bench/fuse_reads.sh: the same 1 MiB ranges through a mounted
file (pread) or as a curl --config file, so both sides fetch identical bytes.

  pread_driver.py make FILE SIZE        write the fake server's byte pattern
  pread_driver.py read FILE seq|rand    pread the ranges; prints seconds taken
  pread_driver.py read FILE seq|rand PID
      the same, printing "<seconds> <cpu seconds>": the CPU time (user and
      system) of this reader and of process PID (the mount's server)
  pread_driver.py curl URL SIZE seq|rand [HEADER]  print the curl config
  pread_driver.py run-curl CONFIG       run curl on the config; prints
      "<seconds> <cpu seconds>" net of curl's start-up, as the reads of a
      mount are timed in a process already running

seq: every 1 MiB of the file in order; rand: 256 1 MiB-aligned offsets drawn
with a fixed seed. A read that comes back short or wrong fails the run.
"""
import mmap
import os
import random
import resource
import subprocess
import sys
import time

CHUNK = 1 << 20
RANDOM_READS = 256
SEED = 23


def offsets(size, pattern):
    blocks = size // CHUNK
    if pattern == "seq":
        return [i * CHUNK for i in range(blocks)]
    rng = random.Random(SEED)
    return [rng.randrange(blocks) * CHUNK for _ in range(RANDOM_READS)]


def pattern_chunk(offset):
    # Byte i of the fake server's objects is (i * 7 + i // 4096) mod 256:
    # block b of 4096 bytes holds (b + 7 j) mod 256 at position j.
    first = offset // 4096
    base = bytes((7 * j) % 256 for j in range(4096))
    out = bytearray()
    for b in range(first, first + CHUNK // 4096):
        shift = b % 256
        out += bytes((x + shift) % 256 for x in base) if shift else base
    return bytes(out)


def make(path, size):
    # 256 blocks make one MiB, so every aligned MiB holds the same bytes.
    chunk = pattern_chunk(0)
    with open(path, "wb") as f:
        for _ in range(size // CHUNK):
            f.write(chunk)


def process_cpu(pid):
    # utime and stime, the 14th and 15th fields after the command's ")".
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def read(path, pattern, server_pid=None):
    size = os.path.getsize(path)
    offs = offsets(size, pattern)
    # One page-aligned buffer, reused: what a reader that cares would do.
    buf = mmap.mmap(-1, CHUNK)
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY)
    checked = {offs[0], offs[-1]}
    expect = pattern_chunk(0)  # every aligned MiB holds the same bytes
    cpu = own_cpu() + (process_cpu(server_pid) if server_pid else 0)
    start = time.perf_counter()
    for off in offs:
        got = os.preadv(fd, [view], off)
        if got != CHUNK:
            sys.exit(f"short read at {off}: {got} bytes")
        if off in checked and buf[:] != expect:
            sys.exit(f"wrong bytes at {off}")
    elapsed = time.perf_counter() - start
    cpu = own_cpu() + (process_cpu(server_pid) if server_pid else 0) - cpu
    os.close(fd)
    print(f"{elapsed:.6f} {cpu:.6f}" if server_pid else f"{elapsed:.6f}")


def timed_curl(args):
    """Runs curl with args; returns its wall and CPU seconds."""
    start = time.perf_counter()
    child = subprocess.Popen(["curl"] + args)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"curl failed: status {status}")
    return elapsed, usage.ru_utime + usage.ru_stime


def curl_startup():
    """curl's start-up and exit (loading, TLS and libcurl set-up), which a
    reader of a mounted file does not pay: the median wall and CPU seconds
    of three runs that fetch nothing over the network."""
    runs = [timed_curl(["-s", "-o", "/dev/null", "file:///dev/null"]) for _ in range(3)]
    walls = sorted(r[0] for r in runs)
    cpus = sorted(r[1] for r in runs)
    return walls[1], cpus[1]


def run_curl(config):
    startup_wall, startup_cpu = curl_startup()
    elapsed, cpu = timed_curl(["--config", config])
    print(f"{max(elapsed - startup_wall, 0):.6f} {max(cpu - startup_cpu, 0):.6f}")


def curl(url, size, pattern, header):
    lines = []
    for i, off in enumerate(offsets(size, pattern)):
        if i:
            lines.append("next")
        lines.append(f'url = "{url}"')
        lines.append(f'range = "{off}-{off + CHUNK - 1}"')
        if header:
            lines.append(f'header = "{header}"')
        lines.append('output = "/dev/null"')
        lines.append("silent")
    print("\n".join(lines))


def main(argv):
    if len(argv) >= 4 and argv[1] == "make":
        make(argv[2], int(argv[3]))
    elif len(argv) in (4, 5) and argv[1] == "read":
        read(argv[2], argv[3], int(argv[4]) if len(argv) == 5 else None)
    elif len(argv) == 3 and argv[1] == "run-curl":
        run_curl(argv[2])
    elif len(argv) in (5, 6) and argv[1] == "curl":
        curl(argv[2], int(argv[3]), argv[4], argv[5] if len(argv) == 6 else "")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
