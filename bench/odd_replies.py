#!/usr/bin/env python3
"""What builds make of odd replies, side by side: one table, this build beside others.

  bench/odd_replies.py <program> [--before NAME=PROGRAM]... [--only TEXT]...

A storage origin of this script's own (plain HTTP/1.1 on 127.0.0.1) answers
bucket b1 (its listing and lookups: one object, k, of 64 KiB) and answers
each request of the case's target with the case's reply, raw bytes as
written, on a connection kept open:
  - `get`: GET /admin/buckets/b1, `qorb bucket get b1`;
  - `put`: PUT /b1/up, `qorb object create f -b b1 -k up`;
  - `read@0`, `read@1000`: a read of 4 KiB at offset 0 and 1000 of file k
    through the FUSE mount (`qorb mount b1 DIR`; the object GET /b1/k).
Redirects lead to /moved/..., answered as a well-behaved server would (the
bucket, 200 to the upload, the object's bytes with their range).
Per case and call, each side's outcome: the exit status and the last line
(one-shot calls) or the bytes read (as "<n> bytes @<offset in k>", or
"EIO"), the seconds taken, the requests the case's target received, and
any request after a redirect that carried the Location's own userinfo
(Basic credentials the server wrote).
A cell where the sides differ is marked. Needs /dev/fuse and fusermount3;
runs as root (the mounts).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from lib.sides import sides_of  # noqa: E402
from lib.wire import read_request_head  # noqa: E402
from lib.servers import ThreadedServer  # noqa: E402


SIZE = 64 << 10
OBJECT = bytes((i * 7 + i // 4096) & 0xFF for i in range(SIZE))

PAGE_3K = b"p" * 3072


def reply(head, body=b"", eol=b"\r\n"):
    """A reply whose head lines (a list) end in `eol`, with `body` by its length."""
    lines = list(head) + [b"Content-Length: %d" % len(body)]
    return eol.join(lines) + eol + eol + body


def endless_chunked(head):
    """A head whose chunked body never ends (sent until the client goes)."""
    return Endless(b"".join(h + b"\r\n" for h in head) + b"Transfer-Encoding: chunked\r\n\r\n")


class Endless(bytes):
    pass


class Slow(bytes):
    """A reply whose body goes 1 KiB every 100 ms after its head (the head is the first `head` bytes)."""

    def __new__(cls, data, head):
        out = super().__new__(cls, data)
        out.head = head
        return out


def slow_page(head, size):
    data = reply(head, b"s" * size)
    return Slow(data, len(data) - size)


# name -> function(target, range) -> the reply's bytes
CASES = {
    "307 no Location": lambda t, r: reply([b"HTTP/1.1 307 T"], b"moved"),
    "307 empty Location": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: "], b"moved"),
    "307 unparsable Location": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: http://a b/"], b"moved"),
    "307 blank Location": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: \t  "], b"moved"),
    "307 to ftp:": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: ftp://127.0.0.1:@PORT@/moved" + t], b"moved"),
    "307 userinfo in Location": lambda t, r: reply(
        [b"HTTP/1.1 307 T", b"Location: http://u:p@127.0.0.1:@PORT@/moved" + t], b"moved"),
    "307 Location + 3 KiB page": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: /moved" + t], PAGE_3K),
    "307 Location + 1 MiB page": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: /moved" + t], b"p" * (1 << 20)),
    "307 slow 16 KiB page": lambda t, r: slow_page([b"HTTP/1.1 307 T", b"Location: /moved" + t], 16 << 10),
    "307 endless page": lambda t, r: endless_chunked([b"HTTP/1.1 307 T", b"Location: /moved" + t]),
    "lower-case 307": lambda t, r: reply([b"http/1.1 307 T", b"Location: /moved" + t]),
    "lower-case 200": lambda t, r: ok(t, r, status=b"http/1.1 200 OK", whole=True),
    "lower-case 206": lambda t, r: ok(t, r, status=b"http/1.1 206 Partial Content"),
    "lower-case 404": lambda t, r: reply([b"http/1.1 404 Not Found"], b"nope"),
    "101 then the reply": lambda t, r: b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + ok(t, r),
    "101 then 404": lambda t, r: b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + reply([b"HTTP/1.1 404 N"], b"nope"),
    "103 then the reply": lambda t, r: b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + ok(t, r),
    "field http/x: 1": lambda t, r: ok(t, r).replace(b"\r\n", b"\r\nhttp/x: 1\r\n", 1),
    "307 elsewhere, field HTTP/2-Foo": lambda t, r: reply(
        [b"HTTP/1.1 307 T", b"Location: http://localhost:@PORT@/moved" + t, b"HTTP/2-Foo: x"], b"moved"),
    "HTTP/1.2 status": lambda t, r: ok(t, r).replace(b"HTTP/1.1", b"HTTP/1.2", 1),
    "NUL in a field": lambda t, r: ok(t, r).replace(b"\r\n", b"\r\nX-A: \0\r\n", 1),
    "field without colon": lambda t, r: ok(t, r).replace(b"\r\n", b"\r\nno colon\r\n", 1),
    "tab after 307": lambda t, r: reply([b"HTTP/1.1 307\tT", b"Location: /moved" + t], b"moved"),
    "bare LF 307": lambda t, r: reply([b"HTTP/1.1 307 T", b"Location: /moved" + t], b"moved", eol=b"\n"),
    "bare LF 206": lambda t, r: ok(t, r, eol=b"\n"),
    "head ends at CR line": lambda t, r: ok(t, r, end=b"\rjunk\n"),
}


def ok(target, rng, status=None, eol=b"\r\n", end=None, whole=False):
    """The well-behaved answer to `target` (with its Range, if any)."""
    if target.endswith(b"/admin/buckets/b1"):
        body = b'{"name":"b1"}'
        return reply([status or b"HTTP/1.1 200 OK", b"Content-Type: application/json"], body, eol)
    if target.endswith(b"/b1/up"):
        return reply([status or b"HTTP/1.1 200 OK"], b"", eol)
    if rng is None or whole:
        head = [status or b"HTTP/1.1 200 OK"]
        body = OBJECT
    else:
        first, last = rng
        last = min(last, SIZE - 1)
        if first >= SIZE:
            return reply([b"HTTP/1.1 416 Range Not Satisfiable"], b"")
        head = [status or b"HTTP/1.1 206 Partial Content", b"Content-Range: bytes %d-%d/%d" % (first, last, SIZE)]
        body = OBJECT[first:last + 1]
    if end is None:
        return reply(head, body, eol)
    return eol.join(head + [b"Content-Length: %d" % len(body)]) + eol + end + body


class Origin(ThreadedServer):
    def __init__(self, case, target):
        self.case, self.target = case, target
        self.count = 0
        self.basic = 0  # requests after a redirect that carried the Location's userinfo
        super().__init__()

    def serve(self, c):
        data = b""
        try:
            while (request := read_request_head(c, data)) is not None:
                method, target, fields, data = request
                length = int(fields.get("content-length", "0"))
                while len(data) < length:
                    more = c.recv(65536)
                    if not more:
                        return
                    data += more
                data = data[length:]
                rng = None
                if fields.get("range", "").startswith("bytes="):
                    first, _, last = fields["range"][6:].partition("-")
                    rng = (int(first), int(last))
                if target.startswith("/moved") and fields.get("authorization", "").lower().startswith("basic"):
                    self.basic += 1
                out = self.answer(method.encode(), target.encode(), rng)
                if isinstance(out, Slow):
                    c.sendall(out[:out.head])
                    for at in range(out.head, len(out), 1024):
                        time.sleep(0.1)
                        c.sendall(out[at:at + 1024])
                    continue
                c.sendall(out)
                while isinstance(out, Endless):
                    c.sendall(b"1000\r\n" + b"m" * 0x1000 + b"\r\n")
        except OSError:
            return
        finally:
            c.close()

    def answer(self, method, target, rng):
        # The listing with its query too (a mount first asks for one object).
        if target.split(b"?")[0] == b"/b1/objects":
            body = b'{"objects":[{"key":"k","size":"%d","lastModified":"1700000000"}]}' % SIZE
            return reply([b"HTTP/1.1 200 OK", b"Content-Type: application/json"], body)
        if target == b"/b1/objects/k/info":
            body = b'{"key":"k","size":"%d","lastModified":"1700000000"}' % SIZE
            return reply([b"HTTP/1.1 200 OK", b"Content-Type: application/json"], body)
        if target.startswith(b"/moved"):
            return ok(target[len(b"/moved"):], rng)
        if target != self.target:
            return reply([b"HTTP/1.1 404 Not Found"], b"")
        self.count += 1
        out = CASES[self.case](target, rng)
        return out if isinstance(out, (Endless, Slow)) else out.replace(b"@PORT@", b"%d" % self.port)


def one_shot(program, port, home, args, cwd):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "QORB_API_ENDPOINT": f"http://127.0.0.1:{port}",
           "QORB_TOKEN": "t", "TZ": "UTC"}
    start = time.monotonic()
    try:
        r = subprocess.run([program, "qorb", *args, "--timeout", "20s"], env=env, cwd=cwd,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "no end in 60 s", time.monotonic() - start
    took = time.monotonic() - start
    # A success's result, a failure's last words; the origin's port, which
    # differs from side to side, left out.
    text = (r.stdout if r.returncode == 0 else r.stderr).decode(errors="replace").strip().splitlines()
    last = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text[-1]) if text else ""
    return f"{r.returncode}: {last[:100]}", took


def mount_read(program, port, home, offset):
    """A read through a mount of its own (so that no kept connection carries over)."""
    os.makedirs(os.path.join(home, ".config/ruridez-evu"), exist_ok=True)
    with open(os.path.join(home, ".config/ruridez-evu/config.yaml"), "w") as f:
        f.write(f"qorb:\n  api_endpoint: http://127.0.0.1:{port}\ntoken: t\n")
    mnt = tempfile.mkdtemp(prefix="odd-mnt-")
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "TZ": "UTC"}
    subprocess.run([program, "qorb", "mount", "b1", mnt], env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=30)
    try:
        for _ in range(200):
            if os.path.ismount(mnt):
                break
            time.sleep(0.05)
        else:
            return "no mount", 0.0
        start = time.monotonic()
        try:
            fd = os.open(os.path.join(mnt, "k"), os.O_RDONLY)
            try:
                got = os.pread(fd, 4096, offset)
            finally:
                os.close(fd)
        except OSError as e:
            return f"{e.strerror}", time.monotonic() - start
        took = time.monotonic() - start
        where = OBJECT.find(got) if got else -1
        return f"{len(got)} bytes" + (f" @{where}" if where >= 0 else " (not k's)" if got else ""), took
    finally:
        subprocess.run([program, "qorb", "unmount", mnt], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
        subprocess.run(["fusermount3", "-uz", mnt], capture_output=True)
        os.rmdir(mnt)


CALLS = {
    "get": (b"/admin/buckets/b1", lambda p, port, home, cwd: one_shot(p, port, home, ["bucket", "get", "b1"], cwd)),
    "put": (b"/b1/up", lambda p, port, home, cwd: one_shot(p, port, home, ["object", "create", "f", "-b", "b1",
                                                                           "-k", "up"], cwd)),
    "read@0": (b"/b1/k", lambda p, port, home, cwd: mount_read(p, port, home, 0)),
    "read@1000": (b"/b1/k", lambda p, port, home, cwd: mount_read(p, port, home, 1000)),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--only", action="append", default=[])
    args = ap.parse_args()
    sides = sides_of(args.program, args.before)
    work = tempfile.mkdtemp(prefix="odd-replies-")
    with open(os.path.join(work, "f"), "w") as f:
        f.write("data")
    differ = 0
    for case in CASES:
        for call, (target, run) in CALLS.items():
            if any(t not in f"{case} {call}" for t in args.only):
                continue
            cells = []
            for name, program in sides.items():
                origin = Origin(case, target)
                home = tempfile.mkdtemp(dir=work)
                outcome, took = run(program, origin.port, home, work)
                cells.append((name, outcome, took, origin.count, origin.basic))
            mark = "" if len({c[1] for c in cells}) == 1 else "  <- differ"
            differ += bool(mark)
            print(f"{case} | {call}{mark}")
            for name, outcome, took, count, basic in cells:
                print(f"    {name:10} {outcome:60} {took:6.2f} s  asked {count}" +
                      (f"  USERINFO SENT {basic}" if basic else ""))
            sys.stdout.flush()
    print(f"{differ} cells differ")
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
