"""What the Skyvane client and server agree on.

Every request carries ``Authorization: Bearer <key>`` and exchanges JSON:

- ``GET  /v1/backends``: ``{"backends": [...]}``.
- ``POST /v1/jobs`` with ``{"backend": name, "program": HalvaneIR text, "shots": n}``: ``202 {"id": ...}``.
- ``GET  /v1/jobs/<id>?wait=s``: waits up to s seconds (at most ``MAX_WAIT``) for the job to end, then
  ``{"id", "status": "queued" | "running" | "done" | "failed"}`` with ``"result"`` (done) or ``"error"`` (failed).

Errors are ``{"error": {"type": ..., "message": ...}}`` with an HTTP status of 400 (bad request), 401 (key
refused; the server closes the connection without reading the body), 404 (no such job for this key), 413 (body
too large) or 503 (queue full, or the server is stopping); requests that are not HTTP the server takes get 405,
417, 431 or 505.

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
