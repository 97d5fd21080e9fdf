"""The real lumaq-customer in its real window on a virtual display, driven like a person would drive it.

- `Display`: an Xvfb server of its own (it picks a free display number), screenshots and xdotool input.
- `WaylandDisplay`: the same on a Wayland desktop, weston on its x11 backend inside such an Xvfb, for the Wayland
  run (LUMAQ_TEST_WAYLAND=1); `display()` makes the one of this run.
- `Shot`: one screenshot as RGB pixels, kept as a PNG for people to look at; colour counts and boxes.
- `Home`: a fresh home for one start (HOME and the XDG directories in a temporary directory), with a stand-in
  for the default web browser that records every address it is asked to open.
- `App`: one run of the program in a home; its log, a bounded wait for a log line, the close by SIGTERM.
- `TestPages`: pages that only these tests need, added to the mock panel's route table of this process, and
  the landing switch that sends a device's next start-page visits elsewhere.

Every wait is bounded. Nothing here prints an invitation link.
"""

import collections
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mockpanel"))

import inner_http  # noqa: E402
import panel  # noqa: E402

BINARY = os.environ.get("LUMAQ_CUSTOMER_BINARY", "")
SCREEN = (1366, 900)
DISPLAY_START_S = 15
SLOW_S = 40  # how long the slow test page keeps its first request waiting
STOP_S = 30
STEP_S = 0.2
TOOLS = ("Xvfb", "xdotool", "import", "wireguard-go", "ip")
WAYLAND_TOOLS = ("weston", "weston-screenshooter", "convert")
SKIPPED = 77  # the exit status that tells CTest a test was skipped
LOG_NAME = "lumaq-customer.log"
DATA_NAME = "lumaq-customer"

# Colours of what the window shows, as drawn by the engine.
ACCENT = (0x25, 0x63, 0xEB)   # the app's buttons (light scheme)
ERROR = (0xB9, 0x1C, 0x1C)    # the app's error text
LINK = (0x00, 0x00, 0xEE)     # an unvisited link of a page without a style of its own (the panel's pages)
INK = (0x00, 0x00, 0x00)      # text of a page without a style of its own


def missing():
    """Why this suite cannot run here, or None. A named program that is not there is a failure, not a skip."""
    if not BINARY:
        return "LUMAQ_CUSTOMER_BINARY is not set (CTest sets it to the built lumaq-customer)"
    if not os.access(BINARY, os.X_OK):
        raise RuntimeError(f"LUMAQ_CUSTOMER_BINARY: {BINARY} is not an executable; build lumaq-customer first")
    if os.geteuid() != 0:
        return "needs root: the mock panel's WireGuard nodes live in a network namespace"
    lacking = [t for t in TOOLS if shutil.which(t) is None]
    if lacking:
        return "not installed: " + ", ".join(lacking) + " (scripts/bootstrap installs them)"
    return None


def wayland_run():
    return os.environ.get("LUMAQ_TEST_WAYLAND") == "1"


def skip_without_weston():
    """In the Wayland run, a computer without weston skips the whole suite with the exit status SKIPPED."""
    if not wayland_run():
        return
    lacking = [t for t in WAYLAND_TOOLS if shutil.which(t) is None]
    if lacking:
        print("skipped: not installed: " + ", ".join(lacking) + " (scripts/bootstrap installs them)", flush=True)
        sys.exit(SKIPPED)


def display():
    """The desktop of this run."""
    return WaylandDisplay() if wayland_run() else Display()


def wait_for(check, limit_s, step_s=STEP_S):
    """Calls check until it gives something true, for at most limit_s; returns that value or None."""
    end = time.monotonic() + limit_s
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step_s)


def shots_dir():
    """Where screenshots are kept: LUMAQ_GUI_SHOTS, or a temporary directory made once."""
    global _shots
    if _shots is None:
        _shots = os.environ.get("LUMAQ_GUI_SHOTS") or tempfile.mkdtemp(prefix="lumaq-gui-shots-")
        os.makedirs(_shots, exist_ok=True)
    return _shots


_shots = None


# The screen.

class Shot:
    """One screenshot: width, height and packed RGB rows."""

    def __init__(self, width, height, rgb, path):
        self.width, self.height, self.rgb, self.path = width, height, rgb, path
        self._histograms = {}

    @staticmethod
    def from_ppm(data, path):
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if m is None:
            raise RuntimeError("the screenshot is not an 8-bit PPM image")
        w, h = int(m.group(1)), int(m.group(2))
        rgb = data[m.end():m.end() + 3 * w * h]
        if len(rgb) != 3 * w * h:
            raise RuntimeError("the screenshot is cut short")
        return Shot(w, h, rgb, path)

    def save_png(self):
        rows = b"".join(b"\0" + self.rgb[3 * self.width * y:3 * self.width * (y + 1)] for y in range(self.height))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        head = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        with open(self.path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 6))
                    + chunk(b"IEND", b""))

    def _rows(self, region):
        left, top, right, bottom = region or (0, 0, self.width, self.height)
        left, right = max(0, left), min(self.width, right)
        for y in range(max(0, top), min(self.height, bottom)):
            row = 3 * (self.width * y + left)
            yield left, y, self.rgb[row:row + 3 * (right - left)]

    def _histogram(self, region):
        """How often each colour occurs inside region, made once per region."""
        if region not in self._histograms:
            counts = collections.Counter()
            for _, _, row in self._rows(region):
                counts.update(row[i:i + 3] for i in range(0, len(row), 3))
            self._histograms[region] = counts
        return self._histograms[region]

    def _matches(self, colour, tolerance, region):
        """Pixel positions (x, y) inside region (left, top, right, bottom) whose colour is within tolerance."""
        wanted = {c for c in self._histogram(region) if _near(c, colour, tolerance)}
        out = []
        for left, y, row in self._rows(region):
            for i in range(0, len(row), 3):
                if row[i:i + 3] in wanted:
                    out.append((left + i // 3, y))
        return out

    def count(self, colour, region=None, tolerance=10):
        return sum(n for c, n in self._histogram(region).items() if _near(c, colour, tolerance))

    def box(self, colour, region=None, tolerance=10):
        """(left, top, right, bottom) around the pixels of that colour, or None."""
        return _box(self._matches(colour, tolerance, region))

    def mask(self, colour, region=None, tolerance=10):
        """The pixels of that colour relative to their own box, as a set of (x, y), and that box."""
        found = self._matches(colour, tolerance, region)
        box = _box(found)
        return ({(x - box[0], y - box[1]) for x, y in found} if box else set()), box

    def longest_run(self, colour, region=None, tolerance=10):
        """The longest horizontal run of pixels of that colour: a drawn line, not text."""
        best, last, run = 0, None, 0
        for x, y in self._matches(colour, tolerance, region):
            run = run + 1 if last == (x - 1, y) else 1
            best, last = max(best, run), (x, y)
        return best


def _near(c, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(c, colour))


def _box(points):
    if not points:
        return None
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


class Display:
    """A virtual X display for the suite, 1366x900 at 24 bits, without a window manager."""

    def __init__(self):
        r, w = os.pipe()
        self._proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                       "-nolisten", "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        end = time.monotonic() + DISPLAY_START_S
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([r], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            piece = os.read(r, 16)
            if not piece:
                break
            number += piece
        os.close(r)
        if not number.strip().isdigit():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.strip().decode()

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def session(self):
        """What a program started on this desktop finds in its environment to reach it."""
        return {"DISPLAY": self.name}

    def screenshot(self, name):
        """The whole screen now; also saved as <shots>/<name>.png (a later one of that name replaces it)."""
        path = os.path.join(shots_dir(), f"{name}.png")
        data = subprocess.run(["import", "-display", self.name, "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, check=True, timeout=30).stdout
        shot = Shot.from_ppm(data, path)
        shot.save_png()
        return shot

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args[:2])}: {r.stderr.strip()}")
        return r.stdout.strip()

    def focus_window(self, title="lumaq control"):
        """Gives the keyboard to the program's window (there is no window manager to do it)."""
        found = wait_for(lambda: self._search(title), 30)
        if not found:
            raise RuntimeError(f"no window named {title!r}")
        window = found.split()[0]
        self.xdotool("windowfocus", "--sync", window)
        return window

    def window_box(self, title="lumaq control"):
        """(left, top, right, bottom) of the program's window on the screen."""
        found = wait_for(lambda: self._search(title), 30)
        if not found:
            raise RuntimeError(f"no window named {title!r}")
        geometry = dict(line.split("=", 1) for line in
                        self.xdotool("getwindowgeometry", "--shell", found.split()[0]).splitlines() if "=" in line)
        x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        return x, y, x + w, y + h

    def _search(self, title):
        try:
            return self.xdotool("search", "--name", f"^{title}$")
        except RuntimeError:  # xdotool fails when nothing matches yet
            return ""

    def windows(self, title="lumaq control"):
        """The ids of every window of that title now, oldest first."""
        return self._search(title).split()

    def focus(self, window):
        """Gives the keyboard to one of the program's windows, such as a dialog."""
        self.xdotool("windowfocus", "--sync", window)

    def started(self, app):
        """The program's windows are found by X11 means; nothing to learn from its start."""

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")

    def keys(self, *names):
        self.xdotool("key", "--delay", "80", *names)

    def type(self, text):
        self.xdotool("type", "--delay", "8", text)


class WaylandDisplay(Display):
    """weston in an Xvfb of the same size: its x11 backend gives the compositor a seat with keyboard and pointer,
    which xdotool drives through the X server. Its kiosk shell shows the program's window fullscreen on the whole
    output, so the window's box is the screen's; the pointer is parked in the lowest right corner, out of that box.
    Screenshots come from the compositor (weston-screenshooter, which needs --debug and --use-pixman).

    A Wayland client's windows are invisible to X11 tools, so the program is started with the Wayland library's
    protocol log on its output (WAYLAND_DEBUG), and its windows are the toplevels it gave a title and did not
    destroy since, each named by the place of its title in that log: the library hands a destroyed toplevel's
    number to the next one."""

    CORNER = 24  # the pointer's arrow, left out of the window's box

    def __init__(self):
        super().__init__()
        self._dir = tempfile.mkdtemp(prefix="lumaq-weston-")
        run = os.path.join(self._dir, "run")
        os.makedirs(run, mode=0o700)
        self.socket = os.path.join(run, "wayland-lumaq")
        self._log = os.path.join(self._dir, "weston.log")
        env = dict(os.environ, DISPLAY=self.name, XDG_RUNTIME_DIR=run)
        env.pop("WAYLAND_DISPLAY", None)
        self._weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so", "--use-pixman", "--debug",
             f"--width={SCREEN[0]}", f"--height={SCREEN[1]}", "--idle-time=0",
             "--socket=wayland-lumaq", f"--log={self._log}"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.socket) or self._weston.poll() is not None, DISPLAY_START_S)
        if not os.path.exists(self.socket):
            log = self.weston_log()
            self.close()
            raise RuntimeError("weston did not start:\n" + log)
        self.park_pointer()

    def weston_log(self):
        try:
            with open(self._log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        weston = getattr(self, "_weston", None)
        if weston is not None and weston.poll() is None:
            weston.terminate()
            try:
                weston.wait(STOP_S)
            except subprocess.TimeoutExpired:
                weston.kill()
                weston.wait()
        super().close()
        if getattr(self, "_dir", None):
            shutil.rmtree(self._dir, ignore_errors=True)

    def session(self):
        return {"WAYLAND_DISPLAY": self.socket, "GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "client"}

    def started(self, app):
        self._app = app

    def windows(self, title="lumaq control"):
        app = getattr(self, "_app", None)
        if app is None or not app.alive():
            return []
        titled = re.compile(r"-> (?:z?xdg_toplevel(?:_v6)?)@(\d+)\.set_title\(\"" + re.escape(title) + r"\"\)")
        destroyed = re.compile(r"-> (?:z?xdg_toplevel(?:_v6)?)@(\d+)\.destroy\(\)")
        alive = {}
        for number, line in enumerate(app.output().splitlines()):
            if m := titled.search(line):
                alive.setdefault(m.group(1), f"toplevel-{number}")
            elif m := destroyed.search(line):
                alive.pop(m.group(1), None)
        return list(alive.values())

    def focus(self, window):
        """The kiosk shell gives the keyboard to the newest toplevel, a dialog over its window."""
        self.park_pointer()

    def park_pointer(self):
        """Also gives the keyboard to weston's X window (without a window manager X's focus follows the pointer)."""
        self.xdotool("mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1))

    def screenshot(self, name):
        path = os.path.join(shots_dir(), f"{name}.png")
        taken = tempfile.mkdtemp(prefix="lumaq-shot-", dir=self._dir)
        env = dict(os.environ, WAYLAND_DISPLAY=self.socket)
        subprocess.run(["weston-screenshooter"], cwd=taken, env=env, capture_output=True, check=True, timeout=30)
        files = os.listdir(taken)
        if len(files) != 1:
            raise RuntimeError("weston-screenshooter wrote no screenshot")
        data = subprocess.run(["convert", os.path.join(taken, files[0]), "-depth", "8", "ppm:-"],
                              capture_output=True, check=True, timeout=30).stdout
        shutil.rmtree(taken, ignore_errors=True)
        shot = Shot.from_ppm(data, path)
        shot.save_png()
        return shot

    def focus_window(self, title="lumaq control"):
        """The compositor gives the keyboard to the window it shows; only the X side needs the pointer. The kiosk
        shell of weston 10 gives it to no window when a dialog over the window closes (it looks for the next one
        only when the dialog still has the keyboard as it goes, and it no longer has it then): only a click gives
        it back, and that click moves the page's own focus, so it is the test's to make where it means it."""
        self.park_pointer()
        if self._keyboard() == "leave":
            raise RuntimeError("the compositor gave the keyboard to no window (after a dialog); click into it")

    def _keyboard(self):
        """The last keyboard event of the program's window in its protocol log: "enter", "leave" or None."""
        app = getattr(self, "_app", None)
        found = re.findall(r"\] wl_keyboard@\d+\.(enter|leave)\(", app.output()) if app is not None else []
        return found[-1] if found else None

    def window_box(self, title="lumaq control"):
        return 0, 0, SCREEN[0] - self.CORNER, SCREEN[1] - self.CORNER


def wait_screen(display, name, check, limit_s):
    """Takes screenshots until check(shot) holds (bounded); returns the last one, saved under name."""
    last = [None]

    def look():
        last[0] = display.screenshot(name)
        return check(last[0])

    ok = wait_for(look, limit_s, 0.5)
    return last[0], bool(ok)


# One start of the program.

BROWSER_DESKTOP = """[Desktop Entry]
Type=Application
Name=Recording browser
Exec={exe} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
Terminal=false
"""

BROWSER_SCRIPT = """#!/bin/sh
printf '%s\\n' "$1" >> '{record}'
"""

BROWSER_DEFAULTS = """[Default Applications]
x-scheme-handler/http=lumaq-test-browser.desktop
x-scheme-handler/https=lumaq-test-browser.desktop
"""


class Home:
    """HOME and the XDG directories of one user, fresh, in a temporary directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumaq-gui-")
        for d in ("data", "config", "run"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.data_dir = os.path.join(self.root, "data", DATA_NAME)
        self.log_path = os.path.join(self.data_dir, LOG_NAME)
        self.opened_path = os.path.join(self.root, "opened.txt")
        self._install_browser()

    def _install_browser(self):
        """The default handler of http and https links: a script that writes down what it was given."""
        exe = os.path.join(self.root, "browser.sh")
        with open(exe, "w") as f:
            f.write(BROWSER_SCRIPT.format(record=self.opened_path))
        os.chmod(exe, 0o755)
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "lumaq-test-browser.desktop"), "w") as f:
            f.write(BROWSER_DESKTOP.format(exe=exe))
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write(BROWSER_DEFAULTS)

    def opened(self):
        """The addresses that the default browser was asked to open, in order."""
        try:
            with open(self.opened_path) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def env(self, display):
        keep = {k: v for k, v in os.environ.items()
                if not k.startswith(("XDG_", "DISPLAY", "WAYLAND_", "DBUS_SESSION")) and k not in ("HOME", "TMPDIR")}
        keep.update(display.session())
        keep.update(HOME=self.root, TMPDIR=self.root,
                    XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                    XDG_RUNTIME_DIR=os.path.join(self.root, "run"),
                    # The toolkit's own allocations at exit are not ours to judge.
                    ASAN_OPTIONS="detect_leaks=0")
        return keep

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def running(self):
        """The running record as a dict, or None."""
        try:
            with open(os.path.join(self.data_dir, "running.json")) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    """One run of lumaq-customer in a home, on a display."""

    def __init__(self, home, display, args=()):
        self.home, self.display = home, display
        self._out = open(os.path.join(home.root, f"out-{time.monotonic_ns()}.txt"), "w")
        self.proc = subprocess.Popen([BINARY, *args], env=home.env(display), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT)
        display.started(self)

    def wait_log(self, pattern, limit_s):
        """The first match of the regular expression in the log within limit_s, or None."""
        return wait_for(lambda: re.search(pattern, self.home.log(), re.M), limit_s)

    def wait_started(self, limit_s=30):
        return wait_for(self.home.running, limit_s) is not None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Closes the window the way the session's end does; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode

    def output(self):
        self._out.flush()
        with open(self._out.name, errors="replace") as f:
            return f.read()


def later_start(home, display, args, limit_s=30):
    """A later start of the program in the same home; its exit status (None when it did not end in time)."""
    try:
        return subprocess.run([BINARY, *args], env=home.env(display), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=limit_s).returncode
    except subprocess.TimeoutExpired:
        return None


# Pages of the mock panel that only these tests need.

OPEN_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Windows test</title></head>
<body>
<h1 id="heading">Windows test</h1>
<p><a id="external" href="https://example.invalid/clicked?a=1" target="_blank"><span id="inner">outside</span></a></p>
<script>
document.getElementById("inner").click();
var got = window.open("/g/relative?b=2");
fetch("/g/report?page=open&null=" + (got === null) + "&here=" + encodeURIComponent(location.pathname));
</script>
</body></html>
"""

SECOND_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Second page</title></head>
<body><h1 style="font-size:64px;color:#0a7d00">Second page</h1></body></html>
"""

# Each of the page's dialogs in turn; what they answered goes to the report.
DIALOGS_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Dialogs test</title></head>
<body><p>dialogs</p>
<script>
window.addEventListener("load", () => setTimeout(() => {
  alert("A message from the page: <b>not bold</b> & so on.");
  const answer = prompt("Your name?", "given");
  const sure = confirm("Sure?");
  fetch("/g/report?page=dialogs&prompt=" + encodeURIComponent(String(answer)) + "&confirm=" + sure);
}, 100));
</script>
</body></html>
"""

# A cookie of the app's name for a deeper path is sent before the app's own (longer paths first), so the
# window's next request under /g/ carries a value that the app never handed out. The page sets it itself:
# the app keeps the panel's answers from setting a cookie of its name.
STALE_COOKIE = "lumaq_app=" + "0" * 64 + "; Path=/g/"

STALE_COOKIE_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Cookie test</title></head>
<body><p>leaving</p><script>document.cookie = "%s"; location.replace("/g/behind-a-stale-cookie");</script>
</body></html>
""" % STALE_COOKIE.encode()


def _quiet_about_resets(handle_error):
    def handle(server, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionResetError):
            handle_error(server, request, client_address)
    return handle


class TestPages:
    """Adds the tests' pages to the mock panel of this process, and the landing switch for the start page."""

    def __init__(self):
        self._lock = threading.Lock()
        self._landings = {}  # device address -> paths its next visits of "/" are sent to, first first
        self._slowed = set()  # devices that were kept waiting by the slow page once
        original = inner_http.ROUTES["/"]

        def home(handler):
            target = None if "setup" in handler.query else self._take(handler.client_address[0])
            if target is None:
                original[1](handler)
            else:
                handler._answer(303, "text/plain; charset=utf-8", b"", extra=[("Location", target)])

        # The program resets its tunnelled connections when it replaces its tunnel or ends; between two requests
        # that is an ordinary end of a connection, not a fault worth a traceback in the test output.
        inner_http.PanelServer.handle_error = _quiet_about_resets(inner_http.PanelServer.handle_error)
        inner_http.ROUTES.update({
            "/": (original[0], home),
            "/g/open": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", OPEN_PAGE)),
            "/g/report": (("GET",), lambda h: h._answer(204, "text/plain", b"")),
            "/g/second": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", SECOND_PAGE)),
            "/g/slow": (("GET",), self._slow),
            "/g/dialogs": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", DIALOGS_PAGE)),
            "/g/stale-cookie": (("GET",), lambda h: h._answer(200, "text/html; charset=utf-8", STALE_COOKIE_PAGE)),
        })

    def _slow(self, handler):
        """The second page, the first time for each device only after SLOW_S (or when the client goes)."""
        with self._lock:
            first = handler.client_address[0] not in self._slowed
            self._slowed.add(handler.client_address[0])
        if first:
            time.sleep(SLOW_S)
        handler._answer(200, "text/html; charset=utf-8", SECOND_PAGE)

    def land(self, device_ip, *paths):
        """The device's next visits of the start page are sent to these paths, one visit each."""
        with self._lock:
            self._landings.setdefault(device_ip, []).extend(paths)

    def _take(self, ip):
        with self._lock:
            queue = self._landings.get(ip)
            return queue.pop(0) if queue else None
