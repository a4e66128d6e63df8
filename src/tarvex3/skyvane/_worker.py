"""The Skyvane server's worker processes: each runs one job, or checks one submission, at a time.

Jobs run in processes of their own so that a long simulation holding the interpreter lock never stalls the
server's network loop, and so that the server can stop a job by ending its process. Submissions are read and
checked in processes too (reading a program of many megabytes takes a second), so that the network loop only
moves bytes.
"""
import base64
import ctypes
import json
import os
import signal
import sys

from ..core import CPUQVM, _raw_shape, _run_bytes
from ..intermediate_compiler import convert_halvaneir_to_qprog
from ._protocol import BACKENDS, ERROR_TYPES, MAX_SHIPPED_QUBITS, MAX_SHOTS, excerpt

FIELDS = {"backend", "program", "shots"}
LONGEST_INT = 30  # digits of a JSON integer read as a number; longer ones can only be refused
# How the engine's memory check ends its message, asking a local caller to raise CPUQVM.memory_limit; a job's
# message names the server's limit in its place.
ENGINE_LIMIT_HINT = " (raise `memory_limit` to allow it)"
SERVER_LIMIT_HINT = " (the Skyvane server's --memory-limit)"


class _LongInt:
    """A JSON integer too long to be any value a submission can hold (read without converting it)."""

    def __init__(self, digits):
        self.digits = digits

    def __repr__(self):
        return f"<an integer of {self.digits} digits>"


def _read_int(text):
    return int(text) if len(text) <= LONGEST_INT else _LongInt(len(text.lstrip("-")))


def _unshippable(n_qubits):
    return (f"a program without measurements yields all 2^{n_qubits} probabilities, too many to ship (at most "
            f"{MAX_SHIPPED_QUBITS} qubits): measure the qubits you need")


def check_submission(body, memory_limit):
    """Reads a job submission (the request body) and checks it as far as can be known before the run:
    ("ok", program text, shots), or ("refused", message) for the 400 answer."""
    try:
        request = json.loads(body, parse_int=_read_int)
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        return "refused", f"the request body is not JSON: {e}"
    if not isinstance(request, dict):
        return "refused", "the request body must be a JSON object"
    extra = set(request) - FIELDS
    if extra:
        return "refused", f"unexpected field {excerpt(min(extra))}"
    backend, program, shots = request.get("backend"), request.get("program"), request.get("shots")
    if backend not in BACKENDS:
        return "refused", f"unknown backend {excerpt(backend)}; the service offers: {', '.join(BACKENDS)}"
    if not isinstance(program, str):
        return "refused", "'program' must be HalvaneIR text"
    if type(shots) is not int or not 0 <= shots <= MAX_SHOTS:
        return "refused", f"'shots' must be an integer from 0 to {MAX_SHOTS}"
    try:
        program.encode("utf-8")
    except UnicodeEncodeError as e:  # JSON text may carry a lone surrogate ("\ud800"): no character of any text
        return "refused", f"'program' is not valid Unicode text: a lone surrogate at character {e.start}"
    try:
        prog = convert_halvaneir_to_qprog(program)
    except ValueError as e:
        return "refused", str(e)
    # A program without measurements that passes the engine's memory check would run to the end and then be
    # refused for its size: it is refused now. One that fails the check fails as a job, with the engine's
    # MemoryError, as it would locally.
    n_qubits, measured = _raw_shape(prog)
    limit = CPUQVM().memory_limit if memory_limit is None else memory_limit
    fits = _run_bytes(prog, shots) <= limit  # what the run holds at its peak, as the engine counts
    if not measured and n_qubits > MAX_SHIPPED_QUBITS and fits:
        return "refused", _unshippable(n_qubits)
    return "ok", program, shots


def run_job(text, shots, memory_limit):
    """Runs one program given as HalvaneIR text; returns the raw result as JSON bytes (see _protocol). Over the
    memory limit, the engine's MemoryError names the server's limit, which the client cannot raise."""
    prog = convert_halvaneir_to_qprog(text)
    vm = CPUQVM()
    if memory_limit is not None:
        vm.memory_limit = memory_limit
    try:
        vm.run(prog, shots)  # the engine's memory check comes first
        return encode_result(prog, vm.result(), shots)
    except MemoryError as e:
        message = str(e)
        if not message.endswith(ENGINE_LIMIT_HINT):
            raise
        raise MemoryError(message[:-len(ENGINE_LIMIT_HINT)] + SERVER_LIMIT_HINT) from None


def encode_result(prog, result, shots):
    """The raw outcome of `prog`'s run as JSON bytes (see _protocol), made once: the probabilities' base64
    text is placed into the JSON as it is, without a further copy of the text as a str."""
    raw = result._raw()
    if not raw["measured"] and raw["n_qubits"] > MAX_SHIPPED_QUBITS:
        raise ValueError(_unshippable(raw["n_qubits"]))
    probs = raw.pop("probs", None)
    head = json.dumps(raw, separators=(",", ":")).encode("ascii")
    if probs is None:
        return head
    return b"".join((head[:-1], b',"probs":"', base64.b64encode(probs), b'"}'))


def _end_with_parent():
    """Asks Linux to end this process when the server dies, even in the middle of a job that holds the
    interpreter lock; elsewhere a worker ends when it next reads from its closed pipe."""
    if not sys.platform.startswith("linux"):
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _answer(request):
    """The reply to ("run", text, shots, memory_limit) or ("check", body, memory_limit), and the result bytes
    that follow a run's ("done", size) reply. (A check's body arrives as raw bytes after ("check",
    memory_limit), not pickled, so that the server does not hold a second copy of it.)"""
    try:
        if request[0] == "check":
            return check_submission(*request[1:]), None
        payload = run_job(*request[1:])
        return ("done", len(payload)), payload
    except Exception as exc:  # every failure of a job goes back to its submitter
        name = type(exc).__name__
        if name in ERROR_TYPES:
            return ("failed", name, str(exc)), None
        return ("failed", "RuntimeError", f"{name}: {exc}"), None


def main(conn, server_pid):
    """Worker process: answers each request received until the pipe closes. A run's result travels as raw
    bytes after its reply, not pickled, so that neither side holds it twice."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the server decides when its workers stop
    _end_with_parent()
    if os.getppid() != server_pid:  # the server died before the request above took effect
        return
    while True:
        try:
            request = conn.recv()
        except (EOFError, OSError):
            return
        if request is None:
            return
        if request[0] == "check":
            try:
                request = ("check", conn.recv_bytes(), request[1])
            except (EOFError, OSError):
                return
        reply, payload = _answer(request)
        request = None
        try:
            conn.send(reply)
            if payload is not None:
                conn.send_bytes(payload)
        except (EOFError, OSError):
            return
