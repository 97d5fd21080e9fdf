#!/usr/bin/env python3
"""The road a user takes, measured from outside: the real lumaq-customer (its local server, the guard with the
session cookie, the proxy, the tunnel) started as an ordinary user in its window on a virtual display, driven
by a browser engine (WebKitGTK 4.1, the window's own, running bench/road_browser.py with one page script) and by
curl, both with the session cookie, against the same browser and curl over a wireguard-go client with the
kernel's TCP defaults (a namespace of its own, with and without quickack on its routes) to the same mock panel
node, in the same run. Both browsers run as the same ordinary user on the program's display.

Per path (the plain one and ones 20 ms and 50 ms longer, through delay_relay): a download (the page script
reads the body and drops it), uploads (a POST from the page script; curl with 1 and 8 streams), kept-connection
GETs of 1 KiB and, in the browser only, a page of 30 small resources to its load event. Each measurement
alternates the roads (ours by browser and by curl, the peer's by browser and by curl, each with and without
quickack, then the other way round) so that a busy moment of the shared machine falls on all alike; medians are
printed with a verdict per aim and as "figure" lines for scripts/bench.

Needs root (namespaces; the program and both browsers run as "nobody"), Xvfb, curl, wireguard-go, ip, setpriv,
and a Python with python3-gi and gir1.2-webkit2-4.1.
    LUMAQ_CUSTOMER_BINARY  the program          DELAY_RELAY  the bench/delay_relay program
    STOCK_BUFFERS          bench's stock_buffers module, preloaded into the program: its sockets get no larger
                           buffers than a stock desktop's kernel gives an ordinary user (net.core.rmem_max and
                           wmem_max at their defaults), where this machine's caps may be higher
    USER_ROAD_RTT_MS       added round trips, default "0,20,50"
    USER_ROAD_ONLY         phases to run, any of "down,up1,up8,kept,page" (default all)
    USER_ROAD_PERF         a folder: perf record -g of the program during each phase of the plain path,
                           as PHASE.data there
Every aim is held against the better of the two peers of its kind (with or without quickack).
Nothing here prints an invitation link, the launch key or the session cookie.
"""

import itertools
import json
import os
import pwd
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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
STOCK_BUFFERS = os.environ.get("STOCK_BUFFERS", "")
USER = "nobody"
DOWNLOAD = 256 << 20
UPLOAD = 64 << 20
UPLOAD_STREAMS = (1, 8)
SMALL = 1024
KEPT_REQUESTS = 200
PAGE_RESOURCES = 30
PAGE_LOADS = {0: 20, 20: 10, 50: 10}  # per sample, by the path's added round trip
PAGE_TAGS = itertools.count(1)
ROUNDS = 2  # each a pass over the roads and back: 4 samples of each
START_S = 60
TRANSFER_S = 120
TICK = os.sysconf("SC_CLK_TCK")

RESOURCE = bytes(i % 251 for i in range(2048))
BROWSER = os.path.join(HERE, "road_browser.py")
# The browser's kept GETs, timed in groups: fewer on the longer paths, where each is a longer round trip.
BROWSER_KEPT = {0: 200, 20: 60, 50: 40}
KEPT_GROUP = 10
BROWSER_START_S = 60

# The page script that the browser engine runs on both roads: every figure is taken inside the page, as the
# panel's own scripts would see it. Bodies are read and dropped as a browser reads them.
ROAD_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>road</title></head><body><script>
const LIMIT_MS = %d;
const bodies = {};
function bodyOf(n) {
  if (!bodies[n]) {
    const b = new Uint8Array(n);
    for (let at = 0; at < n; at += 65536) crypto.getRandomValues(b.subarray(at, Math.min(n, at + 65536)));
    bodies[n] = b;
  }
  return bodies[n];
}
async function drain(r) {
  if (!r.ok) throw new Error(`answered ${r.status}`);
  const reader = r.body.getReader();
  let got = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) return got;
    got += value.length;
  }
}
function get(url) { return fetch(url, {cache: "no-store", signal: AbortSignal.timeout(LIMIT_MS)}); }
window.road = {
  async download(n) {
    const t0 = performance.now();
    const got = await drain(await get(`/t/large?n=${n}`));
    return {ms: performance.now() - t0, bytes: got};
  },
  async upload(n) {
    const body = bodyOf(n);
    const t0 = performance.now();
    const r = await fetch("/b/sink", {method: "POST", body, cache: "no-store", signal: AbortSignal.timeout(LIMIT_MS),
                                      headers: {"Content-Type": "application/octet-stream"}});
    const got = parseInt(await r.text());
    return {ms: performance.now() - t0, bytes: got};
  },
  // One GET after the other on the kept connections; the time per request in groups, which the timer's
  // coarse steps cannot blur.
  async kept(count, size, group) {
    const times = [];
    for (let i = 0; i < count; i += group) {
      const t0 = performance.now();
      for (let j = 0; j < group; j++) await drain(await get(`/t/large?n=${size}&k=${i + j}`));
      times.push((performance.now() - t0) / group);
    }
    return {times};
  },
  // The page in a frame of this one, so it rides on the connections this page keeps; to the frame's load event.
  page(tag) {
    return new Promise((resolve, reject) => {
      const f = document.createElement("iframe");
      const timer = setTimeout(() => reject(new Error("the page did not load")), LIMIT_MS);
      const t0 = performance.now();
      f.onload = () => { const ms = performance.now() - t0; clearTimeout(timer); f.remove(); resolve({ms}); };
      f.src = `/b/page?l=${tag}`;
      document.body.appendChild(f);
    });
  },
};
</script></body></html>"""


def page(tag):
    """The page of 30 resources; a load's own tag in every address, so no load finds another's in a cache."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title></head><body>"
            + "".join(f"<img src=\"/b/r?i={i}&amp;l={tag}\">" for i in range(PAGE_RESOURCES))
            + "</body></html>").encode()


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
        "/b/page": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8",
                                                  page(h._query_int("l", 0, 0, 1 << 30)))),
        "/b/road": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", ROAD_PAGE % (TRANSFER_S * 1000))),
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
        self.xvfb, self.display = test_hostile.start_xvfb()
        env = test_hostile.fresh_home_env(self.root, self.display, self.launch.port)
        env.update(USER=USER, LOGNAME=USER, LD_PRELOAD=STOCK_BUFFERS)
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
        test_hostile.end_program(self.proc, self.out, self.xvfb, self.launch, self.root)


class Road:
    """How curl and a client reach the node: ours through the program's local server, the peer's inside its
    namespace. `cpu` gives the CPU seconds of the road's own processes beside curl (the program, or the peer's
    wireguard-go)."""

    def __init__(self, name, origin, curl_prefix, cookie, cpu):
        self.name, self.origin, self.prefix, self.cookie, self.cpu = name, origin, curl_prefix, cookie, cpu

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


def tree_cpu(pid):
    """CPU seconds of the process and every live descendant (a browser engine's network and web processes)."""
    children, cpu = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(d))
        cpu[int(d)] = (int(fields[11]) + int(fields[12])) / TICK
    total, todo = 0.0, [pid]
    while todo:  # bounded by the processes listed
        p = todo.pop()
        total += cpu.get(p, 0.0)
        todo += children.pop(p, [])
    return total


def gi_python():
    """A Python that has the WebKitGTK 4.1 bindings (the system's, where this one is not it), or None."""
    probe = "import gi; gi.require_version('WebKit2', '4.1'); from gi.repository import WebKit2"
    for py in dict.fromkeys((sys.executable, "/usr/bin/python3")):
        if os.access(py, os.X_OK) and subprocess.run([py, "-c", probe], capture_output=True).returncode == 0:
            return py
    return None


class Browser:
    """WebKitGTK 4.1 (bench/road_browser.py) as the ordinary user, on the program's display, with the page script
    loaded from the road's origin; `road` is the curl road of the same way (its origin, prefix, cookie and the
    CPU of its own processes)."""

    def __init__(self, name, road, display, python):
        self.name, self.road = name, road
        user = pwd.getpwnam(USER)
        self.home = tempfile.mkdtemp(prefix="lumaq-road-browser-")
        for d in ("data", "config", "run"):
            os.makedirs(os.path.join(self.home, d), mode=0o700)
        for dirpath, _, _ in os.walk(self.home):
            os.chown(dirpath, user.pw_uid, user.pw_gid)
        env = test_hostile.fresh_home_env(self.home, display, 0)
        for k in ("GIO_USE_PROXY_RESOLVER", "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(k, None)
        env.update(USER=USER, LOGNAME=USER)
        self.err = open(os.path.join(self.home, "err.txt"), "w")
        self.proc = subprocess.Popen([*road.prefix, "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                                      "--clear-groups", "--", python, BROWSER, road.origin], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.proc.stdin.write((road.cookie or "") + "\n")  # the cookie only on a pipe, never on a command line
        self.proc.stdin.flush()

    def started(self):
        """An error text or None, once the page script has loaded."""
        try:
            self._reply(BROWSER_START_S)
        except RuntimeError as e:
            return str(e)
        return None

    def _reply(self, limit_s):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit_s)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            with open(self.err.name, errors="replace") as f:
                tail = f.read()[-1500:]
            raise RuntimeError(f"{self.name}: the browser gave no answer within {limit_s} s\n{tail}")
        got = json.loads(line)
        if "error" in got:
            raise RuntimeError(f"{self.name}: {got['error']}")
        return got["ok"]

    def call(self, name, *args):
        self.proc.stdin.write(json.dumps({"call": name, "args": list(args)}) + "\n")
        self.proc.stdin.flush()
        return self._reply(TRANSFER_S + 10)

    def cpu(self):
        return tree_cpu(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        shutil.rmtree(self.home, ignore_errors=True)


def web_download(browser):
    before, engine = browser.road.cpu(), browser.cpu()
    got = browser.call("download", DOWNLOAD)
    cpu, engine = browser.road.cpu() - before, browser.cpu() - engine
    if got["bytes"] != DOWNLOAD:
        raise RuntimeError(f"{browser.name}: download cut short")
    gib = DOWNLOAD / (1 << 30)
    return {"mbps": DOWNLOAD / (got["ms"] / 1000) / 1e6, "cpu": cpu / gib, "cpu_all": (cpu + engine) / gib}


def web_upload(browser):
    got = browser.call("upload", UPLOAD)
    if got["bytes"] != UPLOAD:
        raise RuntimeError(f"{browser.name}: upload cut short")
    return {"mbps": UPLOAD / (got["ms"] / 1000) / 1e6}


def web_kept(browser, count):
    times = browser.call("kept", count, SMALL, KEPT_GROUP)["times"]
    return {"ms": statistics.median(times[1:])}  # the first group opens what the others keep


def web_page(browser, loads):
    browser.call("page", next(PAGE_TAGS))  # every connection open and warm
    return {"ms": statistics.median(browser.call("page", next(PAGE_TAGS))["ms"] for _ in range(loads))}


def quickack(ns, on):
    for r in netns.run(["ip", "route", "show"], ns=ns).splitlines():
        words = r.split()
        if "quickack" in words:
            at = words.index("quickack")
            del words[at:at + 2]
        netns.run(["ip", "route", "change", *words, *(["quickack", "1"] if on else [])], ns=ns)


def alternate(entries, ns, rounds=ROUNDS):
    """Samples of each (name, measure, quickack) entry, in their order and then back, per round; quickack None
    is our road, True or False the peer's routes for that sample. The medians per name, each a dict of figures."""
    got = {name: [] for name, _, _ in entries}
    for _ in range(rounds):
        for name, measure, quick in entries + entries[::-1]:
            if quick is not None:
                quickack(ns, quick)
            got[name].append(measure())
    quickack(ns, False)
    return {k: {f: statistics.median(s[f] for s in v) for f in v[0]} for k, v in got.items()}


class Perf:
    """perf record -g of the program during one phase, into FOLDER/PHASE.data; at its end the top entries by
    library and symbol (the program's own samples: it is idle while the peers are measured)."""

    TOP = 20
    BY_LIBRARY = 6

    def __init__(self, pid, folder, phase):
        self.proc, self.phase = None, phase
        if folder and shutil.which("perf"):
            os.makedirs(folder, exist_ok=True)
            self.data = os.path.join(folder, f"{phase}.data")
            self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g",
                                          "-p", str(pid), "-o", self.data],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)

    def stop(self):
        if not self.proc:
            return
        self.proc.send_signal(2)
        self.proc.wait(60)
        # A library without symbols here (libsodium) spreads over many addresses: hence the list by library.
        for sort, count in (("dso", self.BY_LIBRARY), ("dso,sym", self.TOP)):
            top = subprocess.run(["perf", "report", "-i", self.data, "--stdio", "--no-children", "-g", "none",
                                  "--sort", sort], capture_output=True, text=True, timeout=300).stdout
            rows = [r for r in top.splitlines() if r.strip() and not r.startswith("#")][:count]
            print(f"  perf of the program during {self.phase} ({self.data}), top {count} by "
                  f"{'library' if sort == 'dso' else 'library and symbol'}:")
            for r in rows:
                print(f"    {r.strip()[:140]}")


def wanted(phase):
    only = os.environ.get("USER_ROAD_ONLY", "")
    return not only or phase in only.split(",")


def figure(kind, name, ours, peer_value, aim):
    print(f"figure {kind} {name} {ours:.4f} {peer_value:.4f} {aim:.2f}", flush=True)


def verdict(ok):
    return "ok" if ok else "MISS"


def measure_path(mock, rtt, bodies, python):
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
    roads, browsers = [], []
    try:
        why = program.started()
        if why:
            fail(f"{why}:\n{program.log()[-2000:]}")
        app_pid = program.proc.pid
        ours = Road("ours", program.base, [], program.launch.cookie, lambda: cpu_seconds(app_pid))
        wg_pid = kpeer._device.proc.pid
        kroad = Road("peer", f"http://{node['ip']}", ["ip", "netns", "exec", kpeer.namespace], None,
                     lambda: cpu_seconds(wg_pid))
        roads += [ours, kroad]
        web = Browser("ours, browser", ours, program.display, python)
        kweb = Browser("peer, browser", kroad, program.display, python)
        browsers += [web, kweb]
        for b in browsers:
            why = b.started()
            if why:
                fail(why)
        ns = kpeer.namespace
        print(f"== the path {rtt} ms longer" if rtt else "== the plain path", flush=True)

        def phase(name, entries):
            if not wanted(name):
                return None
            perf = Perf(app_pid, os.environ.get("USER_ROAD_PERF") if rtt == 0 else None, name)
            try:
                return alternate(entries, ns)
            finally:
                perf.stop()

        def both(web_measure, curl_measure):
            return [("web", lambda: web_measure(web), None), ("ours", lambda: curl_measure(ours), None),
                    ("peer_web", lambda: web_measure(kweb), False), ("quick_web", lambda: web_measure(kweb), True),
                    ("peer", lambda: curl_measure(kroad), False), ("quick", lambda: curl_measure(kroad), True)]

        def curls(curl_measure):
            return [("ours", lambda: curl_measure(ours), None), ("peer", lambda: curl_measure(kroad), False),
                    ("quick", lambda: curl_measure(kroad), True)]

        kept_count = BROWSER_KEPT.get(rtt, BROWSER_KEPT[50])
        loads = PAGE_LOADS.get(rtt, PAGE_LOADS[50])
        results = {
            "down": phase("down", both(web_download, download)),
            "up1": phase("up1", both(web_upload, lambda r: upload(r, 1, bodies))),
            "up8": phase("up8", curls(lambda r: upload(r, 8, bodies))),
            "kept": phase("kept", both(lambda b: web_kept(b, kept_count), kept_get)),
            "page": phase("page", [("web", lambda: web_page(web, loads), None),
                                   ("peer_web", lambda: web_page(kweb, loads), False),
                                   ("quick_web", lambda: web_page(kweb, loads), True)]),
        }
    finally:
        for b in browsers:
            b.close()
        for r in roads:
            r.close()
        program.close()
        kpeer.close()
        if relay:
            relay.stdin.close()
            relay.wait(15)
    report(rtt, results)


def best(sample, key, higher, peers=("peer", "quick")):
    """The better of the two peers' figure (with or without quickack): the one every aim is held against."""
    pick = max if higher else min
    return pick(sample[p][key] for p in peers)


WEB_PEERS = ("peer_web", "quick_web")


def line(what, sample, key, unit, higher, aims):
    """One line of ours against the peers; aims: (peers, aim) pairs, a verdict for each aim that is not None.
    The values of ours and of each aim's better peer."""
    o = sample["web" if "web" in sample else "ours"][key]
    shown = [f"{label} {sample[p][key]:.{3 if unit == 'ms' else 1}f}" for p, label in
             (("peer_web", "peer's browser"), ("quick_web", "with quickack"), ("peer", "peer's curl"),
              ("quick", "with quickack")) if p in sample]
    ratios = "; ".join(f"ratio to {'the browser' if peers == WEB_PEERS else 'curl'} "
                       + " / ".join(f"{o / sample[p][key]:.2f}" for p in peers) for peers, _ in aims)
    held = []
    verdicts = []
    for peers, aim in aims:
        b = best(sample, key, higher, peers)
        held.append(b)
        if aim is None:
            continue
        ok = o >= aim * b if higher else o <= aim * b
        verdicts.append(f"{'>=' if higher else '<='} {aim:g}x the better {'browser' if peers == WEB_PEERS else 'curl'}"
                        f": {verdict(ok)}")
    fmt = ".3f" if unit == "ms" else ".1f"
    print(f"  {what}: ours {o:{fmt}} {unit}, {', '.join(shown)}; {ratios}  (aim {'; '.join(verdicts)})")
    return o, held


def curl_only(sample):
    return {k: v for k, v in sample.items() if k in ("ours", "peer", "quick")}


def web_only(sample, with_curl):
    keep = ("web", "peer_web", "quick_web") + (("peer", "quick") if with_curl else ())
    return {k: v for k, v in sample.items() if k in keep}


def report(rtt, results):
    tag = f"rtt{rtt}"
    curl = ("peer", "quick")
    down = results["down"]
    if down:
        o, (b, c) = line(f"download {DOWNLOAD >> 20} MiB, browser", web_only(down, True), "mbps", "MB/s", True,
                         ((WEB_PEERS, 1.0), (curl, 0.9)))
        figure("atleast", f"road_web_down_{tag}", o, b, 1.0)
        figure("atleast", f"road_web_down_curl_{tag}", o, c, 0.9)
        o, (b,) = line(f"download {DOWNLOAD >> 20} MiB, curl", curl_only(down), "mbps", "MB/s", True, ((curl, 0.9),))
        figure("atleast", f"road_download_{tag}", o, b, 0.9)
        ours_cpu, peer_cpu = down["ours"]["cpu"], best(down, "cpu_all", False)
        web_cpu, web_all, peer_web_all = down["web"]["cpu"], down["web"]["cpu_all"], best(down, "cpu_all", False,
                                                                                            WEB_PEERS)
        print(f"    CPU s per GiB: the program {ours_cpu:.2f} under curl (with curl {down['ours']['cpu_all']:.2f}), "
              f"{web_cpu:.2f} under the browser (with the browser {web_all:.2f}); the peer's wireguard-go + curl "
              f"{peer_cpu:.2f}, wireguard-go + browser {peer_web_all:.2f}; ratio {ours_cpu / peer_cpu:.2f} (aim <= "
              f"0.5: {verdict(ours_cpu <= 0.5 * peer_cpu)}), browser roads {web_all / peer_web_all:.2f}, the program "
              f"under the browser to wireguard-go + browser {web_cpu / peer_web_all:.2f}")
        figure("ratio", f"road_download_cpu_{tag}", ours_cpu, peer_cpu, 0.5)
        figure("ratio", f"road_web_cpu_{tag}", web_all, peer_web_all, 0)
    up = results["up1"]
    if up:
        o, (b, c) = line(f"upload {UPLOAD >> 20} MiB, browser", web_only(up, True), "mbps", "MB/s", True,
                         ((WEB_PEERS, 1.0), (curl, 1.0)))
        figure("atleast", f"road_web_up_{tag}", o, b, 1.0)
        figure("atleast", f"road_web_up_curl_{tag}", o, c, 1.0)
    for n in UPLOAD_STREAMS:
        up = results[f"up{n}"]
        if up:
            o, (b,) = line(f"upload {UPLOAD >> 20} MiB, {n} stream{'s' if n > 1 else ''}, curl", curl_only(up),
                           "mbps", "MB/s", True, ((curl, 1.0),))
            figure("atleast", f"road_upload{n}_{tag}", o, b, 1.0)
    kept = results["kept"]
    if kept:
        o, (b, _) = line("kept-connection GET of 1 KiB, browser (time per request in the page script)",
                         web_only(kept, True), "ms", "ms", False, ((WEB_PEERS, 1.1), (curl, None)))
        figure("ratio", f"road_web_kept_ms_{tag}", o, b, 1.1)
        o, (b,) = line("kept-connection GET of 1 KiB, curl", curl_only(kept), "ms", "ms", False, ((curl, 1.1),))
        figure("ratio", f"road_kept_get_ms_{tag}", o, b, 1.1)
    page_sample = results["page"]
    if page_sample:
        aim = 1.2 if rtt == 0 else 1.1
        o, (b,) = line(f"page of {PAGE_RESOURCES} resources to its load event, browser", page_sample, "ms", "ms",
                       False, ((WEB_PEERS, aim),))
        figure("ratio", f"road_page_ms_{tag}", o, b, aim)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    why = missing()
    if why:
        print(f"user_road: skipped: {why}")
        return
    if not BINARY or not os.access(BINARY, os.X_OK) or not RELAY or not os.access(RELAY, os.X_OK):
        fail("LUMAQ_CUSTOMER_BINARY and DELAY_RELAY must name the built programs")
    if not STOCK_BUFFERS or not os.path.isfile(STOCK_BUFFERS):
        fail("STOCK_BUFFERS must name the built stock_buffers module")
    python = gi_python()
    if python is None:
        print("user_road: skipped: no Python with the WebKitGTK 4.1 bindings (python3-gi, gir1.2-webkit2-4.1)")
        return
    rtts = [int(x) for x in os.environ.get("USER_ROAD_RTT_MS", "0,20,50").split(",") if x.strip()]
    add_routes()
    work = tempfile.mkdtemp(prefix="lumaq-road-bodies-")
    bodies = {}
    for n in UPLOAD_STREAMS:
        each = UPLOAD // n
        bodies[each] = os.path.join(work, f"body-{each}")
        with open(bodies[each], "wb") as f:
            f.write(os.urandom(each))
    print("the user's road: lumaq-customer as an ordinary user (socket buffers as a stock desktop gives them), driven by WebKitGTK 4.1 with the page script and by "
          "curl, both with the session cookie, against the same browser and curl over wireguard-go + kernel TCP "
          "(defaults; and with quickack)", flush=True)
    try:
        with panel.MockPanel(nodes=1) as mock:
            for rtt in rtts:
                measure_path(mock, rtt, bodies, python)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
