"""The Skyvane job server: runs HalvaneIR programs submitted over HTTP on the local engine.

Start it with ``python -m tarvex3.skyvane serve``. Requests are checked in this order: the API key (from the
headers alone, compared in constant time), the declared body size, then the body. Jobs wait in a bounded queue
for one of a fixed number of worker processes; a submission that finds the queue full is refused at once.
A finished job's result is kept for ``RESULT_TTL`` seconds and can be read only with the key that submitted it.
"""
import asyncio
import collections
import hashlib
import hmac
import json
import logging
import multiprocessing
import os
import re
import queue as queue_module
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from aiohttp import web

from ..intermediate_compiler import convert_halvaneir_to_qprog
from . import _worker
from ._protocol import API, BACKENDS, MAX_WAIT

KEYS_ENV = "TARVEX_SKYVANE_KEYS"
KEY_PATTERN = re.compile(r"[A-Za-z0-9._~+/=-]{16,}")
MAX_SHOTS = 2**31 - 1
RESULT_TTL = 600.0  # seconds a finished job stays readable
RESULT_BYTES = 1 << 30  # results kept at most, oldest finished jobs dropped first


class ConfigError(ValueError):
    """A server setting that cannot work (no keys, a malformed key, ...)."""


def load_keys(key_file=None, environ=None):
    """The API keys from `key_file` (one a line; blank lines and lines starting with # are skipped) and from
    the environment variable TARVEX_SKYVANE_KEYS (separated by commas or blanks)."""
    environ = os.environ if environ is None else environ
    found = []
    if key_file is not None:
        with open(key_file, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.strip()
                if line and not line.startswith("#"):
                    found.append((line, f"{key_file}, line {number}"))
    for key in re.split(r"[,\s]+", environ.get(KEYS_ENV, "")):
        if key:
            found.append((key, KEYS_ENV))
    if not found:
        raise ConfigError(f"no API keys configured: give --key-file or set {KEYS_ENV}")
    for key, where in found:
        if not KEY_PATTERN.fullmatch(key):
            raise ConfigError(f"the key in {where} is not a key: keys are at least 16 characters of letters, "
                              f"digits and ._~+/=-")
    return [key for key, _ in found]


def _digest(key):
    return hashlib.sha256(key.encode("ascii", "replace")).digest()


class _Failure(Exception):
    """An HTTP error answer: status, exception type name for the client, message."""

    def __init__(self, status, kind, message):
        super().__init__(message)
        self.status, self.kind, self.message = status, kind, message

    def response(self):
        resp = web.json_response({"error": {"type": self.kind, "message": self.message}}, status=self.status)
        if self.status == 401:
            resp.headers["WWW-Authenticate"] = 'Bearer realm="skyvane"'
        return resp


class _Job:
    __slots__ = ("id", "owner", "program", "shots", "status", "result", "error", "finished_at", "done")

    def __init__(self, owner, program, shots):
        self.id = secrets.token_urlsafe(18)  # 144 random bits
        self.owner = owner
        self.program = program
        self.shots = shots
        self.status = "queued"
        self.result = None  # result JSON text
        self.error = None  # (type name, message)
        self.finished_at = None
        self.done = asyncio.Event()

    def finish(self, outcome):
        if self.done.is_set():
            return False
        if outcome[0] == "done":
            self.status, self.result = "done", outcome[1]
        else:
            self.status, self.error = "failed", (outcome[1], outcome[2])
        self.program = None
        self.finished_at = time.monotonic()
        self.done.set()
        return True

    def body(self):
        head = f'{{"id":{json.dumps(self.id)},"status":"{self.status}"'
        if self.status == "done":
            return head + ',"result":' + self.result + "}"
        if self.status == "failed":
            return head + ',"error":' + json.dumps({"type": self.error[0], "message": self.error[1]}) + "}"
        return head + "}"


class _Worker:
    """One worker process and the pipe to it; used from one thread at a time."""

    def __init__(self, ctx):
        self._ctx = ctx
        self.stopping = False
        self._start()

    def _start(self):
        parent, child = self._ctx.Pipe()
        self.process = self._ctx.Process(target=_worker.main, args=(child, os.getpid()), name="skyvane-worker",
                                         daemon=True)
        self.process.start()
        child.close()
        self.conn = parent

    def run(self, program, shots, memory_limit):
        try:
            self.conn.send((program, shots, memory_limit))
            return self.conn.recv()
        except (EOFError, OSError):
            self.process.join(5)
            code = self.process.exitcode
            self.conn.close()
            if self.stopping:
                return ("failed", "RuntimeError", "the Skyvane server stopped before the job finished")
            self._start()
            return ("failed", "RuntimeError",
                    f"the worker process running the job stopped unexpectedly (exit code {code})")

    def kill(self):
        self.stopping = True
        self.process.kill()
        self.process.join(5)


class SkyvaneServer:
    """The job service: an aiohttp application, its worker processes and its jobs."""

    def __init__(self, keys, workers=2, queue=64, max_body=16 << 20, memory_limit=None):
        if workers < 1 or queue < 0 or max_body < 1:
            raise ConfigError("workers and the body limit must be positive, the queue size non-negative")
        self._digests = [_digest(k) for k in keys]
        self._n_workers = workers
        self._queue_size = queue
        self._max_body = max_body
        self._memory_limit = memory_limit
        self._jobs = {}
        self._finished = collections.deque()  # finished jobs, oldest first
        self._waiting = 0
        self._result_bytes = 0
        self._stopping = False
        self._workers = []
        self._tasks = []

    # ------------------------------------------------------------------ set-up and shutdown

    def application(self):
        app = web.Application(client_max_size=self._max_body, middlewares=[self._guard])
        app.router.add_get(API + "/backends", self._backends)
        app.router.add_post(API + "/jobs", self._submit)
        app.router.add_get(API + "/jobs/{id}", self._status)
        app.on_startup.append(self._on_startup)
        app.on_shutdown.append(self._on_shutdown)
        return app

    async def _on_startup(self, app):
        self._queue = asyncio.Queue()
        self._threads = ThreadPoolExecutor(self._n_workers, thread_name_prefix="skyvane-job")
        ctx = multiprocessing.get_context("spawn")
        self._workers = [_Worker(ctx) for _ in range(self._n_workers)]
        self._tasks = [asyncio.ensure_future(self._dispatch(w)) for w in self._workers]
        self._tasks.append(asyncio.ensure_future(self._sweep()))

    async def _on_shutdown(self, app):
        # Every job still open ends now, so that clients waiting on it hear why instead of losing the connection.
        self._stopping = True
        for job in self._jobs.values():
            job.finish(("failed", "RuntimeError", "the Skyvane server stopped before the job finished"))
        for w in self._workers:
            w.kill()
        for t in self._tasks:
            t.cancel()
        self._threads.shutdown(wait=False, cancel_futures=True)

    # ------------------------------------------------------------------ jobs

    async def _dispatch(self, worker):
        loop = asyncio.get_running_loop()
        while True:
            job = await self._queue.get()
            self._waiting -= 1
            if job.done.is_set():
                continue
            job.status = "running"
            outcome = await loop.run_in_executor(self._threads, worker.run, job.program, job.shots,
                                                 self._memory_limit)
            if job.finish(outcome):
                self._finished.append(job)
                if job.result is not None:
                    self._result_bytes += len(job.result)
                self._evict()

    async def _sweep(self):
        while True:
            await asyncio.sleep(min(RESULT_TTL / 10, 60.0))
            self._evict()

    def _evict(self):
        """Drops finished jobs older than RESULT_TTL, then the oldest ones while their results exceed
        RESULT_BYTES."""
        now = time.monotonic()
        while self._finished and (now - self._finished[0].finished_at > RESULT_TTL or
                                  self._result_bytes > RESULT_BYTES):
            job = self._finished.popleft()
            del self._jobs[job.id]
            if job.result is not None:
                self._result_bytes -= len(job.result)

    # ------------------------------------------------------------------ HTTP

    @web.middleware
    async def _guard(self, request, handler):
        try:
            request["owner"] = self._authenticate(request)  # from the headers alone: nothing of the body is read
            return await handler(request)
        except _Failure as f:
            return f.response()
        except web.HTTPRequestEntityTooLarge:
            return self._too_large().response()
        except web.HTTPException as e:
            if e.status < 400:
                raise
            return _Failure(e.status, "ValueError", e.reason).response()
        except Exception as e:  # a fault of the server itself: logged, and the client still gets an answer
            logging.getLogger(__name__).exception("request %s %s failed", request.method, request.path)
            return _Failure(500, "RuntimeError", f"internal error of the Skyvane server: {type(e).__name__}: {e}"
                            ).response()

    def _authenticate(self, request):
        header = request.headers.get("Authorization", "")
        scheme, _, key = header.partition(" ")
        if scheme.lower() != "bearer" or not key:
            raise _Failure(401, "PermissionError", "an API key is required (Authorization: Bearer <key>)")
        # Compared with every key, each in constant time, so the time taken tells nothing about any key.
        presented = _digest(key.strip())
        owner = None
        for digest in self._digests:
            if hmac.compare_digest(presented, digest):
                owner = digest
        if owner is None:
            raise _Failure(401, "PermissionError", "the API key was refused")
        return owner

    def _too_large(self):
        return _Failure(413, "ValueError", f"the request body exceeds the service's limit of {self._max_body} bytes")

    async def _backends(self, request):
        return web.json_response({"backends": list(BACKENDS)})

    async def _submit(self, request):
        if self._stopping:
            raise _Failure(503, "RuntimeError", "the Skyvane server is stopping")
        if request.content_length is not None and request.content_length > self._max_body:
            raise self._too_large()
        raw = await request.read()
        try:
            body = json.loads(raw)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:
            raise _Failure(400, "ValueError", f"the request body is not JSON: {e}") from None
        if not isinstance(body, dict):
            raise _Failure(400, "ValueError", "the request body must be a JSON object")
        extra = set(body) - {"backend", "program", "shots"}
        if extra:
            raise _Failure(400, "ValueError", f"unexpected field {sorted(extra)[0]!r}")
        backend, program, shots = body.get("backend"), body.get("program"), body.get("shots")
        if backend not in BACKENDS:
            raise _Failure(400, "ValueError", f"unknown backend {backend!r}; the service offers: "
                                              f"{', '.join(BACKENDS)}")
        if not isinstance(program, str):
            raise _Failure(400, "ValueError", "'program' must be HalvaneIR text")
        if type(shots) is not int or not 0 <= shots <= MAX_SHOTS:
            raise _Failure(400, "ValueError", f"'shots' must be an integer from 0 to {MAX_SHOTS}")
        try:
            convert_halvaneir_to_qprog(program)  # malformed programs are refused now, not after queueing
        except ValueError as e:
            raise _Failure(400, "ValueError", str(e)) from None
        if self._waiting >= self._queue_size:
            raise _Failure(503, "RuntimeError", f"the job queue is full ({self._waiting} jobs waiting); "
                                                "submit again later")
        job = _Job(request["owner"], program, shots)
        self._jobs[job.id] = job
        self._waiting += 1
        self._queue.put_nowait(job)
        return web.json_response({"id": job.id, "status": job.status}, status=202)

    async def _status(self, request):
        job = self._jobs.get(request.match_info["id"])
        # Another key's job answers exactly as a job that does not exist.
        if job is None or not hmac.compare_digest(job.owner, request["owner"]):
            raise _Failure(404, "LookupError", f"no job {request.match_info['id']!r} for this key (finished jobs "
                                               f"are kept for {RESULT_TTL:g} s)")
        try:
            wait = float(request.query.get("wait", "0"))
        except ValueError:
            raise _Failure(400, "ValueError", "'wait' must be a number of seconds") from None
        wait = min(max(wait, 0.0), MAX_WAIT) if wait == wait else 0.0
        if wait > 0 and not job.done.is_set():
            try:
                await asyncio.wait_for(job.done.wait(), wait)
            except asyncio.TimeoutError:
                pass
        return web.Response(text=job.body(), content_type="application/json")


async def serve(keys, host="127.0.0.1", port=8765, workers=2, queue=64, max_body=16 << 20, memory_limit=None,
                ready=None):
    """Runs the server until SIGINT or SIGTERM (or until cancelled). `ready(url)` is called once it listens
    (port 0 picks a free port). Stopping ends the jobs still open: their clients are told so."""
    server = SkyvaneServer(keys, workers=workers, queue=queue, max_body=max_body, memory_limit=memory_limit)
    runner = web.AppRunner(server.application(), access_log=None, shutdown_timeout=5.0)
    await runner.setup()
    try:
        site = web.TCPSite(runner, host, port)
        await site.start()
        bound = runner.addresses[0]
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        if ready is not None:
            ready(f"http://{shown}:{bound[1]}")
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            try:
                loop.add_signal_handler(sig, stop.set)
            except (NotImplementedError, RuntimeError, ValueError):  # not the main thread, or no signals here
                pass
        await stop.wait()
    finally:
        await runner.cleanup()


class LocalServer:
    """A Skyvane server run as a child process on a free port of this machine's loopback address, for scripts,
    demos and tests. `options` are further options of ``serve`` (such as "--workers", "2")::

        with LocalServer([key]) as server:
            machine = SkyvaneService(api_key=key, url=server.url).backend("full_amplitude")
    """

    def __init__(self, keys, *options, timeout=60.0):
        env = dict(os.environ)
        env[KEYS_ENV] = ",".join(keys)
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarvex3.skyvane", "serve", "--host", "127.0.0.1", "--port", "0", *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr, env=env, text=True)
        lines = queue_module.Queue()
        threading.Thread(target=lambda: lines.put(self.process.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=timeout)
        except queue_module.Empty:
            line = ""
        match = re.search(r"listening on (http://\S+)", line)
        if match is None:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"the Skyvane server did not start within {timeout:g} s: {self.errors()}")
        self.url = match.group(1)

    def errors(self):
        """What the server wrote to its standard error so far."""
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Stops the server with `sig` and waits for it; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise RuntimeError(f"the Skyvane server did not stop within {timeout:g} s") from None
        self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
