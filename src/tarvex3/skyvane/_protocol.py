"""What the Skyvane client and server agree on.

Every request carries ``Authorization: Bearer <key>`` and exchanges JSON:

- ``GET  /v1/backends``: ``{"backends": [...]}``.
- ``POST /v1/jobs`` with ``{"backend": name, "program": HalvaneIR text, "shots": n}``: ``202 {"id": ...}``.
- ``GET  /v1/jobs/<id>?wait=s``: waits up to s seconds (at most ``MAX_WAIT``) for the job to end, then
  ``{"id", "status": "queued" | "running" | "done" | "failed"}`` with ``"result"`` (done) or ``"error"`` (failed).

Errors are ``{"error": {"type": ..., "message": ...}}`` with an HTTP status of 400 (bad request), 401 (key
refused; the server closes the connection without reading the body), 404 (no such job for this key), 408 (a
request head or body that did not arrive in time), 413 (body too large) or 503 (queue full, too many
connections or request bodies at once, or the server is stopping; with ``Retry-After`` when it is for want of
room); requests that are not HTTP the server takes get 405, 417, 431 or 505.

A result is the run's raw outcome, from which the client reads out exactly what ``CPUQVM().result()`` gives:
``{"n_qubits", "shots", "measured": false, "probs": base64 of the 2^n little-endian doubles}`` for a program
without measurements; ``{"n_qubits", "shots", "measured": true, "cbits": [measured classical bits, ascending],
"qubit_cbit": [[qubit, its last classical bit], ...], "counts": [[pattern over cbits, shots], ...]}`` otherwise.
"""

API = "/v1"
BACKENDS = ("full_amplitude",)
MAX_WAIT = 20.0  # seconds a status request may be held open waiting for its job
MAX_SHOTS = 2**31 - 1

# Failures of a job keep their type across the wire when it is one of these; others arrive as RuntimeError.
ERROR_TYPES = {"ValueError": ValueError, "TypeError": TypeError, "MemoryError": MemoryError,
               "RuntimeError": RuntimeError}

# Programs without measurements ship all 2^n probabilities; beyond this many qubits (128 MiB of doubles) the
# server refuses to ship them and asks for measurements instead.
MAX_SHIPPED_QUBITS = 24

# Error messages quote at most this many characters of what a client sent (a job id, a backend, a field name).
EXCERPT = 40


def excerpt(value):
    """`value` as an error message quotes it, repr-escaped and cut short: a string's first EXCERPT characters,
    then "..." inside the quotes ('abc...'); another value's representation cut after EXCERPT characters, then
    "...". Only as much of a large value is rendered as the excerpt needs."""
    if isinstance(value, str):
        if len(value) <= EXCERPT:
            return repr(value)
        text = repr(value[:EXCERPT])
        return text[:-1] + "..." + text[-1]
    text = ""
    for piece in _repr_pieces(value, 0):
        text += piece
        if len(text) > EXCERPT:
            return text[:EXCERPT] + "..."
    return text


def _repr_pieces(value, depth):
    """repr(value) of a JSON value, piece by piece (nothing below EXCERPT levels of nesting is needed: each
    level opens with a character of its own)."""
    if depth > EXCERPT:
        return
    if isinstance(value, list):
        yield "["
        for i, item in enumerate(value):
            yield ", " if i else ""
            yield from _repr_pieces(item, depth + 1)
        yield "]"
    elif isinstance(value, dict):
        yield "{"
        for i, (key, item) in enumerate(value.items()):
            yield ", " if i else ""
            yield from _repr_pieces(key, depth + 1)
            yield ": "
            yield from _repr_pieces(item, depth + 1)
        yield "}"
    elif isinstance(value, str):
        yield repr(value[:EXCERPT + 1])
    else:
        yield repr(value)
