"""Sides that make tool calls (an MCP session, a process a call, a bare client) and the rounds that
alternate them."""
import io
import json
import statistics
import subprocess
import sys
import time


class LineServer:
    """A child answering one line of input with one line of output."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        # Unbuffered, readline() reads one byte per system call: a 400-byte
        # tool result would cost the client a millisecond that a short reply
        # does not. Replies are read through a buffer, requests written at once.
        self.replies = io.BufferedReader(self.proc.stdout)

    def ask(self, line):
        self.proc.stdin.write(line)
        reply = self.replies.readline()
        if not reply:
            sys.exit(f"{self.proc.args[0]} ended early")
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class McpSide:
    """Tool calls of one `<program> mcp` (run by `wrapper`, a command's first words, if given)."""

    def __init__(self, program, tool, positional, env, wrapper=()):
        self.server = LineServer([*wrapper, program, "mcp"], env)
        self.tool, self.positional, self.next_id = tool, positional, 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}})
        self.server.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        reply = json.loads(self.server.ask((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                                        "params": params}) + "\n").encode()))
        if "error" in reply:
            sys.exit(f"protocol error: {reply['error']}")
        return reply["result"]

    def call(self, tool=None, positional=None):
        """The side's tool call, or another tool's."""
        name, args = (self.tool, self.positional) if tool is None else (tool, positional)
        result = self.request("tools/call", {"name": name, "arguments": {"args": args}})
        if result.get("isError"):
            sys.exit(f"{self.server.proc.args[-2]}: the tool {name} failed: {result['content'][0]['text']}")

    def close(self):
        self.server.close()


class AnewSide:
    """The program started anew for the same words (run by `wrapper`, if given); a failure ends the bench."""

    def __init__(self, program, words, env, wrapper=()):
        self.argv, self.env = [*wrapper, program, *words], env

    def call(self):
        r = subprocess.run(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=False)
        if r.returncode != 0:
            sys.exit(f"{' '.join(self.argv)}: status {r.returncode}: {r.stderr.decode(errors='replace').strip()}")

    def close(self):
        pass


class BareSide:
    """The bare unary client."""

    def __init__(self, program, endpoint, token, env):
        self.client = LineServer([program, endpoint, token], env)

    def call(self):
        if not self.client.ask(b"a1\n").startswith(b"ok "):
            sys.exit("the bare client's call failed")

    def close(self):
        self.client.close()


def run_rounds(sides, runs, rounds, warmup=5):
    """Per side, the median of each round (microseconds). A side whose call() gives a number (microseconds)
    is timed by it: the part of the call that is measured."""
    for side in sides.values():  # warm up: first connections, page cache
        for _ in range(warmup):
            side.call()
    per_round = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                took = sides[name].call()
                times.append(took if took is not None else (time.perf_counter() - start) * 1e6)
            per_round[name].append(statistics.median(times))
    return per_round


def run_and_close(sides, runs, rounds, warmup=5):
    """run_rounds, then every side closed, whatever happened."""
    try:
        return run_rounds(sides, runs, rounds, warmup)
    finally:
        for side in sides.values():
            side.close()
