"""What the benchmarks read and write on the wire themselves: request heads, tokens, ports, processes ended."""
import base64
import json
import socket
import subprocess


def jwt(claims):
    part = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part(claims)}."


def read_request_head(conn, data):
    """An HTTP/1.1 request's head from conn, after the bytes `data` read before: the method, the target, the
    header fields by lower-case name, and the bytes read past the head; None if the connection ends first."""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    head, _, data = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return method, target, fields, data


def wait_or_kill(proc, seconds):
    """Waits for a process that was asked to end; kills it if it has not after `seconds`."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=30)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
