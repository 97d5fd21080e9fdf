"""The control server: the mock panel's switches for tests, on 127.0.0.1 outside the tunnel.

JSON in, JSON out (compact, one line feed). Errors answer {"error": text} with 400, 404, 409 or 500.
The routes are listed in panel.py's docstring.
"""

import http.server
import re
import threading
import urllib.parse

from netns import HarnessError
from state import Refusal, compact, json_object

MAX_BODY = 1 << 20


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, panel, port, on_shutdown):
        self.panel = panel
        self.on_shutdown = on_shutdown
        super().__init__(("127.0.0.1", port), ControlHandler)
        self.thread = threading.Thread(target=self.serve_forever, name="mockpanel-control", daemon=True)

    @property
    def address(self):
        host, port = self.server_address[:2]
        return f"{host}:{port}"


def _flag(body, name):
    value = body.get(name)
    if value is not None and not isinstance(value, bool):
        raise Refusal(400, f"{name}: true or false")
    return value


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mockpanel-control"
    timeout = 60

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        p = self.server.panel
        try:
            body = self._body()
            for route_method, pattern, fn in ROUTES:
                m = re.fullmatch(pattern, url.path)
                if m and route_method == method:
                    self._json(200, fn(self, p, body, *m.groups()))
                    return
            raise Refusal(404, "no such control route")
        except Refusal as r:
            self._json(r.status, {"error": r.message})
        except HarnessError as e:
            self._json(500, {"error": str(e)})

    def _body(self):
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit() or int(length) > MAX_BODY:
            self.close_connection = True
            raise Refusal(400, "bad Content-Length")
        raw = self.rfile.read(int(length))
        if not raw.strip():
            return {}
        return json_object(raw)

    def _json(self, status, obj):
        data = (compact(obj) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # Routes: each takes (handler, panel, body, *path groups) and returns the answer's JSON value.

    def state(self, p, body):
        return p.describe()

    def make_invitation(self, p, body):
        inv = p.make_invitation()
        return {"id": inv.id, "ip": inv.ip, "public_key": inv.public_key, "link": inv.link}

    def expire(self, p, body, number):
        return p.expire_invitation(int(number)).public()

    def register(self, p, body, number):
        key, name = body.get("key"), body.get("name", "")
        return p.register(int(number), key, name).public()

    def complete(self, p, body, number):
        return p.complete_invitation(int(number)).public()

    def toggles(self, p, body):
        return p.set_toggles(never_accept_me=_flag(body, "never_accept_me"), hold_done=_flag(body, "hold_done"))

    def node_stop(self, p, body, index):
        p.stop_node(int(index))
        return p.describe()["nodes"][int(index)]

    def node_start(self, p, body, index):
        p.start_node(int(index))
        return p.describe()["nodes"][int(index)]

    def node_block(self, p, body, index):
        p.block_node(int(index))
        return p.describe()["nodes"][int(index)]

    def node_unblock(self, p, body, index):
        p.unblock_node(int(index))
        return p.describe()["nodes"][int(index)]

    def devices(self, p, body):
        return p.devices()

    def requests(self, p, body):
        return p.requests(self.query.get("path"))

    def last_request(self, p, body):
        r = p.last_request(self.query.get("path"))
        if r is None:
            raise Refusal(404, "no such request seen")
        return r

    def clear_requests(self, p, body):
        p.clear_requests()
        return {}

    def shutdown(self, p, body):
        self.close_connection = True
        self.server.on_shutdown()
        return {}


ROUTES = [
    ("GET", r"/state", ControlHandler.state),
    ("POST", r"/invitations", ControlHandler.make_invitation),
    ("POST", r"/invitations/(\d+)/expire", ControlHandler.expire),
    ("POST", r"/invitations/(\d+)/register", ControlHandler.register),
    ("POST", r"/invitations/(\d+)/done", ControlHandler.complete),
    ("POST", r"/toggles", ControlHandler.toggles),
    ("POST", r"/nodes/(\d+)/stop", ControlHandler.node_stop),
    ("POST", r"/nodes/(\d+)/start", ControlHandler.node_start),
    ("POST", r"/nodes/(\d+)/block", ControlHandler.node_block),
    ("POST", r"/nodes/(\d+)/unblock", ControlHandler.node_unblock),
    ("GET", r"/devices", ControlHandler.devices),
    ("GET", r"/requests", ControlHandler.requests),
    ("GET", r"/requests/last", ControlHandler.last_request),
    ("POST", r"/requests/clear", ControlHandler.clear_requests),
    ("POST", r"/shutdown", ControlHandler.shutdown),
]
