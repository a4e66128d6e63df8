"""tarvex3.skyvane: the client of the Skyvane job service, which runs programs on a tarvex3 engine elsewhere.

    service = SkyvaneService(api_key="...", url="http://127.0.0.1:8765")  # or set TARVEX_SKYVANE_URL
    machine = service.backend("full_amplitude")
    job = machine.run(prog, 1000)          # submits and returns at once
    job.result().get_prob_dict([0, 1])     # waits; reads out exactly as CPUQVM().result() does
    machine.full_amplitude_measure(prog, 1000)   # the distribution of the measured bits, every outcome listed

The service itself is started with ``python -m tarvex3.skyvane serve``. Programs travel as HalvaneIR text and
results as the run's raw outcome, so a result reads out here exactly as it would from a local CPUQVM.
Failures arrive as exceptions: PermissionError for a refused key, ConnectionError naming the address when the
service cannot be reached or drops the connection, TimeoutError, ValueError for a request the service refuses,
and the job's own exception type and message when it failed on the server.
"""
import base64
import http.client
import json
import math
import numbers
import operator
import os
import socket
import time
import urllib.parse

from ..core import QProg, _result_from_raw, _run_bytes
from ..intermediate_compiler import convert_qprog_to_halvaneir
from ._protocol import API, ERROR_TYPES, MAX_WAIT

__all__ = ["SkyvaneService", "SkyvaneBackend", "SkyvaneJob"]

URL_ENV = "TARVEX_SKYVANE_URL"
REQUEST_TIMEOUT = 30.0  # seconds a request may take beyond the wait it asks the service for


class SkyvaneService:
    """A connection to the Skyvane job service.

    SkyvaneService(api_key, url=None): `api_key` is the caller's key; `url` the service's address, such as
    "http://127.0.0.1:8765", else the environment variable TARVEX_SKYVANE_URL. Nothing is sent until a backend
    is asked for.

    Parameters
    ----------
    api_key : str
        One of the keys the server accepts, sent with every request as ``Authorization: Bearer <key>``:
        printable ASCII characters without blanks. The client takes it only from this argument; it does
        not read TARVEX_SKYVANE_KEYS (the server does).
    url : str, optional
        The service's address, an ``http://`` or ``https://`` URL with a host, an optional port and an
        optional path prefix (no query, no fragment). None (the default): the environment variable
        TARVEX_SKYVANE_URL.

    Attributes
    ----------
    url : str
        The service's address as the requests use it (without a trailing slash).

    Raises
    ------
    TypeError
        When `api_key`, or `url` when given, is not a str.
    ValueError
        When `api_key` is empty or holds a blank or a character beyond printable ASCII, when `url` is
        None and TARVEX_SKYVANE_URL is unset or empty, or when the address is not such a URL.

    Examples
    --------
    ::

        service = SkyvaneService(api_key=key, url="http://127.0.0.1:8765")
        machine = service.backend("full_amplitude")
        job = machine.run(prog, 1000)                 # returns at once
        job.result(timeout=60).get_prob_dict([0, 1])  # waits for the job
    """

    def __init__(self, api_key, url=None):
        if not isinstance(api_key, str):
            raise TypeError(f"api_key must be a str, got {type(api_key).__name__}")
        if not api_key or any(not "!" <= ch <= "~" for ch in api_key):
            raise ValueError("api_key must be a non-empty string of printable ASCII characters without blanks")
        if url is None:
            url = os.environ.get(URL_ENV) or None
            if url is None:
                raise ValueError(f"no address for the Skyvane service: pass url=... or set the environment "
                                 f"variable {URL_ENV}")
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, got {type(url).__name__}")
        parts = urllib.parse.urlsplit(url.strip())
        try:
            port = parts.port
        except ValueError:
            port = -1
        if parts.scheme not in ("http", "https") or not parts.hostname or port == -1 or parts.query or \
                parts.fragment:
            raise ValueError(f"the Skyvane service address must be an http:// or https:// URL, got {url!r}")
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = port
        self._prefix = parts.path.rstrip("/")
        self.url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, self._prefix, "", ""))
        self._key = api_key

    def __repr__(self):
        return f"SkyvaneService(url={self.url!r})"  # never the key

    def backend(self, name):
        """backend(name) -> SkyvaneBackend: the service's machine of that name ("full_amplitude"); the name
        and the key are checked with the service.

        Parameters
        ----------
        name : str
            The machine's name; the service offers "full_amplitude", its local engine.

        Returns
        -------
        SkyvaneBackend
            The machine, whose run() submits programs to it.

        Raises
        ------
        TypeError
            When `name` is not a str.
        ValueError
            When the service offers no machine of that name (the message lists those it offers).
        PermissionError
            When the service refuses the key.
        ConnectionError
            When the service cannot be reached or drops the connection.
        TimeoutError
            When the service does not answer within 30 seconds.
        RuntimeError
            When the address answers as no Skyvane service does.
        """
        if not isinstance(name, str):
            raise TypeError(f"a backend name must be a str, got {type(name).__name__}")
        offered = self._request("GET", "/backends").get("backends")
        if not isinstance(offered, list):
            raise self._unexpected(200, "no list of backends")
        if name not in offered:
            raise ValueError(f"unknown Skyvane backend {name!r}; the service at {self.url} offers: "
                             f"{', '.join(map(str, offered))}")
        return SkyvaneBackend(self, name)

    # ------------------------------------------------------------------ transport

    def _request(self, method, path, body=None, timeout=REQUEST_TIMEOUT):
        headers = {"Authorization": "Bearer " + self._key, "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        cls = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        conn = cls(self._host, self._port, timeout=timeout)
        try:
            try:
                conn.request(method, self._prefix + API + path, body=data, headers=headers)
            except (BrokenPipeError, ConnectionResetError):
                if data is None:
                    raise
                # The service answers and closes without reading a body it refuses (a key it does not know, a
                # body over its limit): its answer is there to read all the same.
            response = conn.getresponse()
            raw = response.read()
            status = response.status
        except TimeoutError as e:
            raise TimeoutError(f"the Skyvane service at {self.url} did not answer within {timeout:g} s") from e
        except (ConnectionRefusedError, socket.gaierror) as e:
            raise ConnectionError(f"cannot reach the Skyvane service at {self.url}: {e}") from e
        except (OSError, http.client.HTTPException) as e:
            raise ConnectionError(f"the connection to the Skyvane service at {self.url} failed: "
                                  f"{e or type(e).__name__}") from e
        finally:
            conn.close()
        try:
            reply = json.loads(raw)
        except ValueError:
            reply = None
        if not isinstance(reply, dict):
            raise self._unexpected(status, "an answer that is not a JSON object")
        if status in (200, 202):
            return reply
        error = reply.get("error")
        message = error.get("message") if isinstance(error, dict) else None
        if not isinstance(message, str):
            raise self._unexpected(status, "no error message")
        if status == 401:
            # The service's reason follows, unless it only says again that the key was refused.
            refused = f"the Skyvane service at {self.url} refused the API key"
            raise PermissionError(refused if "refused" in message else f"{refused}: {message}")
        if status == 404:
            raise LookupError(f"{message}, at the Skyvane service at {self.url}")
        if status in (400, 413):
            raise ValueError(message)
        if status == 503:
            what = "job" if method == "POST" else "request"
            raise RuntimeError(f"the Skyvane service at {self.url} refused the {what}: {message}")
        raise RuntimeError(f"the Skyvane service at {self.url} failed: {message} (HTTP {status})")

    def _unexpected(self, status, what):
        return RuntimeError(f"unexpected answer from {self.url} (HTTP {status}, {what}): is it a Skyvane service?")


class SkyvaneBackend:
    """A machine of the Skyvane service, made by SkyvaneService.backend(name).

    Attributes
    ----------
    service : SkyvaneService
        The connection the machine's jobs go through.
    name : str
        The machine's name, such as "full_amplitude".
    """

    def __init__(self, service, name):
        self.service = service
        self.name = name

    def __repr__(self):
        return f"SkyvaneBackend({self.name!r}, url={self.service.url!r})"

    def run(self, prog, shots):
        """run(prog, shots) -> SkyvaneJob: submits the program as it is now and returns at once.

        The program travels as HalvaneIR text, so later changes to `prog` do not reach the job. The service
        checks it at submission, and its job runs on the local engine of the server as CPUQVM.run runs it,
        with the server's memory limit.

        Parameters
        ----------
        prog : QProg
            The program to run.
        shots : int
            The number of shots, from 0 to 2**31 - 1 (any integer type but bool, as CPUQVM.run takes it).

        Returns
        -------
        SkyvaneJob
            The submitted job; its result() waits for the outcome.

        Raises
        ------
        TypeError
            When `prog` is not a QProg or `shots` is not an integer.
        ValueError
            When `shots` is out of range, or the service refuses the request: a body over its size
            limit, or a program without measurements on more than 24 qubits whose 2^n probabilities
            would be too many to ship. A program over the server's memory limit is accepted and its job
            fails with MemoryError, which result() raises, naming the server's --memory-limit.
        RuntimeError
            When the service's job queue is full or the server is stopping.
        PermissionError, ConnectionError, TimeoutError
            As SkyvaneService.backend raises them.
        """
        if not isinstance(prog, QProg):
            raise TypeError(f"run expects a QProg, got {type(prog).__name__}")
        # The shots as CPUQVM.run takes them, checked by the engine's own rule with its messages (an integer
        # type, no bool, 0 to 2^31 - 1); what the run would hold is the server's to judge.
        _run_bytes(prog, shots)
        shots = operator.index(shots)
        body = {"backend": self.name, "program": convert_qprog_to_halvaneir(prog), "shots": shots}
        reply = self.service._request("POST", "/jobs", body)
        job_id = reply.get("id")
        if not isinstance(job_id, str):
            raise self.service._unexpected(202, "no job id")
        return SkyvaneJob(self.service, job_id)

    def full_amplitude_measure(self, prog, shots):
        """full_amplitude_measure(prog, shots) -> dict: runs the program and returns the distribution of its
        measured classical bits, every outcome listed (zeros included), keys as get_prob_dict() gives them.
        Each value is the outcome's relative frequency, count/shots, rounded up where the nearest double would
        make value * shots fall short of the count, so that int(value * shots) is the count itself. A program
        without measurements gives its exact probabilities over all qubits.

        Parameters
        ----------
        prog : QProg
            The program to run.
        shots : int
            The number of shots, from 0 to 2**31 - 1.

        Returns
        -------
        dict of str to float
            All 2^k bit strings over the k measured classical bits (the lowest-numbered bit rightmost), in
            ascending order, each with its frequency; for a program without measurements, all 2^n bit
            strings over its qubits with their exact probabilities.

        Raises
        ------
        MemoryError
            When a listing of all 2^k outcomes would exceed the engine's default memory limit (8 GiB), or
            the job itself failed with MemoryError.
        TypeError, ValueError, RuntimeError, PermissionError, ConnectionError, LookupError
            As run() and SkyvaneJob.result() raise them; it waits for the job as long as it runs.

        Examples
        --------
        ::

            machine.full_amplitude_measure(QProg(2) << X(0) << measure([0, 1], [0, 1]), 100)
            # {'00': 0.0, '01': 1.0, '10': 0.0, '11': 0.0}
        """
        return _measured_distribution(self.run(prog, shots).result())


class SkyvaneJob:
    """A job submitted to the Skyvane service; `id` names it to the service.

    Made by SkyvaneBackend.run(). Only the key that submitted the job can read it.

    Attributes
    ----------
    service : SkyvaneService
        The connection the job was submitted through.
    id : str
        The job's id at the service.
    """

    def __init__(self, service, job_id):
        self.service = service
        self.id = job_id
        self._result = None

    def __repr__(self):
        return f"SkyvaneJob({self.id!r}, url={self.service.url!r})"

    def result(self, timeout=None):
        """result(timeout=None) -> QResult: waits for the job to end, at most `timeout` seconds (None:
        as long as it runs), and returns its result, which reads out like CPUQVM().result(). A job that failed
        raises its exception; TimeoutError when the time is up, ConnectionError when the service is lost.

        Parameters
        ----------
        timeout : float or None, optional
            The most seconds to wait, a real number from 0 on; None (the default) waits as long as the job
            runs.

        Returns
        -------
        QResult
            The job's result: get_prob_dict, get_prob_list and get_counts give the same keys, orders and
            values, bit for bit, as a local run's. Once received it is kept, and later calls return it
            at once.

        Raises
        ------
        TypeError
            When `timeout` is neither a real number nor None (a bool is refused).
        ValueError
            When `timeout` is negative or NaN.
        TimeoutError
            When the job has not ended within `timeout` seconds; it goes on at the service, and result()
            may be called again.
        ValueError, TypeError, MemoryError, RuntimeError
            When the job failed at the service: its own exception type and message (a type other than
            these arrives as RuntimeError). A job that ran past the service's time limit, or that the
            stopping server ended, fails with RuntimeError.
        LookupError
            When the service knows no such job for this key (another key submitted it, or the service
            has dropped the finished job).
        PermissionError, ConnectionError
            When the service refuses the key, or cannot be reached or drops the connection.
        """
        if self._result is not None:
            return self._result
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
                raise TypeError(f"timeout must be a number of seconds or None, got {type(timeout).__name__}")
            if not timeout >= 0:
                raise ValueError(f"timeout must be non-negative, got {timeout}")
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        path = "/jobs/" + urllib.parse.quote(self.id, safe="")
        while True:
            wait = MAX_WAIT if deadline is None else max(0.0, min(MAX_WAIT, deadline - time.monotonic()))
            reply = self.service._request("GET", f"{path}?wait={wait:.3f}", timeout=wait + REQUEST_TIMEOUT)
            status = reply.get("status")
            if status == "done":
                try:
                    self._result = _result(reply["result"])
                except (KeyError, TypeError, ValueError) as e:
                    raise self.service._unexpected(200, f"a malformed result: {e}") from None
                return self._result
            if status == "failed":
                error = reply.get("error") or {}
                raise ERROR_TYPES.get(error.get("type"), RuntimeError)(error.get("message", "the job failed"))
            if status not in ("queued", "running"):
                raise self.service._unexpected(200, f"job status {status!r}")
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"Skyvane job {self.id} did not finish within {timeout:g} s (it is {status})")


def _result(payload):
    """The QResult of a job's raw outcome: it reads out exactly as CPUQVM().result() does, by the same code."""
    if not isinstance(payload, dict):
        raise ValueError("the result is not an object")
    raw = dict(payload)
    if "probs" in raw:
        raw["probs"] = base64.b64decode(raw["probs"], validate=True)
    return _result_from_raw(raw)


def _measured_distribution(result):
    """Every outcome of the measured bits with the frequency that multiplies back to its count."""
    raw = result._raw()
    if not raw["measured"]:
        return result.get_prob_dict()
    shots = raw["shots"]
    width = len(raw["cbits"])
    result._check_prob_dict()  # 2^width entries: MemoryError now rather than once memory runs out
    values = result.get_prob_list()  # count/shots for every outcome, over the measured bits
    for pattern, k in raw["counts"]:
        if values[pattern] * shots < k:
            values[pattern] = math.nextafter(values[pattern], math.inf)
    return {format(v, f"0{width}b") if width else "": f for v, f in enumerate(values)}


