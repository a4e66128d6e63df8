"""The Skyvane server's HTTP/1.1 layer: connections capped, requests read with strict limits and deadlines,
answers written in slices.

It reads a request's head (request line and headers) and stops there: the body is read only when the handler
asks for it, so a request refused from its headers alone (no key, a body declared too large) is answered
without a byte of its body being read, and ``Expect: 100-continue`` is answered only then. A body that was not
read is never read: the connection stops reading, sends the answer, and closes.

Nothing of a request appears in an error answer or a log line: a malformed head is answered with what is wrong,
never with the bytes that were wrong (they may hold a key).

Every phase has a deadline: a new connection's first request head, the wait for a later request, a body, an
answer. Open connections are capped: at the cap the connection idle longest makes room for a new one. The bytes
of request bodies held at once are capped in all. Stopping closes idle connections at once and gives requests
in progress a grace period.
"""
import asyncio
import collections
import email.utils
import errno
import http
import json
import logging
import re
import socket
import struct
import time
import urllib.parse
import zlib

MAX_HEAD = 32 << 10  # bytes of request line and headers
MAX_HEADERS = 100  # header lines of a request (and trailer lines of a chunked body)
IDLE_TIMEOUT = 75.0  # seconds a connection may wait for its next request, or for more of a body
STALL_TIMEOUT = 60.0  # seconds a client may take to accept the next slice of an answer
CLOSE_GRACE = 1.0  # seconds an unread body's connection stays half-open so the client can read the answer
SLICE = 64 << 10  # answers are written in slices of this size, each once the client took the previous one
DECODE_SLICE = 64 << 10  # a compressed body is decoded this many bytes at a time, other clients served between
HEAD_TIMEOUT = 10.0  # seconds a new connection has to send its first request head
BODY_TIMEOUT = 120.0  # seconds a request body may take to arrive in full
ANSWER_TIMEOUT = 600.0  # seconds an answer may take to be delivered in full
STOP_GRACE = 3.0  # seconds requests in progress have to finish once the server stops
MAX_CONNECTIONS_CEILING = 8192  # the default connection cap is half the open-file limit, at most this
RETRY_AFTER = 5  # seconds a client refused for want of room (503) is asked to wait
LOG_INTERVAL = 60.0  # seconds between two log lines about the same condition
ACCEPT_PAUSE = 0.1  # seconds accepting pauses when the system has no descriptor left and no connection is idle

_TOKEN = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
_REQUEST_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+) ([\x21-\x7e]+) HTTP/([0-9])\.([0-9])")
_FIELD_VALUE = re.compile(rb"[\t\x20-\x7e\x80-\xff]*")  # no control character but the tab
_CHUNK_SIZE = re.compile(rb"([0-9A-Fa-f]{1,15})[ \t]*(?:;[\t\x20-\x7e\x80-\xff]*)?")

# The headers that frame or route a request are read from their bytes, each by its own grammar (RFC 9110/9112),
# with nothing trimmed but SP and HTAB: a value that another reader (a proxy in front) might take differently
# is refused, never guessed at.
_FRAMING = ("content-length", "transfer-encoding", "content-encoding", "expect", "connection", "host",
            "authorization")
_SINGLE = ("authorization", "content-length", "transfer-encoding", "content-encoding", "expect", "host")
_DIGITS = re.compile(rb"[0-9]{1,18}")
_HOST = re.compile(rb"(?:\[[0-9A-Za-z._~!$&'()*+,;=:%-]+\]|[0-9A-Za-z._~!$&'()*+,;=%-]*)(?::[0-9]*)?")
_EXPECTATION = re.compile(rb"[\t\x20-\x7e]+")
_TCHAR = rb"[!#$%&'*+.^_`|~0-9A-Za-z-]"
_QUOTED = rb'"(?:[\t \x21\x23-\x5b\x5d-\x7e\x80-\xff]|\\[\t \x21-\x7e\x80-\xff])*"'
_AUTH_PARAM = _TCHAR + rb"+[ \t]*=[ \t]*(?:" + _TCHAR + rb"+|" + _QUOTED + rb")"
_AUTHORIZATION = re.compile(rb"(" + _TCHAR + rb"+)(?: +(.+))?")
# token68, and every form of key the server takes (which may hold "=" anywhere)
_CREDENTIALS = re.compile(rb"[A-Za-z0-9._~+/=-]+")
_AUTH_PARAMS = re.compile(_AUTH_PARAM + rb"(?:[ \t]*,[ \t]*" + _AUTH_PARAM + rb")*")

log = logging.getLogger(__name__)


class HttpError(Exception):
    """A request refused: status, message (never any of the request's bytes), the exception type the client
    is told, extra headers, and whether the connection closes after the answer."""

    def __init__(self, status, message, kind="ValueError", headers=(), close=False):
        super().__init__(message)
        self.status, self.message, self.kind, self.headers, self.close = status, message, kind, list(headers), close

    def response(self):
        return error_response(self.status, self.kind, self.message, self.headers, self.close)


class BodyTooLarge(HttpError):
    def __init__(self):
        super().__init__(413, "the request body is too large")


def no_room(message):
    """A 503 answer for want of room (connections, body memory): the client may try again after a while."""
    return HttpError(503, message, "RuntimeError", [f"Retry-After: {RETRY_AFTER}"])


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


class _BodyMemory:
    """The bytes of request bodies held at once, in all, compressed and decoded: a body that would take more
    than is left is refused (503), so that many clients sending large bodies at once cannot exhaust memory."""

    def __init__(self, limit):
        self.limit, self.held = limit, 0

    def refusal(self):
        return no_room("the server is receiving too many request bodies at once; submit again later")

    def take(self, size):
        if self.held + size > self.limit:
            raise self.refusal()
        self.held += size

    def give(self, size):
        self.held -= size


def _framing(fields, version):
    """The framing and routing headers' values (bytes) checked by their grammars: (keep_alive, expect,
    authorization, chunked, length, coding). HttpError 400 for anything outside them."""
    host = fields.get("host")
    if host is None:
        if version >= (1, 1):
            raise HttpError(400, "malformed request: an HTTP/1.1 request needs a Host header")
    elif not _HOST.fullmatch(host):
        raise HttpError(400, "malformed request: the Host header is not a host and port")
    options = set()
    for option in fields.get("connection", b"").split(b","):
        option = option.strip(b" \t")
        if option and not _TOKEN.fullmatch(option):
            raise HttpError(400, "malformed request: the Connection header is not a list of options")
        options.add(option.lower())
    keep_alive = b"close" not in options and (version >= (1, 1) or b"keep-alive" in options)
    expect = fields.get("expect")
    if expect is not None:
        if not _EXPECTATION.fullmatch(expect):
            raise HttpError(400, "malformed request: the Expect header is not an expectation")
        expect = expect.decode("ascii").lower()
    authorization = fields.get("authorization")
    if authorization is not None:
        match = _AUTHORIZATION.fullmatch(authorization)
        if match is None:
            raise HttpError(400, "malformed request: the Authorization header is not a scheme and credentials")
        scheme, credentials = match.group(1).decode("ascii").lower(), match.group(2)
        if credentials is not None:
            if _CREDENTIALS.fullmatch(credentials):
                credentials = credentials.decode("ascii")
            elif _AUTH_PARAMS.fullmatch(credentials):
                credentials = None  # parameters: no key of this service
            else:
                raise HttpError(400, "malformed request: the Authorization header is not a scheme and "
                                     "credentials")
        authorization = (scheme, credentials)
    coding = fields.get("transfer-encoding")
    length = fields.get("content-length")
    chunked, size = False, 0
    if coding is not None:
        if coding.lower() != b"chunked" or version < (1, 1):
            raise HttpError(400, "malformed request: unsupported Transfer-Encoding (only chunked)")
        if length is not None:
            raise HttpError(400, "malformed request: both Transfer-Encoding and Content-Length")
        chunked = True
    elif length is not None:
        if not _DIGITS.fullmatch(length):
            raise HttpError(400, "malformed request: Content-Length is not a number of bytes")
        size = int(length)
    return keep_alive, expect, authorization, chunked, size, fields.get("content-encoding", b"")


class Request:
    """A request whose head has been read. `headers` maps the lower-case names of the headers other than the
    framing ones to their values (latin-1 text); the framing and routing headers are read from their bytes into
    `keep_alive`, `expect` and `authorization` ((scheme in lower case, credentials or None), or None). `path`
    is the percent-decoded path split at "/", `query` the first value of each query parameter."""

    def __init__(self, connection, method, target, version, headers, fields):
        self._connection = connection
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
        (self.keep_alive, self.expect, self.authorization, self._chunked, self._length,
         self._coding) = _framing(fields, version)
        self.body_read = not self.has_body()
        self._held = 0  # bytes of body memory this request holds

    def has_body(self):
        return self._chunked or self._length > 0

    def _hold(self, size):
        self._connection.server.body_memory.take(size)
        self._held += size

    def _unhold(self, size):
        self._connection.server.body_memory.give(size)
        self._held -= size

    def release(self):
        """Gives back the body memory the request holds (once it is handled)."""
        self._unhold(self._held)

    async def read_body(self, limit):
        """The body (a bytearray), decoded (gzip, deflate), at most `limit` bytes before and after decoding
        (BodyTooLarge beyond that). Answers ``Expect: 100-continue`` first. The body counts towards the
        server's body memory until the request is handled (503 when there is none left), and must arrive in
        full within the body deadline (408)."""
        if self.body_read:
            return bytearray()
        connection = self._connection
        server, reader = connection.server, connection.reader
        decoder = _decoder(self._coding)
        if not self._chunked and self._length > limit:
            raise BodyTooLarge()
        memory = server.body_memory
        if not self._chunked and self._length > memory.limit - memory.held:
            raise memory.refusal()
        if self.expect == "100-continue" and self.version >= (1, 1):
            connection.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + server.body_timeout

        def late():
            return HttpError(408, f"the request body did not arrive within {server.body_timeout:g} s",
                             "TimeoutError")

        body = bytearray()
        received = 0

        async def take(size):
            nonlocal received
            if received + size > limit:
                raise BodyTooLarge()
            received += size
            while size > 0:
                data = await _within(reader.read(min(size, SLICE)), deadline, late)
                if not data:
                    raise ClientGone("the client closed the connection in the middle of the body")
                size -= len(data)
                self._hold(len(data))
                if decoder is None:
                    body.extend(data)
                    continue
                try:  # the compressed bytes count while they are decoded
                    await self._inflate(decoder, data, body, limit)
                finally:
                    self._unhold(len(data))

        if self._chunked:
            while True:
                match = _CHUNK_SIZE.fullmatch(await _read_line(reader, deadline, late))
                if match is None:
                    raise HttpError(400, "malformed request: a chunk size is not a hexadecimal number")
                size = int(match.group(1), 16)
                if size == 0:
                    break
                await take(size)
                if await _within(reader.readexactly(2), deadline, late) != b"\r\n":
                    raise HttpError(400, "malformed request: a chunk does not end with CRLF")
            trailer = 0
            for _ in range(MAX_HEADERS + 1):  # trailer fields, read and ignored
                line = await _read_line(reader, deadline, late)
                trailer += len(line) + 2
                if trailer > MAX_HEAD:
                    raise HttpError(431, f"the request's trailer fields exceed {MAX_HEAD} bytes")
                if not line:
                    break
            else:
                raise HttpError(431, "the request has too many trailer fields")
        else:
            await take(self._length)
        self.body_read = True
        if decoder is not None and not decoder.eof:
            raise HttpError(400, "the request body is not valid compressed data: it ends early")
        return body

    async def _inflate(self, decoder, data, body, limit):
        """Decodes `data` into `body`, DECODE_SLICE bytes at a time with the loop free in between: a small
        compressed body may stand for megabytes. Bytes after the end of the compressed data are refused."""
        if decoder.eof:
            raise HttpError(400, _TRAILING)
        pending = data
        while True:
            try:
                out = decoder.decompress(pending, DECODE_SLICE)
            except zlib.error:
                raise HttpError(400, "the request body is not valid compressed data") from None
            pending = decoder.unconsumed_tail
            if len(body) + len(out) > limit:  # a compression bomb stops here, within a slice of the limit
                raise BodyTooLarge()
            self._hold(len(out))
            body.extend(out)
            if decoder.eof:
                if decoder.unused_data:
                    raise HttpError(400, _TRAILING)
                return
            if not pending and len(out) < DECODE_SLICE:
                return
            await asyncio.sleep(0)


_TRAILING = "the request body is not valid compressed data: bytes follow the end of its compressed data"


def _decoder(coding):
    coding = coding.lower()
    if coding in (b"", b"identity"):
        return None
    if coding in (b"gzip", b"x-gzip"):
        return zlib.decompressobj(16 + zlib.MAX_WBITS)
    if coding == b"deflate":
        return zlib.decompressobj(zlib.MAX_WBITS)
    raise HttpError(400, "unsupported Content-Encoding: the service reads gzip, deflate or identity")


async def _within(awaitable, deadline, late):
    """Awaits a read until `deadline` (the loop's clock) and at most IDLE_TIMEOUT: past the deadline raises
    late(), past the idle time ClientGone."""
    loop = asyncio.get_running_loop()
    try:
        return await asyncio.wait_for(awaitable, max(0.0, min(IDLE_TIMEOUT, deadline - loop.time())))
    except asyncio.TimeoutError:
        if loop.time() >= deadline:
            raise late() from None
        raise ClientGone("the client stalled") from None
    except asyncio.IncompleteReadError:
        raise ClientGone("the client closed the connection") from None


async def _read_line(reader, deadline, late):
    """One CRLF-ended line without its CRLF; a bare LF or an over-long line is refused."""
    try:
        line = await _within(reader.readuntil(b"\n"), deadline, late)
    except asyncio.LimitOverrunError:
        raise HttpError(431, f"a line of the request exceeds {MAX_HEAD} bytes") from None
    if not line.endswith(b"\r\n"):
        raise HttpError(400, "malformed request: a line does not end with CRLF")
    return line[:-2]


async def read_request(connection, line_deadline, first):
    """The next request's head as a Request; None when the client closed the connection between requests, or
    let the wait for a later request pass `line_deadline`. The first request's head must be complete by
    `line_deadline` (408 otherwise); a later one's, within the head time-out of its first line."""
    reader, server = connection.reader, connection.server
    loop = asyncio.get_running_loop()

    def late():
        return HttpError(408, f"the request head did not arrive within {server.head_timeout:g} s", "TimeoutError")

    for _ in range(4):  # empty lines before a request are skipped
        try:
            line = await asyncio.wait_for(reader.readuntil(b"\n"), max(0.0, line_deadline - loop.time()))
        except asyncio.IncompleteReadError as e:
            if not e.partial:
                return None
            raise ClientGone("the client closed the connection in the middle of a request") from None
        except asyncio.LimitOverrunError:
            raise HttpError(431, f"a line of the request exceeds {MAX_HEAD} bytes") from None
        except asyncio.TimeoutError:
            if first:
                raise late() from None
            return None  # the keep-alive wait is over
        if not line.endswith(b"\r\n"):
            raise HttpError(400, "malformed request: a line does not end with CRLF")
        if line != b"\r\n":
            break
    match = _REQUEST_LINE.fullmatch(line[:-2])
    if match is None:
        raise HttpError(400, "malformed request: the request line is not METHOD /path HTTP/1.x")
    version = (int(match.group(3)), int(match.group(4)))
    if version not in ((1, 0), (1, 1)):
        raise HttpError(505, "HTTP version not supported: the service speaks HTTP/1.1")
    deadline = line_deadline if first else loop.time() + server.head_timeout
    size = len(line)
    lines = 0
    headers, fields = {}, {}
    while True:
        line = await _read_line(reader, deadline, late)
        size += len(line) + 2
        if size > MAX_HEAD:
            raise HttpError(431, f"the request's headers exceed {MAX_HEAD} bytes")
        if not line:
            break
        lines += 1
        if lines > MAX_HEADERS:
            raise HttpError(431, f"the request has more than {MAX_HEADERS} headers")
        name, colon, value = line.partition(b":")
        if not colon or not _TOKEN.fullmatch(name):
            raise HttpError(400, "malformed request: a header line is not 'Name: value'")
        value = value.strip(b" \t")
        if not _FIELD_VALUE.fullmatch(value):
            raise HttpError(400, "malformed request: a header holds a control character")
        name = name.decode("ascii").lower()
        if name in _FRAMING:
            if name in fields:
                if name in _SINGLE:
                    raise HttpError(400, f"malformed request: more than one {name} header")
                fields[name] += b"," + value
            else:
                fields[name] = value
        elif name in headers:
            headers[name] += ", " + value.decode("latin-1")
        else:
            headers[name] = value.decode("latin-1")
    return Request(connection, match.group(1).decode("ascii"), match.group(2).decode("ascii"), version,
                   headers, fields)


def _answer_head(status, length, headers, keep_alive, version=(1, 1)):
    lines = [f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}",
             "Content-Type: application/json; charset=utf-8", f"Content-Length: {length}",
             f"Date: {email.utils.formatdate(usegmt=True)}", *headers]
    if not keep_alive:
        lines.append("Connection: close")
    elif version < (1, 1):
        lines.append("Connection: keep-alive")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


async def write_response(writer, request, response, keep_alive, deadline):
    """Writes the answer, its body in slices: each slice is written once the client has taken the previous
    ones, so that an answer costs the server at most a slice or two of memory, however large it is. The client
    must take it all by `deadline` (the loop's clock), and each slice within STALL_TIMEOUT (ClientGone)."""
    length = sum(len(p) for p in response.parts)
    head = _answer_head(response.status, length, response.headers, keep_alive,
                        (1, 1) if request is None else request.version)
    parts = [] if request is not None and request.method == "HEAD" else response.parts
    if length <= SLICE:
        writer.write(head + b"".join(parts))
    else:
        writer.write(head)
        for part in parts:
            view = memoryview(part)
            for start in range(0, len(view), SLICE):
                await _drain(writer, deadline)
                writer.write(view[start:start + SLICE])
    await _drain(writer, deadline)


async def _drain(writer, deadline):
    loop = asyncio.get_running_loop()
    try:
        await asyncio.wait_for(writer.drain(), max(0.0, min(STALL_TIMEOUT, deadline - loop.time())))
    except asyncio.TimeoutError:
        raise ClientGone("the client stopped reading its answer") from None


def default_max_connections():
    """Half the process's limit on open files, at most MAX_CONNECTIONS_CEILING: the other half is left to the
    server's own pipes and files, and to connections accepted in a burst."""
    try:
        import resource
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return 512
    if soft == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS_CEILING
    return max(1, min(MAX_CONNECTIONS_CEILING, soft // 2))


class Connection:
    """One client connection and the requests it sends, one after another."""
    __slots__ = ("server", "reader", "writer", "task", "aborted", "_sock")

    def __init__(self, server, sock):
        self.server, self._sock = server, sock
        self.reader = self.writer = self.task = None
        self.aborted = False

    def abort(self, reset=False):
        """Closes the connection at once (the server makes room, or stops). With `reset`, what the system still
        holds of an answer is dropped too (the connection is reset), so that a client cut off for being too
        slow, or by a stopping server, ties up no memory of the system's either."""
        self.aborted = True
        if self.writer is not None:
            if reset:
                sock = self.writer.get_extra_info("socket")
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except (OSError, AttributeError):
                    pass
            self.writer.transport.abort()

    async def run(self):
        server = self.server
        loop = asyncio.get_running_loop()
        try:
            if self.aborted:
                self._sock.close()
                return
            self.reader = asyncio.StreamReader(limit=MAX_HEAD)
            protocol = asyncio.StreamReaderProtocol(self.reader)
            try:
                transport, _ = await loop.connect_accepted_socket(lambda: protocol, self._sock)
            except OSError:
                self._sock.close()
                return
            self._sock = None
            self.writer = asyncio.StreamWriter(transport, protocol, self.reader, loop)
            try:
                if not self.aborted and not await self._serve():
                    self.abort(reset=True)
            finally:
                transport.abort()
                await self._ended()
        except asyncio.CancelledError:  # the server is stopping: the connection is closed, nothing to report
            pass
        except Exception:  # a fault of the server itself; the log names no part of the request
            log.exception("a connection failed")
        finally:
            server.forget(self)

    async def _serve(self):
        """Answers the connection's requests until it closes; False when the client went away or was too slow
        (the connection is then reset)."""
        server = self.server
        loop = asyncio.get_running_loop()
        first, line_deadline = True, loop.time() + server.head_timeout
        unread, deadline = False, None  # a body left unread; the deadline of the last answer
        try:
            while True:
                try:
                    request = await read_request(self, line_deadline, first)
                except HttpError as e:
                    unread = True
                    self.writer.transport.pause_reading()
                    deadline = loop.time() + server.answer_timeout
                    await write_response(self.writer, None, e.response(), False, deadline)
                    return True
                if request is None:
                    return True
                server.busy(self)
                try:
                    response = await server.handle(request)
                finally:
                    request.release()
                unread = not request.body_read
                if unread:
                    self.writer.transport.pause_reading()  # the rest of the body stays unread
                keep_alive = request.keep_alive and not response.close and not unread and not server.closing
                deadline = loop.time() + server.answer_timeout
                await write_response(self.writer, request, response, keep_alive, deadline)
                if not keep_alive or not server.idle(self):
                    return True
                first, line_deadline = False, loop.time() + IDLE_TIMEOUT
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):  # the client went away or stalled
            deadline = None
            return False
        finally:
            if deadline is not None and not self.aborted:
                await self._close(unread, deadline)

    async def _ended(self):
        """Waits for the transport to report the connection lost (the turn after it is aborted) and takes how it
        ended. A reset by the client is the client going away, no fault; taken here, it is left in no future
        for the garbage collector to report as an exception nobody retrieved."""
        try:
            await self.writer.wait_closed()
        except OSError:
            pass

    async def _close(self, unread, deadline):
        """Closes the connection once the answer went out. With a body left unread, the answer goes out with a
        FIN and the socket stays open a moment (reading nothing, and first to make room at the connection
        cap) so that the client can read the answer before the close resets the connection; otherwise the
        answer is flushed first. A client that went away meanwhile is no fault: the connection just closes."""
        writer = self.writer
        try:
            # The answer is flushed by waiting on the writer alone: the close outcome is awaited by _ended only,
            # which a time-out here would otherwise cancel.
            writer.transport.set_write_buffer_limits(0)
            await _drain(writer, deadline)  # all of the answer handed to the system
            if unread:
                if writer.can_write_eof():
                    writer.write_eof()
                self.server.lingering(self)
                await asyncio.sleep(CLOSE_GRACE)
            else:
                writer.close()
        except (OSError, RuntimeError):
            pass


class HttpServer:
    """Listens, accepts connections up to a cap, and answers their requests with `handle(request)` (a
    coroutine returning a Response).

    The connections are kept in three groups: those that never sent a complete request head, oldest first;
    those idle between requests, longest idle first; and those handling a request. At the cap, the first of
    the first group (else of the second) is closed to make room for a new connection; a new connection is
    refused with 503 only when every connection has a request in progress. The same room is made when the
    system has no descriptor left for a new connection."""

    def __init__(self, handle, max_connections=None, head_timeout=HEAD_TIMEOUT, body_timeout=BODY_TIMEOUT,
                 answer_timeout=ANSWER_TIMEOUT, body_memory=256 << 20):
        self.handle = handle
        self.max_connections = default_max_connections() if max_connections is None else max_connections
        self.head_timeout, self.body_timeout, self.answer_timeout = head_timeout, body_timeout, answer_timeout
        self.body_memory = _BodyMemory(body_memory)
        self.closing = False
        self.sockets = []
        self._fresh = collections.OrderedDict()  # no complete request head yet (or answered and closing), oldest first
        self._idle = collections.OrderedDict()  # between requests, longest idle first
        self._busy = set()  # handling a request
        self._tasks = set()
        self._accepting = {}  # listening socket -> None while the loop watches it, or the handle that resumes it
        self._at_cap = Throttled(log, f"the server is at its limit of {self.max_connections} open connections "
                                      f"(--max-connections): ")
        self._no_descriptors = Throttled(log, "the system has no descriptor left for a new connection: ")

    def __len__(self):
        return len(self._fresh) + len(self._idle) + len(self._busy)

    async def listen(self, host, port, backlog=128):
        """Binds and listens on every address of `host` (as asyncio's start_server does), and starts
        accepting; returns the bound address of the first."""
        loop = asyncio.get_running_loop()
        infos = await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
        try:
            for family, kind, proto, _, address in dict.fromkeys(infos):
                sock = socket.socket(family, kind, proto)
                self.sockets.append(sock)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6 and hasattr(socket, "IPPROTO_IPV6"):
                    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, True)
                sock.bind(address)
                sock.listen(backlog)
                sock.setblocking(False)
        except OSError:
            self._close_sockets()
            raise
        for sock in self.sockets:
            self._watch(sock)
        return self.sockets[0].getsockname()

    # Accepting runs in a readiness callback of the server's own, not in a task waiting on loop.sock_accept:
    # removing the callback stops accepting at once, even when the loop has already found a connection ready
    # in the turn the stop runs (a cancelled sock_accept would still accept that one, and lose it).

    def _watch(self, sock):
        self._accepting[sock] = None
        asyncio.get_running_loop().add_reader(sock, self._accept, sock)

    def _unwatch(self, sock):
        """Stops watching `sock`, or cancels the resumption of a pause."""
        resume = self._accepting.pop(sock)
        if resume is None:
            asyncio.get_running_loop().remove_reader(sock)
        else:
            resume.cancel()

    def _pause(self, sock):
        """Accepts nothing on `sock` for ACCEPT_PAUSE seconds: new connections wait in the system's queue."""
        self._unwatch(sock)
        self._accepting[sock] = asyncio.get_running_loop().call_later(ACCEPT_PAUSE, self._watch, sock)

    def _accept(self, sock):
        """Accepts one connection, called by the loop when `sock` has one waiting. One a turn of the loop,
        however many wait: the connections accepted get to read their requests between two accepts, so that
        a fresh one lives for as many turns as the cap allows before it is first in line to make room."""
        try:
            client, _ = sock.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                # New connections wait in the system's queue while room is made.
                self._no_descriptors.note(f"[Errno {e.errno}] {e.strerror}")
                if self._make_room():
                    return  # the descriptor is free by the next turn
            self._pause(sock)
            return
        client.setblocking(False)
        self._admit(client)

    def _admit(self, client):
        if len(self) >= self.max_connections:
            if not self._make_room():
                self._at_cap.note("every connection has a request in progress, so new ones are refused")
                _refuse(client)
                return
            self._at_cap.note("the connections idle longest are closed to make room")
        connection = Connection(self, client)
        self._fresh[connection] = None
        connection.task = asyncio.ensure_future(connection.run())
        self._tasks.add(connection.task)
        connection.task.add_done_callback(self._tasks.discard)

    def _make_room(self):
        """Closes the connection idle longest, those without a complete request head first; False when every
        connection has a request in progress."""
        for group in (self._fresh, self._idle):
            if group:
                connection, _ = group.popitem(last=False)
                connection.abort()
                return True
        return False

    # The connection's group, as it goes.

    def busy(self, connection):
        self._fresh.pop(connection, None)
        self._idle.pop(connection, None)
        self._busy.add(connection)

    def idle(self, connection):
        """The connection waits for its next request; False when the server is stopping (it closes)."""
        self._busy.discard(connection)
        if self.closing:
            return False
        self._idle[connection] = None
        return True

    def lingering(self, connection):
        self._busy.discard(connection)
        self._idle.pop(connection, None)
        self._fresh[connection] = None
        self._fresh.move_to_end(connection, last=False)

    def forget(self, connection):
        self._fresh.pop(connection, None)
        self._idle.pop(connection, None)
        self._busy.discard(connection)

    def stop_accepting(self):
        """Stops accepting at once: no connection is accepted after this, not even one the loop found ready
        in this turn. Those still in the system's queue are reset when the listening sockets close."""
        self.closing = True
        for sock in list(self._accepting):
            self._unwatch(sock)

    def _close_sockets(self):
        for sock in self.sockets:
            sock.close()

    async def stop(self, grace=STOP_GRACE):
        """Stops accepting, closes idle connections at once, lets requests in progress finish for `grace`
        seconds (their connections close after the answer), then closes what remains."""
        self.stop_accepting()
        self._close_sockets()
        for connection in list(self._fresh) + list(self._idle):
            connection.abort()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + grace
        while self._busy and loop.time() < deadline:
            await asyncio.sleep(0.05)
        for connection in list(self._fresh) + list(self._idle) + list(self._busy):
            connection.abort(reset=True)
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=1.0)


def _refuse(client):
    """Answers a connection for which there is no room with 503 and closes it, without reading from it."""
    answer = no_room("the server has too many connections open; try again later").response()
    body = b"".join(answer.parts)
    try:  # a few hundred bytes: the socket's buffer takes them at once
        client.send(_answer_head(answer.status, len(body), answer.headers, False) + body)
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        client.close()
