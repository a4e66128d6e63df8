"""The Skyvane server's HTTP/1.1 layer: requests read with strict limits, answers written in slices.

It reads a request's head (request line and headers) and stops there: the body is read only when the handler
asks for it, so a request refused from its headers alone (no key, a body declared too large) is answered
without a byte of its body being read, and ``Expect: 100-continue`` is answered only then. A body that was not
read is never read: the connection stops reading, sends the answer, and closes.

Nothing of a request appears in an error answer or a log line: a malformed head is answered with what is wrong,
never with the bytes that were wrong (they may hold a key).
"""
import asyncio
import email.utils
import http
import json
import re
import time
import urllib.parse
import zlib

MAX_HEAD = 32 << 10  # bytes of request line and headers
MAX_HEADERS = 100
IDLE_TIMEOUT = 75.0  # seconds a connection may wait for its next request, or for more of a body
STALL_TIMEOUT = 60.0  # seconds a client may take to accept the next slice of an answer
CLOSE_GRACE = 1.0  # seconds an unread body's connection stays half-open so the client can read the answer
SLICE = 64 << 10  # answers are written in slices of this size, each once the client took the previous one
LOG_INTERVAL = 60.0  # seconds between two log lines about the same condition

_TOKEN = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
_REQUEST_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+) ([\x21-\x7e]+) HTTP/([0-9])\.([0-9])")
_FIELD_VALUE = re.compile(rb"[\t\x20-\x7e\x80-\xff]*")  # no control character but the tab
_CHUNK_SIZE = re.compile(rb"([0-9A-Fa-f]{1,15})[ \t]*(?:;[\t\x20-\x7e\x80-\xff]*)?")


class HttpError(Exception):
    """A request the HTTP layer refuses: status and message (never any of the request's bytes)."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status, self.message = status, message


class BodyTooLarge(HttpError):
    def __init__(self):
        super().__init__(413, "the request body is too large")


class ClientGone(ConnectionError):
    """The client closed the connection, or stalled past a time-out."""


class Response:
    """An answer: status, JSON body as a list of bytes-like parts (written slice by slice, never joined), extra
    headers, and whether the connection closes after it."""
    __slots__ = ("status", "parts", "headers", "close")

    def __init__(self, status, parts, headers=(), close=False):
        self.status, self.parts, self.headers, self.close = status, parts, list(headers), close


def json_response(status, value, headers=(), close=False):
    return Response(status, [json.dumps(value).encode("ascii")], headers, close)


def error_response(status, kind, message, headers=(), close=False):
    return json_response(status, {"error": {"type": kind, "message": message}}, headers, close)


class Throttled:
    """A warning about a condition that may arise thousands of times a second: logged when it first arises,
    then at most once per LOG_INTERVAL, with how often it arose in between."""

    def __init__(self, logger, message):
        self._logger, self._message = logger, message
        self._count, self._last = 0, None

    def note(self, detail=""):
        self._count += 1
        now = time.monotonic()
        if self._last is None or now - self._last >= LOG_INTERVAL:
            times = "" if self._count == 1 else f" ({self._count} times in the last {now - self._last:.0f} s)"
            self._logger.warning("%s%s%s", self._message, detail, times)
            self._count, self._last = 0, now


class Request:
    """A request whose head has been read. `headers` maps lower-case names to values (latin-1 text); `path`
    is the percent-decoded path split at "/", `query` the first value of each query parameter."""

    def __init__(self, reader, writer, method, target, version, headers):
        self._reader, self._writer = reader, writer
        self.method, self.version, self.headers = method, version, headers
        if target.startswith("/"):
            path, _, query = target.partition("?")
        elif target.lower().startswith(("http://", "https://")):
            try:
                parts = urllib.parse.urlsplit(target)
            except ValueError:
                raise HttpError(400, "malformed request: the request target is not a URL") from None
            path, query = parts.path or "/", parts.query
        else:
            raise HttpError(400, "malformed request: the request target is not a path")
        self.path = [urllib.parse.unquote(p, errors="replace") for p in path.split("/")[1:]]
        self.query = {}
        for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True, errors="replace"):
            self.query.setdefault(name, value)
        tokens = {t.strip().lower() for t in headers.get("connection", "").split(",")}
        self.keep_alive = "close" not in tokens and (version >= (1, 1) or "keep-alive" in tokens)
        expect = headers.get("expect")
        self.expect = None if expect is None else expect.strip().lower()
        self._chunked = False
        self._length = 0
        coding = headers.get("transfer-encoding")
        length = headers.get("content-length")
        if coding is not None:
            if coding.strip().lower() != "chunked" or version < (1, 1):
                raise HttpError(400, "malformed request: unsupported Transfer-Encoding (only chunked)")
            if length is not None:
                raise HttpError(400, "malformed request: both Transfer-Encoding and Content-Length")
            self._chunked = True
        elif length is not None:
            if not re.fullmatch(r"[0-9]{1,18}", length.strip()):
                raise HttpError(400, "malformed request: Content-Length is not a number of bytes")
            self._length = int(length)
        self.body_read = not self.has_body()

    def has_body(self):
        return self._chunked or self._length > 0

    async def read_body(self, limit):
        """The body, decoded (gzip, deflate), at most `limit` bytes before and after decoding (BodyTooLarge
        beyond that). Answers ``Expect: 100-continue`` first."""
        if self.body_read:
            return b""
        decoder = _decoder(self.headers.get("content-encoding", ""))
        if not self._chunked and self._length > limit:
            raise BodyTooLarge()
        if self.expect == "100-continue" and self.version >= (1, 1):
            self._writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = bytearray()
        received = 0

        async def take(size):
            nonlocal received
            if received + size > limit:
                raise BodyTooLarge()
            received += size
            while size > 0:
                data = await _within(self._reader.read(min(size, SLICE)))
                if not data:
                    raise ClientGone("the client closed the connection in the middle of the body")
                size -= len(data)
                if decoder is None:
                    body.extend(data)
                    continue
                try:
                    body.extend(decoder.decompress(data, limit - len(body) + 1))
                except zlib.error:
                    raise HttpError(400, "the request body is not valid compressed data") from None
                if len(body) > limit:  # a compression bomb stops here, after limit + 1 bytes
                    raise BodyTooLarge()

        if self._chunked:
            while True:
                match = _CHUNK_SIZE.fullmatch(await _read_line(self._reader))
                if match is None:
                    raise HttpError(400, "malformed request: a chunk size is not a hexadecimal number")
                size = int(match.group(1), 16)
                if size == 0:
                    break
                await take(size)
                if await _within(self._reader.readexactly(2)) != b"\r\n":
                    raise HttpError(400, "malformed request: a chunk does not end with CRLF")
            for _ in range(MAX_HEADERS + 1):  # trailer fields, read and ignored
                if not await _read_line(self._reader):
                    break
            else:
                raise HttpError(431, "the request has too many trailer fields")
        else:
            await take(self._length)
        self.body_read = True
        if decoder is not None and not decoder.eof:
            raise HttpError(400, "the request body is not valid compressed data: it ends early")
        return bytes(body)


def _decoder(coding):
    coding = coding.strip().lower()
    if coding in ("", "identity"):
        return None
    if coding in ("gzip", "x-gzip"):
        return zlib.decompressobj(16 + zlib.MAX_WBITS)
    if coding == "deflate":
        return zlib.decompressobj(zlib.MAX_WBITS)
    raise HttpError(400, "unsupported Content-Encoding: the service reads gzip, deflate or identity")


async def _within(awaitable, timeout=IDLE_TIMEOUT):
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise ClientGone("the client stalled") from None
    except asyncio.IncompleteReadError:
        raise ClientGone("the client closed the connection") from None


async def _read_line(reader):
    """One CRLF-ended line without its CRLF; a bare LF or an over-long line is refused."""
    try:
        line = await _within(reader.readuntil(b"\n"))
    except asyncio.LimitOverrunError:
        raise HttpError(431, f"a line of the request exceeds {MAX_HEAD} bytes") from None
    if not line.endswith(b"\r\n"):
        raise HttpError(400, "malformed request: a line does not end with CRLF")
    return line[:-2]


async def read_request(reader, writer):
    """The next request's head as a Request; None when the client closed the connection between requests."""
    for _ in range(4):  # empty lines before a request are skipped
        try:
            first = await reader.readuntil(b"\n")
        except asyncio.IncompleteReadError as e:
            if not e.partial:
                return None
            raise ClientGone("the client closed the connection in the middle of a request") from None
        except asyncio.LimitOverrunError:
            raise HttpError(431, f"a line of the request exceeds {MAX_HEAD} bytes") from None
        if not first.endswith(b"\r\n"):
            raise HttpError(400, "malformed request: a line does not end with CRLF")
        if first != b"\r\n":
            break
    match = _REQUEST_LINE.fullmatch(first[:-2])
    if match is None:
        raise HttpError(400, "malformed request: the request line is not METHOD /path HTTP/1.x")
    version = (int(match.group(3)), int(match.group(4)))
    if version not in ((1, 0), (1, 1)):
        raise HttpError(505, "HTTP version not supported: the service speaks HTTP/1.1")
    size = len(first)
    headers = {}
    while True:
        line = await _read_line(reader)
        size += len(line) + 2
        if size > MAX_HEAD:
            raise HttpError(431, f"the request's headers exceed {MAX_HEAD} bytes")
        if not line:
            break
        if len(headers) >= MAX_HEADERS:
            raise HttpError(431, f"the request has more than {MAX_HEADERS} headers")
        name, colon, value = line.partition(b":")
        if not colon or not _TOKEN.fullmatch(name):
            raise HttpError(400, "malformed request: a header line is not 'Name: value'")
        value = value.strip(b" \t")
        if not _FIELD_VALUE.fullmatch(value):
            raise HttpError(400, "malformed request: a header holds a control character")
        name = name.decode("ascii").lower()
        if name in headers:
            if name in ("authorization", "content-length", "transfer-encoding", "content-encoding", "expect"):
                raise HttpError(400, f"malformed request: more than one {name} header")
            headers[name] += ", " + value.decode("latin-1")
        else:
            headers[name] = value.decode("latin-1")
    return Request(reader, writer, match.group(1).decode("ascii"), match.group(2).decode("ascii"), version,
                   headers)


async def write_response(writer, request, response, keep_alive):
    """Writes the answer, its body in slices: each slice is written once the client has taken the previous
    ones, so that an answer costs the server at most a slice or two of memory, however large it is."""
    length = sum(len(p) for p in response.parts)
    lines = [f"HTTP/1.1 {response.status} {http.HTTPStatus(response.status).phrase}",
             "Content-Type: application/json; charset=utf-8", f"Content-Length: {length}",
             f"Date: {email.utils.formatdate(usegmt=True)}", *response.headers]
    if not keep_alive:
        lines.append("Connection: close")
    elif request is not None and request.version < (1, 1):
        lines.append("Connection: keep-alive")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    parts = [] if request is not None and request.method == "HEAD" else response.parts
    if length <= SLICE:
        writer.write(head + b"".join(parts))
    else:
        writer.write(head)
        for part in parts:
            view = memoryview(part)
            for start in range(0, len(view), SLICE):
                await _drain(writer)
                writer.write(view[start:start + SLICE])
    await _drain(writer)


async def _drain(writer):
    try:
        await asyncio.wait_for(writer.drain(), STALL_TIMEOUT)
    except asyncio.TimeoutError:
        raise ClientGone("the client stopped reading its answer") from None


async def serve_connection(reader, writer, handle, busy):
    """Answers the connection's requests one after another until it closes. `handle(request)` returns a
    Response; `busy(flag)` is told when a request is being handled (a stopping server waits for those)."""
    unread = False
    try:
        while True:
            try:
                request = await asyncio.wait_for(read_request(reader, writer), IDLE_TIMEOUT)
            except HttpError as e:
                unread = True
                writer.transport.pause_reading()
                await write_response(writer, None, error_response(e.status, "ValueError", e.message), False)
                return
            if request is None:
                return
            busy(True)
            response = await handle(request)
            unread = not request.body_read
            if unread:
                writer.transport.pause_reading()  # the rest of the body stays unread
            keep_alive = request.keep_alive and not response.close and not unread
            await write_response(writer, request, response, keep_alive)
            busy(False)
            if not keep_alive:
                return
    except (ClientGone, ConnectionError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        unread = False
    finally:
        busy(False)
        await _close(writer, unread)


async def _close(writer, unread):
    """Closes the connection. With a body left unread, the answer goes out with a FIN and the socket stays
    open a moment (reading nothing) so that the client can read the answer before the close resets the
    connection; otherwise the answer is flushed first."""
    try:
        if unread:
            if writer.can_write_eof():
                writer.write_eof()
            await asyncio.sleep(CLOSE_GRACE)
        else:
            writer.close()
            await asyncio.wait_for(writer.wait_closed(), STALL_TIMEOUT)
    except (ConnectionError, RuntimeError, asyncio.TimeoutError):
        pass
    finally:
        writer.transport.abort()
