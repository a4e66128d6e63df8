"""The Skyvane server's job runner: each worker process runs one job at a time on the local engine.

Jobs run in processes of their own so that a long simulation holding the interpreter lock never stalls the
server's network loop, and so that the server can stop a job by ending its process.
"""
import base64
import ctypes
import json
import os
import signal
import sys

from ..core import CPUQVM
from ..intermediate_compiler import convert_halvaneir_to_qprog
from ._protocol import ERROR_TYPES, MAX_SHIPPED_QUBITS


def run_job(text, shots, memory_limit):
    """Runs one program given as HalvaneIR text; returns the raw result as JSON text (see _protocol)."""
    prog = convert_halvaneir_to_qprog(text)
    vm = CPUQVM()
    if memory_limit is not None:
        vm.memory_limit = memory_limit
    vm.run(prog, shots)  # the engine's memory check comes first
    return encode_result(prog, vm.result(), shots)


def encode_result(prog, result, shots):
    """The raw outcome of `prog`'s run as JSON text (see _protocol)."""
    raw = result._raw()
    if not raw["measured"] and raw["n_qubits"] > MAX_SHIPPED_QUBITS:
        raise ValueError(f"a program without measurements yields all 2^{raw['n_qubits']} probabilities, too many "
                         f"to ship (at most {MAX_SHIPPED_QUBITS} qubits): measure the qubits you need")
    if "probs" in raw:
        raw["probs"] = base64.b64encode(raw["probs"]).decode("ascii")
    return json.dumps(raw, separators=(",", ":"))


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


def main(conn, server_pid):
    """Worker process: answers ("done", result JSON) or ("failed", type name, message) for each job received."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the server decides when its workers stop
    _end_with_parent()
    if os.getppid() != server_pid:  # the server died before the request above took effect
        return
    while True:
        try:
            job = conn.recv()
        except (EOFError, OSError):
            return
        if job is None:
            return
        try:
            reply = ("done", run_job(*job))
        except Exception as exc:  # every failure of a job goes back to its submitter
            name = type(exc).__name__
            if name in ERROR_TYPES:
                reply = ("failed", name, str(exc))
            else:
                reply = ("failed", "RuntimeError", f"{name}: {exc}")
        try:
            conn.send(reply)
        except (EOFError, OSError):
            return
