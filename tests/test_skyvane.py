"""The Skyvane job service: the HalvaneIR reader, the server started for real on loopback, and its client."""
import gc
import gzip
import http.client
import json
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings
import zlib

import pytest

from helpers import ANGLED, SINGLE, SKYVANE_KEYS, SKYVANE_MAX_BODY, random_gate
from tarvex3.core import CNOT, CPUQVM, QCircuit, QProg, RX, H, X, measure
from tarvex3.intermediate_compiler import convert_halvaneir_to_qprog, convert_qprog_to_halvaneir
from tarvex3.core import _result_from_raw
from tarvex3.skyvane import SkyvaneJob, SkyvaneService, _measured_distribution, _result, _worker
from tarvex3.skyvane.server import LocalServer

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
    ("GET", "/v1/nowhere", b"", 404, "Not Found"),
    ("DELETE", "/v1/jobs", b"", 405, "Method Not Allowed"),
])
def test_malformed_and_oversized_requests_are_refused(skyvane_server, method, path, body, status, message):
    got, reply = raw_request(skyvane_server.url, method, path, body)
    assert got == status and reply["error"]["message"].startswith(message)


GZIP_BOMB = gzip.compress(b" " * (64 * SKYVANE_MAX_BODY))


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
    with pytest.raises(TypeError):
        skyvane_machine.run(QProg(1), 1.5)
    with pytest.raises(ValueError, match="the number of shots must be non-negative, got -1"):
        skyvane_machine.run(QProg(1), -1)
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
    with pytest.raises(MemoryError) as local:
        CPUQVM().run(big, 1)
    with pytest.raises(MemoryError) as remote:
        skyvane_machine.run(big, 1).result(timeout=60)
    assert str(remote.value) == str(local.value)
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


def test_full_queue_time_out_and_stop_in_mid_job():
    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--queue", "1", "--memory-limit", str(1 << 20)) as server:
        machine = SkyvaneService(api_key=ALICE, url=server.url).backend("full_amplitude")
        # The memory limit of the server, checked by the engine.
        with pytest.raises(MemoryError, match="a state of 17 qubits needs 2097152 bytes, more than the limit of "
                                              "1048576 bytes"):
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
        for t in waiters:
            t.start()
        time.sleep(0.5)  # both clients are waiting on the server
        assert server.stop() == 0, server.errors()
        for t in waiters:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in waiters)
        assert [type(e) for e in errors] == [RuntimeError, RuntimeError]
        assert all(str(e) == "the Skyvane server stopped before the job finished" for e in errors)


def test_server_killed_in_mid_job_gives_connection_error():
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
        waiter.start()
        time.sleep(0.5)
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
    # checking process; read on the network loop, they would hold every other request that long.
    program = "QINIT 1\nCREG 1\n" + "H q[0]\n" * (2 << 20) + "FOO q[0]\n"
    body = job_body(program=program)
    with LocalServer(SKYVANE_KEYS, "--workers", "1", "--max-body", str(64 << 20)) as server:
        replies = []
        submitters = [threading.Thread(target=lambda: replies.append(raw_request(server.url, "POST", "/v1/jobs",
                                                                                 body))) for _ in range(3)]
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
    expected = (400, {"error": {"type": "ValueError", "message": f"line {(2 << 20) + 3}: unknown gate 'FOO'"}})
    assert replies == [expected] * 3
    assert len(delays) >= 5 and max(delays) < 0.5, delays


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


def first_line(process, timeout=60):
    lines = []
    reader = threading.Thread(target=lambda: lines.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return lines[0] if lines else ""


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
    done = subprocess.run([sys.executable, "-m", "tarvex3.skyvane", "serve", "--help"], capture_output=True,
                          text=True, timeout=60)
    assert "--time-limit TIME_LIMIT seconds a job may run; a job still running then fails and its worker process " \
           "is replaced (default 3600: one hour)" in " ".join(done.stdout.split())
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
