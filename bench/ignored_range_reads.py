#!/usr/bin/env python3
"""Reads through the FUSE bucket mount from a server that ignores Range (RFC 9110 lets it answer 200 with the
whole object), this build beside others.

  bench/ignored_range_reads.py <program> [--before NAME=PROGRAM]... [--rounds R] [--big-mib M]

An origin of this script's own (HTTP/1.1 on 127.0.0.1, plain, keep-alive) answers the bucket's listing and
lookups and every GET of an object with 200 and the whole object, whatever its Range. Each program mounts
bucket b1 (`<program> qorb mount-daemon -- b1 <dir> fuse`, a HOME of its own naming the origin). The reads,
each from one open of its file, every byte checked:
  end-1B     1 byte at the end of an 8 MiB object (three: the last byte, and 4 KiB and 8 KiB before it);
  random     200 reads of 512 bytes at offsets of the 8 MiB object drawn with a fixed seed;
  big-1MiB   1 MiB read 2 MiB before the end of an M MiB object (1024).
The sides take turns case by case, the first side changing each round; R (3) rounds. Per case and side: the
reads that came back whole and right / all, the median time of the case (s); the median ratio of this build to
each other side, round by round. Ends with `uptime`. Needs /dev/fuse and root (or fusermount3).
"""
import argparse
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from lib.mounts import end_mount, mounted, start_daemon  # noqa: E402
from lib.servers import ThreadedServer  # noqa: E402
from lib.sides import sides_of  # noqa: E402
from lib.wire import read_request_head  # noqa: E402


SEED = 78
MOUNT_LIMIT_S = 20
CASE_LIMIT_S = 600  # a case that takes longer has hung: its daemon is killed
LAST_MODIFIED = 1700000000


class Origin(ThreadedServer):
    """The storage origin: one thread per connection, keep-alive; objects by key, Range ignored."""

    def __init__(self, objects):
        self.objects = objects
        super().__init__()

    def info(self, key):
        return {"bucket": "b1", "key": key, "size": str(len(self.objects[key])), "lastModified": str(LAST_MODIFIED)}

    def serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        try:
            while (request := read_request_head(conn, data)) is not None:
                method, target, _, data = request
                path = target.split("?")[0]
                body, kind = b'{"code":5,"message":"not found"}', "application/json"
                status = "404 Not Found"
                if method == "GET" and path == "/b1/objects":
                    status, body = "200 OK", json.dumps(
                        {"objects": [self.info(k) for k in self.objects], "keyCount": len(self.objects)}).encode()
                elif method == "GET" and path.startswith("/b1/objects/") and path.endswith("/info"):
                    key = path[len("/b1/objects/"):-len("/info")]
                    if key in self.objects:
                        status, body = "200 OK", json.dumps(self.info(key)).encode()
                elif method == "GET" and path.startswith("/b1/") and path[4:] in self.objects:
                    status, kind, body = "200 OK", "application/octet-stream", self.objects[path[4:]]
                conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n\r\n"
                             .encode())
                conn.sendall(body)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()


class Side:
    def __init__(self, name, program, work, port):
        self.name, self.program = name, program
        self.dir = tempfile.mkdtemp(dir=work, prefix="side-")
        self.mount = os.path.join(self.dir, "mnt")
        self.daemon, self.log = start_daemon(program, self.dir, self.mount, f"http://127.0.0.1:{port}",
                                             "bench-token")
        until = time.monotonic() + MOUNT_LIMIT_S
        while not mounted(self.mount):
            if self.daemon.poll() is not None or time.monotonic() > until:
                raise RuntimeError(f"{name}: the mount did not appear")
            time.sleep(0.05)
        self.times = {}
        self.ok = {}
        self.reads = {}
        self.first = ""

    def run(self, case, key, plan, data):
        fd = os.open(os.path.join(self.mount, key), os.O_RDONLY)
        watchdog = threading.Timer(CASE_LIMIT_S, self.daemon.kill)
        watchdog.start()
        start = time.perf_counter()
        try:
            for offset, size in plan:
                self.reads[case] = self.reads.get(case, 0) + 1
                try:
                    got = os.pread(fd, size, offset)
                except OSError as e:
                    self.first = self.first or f"{case}: read of {size} at {offset}: {e.strerror}"
                    continue
                if got != data[offset:offset + size]:
                    self.first = self.first or f"{case}: read of {size} at {offset}: {len(got)} bytes, wrong"
                    continue
                self.ok[case] = self.ok.get(case, 0) + 1
        finally:
            took = time.perf_counter() - start
            watchdog.cancel()
            os.close(fd)
        self.times.setdefault(case, []).append(took)

    def stop(self):
        end_mount(self.mount, self.daemon)
        self.log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--big-mib", type=int, default=1024)
    args = ap.parse_args()
    if args.rounds < 1 or args.big_mib < 4:
        sys.exit("ignored_range_reads.py: want 1 round or more and an object of 4 MiB or more")
    if not os.path.exists("/dev/fuse"):
        sys.exit("ignored_range_reads.py: needs /dev/fuse")
    programs = sides_of(args.program, args.before)
    rng = random.Random(SEED)
    small = rng.randbytes(8 << 20)
    big = b"".join(rng.randbytes(1 << 20) for _ in range(args.big_mib))
    end = len(small)
    cases = {
        "end-1B": ("k8", [(end - 1, 1), (end - 4097, 1), (end - 8193, 1)], small),
        "random": ("k8", [(rng.randrange(end - 512), 512) for _ in range(200)], small),
        "big-1MiB": ("kbig", [(len(big) - (2 << 20), 1 << 20)], big),
    }
    origin = Origin({"k8": small, "kbig": big})
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ignored_range_reads.py: stopped"))
    names = list(programs)
    sides = {}
    with tempfile.TemporaryDirectory(prefix="rz-ignored-range-") as work:
        try:
            for n in names:
                sides[n] = Side(n, programs[n], work, origin.port)
            print(f"a server that ignores Range, {args.rounds} rounds; the large object {args.big_mib} MiB;"
                  f" {', '.join(f'{n} = {p}' for n, p in programs.items())}", flush=True)
            for r in range(args.rounds):
                for case, (key, plan, data) in cases.items():
                    for n in names[r % len(names):] + names[:r % len(names)]:
                        sides[n].run(case, key, plan, data)
        finally:
            for side in sides.values():
                side.stop()
            origin.close()
    print(f"{'case':9} |" + "".join(f" {n[:22]:>22}" for n in names) + " |"
          + "".join(f" {'/' + n[:10]:>11}" for n in names[1:]))
    print(f"{'':9} |" + f" {'ok/all     median s':>22}" * len(names) + " |" + f" {'ratio':>11}" * (len(names) - 1))
    this = sides[names[0]]
    for case in cases:
        cells = [f"{sides[n].ok.get(case, 0)}/{sides[n].reads.get(case, 0)} {statistics.median(sides[n].times[case]):>10.3f}"
                 for n in names]
        ratios = [f"{statistics.median(a / b for a, b in zip(this.times[case], sides[n].times[case])):.3f}"
                  for n in names[1:]]
        print(f"{case:9} |" + "".join(f" {c:>22}" for c in cells) + " |" + "".join(f" {x:>11}" for x in ratios))
    for n in names:
        if sides[n].first:
            print(f"  {n}: {sides[n].first}")
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"ignored_range_reads.py: {e}")
