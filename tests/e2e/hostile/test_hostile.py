"""The real program's local server under hostile HTTP, without and with the session cookie.

Every case gets its expected answer, the program stays alive and keeps serving the window, and its threads,
descriptors and memory come back to where they were. The window's launch goes through a proxy of this test
(the browser's own proxy setting), which makes the launch exchange itself and so holds the session cookie
as the window does; neither the launch key nor the cookie is ever printed."""

import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("LUMAQ_CUSTOMER_BINARY", "")
START_S = 30
ANSWER_S = 15
# The server's own bounds: the header time limit, and how many connections without the cookie it keeps.
HEADER_LIMIT_S = 10
UNPROVEN = 64
# What may stay above the starting figures once everything has settled (the allocator keeps some memory).
SLACK_THREADS = 2
SLACK_FDS = 4
SLACK_RSS_KIB = 16 * 1024


def wait_for(check, limit_s, step_s=0.1):
    end = time.monotonic() + limit_s
    while True:
        got = check()
        if got or time.monotonic() >= end:
            return got
        time.sleep(step_s)


def missing():
    if not BINARY or not os.access(BINARY, os.X_OK):
        return "LUMAQ_CUSTOMER_BINARY is not set to the program"
    if not shutil.which("Xvfb"):
        return "Xvfb is not installed"
    return None


class LaunchProxy:
    """The window's HTTP proxy. It forwards each request to the program on a connection of its own; for the
    launch it keeps the session cookie of the answer before passing the answer on."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.cookie = None
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        self.sock.close()

    def _accept(self):
        while not self._closed:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            c.settimeout(ANSWER_S)
            try:
                head = read_header(c)
                if head is None:
                    return
                line, rest = head.split(b"\r\n", 1)
                method, target, version = line.split(b" ", 2)
                m = re.match(rb"http://127\.0\.0\.1:(\d+)(/.*)", target)
                if not m:
                    return
                body = b""
                length = re.search(rb"\r\ncontent-length: *(\d+)", b"\r\n" + rest, re.I)
                if length:
                    body = read_exactly(c, int(length.group(1)))
                rest = re.sub(rb"(?im)^(proxy-)?connection:[^\r\n]*\r\n", b"", rest)
                request = b" ".join((method, m.group(2), version)) + b"\r\n" + b"Connection: close\r\n" + rest + body
                answer = exchange(int(m.group(1)), request)
                got = re.search(rb"\r\nSet-Cookie: lumaq_app=([0-9a-f]{64});", answer)
                if got:
                    self.cookie = got.group(1).decode()
                c.sendall(answer)
            except OSError:
                pass


def read_header(c):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = c.recv(65536)
        if not piece:
            return None
        data += piece
    return data


def read_exactly(c, n):
    data = b""
    while len(data) < n:
        piece = c.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S)
    return s


def read_to_end(s, limit_s=ANSWER_S):
    """Everything until the server closes, or what came within the limit."""
    out = b""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            piece = s.recv(65536)
        except socket.timeout:
            break
        except OSError:  # reset after a refusal that did not read all we sent
            break
        if not piece:
            break
        out += piece
    return out


def exchange(port, data, limit_s=ANSWER_S):
    """Sends the bytes (as far as the server takes them) and reads the answer until the server closes."""
    with connect(port) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        return read_to_end(s, limit_s)


def still_open(s):
    """False once the server has closed the connection."""
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def statuses(answer):
    return [int(m) for m in re.findall(rb"(?:^|\r\n\r\n|\n)HTTP/1\.[01] (\d{3}) ", answer)]


def start_xvfb():
    """An Xvfb server of its own: the process and its display name."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        ch = os.read(r, 1)
        if not ch:
            break
        number += ch
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def fresh_home_env(root, display, proxy_port):
    """The environment of a program in a fresh home under root (with data, config and run folders), on the display,
    its window's browser sent through the launch proxy on proxy_port."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "DISPLAY", "WAYLAND_", "DBUS_SESSION")) and k not in ("HOME", "TMPDIR")}
    env.update(HOME=root, TMPDIR=root, DISPLAY=display,
               XDG_DATA_HOME=os.path.join(root, "data"), XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"),
               # The browser of the window takes its proxy from here.
               GIO_USE_PROXY_RESOLVER="libproxy", http_proxy="http://127.0.0.1:%d" % proxy_port, no_proxy="")
    return env


def end_program(proc, out, xvfb, proxy, root):
    """Stops the program (asked first, then killed), its display and its launch proxy, and removes its home."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out.close()
    xvfb.terminate()
    xvfb.wait()
    proxy.close()
    shutil.rmtree(root, ignore_errors=True)


class Program:
    """One run of lumaq-customer on a display of its own, in a fresh home, its window behind LaunchProxy."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumaq-hostile-")
        for d in ("data", "config", "run"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.proxy = LaunchProxy()
        self.xvfb, display = start_xvfb()
        env = fresh_home_env(self.root, display, self.proxy.port)
        # Freed memory goes back at once even in a sanitizer build, so memory figures compare.
        env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        self.out = open(os.path.join(self.root, "out.txt"), "w")
        self.proc = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.port = None
        record = os.path.join(self.root, "data", "lumaq-customer", "running.json")

        def started():
            try:
                with open(record) as f:
                    return json.load(f)["base"]
            except (OSError, ValueError, KeyError):
                return None
        base = wait_for(started, START_S)
        if base:
            self.port = int(base.rsplit(":", 1)[1])
        wait_for(lambda: self.proxy.cookie, START_S)

    def close(self):
        end_program(self.proc, self.out, self.xvfb, self.proxy, self.root)

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        try:
            with open(os.path.join(self.root, "data", "lumaq-customer", "lumaq-customer.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def figures(self):
        """Threads, open sockets and resident memory (KiB) of the program. Only sockets count among its
        descriptors: the browser engine opens files of its own as it goes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            status = f.read()
        threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
        rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
        return threads, self.sockets(), rss

    def sockets(self):
        d = "/proc/%d/fd" % self.proc.pid
        n = 0
        for fd in os.listdir(d):
            try:
                n += os.readlink(os.path.join(d, fd)).startswith("socket:")
            except OSError:
                pass
        return n

    def cpu_s(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(line, *headers, body=b""):
    """A request; an empty header (the cookie of a case without it) is left out."""
    return line + b"\r\n" + b"".join(h + b"\r\n" for h in headers if h) + b"\r\n" + body


HOST = b"Host: 127.0.0.1"
CLOSE = b"Connection: close"
MARKER = b"X-Requested-With: lumaq-control"


def cases():
    """(name, request made with the Cookie header given (b"" for none), statuses without it, statuses with it).
    Every request asks to close the connection or is refused, so each answer ends with the connection."""
    big = b"a" * 70000
    long_value = b"v" * 65534
    chunked_post = (b"POST /app/invite HTTP/1.1", HOST, MARKER, b"Transfer-Encoding: chunked", CLOSE)
    return [
        ("oversized request line", lambda c: request(b"GET /" + big + b" HTTP/1.1", HOST, c), [431], [431]),
        ("a field of 65,534 bytes", lambda c: request(b"GET / HTTP/1.1", HOST, c, b"X-Long: " + long_value),
         [431], [431]),
        ("a field name of 65,534 bytes", lambda c: request(b"GET / HTTP/1.1", HOST, c, b"n" * 65534 + b": v"),
         [431], [431]),
        ("oversized header", lambda c: request(b"GET / HTTP/1.1", HOST, c, *[b"X-A: " + b"b" * 1000] * 70),
         [431], [431]),
        ("10,000 fields", lambda c: request(b"GET / HTTP/1.1", HOST, c, *[b"X-A: b"] * 10000), [431], [431]),
        ("a long cookie", lambda c: request(b"GET / HTTP/1.1", HOST, CLOSE, b"Cookie: a=" + b"c" * 50000,
                                            c), [403], [200]),
        ("a cookie of 65,534 bytes", lambda c: request(b"GET / HTTP/1.1", HOST, c, b"Cookie: a=" + long_value),
         [431], [431]),
        ("Content-Length and Transfer-Encoding",
         lambda c: request(b"POST / HTTP/1.1", HOST, c, b"Content-Length: 5", b"Transfer-Encoding: chunked",
                           body=b"0\r\n\r\n"), [400], [400]),
        ("two Content-Lengths", lambda c: request(b"POST / HTTP/1.1", HOST, c, b"Content-Length: 1",
                                                  b"Content-Length: 2", body=b"ab"), [400], [400]),
        ("Transfer-Encoding without chunked last",
         lambda c: request(b"POST / HTTP/1.1", HOST, c, b"Transfer-Encoding: chunked, gzip",
                           body=request(b"GET /app/status HTTP/1.1", HOST, c)), [400], [400]),
        ("chunk size beyond 64 bits",
         lambda c: request(*chunked_post, c, body=b"1ffffffffffffffff\r\nab\r\n0\r\n\r\n"), [403], [400]),
        ("HTTP/1.0", lambda c: request(b"GET / HTTP/1.0", c), [403], [200]),
        ("pipelined", lambda c: request(b"GET / HTTP/1.1", HOST, c) + request(b"GET /favicon.ico HTTP/1.1", HOST, c)
         + request(b"GET /app/status HTTP/1.1", HOST, CLOSE, c), [403, 403, 403], [200, 503, 200]),
        ("NUL in the path", lambda c: request(b"GET /a\0b HTTP/1.1", HOST, c), [400], [400]),
        ("non-ASCII in the path", lambda c: request(b"GET /\xc3\xa9\xff HTTP/1.1", HOST, CLOSE, c), [403], [200]),
        ("backslash redirect", lambda c: request(b"GET /./\\evil.example/x HTTP/1.1", HOST, CLOSE, c), [301], [301]),
        ("no Host", lambda c: request(b"GET / HTTP/1.1", c), [400], [400]),
        ("two Hosts", lambda c: request(b"GET / HTTP/1.1", HOST, b"Host: evil.example", c), [400], [400]),
        ("another Host", lambda c: request(b"GET / HTTP/1.1", b"Host: evil.example", CLOSE, c), [403], [200]),
        ("absolute-form", lambda c: request(b"GET http://evil.example/app/status HTTP/1.1", HOST, CLOSE, c),
         [403], [200]),
        ("authority-form", lambda c: request(b"CONNECT evil.example:443 HTTP/1.1", HOST, c), [400], [400]),
    ]


@unittest.skipIf(missing(), missing())
class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This test holds over a thousand connections of its own.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        cls.app = Program()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        self.assertIsNotNone(self.app.port, "the program did not start:\n" + self.app.log())
        self.assertIsNotNone(self.app.proxy.cookie, "the window's launch did not pass the proxy")
        self.cookie = b"Cookie: lumaq_app=" + self.app.proxy.cookie.encode()

    def window_is_served(self):
        """A request of the window (with the cookie) is answered with the set-up page."""
        answer = exchange(self.app.port, request(b"GET /app/status HTTP/1.1", HOST, CLOSE, self.cookie))
        return statuses(answer) == [200]

    def settled(self, baseline):
        """Waits until threads and descriptors are back near the baseline; the last figures."""
        def back():
            now = self.app.figures()
            return now if now[0] <= baseline[0] + SLACK_THREADS and now[1] <= baseline[1] + SLACK_FDS else None
        return wait_for(back, HEADER_LIMIT_S + 10) or self.app.figures()

    def assert_back_to(self, baseline):
        threads, fds, rss = self.settled(baseline)
        self.assertTrue(self.app.alive(), self.app.log())
        self.assertLessEqual(threads, baseline[0] + SLACK_THREADS, "threads")
        self.assertLessEqual(fds, baseline[1] + SLACK_FDS, "descriptors")
        self.assertLessEqual(rss, baseline[2] + SLACK_RSS_KIB, "resident memory (KiB)")
        self.assertTrue(self.window_is_served())

    def test_a_cases(self):
        self.assertTrue(self.window_is_served())
        baseline = self.app.figures()
        for name, make, without, with_cookie in cases():
            for cookie, want in ((b"", without), (self.cookie, with_cookie)):
                with self.subTest(name, cookie=bool(cookie)):
                    answer = exchange(self.app.port, make(cookie))
                    self.assertTrue(self.app.alive(), "the program ended:\n" + self.app.log())
                    self.assertEqual(statuses(answer), want, answer[:200] if not cookie else "")
                    self.assertNotIn(b"Location: //", answer)
                    self.assertNotIn(b"Location: /\\", answer)
        self.assert_back_to(baseline)

    def test_b_many_idle_connections(self):
        baseline = self.app.figures()
        idle = []
        try:
            for _ in range(1000):
                idle.append(connect(self.app.port))
            # The window is served while they are open, and the program keeps only its share of them.
            self.assertTrue(self.window_is_served())

            def within():
                threads, fds, _ = self.app.figures()
                return threads <= baseline[0] + UNPROVEN + SLACK_THREADS and fds <= baseline[1] + UNPROVEN + SLACK_FDS
            self.assertTrue(wait_for(within, HEADER_LIMIT_S / 2), self.app.figures())
        finally:
            for s in idle:
                s.close()
        self.assert_back_to(baseline)

    def test_c_unfinished_headers(self):
        baseline = self.app.figures()
        big = []
        try:
            # Headers of 900 KiB that never end: each is refused once past the limit, none is kept.
            for _ in range(80):
                s = connect(self.app.port)
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + b"a" * (900 * 1024))
                except OSError:
                    pass
                big.append(s)
            _, _, rss = self.app.figures()
            self.assertLessEqual(rss, baseline[2] + SLACK_RSS_KIB, "memory (KiB) held for unfinished headers")
            self.assertEqual(statuses(read_to_end(big[0])), [431])
        finally:
            for s in big:
                s.close()
        self.assert_back_to(baseline)

    def test_c_slowloris(self):
        baseline = self.app.figures()
        slow = []
        try:
            for _ in range(UNPROVEN // 2):
                s = connect(self.app.port)
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                slow.append(s)
            # A field byte now and then from each; the window is served all the while.
            for _ in range(3):
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                self.assertTrue(self.window_is_served())
                time.sleep(1)
            # The header limit ends every one of them, however they trickle.
            self.assertTrue(wait_for(lambda: not any(map(still_open, slow)), HEADER_LIMIT_S + 10))
        finally:
            for s in slow:
                s.close()
        self.assert_back_to(baseline)

    def test_d_descriptors_exhausted(self):
        baseline = self.app.figures()
        soft, hard = resource.prlimit(self.app.proc.pid, resource.RLIMIT_NOFILE)
        held = []
        try:
            resource.prlimit(self.app.proc.pid, resource.RLIMIT_NOFILE, (baseline[1] + 8, hard))
            for _ in range(40):
                held.append(connect(self.app.port))
            time.sleep(0.5)
            # Accepting fails now; the program must wait for descriptors rather than spin.
            before = self.app.cpu_s()
            time.sleep(2)
            self.assertLess(self.app.cpu_s() - before, 0.5, "CPU seconds spent while out of descriptors")
        finally:
            for s in held:
                s.close()
            resource.prlimit(self.app.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertTrue(wait_for(self.window_is_served, HEADER_LIMIT_S + 10))
        self.assert_back_to(baseline)


if __name__ == "__main__":
    unittest.main()
