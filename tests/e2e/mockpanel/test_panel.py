"""The mock panel against a kernel WireGuard peer: enrolment, node fail-over, controls, test routes, clean-up."""

import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

import inner_http
import netns
import panel
import peer
import udp_block
import websocket
import wgdevice

IS_ROOT = os.geteuid() == 0
NEEDS_ROOT = "needs root: the mock panel makes network namespaces and TUN devices (CI runs as root)"
DOWN_TIMEOUT_S = 2
CLI_START_TIMEOUT_S = 30
CLI_STOP_TIMEOUT_S = 15
HERE = os.path.dirname(os.path.abspath(__file__))


def leftovers():
    """Namespaces, wireguard-go processes and sockets of this test process still around."""
    mine = re.compile(r"^lq[pc]-?%d(-|n)" % os.getpid())
    spaces = [n for n in netns.list_ours() if mine.match(n)]
    procs = [pid for pid, name in netns.wireguard_processes() if mine.match(name)]
    socks = [s for s in os.listdir(wgdevice.UAPI_DIR) if mine.match(s)] if os.path.isdir(wgdevice.UAPI_DIR) else []
    return spaces, procs, socks


def enrol(p, c, name="test device"):
    """Registers a new device key through the enrolment route as the invitation, then switches the peer to it."""
    key = wgdevice.genkey()
    status, _, body = c.request("10.89.0.1", "POST", "/e/register",
                                headers={"Content-Type": "application/json"},
                                body=json.dumps({"key": wgdevice.pubkey(key), "name": name}))
    if status != 200:
        raise AssertionError(f"register: {status} {body!r}")
    device_ip = json.loads(body)["device_ip"]
    c.set_identity(key, device_ip)
    return device_ip


def get_json(c, node_ip, path, **kw):
    status, headers, body = c.request(node_ip, "GET", path, **kw)
    return status, json.loads(body) if body.strip() else None


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class EnrolmentTest(unittest.TestCase):
    def test_invitation_enrols_a_device_that_fails_over_between_nodes(self):
        with panel.MockPanel(nodes=2) as p:
            inv = p.make_invitation()
            link = peer.parse_link(inv.link)
            self.assertEqual([n["e"] for n in link["n"]], [n["endpoint"] for n in p.nodes])
            self.assertEqual((link["v"], link["i"]), (1, "10.91.0.1"))
            with peer.KernelPeer.from_link(inv.link) as c:
                self.assertEqual(get_json(c, "10.89.0.1", "/e/invite"), (200, {"state": "pending", "device_ip": ""}))
                self.assertEqual(get_json(c, "10.89.0.1", "/c/me")[0], 401)
                status, _, page = c.request("10.89.0.1", "GET", "/?setup=3")
                self.assertEqual(status, 200)
                self.assertIn(b"/e/register", page)
                self.assertIn(b"location.hash", page)

                device_ip = enrol(p, c, "desk 7")
                self.assertEqual(device_ip, "10.91.1.1")
                self.assertEqual(p.invitations()[0]["state"], "done")
                self.assertEqual(get_json(c, "10.89.0.1", "/c/me",
                                          headers={"X-Lumaq-App-Version": "1.2.3"}),
                                 (200, {"id": 1, "name": "desk 7", "device_ip": device_ip}))
                self.assertIn(["X-Lumaq-App-Version", "1.2.3"], p.last_request("/c/me")["headers"])
                self.assertEqual(p.last_request("/c/me")["client"], device_ip)
                status, _, start = c.request("10.89.0.1", "GET", "/")
                self.assertEqual(status, 200)
                self.assertIn(b"Panel start page", start)
                self.assertIn(b"desk 7", start)
                self.assertIn(b'target="_blank"', start)

                p.stop_node(0)
                self.assertFalse(p.nodes[0]["running"])
                with self.assertRaises(OSError):
                    c.request("10.89.0.1", "GET", "/c/me", timeout=DOWN_TIMEOUT_S)
                self.assertEqual(get_json(c, "10.89.0.2", "/c/me")[0], 200)
                self.assertEqual(p.last_request("/c/me")["node"], "10.89.0.2")

            p.start_node(0)
            # A fresh peer (no session with the old process) shows the node is back with its key and port.
            with peer.KernelPeer(inv.private_key, inv.ip, p.nodes) as again:
                self.assertEqual(get_json(again, "10.89.0.1", "/e/invite"),
                                 (200, {"state": "done", "device_ip": "10.91.1.1"}))
        self.assertEqual(leftovers(), ([], [], []))


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class ControlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = panel.MockPanel(nodes=1).start()
        cls.control = cls.panel.serve_control()

    @classmethod
    def tearDownClass(cls):
        cls.panel.close()

    def setUp(self):
        self.panel.set_toggles(never_accept_me=False, hold_done=False)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://{self.control}{path}", data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_expired_invitation_no_longer_reaches_the_panel(self):
        inv = self.panel.make_invitation()
        with peer.KernelPeer.from_link(inv.link) as c:
            self.assertEqual(get_json(c, "10.89.0.1", "/e/invite")[0], 200)
            self.assertEqual(self.call("POST", f"/invitations/{inv.id}/expire")[1]["state"], "expired")
            self.assertNotIn(inv.public_key, self.panel._nodes[0].device.peers())
            with self.assertRaises(OSError):
                c.request("10.89.0.1", "GET", "/e/invite", timeout=DOWN_TIMEOUT_S)
        self.assertEqual(self.call("POST", f"/invitations/{inv.id}/register", {"key": "x"})[0], 410)

    def test_block_drops_the_nodes_udp_until_unblocked(self):
        inv = self.panel.make_invitation()
        with peer.KernelPeer.from_link(inv.link) as c:
            self.assertEqual(get_json(c, "10.89.0.1", "/e/invite")[0], 200)
            self.assertEqual(self.call("POST", "/nodes/0/block")[0], 200)
            with self.assertRaises(OSError):
                c.request("10.89.0.1", "GET", "/e/invite", timeout=DOWN_TIMEOUT_S)
            self.assertEqual(self.call("POST", "/nodes/0/unblock")[0], 200)
            self.assertEqual(get_json(c, "10.89.0.1", "/e/invite")[0], 200)
        self.assertEqual(self.call("POST", "/nodes/0/unblock")[0], 200)  # twice is fine
        self.assertEqual(self.call("POST", "/nodes/7/block")[0], 404)

    def test_hold_done_and_never_accept_me(self):
        self.assertEqual(self.call("POST", "/toggles", {"hold_done": True, "never_accept_me": True})[1],
                         {"never_accept_me": True, "hold_done": True})
        inv = self.panel.make_invitation()
        with peer.KernelPeer.from_link(inv.link) as c:
            key = wgdevice.genkey()
            status, dev = self.call("POST", f"/invitations/{inv.id}/register",
                                    {"key": wgdevice.pubkey(key), "name": "held"})
            self.assertEqual(status, 200)
            self.assertEqual(get_json(c, "10.89.0.1", "/e/invite")[1], {"state": "pending", "device_ip": dev["ip"]})
            self.assertEqual(self.call("POST", f"/invitations/{inv.id}/done")[1]["state"], "done")
            self.assertEqual(get_json(c, "10.89.0.1", "/e/invite")[1]["state"], "done")
            c.set_identity(key, dev["ip"])
            self.assertEqual(get_json(c, "10.89.0.1", "/c/me")[0], 401)
            self.call("POST", "/toggles", {"never_accept_me": False})
            self.assertEqual(get_json(c, "10.89.0.1", "/c/me")[0], 200)

    def test_forget_needs_the_marker_and_removes_the_device(self):
        inv = self.panel.make_invitation()
        with peer.KernelPeer.from_link(inv.link) as c:
            enrol(self.panel, c, "to forget")
            self.assertEqual(c.request("10.89.0.1", "POST", "/c/devices/forget")[0], 403)
            status, _, body = c.request("10.89.0.1", "POST", "/c/devices/forget",
                                        headers={"X-Requested-With": "lumaq-control"})
            self.assertEqual((status, json.loads(body)), (200, {"forgotten": True}))
            forgotten = [d for d in self.call("GET", "/devices")[1] if d["name"] == "to forget"]
            self.assertEqual([d["forgotten"] for d in forgotten], [True])
            with self.assertRaises(OSError):  # the peer is gone shortly after the answer
                for _ in range(10):
                    c.request("10.89.0.1", "GET", "/c/me", timeout=DOWN_TIMEOUT_S)
                    time.sleep(0.2)

    def test_control_routes(self):
        status, made = self.call("POST", "/invitations")
        self.assertEqual(status, 200)
        self.assertTrue(made["link"].startswith("lumaq-control://invite/"))
        self.assertNotIn("=", made["link"])
        state = self.call("GET", "/state")[1]
        self.assertEqual(state["namespace"], self.panel.namespace)
        self.assertIn(made["public_key"], [i["public_key"] for i in state["invitations"]])
        self.assertNotIn("link", json.dumps(state["invitations"]))
        for method, path, body, want in [
            ("GET", "/nothing", None, 404),
            ("POST", "/nodes/7/stop", None, 404),
            ("POST", "/invitations/999/expire", None, 404),
            ("POST", f"/invitations/{made['id']}/register", {"key": "not a key"}, 400),
            ("POST", f"/invitations/{made['id']}/done", None, 409),
            ("POST", "/toggles", {"hold_done": "yes"}, 400),
            ("GET", "/requests/last?path=/never", None, 404),
        ]:
            with self.subTest(path=path):
                self.assertEqual(self.call(method, path, body)[0], want)
        self.assertEqual(self.call("POST", "/nodes/0/stop")[1]["running"], False)
        self.assertEqual(self.call("POST", "/nodes/0/start")[1]["running"], True)
        self.assertEqual(self.panel._nodes[0].device.peers().get(made["public_key"]), made["ip"] + "/32")


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class TestRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = panel.MockPanel(nodes=1).start()
        try:
            cls.peer = peer.KernelPeer.from_link(cls.panel.make_invitation().link).start()
            enrol(cls.panel, cls.peer)
        except BaseException:
            cls.panel.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.panel.close()

    def test_echo_keeps_headers_in_order_and_the_body(self):
        status, _, body = self.peer.request("10.89.0.1", "POST", "/t/echo?b=2&a=1", body=b"hello",
                                            headers={"Cookie": "a=1; b=2", "X-Two": "2", "X-One": "1"})
        got = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual((got["method"], got["path"], got["query"], got["body"]), ("POST", "/t/echo", "b=2&a=1", "hello"))
        names = [h[0] for h in got["headers"]]
        self.assertLess(names.index("X-Two"), names.index("X-One"))
        self.assertEqual(got["cookies"], ["a=1; b=2"])

    def test_echo_gives_the_target_as_sent(self):
        status, _, body = self.peer.request("10.89.0.1", "GET", "/t/echo?ids[]=1&q=a|b")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["target"], "/t/echo?ids[]=1&q=a|b")

    def test_misbehaving_routes(self):
        def raw(request):
            sock = self.peer.connect("10.89.0.1")
            with sock:
                sock.sendall(request)
                got = b""
                for _ in range(1000):
                    piece = sock.recv(65536)
                    if not piece:
                        return got
                    got += piece
                return got

        self.assertEqual(raw(b"POST /t/drop HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n\r\nhi"), b"")
        big = raw(b"GET /t/bigheader?n=70000 HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")
        self.assertTrue(big.startswith(b"HTTP/1.1 200 "))
        self.assertIn(b"\r\nX-Big: " + b"h" * 70000 + b"\r\n", big)
        self.assertTrue(big.endswith(b"\r\n\r\nbig\n"))

    def test_status_large_and_slow(self):
        for path, want_status, want_body in [
            ("/t/status?code=503", 503, b"status 503\n"),
            ("/t/status?code=99", 400, None),
            ("/t/large?n=100000", 200, inner_http.large_body(100000)),
            ("/t/large?n=0", 200, b""),
            ("/t/slow?ms=50", 200, b"slow 50\n"),
            ("/nowhere", 404, None),
        ]:
            with self.subTest(path=path):
                status, _, body = self.peer.request("10.89.0.1", "GET", path)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)

    def test_reset_cuts_a_close_delimited_answer(self):
        sock = self.peer.connect("10.89.0.1")
        got = b""
        try:
            sock.sendall(b"GET /t/reset?n=1000 HTTP/1.1\r\nHost: node\r\n\r\n")
            with self.assertRaises(ConnectionResetError):
                for _ in range(1000):  # bounded: the answer is about a kilobyte
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    got += piece
        finally:
            sock.close()
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "))
        self.assertNotIn(b"content-length", head.lower())
        self.assertEqual(body, inner_http.large_body(1000))

    def test_sse_events_arrive_one_by_one(self):
        sock = self.peer.connect("10.89.0.1")
        with sock, sock.makefile("rb") as f:
            sock.sendall(b"GET /t/sse HTTP/1.1\r\nHost: node\r\n\r\n")
            head = f.readline()
            self.assertIn(b" 200 ", head)
            arrivals, text = [], b""
            for _ in range(200):
                line = f.readline()
                if not line or line == b"0\r\n":
                    break
                text += line
                if line.startswith(b"data: "):
                    arrivals.append(time.monotonic())
        self.assertEqual(re.findall(rb"data: (\d)", text), [b"1", b"2", b"3"])
        # The server waits 2 x 300 ms between the first and last event; a buffered answer would arrive at once.
        self.assertGreater(arrivals[-1] - arrivals[0], 0.5)

    def test_websocket_echoes_frames_and_closes(self):
        sock = self.peer.connect("10.89.0.1")
        with sock, sock.makefile("rb") as f:
            key = "dGhlIHNhbXBsZSBub25jZQ=="
            sock.sendall(("GET /t/ws HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = b""
            for _ in range(50):
                line = f.readline()
                head += line
                if line in (b"\r\n", b""):
                    break
            self.assertIn(b" 101 ", head)
            self.assertIn(websocket.accept_value(key).encode(), head)
            big = bytes(range(256)) * 300
            for opcode, payload in [(websocket.OP_TEXT, "héllo".encode()), (websocket.OP_BINARY, big),
                                    (websocket.OP_PING, b"p")]:
                sock.sendall(websocket.encode_frame(opcode, payload, mask=True))
                fin, op, masked, got = websocket.read_frame(f)
                want_op = websocket.OP_PONG if opcode == websocket.OP_PING else opcode
                self.assertEqual((fin, op, masked, got), (True, want_op, False, payload))
            sock.sendall(websocket.encode_frame(websocket.OP_CLOSE, b"\x03\xe8", mask=True))
            self.assertEqual(websocket.read_frame(f)[1:], (websocket.OP_CLOSE, False, b"\x03\xe8"))
            self.assertEqual(f.read(1), b"")


@unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
class CommandLineTest(unittest.TestCase):
    def test_up_prints_its_address_and_cleans_up_on_sigterm(self):
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "panel.py"), "up", "--nodes", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = _read_line(proc, CLI_START_TIMEOUT_S)
            info = json.loads(line)
            self.assertEqual([n["ip"] for n in info["nodes"]], ["10.89.0.1", "10.89.0.2"])
            self.assertTrue(netns.exists(info["namespace"]))
            with urllib.request.urlopen(f"http://{info['control']}/state", timeout=10) as r:
                self.assertEqual(json.loads(r.read())["namespace"], info["namespace"])
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(CLI_STOP_TIMEOUT_S), 0)
            self.assertFalse(netns.exists(info["namespace"]))
            self.assertEqual([n for _, n in netns.wireguard_processes() if n.startswith(f"lqp{proc.pid}n")], [])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(CLI_STOP_TIMEOUT_S)
            proc.stdout.close()
            proc.stderr.close()

    def test_cleanup_removes_what_ended_runs_left(self):
        dead = subprocess.Popen(["true"])
        dead.wait(10)
        stale = f"lqp-{dead.pid}-1"
        stale_block = f"{udp_block.TABLE_PREFIX}{dead.pid}"
        netns.create(stale)
        netns.run(["nft", "add", "table", "inet", stale_block])
        try:
            done = subprocess.run([sys.executable, os.path.join(HERE, "panel.py"), "cleanup"],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn(stale, json.loads(done.stdout)["namespaces"])
            self.assertFalse(netns.exists(stale))
            self.assertIn(stale_block, json.loads(done.stdout)["udp_blocks"])
            self.assertNotIn(stale_block, [name for name, _ in udp_block.tables()])
        finally:
            netns.delete(stale)
            udp_block.delete_table(stale_block)


def _read_line(proc, timeout):
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            raise AssertionError(f"panel.py up printed nothing within {timeout} s")
    line = proc.stdout.readline()
    if not line:
        raise AssertionError(f"panel.py up ended: {proc.stderr.read()}")
    return line


if __name__ == "__main__":
    unittest.main()
