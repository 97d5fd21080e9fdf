"""Network namespaces of the harness: naming, making, removing, and running code inside one.

Namespaces and interfaces carry the harness's process id in their names (namespaces "lqp-<pid>-<seq>" for the
panel side and "lqc-<pid>-<seq>" for kernel peers, interfaces "lqp<pid>n<seq>" and "lqc<pid>n<seq>"), so that
`cleanup` can tell leftovers of dead runs from the namespaces of runs still going.
"""

import ctypes
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import threading

NETNS_DIR = "/run/netns"
CLONE_NEWNET = 0x40000000
COMMAND_TIMEOUT_S = 20

NAMESPACE_RE = re.compile(r"^lq[pc]-(\d+)-\d+$")
INTERFACE_RE = re.compile(r"^lq[pc](\d+)n\d+$")

_seq = itertools.count(1)
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class HarnessError(Exception):
    """A step of the harness failed; the text says which and why."""


def check_privileges():
    """Raises HarnessError with a plain reason when this process cannot build namespaces and TUN devices."""
    if os.geteuid() != 0:
        raise HarnessError("the mock panel needs root (network namespaces and TUN devices); run it as root")
    if not os.path.exists("/dev/net/tun"):
        raise HarnessError("the mock panel needs /dev/net/tun, which this machine does not have")
    for tool in ("wireguard-go", "wg", "ip"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]):
            raise HarnessError(f"{tool} is missing: apt-get install -y wireguard-go wireguard-tools iproute2")


def run(args, ns=None, stdin=None, timeout=COMMAND_TIMEOUT_S, check=True):
    """Runs a command (inside namespace ns when given) and returns its standard output as text."""
    full = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    try:
        done = subprocess.run(full, input=stdin, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise HarnessError(f"{args[0]} {args[1] if len(args) > 1 else ''}: no answer within {timeout} s") from e
    except OSError as e:
        raise HarnessError(f"{args[0]}: {e}") from e
    if check and done.returncode != 0:
        # Commands here never get a secret on the command line; secrets go through stdin only.
        raise HarnessError(f"{' '.join(full)}: {done.stderr.strip() or 'exit status %d' % done.returncode}")
    return done.stdout


def next_namespace(kind):
    """A fresh namespace name for kind "p" (panel) or "c" (kernel peer)."""
    return f"lq{kind}-{os.getpid()}-{next(_seq)}"


def next_interface(kind):
    """A fresh interface name (at most 15 characters) for kind "p" or "c"."""
    return f"lq{kind}{os.getpid()}n{next(_seq)}"


def create(name):
    run(["ip", "netns", "add", name])
    try:
        run(["ip", "link", "set", "lo", "up"], ns=name)
        for key, value in (("net.ipv4.conf.all.rp_filter", "0"), ("net.ipv4.conf.default.rp_filter", "0"),
                           ("net.ipv6.conf.all.disable_ipv6", "1"), ("net.ipv6.conf.default.disable_ipv6", "1")):
            run(["sysctl", "-q", "-w", f"{key}={value}"], ns=name, check=False)
    except HarnessError:
        delete(name)
        raise


def delete(name):
    run(["ip", "netns", "del", name], check=False)


def exists(name):
    return os.path.exists(os.path.join(NETNS_DIR, name))


def list_ours():
    try:
        return sorted(n for n in os.listdir(NETNS_DIR) if NAMESPACE_RE.match(n))
    except FileNotFoundError:
        return []


def call_in(ns, fn, timeout=None):
    """Runs fn() on a thread that has entered namespace ns and returns its result (or raises its exception).

    The network namespace is a property of the thread, and a socket belongs to the namespace it was made in for
    its whole life, so a listening socket made here keeps serving that namespace from any other thread.
    """
    outcome = {}

    def body():
        try:
            fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            outcome["error"] = HarnessError(f"namespace {ns}: {e}")
            return
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                outcome["error"] = HarnessError(f"entering namespace {ns}: {os.strerror(err)}")
                return
        finally:
            os.close(fd)
        try:
            outcome["value"] = fn()
        except BaseException as e:  # handed to the caller's thread as is
            outcome["error"] = e

    t = threading.Thread(target=body, name=f"netns-{ns}", daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        raise HarnessError(f"work inside namespace {ns} did not end within {timeout} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def wireguard_processes():
    """(pid, interface name) of every wireguard-go process running on this machine."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and os.path.basename(argv[0]) == b"wireguard-go":
            found.append((int(entry), argv[1].decode(errors="replace")))
    return found


def pid_alive(pid):
    return os.path.exists(f"/proc/{pid}")


class Sandbox:
    """A namespace of one kind ("p" or "c") and a scratch folder, for the life of a harness object that is used
    as a context manager. start() makes both and then calls _start(); if anything fails, close() undoes what was
    made. A subclass's close() stops its own parts first, then calls Sandbox.close()."""

    def __init__(self, kind, workdir_prefix):
        self.namespace = None
        self._workdir = None
        self._kind = kind
        self._workdir_prefix = workdir_prefix

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def start(self):
        check_privileges()
        try:
            self._workdir = tempfile.mkdtemp(prefix=self._workdir_prefix)
            self.namespace = next_namespace(self._kind)
            create(self.namespace)
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _start(self):
        raise NotImplementedError

    def close(self):
        if self.namespace is not None:
            delete(self.namespace)
        if self._workdir is not None:
            shutil.rmtree(self._workdir, ignore_errors=True)
            self._workdir = None
