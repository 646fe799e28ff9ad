#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that stands in for a network with latency.

  bench/latency_relay.py <target-port> [--delay-ms D] [--rate B] [--host ADDRESS]

Listens on a port the kernel picks (on 127.0.0.1, or on ADDRESS, another
loopback address: another host to the client) and prints "PORT <n>", then
for each connection it accepts prints "ACCEPT" and connects to
127.0.0.1:<target-port>.
Every byte waits D ms (10) before it is passed on, in each direction, in the
order it came; a new connection's first bytes from the client wait one round
trip (2 x D) more, as a TCP handshake would cost them on a real network. A
half close is passed on after the same delay, and so is a reset (as a reset:
a server that resets a connection is seen to do so). With --rate B (bytes a
second, each way, per connection; 0: no limit) the bytes also go through a
link of that rate, in pieces of 4 KiB, before their delay. With D = 0 and
no rate it is a plain relay.
Runs until SIGTERM.
"""
import argparse
import asyncio
import collections
import signal
import socket
import struct
import sys
import time


RESET = object()  # a reset read, to be passed on as one


def reset(writer):
    """Ends a connection with a reset."""
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def pump(reader, writer, delay, first_hold, rate=0):
    """Bytes from reader to writer, each chunk delay (+ first_hold for the first) later, in order; with
    `rate`, each 4 KiB piece once a link of that many bytes a second has carried it."""
    loop = asyncio.get_running_loop()
    free = 0.0  # when the link has carried what it was given
    queue = collections.deque()  # (when, bytes, or None for the end, or RESET)
    ready = asyncio.Event()

    async def deliver():
        while True:
            while not queue:
                ready.clear()
                await ready.wait()
            when, data = queue.popleft()
            # The loop wakes up to a millisecond late; the rest of the wait is
            # slept here, so that D is what a connection gets.
            if when - loop.time() > 0.002:
                await asyncio.sleep(when - loop.time() - 0.0015)
            time.sleep(max(when - loop.time(), 0))
            if data is RESET:
                reset(writer)
                return
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    hold = first_hold
    try:
        while True:
            try:
                data = await reader.read(65536) or None
            except ConnectionResetError:
                data = RESET
            if rate and isinstance(data, bytes):
                for at in range(0, len(data), 4096):
                    piece = data[at:at + 4096]
                    free = max(loop.time(), free) + len(piece) / rate
                    queue.append((free + delay + hold, piece))
            else:
                queue.append((max(loop.time(), free) + delay + hold, data))
            hold = 0
            ready.set()
            if not isinstance(data, bytes):
                break
        await sender
    finally:
        sender.cancel()  # when the read failed or this pump was cancelled


async def relay(client_reader, client_writer, target_port, delay, rate):
    print("ACCEPT", flush=True)
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except ConnectionResetError:
        # Reset as it was taken, before the connection was ours.
        await asyncio.sleep(delay)
        reset(client_writer)
        return
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        await relay_both(client_reader, client_writer, server_reader, server_writer, delay, rate)
    except asyncio.CancelledError:
        pass  # the relay stops


async def relay_both(client_reader, client_writer, server_reader, server_writer, delay, rate=0):
    up = asyncio.create_task(pump(client_reader, server_writer, delay, 2 * delay, rate))
    down = asyncio.create_task(pump(server_reader, client_writer, delay, 0, rate))
    # A reset on either side ends both directions; a clean end waits for both.
    done, pending = await asyncio.wait({up, down}, return_when=asyncio.FIRST_EXCEPTION)
    for task in pending:
        task.cancel()
    for task in done:
        task.exception()  # seen: a reset is how connections often end
    for w in (client_writer, server_writer):
        w.close()


async def serve(target_port, delay, host, rate):
    server = await asyncio.start_server(lambda r, w: relay(r, w, target_port, delay, rate), host, 0)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    server.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("target_port", type=int)
    ap.add_argument("--delay-ms", type=float, default=10.0)
    ap.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    ap.add_argument("--rate", type=float, default=0, help="bytes a second each way (0: no limit)")
    args = ap.parse_args()
    asyncio.run(serve(args.target_port, args.delay_ms / 1000, args.host, args.rate))
    sys.exit(0)


if __name__ == "__main__":
    main()
