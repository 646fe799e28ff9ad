#!/usr/bin/env python3
"""How the FUSE bucket mount's daemon serves many callers at once.

Mounts the bucket with this build's program and, given a second program (an
earlier build), with that one too, and alternates them in rounds (each round
in the other order). nginx on 127.0.0.1 serves the object bytes and passes
the bucket's listing and lookups to the fake storage server (2,033 objects
listed); one object is passed to a service that takes requests and never
answers. For each side:

  readers N  N parallel dd (1 MiB reads) of the 256 MiB object, for N in
             1 8 32 128 300: MiB/s over the whole run, the daemon's RSS and
             threads at their peak (sampled every 20 ms) and 10 s after the
             readers ended;
  small      1 and 8 parallel dd of 4 KiB reads (8 MiB each) and of
             128 KiB reads (64 MiB each), each reader from its own part of
             the object: MiB/s and the CPU time (user and system) of the
             readers and the daemon per MiB;
  listing    `ls -f` of the 2,033-entry folder 0.5 s into 128 readers: its
             time;
  silent     300 `cat` of the object that is never answered, SIGKILLed at
             once 2 s after their start: the time until the last one is
             gone (capped at 70 s).

Prints the median of the rounds per side, the ratio of medians (this build
over the other) and the load. --load runs a busy loop per usable processor
all along, at the readers' priority (a taskset puts it on their cores);
--only=small runs the small reads alone.
  bench/fuse_serving.py <build-dir> [<other-program>] [--rounds=N] [--load] [--only=small]
Needs nginx (apt-get install -y nginx), /dev/fuse and fusermount3.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import resource
import tempfile
import threading
import time

MIB = 1 << 20
SIZE = 256 * MIB
LEVELS = [1, 8, 32, 128, 300]
# Small reads: the size of each read, and the bytes each reader reads.
SMALL = [(4096, 8 * MIB), (128 * 1024, 64 * MIB)]
LISTED = 2033


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Silent:
    """Takes connections and requests, never answers; drop() closes them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def drop(self):
        with self.lock:
            for c in self.conns:
                c.close()
            self.conns = []


def process_cpu(pid):
    # utime and stime, the 14th and 15th fields after the command's ")".
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def proc_status(pid):
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


class Side:
    def __init__(self, name, program, work):
        self.name = name
        self.mnt = os.path.join(work, name)
        os.makedirs(self.mnt)
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        self.out = open(os.path.join(work, name + ".out"), "wb")
        self.daemon = subprocess.Popen([program, "qorb", "mount-daemon", "--", "b1", self.mnt, "fuse"],
                                       env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while f" {self.mnt} " not in open("/proc/self/mountinfo").read():
            if time.time() > deadline or self.daemon.poll() is not None:
                sys.exit(f"fuse_serving.py: {name} did not mount")
            time.sleep(0.05)

    def end(self):
        subprocess.run(["fusermount3", "-uz", self.mnt], stderr=subprocess.DEVNULL)
        self.daemon.kill()
        self.daemon.wait()


def readers(side, n):
    """Returns MiB/s, peak RSS and threads, and those 10 s after."""
    per = max(8, (SIZE // MIB) // n)  # MiB each
    blocks = SIZE // MIB
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            rss, th = proc_status(side.daemon.pid)
            peak[0], peak[1] = max(peak[0], rss), max(peak[1], th)
            time.sleep(0.02)

    t = threading.Thread(target=sample)
    t.start()
    start = time.perf_counter()
    ps = [subprocess.Popen(["dd", f"if={side.mnt}/k1", "of=/dev/null", "bs=1M",
                            f"skip={(i * per) % (blocks - per + 1)}", f"count={per}", "status=none"])
          for i in range(n)]
    failed = sum(1 for p in ps if p.wait() != 0)
    elapsed = time.perf_counter() - start
    done.set()
    t.join()
    if failed:
        print(f"  {side.name}: {failed} of {n} readers failed", file=sys.stderr)
    time.sleep(10)
    after = proc_status(side.daemon.pid)
    return n * per / elapsed, peak[0], peak[1], after[0], after[1]


def small(side, block, n, each):
    """n parallel dd of `each` bytes in `block` reads: MiB/s and the CPU
    time per MiB of the readers and the daemon, in ms."""
    count = each // block
    blocks = SIZE // block
    cpu = children_cpu() + process_cpu(side.daemon.pid)
    start = time.perf_counter()
    ps = [subprocess.Popen(["dd", f"if={side.mnt}/k1", "of=/dev/null", f"bs={block}",
                            f"skip={(i * blocks // n) % (blocks - count + 1)}", f"count={count}",
                            "status=none"])
          for i in range(n)]
    failed = sum(1 for p in ps if p.wait() != 0)
    elapsed = time.perf_counter() - start
    cpu = children_cpu() + process_cpu(side.daemon.pid) - cpu
    if failed:
        print(f"  {side.name}: {failed} of {n} small readers failed", file=sys.stderr)
    mib = n * each / MIB
    return mib / elapsed, 1000 * cpu / mib


def listing(side):
    per = 32
    blocks = SIZE // MIB
    ps = [subprocess.Popen(["dd", f"if={side.mnt}/k1", "of=/dev/null", "bs=1M",
                            f"skip={(i * per) % (blocks - per + 1)}", f"count={per}", "status=none"])
          for i in range(128)]
    time.sleep(0.5)
    start = time.perf_counter()
    ls = subprocess.run(["ls", "-f", side.mnt], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    names = len(ls.stdout.split())
    if ls.returncode != 0 or names < LISTED:
        print(f"  {side.name}: listing failed ({ls.returncode}, {names} names)", file=sys.stderr)
    for p in ps:
        p.wait()
    return elapsed


def silent(side, service):
    ps = [subprocess.Popen(["cat", f"{side.mnt}/held.bin"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) for _ in range(300)]
    time.sleep(2)
    start = time.perf_counter()
    for p in ps:
        p.send_signal(signal.SIGKILL)
    cap = start + 70
    for p in ps:
        try:
            p.wait(timeout=max(0.0, cap - time.perf_counter()))
        except subprocess.TimeoutExpired:
            break
    elapsed = time.perf_counter() - start
    left = sum(1 for p in ps if p.poll() is None)
    # Lets go of what the daemon still holds, so the next run starts clean.
    service.drop()
    for p in ps:
        p.wait()
    time.sleep(1)
    return elapsed, left


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    rounds = 3
    only = None
    load = False
    for a in argv[1:]:
        if a.startswith("--rounds="):
            rounds = int(a.split("=", 1)[1])
        elif a == "--only=small":
            only = "small"
        elif a == "--load":
            load = True
        elif a.startswith("--"):
            sys.exit(f"fuse_serving.py: unknown option {a}")
    if not args:
        sys.exit(__doc__)
    build = args[0]
    other = args[1] if len(args) > 1 else None
    if shutil.which("nginx") is None:
        sys.exit("fuse_serving.py: needs nginx (apt-get install -y nginx)")
    here = os.path.dirname(os.path.abspath(__file__))
    program = os.path.join(build, "src", "ruridez-evu")
    fake_server = os.path.join(build, "tests", "fake-storage-server")

    work = tempfile.mkdtemp()
    procs = []
    sides = []
    try:
        os.makedirs(os.path.join(work, "www", "b1"))
        os.makedirs(os.path.join(work, "home", ".config", "ruridez-evu"))
        os.makedirs(os.path.join(work, "nginx"))
        subprocess.run([sys.executable, os.path.join(here, "pread_driver.py"), "make",
                        os.path.join(work, "www", "b1", "k1"), str(SIZE)], check=True)
        objects = ["--object", f"/b1/k1={SIZE}", "--object", "/b1/held.bin=5"]
        for i in range(LISTED - 2):
            objects += ["--object", f"/b1/f{i:05d}=1"]
        fake = subprocess.Popen([fake_server, *objects, "--bucket", "b1=1700000000"], stdout=subprocess.PIPE)
        procs.append(fake)
        fake_port = int(fake.stdout.readline())
        service = Silent()
        port = free_port()
        conf = os.path.join(work, "nginx", "nginx.conf")
        n = os.path.join(work, "nginx")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
user root;
pid {n}/nginx.pid;
error_log {n}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {n};
  proxy_temp_path {n};
  fastcgi_temp_path {n};
  uwsgi_temp_path {n};
  scgi_temp_path {n};
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {work}/www;
    location /b1/objects {{ proxy_pass http://127.0.0.1:{fake_port}; proxy_http_version 1.1; }}
    location = /b1/held.bin {{ proxy_pass http://127.0.0.1:{service.port}; proxy_read_timeout 600s; }}
  }}
}}
""")
        procs.append(subprocess.Popen(["nginx", "-c", conf, "-p", n]))
        base = f"http://127.0.0.1:{port}"
        while subprocess.run(["curl", "-sf", "-o", "/dev/null", "-r", "0-0", f"{base}/b1/k1"]).returncode:
            time.sleep(0.05)
        with open(os.path.join(work, "home", ".config", "ruridez-evu", "config.yaml"), "w") as f:
            f.write(f"qorb:\n  api_endpoint: {base}\ntoken: bench-token\n")

        if load:
            for _ in range(len(os.sched_getaffinity(0))):
                procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        sides.append(Side("new", program, work))
        if other:
            sides.append(Side("old", other, work))
        results = {s.name: {} for s in sides}

        def record(side, key, value):
            results[side.name].setdefault(key, []).append(value)

        for r in range(rounds):
            order = sides if r % 2 == 0 else list(reversed(sides))
            for block, each in SMALL:
                for n in (1, 8):
                    for side in order:
                        rate, cpu = small(side, block, n, each)
                        record(side, f"small {block // 1024:3d} KiB x {n} MiB/s", rate)
                        record(side, f"small {block // 1024:3d} KiB x {n} cpu ms/MiB", cpu)
            if only == "small":
                print(f"round {r + 1} of {rounds} done; load {os.getloadavg()[0]:.1f}", file=sys.stderr)
                continue
            for level in LEVELS:
                for side in order:
                    rate, rss, th, rss_after, th_after = readers(side, level)
                    record(side, f"readers {level:3d} MiB/s", rate)
                    record(side, f"readers {level:3d} peak RSS MB", rss)
                    record(side, f"readers {level:3d} peak threads", th)
                    record(side, f"readers {level:3d} RSS MB 10 s after", rss_after)
                    record(side, f"readers {level:3d} threads 10 s after", th_after)
            for side in order:
                record(side, "listing under 128 readers s", listing(side))
            for side in order:
                elapsed, left = silent(side, service)
                record(side, "300 silent callers killed: s to all gone", elapsed)
                record(side, "300 silent callers killed: left at 70 s", left)
            print(f"round {r + 1} of {rounds} done; load {os.getloadavg()[0]:.1f}", file=sys.stderr)

        keys = list(results["new"].keys())
        header = f"{'':48s} {'new':>10s}" + (f" {'old':>10s} {'new/old':>8s}" if other else "")
        print(header)
        for key in keys:
            new = statistics.median(results["new"][key])
            line = f"{key:48s} {new:10.2f}"
            if other:
                old = statistics.median(results["old"][key])
                ratio = f"{new / old:8.2f}" if old else f"{'-':>8s}"
                line += f" {old:10.2f} {ratio}"
            print(line)
        print(f"rounds: {rounds}; load: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
              f"cpus: {len(os.sched_getaffinity(0))}" + ("; a busy loop on each" if load else ""))
    finally:
        for s in sides:
            s.end()
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
