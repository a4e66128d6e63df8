"""The Skyvane job server: runs HalvaneIR programs submitted over HTTP on the local engine.

Start it with ``python -m tarvex3.skyvane serve``. Requests are checked in this order: the API key (from the
headers alone, compared in constant time; a request without a valid key is answered 401 and its connection
closed, nothing of its body read), the declared body size, then the body, which is read and checked in a
checking process. Jobs wait in a bounded queue for one of a fixed number of worker processes; a submission that
finds neither an idle worker nor room in the queue is refused at once. A job that runs past the time limit is
stopped with its worker process, which is replaced (a worker process that cannot be started, for want of
descriptors or memory, is started again as soon as it can be). A finished job's result is kept for
``RESULT_TTL`` seconds, within bounds on the number of finished jobs and on what they keep, as one copy that
every reader streams from, and can be read only with the key that submitted it.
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

from . import _worker
from ._http import (ANSWER_TIMEOUT, BODY_TIMEOUT, HEAD_TIMEOUT, STOP_GRACE, BodyTooLarge, HttpError, HttpServer,
                    Response, Throttled, json_response, no_room)
from ._protocol import API, BACKENDS, MAX_WAIT, excerpt

KEYS_ENV = "TARVEX_SKYVANE_KEYS"
KEY_PATTERN = re.compile(r"[A-Za-z0-9._~+/=-]{16,}")
RESULT_TTL = 600.0  # seconds a finished job stays readable
KEEP_BYTES = 1 << 30  # bytes the finished jobs keep at most (--keep-bytes), the oldest forgotten first
KEEP_JOBS = 100_000  # finished jobs kept at most (--keep-jobs)
KEEP_JOBS_PER_KEY = 10_000  # finished jobs of one key kept at most (--keep-jobs-per-key)
JOB_RECORD_BYTES = 512  # what a finished job's record costs beside its result or error (its id, its entries)
DEFAULT_TIME_LIMIT = 3600.0  # seconds a job may run
RESTART_DELAYS = (0.1, 2.0)  # seconds before the first new attempt to start a worker process, and at most
MIN_OPEN_FILES = 64  # the least --open-files: the server's own processes and files need some

log = logging.getLogger(__name__)


class ConfigError(ValueError):
    """A server setting that cannot work (no keys, a malformed key, ...)."""


def load_keys(key_file=None, environ=None):
    """The API keys from `key_file` (one a line; blank lines and lines starting with # are skipped) and from
    the environment variable TARVEX_SKYVANE_KEYS (separated by commas or blanks)."""
    environ = os.environ if environ is None else environ
    found = []
    if key_file is not None:
        try:
            with open(key_file, "rb") as f:
                data = f.read()
        except OSError as e:  # missing, a folder, not readable: said as the other key-file faults are
            raise ConfigError(f"cannot read the key file {key_file}: {e.strerror or e}") from None
        for number, raw in enumerate(data.splitlines(), 1):
            try:
                line = raw.decode("utf-8").strip()
            except UnicodeDecodeError:  # the message would quote the bytes: part of a key, perhaps
                raise ConfigError(f"the key file {key_file} is not UTF-8 text (line {number})") from None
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


def _unauthorized(message):
    """401, and the connection closes: nothing more is read from a client without a key."""
    return HttpError(401, message, "PermissionError", ['WWW-Authenticate: Bearer realm="skyvane"'], close=True)


class _Job:
    __slots__ = ("id", "owner", "program", "shots", "status", "result", "error", "finished_at", "done")

    def __init__(self, owner, program, shots):
        self.id = secrets.token_urlsafe(18)  # 144 random bits
        self.owner = owner
        self.program = program
        self.shots = shots
        self.status = "queued"
        self.result = None  # the result's JSON bytes: one copy, which every reader streams from
        self.error = None  # (type name, message)
        self.finished_at = None
        self.done = asyncio.Event()  # set when the job finishes; a finished job keeps none

    def finish(self, outcome):
        if self.finished_at is not None:
            return False
        if outcome[0] == "done":
            self.status, self.result = "done", outcome[1]
        else:
            self.status, self.error = "failed", (outcome[1], outcome[2])
        self.program = None
        self.finished_at = time.monotonic()
        done, self.done = self.done, None  # the requests waiting on the event hold it
        done.set()
        return True

    def cost(self):
        """The bytes a finished job keeps: its record, and its result or its error."""
        if self.result is not None:
            return JOB_RECORD_BYTES + len(self.result)
        return JOB_RECORD_BYTES + sys.getsizeof(self.error[0]) + sys.getsizeof(self.error[1])

    def body(self):
        """The status answer as parts: the result's bytes are one of them, shared, never copied."""
        head = f'{{"id":{json.dumps(self.id)},"status":"{self.status}"'
        if self.status == "done":
            return [(head + ',"result":').encode("ascii"), self.result, b"}"]
        if self.status == "failed":
            error = json.dumps({"type": self.error[0], "message": self.error[1]})
            return [(head + ',"error":' + error + "}").encode("ascii")]
        return [(head + "}").encode("ascii")]


class _Process:
    """One worker process and the pipe to it; used from one thread at a time, and stopped (`kill`) from any. A
    process that ended is started again at its next use, or by `ensure`; starting one may fail (OSError) when
    the system is short of descriptors or memory, and is tried again then. Starting, ending and replacing the
    process hold its lock, as `kill` does: once `kill` has run, no process starts again."""

    def __init__(self, ctx, task):
        self._ctx = ctx
        self._task = task  # what it runs, for messages: "job" or "submission check"
        self._lock = threading.Lock()  # held to start, end or replace the process, never while waiting on it
        self._stopping = False  # set by kill
        self._busy = False  # a call waits on the pipe: its thread closes the pipe, once done with it
        self.process = self.conn = None
        with self._lock:
            self._start()

    # The lock is held by whoever calls _start, _end, _replace and _ensure.

    def _start(self):
        """Starts the process, unless `kill` has run."""
        if self._stopping:
            return
        parent, child = self._ctx.Pipe()
        try:
            process = self._ctx.Process(target=_worker.main, args=(child, os.getpid()), name="skyvane-worker",
                                        daemon=True)
            process.start()
        except BaseException:
            parent.close()
            raise
        finally:
            child.close()
        self.process, self.conn = process, parent

    def _end(self, keep_pipe=False):
        """Ends the process, if any, and closes the pipe to it (unless `keep_pipe`: a call still reads from it),
        releasing their descriptors at once."""
        process, self.process = self.process, None
        if process is not None:
            process.kill()
            process.join(5)
            try:
                process.close()
            except ValueError:  # still running after all: its descriptor goes with the object
                pass
        if self.conn is not None and not keep_pipe:
            self.conn.close()
            self.conn = None

    def _replace(self):
        """Ends the process and starts a new one, so that it is ready for the next request; if the system
        refuses (OSError), the next `ensure` tries again."""
        self._end()
        try:
            self._start()
        except OSError:
            pass

    def _running(self):
        return self.process is not None and self.process.is_alive()

    def _ensure(self):
        if not self._stopping and not self._running():
            self._end()
            self._start()

    def running(self):
        with self._lock:
            return self._running()

    def ensure(self):
        """Starts the process anew unless it runs (or `kill` has run)."""
        with self._lock:
            self._ensure()

    def call(self, request, payload=None, time_limit=None):
        """Sends a request (and `payload`, bytes sent raw after it) and waits for the reply, at most
        `time_limit` seconds (None: as long as it takes); a run's reply ("done", size) comes back as ("done",
        result bytes), and STOPPED once `kill` has run. OSError when the process, which had ended, cannot be
        started again."""
        with self._lock:
            self._ensure()
            if self._stopping:
                return STOPPED
            self._busy = True
            conn = self.conn
        try:
            return self._exchange(conn, request, payload, time_limit)
        finally:
            with self._lock:
                self._busy = False
                if self._stopping:
                    self._end()  # the pipe that kill left to this thread

    def _exchange(self, conn, request, payload, time_limit):
        try:
            conn.send(request)
            if payload is not None:
                conn.send_bytes(payload)
            if time_limit is not None and not conn.poll(time_limit):
                with self._lock:
                    if self._stopping:
                        return STOPPED
                    self._replace()
                return ("failed", "RuntimeError", f"the job ran longer than the service's time limit of "
                                                  f"{time_limit:g} s and was stopped")
            reply = conn.recv()
            if reply[0] == "done":
                reply = ("done", conn.recv_bytes())
            return reply
        except (EOFError, OSError):
            with self._lock:
                if self._stopping:
                    return STOPPED
                code = None
                if self.process is not None:
                    self.process.join(5)
                    code = self.process.exitcode
                self._replace()
            return ("failed", "RuntimeError",
                    f"the worker process running the {self._task} stopped unexpectedly (exit code {code})")

    def kill(self):
        """Ends the process, whatever it is doing, and keeps any from starting again: a call under way in
        another thread returns STOPPED. Any thread may call it, any number of times."""
        with self._lock:
            self._stopping = True
            self._end(keep_pipe=self._busy)


STOPPED = ("failed", "RuntimeError", "the Skyvane server stopped before the job finished")


def default_body_memory(max_body):
    """256 MiB, or twice the body limit if that is more."""
    return max(256 << 20, 2 * max_body)


class SkyvaneServer:
    """The job service: its HTTP handler (`http`), its worker processes (jobs), its checking processes
    (submissions) and its jobs."""

    def __init__(self, keys, workers=2, queue=64, max_body=16 << 20, memory_limit=None,
                 time_limit=DEFAULT_TIME_LIMIT, max_connections=None, head_timeout=HEAD_TIMEOUT,
                 body_timeout=BODY_TIMEOUT, answer_timeout=ANSWER_TIMEOUT, body_memory=None, keep_jobs=KEEP_JOBS,
                 keep_jobs_per_key=KEEP_JOBS_PER_KEY, keep_bytes=KEEP_BYTES, stop_grace=STOP_GRACE):
        if workers < 1 or queue < 0 or max_body < 1 or not time_limit > 0:
            raise ConfigError("workers, the body limit and the time limit must be positive, the queue size "
                              "non-negative")
        if body_memory is None:
            body_memory = default_body_memory(max_body)
        counts = [keep_jobs, keep_jobs_per_key, keep_bytes] + ([] if max_connections is None else [max_connections])
        if min(counts) < 1 or not min(head_timeout, body_timeout, answer_timeout, stop_grace) > 0:
            raise ConfigError("the connection limit, the limits on finished jobs, the time-outs and the stop "
                              "grace must be positive")
        if body_memory < max_body:
            raise ConfigError(f"the memory for request bodies ({body_memory} bytes) must be at least the body "
                              f"limit ({max_body} bytes)")
        self._digests = [_digest(k) for k in keys]
        self._n_workers = workers
        self._queue_size = queue
        self._max_body = max_body
        self._memory_limit = memory_limit
        self._time_limit = time_limit
        self._keep_jobs, self._keep_jobs_per_key, self._keep_bytes = keep_jobs, keep_jobs_per_key, keep_bytes
        self._stop_grace = stop_grace
        self.http = HttpServer(self._handle, max_connections=max_connections, head_timeout=head_timeout,
                               body_timeout=body_timeout, answer_timeout=answer_timeout, body_memory=body_memory)
        self._jobs = {}
        self._finished = collections.OrderedDict()  # finished jobs, oldest first
        self._owned = {}  # key digest -> its finished jobs, oldest first
        self._kept_bytes = 0  # what the finished jobs keep (see _Job.cost)
        self._waiting = 0  # jobs accepted and not yet taken by a worker
        self._idle = 0  # workers waiting for a job
        self._stopping = False
        self._processes = []
        self._tasks = []
        self._threads = None
        self._start_failures = Throttled(log, "cannot start a worker process: ")

    # ------------------------------------------------------------------ set-up and shutdown

    def start(self):
        self._queue = asyncio.Queue()
        self._checkers = asyncio.Queue()
        self._threads = ThreadPoolExecutor(2 * self._n_workers, thread_name_prefix="skyvane")
        ctx = multiprocessing.get_context("spawn")
        workers = [_Process(ctx, "job") for _ in range(self._n_workers)]
        checkers = [_Process(ctx, "submission check") for _ in range(self._n_workers)]
        self._processes = workers + checkers
        for checker in checkers:
            self._checkers.put_nowait(checker)
        self._tasks = [asyncio.ensure_future(self._dispatch(w)) for w in workers]
        self._tasks.append(asyncio.ensure_future(self._sweep()))

    async def stop(self):
        """Stops accepting at once, ends every job still open and every submission being checked (so that
        clients waiting on them hear why instead of losing the connection), ends the worker processes, gives
        the requests in progress the stop grace to finish, then closes every connection."""
        self._stopping = True
        self.http.stop_accepting()
        for job in list(self._jobs.values()):
            job.finish(STOPPED)
        for p in self._processes:
            try:
                p.kill()
            except Exception:  # the others are ended all the same, and the connections closed
                log.exception("a worker process could not be ended")
        await self.http.stop(self._stop_grace)
        for t in self._tasks:
            t.cancel()
        if self._tasks:
            await asyncio.wait(self._tasks, timeout=1.0)
        if self._threads is not None:
            self._threads.shutdown(wait=False, cancel_futures=True)

    # ------------------------------------------------------------------ jobs

    async def _dispatch(self, worker):
        """Runs the queued jobs on `worker`, one at a time, for as long as the server runs: whatever fails, the
        job in hand fails with a message and the next one is taken."""
        loop = asyncio.get_running_loop()
        while True:
            job = None
            try:
                await self._revive(worker)
                self._idle += 1
                try:
                    job = await self._queue.get()
                finally:
                    self._idle -= 1
                self._waiting -= 1
                if job.finished_at is not None:
                    continue
                await self._revive(worker)  # it may have ended while idle
                job.status = "running"
                outcome = await loop.run_in_executor(self._threads, worker.call, ("run", job.program, job.shots,
                                                                                  self._memory_limit),
                                                     None, self._time_limit)
            except Exception as e:
                if isinstance(e, OSError):
                    log.error("the worker process running a job failed: %s", e)
                else:
                    log.exception("the worker process running a job failed")
                if job is None:
                    await asyncio.sleep(RESTART_DELAYS[0])
                    continue
                outcome = ("failed", "RuntimeError", f"the worker process running the job failed: "
                                                     f"{type(e).__name__}: {e}")
            self._job_done(job, outcome)

    async def _revive(self, worker):
        """Starts the worker process again unless it runs, trying until it succeeds: the system may lack
        descriptors or memory for a while. The waits between attempts double up to RESTART_DELAYS[1]."""
        loop = asyncio.get_running_loop()
        delay, failures = RESTART_DELAYS[0], 0
        while not self._stopping and not worker.running():
            try:
                await loop.run_in_executor(self._threads, worker.ensure)
            except OSError as e:
                failures += 1
                self._start_failures.note(f"{e}; trying again, at most every {RESTART_DELAYS[1]:g} s")
                await asyncio.sleep(delay)
                delay = min(2 * delay, RESTART_DELAYS[1])
        if failures and worker.running():
            log.warning("a worker process started again after %d failed attempts", failures)

    def _has_room(self):
        """A job may wait while fewer than --queue others do, and may always take a worker that is idle."""
        return self._waiting < self._queue_size + self._idle

    def _job_done(self, job, outcome):
        """Finishes the job and keeps it readable, within the bounds on finished jobs."""
        if not job.finish(outcome):
            return
        self._finished[job] = None
        owned = self._owned.setdefault(job.owner, collections.deque())
        owned.append(job)
        self._kept_bytes += job.cost()
        while len(owned) > self._keep_jobs_per_key:
            self._forget(owned[0])
        self._evict()

    async def _sweep(self):
        while True:
            await asyncio.sleep(min(RESULT_TTL / 10, 60.0))
            self._evict()

    def _evict(self):
        """Forgets the finished jobs older than RESULT_TTL, then the oldest ones while more are kept, or more
        bytes, than the bounds allow."""
        now = time.monotonic()
        while self._finished:
            oldest = next(iter(self._finished))
            if (now - oldest.finished_at <= RESULT_TTL and len(self._finished) <= self._keep_jobs and
                    self._kept_bytes <= self._keep_bytes):
                return
            self._forget(oldest)

    def _forget(self, job):
        """Forgets a finished job, the oldest of its key's: its id answers as one that never existed."""
        del self._jobs[job.id]
        del self._finished[job]
        owned = self._owned[job.owner]
        owned.popleft()  # a key's finished jobs are kept in the order they finished, as all are
        if not owned:
            del self._owned[job.owner]
        self._kept_bytes -= job.cost()

    async def _check(self, body):
        """The submission read and checked in a checking process: the network loop stays free meanwhile."""
        checker = await self._checkers.get()
        try:
            return await asyncio.get_running_loop().run_in_executor(
                self._threads, checker.call, ("check", self._memory_limit), body)
        except OSError as e:  # the checking process had ended and cannot be started again now
            self._start_failures.note(str(e))
            raise no_room(f"the Skyvane server is short of system resources ({e.strerror or e}); submit again "
                          f"later") from None
        finally:
            self._checkers.put_nowait(checker)

    # ------------------------------------------------------------------ HTTP

    def _route(self, request):
        """(handler, name for logs, allowed methods, arguments) for the request's path; no handler: 404."""
        path = request.path
        if len(path) == 2 and path[0] == API[1:]:
            if path[1] == "backends":
                return self._backends, API + "/backends", ("GET", "HEAD"), ()
            if path[1] == "jobs":
                return self._submit, API + "/jobs", ("POST",), ()
        if len(path) == 3 and path[0] == API[1:] and path[1] == "jobs" and path[2]:
            return self._status, API + "/jobs/{id}", ("GET", "HEAD"), (path[2],)
        return None, "an unknown path", (), ()

    async def _handle(self, request):
        handler, name, methods, args = self._route(request)
        try:
            request.owner = self._authenticate(request)  # from the headers alone: nothing of the body is read
            if handler is None:
                raise HttpError(404, "Not Found")
            if request.method not in methods:
                raise HttpError(405, "Method Not Allowed", headers=[f"Allow: {', '.join(methods)}"])
            if request.expect not in (None, "100-continue"):
                raise HttpError(417, "Expectation Failed: the service knows only 100-continue")
            return await handler(request, *args)
        except BodyTooLarge:
            return self._too_large().response()
        except HttpError as e:
            return e.response()
        except ConnectionError:
            raise
        except Exception as e:  # a fault of the server itself: logged, and the client still gets an answer
            # The log names the route, never the request's own text (its path or headers may hold a key).
            log.exception("request %s %s failed", request.method, name)
            return HttpError(500, f"internal error of the Skyvane server: {type(e).__name__}: {e}",
                             "RuntimeError").response()

    def _authenticate(self, request):
        scheme, key = request.authorization or (None, None)
        if scheme != "bearer" or not key:
            raise _unauthorized("an API key is required (Authorization: Bearer <key>)")
        # Compared with every key, each in constant time, so the time taken tells nothing about any key.
        presented = _digest(key)
        owner = None
        for digest in self._digests:
            if hmac.compare_digest(presented, digest):
                owner = digest
        if owner is None:
            raise _unauthorized("the API key was refused")
        return owner

    def _too_large(self):
        return HttpError(413, f"the request body exceeds the service's limit of {self._max_body} bytes")

    async def _backends(self, request):
        return json_response(200, {"backends": list(BACKENDS)})

    async def _submit(self, request):
        if self._stopping:
            raise HttpError(503, "the Skyvane server is stopping", "RuntimeError")
        body = await request.read_body(self._max_body)  # 413 from the declared size, before anything is read
        verdict = await self._check(body)
        del body
        if self._stopping:
            raise HttpError(503, "the Skyvane server is stopping", "RuntimeError")
        if verdict[0] == "refused":
            raise HttpError(400, verdict[1])
        if verdict[0] != "ok":
            raise RuntimeError(f"the submission could not be checked: {verdict[2]}")
        _, program, shots = verdict
        if not self._has_room():
            raise HttpError(503, f"the job queue is full ({self._waiting} jobs waiting); submit again later",
                            "RuntimeError")
        job = _Job(request.owner, program, shots)
        self._jobs[job.id] = job
        self._waiting += 1
        self._queue.put_nowait(job)
        return json_response(202, {"id": job.id, "status": job.status})

    async def _status(self, request, job_id):
        job = self._jobs.get(job_id)
        # Another key's job, and a finished job no longer kept, answer exactly as a job that does not exist.
        if job is None or not hmac.compare_digest(job.owner, request.owner):
            raise HttpError(404, f"no job {excerpt(job_id)} for this key (finished jobs are kept for "
                                 f"{RESULT_TTL:g} s)", "LookupError")
        try:
            wait = float(request.query.get("wait", "0"))
        except ValueError:
            raise HttpError(400, "'wait' must be a number of seconds") from None
        wait = min(max(wait, 0.0), MAX_WAIT) if wait == wait else 0.0
        done = job.done
        if wait > 0 and done is not None:
            try:
                await asyncio.wait_for(done.wait(), wait)
            except asyncio.TimeoutError:
                pass
        return Response(200, job.body())


def set_open_files(count):
    """Sets the process's limit on open files (its soft RLIMIT_NOFILE) to `count`, within the hard limit."""
    try:
        import resource
    except ImportError:
        raise ConfigError("--open-files needs a system with resource limits") from None
    if count < MIN_OPEN_FILES:
        raise ConfigError(f"--open-files must be at least {MIN_OPEN_FILES}, got {count}")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and count > hard:
        raise ConfigError(f"--open-files {count} is above the system's hard limit on open files, {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))


async def serve(keys, host="127.0.0.1", port=8765, workers=2, queue=64, max_body=16 << 20, memory_limit=None,
                time_limit=DEFAULT_TIME_LIMIT, ready=None, *, open_files=None, **options):
    """Runs the server until SIGINT or SIGTERM (or until cancelled). `ready(url)` is called once it listens
    (port 0 picks a free port). `options` are SkyvaneServer's further options; `open_files` sets the process's
    limit on open files first. Stopping ends the jobs still open: their clients are told so."""
    if open_files is not None:
        set_open_files(open_files)
    server = SkyvaneServer(keys, workers=workers, queue=queue, max_body=max_body, memory_limit=memory_limit,
                           time_limit=time_limit, **options)
    bound = await server.http.listen(host, port)
    try:
        server.start()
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
        await server.stop()


class LocalServer:
    """LocalServer(keys, *options, timeout=60.0)

    A Skyvane server run as a child process on a free port of this machine's loopback address, for scripts,
    demos and tests. The child is ``python -m tarvex3.skyvane serve --host 127.0.0.1 --port 0 *options``,
    given `keys` through the environment variable TARVEX_SKYVANE_KEYS.

    Parameters
    ----------
    keys : sequence of str
        The API keys the server accepts: at least one, each at least 16 characters of letters, digits and
        ._~+/=-
    *options : str
        Further options of ``serve``, each word apart, such as "--workers", "2" (see
        ``python -m tarvex3.skyvane serve --help``).
    timeout : float, optional
        Seconds to wait for the server to listen, by default 60.

    Attributes
    ----------
    url : str
        The server's address, "http://127.0.0.1:<port>", for SkyvaneService(url=...).
    process : subprocess.Popen
        The server's process.

    Raises
    ------
    RuntimeError
        When the server does not listen within `timeout` seconds (a refused option or key included): the
        message ends with what the server wrote to its standard error.

    Examples
    --------
    Used as a context manager, the server is stopped (SIGTERM) on leaving the block::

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
            self._close()
            raise RuntimeError(f"the Skyvane server did not start within {timeout:g} s: {self.errors()}")
        self.url = match.group(1)

    def errors(self):
        """errors() -> str: what the server wrote to its standard error so far (all of it, once stopped), as
        text; still readable after stop()."""
        if self._stderr is None:
            return self._errors
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """stop(sig=signal.SIGTERM, timeout=30.0) -> int: sends the server `sig` (SIGTERM or SIGINT stop it
        in an orderly way: jobs still open fail with "the Skyvane server stopped before the job finished"),
        waits for it to end and returns its exit code (0 for an orderly stop). Closes what it opened; a second
        call returns the same code. RuntimeError when the server has not ended within `timeout` seconds (it is
        then killed)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self._close()
                raise RuntimeError(f"the Skyvane server did not stop within {timeout:g} s") from None
        self._close()
        return self.process.returncode

    def _close(self):
        if self._stderr is not None:
            self._errors = self.errors()
            self._stderr.close()
            self._stderr = None
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
