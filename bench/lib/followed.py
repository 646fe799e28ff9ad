"""Followed streams for the benchmarks: the fake servers' scripts, and a run into a pipe measured."""
import base64
import os
import re
import subprocess


CHUNK_LINES = 655  # 100-byte lines per output chunk: about 64 KiB

EVENT_NAME = 1000  # bytes of a step's name: a line of about 1 KiB


def start_fake(program, script_path):
    proc = subprocess.Popen([program, "--script", script_path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    port = int(proc.stdout.readline().decode().strip())
    return proc, f"127.0.0.1:{port}"


def furnel_script(mib):
    line = ("x" * 98) + "\n"
    chunk = ("0" + line[1:]) * CHUNK_LINES
    count = max(1, (mib << 20) // len(chunk))
    frames = [{"reply": {"outputChunk": base64.b64encode(chunk.encode()).decode()}, "repeat": count},
              {"reply": {"execution": {"id": "e1", "status": "EXECUTION_STATUS_COMPLETED"}}}]
    return {"replies": [{"method": "WatchExecution", "always": True, "frames": frames}]}, count * len(chunk)


def mervane_script(mib):
    event = {"stepCompleted": {"stepPath": "1", "name": "s" * EVENT_NAME, "durationMs": "5"}}
    count = max(1, (mib << 20) // (EVENT_NAME + 30))
    frames = [{"reply": {"started": {"scriptName": "bench", "totalSteps": 1}}},
              {"reply": event, "repeat": count},
              {"reply": {"completed": {"durationMs": "60000", "stepsExecuted": 1}}}]
    # Each line is at least the name and its newline.
    return {"replies": [{"method": "WatchThread", "always": True, "frames": frames}]}, count * (EVENT_NAME + 1)


def peak_kib(time_output):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_output)
    return int(m.group(1)) if m else -1


def wall_seconds(time_output):
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", time_output)
    if not m:
        return -1.0
    return int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def run_into_pipe(cmd, env):
    """Runs `cmd` with standard output into a pipe read by `wc -c`; returns
    (exit status, bytes written)."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counter = subprocess.run(["wc", "-c"], stdin=proc.stdout, capture_output=True)
    proc.stdout.close()
    return proc.wait(), int(counter.stdout.split()[0])


def run_to(cmd, env, dest, tmp):
    """Runs `cmd` with its standard output into `dest` ("pipe": a pipe read to its end, "file": a file in
    `tmp`, else the null device); returns its exit status and the bytes written (-1 for the null device)."""
    if dest == "pipe":
        return run_into_pipe(cmd, env)
    if dest == "file":
        path = os.path.join(tmp, "out.txt")
        with open(path, "wb") as out:
            status = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL).returncode
        written = os.path.getsize(path)
        os.unlink(path)
        return status, written
    with open(os.devnull, "wb") as out:
        return subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL).returncode, -1
