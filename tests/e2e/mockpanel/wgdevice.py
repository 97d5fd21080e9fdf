"""One wireguard-go process whose TUN device is moved into a network namespace.

The UDP socket of wireguard-go is made in the host's namespace when the device is configured and stays there,
so its endpoint is 127.0.0.1:<port>; the inner side (addresses, routes, the TCP peers of the tunnel) lives only
inside the namespace. Keys reach `wg` through its standard input, never its command line.
"""

import os
import signal
import socket
import subprocess
import time

import netns
from netns import HarnessError

UAPI_DIR = "/var/run/wireguard"
READY_POLLS = 100
READY_POLL_S = 0.05
STOP_WAIT_S = 3.0
PORT_ATTEMPTS = 5


def genkey():
    return netns.run(["wg", "genkey"]).strip()


def pubkey(private_key):
    return netns.run(["wg", "pubkey"], stdin=private_key + "\n").strip()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WgDevice:
    """wireguard-go device `name` with its TUN in namespace `ns`, listening on UDP `port` (0: pick one)."""

    def __init__(self, ns, name, private_key, port, log_path):
        self.ns = ns
        self.name = name
        self.private_key = private_key
        self.port = port
        self.log_path = log_path
        self.proc = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, address):
        """Starts the process, moves its TUN into the namespace, gives it `address`/32 and brings it up."""
        if self.running:
            return
        self._remove_stale_socket()
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error",
                   WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(["wireguard-go", self.name], env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, start_new_session=True)
        try:
            self._wait_ready()
            netns.run(["ip", "link", "set", "dev", self.name, "netns", self.ns])
            netns.run(["ip", "addr", "add", f"{address}/32", "dev", self.name], ns=self.ns)
            netns.run(["ip", "link", "set", "dev", self.name, "up"], ns=self.ns)
            self._configure_identity()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Ends the process; its TUN device goes with it. Returns once both are gone (bounded)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_WAIT_S)
        self.proc = None
        self._remove_stale_socket()
        for _ in range(READY_POLLS):
            if not self._link_exists(self.ns):
                return
            time.sleep(READY_POLL_S)

    def wg_set(self, args, stdin=None):
        netns.run(["wg", "set", self.name] + list(args), ns=self.ns, stdin=stdin)

    def set_private_key(self, private_key):
        self.private_key = private_key
        self.wg_set(["private-key", "/dev/stdin"], stdin=private_key + "\n")

    def set_peer(self, public_key, allowed_ips, endpoint=None, keepalive=None):
        args = ["peer", public_key, "allowed-ips", ",".join(allowed_ips)]
        if endpoint:
            args += ["endpoint", endpoint]
        if keepalive:
            args += ["persistent-keepalive", str(keepalive)]
        self.wg_set(args)

    def remove_peer(self, public_key):
        self.wg_set(["peer", public_key, "remove"])

    def peers(self):
        """Public key -> allowed-ips text, as the device has them now."""
        out = netns.run(["wg", "show", self.name, "allowed-ips"], ns=self.ns)
        table = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 2:
                table[parts[0]] = parts[1]
        return table

    def log_tail(self, limit=2000):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def _configure_identity(self):
        # A port picked by the harness can be taken by the time wireguard-go binds it; a restart keeps its port.
        attempts = PORT_ATTEMPTS if self.port == 0 else 1
        last = None
        for _ in range(attempts):
            port = self.port or free_udp_port()
            try:
                self.wg_set(["listen-port", str(port), "private-key", "/dev/stdin"], stdin=self.private_key + "\n")
                self.port = port
                return
            except HarnessError as e:
                last = e
        raise last

    def _wait_ready(self):
        sock = os.path.join(UAPI_DIR, self.name + ".sock")
        for _ in range(READY_POLLS):
            if self.proc.poll() is not None:
                raise HarnessError(f"wireguard-go {self.name} ended at start: {self.log_tail() or 'no output'}")
            if os.path.exists(sock) and self._link_exists(None):
                return
            time.sleep(READY_POLL_S)
        raise HarnessError(f"wireguard-go {self.name} did not come up within {READY_POLLS * READY_POLL_S:.0f} s")

    def _link_exists(self, ns):
        if ns is not None and not netns.exists(ns):
            return False
        return bool(netns.run(["ip", "-o", "link", "show", "dev", self.name], ns=ns, check=False).strip())

    def _remove_stale_socket(self):
        try:
            os.unlink(os.path.join(UAPI_DIR, self.name + ".sock"))
        except OSError:
            pass
