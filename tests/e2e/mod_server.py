#!/usr/bin/env python3
"""A scriptable HTTP/1.1 mod server for tests (Python 3 standard library only).

It listens on 127.0.0.1 on an ephemeral port, answers each request target from
a table of routes, logs every raw request line with its headers, counts the
connections it accepts, and stops by itself.

Two ways to use it:

* Imported by Python tests::

      from mod_server import ModServer
      with ModServer({"/list": {"body": '{"mods":[]}', "gzip": True}}) as srv:
          ...  # srv.url, srv.port
          srv.set_route("/download?file=a.jar", body=b"bytes")
          srv.requests()     # [Request(line=..., target=..., headers=[...], connection=1)]
          srv.connections    # accepted connections so far

* Run as a child process (C++ tests)::

      python3 mod_server.py SCENARIO          # a JSON file, or JSON text starting with "{"

  It prints its port alone on the first line of stdout, then serves until its
  stdin reaches end of file (the parent closed it or died) or until nothing
  happened for "idle_timeout" seconds. A scenario is
  {"routes": {TARGET: ROUTE, ...}, "idle_timeout": 60, "log": "/path/log.jsonl"};
  with "log", every accepted connection and every request is appended as one
  JSON line: {"event": "connect", "connection": N} or
  {"event": "request", "connection": N, "line": "GET /list HTTP/1.1",
   "target": "/list", "headers": [[name, value], ...]}.

A ROUTE is a dict; every member is optional:

  status       int, default 200            reason   text for the status line
  headers      {name: value} added to the response
  body         text (sent as UTF-8) or, from Python, bytes
  body_base64  the body as base64 (for bytes in a JSON scenario)
  generate     {"size": N, "seed": S}: N bytes made on the fly, never held
               in memory; see generated_chunk() for the pattern
  gzip         true: gzip the body when the request offers gzip
  gzip_zeros   N: a gzip body (sent chunked, whatever the request offers)
               that decodes to N zero bytes, compressed on the fly: a few
               KiB on the wire for every MiB it inflates to
  gzip_broken  true: claim Content-Encoding gzip and send bytes that are not
  chunked      true: Transfer-Encoding chunked instead of Content-Length
  cut_after    N: announce the whole length, send N body bytes, then close
  stall_after  N: announce the whole length, send N body bytes, then send
               nothing more and keep the connection open until the client
               hangs up (or the server stops): a wedged server
  rate         bytes per second: send the body no faster than that
  close        true: close the connection without any response
  delay        seconds to wait before the status line
  body_delay   seconds to wait between the headers and the body
  gate         a name: between the headers and the body, wait until the test
               calls open_gate(name) (or the server stops), so that a test
               holds downloads at a point it chooses rather than for a time
  redirects    N with "to": answer with N redirect responses in a row (the
               first at this target, then at /__hop/K<target>), the last one
               pointing at "to"; "redirect_status" defaults to 302

A request for a target without a route gets 404. An absolute-form request
line (as a client sends to a proxy) is matched by its path and query, so the
server doubles as an HTTP proxy that answers for every host.
"""

import base64
import gzip as gzip_module
import hashlib
import http.server
import json
import select
import socket
import sys
import threading
import time
import zlib
from array import array
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

_HOP_PREFIX = "/__hop/"
_SEND_SIZE = 256 * 1024


def generated_chunk(offset: int, length: int, seed: int = 0) -> bytes:
    """Bytes [offset, offset+length) of a generated body.

    Byte i is byte (i % 8) of the little-endian 64-bit word (seed << 40) + i // 8,
    so every position differs and an offset slip changes the digest.
    """
    first = offset // 8
    last = (offset + length + 7) // 8
    base = seed << 40
    words = array("Q", range(base + first, base + last))
    if sys.byteorder != "little":
        words.byteswap()
    raw = words.tobytes()
    skip = offset - first * 8
    return raw[skip:skip + length]


def generated_chunks(size: int, seed: int = 0, piece: int = _SEND_SIZE):
    """The generated body of `size` bytes, in pieces of `piece` bytes (a multiple of 8)."""
    words = piece // 8
    # The words of one piece as one big integer: the next piece is this one
    # plus `words` in every word, which is fast even for gigabytes.
    ones = int.from_bytes((b"\x01" + b"\x00" * 7) * words, "little")
    block = int.from_bytes(generated_chunk(0, piece, seed), "little")
    step = ones * words
    offset = 0
    while offset < size:
        n = min(piece, size - offset)
        yield block.to_bytes(piece, "little")[:n]
        block += step
        offset += n


def generated_sha256(size: int, seed: int = 0) -> str:
    h = hashlib.sha256()
    for chunk in generated_chunks(size, seed):
        h.update(chunk)
    return h.hexdigest()


@dataclass
class Request:
    line: str                      # the raw request line, without its line end
    target: str                    # the path and query the route was chosen by
    headers: List[Tuple[str, str]] = field(default_factory=list)
    connection: int = 0            # 1 for the first accepted connection, and so on

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def _slices(data: bytes, size: int):
    for i in range(0, len(data), max(size, 1)):
        yield data[i:i + max(size, 1)]


def _route_target(raw_target: str) -> str:
    # Absolute form, as sent to a proxy: keep only the path and query.
    if "://" in raw_target:
        rest = raw_target.split("://", 1)[1]
        slash = rest.find("/")
        return rest[slash:] if slash >= 0 else "/"
    return raw_target


def _route_body(route: dict) -> bytes:
    if "body_base64" in route:
        return base64.b64decode(route["body_base64"])
    body = route.get("body", b"")
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server: "_Server"

    def setup(self):
        super().setup()
        self.connection_id = self.server.owner._connected()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        owner = self.server.owner
        raw_line = self.raw_requestline.decode("latin-1").rstrip("\r\n")
        target = _route_target(self.path)
        owner._record(Request(raw_line, target, list(self.headers.items()), self.connection_id))

        hop = 0
        key = target
        if target.startswith(_HOP_PREFIX):
            digits, _, rest = target[len(_HOP_PREFIX):].partition("/")
            if digits.isdigit():
                hop, key = int(digits), "/" + rest
        route = owner._route(key)
        if route is None or (hop and not route.get("redirects")):
            self._respond_simple(404, b"not found\n")
            return
        self._respond(route, key, hop)

    def _respond_simple(self, status: int, body: bytes):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _respond(self, route: dict, key: str, hop: int):
        owner = self.server.owner
        if route.get("delay"):
            owner._sleep(route["delay"])
        if route.get("close"):
            self.close_connection = True
            return

        redirects = int(route.get("redirects", 0))
        if hop < redirects:
            location = route["to"] if hop + 1 == redirects else f"{_HOP_PREFIX}{hop + 1}{key}"
            self.send_response(int(route.get("redirect_status", 302)))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        status = int(route.get("status", 200))
        self.send_response(status, route.get("reason"))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)

        offered = "gzip" in [t.split(";")[0].strip().lower()
                             for t in (self.headers.get("Accept-Encoding") or "").split(",")]
        if "gzip_zeros" in route:
            self._send_gzip_zeros(int(route["gzip_zeros"]))
            return
        if "generate" in route:
            gen = route["generate"]
            size, seed = int(gen["size"]), int(gen.get("seed", 0))
            pieces = generated_chunks(size, seed)
        else:
            body = _route_body(route)
            if route.get("gzip_broken"):
                self.send_header("Content-Encoding", "gzip")
                body = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03this is not deflate data at all"
            elif route.get("gzip") and offered:
                self.send_header("Content-Encoding", "gzip")
                body = gzip_module.compress(body)
            size = len(body)
            pieces = (body[i:i + _SEND_SIZE] for i in range(0, len(body), _SEND_SIZE))

        chunked = bool(route.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if route.get("body_delay"):
            owner._sleep(route["body_delay"])
        if route.get("gate"):
            self.wfile.flush()
            owner._wait_for_gate(route["gate"])

        stall = "stall_after" in route
        limit = route.get("stall_after") if stall else route.get("cut_after")
        rate = float(route.get("rate", 0))
        started = time.monotonic()
        sent = 0
        for piece in pieces:
            if limit is not None and sent + len(piece) > int(limit):
                piece = piece[:int(limit) - sent]
            for part in _slices(piece, int(rate // 20) if rate else len(piece)):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                sent += len(part)
                owner._touch()
                if rate:
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
            if limit is not None and sent >= int(limit):
                break
        if stall:
            self.wfile.flush()
            self.close_connection = True
            owner._hold(self.connection)
            return
        if limit is not None and sent < size:
            # Cut off: the client must see the body end early.
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_WR)
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


    def _send_gzip_zeros(self, size: int):
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(1 << 20)
        left = size
        while left > 0:
            part = packer.compress(zeros[:min(left, len(zeros))])
            left -= min(left, len(zeros))
            if part:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.server.owner._touch()
        rest = packer.flush()
        self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(rest), rest))


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        # A client that hangs up mid-response is part of what tests do.
        exc = sys.exc_info()[1]
        if not isinstance(exc, (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class ModServer:
    """The test server, serving from a background thread until stopped."""

    def __init__(self, routes: Optional[Dict[str, dict]] = None, idle_timeout: float = 60.0,
                 log_path: Optional[str] = None):
        self._lock = threading.Lock()
        self._routes: Dict[str, dict] = dict(routes or {})
        self._requests: List[Request] = []
        self._connections = 0
        self._last_activity = time.monotonic()
        self._idle_timeout = float(idle_timeout)
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None
        self._stopped = threading.Event()
        self._stop_lock = threading.Lock()
        self._gates: Dict[str, threading.Event] = {}
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self.port: int = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._watchdog = threading.Thread(target=self._watch_idle, daemon=True)

    # -- control -----------------------------------------------------------
    def start(self) -> "ModServer":
        self._thread.start()
        self._watchdog.start()
        return self

    def stop(self):
        with self._stop_lock:
            if self._stopped.is_set():
                return
            self._stopped.set()
            self._httpd.shutdown()
            self._httpd.server_close()
            if self._log:
                self._log.close()

    def wait(self):
        """Blocks until the server has stopped (by stop() or the idle timeout)."""
        self._stopped.wait()

    def __enter__(self) -> "ModServer":
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_route(self, target: str, **route):
        with self._lock:
            self._routes[target] = route

    def set_routes(self, routes: Dict[str, dict]):
        with self._lock:
            self._routes.update(routes)

    def open_gate(self, name: str):
        """Lets every response held at gate `name` go on, now and later."""
        self._gate(name).set()

    def requests(self) -> List[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def connections(self) -> int:
        with self._lock:
            return self._connections

    # -- used by the handler -------------------------------------------------
    def _route(self, target: str) -> Optional[dict]:
        with self._lock:
            return self._routes.get(target)

    def _touch(self):
        self._last_activity = time.monotonic()

    def _hold(self, sock: socket.socket):
        """Keeps a connection open, sending nothing, until the peer closes
        it or the server stops."""
        while not self._stopped.is_set():
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return

    def _gate(self, name: str) -> threading.Event:
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def _wait_for_gate(self, name: str):
        gate = self._gate(name)
        while not gate.wait(0.1) and not self._stopped.is_set():
            pass

    def _sleep(self, seconds: float):
        time.sleep(float(seconds))
        self._touch()

    def _connected(self) -> int:
        with self._lock:
            self._connections += 1
            n = self._connections
            self._write_log({"event": "connect", "connection": n})
        self._touch()
        return n

    def _record(self, request: Request):
        with self._lock:
            self._requests.append(request)
            self._write_log({"event": "request", "connection": request.connection, "line": request.line,
                             "target": request.target, "headers": [list(h) for h in request.headers]})
        self._touch()

    def _write_log(self, entry: dict):
        if self._log:
            self._log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self._log.flush()

    def _watch_idle(self):
        while not self._stopped.wait(0.2):
            if time.monotonic() - self._last_activity > self._idle_timeout:
                self.stop()


def _load_scenario(arg: str) -> dict:
    if arg.lstrip().startswith("{"):
        return json.loads(arg)
    with open(arg, encoding="utf-8") as f:
        return json.load(f)


def main(argv: List[str]) -> int:
    if len(argv) != 2:
        print("usage: mod_server.py SCENARIO (a JSON file, or JSON text)", file=sys.stderr)
        return 2
    scenario = _load_scenario(argv[1])
    server = ModServer(scenario.get("routes", {}), float(scenario.get("idle_timeout", 60)), scenario.get("log"))
    server.start()
    print(server.port, flush=True)

    def watch_stdin():
        # End of file: the parent closed the pipe or is gone.
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        server.stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
