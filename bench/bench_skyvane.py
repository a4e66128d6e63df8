"""The Skyvane server under floods, large compressed bodies and a stop under load.

Run as `python bench/bench_skyvane.py` with tarvex3 importable (Linux: it reads the server's memory through
/proc). Each row starts a server of its own on a free loopback port (`LocalServer`). Rows:

- flood: 2000 connections that never send a request, under the usual limit of 1024 open files (`--open-files
  1024`, so the cap is 512), kept up while a key holder makes 50 requests one after another: their slowest and
  median time;
- inflate: 8 clients each sending a 16 KiB gzip body that decodes to 16 MiB (the largest body), while a key holder
  polls `GET /v1/backends`: the slowest poll (decoding runs in slices with the loop free in between);
- held: 32 such bodies sent but for their last bytes and held open: how much the server grew (bodies held at once
  are capped at 256 MiB by default);
- stop: 150 keep-alive clients sending requests in a loop and 20 long-polling a job, then SIGTERM: the time until
  the server exited.

Targets: flood slowest request under 0.1 s; inflate slowest poll under 0.05 s; held growth under 300 MiB; stop
under 4 s (its grace of 3 s and a little).
"""
import asyncio
import gzip
import http.client
import json
import re
import secrets
import signal
import socket
import statistics
import sys
import threading
import time

from tarvex3.core import QProg, H, RX, measure
from tarvex3.skyvane import SkyvaneService
from tarvex3.skyvane.server import LocalServer

KEY = secrets.token_urlsafe(24)
AUTH = b"Host: x\r\nAuthorization: Bearer " + KEY.encode() + b"\r\n"


def address(url):
    host, port = url.rsplit("/", 1)[1].rsplit(":", 1)
    return host, int(port)


def timed_get(url, path="/v1/backends"):
    conn = http.client.HTTPConnection(*address(url), timeout=30)
    started = time.perf_counter()
    try:
        conn.request("GET", path, headers={"Authorization": "Bearer " + KEY})
        response = conn.getresponse()
        response.read()
        assert response.status == 200, response.status
    finally:
        conn.close()
    return time.perf_counter() - started


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) << 10


def flood():
    with LocalServer([KEY], "--open-files", "1024") as server:
        sockets, stop = [], threading.Event()

        def keep_flooding():
            while not stop.is_set():
                try:
                    sockets.append(socket.create_connection(address(server.url), timeout=5))
                except OSError:
                    pass
                if len(sockets) > 2000:
                    sockets.pop(0).close()

        flooder = threading.Thread(target=keep_flooding)
        flooder.start()
        try:
            while len(sockets) < 2000:
                time.sleep(0.01)
            times = [timed_get(server.url) for _ in range(50)]
        finally:
            stop.set()
            flooder.join()
            for conn in sockets:
                conn.close()
    return {"slowest_s": max(times), "median_s": statistics.median(times)}


def gzip_post(url, body, hold=False):
    conn = socket.create_connection(address(url), timeout=60)
    head = b"POST /v1/jobs HTTP/1.1\r\n" + AUTH + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
    conn.sendall(head + (body[:-8] if hold else body))
    return conn


def inflate():
    bomb = gzip.compress(b" " * (16 << 20))
    with LocalServer([KEY]) as server:
        senders = [threading.Thread(target=lambda: gzip_post(server.url, bomb).recv(100)) for _ in range(8)]
        for t in senders:
            t.start()
        times = []
        while any(t.is_alive() for t in senders):
            times.append(timed_get(server.url))
        for t in senders:
            t.join()
    return {"slowest_poll_s": max(times), "polls": len(times)}


def held():
    bomb = gzip.compress(b" " * ((16 << 20) - 64))
    with LocalServer([KEY]) as server:
        before = rss(server.process.pid)
        conns = [gzip_post(server.url, bomb, hold=True) for _ in range(32)]
        time.sleep(2)
        grown = rss(server.process.pid) - before
        for conn in conns:
            conn.close()
    return {"grown_MiB": grown / (1 << 20)}


async def client(where, request, ended):
    try:
        reader, writer = await asyncio.open_connection(*where)
    except OSError:
        return
    try:
        while True:
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            await reader.readexactly(int(re.search(rb"Content-Length: (\d+)", head).group(1)))
            if b"Connection: close" in head:
                break
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()
        ended.append(1)


def stop():
    prog = QProg(12)
    for q in range(12):
        prog << H(q)
    prog << measure(0, 0)
    for q in range(12):
        prog << RX(q, 0.3)
    prog << measure(1, 1)
    with LocalServer([KEY], "--workers", "1") as server:
        job = SkyvaneService(api_key=KEY, url=server.url).backend("full_amplitude").run(prog, 2_000_000)
        requests = [b"GET /v1/backends HTTP/1.1\r\n" + AUTH + b"\r\n"] * 150 + \
                   [f"GET /v1/jobs/{job.id}?wait=20 HTTP/1.1\r\n".encode() + AUTH + b"\r\n"] * 20
        ended = []

        async def load():
            await asyncio.gather(*(client(address(server.url), r, ended) for r in requests))

        thread = threading.Thread(target=asyncio.run, args=(load(),))
        thread.start()
        time.sleep(2)
        started = time.perf_counter()
        server.stop(signal.SIGTERM, timeout=60)
        took = time.perf_counter() - started
        thread.join(30)
    return {"stop_s": took, "clients_ended": len(ended)}


def main():
    if not sys.platform.startswith("linux"):
        sys.exit("this benchmark reads the server's memory through /proc (Linux)")
    rows = {"flood": flood(), "inflate": inflate(), "held": held(), "stop": stop()}
    print(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
