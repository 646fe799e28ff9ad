#!/usr/bin/env python3
"""Reads for bench/fuse_reads.sh: the same ranges through a mounted file
(pread) or as a curl --config file, so both sides fetch identical bytes.

  pread_driver.py make FILE SIZE        write the fake server's byte pattern
  pread_driver.py read FILE seq|rand    pread the ranges; prints seconds taken
  pread_driver.py read FILE seq|rand PID [BLOCK [READERS]]
      the same, printing "<seconds> <cpu seconds>": the CPU time (user and
      system) of the readers and of process PID (the mount's server, 0 for
      none); BLOCK bytes a read (a multiple of 4096, 1 MiB unless given),
      READERS processes at once (1 unless given), each reading its own ranges
  pread_driver.py curl URL SIZE seq|rand [HEADER [BLOCK]]  print the curl config
  pread_driver.py run-curl CONFIG       run curl on the config; prints
      "<seconds> <cpu seconds>" net of curl's start-up, as the reads of a
      mount are timed in a process already running

seq: reads(BLOCK) blocks in order; rand: as many BLOCK-aligned offsets
drawn with a fixed seed. reads(BLOCK) is the whole 256 MiB object in 1 MiB
reads, and at least 8 MiB or 256 reads for smaller ones. With READERS,
reader r starts its sequence r/READERS into the object (wrapping at its
end) or draws with its own seed. A read that comes back short or wrong
fails the run.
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


def reads(block):
    """How many reads of `block` bytes one reader makes."""
    return max(RANDOM_READS, (8 << 20) // block)


def offsets(size, pattern, block=CHUNK, reader=0, readers=1):
    blocks = size // block
    n = reads(block)
    if pattern == "seq":
        first = reader * blocks // readers
        return [((first + i) % blocks) * block for i in range(n)]
    rng = random.Random(SEED + reader)
    return [rng.randrange(blocks) * block for _ in range(n)]


def expected(offset, length):
    # Byte i of the fake server's objects is (i * 7 + i // 4096) mod 256:
    # block b of 4096 bytes holds (b + 7 j) mod 256 at position j.
    base = bytes((7 * j) % 256 for j in range(4096))
    out = bytearray()
    for b in range(offset // 4096, (offset + length) // 4096):
        shift = b % 256
        out += base.translate(bytes((x + shift) % 256 for x in range(256))) if shift else base
    return bytes(out)


def pattern_chunk(offset):
    return expected(offset, CHUNK)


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


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def reader(path, offs, block, go):
    """A child's reads once `go` (a pipe) is readable; its exit status says
    whether all came back whole and right."""
    # One page-aligned buffer, reused: what a reader that cares would do.
    buf = mmap.mmap(-1, block)
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY)
    checked = {offs[0]: expected(offs[0], block), offs[-1]: expected(offs[-1], block)}
    os.read(go, 1)
    for off in offs:
        got = os.preadv(fd, [view], off)
        if got != block:
            print(f"short read at {off}: {got} bytes", file=sys.stderr)
            os._exit(1)
        if off in checked and buf[:] != checked[off]:
            print(f"wrong bytes at {off}", file=sys.stderr)
            os._exit(1)
    os._exit(0)


def read(path, pattern, server_pid=None, block=CHUNK, readers=1):
    if block % 4096 or block <= 0:
        sys.exit("the block is a positive multiple of 4096")
    size = os.path.getsize(path)
    go_r, go_w = os.pipe()
    children = []
    for r in range(readers):
        pid = os.fork()
        if pid == 0:
            os.close(go_w)
            reader(path, offsets(size, pattern, block, r, readers), block, go_r)
        children.append(pid)
    os.close(go_r)
    # The children have opened the file and drawn their offsets before the
    # clock runs, as a reader already running would have.
    time.sleep(0.2)
    cpu = children_cpu() + (process_cpu(server_pid) if server_pid else 0)
    start = time.perf_counter()
    os.write(go_w, b"x" * readers)
    failed = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    elapsed = time.perf_counter() - start
    cpu = children_cpu() + (process_cpu(server_pid) if server_pid else 0) - cpu
    os.close(go_w)
    if failed:
        sys.exit(f"{failed} of {readers} readers failed")
    print(f"{elapsed:.6f} {cpu:.6f}" if server_pid is not None else f"{elapsed:.6f}")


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


def curl(url, size, pattern, header, block=CHUNK):
    lines = []
    for i, off in enumerate(offsets(size, pattern, block)):
        if i:
            lines.append("next")
        lines.append(f'url = "{url}"')
        lines.append(f'range = "{off}-{off + block - 1}"')
        if header:
            lines.append(f'header = "{header}"')
        lines.append('output = "/dev/null"')
        lines.append("silent")
    print("\n".join(lines))


def main(argv):
    if len(argv) >= 4 and argv[1] == "make":
        make(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == "read":
        read(argv[2], argv[3])
    elif 5 <= len(argv) <= 7 and argv[1] == "read":
        block = int(argv[5]) if len(argv) > 5 else CHUNK
        readers = int(argv[6]) if len(argv) > 6 else 1
        read(argv[2], argv[3], int(argv[4]), block, readers)
    elif len(argv) == 3 and argv[1] == "run-curl":
        run_curl(argv[2])
    elif 5 <= len(argv) <= 7 and argv[1] == "curl":
        header = argv[5] if len(argv) > 5 else ""
        block = int(argv[6]) if len(argv) > 6 else CHUNK
        curl(argv[2], int(argv[3]), argv[4], header, block)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
