#!/usr/bin/env python3
"""How builds fare against the behaviours of well-behaved servers: one table, this build beside others.

  bench/peer_matrix.py <program> [--before NAME=PROGRAM]... [--all] [--jobs N]
                       [--delay-ms D] [--only TEXT]...

<program> is this build's release program (build/src/ruridez-evu); each
--before program (another build's, say the commit before's) is a further
side. Every cell of the matrix is a front, a server behaviour, an HTTP
method and a way of calling:

fronts (each through a relay adding D ms each way, bench/latency_relay.py,
which counts the connections it accepted):
  h1       HTTP/1.1, plain;
  h1tls    HTTP/1.1 over TLS;
  h2node   HTTP/2 over TLS: the TLS storage peer (Node) with the behaviour
           (bench/h2_behaviour_front.js);
  h2nginx  HTTP/2 over TLS: nginx (master and one worker).
  Behind each is a storage API of this script's own (the origin) that
  answers every request of the bucket commands and records each one it
  received (method, target and body: names are unique per call, so a
  request received twice is seen). The h1 fronts are the origin itself.
  TLS uses a certificate authority made here, bound over the system trust
  store in a mount namespace of the benchmark's own (it starts itself anew
  under `unshare -m`; root).
behaviours (a cell only where it applies to the front):
  none                  keep-alive, nothing else;
  idle:S                a connection idle for S seconds (0.3, 1, 2, 5) is
                        closed (HTTP/2: GOAWAY, then the close; nginx:
                        keepalive_timeout); each call of the method comes
                        after a GET, S + 5 ms, S - 5, S - 15 or S - 25 ms
                        (in turn) after its reply, so that some requests
                        cross the close on the relay's 2 x D ms;
  close-every           the connection is closed after every reply
                        (HTTP/1.1 `Connection: close`; HTTP/2 GOAWAY and
                        the close; nginx: keepalive_requests 1);
  close-post            the same after the reply to each POST only;
  goaway-reply          HTTP/2: GOAWAY after each reply, the connection
                        left open for the client to close;
  goaway-new            HTTP/2, a reloading server: every 2nd new
                        connection is left at once with GOAWAY, last
                        stream 0, and every other is closed after its
                        reply, so each request meets a new connection;
  reset-taken           every 2nd connection is reset as it is accepted
                        (SO_LINGER 0, before any byte; over TLS before the
                        handshake), every other closed after its reply;
  ping                  HTTP/2: a PING or a SETTINGS frame every 0.3 s on
                        each idle connection; calls 0.5 s apart;
  reload                nginx: `nginx -s reload` (SIGHUP to its master)
                        every 0.4 s all through the cell;
  redirect:C            C = 301, 302, 303, 307, 308: the origin answers
                        each request with C to another target, then answers
                        that one;
  redirect-other:C      two origins, C = 301, 307: A (127.0.0.1) answers
                        every request of every 3rd round (the 2nd, 5th, ...)
                        with C to the same target on B (127.0.0.2, another
                        port), which answers it; each origin with its own
                        front and relay, counted apart;
  close-every+other     the same with 307, both origins closing after every
                        reply (close-every);
  close-post+other      the same, both closing after each POST's reply;
  renew                 a stored login whose token has expired, and an
                        identity provider (HTTP/1.1, over TLS where storage
                        is; 127.0.0.3 through its own relay) whose refresh
                        grants give tokens that expire in 30 s: a session
                        renews a token that expires within a minute before
                        each tool call, and a process renews as it starts,
                        so every call is preceded by a renewal (checked:
                        the renewals each side made are shown under the
                        row).
methods and calls: GET (qorb bucket get), POST (bucket create), PATCH
  (bucket update), PUT (bucket policy set), DELETE (bucket delete), and in
  the cells of two origins also `turns` (the five in turn, call by call),
  each as tool calls of one `<program> mcp` per side and cell (mcp: every
  call of the method is followed by two GET calls, bucket get, as a session
  goes on), as one-shot commands, a process per call (anew: only where
  the behaviour acts on a new connection or on the request itself), and,
  GET alone, as reads of a FUSE mount of the bucket (mount: one `<program>
  qorb mount-daemon -- b1 DIR fuse` per side and cell, the daemon that
  `qorb mount` starts, with a HOME whose settings file names the front as
  the storage endpoint, and a token; every behaviour but close-post,
  close-post+other, goaway-reply and renew, which act on no object GET).
  A mount's origins serve bucket b1 of one object, k1 (16 MiB): its listing
  (GET /b1/objects), its lookup (GET /b1/objects/k1/info) and its bytes
  (GET /b1/k1, a Range as 206 with its Content-Range); redirect:C and A's
  rounds away send only the object's GETs elsewhere. A step is three
  preads from one open of the file (kept for the cell), of 4, 64, 256 and
  1024 KiB in turn, into a page-aligned buffer, each read's bytes checked;
  no two reads of a side have offsets alike modulo a page (the kernel cuts
  a read at whole pages), so every Range asked for is unique, and a Range
  an origin received twice is a resend. In idle cells a read comes before
  the gap, as a GET does in mcp steps. The mount reads HTTP/1.1 on the
  connections it keeps itself on h1, h1tls and h2nginx (nginx speaks
  HTTP/1.1 too); h2node speaks HTTP/2 alone, which leaves its reads to
  the client the other commands use.

Each side of a cell has its own origin, front and relay, so a server that
counts its connections counts one side's. The sides take turns call by
call (mcp: a step of the method's call and the GETs after it; mount: a
step of reads): in each round each side makes one step, the first side
changing each round (idle cells: never, so that a side's steps never
follow each other), so that a change of the machine's load falls on every
side alike. Rounds: 12 (--all 16) of mcp and mount steps, 4 (8) in idle
cells, 8 (12) in ping cells; 12 one-shot calls.

Per cell and side: calls failed (tool error or non-zero status; the GETs
of mcp steps included; mount: reads, an error such as EIO, a short read or
wrong bytes), requests an origin received more than once (mount: object
GETs of the same target and Range), connections opened (the relays'), the
connections the mcp process or the mount daemon holds established after
its last step (from /proc/<pid>/net/tcp; "-" for one-shot calls), both per
origin where a cell has two (A+B, A+IdP), the median ms of the method's
calls (mount: of the step's reads) and of the GET right after each (mcp);
under the table, each side's first failure (mount: with the daemon's last
words). A cell is marked WORSE where this build has more failures, more
requests received twice, more connections held to any one origin, more
than 10 % (and at least 2) more opened connections (all origins together),
or a median more than 10 % and 2 ms slower than another side and slower in
80 % of the rounds (mount: of the reads, each beside the other side's read
of the same range), in the cell's run and in a second run that such a cell
gets ("again": on a busy machine noise passes one test now and then, and
the matrix has hundreds of cells); "better" the other way round.
Connections opened and medians are compared only between sides with as
many failures (a call that failed at once costs no time and no
connection). In reload cells the storm falls differently on each side: the
connections opened are not compared there, and failures or held
connections count only when more than half again as many and at least 2
more. Ends with the count of such cells, the time taken and `uptime`; the
exit status is 0 either way, non-zero only if the benchmark itself failed
(a server that did not start, a call or read with no reply within 60 s, an
mcp process or mount daemon that ended, a mount that did not appear within
20 s: its status and last words are shown).

The default is a quick subset: every behaviour at least once as mcp calls
of one or two methods, the one-shot calls where a new connection matters,
six mount cells; --all is the whole matrix. Cells run --jobs at a time,
each in a process of its own (default: 4 per CPU this process may use, at
most 16: a cell mostly waits). Times on a busy 8-core machine (load 20 to
40 from other work): quick, pinned to 2 cores (`taskset -c 0,1`), 1.2 to
2.5 minutes (34 cells before the cells of two origins, 44 with them; 50
with the mount cells: 0.7 minutes pinned to 4 cores, `taskset -c 4-7`, at
load 6); --all on the 8 cores 16 minutes (435 cells before them; 645 with
them; 707 with the mount cells, whose 62 alone, `--all --only mount`, take
2.2 minutes pinned to 4 cores at load 6). --only keeps the cells whose
name (`front behaviour method mode`) contains each given text. Needs node,
nginx (`apt-get install nginx-light`), openssl and unshare
(scripts/install-deps has the rest); mount cells need root, /dev/fuse,
fusermount3 and setpriv (util-linux).
"""
import argparse
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from lib.peers import METHODS, OBJECT_BYTES, OBJECT_SEED, Side, TURNS, certify_hosts  # noqa: E402
from lib.sides import THIS, sides_of  # noqa: E402
from lib.tls import own_mount_namespace, trust_own_authority  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
FRONTS = ["h1", "h1tls", "h2node", "h2nginx"]
IDLE = ["idle:0.3", "idle:1", "idle:2", "idle:5"]
REDIRECTS = [f"redirect:{c}" for c in (301, 302, 303, 307, 308)]
# Two origins: A redirects every call of a third of the rounds to B (another address and port, its own
# front and relay); or a session renews its token at an identity provider before each call.
OTHER = [f"redirect-other:{c}" for c in (301, 307)]
BEHAVIOURS = {
    "h1": ["none", *IDLE, "close-every", "close-post", "reset-taken", *REDIRECTS, *OTHER, "close-every+other",
           "close-post+other", "renew"],
    "h1tls": ["none", *IDLE, "close-every", "close-post", "reset-taken", *REDIRECTS, *OTHER, "close-every+other",
              "close-post+other", "renew"],
    "h2node": ["none", *IDLE, "close-every", "close-post", "goaway-reply", "goaway-new", "reset-taken", "ping",
               *REDIRECTS, *OTHER, "close-every+other", "close-post+other", "renew"],
    "h2nginx": ["none", *IDLE, "close-every", "reload", *REDIRECTS, *OTHER, "close-every+other", "renew"],
}
# What a process making one request meets: behaviours that act on a new connection or on the request.
ANEW = {"none", "close-every", "goaway-new", "reset-taken", "reload", *REDIRECTS, *OTHER, "close-every+other",
        "renew"}
# What a mount's reads meet: its object GETs (with a Range each) on the connections the mount daemon keeps.
MOUNT = {"none", *IDLE, "close-every", "reset-taken", "goaway-new", "ping", "reload", *REDIRECTS, *OTHER,
         "close-every+other"}
SESSIONS = {*OTHER, "close-every+other", "close-post+other", "renew"}  # cells that also have TURNS
PING_GAP_S = 0.5
IDLE_OFFSETS_S = [0.005, -0.005, -0.015, -0.025]
SLOWER_ROUNDS = 0.8  # the share of rounds a side must be slower in
COUNTS = (("failures", "fail"), ("twice", "twice"), ("held", "held"), ("opened", "opened"))
TIMES = (("ms", "ms"), ("get_ms", "GET ms"))
KEY_OF = {word: key for key, word in COUNTS + TIMES}


def quick_cells():
    """Every behaviour at least once in mcp calls, and the one-shot calls where a new connection matters."""
    cells = []
    add = lambda front, behaviour, methods, mode="mcp": cells.extend(
        (front, behaviour, m, mode) for m in methods)
    for front in ["h1", "h1tls", "h2node"]:
        add(front, "none", ["POST"])
        add(front, "close-post", ["POST"])
        add(front, "reset-taken", ["POST"])
    add("h2nginx", "none", ["GET"])
    add("h1", "idle:0.3", ["POST"])
    add("h1tls", "idle:1", ["PATCH"])
    add("h2node", "idle:2", ["POST"])
    add("h2nginx", "idle:5", ["PUT"])
    add("h1tls", "close-every", ["DELETE"])
    add("h2node", "close-every", ["GET"])
    add("h2nginx", "close-every", ["POST"])
    add("h2node", "goaway-reply", ["POST"])
    add("h2node", "goaway-new", ["GET", "POST"])
    add("h2node", "ping", ["GET"])
    add("h2nginx", "reload", ["GET", "POST"])
    for i, r in enumerate(REDIRECTS):
        add(["h1", "h2node"][i % 2], r, ["POST", "PATCH"] if r in ("redirect:303", "redirect:307") else ["POST"])
    add("h1", "redirect-other:307", ["POST", TURNS])
    add("h1tls", "redirect-other:301", [TURNS])
    add("h2node", "redirect-other:307", ["DELETE", TURNS])
    add("h2nginx", "redirect-other:301", ["PATCH"])
    add("h1", "close-post+other", [TURNS])
    add("h2node", "close-every+other", [TURNS])
    add("h1tls", "renew", ["GET"])
    add("h2node", "renew", [TURNS])
    add("h2node", "goaway-new", ["POST", "PUT"], "anew")
    add("h1tls", "reset-taken", ["POST"], "anew")
    add("h2nginx", "reload", ["POST"], "anew")
    # Mount reads: the direct GET's own connections (h1, h1tls, h2nginx's HTTP/1.1), the reads an HTTP/2-only
    # server leaves to the shared client (h2node), and a redirect followed to another origin.
    add("h1", "none", ["GET"], "mount")
    add("h1tls", "idle:1", ["GET"], "mount")
    add("h1", "reset-taken", ["GET"], "mount")
    add("h2node", "goaway-new", ["GET"], "mount")
    add("h2nginx", "reload", ["GET"], "mount")
    add("h1tls", "close-every+other", ["GET"], "mount")
    return cells


def all_cells():
    cells = []
    for front in FRONTS:
        for behaviour in BEHAVIOURS[front]:
            for mode in ("mcp", "anew"):
                if mode == "anew" and behaviour not in ANEW:
                    continue
                methods = METHODS + ([TURNS] if behaviour in SESSIONS else [])
                cells.extend((front, behaviour, m, mode) for m in methods)
            if behaviour in MOUNT:
                cells.append((front, behaviour, "GET", "mount"))  # a read is a GET
    return cells


# ---- the origin: the storage API, recording every request ----


# ---- fronts ----


# ---- the calls ----


def plan_of(cell, whole):
    """(rounds, gap before the method's call in round i, whether a GET (mount: a read) comes before the
    gap)."""
    _, behaviour, _, mode = cell
    if mode == "anew":
        return 12, lambda i: 0, False
    if behaviour.startswith("idle:"):
        # The gap counts from a reply on the side's own connection, not from its last round: the other side's
        # round came between.
        idle = float(behaviour.split(":")[1])
        return 8 if whole else 4, lambda i: idle + IDLE_OFFSETS_S[i % len(IDLE_OFFSETS_S)], True
    if behaviour == "ping":
        return 12 if whole else 8, lambda i: PING_GAP_S, False
    return 16 if whole else 12, lambda i: 0, False


def run_cell(job):
    """One cell, in this process: every side's figures. In each round every side makes one step."""
    cell = tuple(job["cell"])
    programs = job["programs"]
    rounds, gap, primed = plan_of(cell, job["all"])
    # Mount cells: the object every side's origins serve, read as a memoryview so that a range costs no copy.
    data = memoryview(random.Random(OBJECT_SEED).randbytes(OBJECT_BYTES)) if cell[3] == "mount" else None
    sides = {}
    try:
        for i, (name, program) in enumerate(programs.items()):
            sides[name] = Side(chr(ord("a") + i), program, cell, job["work"], job["delay_ms"], data)
        names = list(sides)
        for r in range(rounds):
            # The first side changes each round, so that a change of the machine's load falls on every side
            # alike; not where a step is primed, where a side's steps must never follow each other (its
            # connection would still be open from the one before).
            shift = 0 if primed else r % len(names)
            for name in names[shift:] + names[:shift]:
                sides[name].round(r)
                sides[name].step(gap(r), primed)
                if r == rounds - 1:
                    sides[name].hold()
    finally:
        figures = {}
        for name, side in sides.items():
            figures[name] = side.finish()
    return figures


# ---- the table ----

def more(a, b, key, behaviour):
    """Whether the count a is worse than b."""
    if behaviour == "reload" and key != "twice":
        # The storm falls differently on each side and run: only a clear difference counts.
        return a > b + max(1, 0.5 * b)
    if key == "opened":
        return a > b + max(1, 0.1 * b)
    return a > b


def per_origin(value):
    """Connections per origin: a figure of a cell with one origin is A's."""
    return value if isinstance(value, dict) else {"A": value}


def flags(this, other, behaviour):
    """What of `this` side's figures of one run look worse than `other`'s. Connections held count per
    origin (more held to any one origin is worse); connections opened, all origins together."""
    what = []
    # A side whose calls failed where the other's went through did less: its connections and times say
    # nothing of the calls the other made.
    same_work = this["failures"] == other["failures"]
    for key, word in COUNTS:
        a, b = this[key], other[key]
        if a is None or b is None or (key == "opened" and (not same_work or behaviour == "reload")):
            continue  # the connections a storm makes a side open are the storm's doing
        a, b = per_origin(a), per_origin(b)
        if key == "held":
            bad = any(more(a.get(o, 0), b.get(o, 0), key, behaviour) for o in {**a, **b})
        else:
            bad = more(sum(a.values()), sum(b.values()), key, behaviour)
        if bad:
            what.append(word)
    if same_work:
        what += [word for key, word in TIMES if slower(this, other, key)]
    return what


def worse(this, other, behaviour):
    """What of `this` side's figures is worse than `other`'s: failures and requests received twice over
    both runs of the cell, the rest where both runs agree (a cell gets its second run, "again", when any
    of its figures looked worse in the first)."""
    if "again" not in this:
        return []
    first, again = flags(this, other, behaviour), flags(this["again"], other["again"], behaviour)
    what = []
    for key, word in COUNTS + TIMES:
        if key in ("failures", "twice"):
            if more(this[key] + this["again"][key], other[key] + other["again"][key], key, behaviour):
                what.append(word)
        elif word in first and word in again:
            what.append(word)
    return what


def slower(this, other, key):
    """Whether `this` side's median of `key` is slower than `other`'s beyond noise: by more than 10 % and
    2 ms, and in most rounds (each round's calls of the sides came one after the other, so a change of the
    machine's load falls on both)."""
    a, b = this[key], other[key]
    pairs = list(zip(this[key + "_rounds"], other[key + "_rounds"]))
    return (a is not None and b is not None and a > b * 1.1 and a - b > 2
            and sum(x > y for x, y in pairs) >= SLOWER_ROUNDS * len(pairs))


def cell_name(cell):
    return " ".join(cell)


def show_one(v):
    """A figure; connections per origin joined by "+" (A+B or A+IdP)."""
    if isinstance(v, dict):
        return "+".join(show_one(x) for x in v.values())
    return "-" if v is None else (f"{v:.1f}" if isinstance(v, float) else str(v))


def show(values):
    return "/".join(show_one(v) for v in values)


def header(names):
    order = "/".join(names)
    print(f"Each figure: {order}; connections opened and held in cells of two origins: A+B, or A+IdP (renew)")
    print(f"{'front':<8} {'behaviour':<18} {'method':<6} {'mode':<5} | {'calls':>9} {'fail':>7} {'twice':>5}"
          f" {'opened':>11} {'held':>9} {'ms':>11} {'GET ms':>11} | mark")


def row(cell, figures, names):
    f = [figures[n] for n in names]
    get = lambda key: show([x[key] for x in f])
    marks = []
    for other in names[1:]:
        bad = worse(figures[THIS], figures[other], cell[1])
        good = worse(figures[other], figures[THIS], cell[1])
        suffix = f" than {other}" if len(names) > 2 else ""
        for what, words in (("WORSE", bad), ("better", good)):
            if words:
                # Each figure as the second run had it.
                again = ", ".join(f"{w} {show([figures[n]['again'][KEY_OF[w]] for n in (THIS, other)])}"
                                  for w in words)
                marks.append(f"{what} ({', '.join(words)}; again {again}){suffix}")
    front, behaviour, method, mode = cell
    print(f"{front:<8} {behaviour:<18} {method:<6} {mode:<5} | {get('calls'):>9} {get('failures'):>7}"
          f" {get('twice'):>5} {get('opened'):>11} {get('held'):>9} {get('ms'):>11} {get('get_ms'):>11} |"
          f" {'; '.join(marks)}", flush=True)
    return bool([m for m in marks if m.startswith("WORSE")]), bool([m for m in marks if m.startswith("better")])


def renewals(name, f):
    refused = f" ({f['renewals_refused']} refused)" if f["renewals_refused"] else ""
    return f"{name} {f['renewals']} of {f['renewals_wanted']}{refused}"


def run_cell_process(job, timeout):
    """A cell in a process of its own (its servers' threads stay apart from other cells'): its figures or
    the error, and the seconds it took. A cell where any side's figures look worse than another's runs once
    more, its figures kept as each side's "again": on a busy machine noise passes any single test now and
    then, and the matrix has hundreds of cells."""
    started = time.monotonic()
    figures, error = cell_process(job, timeout)
    if figures and any(flags(figures[a], figures[b], job["cell"][1]) for a in figures for b in figures if a != b):
        again, error = cell_process(job, timeout)
        if again:
            for name, f in figures.items():
                f["again"] = again[name]
        else:
            figures = None
    return figures, error, time.monotonic() - started


def cell_process(job, timeout):
    try:
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--cell", json.dumps(job)],
                           capture_output=True, text=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        return None, f"took more than {timeout} s"
    if r.returncode != 0:
        lines = r.stderr.strip().splitlines()
        return None, lines[-1] if lines else f"status {r.returncode}"
    lines = r.stdout.strip().splitlines()
    if not lines:
        return None, "the cell gave no figures"
    return json.loads(lines[-1]), None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--cell":
        job = json.loads(sys.argv[2])
        try:
            print(json.dumps(run_cell(job)))
        except RuntimeError as e:
            sys.exit(f"{cell_name(job['cell'])}: {e}")
        return

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's release program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--all", action="store_true", help="the whole matrix (default: a quick subset)")
    # A cell mostly waits (on the relay's delay, a server's idle time): more cells than CPUs keep them busy.
    ap.add_argument("--jobs", type=int, default=min(16, 4 * len(os.sched_getaffinity(0))),
                    help="cells run at a time (default: 4 per CPU this process may use, at most 16)")
    ap.add_argument("--delay-ms", type=float, default=10.0, help="the relay's delay each way")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="only cells whose name contains TEXT (every one given)")
    args = ap.parse_args()

    programs = sides_of(args.program, args.before)
    if len(programs) < 2:
        sys.exit("peer_matrix.py: give another build with --before NAME=PROGRAM")
    for tool in ("node", "nginx", "openssl", "unshare"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in
                   os.environ.get("PATH", "/usr/bin").split(":") + ["/usr/sbin", "/sbin"]):
            sys.exit(f"peer_matrix.py: {tool} not found (nginx: apt-get install nginx-light)")
    if args.jobs < 1:
        sys.exit("--jobs wants 1 or more")
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    own_mount_namespace()

    cells = [c for c in (all_cells() if args.all else quick_cells())
             if all(t in cell_name(c) for t in args.only)]
    if not cells:
        sys.exit("peer_matrix.py: no cell matches --only")
    if any(c[3] == "mount" for c in cells) and not os.path.exists("/dev/fuse"):
        sys.exit("peer_matrix.py: mount cells need /dev/fuse (and root); --only mcp or --only anew leaves them out")
    names = list(programs)
    started = time.monotonic()
    print(f"{'Whole matrix' if args.all else 'Quick subset'}: {len(cells)} cells, {args.delay_ms:g} ms each way,"
          f" {args.jobs} at a time; {', '.join(f'{n} = {p}' for n, p in programs.items())}")
    with tempfile.TemporaryDirectory(prefix="rz-peers-") as work:
        trust_own_authority(work)
        certify_hosts(work)
        with open(os.path.join(work, "policy.json"), "w") as f:
            f.write('{"statements": []}\n')
        specs = [{"cell": c, "programs": programs, "work": work, "delay_ms": args.delay_ms, "all": args.all}
                 for c in cells]
        header(names)
        worse_cells = better_cells = 0
        cell_seconds = []
        broken = []
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
        try:
            futures = [pool.submit(run_cell_process, s, 900) for s in specs]
            for cell, future in zip(cells, futures):  # in the matrix's order, each as soon as it is there
                figures, error, seconds = future.result()
                cell_seconds.append(seconds)
                if error:
                    broken.append(f"{cell_name(cell)}: {error}")
                    print(f"{cell[0]:<8} {cell[1]:<18} {cell[2]:<6} {cell[3]:<5} | benchmark failed: {error}",
                          flush=True)
                    continue
                w, b = row(cell, figures, names)
                worse_cells += w
                better_cells += b
                for name in names:
                    failure = figures[name]["first_failure"] or figures[name].get("again", {}).get("first_failure")
                    if failure:
                        print(f"    {name}: first failure: {failure[:160]}")
                if "renewals" in figures[THIS]:
                    # The cell is what it says only where every call renewed.
                    print("    renewals at the IdP: " + ", ".join(renewals(name, figures[name]) for name in names))
        finally:
            pool.shutdown(cancel_futures=True)  # on an error here, the cells not started yet are not
    took = time.monotonic() - started
    print(f"Summary: {worse_cells} of {len(cells)} cells WORSE, {better_cells} better"
          f" ({THIS} beside {', '.join(names[1:])}); {took / 60:.1f} min ({sum(cell_seconds) / 60:.1f} min of"
          f" cells, the longest {max(cell_seconds):.0f} s)")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())
    if broken:
        sys.exit(f"peer_matrix.py: {len(broken)} cells could not be measured; the first: {broken[0]}")


if __name__ == "__main__":
    main()
