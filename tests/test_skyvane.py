"""The Skyvane job service: the HalvaneIR reader, the server started for real on loopback, and its client."""
import asyncio
import gc
import gzip
import http.client
import itertools
import json
import math
import multiprocessing
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings
import zlib

import numpy as np
import pytest

from helpers import ANGLED, SINGLE, SKYVANE_KEYS, SKYVANE_MAX_BODY, random_gate
from tarvex3.core import CNOT, CPUQVM, QCircuit, QProg, RX, RZ, H, X, measure
from tarvex3.intermediate_compiler import convert_halvaneir_to_qprog, convert_qprog_to_halvaneir
from tarvex3.core import _result_from_raw
from tarvex3.skyvane import SkyvaneJob, SkyvaneService, _measured_distribution, _result, _worker
from tarvex3.skyvane.__main__ import main as skyvane_main
from tarvex3.skyvane.server import STOPPED, LocalServer, _Process

ALICE, BOB = SKYVANE_KEYS

# ------------------------------------------------------------------ random programs

def random_program(rng, n, n_gates, measurements=0, odd=False):
    """Random gates (see random_gate) on qubits 0..n-1 and `measurements` measurements anywhere among them
    (into any classical bit below n, or beyond for a program without a declared size)."""
    sized = rng.random() < 0.5
    prog = QProg(n) if sized else QProg()
    steps = ["gate"] * n_gates + ["measure"] * measurements
    rng.shuffle(steps)
    for step in steps:
        if step == "gate":
            prog << random_gate(rng, n, odd)
        else:
            prog << measure(rng.randrange(n), rng.randrange(n if sized else n + 2))
    return prog


def outcome(call, *args):
    """A read-out's value (dicts as their items, so order counts) or its exception type and message."""
    try:
        value = call(*args)
    except Exception as e:
        return type(e), str(e)
    return list(value.items()) if isinstance(value, dict) else value


# ------------------------------------------------------------------ the HalvaneIR reader


@pytest.mark.parametrize("seed", range(4))
def test_halvaneir_round_trip_is_exact(seed):
    rng = random.Random(seed)
    kinds = set()
    for _ in range(60):
        prog = random_program(rng, rng.randint(1, 6), rng.randint(0, 25), rng.randint(0, 3), odd=True)
        text = convert_qprog_to_halvaneir(prog)
        back = convert_halvaneir_to_qprog(text)
        assert convert_qprog_to_halvaneir(back) == text
        # repr keeps every bit of an angle, the sign of zero included
        assert repr(back.operations()) == repr(prog.operations())
        assert (back.qubits(), back.cbits()) == (prog.qubits(), prog.cbits())
        kinds |= {(op[0], bool(op[2]), op[4]) for op in prog.operations()}
    angled = {f.__name__ for f, _ in ANGLED}
    assert {name for name, _, _ in kinds} == {f.__name__ for f in SINGLE} | angled | {"SWAP", "BARRIER", "MEASURE"}
    assert {(c, d) for n, c, d in kinds if n in angled} == {(c, d) for c in (False, True) for d in (False, True)}


def test_halvaneir_reads_text_written_by_hand():
    canonical = convert_halvaneir_to_qprog("QINIT 2\nCREG 2\nRX q[1],(0.5) CONTROL q[0] DAGGER\nMEASURE q[1],c[0]\n")
    loose = convert_halvaneir_to_qprog("\r\n  QINIT 2\r\n\r\nCREG  2 \r\nRX q[1] , ( 0.5 )  CONTROL q[0]  DAGGER\r\n"
                                       "MEASURE q[1],c[0]")
    assert repr(loose.operations()) == repr(canonical.operations()) == \
        "[('RX', [1], [0], [0.5], True), ('MEASURE', [1], [], [0], False)]"
    # Counts the export never writes: the program runs on QINIT qubits.
    spare = convert_halvaneir_to_qprog("QINIT 3\nCREG 1\nH q[0]\n")
    assert spare.qubits() == [0, 1, 2]
    vm = CPUQVM()
    vm.run(spare, 1)
    assert vm.result().get_prob_list() == [0.5000000000000001, 0.5000000000000001] + [0.0] * 6
    assert convert_halvaneir_to_qprog("QINIT 1\nCREG 4\nMEASURE q[0],c[3]\n").cbits() == [0, 1, 2, 3]
    with pytest.raises(TypeError, match=r"^Argument .text. has incorrect type \(expected str, got bytes\)$"):
        convert_halvaneir_to_qprog(b"QINIT 1\nCREG 1\n")


HEAD = "QINIT 2\nCREG 2\n"


@pytest.mark.parametrize("text, message", [
    ("", "line 1: expected QINIT <number of qubits>, got end of text"),
    ("QINIT 2\n", "line 2: expected CREG <number of classical bits>, got end of text"),
    ("CREG 2\nQINIT 2\n", "line 1: expected QINIT <number of qubits>, got 'CREG 2'"),
    ("QINIT two\nCREG 2\n", "line 1: expected number of qubits, got 'two'"),
    ("QINIT 99999999999\nCREG 2\n", "line 1: number of qubits 99999999999 is too large"),
    ("QINIT 2 3\nCREG 2\n", "line 1: unexpected '3' after QINIT 2"),
    (HEAD + "\n\nFOO q[0]\n", "line 5: unknown gate 'FOO'"),
    (HEAD + "MATRIX q[0]\n", "line 3: unknown gate 'MATRIX'"),
    (HEAD + "QINIT 3\n", "line 3: QINIT may stand only at the start"),
    (HEAD + "H\n", "line 3: expected q[<qubit>], got end of line"),
    (HEAD + "H q[0\n", "line 3: expected ']' after q[0, got end of line"),
    (HEAD + "H q[0],q[1]\n", "line 3: H takes 1 qubit, got 2"),
    (HEAD + "SWAP q[0]\n", "line 3: SWAP takes 2 qubits, got 1"),
    (HEAD + "RX q[0]\n", "line 3: RX takes 1 angle in parentheses, as in RX q[0],(0.5)"),
    (HEAD + "U3 q[0],(1,2)\n", "line 3: U3 takes 3 angles, got 2"),
    (HEAD + "H q[0],(1)\n", "line 3: H takes 0 angles, got 1"),
    (HEAD + "RX q[0],(abc)\n", "line 3: 'abc' is not an angle"),
    (HEAD + "RX q[0],(1e999)\n", "line 3: angle '1e999' is out of range"),
    (HEAD + "RX q[0],(inf)\n", "line 3: angle 'inf' is not a finite number"),
    (HEAD + "U2 q[0],(0,nan)\n", "line 3: angle 'nan' is not a finite number"),
    (HEAD + "RX q[0],(0.5\n", "line 3: expected ')' after the angles, got end of line"),
    (HEAD + "H q[2]\n", "line 3: qubit q[2] is outside QINIT 2"),
    (HEAD + "H q[0] CONTROL q[5]\n", "line 3: qubit q[5] is outside QINIT 2"),
    (HEAD + "X q[0] CONTROL q[0]\n", "line 3: qubit 0 is used twice in one X gate"),
    (HEAD + "H q[0] DAGGER DAGGER\n", "line 3: unexpected 'DAGGER'"),
    (HEAD + "H q[0] junk\n", "line 3: unexpected 'junk'"),
    (HEAD + "BARRIER q[0] DAGGER\n", "line 3: a BARRIER has no inverse flag"),
    (HEAD + "BARRIER q[0] CONTROL q[1]\n", "line 3: a BARRIER takes no controls"),
    (HEAD + "MEASURE q[0] c[0]\n", "line 3: expected ',' between the qubit and the classical bit, got 'c[0]'"),
    (HEAD + "MEASURE q[0],c[2]\n", "line 3: classical bit c[2] is outside CREG 2"),
    (HEAD + "H q[0]\n\nX q[\ud800]\n", "line 5: U+D800 is a lone surrogate, not a character"),
    (HEAD + "H q[0] -" + "\u00e9" * 30, "line 3: unexpected '-" + "\u00e9" * 19 + "...'"),  # 40 bytes end in an \u00e9
    (HEAD + "H q[0] " + "\U0001f600" * 12, "line 3: unexpected '" + "\U0001f600" * 10 + "...'"),
    ("QINIT 2\nCREG 4\nH q[0]\nMEASURE q[0],c[3]\n", "line 4: classical bit c[3] is outside QINIT 2 (more classical "
     "bits than qubits need a program that uses its last qubit and its last classical bit)"),
])
def test_halvaneir_malformed_text_names_the_line(text, message):
    with pytest.raises(ValueError) as info:
        convert_halvaneir_to_qprog(text)
    assert str(info.value) == message


def test_halvaneir_long_control_lists_read_in_linear_time():
    n = 200_000
    text = f"QINIT {n}\nCREG 0\nX q[0] CONTROL " + ",".join(f"q[{i}]" for i in range(1, n)) + "\n"
    started = time.monotonic()
    convert_halvaneir_to_qprog(text)
    with pytest.raises(ValueError, match="^line 3: qubit 7 is used twice in one X gate$"):
        convert_halvaneir_to_qprog(text[:-1] + ",q[7]\n")
    assert time.monotonic() - started < 30  # pairwise checks would take hours


# ------------------------------------------------------------------ results read out as locally


def address_lists(rng, n):
    lists = [None, [], list(range(n)), list(reversed(range(n))), [n - 1], rng.sample(range(n), rng.randint(1, n)),
             [0, 0], n - 1, range(n), (0,), [n], [-1], "ab", 1.5, [True]]
    return lists


def test_unmeasured_probabilities_equal_local_ones_exactly(skyvane_machine):
    rng = random.Random(11)
    vm = CPUQVM()
    sizes = [1, 2, 3, 4, 5, 6, 8, 9, 10, 12] * 3 + [14]  # gate by gate below kFusionMinQubits, fused above
    for n in sizes:
        prog = random_program(rng, n, rng.randint(0, 10 if n >= 14 else 40))
        result = skyvane_machine.run(prog, rng.randint(0, 3)).result(timeout=120)
        vm.run(prog, 1)
        local = vm.result()
        width = len(prog.qubits())
        for qubits in address_lists(rng, width):
            assert outcome(result.get_prob_dict, qubits) == outcome(local.get_prob_dict, qubits), qubits
            assert outcome(result.get_prob_list, qubits) == outcome(local.get_prob_list, qubits), qubits
        assert result.get_counts() == local.get_counts() == {}
        assert list(skyvane_machine.full_amplitude_measure(prog, 5).items()) == list(local.get_prob_dict().items())


def test_probabilities_rounded_above_one_are_reported_as_one(skyvane_machine):
    # |a|^2 = re^2 + im^2 of a unit amplitude can round to 1.0000000000000002: locally such a value is
    # reported as 1.0, and the service, which checks every probability it receives, returns it unchanged.
    rng = random.Random(8)
    angles = [-5.4632291451114474] + [rng.uniform(-2 * math.pi, 2 * math.pi) for _ in range(120)]
    rounded_above = [a for a in angles if np.cos(a / 2) ** 2 + np.sin(a / 2) ** 2 > 1]
    assert rounded_above  # the case arises among these angles
    programs = [QProg(1) << RZ(0, a) for a in angles]
    programs += [random_program(rng, rng.randint(1, 6), rng.randint(1, 20)) for _ in range(40)]
    jobs = [skyvane_machine.run(prog, 1) for prog in programs]
    vm = CPUQVM()
    for prog, job in zip(programs, jobs):
        vm.run(prog, 1)
        local = vm.result().get_prob_list()
        assert max(local) <= 1.0
        assert job.result(timeout=120).get_prob_list() == local
        assert all(p <= 1.0 for p in vm.result().get_prob_dict([0]).values())


def test_results_cross_the_wire_unchanged():
    # A run's raw outcome, encoded as the server sends it and rebuilt on the client, reads out as the run does.
    rng = random.Random(5)
    vm = CPUQVM()
    vm.seed(3)
    for _ in range(80):
        n = rng.randint(1, 5)
        prog = random_program(rng, n, rng.randint(0, 12), rng.randint(1, 4))
        shots = rng.choice([0, 1, 7, 100])
        vm.run(prog, shots)
        local = vm.result()
        remote = _result(json.loads(_worker.encode_result(prog, local, shots)))
        width = max(len(prog.qubits()), len(prog.cbits()))
        for addresses in address_lists(rng, width) + [[c for c in prog.cbits()]]:
            assert outcome(remote.get_prob_dict, addresses) == outcome(local.get_prob_dict, addresses)
            assert outcome(remote.get_prob_list, addresses) == outcome(local.get_prob_list, addresses)
        assert list(remote.get_counts().items()) == list(local.get_counts().items())


def test_measured_programs_through_the_service(skyvane_machine):
    vm = CPUQVM()
    programs = [
        QProg(2) << X(0) << measure([0, 1], [1, 0]),  # crosswise
        QProg(3) << X(1) << measure(1, 0) << measure(1, 2) << X(1) << measure(1, 1),  # measured again, mid-circuit
        QProg() << X(0) << measure(0, 5),  # classical bit beyond the qubits
        QProg() << X(0) << measure([0] * 63, list(range(63))),  # 63 measured bits: the engine's limit
        QProg(3) << X(0) << measure(2, 0) << measure(2, 2) << measure(0, 1),  # one qubit into two bits
    ]
    for prog in programs:
        remote = skyvane_machine.run(prog, 50).result(timeout=60)
        vm.run(prog, 50)
        local = vm.result()
        for addresses in [None, [0], [1], [0, 1], [2, 1, 0], [5], [3]]:
            assert outcome(remote.get_prob_dict, addresses) == outcome(local.get_prob_dict, addresses)
            assert outcome(remote.get_prob_list, addresses) == outcome(local.get_prob_list, addresses)
        assert list(remote.get_counts().items()) == list(local.get_counts().items())
    assert skyvane_machine.full_amplitude_measure(programs[0], 50) == {"00": 0.0, "01": 0.0, "10": 1.0, "11": 0.0}
    listed = skyvane_machine.full_amplitude_measure(programs[-1], 50)
    assert listed == {format(v, "03b"): float(v == 0b010) for v in range(8)}


def test_full_amplitude_measure_lists_every_outcome_and_gives_back_the_counts(skyvane_machine):
    # No shot reads 1, yet the "1" entry is there.
    assert skyvane_machine.full_amplitude_measure(QProg(2) << H(1) << measure(0, 1), 40) == {"0": 1.0, "1": 0.0}
    # count/shots times shots can fall short of the count (29/100*100 < 29): the entry is nudged up one unit.
    nudged = 0
    for shots in range(1, 160):
        for k in range(shots + 1):
            counts = [[v, c] for v, c in ((0, shots - k), (1, k)) if c]
            payload = {"n_qubits": 1, "shots": shots, "measured": True, "cbits": [0], "qubit_cbit": [[0, 0]],
                       "counts": counts}
            dist = _measured_distribution(_result(payload))
            assert list(dist) == ["0", "1"]
            assert int(dist["1"] * shots) == k and int(dist["0"] * shots) == shots - k
            assert dist["1"] in (k / shots, math.nextafter(k / shots, math.inf))
            nudged += dist["1"] != k / shots
    assert nudged > 0


@pytest.mark.parametrize("change, words", [
    (lambda d: d.update(n_qubits=63), "'n_qubits' is out of range"),
    (lambda d: d.update(measured=1), "'measured' is not a bool"),
    (lambda d: d.update(shots=99), "the counts do not add up to the shots"),
    (lambda d: d.update(counts=[[1, 50], [0, 50]]), "the outcomes are not ascending"),
    (lambda d: d.update(counts=[[4, 100]]), "'counts' is out of range"),
    (lambda d: d.update(cbits=[1, 0]), "the classical bits are not ascending"),
    (lambda d: d.update(qubit_cbit=[[0, 7]]), "a qubit is measured into a classical bit that is not listed"),
    (lambda d: d.update(measured=False, probs=b"\0" * 8), "the probabilities do not match the qubits"),
    (lambda d: d.update(measured=False, probs=b"\xff" * 32), "a probability outside [0, 1]"),
    # 8 << 61 wraps to 0 in 64 bits: the size check must not be fooled by it.
    (lambda d: d.update(n_qubits=61, shots=1, measured=False, probs=b""), "the probabilities do not match the qubits"),
    (lambda d: d.update(cbits=5), "'cbits' is not a list"),
    (lambda d: d.update(counts=[[0, 2**70]]), "'counts' is out of range"),
    (lambda d: d.update(counts=[(0, 50), "ab"]), "'counts' holds something else than pairs"),
    (lambda d: d.update(cbits=list(range(64))), "too many classical bits"),
    (lambda d: d.update(qubit_cbit=[[0, 0], [0, 1]]), "a qubit is listed twice in 'qubit_cbit'"),
    (lambda d: d.pop("shots"), "no 'shots'"),
])
def test_malformed_results_are_refused(change, words):
    raw = {"n_qubits": 2, "shots": 100, "measured": True, "cbits": [0, 1], "qubit_cbit": [[0, 0], [1, 1]],
           "counts": [[0, 50], [3, 50]]}
    _result_from_raw(dict(raw))  # the unchanged outcome is accepted
    change(raw)
    with pytest.raises(ValueError, match=re.escape("malformed result: " + words)):
        _result_from_raw(raw)


def test_program_too_large_to_ship_whole(monkeypatch):
    vm = CPUQVM()
    prog = QProg(3) << H(0)
    vm.run(prog, 1)
    monkeypatch.setattr(_worker, "MAX_SHIPPED_QUBITS", 2)
    with pytest.raises(ValueError, match=r"all 2\^3 probabilities, too many to ship \(at most 2 qubits\)"):
        _worker.encode_result(prog, vm.result(), 1)


# ------------------------------------------------------------------ raw requests


def raw_request(url, method, path, body=b"", key=ALICE, headers=None):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    all_headers = {} if key is None else {"Authorization": f"Bearer {key}"}
    all_headers.update(headers or {})
    try:
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def job_body(program="QINIT 1\nCREG 1\nH q[0]\n", shots=1, backend="full_amplitude", **extra):
    return json.dumps({"backend": backend, "program": program, "shots": shots, **extra}).encode()


def test_refused_keys(skyvane_server):
    with pytest.raises(PermissionError) as info:
        SkyvaneService(api_key="not-a-key-of-this-service", url=skyvane_server.url).backend("full_amplitude")
    assert str(info.value) == f"the Skyvane service at {skyvane_server.url} refused the API key"
    for headers in [{}, {"Authorization": "Basic " + ALICE}, {"Authorization": "Bearer"},
                    {"Authorization": "Bearer " + ALICE + "x"}, {"Authorization": "Bearer " + ALICE[:-1]}]:
        status, reply = raw_request(skyvane_server.url, "GET", "/v1/backends", key=None, headers=headers)
        assert status == 401 and reply["error"]["type"] == "PermissionError", headers
    # The key is checked before anything of the body: broken or oversized bodies get the same refusal.
    for body in [b"{not json", b"x" * (SKYVANE_MAX_BODY + 1)]:
        status, _ = raw_request(skyvane_server.url, "POST", "/v1/jobs", body, key="not-a-key-of-this-service")
        assert status == 401


def test_another_keys_job_cannot_be_read(skyvane_server, skyvane_machine):
    job = skyvane_machine.run(QProg(1) << X(0), 1)
    assert job.result(timeout=60).get_prob_list() == [0.0, 1.0]
    bob = SkyvaneService(api_key=BOB, url=skyvane_server.url)
    with pytest.raises(LookupError, match=f"no job '{job.id}' for this key"):
        SkyvaneJob(bob, job.id).result(timeout=10)
    with pytest.raises(LookupError, match="no job 'made-up' for this key"):
        SkyvaneJob(skyvane_machine.service, "made-up").result(timeout=10)
    # Job ids: unguessable, as 144 random bits.
    ids = {skyvane_machine.run(QProg(1), 0).id for _ in range(20)}
    assert len(ids) == 20 and all(re.fullmatch(r"[A-Za-z0-9_-]{24}", i) for i in ids)


@pytest.mark.parametrize("method, path, body, status, message", [
    ("POST", "/v1/jobs", b"{not json", 400, "the request body is not JSON"),
    ("POST", "/v1/jobs", b"[" * 100_000, 400, "the request body is not JSON"),
    ("POST", "/v1/jobs", b"[1, 2]", 400, "the request body must be a JSON object"),
    ("POST", "/v1/jobs", job_body(priority=1), 400, "unexpected field 'priority'"),
    ("POST", "/v1/jobs", job_body(backend="gpu"), 400, "unknown backend 'gpu'; the service offers: full_amplitude"),
    ("POST", "/v1/jobs", job_body(program=5), 400, "'program' must be HalvaneIR text"),
    ("POST", "/v1/jobs", job_body(shots=True), 400, "'shots' must be an integer from 0 to 2147483647"),
    ("POST", "/v1/jobs", job_body(shots=-1), 400, "'shots' must be an integer from 0 to 2147483647"),
    ("POST", "/v1/jobs", job_body(shots=2.0), 400, "'shots' must be an integer from 0 to 2147483647"),
    ("POST", "/v1/jobs", job_body(shots=2**31), 400, "'shots' must be an integer from 0 to 2147483647"),
    ("POST", "/v1/jobs", job_body(program="QINIT 1\nCREG 1\nFOO q[0]\n"), 400, "line 3: unknown gate 'FOO'"),
    # JSON can carry a lone surrogate, which no text holds, and integers of any length.
    ("POST", "/v1/jobs", job_body(program="QINIT 1\nCREG 1\nH q[0]\ud800\n"), 400,
     "'program' is not valid Unicode text: a lone surrogate at character 21"),
    ("POST", "/v1/jobs", job_body().replace(b'"shots": 1', b'"shots": ' + b"9" * 5000), 400,
     "'shots' must be an integer from 0 to 2147483647"),
    ("POST", "/v1/jobs", job_body(backend=10 ** 40), 400, "unknown backend <an integer of 41 digits>"),
    ("POST", "/v1/jobs", b"\xff\xfe{}", 400, "the request body is not JSON"),
    ("POST", "/v1/jobs", b"{}" + b" " * SKYVANE_MAX_BODY, 413,
     f"the request body exceeds the service's limit of {SKYVANE_MAX_BODY} bytes"),
    ("GET", "/v1/jobs/x?wait=soon", b"", 404, "no job 'x' for this key"),
    # What the client sent is quoted, escaped, up to 40 characters and an ellipsis.
    pytest.param("GET", "/v1/jobs/" + "j" * 5000, b"", 404,
                 "no job '" + "j" * 40 + "...' for this key (finished jobs are kept", id="long-id"),
    pytest.param("GET", "/v1/jobs/%00" + "j" * 5000, b"", 404, "no job '\\x00" + "j" * 39 + "...' for this key",
                 id="long-escaped-id"),
    pytest.param("POST", "/v1/jobs", job_body(backend="b" * 5000), 400,
                 "unknown backend '" + "b" * 40 + "...'; the service offers: full_amplitude", id="long-backend"),
    pytest.param("POST", "/v1/jobs", job_body(backend=[1] * 5000), 400,
                 "unknown backend [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, ...; the service offers: full_amplitude",
                 id="long-backend-list"),
    pytest.param("POST", "/v1/jobs", job_body(**{"f" * 5000: 1}), 400, "unexpected field '" + "f" * 40 + "...'",
                 id="long-field"),
    ("GET", "/v1/nowhere", b"", 404, "Not Found"),
    ("DELETE", "/v1/jobs", b"", 405, "Method Not Allowed"),
])
def test_malformed_and_oversized_requests_are_refused(skyvane_server, method, path, body, status, message):
    got, reply = raw_request(skyvane_server.url, method, path, body)
    assert got == status and reply["error"]["message"].startswith(message)
    assert len(reply["error"]["message"]) < 200


GZIP_BOMB = gzip.compress(b" " * (64 * SKYVANE_MAX_BODY))
TRAILING = "the request body is not valid compressed data: bytes follow the end of its compressed data"


def chunked(*pieces):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces + (b"",))


@pytest.mark.parametrize("headers, body, status, message", [
    ({"Content-Encoding": "gzip"}, gzip.compress(job_body()), 202, None),
    ({"Content-Encoding": "deflate"}, zlib.compress(job_body()), 202, None),
    ({"Transfer-Encoding": "chunked"}, chunked(job_body()[:10], job_body()[10:]), 202, None),
    ({"Content-Encoding": "gzip"}, GZIP_BOMB, 413, f"the request body exceeds the service's limit of {SKYVANE_MAX_BODY}"),
    ({"Transfer-Encoding": "chunked"}, chunked(b" " * SKYVANE_MAX_BODY, b"{}"), 413, "the request body exceeds"),
    ({"Transfer-Encoding": "chunked"}, b"zz\r\n{}\r\n0\r\n\r\n", 400, "malformed request: a chunk size"),
    ({"Content-Encoding": "gzip"}, b"not gzip", 400, "the request body is not valid compressed data"),
    ({"Content-Encoding": "gzip"}, gzip.compress(job_body())[:-9], 400, "the request body is not valid compressed"),
    # Nothing after the end of the compressed data is dropped unread: a second gzip member, or any other bytes.
    ({"Content-Encoding": "gzip"}, gzip.compress(job_body()) + gzip.compress(b"x"), 400, TRAILING),
    ({"Content-Encoding": "gzip"}, gzip.compress(job_body()) + b"\0", 400, TRAILING),
    ({"Content-Encoding": "deflate"}, zlib.compress(job_body()) + b"junk", 400, TRAILING),
    ({"Content-Encoding": "gzip", "Transfer-Encoding": "chunked"},
     chunked(gzip.compress(job_body()), gzip.compress(b"x")), 400, TRAILING),
    ({"Content-Encoding": "br"}, job_body(), 400, "unsupported Content-Encoding"),
])
def test_request_bodies_compressed_chunked_and_bombs(skyvane_server, headers, body, status, message):
    got, reply = raw_request(skyvane_server.url, "POST", "/v1/jobs", body, headers=headers)
    assert got == status, reply
    assert message is None or reply["error"]["message"].startswith(message)


def exchange(url, data, timeout=10):
    """Sends raw bytes on a new connection; everything the server answers until it closes the connection (or
    until `timeout` seconds pass without a byte)."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as conn:
        conn.sendall(data)
        answer = b""
        try:
            while chunk := conn.recv(65536):
                answer += chunk
        except (TimeoutError, ConnectionResetError):
            pass
        return answer


def one_answer(url, data, timeout=10, interim=False):
    """Sends raw bytes on a new connection; the head and body of the first answer (after any "100 Continue", or
    that one itself, with an empty body, if `interim`)."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as conn:
        conn.sendall(data)
        stream = conn.makefile("rb")
        while True:
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = stream.readline()
                assert line, head
                head += line
            if not head.startswith(b"HTTP/1.1 100 "):
                break
            if interim:
                return head[:-4], b""
        length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
        return head[:-4], stream.read(length)


def key_pieces(key, width=8):
    return {key[i:i + width] for i in range(len(key) - width + 1)}


def test_hostile_request_heads_never_show_the_key(skyvane_server):
    key = ALICE.encode()
    for head, status in [
        (b"Authorization: Bearer " + key + b"\x00zz\r\n", 400),
        (b"Authorization: Bearer " + key + b"\x7fzz\r\n", 400),
        (b"Authorization: Bearer " + key + b"\rzz\r\n", 400),
        (b"Authorization: Bearer " + key + b"\r\n Bearer " + key + b"\r\n", 400),  # folded
        (b"Authorization " + key + b"\r\n", 400),
        (b"Authorization: Bearer " + key + b"\r\nAuthorization: Bearer " + key + b"\r\n", 400),
        (b"Authorization: Bearer " + key * 2000 + b"\r\n", 431),
        (b"X: " + key + b"\n", 400),  # a bare LF
    ]:
        answer = exchange(skyvane_server.url, b"GET /v1/backends HTTP/1.1\r\nHost: x\r\n" + head + b"\r\n")
        assert answer.startswith(b"HTTP/1.1 %d " % status), (head, answer)
        assert not any(piece.encode() in answer for piece in key_pieces(ALICE)), answer
        assert json.loads(answer.partition(b"\r\n\r\n")[2])["error"]["type"] == "ValueError"
    answer = exchange(skyvane_server.url, b"GET /v1/backends?key=" + key + b" HTTP/7.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 505 ") and key not in answer
    # Keep-alive, HEAD and pipelined requests still work.
    good = b"Authorization: Bearer " + key + b"\r\n"
    answer = exchange(skyvane_server.url, b"HEAD /v1/backends HTTP/1.1\r\nHost: x\r\n" + good + b"\r\n"
                      b"GET /v1/backends HTTP/1.1\r\nHost: x\r\n" + good + b"Connection: close\r\n\r\n")
    assert answer.count(b"HTTP/1.1 200 OK") == 2 and answer.endswith(b'\r\n\r\n{"backends": ["full_amplitude"]}')


AUTH = b"Authorization: Bearer " + ALICE.encode() + b"\r\n"
BODY = job_body()


def post(*lines, body=BODY, version=b"1.1"):
    """A job submission with the key, the given header lines (each without its CRLF) and the body."""
    return (b"POST /v1/jobs HTTP/" + version + b"\r\n" + AUTH + b"".join(line + b"\r\n" for line in lines) + b"\r\n"
            + body)


LENGTH = b"Content-Length: %d" % len(BODY)
GET_WITH_KEY = b"GET /v1/backends HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer"


def case(name, request_bytes, status, message=None):
    return pytest.param(request_bytes, status, message, id=name)


@pytest.mark.parametrize("request_bytes, status, message", [
    # Framing and routing headers are read from their bytes: only SP and HTAB are trimmed, so NBSP (0xA0) and NEL
    # (0x85), which str.strip() would remove, make the header malformed, and so does anything else beyond its
    # grammar.
    case("te-nbsp", post(b"Host: x", b"Transfer-Encoding: chunked\xa0", body=chunked(BODY)), 400,
         "malformed request: unsupported Transfer-Encoding"),
    case("te-nel", post(b"Host: x", b"Transfer-Encoding: \x85chunked", body=chunked(BODY)), 400,
         "malformed request: unsupported Transfer-Encoding"),
    case("length-nel", post(b"Host: x", LENGTH + b"\x85"), 400, "malformed request: Content-Length is not"),
    case("length-nbsp", post(b"Host: x", b"Content-Length: \xa0%d" % len(BODY)), 400,
         "malformed request: Content-Length is not"),
    case("length-list", post(b"Host: x", LENGTH + b", %d" % len(BODY)), 400,
         "malformed request: Content-Length is not"),
    case("length-sign", post(b"Host: x", b"Content-Length: +%d" % len(BODY)), 400,
         "malformed request: Content-Length is not"),
    case("coding-nbsp", post(b"Host: x", LENGTH, b"Content-Encoding: identity\xa0"), 400,
         "unsupported Content-Encoding"),
    case("expect-nbsp", post(b"Host: x", LENGTH, b"Expect: 100-continue\xa0"), 400,
         "malformed request: the Expect header"),
    case("connection-nel", post(b"Host: x", LENGTH, b"Connection: close\x85"), 400,
         "malformed request: the Connection header"),
    case("host-nbsp", post(b"Host: x\xa0", LENGTH), 400, "malformed request: the Host header"),
    case("host-blank", post(b"Host: a b", LENGTH), 400, "malformed request: the Host header"),
    case("key-nbsp", GET_WITH_KEY + b" " + ALICE.encode() + b"\xa0\r\n\r\n", 400,
         "malformed request: the Authorization header"),
    case("key-tab", GET_WITH_KEY + b"\t" + ALICE.encode() + b"\r\n\r\n", 400,
         "malformed request: the Authorization header"),
    # Well-formed values still work: blanks and tabs around them, any case, an empty Host, an IPv6 address.
    case("blanks-and-tabs", post(b"Host: \t127.0.0.1:80 ", b"Content-Length:\t%d " % len(BODY),
                                 b"Connection: Keep-Alive, close"), 202),
    case("case-and-empty-host", post(b"host:", b"Transfer-Encoding: CHUNKED", b"Expect: 100-Continue",
                                     body=chunked(BODY)), 202),
    case("ipv6-host", post(b"Host: [::1]:8765", LENGTH, b"Content-Encoding: Identity"), 202),
    case("two-blanks-before-key", GET_WITH_KEY + b"  " + ALICE.encode() + b"\r\n\r\n", 200),
    # Another scheme is a refusal, not a malformed request.
    case("auth-params", b"GET /v1/backends HTTP/1.1\r\nHost: x\r\nAuthorization: Digest realm=\"a\\\"b\", nonce=x"
                        b"\r\n\r\n", 401, "an API key is required"),
    # An HTTP/1.1 request needs one Host header (RFC 9112, 3.2); HTTP/1.0 may go without.
    case("no-host", post(LENGTH), 400, "malformed request: an HTTP/1.1 request needs a Host header"),
    case("two-hosts", post(b"Host: x", b"Host: x", LENGTH), 400, "malformed request: more than one host header"),
    case("http10-no-host", post(LENGTH, version=b"1.0"), 202),
    case("http10-two-hosts", post(b"Host: x", b"Host: y", LENGTH, version=b"1.0"), 400,
         "malformed request: more than one host header"),
    # Header lines are counted, not names: 100 lines at most (with Authorization), whatever their names.
    case("100-lines", post(b"Host: x", LENGTH, *[b"X: y"] * 97), 202),
    case("101-lines", post(b"Host: x", LENGTH, *[b"X: y"] * 98), 431, "the request has more than 100 headers"),
    case("7000-lines", post(b"Host: x", LENGTH, *[b"X:"] * 7000), 431, "the request has more than 100 headers"),
])
def test_framing_headers_are_read_by_their_grammars(skyvane_server, request_bytes, status, message):
    head, body = one_answer(skyvane_server.url, request_bytes)
    assert head.startswith(b"HTTP/1.1 %d " % status), (head, body)
    if message is not None:
        assert json.loads(body)["error"]["message"].startswith(message)


def test_request_without_key_is_refused_before_its_body(skyvane_server):
    key = ALICE.encode()
    # No "100 Continue" without a valid key: 401 at once, and the connection closes.
    for auth in [b"", b"Authorization: Bearer not-a-key-of-this-service\r\n"]:
        answer = exchange(skyvane_server.url, b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\n" + auth +
                          b"Expect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 401 ") and b"Connection: close\r\n" in answer
    # With a valid key and a body within the limit, the client is invited to send it.
    body = job_body()
    parts = urllib.parse.urlsplit(skyvane_server.url)
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as conn:
        conn.sendall(b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + b"\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        assert conn.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        conn.sendall(body)
        assert conn.recv(100).startswith(b"HTTP/1.1 202 ")
    # A client that sends its body regardless: nothing of it is read, so it stalls once the socket buffers are
    # full, and the connection is closed (a server that read and dropped the body would take gigabytes).
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as conn:
        conn.sendall(b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n")
        conn.settimeout(0.2)
        sent, deadline, closed = 0, time.monotonic() + 20, False
        while not closed and time.monotonic() < deadline and sent < 1 << 30:
            try:
                sent += conn.send(b"x" * (1 << 20))
            except TimeoutError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        assert closed and sent < 256 << 20
    # The client reads the refusal all the same, as it does for a body over the size limit.
    big = "QINIT 1\nCREG 1\n" + "H q[0]\n" * (1 << 20)
    for key, exc, words in [("not-a-key-of-this-service", PermissionError, "refused the API key"),
                            (ALICE, ValueError, "the request body exceeds the service's limit")]:
        with pytest.raises(exc, match=words):
            SkyvaneService(api_key=key, url=skyvane_server.url)._request(
                "POST", "/jobs", {"backend": "full_amplitude", "program": big, "shots": 1})


def test_server_log_holds_no_key_and_no_traceback(skyvane_server):
    # The requests above (malformed heads, keys in odd places, malformed bodies) left nothing of a key in the
    # session server's log, and no traceback: each was refused with a message.
    log = skyvane_server.errors()
    for key in SKYVANE_KEYS:
        assert not any(piece in log for piece in key_pieces(key)), log
    assert "Traceback" not in log, log


def test_client_errors(skyvane_server, skyvane_machine, monkeypatch):
    monkeypatch.delenv("TARVEX_SKYVANE_URL", raising=False)
    with pytest.raises(ValueError, match=r"pass url=\.\.\. or set the environment variable TARVEX_SKYVANE_URL"):
        SkyvaneService(api_key=ALICE)
    monkeypatch.setenv("TARVEX_SKYVANE_URL", skyvane_server.url + "/")
    assert SkyvaneService(api_key=ALICE).url == skyvane_server.url
    for key, exc in [(None, TypeError), ("", ValueError), ("two words", ValueError)]:
        with pytest.raises(exc, match="api_key"):
            SkyvaneService(api_key=key)
    for url in ["ftp://127.0.0.1/", "127.0.0.1:80", "http://127.0.0.1:99999/", "http://127.0.0.1/?q=1"]:
        with pytest.raises(ValueError, match="must be an http:// or https:// URL"):
            SkyvaneService(api_key=ALICE, url=url)
    with pytest.raises(ValueError, match="unknown Skyvane backend 'gpu'; the service at .* offers: full_amplitude"):
        skyvane_machine.service.backend("gpu")
    with pytest.raises(TypeError, match="run expects a QProg, got QCircuit"):
        skyvane_machine.run(QCircuit() << H(0), 1)
    # shots as CPUQVM.run takes them, with its messages
    vm = CPUQVM()
    for shots in [1.5, True, np.bool_(True), "3", -1, 2**31, 10**30]:
        with pytest.raises((TypeError, ValueError)) as local:
            vm.run(QProg(1), shots)
        with pytest.raises(local.type, match=f"^{re.escape(str(local.value))}$"):
            skyvane_machine.run(QProg(1), shots)
    # A request the service refuses arrives with the service's message.
    big = QProg(1)
    for _ in range(SKYVANE_MAX_BODY // 20):
        big << RX(0, 0.1)
    with pytest.raises(ValueError, match=f"the request body exceeds the service's limit of {SKYVANE_MAX_BODY} bytes"):
        skyvane_machine.run(big, 1)


def test_unreachable_service_names_its_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # free again once closed: nothing listens there
    url = f"http://127.0.0.1:{port}"
    with pytest.raises(ConnectionError, match=f"cannot reach the Skyvane service at {re.escape(url)}"):
        SkyvaneService(api_key=ALICE, url=url).backend("full_amplitude")


def test_memory_check_and_job_failure_reach_the_caller(skyvane_machine):
    big = QProg(40) << H(39)
    over = ("a state of 40 qubits needs 17592186044416 bytes (16.0 TiB), more than the limit of 8589934592 bytes "
            "(8.0 GiB)")
    with pytest.raises(MemoryError) as local:
        CPUQVM().run(big, 1)
    with pytest.raises(MemoryError) as remote:
        skyvane_machine.run(big, 1).result(timeout=60)
    # The figures of a local run; the limit is the server's, which the client cannot raise.
    assert str(local.value) == over + " (raise `memory_limit` to allow it)"
    assert str(remote.value) == over + " (the Skyvane server's --memory-limit)"
    # A program without measurements that fits in memory but whose probabilities are too many to ship is
    # refused at submission (by run itself), before anything runs; measured, it runs.
    with pytest.raises(ValueError, match=r"^a program without measurements yields all 2\^25 probabilities, too "
                                         r"many to ship \(at most 24 qubits\): measure the qubits you need$"):
        skyvane_machine.run(QProg(25) << H(24), 1)
    assert skyvane_machine.run(QProg(25) << H(24) << measure(24, 0), 3).result(timeout=120).get_counts().keys() <= \
        {"0", "1"}


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) << 10


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the server's memory through /proc")
def test_readers_of_a_large_result_share_one_copy(skyvane_server, skyvane_machine):
    prog = QProg(20)
    for q in range(20):
        prog << RX(q, 0.1 * q)
    job = skyvane_machine.run(prog, 1)
    vm = CPUQVM()
    vm.run(prog, 1)
    assert job.result(timeout=120).get_prob_list() == vm.result().get_prob_list()  # 11 MB of answer, read whole
    before = rss(skyvane_server.process.pid)
    parts = urllib.parse.urlsplit(skyvane_server.url)
    readers = []
    try:
        for _ in range(40):  # readers that take the answer's first bytes, then nothing more
            conn = socket.create_connection((parts.hostname, parts.port), timeout=30)
            readers.append(conn)
            conn.sendall(f"GET /v1/jobs/{job.id} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {ALICE}\r\n\r\n".encode())
            assert conn.recv(16) == b"HTTP/1.1 200 OK\r"
        grown = rss(skyvane_server.process.pid) - before
    finally:
        for conn in readers:
            conn.close()
    assert grown < 48 << 20, grown  # a copy of the answer for each reader would take 440 MB


def test_jobs_from_many_threads_all_come_back_right(skyvane_server):
    rng = random.Random(23)
    programs = [random_program(rng, rng.randint(1, 10), rng.randint(0, 30)) for _ in range(24)]
    expected = []
    vm = CPUQVM()
    for prog in programs:
        vm.run(prog, 1)
        expected.append(vm.result().get_prob_list())
    machines = [SkyvaneService(api_key=key, url=skyvane_server.url).backend("full_amplitude") for key in SKYVANE_KEYS]
    got = [None] * len(programs)
    start = threading.Barrier(len(programs))

    def submit(i):
        start.wait(timeout=60)
        got[i] = machines[i % 2].run(programs[i], 1).result(timeout=120).get_prob_list()

    threads = [threading.Thread(target=submit, args=(i,)) for i in range(len(programs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=180)
    assert not any(t.is_alive() for t in threads)
    assert got == expected


# ------------------------------------------------------------------ a small server: queue, time-outs, stopping


def long_program():
    """A program measured in the middle, simulated shot by shot: runs for minutes with many shots."""
    prog = QProg(12)
    for q in range(12):
        prog << H(q)
    prog << measure(0, 0)
    for q in range(12):
        prog << RX(q, 0.3)
    return prog << measure(1, 1)


def wait_until_running(url, job, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, reply = raw_request(url, "GET", f"/v1/jobs/{job.id}")
        if reply["status"] == "running":
            return
        time.sleep(0.05)
    raise AssertionError(f"job {job.id} did not start")


def requests_sent(monkeypatch, threads):
    """A semaphore released each time one of `threads` has sent a request through http.client, as the Skyvane
    client does: getresponse follows the sending."""
    sent = threading.Semaphore(0)
    getresponse = http.client.HTTPConnection.getresponse

    def observed(conn, *args, **kwargs):
        if threading.current_thread() in threads:
            sent.release()
        return getresponse(conn, *args, **kwargs)

    monkeypatch.setattr(http.client.HTTPConnection, "getresponse", observed)
    return sent


def answered_after(url):
    """Returns once two requests made now, one after the other on new connections, are answered. The server
    accepts connections in the order they come and steps through its connections in turn, a few steps for a
    request head: by the time two whole requests have been answered, every request that had reached it before
    has been read and is being handled."""
    for _ in range(2):
        assert raw_request(url, "GET", "/v1/backends")[0] == 200


def children_of(pid):
    """Process ids whose parent is `pid` (Linux)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def job_worker_of(server):
    """The server's worker process running a job: of its children, the one that keeps a processor busy (the
    others are the submission checkers and multiprocessing's resource tracker)."""
    children = children_of(server.process.pid)
    before = {pid: cpu_ticks(pid) for pid in children}
    time.sleep(0.5)
    return max(children, key=lambda pid: cpu_ticks(pid) - before[pid])


def test_full_queue_time_out_and_stop_in_mid_job(monkeypatch):
    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--queue", "1", "--memory-limit", str(1 << 20)) as server:
        machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
        # The memory limit of the server, checked by the engine.
        with pytest.raises(MemoryError, match=r"^a state of 17 qubits needs 2097152 bytes \(2.0 MiB\), more than the "
                                              r"limit of 1048576 bytes \(1.0 MiB\) \(the Skyvane server's "
                                              r"--memory-limit\)$"):
            machine.run(QProg(17), 1).result(timeout=60)
        running = machine.run(long_program(), 2_000_000)
        wait_until_running(server.url, running)
        waiting = machine.run(long_program(), 2_000_000)
        with pytest.raises(RuntimeError, match=r"refused the job: the job queue is full \(1 jobs waiting\)"):
            machine.run(QProg(1), 1)
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=f"Skyvane job {running.id} did not finish within 0.5 s"):
            running.result(timeout=0.5)
        assert time.monotonic() - started < 10

        errors = []

        def wait_for(job):
            try:
                job.result()
            except Exception as e:
                errors.append(e)

        waiters = [threading.Thread(target=wait_for, args=(job,)) for job in (running, waiting)]
        sent = requests_sent(monkeypatch, waiters)
        for t in waiters:
            t.start()
        for t in waiters:
            assert sent.acquire(timeout=60)
        answered_after(server.url)  # both clients are waiting on the server
        assert server.stop() == 0, server.errors()
        for t in waiters:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in waiters)
        assert [type(e) for e in errors] == [RuntimeError, RuntimeError]
        assert all(str(e) == "the Skyvane server stopped before the job finished" for e in errors)


def test_server_killed_in_mid_job_gives_connection_error(monkeypatch):
    server = LocalServer(SKYVANE_KEYS, "--workers", "1")
    children = []
    try:
        machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
        job = machine.run(long_program(), 2_000_000)
        wait_until_running(server.url, job)
        if sys.platform.startswith("linux"):
            children = children_of(server.process.pid)
        errors = []
        waiter = threading.Thread(target=lambda: errors.append(pytest.raises(ConnectionError, job.result)))
        sent = requests_sent(monkeypatch, [waiter])
        waiter.start()
        assert sent.acquire(timeout=60)  # the client waits on the server
        server.stop(signal.SIGKILL)
        waiter.join(timeout=30)
        assert not waiter.is_alive() and len(errors) == 1
        assert server.url in str(errors[0].value)
        # The workers do not outlive their server.
        deadline = time.monotonic() + 20
        while any(os.path.exists(f"/proc/{pid}") for pid in children) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(os.path.exists(f"/proc/{pid}") for pid in children)
    finally:
        server.stop(signal.SIGKILL)
        for pid in children:
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="finds the worker process through /proc")
def test_worker_that_dies_fails_its_job_and_is_replaced():
    with LocalServer(SKYVANE_KEYS, "--workers", "1") as server:
        machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
        job = machine.run(long_program(), 2_000_000)
        wait_until_running(server.url, job)
        os.kill(job_worker_of(server), signal.SIGKILL)
        with pytest.raises(RuntimeError, match=r"^the worker process running the job stopped unexpectedly "
                                               r"\(exit code -9\)$"):
            job.result(timeout=60)
        assert machine.run(QProg(1) << X(0), 1).result(timeout=60).get_prob_list() == [0.0, 1.0]


def test_submissions_are_checked_off_the_network_loop():
    # Each program takes about a second to read (then fails on its last line), one after another in the one
    # checking process: read on the network loop, they would hold every other request that long, about a third
    # of the submissions' time on a machine of any speed.
    program = "QINIT 1\nCREG 1\n" + "H q[0]\n" * (2 << 20) + "FOO q[0]\n"
    body = job_body(program=program)
    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--max-body", str(64 << 20)) as server:
        replies = []
        submitters = [threading.Thread(target=lambda: replies.append(raw_request(server.url, "POST", "/v1/jobs",
                                                                                 body))) for _ in range(3)]
        submitted = time.monotonic()
        for t in submitters:
            t.start()
        delays = []
        while any(t.is_alive() for t in submitters):
            started = time.monotonic()
            assert raw_request(server.url, "GET", "/v1/backends")[0] == 200
            delays.append(time.monotonic() - started)
            time.sleep(0.02)
        for t in submitters:
            t.join()
        reading = (time.monotonic() - submitted) / 3
    expected = (400, {"error": {"type": "ValueError", "message": f"line {(2 << 20) + 3}: unknown gate 'FOO'"}})
    assert replies == [expected] * 3
    assert len(delays) >= 5 and max(delays) < reading / 2, (reading, delays)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="finds the worker process through /proc")
def test_time_limit_queue_of_zero_and_nothing_left_open():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        server = LocalServer(SKYVANE_KEYS, "--workers", "1", "--queue", "0", "--time-limit", "1.5")
        try:
            machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
            # No job may wait, yet the idle worker takes one.
            job = machine.run(long_program(), 2_000_000)
            wait_until_running(server.url, job)
            worker = job_worker_of(server)
            with pytest.raises(RuntimeError, match=r"refused the job: the job queue is full \(0 jobs waiting\)"):
                machine.run(QProg(1), 1)
            # The job runs for minutes: the time limit ends it, and its worker process with it.
            with pytest.raises(RuntimeError, match=r"^the job ran longer than the service's time limit of 1.5 s "
                                                   r"and was stopped$"):
                job.result(timeout=60)
            assert not os.path.exists(f"/proc/{worker}")
            assert machine.run(QProg(1) << X(0), 1).result(timeout=60).get_prob_list() == [0.0, 1.0]
        finally:
            assert server.stop() == 0, server.errors()
        del server
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)], [str(w) for w in caught]


class HeldStarts:
    """A multiprocessing context whose processes after the first start only once `release` is set, having set
    `starting`: a worker process held in the middle of being replaced."""

    def __init__(self):
        self._ctx = multiprocessing.get_context("spawn")
        self.made = 0
        self.starting, self.release = threading.Event(), threading.Event()

    def Pipe(self):
        return self._ctx.Pipe()

    def Process(self, *args, **kwargs):
        self.made += 1
        process = self._ctx.Process(*args, **kwargs)
        return process if self.made == 1 else HeldProcess(process, self)


class HeldProcess:
    def __init__(self, process, held):
        self._process, self._held = process, held

    def start(self):
        self._held.starting.set()
        assert self._held.release.wait(60)
        self._process.start()

    def __getattr__(self, name):
        return getattr(self._process, name)


def test_a_worker_stopped_while_it_is_replaced_stays_stopped():
    ctx = HeldStarts()
    worker = _Process(ctx, "job")
    outcome = []
    program = convert_qprog_to_halvaneir(long_program())
    caller = threading.Thread(target=lambda: outcome.append(worker.call(("run", program, 2_000_000, None), None,
                                                                        0.2)))
    caller.start()
    try:
        assert ctx.starting.wait(60)  # the job met its time limit: the new worker process is on its way
        threading.Timer(0.3, ctx.release.set).start()  # and goes on while kill() waits for it
        worker.kill()
    finally:
        ctx.release.set()
        caller.join(60)
    assert not caller.is_alive()
    assert outcome == [("failed", "RuntimeError", "the job ran longer than the service's time limit of 0.2 s and "
                                                  "was stopped")]
    assert not worker.running() and worker.process is None and worker.conn is None
    # Nothing starts again, and ending it twice is no fault.
    assert worker.call(("run", "QINIT 1\nCREG 1\n", 1, None)) == STOPPED
    worker.kill()
    assert ctx.made == 2 and not worker.running()


def workers_with(marker):
    """Ids of the live worker processes (multiprocessing's spawned children) whose environment holds `marker`
    (Linux): those of the server started with it, whoever their parent is now."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read()
            except OSError:
                continue
            if marker in environ and b"multiprocessing.spawn" in command:
                found.append(int(entry))
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="finds the server's processes through /proc")
def test_stop_while_jobs_meet_the_time_limit(monkeypatch):
    # Jobs keep hitting a short time limit, so that worker processes are being ended and replaced when the
    # stop comes: each stop still returns, exits with 0 and leaves no worker process behind.
    body = job_body(program=convert_qprog_to_halvaneir(long_program()), shots=2_000_000)
    rng = random.Random(7)
    for round_ in range(4):
        marker = f"SKYVANE_STOP_TEST={os.getpid()}-{round_}"
        monkeypatch.setenv(*marker.split("=", 1))
        server = LocalServer(SKYVANE_KEYS, "--workers", "3", "--queue", "6", "--time-limit", "0.2")
        stopped = threading.Event()

        def submit():
            while not stopped.is_set():
                try:
                    if raw_request(server.url, "POST", "/v1/jobs", body)[0] != 202:
                        stopped.wait(0.05)  # the queue is full
                except (OSError, ValueError):
                    return  # the server stopped
        submitters = [threading.Thread(target=submit) for _ in range(2)]
        try:
            _, first = raw_request(server.url, "POST", "/v1/jobs", body)
            _, reply = raw_request(server.url, "GET", f"/v1/jobs/{first['id']}?wait=20")
            assert reply["error"]["message"].startswith("the job ran longer than"), reply
            for t in submitters:
                t.start()
            time.sleep(rng.uniform(0.2, 1.0))
            assert server.stop(timeout=30) == 0, server.errors()
        finally:
            stopped.set()
            server.stop(signal.SIGKILL)
            for t in submitters:
                t.join(timeout=30)
        assert "Traceback" not in server.errors(), server.errors()
        assert workers_with(marker.encode()) == []


def first_line(process, timeout=60):
    lines = []
    reader = threading.Thread(target=lambda: lines.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return lines[0] if lines else ""


WHOLE = "expected a whole number of"
SECONDS = "expected a positive number of seconds"


@pytest.mark.parametrize("option, text, message", [
    ("--port", "eighty", "expected a whole number from 0 to 65535, got 'eighty'"),
    ("--port", "65536", "expected a whole number from 0 to 65535, got '65536'"),
    ("--port", "-1", "expected a whole number from 0 to 65535, got '-1'"),
    ("--port", "0", None),
    ("--port", "65535", None),
    ("--workers", "x", f"{WHOLE} worker processes, at least 1, got 'x'"),
    ("--workers", "0", f"{WHOLE} worker processes, at least 1, got '0'"),
    ("--queue", "-1", f"{WHOLE} jobs, 0 or more, got '-1'"),
    ("--queue", "0", None),
    ("--max-body", "1.5", f"{WHOLE} bytes, at least 1, got '1.5'"),
    ("--memory-limit", "8GiB", f"{WHOLE} bytes, at least 1, got '8GiB'"),
    ("--body-memory", "0", f"{WHOLE} bytes, at least 1, got '0'"),
    ("--keep-bytes", "", f"{WHOLE} bytes, at least 1, got ''"),
    ("--keep-jobs", "many", f"{WHOLE} jobs, at least 1, got 'many'"),
    ("--keep-jobs-per-key", "0", f"{WHOLE} jobs, at least 1, got '0'"),
    ("--max-connections", "0x10", f"{WHOLE} connections, at least 1, got '0x10'"),
    ("--open-files", "lots", f"{WHOLE} open files, at least 1, got 'lots'"),
    ("--time-limit", "soon", f"{SECONDS}, got 'soon'"),
    ("--time-limit", "0", f"{SECONDS}, got '0'"),
    ("--time-limit", "inf", f"{SECONDS}, got 'inf'"),
    ("--time-limit", "nan", f"{SECONDS}, got 'nan'"),
    ("--time-limit", "0.001", None),
    ("--head-timeout", "-2", f"{SECONDS}, got '-2'"),
    ("--body-timeout", "10s", f"{SECONDS}, got '10s'"),
    ("--answer-timeout", "never", f"{SECONDS}, got 'never'"),
    ("--stop-grace", "1e999", f"{SECONDS}, got '1e999'"),
])
def test_option_values_are_refused_in_the_options_words(option, text, message, monkeypatch, capsys):
    monkeypatch.delenv("TARVEX_SKYVANE_KEYS", raising=False)
    with pytest.raises(SystemExit) as info:
        skyvane_main(["serve", option, text])
    assert info.value.code == 2
    error = capsys.readouterr().err.splitlines()[-1]
    if message is None:  # taken: the server goes on to look for its keys
        assert error == "python -m tarvex3.skyvane: error: no API keys configured: give --key-file or set " \
                        "TARVEX_SKYVANE_KEYS"
    else:
        assert error == f"python -m tarvex3.skyvane serve: error: argument {option}: {message}"


def test_server_configuration_errors_and_loopback_default(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_SKYVANE_KEYS"}
    done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--port", "0"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "no API keys configured: give --key-file or set TARVEX_SKYVANE_KEYS" in done.stderr
    weak = tmp_path / "keys"
    weak.write_text("# keys\n\nshort\n")
    done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--key-file", str(weak)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and f"the key in {weak}, line 3 is not a key" in done.stderr
    binary = tmp_path / "binary"
    binary.write_bytes(b"# keys\n" + ALICE.encode() + b"\xff\n")
    done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--key-file", str(binary)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (2, f"python -m tarvex3.skyvane: error: the key file {binary} is not "
                                                 f"UTF-8 text (line 2)\n")
    for unreadable in (tmp_path / "missing", tmp_path):
        done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--key-file", str(unreadable)],
                              env=env, capture_output=True, text=True, timeout=60)
        reason = "No such file or directory" if unreadable != tmp_path else "Is a directory"
        assert (done.returncode, done.stderr) == (2, f"python -m tarvex3.skyvane: error: cannot read the key file "
                                                     f"{unreadable}: {reason}\n")
    done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--help"], capture_output=True,
                          text=True, timeout=60)
    assert "--time-limit TIME_LIMIT seconds a job may run; a job still running then fails and its worker process " \
           "is replaced (default 3600: one hour)" in " ".join(done.stdout.split())
    for option, default in [("max-connections", "(default: half the process's limit on open files, at most 8192; "
                                                "512 under the usual limit of 1024)"),
                            ("open-files", "(default: the limit it inherits)"), ("head-timeout", "(default 10)"),
                            ("body-timeout", "(default 120)"), ("answer-timeout", "(default 600)"),
                            ("body-memory", "(default: 256 MiB, or twice --max-body if that is more)"),
                            ("keep-jobs", "(default 100000)"), ("keep-jobs-per-key", "(default 10000)"),
                            ("keep-bytes", "(default 1 GiB)"), ("stop-grace", "(default 3)")]:
        text = " ".join(done.stdout.split())
        assert f"--{option} {option.upper().replace('-', '_')} " in text and default in text, option
    for options, message in [(["--open-files", "10"], "--open-files must be at least 64, got 10"),
                             (["--max-body", "1000", "--body-memory", "999"],
                              "the memory for request bodies (999 bytes) must be at least the body limit (1000 bytes)")]:
        done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--port", "0", *options],
                              env=dict(env, TARVEX_SKYVANE_KEYS=ALICE), capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (2, f"python -m tarvex3.skyvane: error: {message}\n")
    # Keys from a file; the default address is this machine's loopback.
    keys = tmp_path / "good"
    keys.write_text(f"# the team\n{BOB}\n")
    process = subprocess.Popen([sys.executable, "-m", "tarvex3.skyvane", "serve", "--port", "0", "--key-file",
                                str(keys)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        line = first_line(process)
        assert line.startswith("Skyvane server listening on http://127.0.0.1:")
        url = line.split()[4]
        assert SkyvaneService(api_key=BOB, url=url).backend("full_amplitude").run(QProg(1) << X(0), 3).result(
            timeout=60).get_counts() == {}
        with pytest.raises(PermissionError):
            SkyvaneService(api_key=ALICE, url=url).backend("full_amplitude")
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
        process.stdout.close()


# ------------------------------------------------------------------ floods, resets, deadlines and stopping


def address(url):
    parts = urllib.parse.urlsplit(url)
    return parts.hostname, parts.port


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_server(conn):
    """Whether the server closed the connection (an answer it sent before closing, such as 503, counts)."""
    conn.setblocking(False)
    try:
        data = conn.recv(1 << 16)
        return not data or data.startswith(b"HTTP/1.1 503 ")
    except BlockingIOError:
        return False
    except OSError:
        return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts the server's descriptors through /proc")
def test_idle_connection_flood_leaves_room_for_key_holders():
    # 256 open files: the server caps its connections at 128. 400 connections that never send a request would
    # take every descriptor without the cap; with it, the longest idle make room, and a key holder's requests,
    # made while the flood goes on, are answered.
    with LocalServer(SKYVANE_KEYS, "--open-files", "256") as server:
        flood, stop = [], threading.Event()

        def keep_flooding():
            while not stop.is_set():
                try:
                    flood.append(socket.create_connection(address(server.url), timeout=5))
                except OSError:
                    pass
                if len(flood) > 400:
                    flood.pop(0).close()

        flooder = threading.Thread(target=keep_flooding)
        flooder.start()
        try:
            while len(flood) < 400:
                time.sleep(0.01)
            for _ in range(20):
                assert raw_request(server.url, "GET", "/v1/backends") == (200, {"backends": ["full_amplitude"]})
                assert open_descriptors(server.process.pid) < 200
        finally:
            stop.set()
            flooder.join()
        # All but the newest 128 are closed, once the server has taken those still waiting to be accepted.
        deadline = time.monotonic() + 20
        while sum(map(closed_by_server, flood)) < 400 - 128 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sum(map(closed_by_server, flood)) >= 400 - 128
        for conn in flood:
            conn.close()
        assert server.stop() == 0
    log = server.errors()
    assert "Traceback" not in log, log
    # The condition is logged once per minute, not once per connection.
    assert log.count("the server is at its limit of 128 open connections (--max-connections): the connections "
                     "idle longest are closed to make room") == 1, log


def busy_connection(url):
    """A connection with a request in progress: the server invited its body ("100 Continue"), which never comes."""
    conn = socket.create_connection(address(url), timeout=30)
    conn.sendall(b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ALICE.encode() +
                 b"\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n")
    assert conn.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    return conn


def test_connections_beyond_the_cap_are_refused_only_when_all_are_busy():
    with LocalServer(SKYVANE_KEYS, "--max-connections", "3") as server:
        busy = [busy_connection(server.url) for _ in range(3)]
        try:
            answer = exchange(server.url, b"")
            assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer
            assert b"\r\nRetry-After: 5\r\n" in answer and b"\r\nConnection: close\r\n" in answer
            assert answer.endswith(b'"the server has too many connections open; try again later"}}')
            # The client says which request was refused: here no job, the list of backends.
            with pytest.raises(RuntimeError, match=r"refused the request: the server has too many connections"):
                SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
            # One goes: there is room again.
            busy.pop().close()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    if raw_request(server.url, "GET", "/v1/backends")[0] == 200:
                        break
                except ConnectionError:  # refused, the server not having seen the close yet
                    time.sleep(0.02)
            else:
                raise AssertionError("no room after a connection closed")
        finally:
            for conn in busy:
                conn.close()
    assert server.errors().count("every connection has a request in progress, so new ones are refused") == 1


def exchange_rest(conn):
    answer = b""
    while chunk := conn.recv(65536):
        answer += chunk
    return answer


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the server's descriptors with prlimit")
def test_worker_that_cannot_be_started_again_is_retried():
    import resource

    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--time-limit", "1") as server:
        machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
        running = machine.run(long_program(), 2_000_000)
        wait_until_running(server.url, running)
        queued = machine.run(QProg(1) << X(0), 1)
        # No descriptor left: the job hits the time limit, and its new worker process cannot be made.
        limits = resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE, (3, limits[1]))
        try:
            deadline = time.monotonic() + 30
            while "cannot start a worker process" not in server.errors() and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE, limits)
        assert "cannot start a worker process: [Errno 24] Too many open files" in server.errors()
        with pytest.raises(RuntimeError, match=r"^the job ran longer than the service's time limit of 1 s and was "
                                               r"stopped$"):
            running.result(timeout=60)
        # Once descriptors are free again, the worker is back and runs the job queued meanwhile, and more.
        assert queued.result(timeout=60).get_prob_list() == [0.0, 1.0]
        assert machine.run(QProg(1), 1).result(timeout=60).get_prob_list() == [1.0, 0.0]
    assert "a worker process started again after" in server.errors()
    assert "Traceback" not in server.errors()


def test_clients_resetting_after_error_answers_are_no_fault():
    malformed = b"GET /v1/backends HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"
    unauthorized = b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
    with LocalServer(SKYVANE_KEYS) as server:
        for i in range(300):
            conn = socket.create_connection(address(server.url))
            conn.sendall(malformed if i % 2 else unauthorized)
            if i % 3 == 0:  # a reset at once; else a close, which the server's answer then meets with a reset
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        assert raw_request(server.url, "GET", "/v1/backends")[0] == 200
    log = server.errors()
    assert "Traceback" not in log and len(log) < 1000, log


def unretrieved_outcomes(loop):
    """The futures of `loop` that are still alive and hold an exception nobody has asked for: whichever of them
    the garbage collector finalises before what would silence it is reported on standard error ("Future
    exception was never retrieved")."""
    return [f for f in gc.get_objects() if isinstance(f, asyncio.Future) and f.get_loop() is loop and f.done()
            and not f.cancelled() and f._log_traceback]


def test_connections_reset_by_their_clients_leave_no_outcome_unretrieved():
    # The server runs here, with the garbage collector off, so that what each connection leaves behind stays
    # as it is: none of it may hold a client's reset for the collector to report, whatever order it takes.
    from tarvex3.skyvane.server import SkyvaneServer

    malformed = b"GET /v1/backends HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"
    unauthorized = b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"

    async def scenario():
        loop = asyncio.get_running_loop()
        http = SkyvaneServer(SKYVANE_KEYS).http
        where = await http.listen("127.0.0.1", 0)

        def clients():
            for i in range(120):
                with socket.create_connection(where) as conn:
                    conn.sendall(malformed if i % 2 else unauthorized)
                    if i % 4 < 2:  # a reset at once; else a close, which the server's answer then meets with a reset
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            answered_after(f"http://{where[0]}:{where[1]}")  # every connection above was taken

        try:
            await loop.run_in_executor(None, clients)
            deadline = loop.time() + 60
            while len(http) and loop.time() < deadline:  # each connection ends within a second of its answer
                await asyncio.sleep(0.05)
            assert len(http) == 0
            return unretrieved_outcomes(loop)
        finally:
            await http.stop()

    gc.collect()  # what earlier tests left goes first
    gc.disable()
    try:
        left = asyncio.run(scenario())
    finally:
        gc.enable()
    assert left == [], left


def test_a_stop_that_meets_a_connection_being_accepted_leaves_nothing_behind():
    # A client connects while the server waits to accept, and the stop is scheduled at once: the turn of the
    # loop that finds the connection ready runs the stop first. Nothing may be accepted after the stop, no
    # traceback logged, no socket left for the garbage collector; the client learns at once that it is over.
    from tarvex3.skyvane.server import SkyvaneServer

    async def scenario():
        loop = asyncio.get_running_loop()
        faults = []
        loop.set_exception_handler(lambda _, context: faults.append(context["message"]))
        http = SkyvaneServer(SKYVANE_KEYS).http
        where = await http.listen("127.0.0.1", 0)
        await asyncio.sleep(0)  # a turn of the loop: accepting is under way
        client = socket.create_connection(where)
        loop.call_soon(http.stop_accepting)
        await asyncio.sleep(0)
        await http.stop()
        return faults, client

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        faults, client = asyncio.run(scenario())
        gc.collect()
    with client:
        client.settimeout(30)
        try:
            assert client.recv(1) == b""
        except ConnectionResetError:  # never accepted: the listening socket closed with it in its queue
            pass
    assert faults == []
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)], [str(w.message) for w in caught]


def gzip_of_zeros(size):
    return gzip.compress(b"\0" * size)


def start_post(url, body, *headers):
    conn = socket.create_connection(address(url), timeout=30)
    conn.sendall(b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ALICE.encode() + b"\r\n" +
                 b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body)
    return conn


def test_bodies_held_at_once_are_bounded_in_total():
    # Each held body is 1 KB of gzip that decodes to 1,000,000 bytes, sent but for its last bytes, and held.
    mega = gzip_of_zeros(1_000_000)
    with LocalServer(SKYVANE_KEYS, "--max-body", str(1 << 20), "--body-memory", str(5 << 19)) as server:
        held = [start_post(server.url, mega[:-8], b"Content-Encoding: gzip", b"Content-Length: %d" % len(mega))
                for _ in range(2)]
        try:
            # Two decoded bodies take 2,000,000 of the 2,621,440 bytes: a body declared to take 800,000 bytes is
            # refused before a byte of it is read (no "100 Continue"), once both are decoded.
            def declared():
                return one_answer(server.url, b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                  ALICE.encode() + b"\r\nExpect: 100-continue\r\nContent-Length: 800000\r\n\r\n",
                                  interim=True)

            def invited(head):
                return head.startswith(b"HTTP/1.1 100 ")

            deadline = time.monotonic() + 20
            while invited((answer := declared())[0]):  # the others are not decoded yet
                assert time.monotonic() < deadline, "the held bodies were never counted"
            head, body = answer
            assert head.startswith(b"HTTP/1.1 503 ") and b"\r\nRetry-After: 5" in head, head
            assert json.loads(body)["error"] == {"type": "RuntimeError", "message": "the server is receiving too "
                                                 "many request bodies at once; submit again later"}
            # A compressed body is counted as it decodes, and refused when it crosses the bound.
            head, _ = one_answer(server.url, b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                 ALICE.encode() + b"\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s" %
                                 (len(mega), mega))
            assert head.startswith(b"HTTP/1.1 503 ") and b"\r\nConnection: close" in head
            with pytest.raises(RuntimeError, match="refused the job: the server is receiving too many request "
                                                   "bodies at once; submit again later"):
                SkyvaneService(api_key=ALICE, url=server.url)._request(
                    "POST", "/jobs", {"backend": "full_amplitude", "program": "x" * 700_000, "shots": 1})
        finally:
            for conn in held:
                conn.close()
        # Their memory is given back when they go.
        deadline = time.monotonic() + 20
        while not invited(declared()[0]):
            assert time.monotonic() < deadline, "the bodies' memory was not given back"
    assert "Traceback" not in server.errors()


def dribble(conn, data, interval=0.05, timeout=20):
    """Sends `data` a byte at a time, `interval` seconds apart (then nothing), until the server answers or closes
    the connection, at most `timeout` seconds; returns what the server sent."""
    conn.settimeout(interval)
    deadline = time.monotonic() + timeout
    for i in itertools.count():
        assert time.monotonic() < deadline, "the server kept the connection open"
        try:
            if i < len(data):
                conn.send(data[i:i + 1])
            answer = conn.recv(65536)
        except TimeoutError:
            continue
        except OSError:
            return b""
        if answer:
            conn.settimeout(timeout)
            return answer + exchange_rest(conn)
        return answer


@pytest.fixture(scope="module")
def hasty_server():
    """A server with deadlines of a second or less on every phase of a request."""
    server = LocalServer(SKYVANE_KEYS, "--head-timeout", "0.5", "--body-timeout", "1", "--answer-timeout", "1")
    yield server
    assert server.stop() == 0, server.errors()
    assert "Traceback" not in server.errors()


@pytest.mark.parametrize("data, message", [
    (b"", "the request head did not arrive within 0.5 s"),  # nothing at all
    (b"GET /v1/backends HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 400, "the request head did not arrive within 0.5 s"),
    (b"POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ALICE.encode() +
     b"\r\nContent-Length: 1000\r\n\r\n" + b" " * 1000, "the request body did not arrive within 1 s"),
], ids=["silent", "slow-head", "slow-body"])
def test_slow_requests_meet_their_deadlines(hasty_server, data, message):
    # A byte every 0.05 s never lets a read time out: the head's and the body's own deadlines end them.
    head = data[:data.index(b"\r\n\r\n") + 4] if b"\r\n\r\n" in data else b""
    with socket.create_connection(address(hasty_server.url)) as conn:
        conn.sendall(head)
        answer = dribble(conn, data[len(head):])
    assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer
    assert json.loads(answer.partition(b"\r\n\r\n")[2])["error"] == {"type": "TimeoutError", "message": message}


def test_slow_reader_of_an_answer_meets_its_deadline(hasty_server):
    prog = QProg(20)
    for q in range(20):
        prog << RX(q, 0.1)
    job = SkyvaneService(api_key=ALICE, url=hasty_server.url).backend("full_amplitude").run(prog, 1)
    job.result(timeout=120)  # 11 MB of answer, read at once
    with socket.socket() as conn:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.connect(address(hasty_server.url))
        conn.sendall(f"GET /v1/jobs/{job.id} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {ALICE}\r\n\r\n".encode())
        conn.settimeout(20)
        received, started = 0, time.monotonic()
        try:
            while chunk := conn.recv(1024):  # about 50 KB/s, reading all the while
                received += len(chunk)
                time.sleep(0.02)
                assert time.monotonic() - started < 20, "the answer's deadline did not end the connection"
        except ConnectionResetError:
            pass
    assert 0 < received < 2 << 20, received


@pytest.mark.parametrize("options, submitted, forgotten", [
    # Per key and in all: Alice's first job goes at her third, then the oldest of all as Bob's come.
    (("--keep-jobs", "3", "--keep-jobs-per-key", "2"), "AAABB", {0, 1}),
    # By bytes: each tiny job counts its record too, so 40 of them exceed 16 KiB where their results alone (4 KB)
    # do not: some of the oldest go (None: a run of the first ones, not the last).
    (("--keep-bytes", str(16 << 10)), "A" * 40, None),
], ids=["by-count", "by-bytes"])
def test_finished_jobs_are_bounded_and_the_oldest_forgotten(options, submitted, forgotten):
    with LocalServer(SKYVANE_KEYS, *options) as server:
        services = {"A": SkyvaneService(api_key=ALICE, url=server.url), "B": SkyvaneService(api_key=BOB,
                                                                                             url=server.url)}
        jobs = []
        for who in submitted:
            job = services[who].backend("full_amplitude").run(QProg(1) << X(0), 1)
            job.result(timeout=60)  # finished in the order submitted
            jobs.append(job)
        gone = set()
        for i, (who, job) in enumerate(zip(submitted, jobs)):
            status, reply = raw_request(server.url, "GET", f"/v1/jobs/{job.id}", key=ALICE if who == "A" else BOB)
            if status == 404:
                # Exactly as an id that never was, or another key's job.
                assert reply == {"error": {"type": "LookupError", "message": f"no job '{job.id}' for this key "
                                                                              f"(finished jobs are kept for 600 s)"}}
                gone.add(i)
            else:
                assert status == 200 and reply["status"] == "done", (i, reply)
    if forgotten is None:
        forgotten = set(range(len(gone)))
        assert 0 < len(gone) < len(submitted) - 1
    assert gone == forgotten


def test_a_finished_job_keeps_no_more_than_it_is_counted_for():
    # The server counts each finished job as its record (JOB_RECORD_BYTES) and its result: what it holds, with
    # its place in the server's tables, must not be more.
    import tracemalloc
    from tarvex3.skyvane import server as skyvane

    async def finish_jobs(count):
        service = skyvane.SkyvaneServer(SKYVANE_KEYS)
        owner = skyvane._digest(ALICE)
        jobs = [skyvane._Job(owner, "QINIT 1\nCREG 1\nX q[0]\n", 1) for _ in range(count)]
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for job in jobs:
                service._jobs[job.id] = job
                service._job_done(job, ("done", os.urandom(40)))
            del jobs
            return tracemalloc.get_traced_memory()[0] - before, service._kept_bytes
        finally:
            tracemalloc.stop()

    held, counted = asyncio.run(finish_jobs(5000))
    assert held <= counted, (held, counted)


class LoadClients:
    """Clients, each on a keep-alive connection of its own, sending requests one after another in a thread of
    their own, until the server closes their connection. Each client is given its requests, the last of which
    it repeats; `answers` holds the answers' bodies, `settled` counts the clients that have sent their last
    request."""

    def __init__(self, url, clients):
        self.answers, self.ended, self.settled = [], 0, 0
        self._thread = threading.Thread(target=asyncio.run, args=(self._run(address(url), clients),))
        self._thread.start()

    async def _run(self, where, clients):
        await asyncio.gather(*(self._client(where, requests) for requests in clients))

    async def _client(self, where, requests):
        try:
            reader, writer = await asyncio.open_connection(*where)
        except OSError:
            self.ended += 1
            return
        try:
            for sent in itertools.count(1):
                writer.write(requests[min(sent, len(requests)) - 1])
                await writer.drain()
                if sent == len(requests):
                    self.settled += 1
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
                self.answers.append(await reader.readexactly(length))
                if b"\r\nConnection: close\r\n" in head:
                    break
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
            self.ended += 1

    def join(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stopping_under_load_is_prompt(sig):
    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--stop-grace", "1") as server:
        job = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude").run(long_program(), 2_000_000)
        wait_until_running(server.url, job)
        auth = b"Host: x\r\nAuthorization: Bearer " + ALICE.encode() + b"\r\n\r\n"
        busy = [[b"GET /v1/backends HTTP/1.1\r\n" + auth]] * 150
        # A poll is sent on a connection that the server has answered once: it was accepted, and reads the poll.
        polls = [[f"GET /v1/jobs/{job.id} HTTP/1.1\r\n".encode() + auth,
                  f"GET /v1/jobs/{job.id}?wait=20 HTTP/1.1\r\n".encode() + auth]] * 20
        load = LoadClients(server.url, busy + polls)
        deadline = time.monotonic() + 60
        while load.settled < len(busy + polls) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert load.settled == len(busy + polls)
        answered_after(server.url)  # every poll is waiting on the server
        # Stopped within the grace and a little, however many clients: stop() raises after its time-out.
        assert server.stop(sig, timeout=10) == 0
        assert load.join(timeout=10) and load.ended == 170
    stopped = [a for a in load.answers if b"the Skyvane server stopped before the job finished" in a]
    assert len(stopped) == 20
    assert "Traceback" not in server.errors(), server.errors()
