"""The panel's web server inside the namespace: port 80 on every node address, one thread per connection.

The caller's source address (its inner tunnel address) says who calls; the local address says through which
node the call came. Panel routes answer as the app expects; routes under /t/ exist for tests of the proxy.
"""

import fcntl
import http.server
import queue
import socket
import struct
import sys
import termios
import threading
import time
import urllib.parse

import pages
import websocket
from netns import HarnessError
from state import Refusal, compact, json_object

PORT = 80
IDLE_TIMEOUT_S = 60
WS_IDLE_TIMEOUT_S = 300
MAX_BODY = 16 << 20
MAX_LARGE = 1 << 30
MAX_SLOW_MS = 600_000
MAX_BIG_HEADER = 1 << 20
MAX_RESET_BYTES = 1 << 20
RESET_ACK_POLLS = 200
RESET_ACK_POLL_S = 0.01
LARGE_CHUNK = 64 << 10
SSE_EVENTS = 3
SSE_GAP_S = 0.3
FORGET_DROP_DELAY_S = 0.5  # the answer must get back through the peer before the peer goes
REQUEST_MARKER = ("X-Requested-With", "lumaq-control")


def large_body(n, offset=0):
    """The body of /t/large: byte i is i mod 251, so any cut or shift shows."""
    return bytes((offset + i) % 251 for i in range(n))


_LARGE_PATTERN = large_body(251 * 262)  # a whole number of periods, about 64 KiB


def _unacknowledged(sock):
    """Bytes of the socket's send queue not yet acknowledged by the other side."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


class PanelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    # A web server's usual listen backlog: the default of 5 drops SYNs of a
    # burst of new connections, which a client then retries only seconds later.
    request_queue_size = 511

    # Connections are handed to parked handler threads. Starting a thread waits until it runs, and with many
    # handlers busy under the GIL that took milliseconds per connection: a burst of new connections then queued
    # at accept for a fifth of a second, as no real web server lets them.
    PARKED = 256

    def __init__(self, state):
        self.state = state
        self._open = set()
        self._open_lock = threading.Lock()
        self._timers = []
        self._parked = []  # the hand-over queues of idle handler threads
        self._parked_lock = threading.Lock()
        self._low = threading.Event()
        self._closed = False
        super().__init__(("0.0.0.0", PORT), PanelHandler)
        self._park(self.PARKED)
        threading.Thread(target=self._keep_parked, name="mockpanel-park", daemon=True).start()

    def process_request(self, request, client_address):
        with self._open_lock:
            self._open.add(request)
        with self._parked_lock:
            handoff = self._parked.pop() if self._parked else None
            if len(self._parked) < self.PARKED // 2:
                self._low.set()
        if handoff is None:
            super().process_request(request, client_address)
        else:
            handoff.put((request, client_address))

    def _park(self, count):
        for _ in range(count):
            handoff = queue.SimpleQueue()
            threading.Thread(target=self._handle, args=(handoff,), name="mockpanel-handler", daemon=True).start()
            with self._parked_lock:
                self._parked.append(handoff)

    def _handle(self, handoff):
        while (job := handoff.get()) is not None:
            self.process_request_thread(*job)
            with self._parked_lock:
                if self._closed:
                    return
                self._parked.append(handoff)

    def _keep_parked(self):
        while self._low.wait():
            self._low.clear()
            with self._parked_lock:
                if self._closed:
                    return
                missing = self.PARKED - len(self._parked)
            self._park(missing)

    def handle_error(self, request, client_address):
        # A client that replaces its tunnel resets its connections; that is not a fault of the panel.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)

    def shutdown_request(self, request):
        with self._open_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def later(self, delay, fn):
        t = threading.Timer(delay, fn)
        t.daemon = True
        self._timers.append(t)
        t.start()

    def close_all(self):
        """Stops serving and cuts every open connection, so no handler thread outlives the panel."""
        self.shutdown()
        self.server_close()
        for t in self._timers:
            t.cancel()
        with self._parked_lock:
            self._closed = True
            parked, self._parked = self._parked, []
        for handoff in parked:
            handoff.put(None)
        self._low.set()
        with self._open_lock:
            conns = list(self._open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class PanelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mockpanel"
    timeout = IDLE_TIMEOUT_S
    # The header and the body leave in two writes; with Nagle on, the body would wait for a delayed ACK of the
    # header (40 ms to a client with the kernel's defaults), as no web server of a panel lets it.
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # the request log in the panel's state replaces the access log
        pass

    def do_GET(self):
        self._dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    # Dispatch.

    def _dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        self.url_path = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.caller = self.client_address[0]
        self.state = self.server.state
        self.state.record_request(self.connection.getsockname()[0], self.caller, self.client_address[1], self.command,
                                  self.path, url.path, url.query, [[k, v] for k, v in self.headers.items()])
        try:
            self.body = self._read_body()
            route = ROUTES.get(self.url_path)
            if route is None:
                raise Refusal(404, "no such page")
            methods, fn = route
            if self.command not in methods:
                raise Refusal(405, "method not allowed")
            fn(self)
        except Refusal as r:
            self._json(r.status, {"error": r.message})
        except HarnessError as e:  # a node could not take a peer: the panel's own fault
            self._json(500, {"error": str(e)})
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        if not length.isdigit() or int(length) > MAX_BODY:
            self.close_connection = True
            raise Refusal(413, "body too large or bad Content-Length")
        return self.rfile.read(int(length))

    def _read_chunked(self):
        body = b""
        for _ in range(MAX_BODY):
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                self.close_connection = True
                raise Refusal(400, "bad chunk")
            if size == 0:
                while self.rfile.readline(1024).strip():
                    pass
                return body
            if len(body) + size > MAX_BODY:
                self.close_connection = True
                raise Refusal(413, "body too large")
            body += self.rfile.read(size)
            self.rfile.readline(16)
        raise Refusal(400, "too many chunks")

    # Answers.

    def _answer(self, status, content_type, data, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(data)

    def _json(self, status, obj):
        self._answer(status, "application/json", (compact(obj) + "\n").encode())

    def _html(self, status, text):
        self._answer(status, "text/html; charset=utf-8", text.encode())

    def _query_int(self, name, default, low, high):
        values = self.query.get(name)
        if not values:
            return default
        try:
            n = int(values[0])
        except ValueError:
            raise Refusal(400, f"{name}: not a number")
        if not low <= n <= high:
            raise Refusal(400, f"{name}: outside {low}..{high}")
        return n

    # Panel routes.

    def home(self):
        dev = self.state.device_by_ip(self.caller)
        if "setup" not in self.query and dev is not None:
            self._html(200, pages.start_page(dev.name, dev.ip))
        elif "setup" in self.query or self.state.invitation_by_ip(self.caller) is not None:
            self._html(200, pages.ENROL_PAGE)
        else:
            self._html(401, pages.NOT_ENROLLED_PAGE)

    def invite(self):
        status = self.state.invite_status(self.caller)
        # ?pad=N: an answer longer than a client may hold, padded with a member of N bytes.
        pad = self._query_int("pad", 0, 0, MAX_LARGE)
        if pad:
            status = dict(status, pad="p" * pad)
        self._json(200, status)

    def register(self):
        inv = self.state.invitation_by_ip(self.caller)
        if inv is None:
            raise Refusal(403, "only an invitation can register a device")
        fields = self._form()
        dev = self.state.register(inv.id, fields.get("key", ""), fields.get("name", ""))
        self._json(200, {"device_ip": dev.ip, "name": dev.name})

    def me(self):
        self._json(200, self.state.me(self.caller))

    def forget(self):
        if self.headers.get(REQUEST_MARKER[0]) != REQUEST_MARKER[1]:
            raise Refusal(403, "missing X-Requested-With")
        key = self.state.forget(self.caller)
        self._json(200, {"forgotten": True})
        self.close_connection = True
        self.server.later(FORGET_DROP_DELAY_S, lambda: self.state.drop_peer(key))

    def _form(self):
        kind = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        text = self.body.decode("utf-8", "replace")
        if kind == "application/x-www-form-urlencoded":
            return {k: v[0] for k, v in urllib.parse.parse_qs(text).items()}
        return json_object(text)

    # Test routes.

    def t_echo(self):
        self._json(200, {"method": self.command, "target": self.path, "path": self.url_path,
                         "query": urllib.parse.urlsplit(self.path).query,
                         "headers": [[k, v] for k, v in self.headers.items()],
                         "cookies": self.headers.get_all("Cookie") or [],
                         "body": self.body.decode("utf-8", "replace"), "body_length": len(self.body),
                         "client": self.caller, "node": self.connection.getsockname()[0]})

    def t_sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(1, SSE_EVENTS + 1):
            if i > 1:
                time.sleep(SSE_GAP_S)
            self._chunk(f"id: {i}\nevent: tick\ndata: {i}\n\n".encode())
        self._chunk(b"")

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def t_ws(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        if (self.headers.get("Upgrade", "").lower() != "websocket"
                or "upgrade" not in self.headers.get("Connection", "").lower() or not key
                or self.headers.get("Sec-WebSocket-Version") != "13"):
            raise Refusal(400, "not a WebSocket handshake")
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", websocket.accept_value(key))
        for v in self.query.get("set", []):
            self.send_header("Set-Cookie", v)
        self.end_headers()
        self.wfile.flush()
        self.connection.settimeout(WS_IDLE_TIMEOUT_S)
        websocket.echo(self.rfile, self.wfile)
        self.close_connection = True

    def t_large(self):
        n = self._query_int("n", 1 << 20, 0, MAX_LARGE)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0
        while sent < n:  # bounded by n / chunk size
            piece = _LARGE_PATTERN[: min(len(_LARGE_PATTERN), n - sent)]
            self.wfile.write(piece)
            sent += len(piece)

    def t_reset(self):
        """A close-delimited answer whose connection is reset right after n bytes of its body (test control)."""
        n = self._query_int("n", 1000, 0, MAX_RESET_BYTES)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"
                         + large_body(n))
        self.wfile.flush()
        # The reset throws away what is not yet acknowledged: it goes only once the client has every byte.
        for _ in range(RESET_ACK_POLLS):
            if _unacknowledged(self.connection) == 0:
                break
            time.sleep(RESET_ACK_POLL_S)
        # Closed here, not shut down by the server first: a FIN before the RST would end the body cleanly.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def t_slow(self):
        ms = self._query_int("ms", 1000, 0, MAX_SLOW_MS)
        time.sleep(ms / 1000)
        self._answer(200, "text/plain; charset=utf-8", f"slow {ms}\n".encode())

    def t_drop(self):
        """Reads the request and hangs up without a word, as a panel that fails midway does."""
        self.close_connection = True

    def t_cookies(self):
        # One Set-Cookie per "set" parameter, its value as given.
        cookies = [("Set-Cookie", v) for v in self.query.get("set", [])]
        self._answer(200, "text/plain; charset=utf-8", b"cookies\n", cookies)

    def t_bigheader(self):
        """An answer with one header of n bytes, longer than some clients can hold."""
        n = self._query_int("n", 1 << 16, 0, MAX_BIG_HEADER)
        self._answer(200, "text/plain; charset=utf-8", b"big\n", [("X-Big", "h" * n)])

    def t_status(self):
        code = self._query_int("code", 200, 200, 599)
        self._answer(code, "text/plain; charset=utf-8", f"status {code}\n".encode())


ALL = ("GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS")
ROUTES = {
    "/": (("GET", "HEAD"), PanelHandler.home),
    "/e/invite": (("GET",), PanelHandler.invite),
    "/e/register": (("POST",), PanelHandler.register),
    "/c/me": (("GET",), PanelHandler.me),
    "/c/devices/forget": (("POST",), PanelHandler.forget),
    "/t/echo": (ALL, PanelHandler.t_echo),
    "/t/sse": (("GET",), PanelHandler.t_sse),
    "/t/ws": (("GET",), PanelHandler.t_ws),
    "/t/large": (("GET", "HEAD"), PanelHandler.t_large),
    "/t/reset": (("GET",), PanelHandler.t_reset),
    "/t/slow": (ALL, PanelHandler.t_slow),
    "/t/status": (ALL, PanelHandler.t_status),
    "/t/drop": (ALL, PanelHandler.t_drop),
    "/t/bigheader": (("GET",), PanelHandler.t_bigheader),
    "/t/cookies": (("GET",), PanelHandler.t_cookies),
}
