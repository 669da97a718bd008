#!/usr/bin/env python3
"""Many players at once against one HTTP server on 127.0.0.1, for
server_bench.py: SLOW downloads that each read at RATE bytes/s (small receive
buffers, so the server really waits for them) and IDLE keep-alive
connections that each made one small request and then say nothing.

Usage: slow_clients.py PORT SLOW IDLE RATE BIG_TARGET BIG_SIZE BIG_SHA256 SMALL_TARGET [--no-wait]

Prints one JSON line "ready" once every connection is open (the downloads
under way, the idle connections answered), then, once every download has
ended (or at once with --no-wait, after HOLD seconds), a JSON line with the
outcome: how many downloads delivered the right bytes, how many idle
connections were still open at the end, failures. Closes with RST so that
thousands of closed connections leave no TIME_WAIT behind. Python standard
library only.
"""

import asyncio
import hashlib
import json
import resource
import socket
import struct
import sys
import time

HOLD = 15  # --no-wait: how long the connections are held


def linger_reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


async def open_and_ask(loop, port, target, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await loop.sock_connect(sock, ("127.0.0.1", port))
    await loop.sock_sendall(sock, b"GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % target.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await loop.sock_recv(sock, 65536)
        if not chunk:
            raise ConnectionError("closed before the headers")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    return sock, status, body


async def idle_connection(loop, port, target, opened, gate):
    async with gate:
        sock, status, _ = await open_and_ask(loop, port, target)
    if status != 200:
        raise ConnectionError("status %d" % status)
    opened.append(sock)


async def slow_download(loop, port, target, size, sha, rate, started, outcome, gate):
    try:
        # Only the opening waits its turn; every download then reads at once.
        async with gate:
            sock, status, body = await open_and_ask(loop, port, target, rcvbuf=64 * 1024)
        started.append(sock)
        if status != 200:
            outcome.append("status %d" % status)
            return
        h = hashlib.sha256(body)
        got = len(body)
        begin = time.monotonic()
        while got < size:
            allowed = rate * (time.monotonic() - begin)
            if got >= allowed:
                await asyncio.sleep((got - allowed) / rate + 0.05)
                continue
            chunk = await loop.sock_recv(sock, min(65536, size - got))
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
        outcome.append("ok" if got == size and h.hexdigest() == sha else "wrong bytes (%d of %d)" % (got, size))
    except Exception as e:  # noqa: BLE001 - every failure is counted, whatever it is
        outcome.append("failed: %s" % e)


async def main():
    port, slow, idle, rate = (int(x) for x in sys.argv[1:5])
    big_target, big_size, big_sha, small_target = sys.argv[5], int(sys.argv[6]), sys.argv[7], sys.argv[8]
    no_wait = "--no-wait" in sys.argv
    loop = asyncio.get_running_loop()
    opened, started, outcome, errors = [], [], [], []
    gate = asyncio.Semaphore(200)  # connections being opened at once

    async def counted(coroutine):
        try:
            await coroutine
        except Exception as e:  # noqa: BLE001 - every failure is counted, whatever it is
            errors.append(str(e))

    t0 = time.monotonic()
    await asyncio.gather(*(counted(idle_connection(loop, port, small_target, opened, gate)) for _ in range(idle)))
    downloads = [asyncio.ensure_future(
        counted(slow_download(loop, port, big_target, big_size, big_sha, rate, started, outcome, gate)))
        for _ in range(slow)]
    while len(started) + len(outcome) < slow and time.monotonic() - t0 < 120:
        await asyncio.sleep(0.05)
    print(json.dumps({"ready": True, "idle": len(opened), "slow": len(started), "errors": errors[:5],
                      "seconds": round(time.monotonic() - t0, 2)}), flush=True)
    if no_wait:
        await asyncio.sleep(HOLD)
        for d in downloads:
            d.cancel()
    else:
        await asyncio.gather(*downloads, return_exceptions=True)
    # An idle connection the server has closed reads as end of file.
    still_open = 0
    for sock in opened:
        try:
            still_open += 1 if sock.recv(1) != b"" else 0
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    for sock in opened + started:
        try:
            linger_reset(sock)
        except OSError:
            pass
        sock.close()
    print(json.dumps({"ok": outcome.count("ok"), "slow": slow, "failures": [o for o in outcome if o != "ok"][:5],
                      "idle_open_at_end": still_open, "idle": idle, "errors": errors[:5]}), flush=True)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())
