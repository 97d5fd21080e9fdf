#!/usr/bin/env python3
"""The road a user takes, measured from outside: the real lumaq-customer (its local server, the guard with the
session cookie, the proxy, the tunnel) started as an ordinary user in its window on a virtual display, driven
by curl with the session cookie, against curl over a wireguard-go client with the kernel's TCP defaults (a
namespace of its own, with and without quickack on its routes) to the same mock panel node, in the same run.

Per path (the plain one and ones 20 ms and 50 ms longer, through delay_relay): a download, uploads of 1 and 8
streams, a kept-connection GET of 1 KiB and a page of 30 small resources fetched over 6 kept connections as a
browser does. Each measurement alternates the roads (ours, peer, peer with quickack, then the other way round)
so that a busy moment of the shared machine falls on all alike; medians are printed with a verdict per aim and
as "figure" lines for scripts/bench.

Needs root (namespaces; the program itself runs as "nobody"), Xvfb, curl, wireguard-go, ip, setpriv.
    LUMAQ_CUSTOMER_BINARY  the program          DELAY_RELAY  the bench/delay_relay program
    USER_ROAD_RTT_MS       added round trips, default "0,20,50"
    USER_ROAD_ONLY         phases to run, any of "down,up1,up8,kept,page" (default all)
    USER_ROAD_PERF         a file: perf record -g of the program during the phases of the plain path
Every aim is held against the better of the two peers.
Nothing here prints an invitation link, the launch key or the session cookie.
"""

import os
import pwd
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "mockpanel"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "hostile"))

import inner_http  # noqa: E402
import netns  # noqa: E402
import panel  # noqa: E402
import peer  # noqa: E402
import state  # noqa: E402
import test_hostile  # noqa: E402

BINARY = os.environ.get("LUMAQ_CUSTOMER_BINARY", "")
RELAY = os.environ.get("DELAY_RELAY", "")
USER = "nobody"
DOWNLOAD = 256 << 20
UPLOAD = 64 << 20
UPLOAD_STREAMS = (1, 8)
SMALL = 1024
KEPT_REQUESTS = 200
PAGE_RESOURCES = 30
PAGE_CONNECTIONS = 6  # a browser's connections to one host
PAGE_LOADS = 20
ROUNDS = 2  # each a pass ours, peer, quick peer and back: 4 samples of ours, 4 of each peer's
START_S = 60
TRANSFER_S = 120
TICK = os.sysconf("SC_CLK_TCK")

PAGE = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title></head><body>"
        + "".join(f"<img src=\"/b/r?i={i}\">" for i in range(PAGE_RESOURCES)) + "</body></html>").encode()
RESOURCE = bytes(i % 251 for i in range(2048))


def fail(why):
    print(f"user_road: {why}", flush=True)
    sys.exit(1)


def missing():
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    lacking = [t for t in ("Xvfb", "curl", "wireguard-go", "ip", "setpriv") if shutil.which(t) is None]
    if lacking:
        return "not installed: " + ", ".join(lacking)
    return None


# Routes of the mock panel that only this benchmark needs: an upload sink and the page with its resources.

def add_routes():
    original = inner_http.PanelHandler._read_body

    def read_body(handler):
        return b"" if handler.url_path == "/b/sink" else original(handler)

    def sink(h):
        left = int(h.headers.get("Content-Length") or 0)
        got = 0
        while left > 0:  # bounded by the declared length
            piece = h.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            got += len(piece)
            left -= len(piece)
        h._answer(200, "text/plain", f"{got}\n".encode())

    inner_http.PanelHandler._read_body = read_body
    inner_http.ROUTES.update({
        "/b/sink": (("POST",), sink),
        "/b/page": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", PAGE)),
        "/b/r": (("GET",), lambda h: h._answer(200, "image/png", RESOURCE)),
    })


class LaunchProxy(test_hostile.LaunchProxy):
    """The window's HTTP proxy, which keeps the session cookie of the launch (see test_hostile); the window's
    own requests with a body (the enrolment page's registration) go through it too."""

    def _serve(self, c):
        with c:
            c.settimeout(test_hostile.ANSWER_S)
            try:
                head = test_hostile.read_header(c)
                if head is None:
                    return
                head, early = head.split(b"\r\n\r\n", 1)
                line, rest = (head + b"\r\n").split(b"\r\n", 1)
                method, target, version = line.split(b" ", 2)
                m = re.match(rb"http://127\.0\.0\.1:(\d+)(/.*)", target)
                if not m:
                    return
                length = re.search(rb"\r\ncontent-length: *(\d+)", b"\r\n" + rest, re.I)
                body = early
                if length:
                    body += test_hostile.read_exactly(c, int(length.group(1)) - len(early))
                rest = re.sub(rb"(?im)^(proxy-)?connection:[^\r\n]*\r\n", b"", rest)
                request = b" ".join((method, m.group(2), version)) + b"\r\nConnection: close\r\n" + rest + b"\r\n"
                answer = test_hostile.exchange(int(m.group(1)), request + body)
                got = re.search(rb"\r\nSet-Cookie: lumaq_app=([0-9a-f]{64});", answer)
                if got:
                    self.cookie = got.group(1).decode()
                c.sendall(answer)
            except OSError:
                pass


def with_endpoint(link, endpoint):
    data = peer.parse_link(link)
    return state.invitation_link(data["k"], data["i"], [{"endpoint": endpoint, "public_key": n["k"], "ip": n["i"]}
                                                        for n in data["n"]])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait_for(check, limit_s, step_s=0.1):
    end = time.monotonic() + limit_s
    while True:
        got = check()
        if got or time.monotonic() >= end:
            return got
        time.sleep(step_s)


class Program:
    """lumaq-customer as the ordinary user, enrolled with one invitation, its window on a display of its own."""

    def __init__(self, link):
        user = pwd.getpwnam(USER)
        self.root = tempfile.mkdtemp(prefix="lumaq-road-")
        for d in ("data", "config", "run"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        for dirpath, _, _ in os.walk(self.root):
            os.chown(dirpath, user.pw_uid, user.pw_gid)
        self.launch = LaunchProxy()
        self.xvfb, display = test_hostile.start_xvfb()
        env = test_hostile.fresh_home_env(self.root, display, self.launch.port)
        env.update(USER=USER, LOGNAME=USER)
        self.out = open(os.path.join(self.root, "out.txt"), "w")
        self.proc = subprocess.Popen(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                                      "--clear-groups", "--", BINARY, link], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.base = None

    def started(self):
        """Waits until it runs, its window holds the cookie and the enrolment ended; an error text or None."""
        record = os.path.join(self.root, "data", "lumaq-customer", "running.json")

        def base():
            try:
                import json
                with open(record) as f:
                    return json.load(f)["base"]
            except (OSError, ValueError, KeyError):
                return None
        self.base = wait_for(base, START_S)
        if not self.base:
            return "the program did not start"
        if not wait_for(lambda: self.launch.cookie, START_S):
            return "the window got no session cookie"
        if not wait_for(lambda: "enrolled: device" in self.log(), START_S, 0.25):
            return "the program did not enrol"
        time.sleep(2)  # the window's own loads of the start page end
        return None

    def log(self):
        try:
            with open(os.path.join(self.root, "data", "lumaq-customer", "lumaq-customer.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        self.launch.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Road:
    """How curl and a client reach the node: ours through the program's local server, the peer's inside its
    namespace. `cpu` gives the CPU seconds of the road's own processes beside curl (the program, or the peer's
    wireguard-go)."""

    def __init__(self, name, origin, curl_prefix, cookie, cpu, connect):
        self.name, self.origin, self.prefix, self.cookie, self.cpu, self.connect = (
            name, origin, curl_prefix, cookie, cpu, connect)

    def curl(self, *args):
        cmd = [*self.prefix, "curl", "-sSf", "--max-time", str(TRANSFER_S), "-H", "Accept: */*"]
        if self.cookie:
            cmd += ["-H", f"@{self._cookie_header()}"]  # from an owner-only file, never on a command line
        return cmd + list(args)

    def _cookie_header(self):
        if not hasattr(self, "_cookie_file"):
            fd, self._cookie_file = tempfile.mkstemp(prefix="lumaq-road-cookie-")  # mode 0600
            with os.fdopen(fd, "w") as f:
                f.write(f"Cookie: lumaq_app={self.cookie}\n")
        return self._cookie_file

    def close(self):
        if hasattr(self, "_cookie_file"):
            os.unlink(self._cookie_file)


def run_curls(commands):
    """Runs the curl commands at once; (wall seconds, their CPU seconds, their outputs)."""
    t0 = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for c in commands]
    cpu, outs = 0.0, []
    for p in procs:
        out = p.stdout.read()
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise RuntimeError(f"curl failed ({p.returncode}): {err.decode(errors='replace').strip()[:200]}")
        cpu += usage.ru_utime + usage.ru_stime
        outs.append((out, err))
    return time.monotonic() - t0, cpu, outs


def download(road):
    before = road.cpu()
    wall, curl_cpu, outs = run_curls([road.curl("-o", "/dev/null", "-w", "%{size_download}",
                                                f"{road.origin}/t/large?n={DOWNLOAD}")])
    cpu = road.cpu() - before
    if int(outs[0][0]) != DOWNLOAD:
        raise RuntimeError(f"{road.name}: download cut short")
    gib = DOWNLOAD / (1 << 30)
    return {"mbps": DOWNLOAD / wall / 1e6, "cpu": cpu / gib, "cpu_all": (cpu + curl_cpu) / gib}


def upload(road, streams, body):
    each = UPLOAD // streams
    wall, _, outs = run_curls([road.curl("-o", "-", "-H", "Content-Type: application/octet-stream",
                                         "--data-binary", f"@{body[each]}", f"{road.origin}/b/sink")
                               for _ in range(streams)])
    if any(int(o.strip() or 0) != each for o, _ in outs):
        raise RuntimeError(f"{road.name}: upload cut short")
    return {"mbps": UPLOAD / wall / 1e6}


def kept_get(road):
    url = f"{road.origin}/t/large?n={SMALL}"
    _, _, outs = run_curls([road.curl("-o", "/dev/null", "-w", "%{stderr}%{time_total}\n",
                                      *([url] + ["-o", "/dev/null", url] * (KEPT_REQUESTS - 1)))])
    times = [float(t) * 1000 for t in outs[0][1].split()]
    return {"ms": statistics.median(times[5:])}


class PageClient:
    """6 kept connections, as a browser keeps to one host; a load fetches the page, then its 30 resources."""

    def __init__(self, road):
        self.road = road
        self.conns = [self._open() for _ in range(PAGE_CONNECTIONS)]

    def _open(self):
        c = http.client.HTTPConnection("node", 80, timeout=TRANSFER_S)
        c.sock = self.road.connect()
        return c

    def _get(self, i, path):
        headers = {"Cookie": f"lumaq_app={self.road.cookie}"} if self.road.cookie else {}
        for attempt in range(2):  # a kept connection the other side closed is opened again once
            try:
                self.conns[i].request("GET", path, headers=headers)
                r = self.conns[i].getresponse()
                body = r.read()
                if r.status != 200:
                    raise RuntimeError(f"{self.road.name}: {path} answered {r.status}")
                return body
            except (http.client.HTTPException, OSError):
                if attempt:
                    raise
                self.conns[i].close()
                self.conns[i] = self._open()

    def load(self):
        t0 = time.monotonic()
        self._get(0, "/b/page")
        todo = list(range(PAGE_RESOURCES))
        lock = threading.Lock()
        errors = []

        def worker(i):
            while True:
                with lock:
                    if not todo:
                        return
                    n = todo.pop(0)
                try:
                    self._get(i, f"/b/r?i={n}")
                except Exception as e:  # noqa: BLE001 - reported by the load
                    errors.append(e)
                    return
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(PAGE_CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return (time.monotonic() - t0) * 1000

    def close(self):
        for c in self.conns:
            c.close()


def page_loads(road):
    client = PageClient(road)
    try:
        client.load()  # every connection open and warm
        return {"ms": statistics.median([client.load() for _ in range(PAGE_LOADS)])}
    finally:
        client.close()


def quickack(ns, on):
    for r in netns.run(["ip", "route", "show"], ns=ns).splitlines():
        words = r.split()
        if "quickack" in words:
            at = words.index("quickack")
            del words[at:at + 2]
        netns.run(["ip", "route", "change", *words, *(["quickack", "1"] if on else [])], ns=ns)


def alternate(measure, ours, kernel, rounds=ROUNDS):
    """Samples of ours, the peer's and the peer's with quickack, in the order ours, peer, quick, quick, peer,
    ours per round; each is a dict of figures."""
    got = {"ours": [], "peer": [], "quick": []}
    ns = kernel["namespace"]
    for _ in range(rounds):
        for which in ("ours", "peer", "quick", "quick", "peer", "ours"):
            if which != "ours":
                quickack(ns, which == "quick")
            got[which].append(measure(ours if which == "ours" else kernel["road"]))
    quickack(ns, False)
    return {k: {f: statistics.median(s[f] for s in v) for f in v[0]} for k, v in got.items()}


class Perf:
    def __init__(self, pid, path):
        self.proc = None
        if path and shutil.which("perf"):
            self.proc = subprocess.Popen(["perf", "record", "-g", "-F", "999", "-p", str(pid), "-o", path],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)

    def stop(self):
        if self.proc:
            self.proc.send_signal(2)
            self.proc.wait(60)


def wanted(phase):
    only = os.environ.get("USER_ROAD_ONLY", "")
    return not only or phase in only.split(",")


def figure(kind, name, ours, peer_value, aim):
    print(f"figure {kind} {name} {ours:.4f} {peer_value:.4f} {aim:.2f}", flush=True)


def verdict(ok):
    return "ok" if ok else "MISS"


def measure_path(mock, rtt, bodies):
    node = mock.nodes[0]
    relay = None
    app_end = peer_end = node["endpoint"]
    if rtt:
        relay = subprocess.Popen([RELAY, node["endpoint"].rsplit(":", 1)[1], str(rtt), "2"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        ports = relay.stdout.readline().split()
        if len(ports) != 2:
            fail("the delay relay did not start")
        app_end, peer_end = (f"127.0.0.1:{int(p)}" for p in ports)
    ours_inv, peer_inv = mock.make_invitation(), mock.make_invitation()
    data = peer.parse_link(peer_inv.link)
    kpeer = peer.KernelPeer(data["k"], data["i"], [{"endpoint": peer_end, "public_key": n["k"], "ip": n["i"]}
                                                     for n in data["n"]]).start()
    program = Program(with_endpoint(ours_inv.link, app_end))
    ours = None
    try:
        why = program.started()
        if why:
            fail(f"{why}:\n{program.log()[-2000:]}")
        app_pid = program.proc.pid
        local = program.base.split("//", 1)[1]
        host, port = local.rsplit(":", 1)
        ours = Road("ours", program.base, [], program.launch.cookie, lambda: cpu_seconds(app_pid),
                    lambda: __import__("socket").create_connection((host, int(port)), TRANSFER_S))
        wg_pid = kpeer._device.proc.pid
        road = Road("peer", f"http://{node['ip']}", ["ip", "netns", "exec", kpeer.namespace], None,
                    lambda: cpu_seconds(wg_pid), lambda: kpeer.connect(node["ip"], timeout=TRANSFER_S))
        kernel = {"namespace": kpeer.namespace, "road": road}
        print(f"== the path {rtt} ms longer" if rtt else "== the plain path", flush=True)
        perf = Perf(app_pid, os.environ.get("USER_ROAD_PERF") if rtt == 0 else None)
        down = alternate(download, ours, kernel) if wanted("down") else None
        ups = {n: alternate(lambda r, n=n: upload(r, n, bodies), ours, kernel) for n in UPLOAD_STREAMS
               if wanted(f"up{n}")}
        kept = alternate(kept_get, ours, kernel) if wanted("kept") else None
        page = alternate(page_loads, ours, kernel) if wanted("page") else None
        perf.stop()
    finally:
        if ours is not None:
            ours.close()
        program.close()
        kpeer.close()
        if relay:
            relay.stdin.close()
            relay.wait(15)
    report(rtt, down, ups, kept, page)


def best(sample, key, higher):
    """The better of the two peers' figure (with or without quickack): the one every aim is held against."""
    pick = max if higher else min
    return pick(sample["peer"][key], sample["quick"][key])


def rate_line(what, sample, aim):
    o, p, q = sample["ours"]["mbps"], sample["peer"]["mbps"], sample["quick"]["mbps"]
    b = max(p, q)
    print(f"  {what}: ours {o:.1f} MB/s, peer {p:.1f}, peer with quickack {q:.1f}; ratio {o / p:.2f} / {o / q:.2f}"
          f"  (aim >= {aim:g}x the better peer: {verdict(o >= aim * b)})")
    return o, b


def time_line(what, sample, aim):
    o, p, q = sample["ours"]["ms"], sample["peer"]["ms"], sample["quick"]["ms"]
    b = min(p, q)
    print(f"  {what}: ours {o:.3f} ms, peer {p:.3f}, peer with quickack {q:.3f}; ratio {o / p:.2f} / {o / q:.2f}"
          f"  (aim <= {aim:g}x the better peer: {verdict(o <= aim * b)})")
    return o, b


def report(rtt, down, ups, kept, page):
    tag = f"rtt{rtt}"
    if down:
        o, b = rate_line(f"download {DOWNLOAD >> 20} MiB", down, 0.9)
        figure("atleast", f"road_download_{tag}", o, b, 0.9)
        ours_cpu, peer_cpu = down["ours"]["cpu"], best(down, "cpu_all", False)
        print(f"    CPU s per GiB: the program {ours_cpu:.2f} (with curl {down['ours']['cpu_all']:.2f}); the peer's "
              f"wireguard-go + curl {peer_cpu:.2f}; ratio {ours_cpu / peer_cpu:.2f} (aim <= 0.5: "
              f"{verdict(ours_cpu <= 0.5 * peer_cpu)})")
        figure("ratio", f"road_download_cpu_{tag}", ours_cpu, peer_cpu, 0.5)
    for n, up in ups.items():
        o, b = rate_line(f"upload {UPLOAD >> 20} MiB, {n} stream{'s' if n > 1 else ''}", up, 1.0)
        figure("atleast", f"road_upload{n}_{tag}", o, b, 1.0)
    if kept:
        o, b = time_line("kept-connection GET of 1 KiB (curl)", kept, 1.1)
        figure("ratio", f"road_kept_get_ms_{tag}", o, b, 1.1)
    if page:
        aim = 1.2 if rtt == 0 else 1.1
        o, b = time_line(f"page of {PAGE_RESOURCES} resources over {PAGE_CONNECTIONS} kept connections", page, aim)
        figure("ratio", f"road_page_ms_{tag}", o, b, aim)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    why = missing()
    if why:
        print(f"user_road: skipped: {why}")
        return
    if not BINARY or not os.access(BINARY, os.X_OK) or not RELAY or not os.access(RELAY, os.X_OK):
        fail("LUMAQ_CUSTOMER_BINARY and DELAY_RELAY must name the built programs")
    rtts = [int(x) for x in os.environ.get("USER_ROAD_RTT_MS", "0,20,50").split(",") if x.strip()]
    add_routes()
    work = tempfile.mkdtemp(prefix="lumaq-road-bodies-")
    bodies = {}
    for n in UPLOAD_STREAMS:
        each = UPLOAD // n
        bodies[each] = os.path.join(work, f"body-{each}")
        with open(bodies[each], "wb") as f:
            f.write(os.urandom(each))
    print("the user's road: lumaq-customer as an ordinary user, curl with the session cookie, against curl over "
          "wireguard-go + kernel TCP (defaults; and with quickack)", flush=True)
    try:
        with panel.MockPanel(nodes=1) as mock:
            for rtt in rtts:
                measure_path(mock, rtt, bodies)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
