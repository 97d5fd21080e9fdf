#!/usr/bin/env python3
"""Starts mock panels for test programs that cannot start host processes themselves (Windows test exes
under Wine): a small HTTP service on 127.0.0.1 that runs `panel.py up` on request.

    launcher.py start STATE-FILE     starts the service in the background, writes "127.0.0.1:<port>" to
                                     STATE-FILE once it answers, and returns; where no panel can run
                                     (not root, no TUN, no wireguard-go) it writes "unavailable: <why>"
    launcher.py stop STATE-FILE      stops it and every panel it started

    POST /panels {"nodes": N}        starts a panel; answers with the JSON line `panel.py up` printed
                                     (its "control" address is then used directly, and POST /shutdown
                                     there ends it, as when the test started it itself)
    POST /stop                       ends every panel still running and the service

Each panel has the same bounded lifetime as one a test starts; the service ends itself after its own.
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PANEL_LIFETIME_S = 900
SERVICE_LIFETIME_S = 3600
START_LIMIT_S = 60
STOP_LIMIT_S = 20
MAX_NODES = 8


class Launcher:
    def __init__(self):
        self.lock = threading.Lock()
        self.panels = []
        self.stopped = threading.Event()

    def start_panel(self, nodes):
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "panel.py"), "up", "--nodes", str(nodes),
             "--lifetime", str(PANEL_LIFETIME_S)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        with self.lock:
            self.panels.append(proc)
        line = []
        reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_LIMIT_S)
        if not line or not line[0].strip():
            proc.kill()
            raise RuntimeError("the mock panel did not start (see the launcher's standard error)")
        # The rest of its output is not read: panel.py prints nothing more on standard output.
        return line[0].strip()

    def stop_all(self):
        with self.lock:
            panels, self.panels = self.panels, []
        for proc in panels:
            if proc.poll() is None:
                proc.terminate()
        deadline = time.monotonic() + STOP_LIMIT_S
        for proc in panels:
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.stopped.set()


def handler_for(launcher):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def answer(self, status, body):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path == "/stop":
                self.answer(200, "{}")
                threading.Thread(target=launcher.stop_all, daemon=True).start()
                return
            if self.path != "/panels":
                self.answer(404, json.dumps({"error": "no such path"}))
                return
            try:
                nodes = int(json.loads(body or b"{}").get("nodes", 2))
            except (ValueError, AttributeError):
                self.answer(400, json.dumps({"error": "body must be {\"nodes\": N}"}))
                return
            if not 1 <= nodes <= MAX_NODES:
                self.answer(400, json.dumps({"error": f"nodes must be 1 to {MAX_NODES}"}))
                return
            try:
                self.answer(200, launcher.start_panel(nodes))
            except RuntimeError as e:
                self.answer(500, json.dumps({"error": str(e)}))

    return Handler


def serve(state_file):
    launcher = Launcher()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(launcher))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(state_file + ".tmp", "w") as f:
        f.write(f"127.0.0.1:{server.server_address[1]}\n")
    os.replace(state_file + ".tmp", state_file)
    if not launcher.stopped.wait(SERVICE_LIFETIME_S):
        print("launcher: lifetime over; stopping its panels", file=sys.stderr)
        launcher.stop_all()
    server.shutdown()
    try:
        os.unlink(state_file)
    except FileNotFoundError:
        pass


def unavailable():
    """Why no panel can run here (the same checks as the Linux tests make); empty when one can."""
    if os.geteuid() != 0:
        return "the mock panel needs root (network namespaces, TUN devices)"
    if not os.path.exists("/dev/net/tun"):
        return "the mock panel needs /dev/net/tun"
    if not os.access("/usr/bin/wireguard-go", os.X_OK):
        return "the mock panel needs wireguard-go"
    return ""


def start(state_file):
    try:
        os.unlink(state_file)
    except FileNotFoundError:
        pass
    why = unavailable()
    if why:
        with open(state_file, "w") as f:
            f.write(f"unavailable: {why}\n")
        print(f"launcher: {why}")
        return 0
    # Detached from ctest's pipes, so that ctest does not wait for it; its errors go to a log beside
    # the state file.
    log = open(state_file + ".log", "w")
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", state_file],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline:
        if os.path.exists(state_file):
            print(f"launcher: serving on {open(state_file).read().strip()}")
            return 0
        time.sleep(0.1)
    print("launcher: did not start; see " + state_file + ".log", file=sys.stderr)
    return 1


def stop(state_file):
    try:
        address = open(state_file).read().strip()
    except FileNotFoundError:
        print("launcher: not running")
        return 0
    if address.startswith("unavailable:"):
        os.unlink(state_file)
        return 0
    urllib.request.urlopen(urllib.request.Request(f"http://{address}/stop", data=b"{}", method="POST"),
                           timeout=STOP_LIMIT_S).read()
    deadline = time.monotonic() + 2 * STOP_LIMIT_S
    while os.path.exists(state_file) and time.monotonic() < deadline:
        time.sleep(0.1)
    print("launcher: stopped")
    return 0


def main():
    parser = argparse.ArgumentParser(prog="launcher.py")
    parser.add_argument("command", choices=["start", "stop", "serve"])
    parser.add_argument("state_file")
    args = parser.parse_args()
    if args.command == "serve":
        serve(args.state_file)
        return 0
    return start(args.state_file) if args.command == "start" else stop(args.state_file)


if __name__ == "__main__":
    sys.exit(main())
