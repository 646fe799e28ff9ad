"""Relays that add latency between a client and a server (bench/latency_relay.py) and count the
connections they accept."""
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/


class Relay:
    """bench/latency_relay.py in front of a port, its accepted connections counted."""

    def __init__(self, target_port, delay_ms):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "latency_relay.py"), str(target_port),
                                      "--delay-ms", str(delay_ms)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            sys.exit("the relay did not start")
        self.port = int(line[1])
        self.accepted = 0
        self.counter = threading.Thread(target=self.count, daemon=True)
        self.counter.start()

    def count(self):
        for line in self.proc.stdout:
            if line.startswith("ACCEPT"):
                self.accepted += 1

    def close(self):
        """Stops the relay; gives the connections it accepted."""
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.counter.join(timeout=30)
        return self.accepted


class HostRelay(Relay):
    """The relay on a loopback address of its own, so that the client sees another host; `quiet` keeps what
    it says of the connections cut (tracebacks of resets) out of the benchmark's output."""

    def __init__(self, target_port, delay_ms, host, quiet=False, rate=0):  # pylint: disable=super-init-not-called
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "latency_relay.py"), str(target_port),
                                      "--delay-ms", str(delay_ms), "--host", host, "--rate", str(rate)],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL if quiet else None, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            raise RuntimeError("the relay did not start")
        self.host, self.port = host, int(line[1])
        self.accepted = 0
        self.counter = threading.Thread(target=self.count, daemon=True)
        self.counter.start()
