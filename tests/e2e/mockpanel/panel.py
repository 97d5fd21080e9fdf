#!/usr/bin/env python3
"""Mock panel: real WireGuard nodes and a panel web server, for tests, benchmarks and the demo. Needs root.

Layout of one run
-----------------
One network namespace "lqp-<pid>-<seq>" holds N TUN devices, one per node. Node i (0-based) is a wireguard-go
process with its own key and UDP port; its UDP socket stays on the host, so its endpoint is "127.0.0.1:<port>",
and its inner address is 10.89.0.<i+1>. Answers leave through the device they came in by (a routing table per
node source address). One threaded HTTP server listens on 0.0.0.0:80 inside the namespace and answers on every
node address; the caller's inner source address says who calls:

- invitation k has the inner address 10.91.0.k (k <= 254; further ones use 10.91.2.x, 10.91.4.x, ...),
- device k, made when invitation registers, has 10.91.1.k (then 10.91.3.x, ...).

Every key that may reach the panel (pending or done invitations, enrolled devices not forgotten) is a peer
(allowed-ip its /32) of every running node.

Panel routes (inside the tunnel, http://10.89.0.X/ with any Host)
---------------------------------------------------------------
GET  /                  start page for an enrolled device (h1#heading "Panel start page", span#name the device
                        name, a#external target=_blank to https://example.invalid/, button#popup calling
                        window.open); with a "setup" query (or from an invitation's address) the enrolment page,
                        whose script reads "#enrol?key=...&name=..." from location.hash and POSTs /e/register,
                        then shows p#status "registered <device ip>" or "error: ..."; 401 page for others
GET  /e/invite          200 {"state":"pending"|"done","device_ip":""|"10.91.1.k"} for the calling invitation;
                        404 {"error":...} for any other caller (expired invitations included)
POST /e/register        body JSON (or form) {"key": device public key, "name": text} from an invitation's
                        address: 200 {"device_ip","name"}; 400 bad key, 403 not an invitation, 409 used, 410 expired
GET  /c/me              200 {"id","name","device_ip"} for an enrolled device from its device address, else 401
POST /c/devices/forget  needs X-Requested-With "lumaq-control" (else 403); marks the calling device forgotten,
                        answers 200 {"forgotten":true} and removes its peer from every node half a second later
ANY  /t/echo            200 {"method","path","query","headers":[[name,value],...] in order,"cookies":[raw Cookie
                        header values],"body","body_length","client","node"}
GET  /t/sse             text/event-stream, chunked: 3 events "id: i / event: tick / data: i", 300 ms apart
GET  /t/ws              WebSocket echo (RFC 6455): text, binary, continuation frames echoed; ping -> pong; close
GET  /t/large?n=BYTES   n bytes (default 1 MiB, at most 1 GiB), byte i = i mod 251 (inner_http.large_body(n))
GET  /t/reset?n=BYTES   200 with no length (close-delimited), n bytes as /t/large (default 1000), then the
                        connection is reset, not closed
ANY  /t/slow?ms=N       answers "slow N" after N ms (at most 600000)
ANY  /t/status?code=N   answers status N (200..599) with "status N"

Python API (import panel; the directory tests/e2e/mockpanel on sys.path)
------------------------------------------------------------------------
    with panel.MockPanel(nodes=2) as p:         # start() on enter, close() on exit; raises HarnessError
        p.namespace                             # "lqp-<pid>-<seq>"
        p.nodes                                 # [{"index","endpoint","public_key","ip","running"}, ...]
        inv = p.make_invitation()               # Invitation: .id .ip .link .private_key .public_key .state
        p.expire_invitation(inv.id)             # /e/invite then 404, its peer removed from every node
        dev = p.register(inv.id, pub, name)     # what the enrolment page does; Device: .id .ip .name ...
        p.complete_invitation(inv.id)           # with hold_done: turn "pending" into "done" now
        p.set_toggles(never_accept_me=True)     # /c/me answers 401 for everyone while set
        p.set_toggles(hold_done=True)           # registering assigns device_ip but state stays "pending"
        p.block_node(0); p.unblock_node(0)      # drop node 0's UDP both ways on the host loopback (nftables, a
                                                #   table of this run's own) / let it through again
        p.stop_node(0); p.start_node(0)         # kill node 0's wireguard-go / bring it back, same key and port;
                                                #   a peer that had a session with the old process gets answers
                                                #   again after its next handshake (a WireGuard peer starts one
                                                #   about 15 s after sending without hearing back)
        p.devices(); p.invitations()            # lists of dicts (no secrets)
        p.requests(path=None)                   # requests seen, oldest first: {"seq","time","node","client",
                                                #   "port","method","target","path","query","headers":[[k,v],...]}
        p.last_request(path="/t/echo")          # newest such request or None
        p.clear_requests()
        p.serve_control(port=0)                 # starts the control server, returns "127.0.0.1:<port>"
    Refusal (state.Refusal) carries .status and .message for refused operations (unknown id, used invitation).

    peer.KernelPeer(private_key, ip, nodes): a WireGuard client with kernel TCP in a namespace of its own
    (see peer.py): .start(), .request(node_ip, method, path, headers, body) -> (status, headers, body),
    .connect(node_ip), .set_identity(private_key, ip), .close(); peer.KernelPeer.from_link(link).

Control HTTP (127.0.0.1, JSON answers, errors {"error": text} with 400/404/409/410/500)
-------------------------------------------------------------------------------------
GET  /state                       {"namespace","nodes","invitations","devices","toggles"}
POST /invitations                 {"id","ip","public_key","link"}
POST /invitations/<id>/expire     the invitation (public fields)
POST /invitations/<id>/register   body {"key","name"}: the device
POST /invitations/<id>/done       the invitation
POST /toggles                     body {"never_accept_me": bool, "hold_done": bool} (either): all toggles
POST /nodes/<i>/stop              the node, "running": false
POST /nodes/<i>/start             the node, "running": true
POST /nodes/<i>/block             the node; its UDP is dropped both ways (test control, nftables)
POST /nodes/<i>/unblock           the node; its UDP passes again
GET  /devices                     [device, ...] with "id","ip","public_key","name","invitation","forgotten"
GET  /requests[?path=P]           [request, ...] as in requests()
GET  /requests/last[?path=P]      the newest request (404 when none)
POST /requests/clear              {}
POST /shutdown                    {} then the harness cleans up and `up` ends

Command line
------------
    panel.py up --nodes 2 [--control-port P] [--lifetime S]
        prints one JSON line {"control":"127.0.0.1:P","namespace":...,"nodes":[{"index","endpoint",
        "public_key","ip","running"}]} and runs until SIGINT/SIGTERM/SIGHUP, POST /shutdown, the end of its
        parent process, or S seconds (default 3600); every process and the namespace are removed on the way out.
    panel.py cleanup [--all]
        removes namespaces, wireguard-go processes, sockets and UDP blocks left by runs whose process has ended
        (--all: by every run), and prints what it removed as JSON.
Exit status 0, 1 on a failure (the reason on standard error), 2 on a bad command line.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time

import control_http
import inner_http
import netns
import udp_block
import wgdevice
from netns import HarnessError
from state import PanelState, Refusal

NODE_NET = "10.89.0."
CLIENT_NET = "10.91.0.0/16"
TABLE_BASE = 100
LISTEN_POLLS = 100
LISTEN_POLL_S = 0.05
DEFAULT_LIFETIME_S = 3600
WAIT_STEP_S = 0.5

__all__ = ["MockPanel", "HarnessError", "Refusal"]


class _Node:
    def __init__(self, index, ns, workdir):
        self.index = index
        self.ip = NODE_NET + str(index + 1)
        self.table = TABLE_BASE + index + 1
        private_key = wgdevice.genkey()
        self.public_key = wgdevice.pubkey(private_key)
        self.device = wgdevice.WgDevice(ns, netns.next_interface("p"), private_key, 0,
                                        os.path.join(workdir, f"node{index}.log"))

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.device.port}"

    def describe(self):
        return {"index": self.index, "endpoint": self.endpoint, "public_key": self.public_key, "ip": self.ip,
                "running": self.device.running}


class _NodePeers:
    """Applies the panel's allowed keys to every running node (the sink of PanelState)."""

    def __init__(self, panel):
        self._panel = panel

    def add(self, public_key, ip):
        for node in self._panel._running_nodes():
            node.device.set_peer(public_key, [f"{ip}/32"])

    def remove(self, public_key):
        for node in self._panel._running_nodes():
            try:
                node.device.remove_peer(public_key)
            except HarnessError as e:  # a node that is going down loses the peer anyway
                print(f"mockpanel: {e}", file=sys.stderr)


class MockPanel(netns.Sandbox):
    def __init__(self, nodes=2):
        if nodes < 1:
            raise HarnessError("the mock panel needs at least one node")
        super().__init__("p", "mockpanel-")
        self._count = nodes
        self._lock = threading.RLock()  # one lock for the panel's state and its nodes, so they never disagree
        self._nodes = []
        self._server = None
        self._server_thread = None
        self._control = None
        self._state = None
        self._udp_block = udp_block.UdpBlock()

    # Life cycle.

    def _start(self):
        self._nodes = [_Node(i, self.namespace, self._workdir) for i in range(self._count)]
        for node in self._nodes:
            netns.run(["ip", "rule", "add", "from", f"{node.ip}/32", "lookup", str(node.table),
                       "pref", str(node.table)], ns=self.namespace)
            self._start_device(node)
        node_list = [{"endpoint": n.endpoint, "public_key": n.public_key, "ip": n.ip} for n in self._nodes]
        self._state = PanelState(node_list, _NodePeers(self), wgdevice.genkey, wgdevice.pubkey, self._lock)
        self._server = netns.call_in(self.namespace, lambda: inner_http.PanelServer(self._state), timeout=10)
        self._server_thread = threading.Thread(target=self._server.serve_forever, name="mockpanel-http",
                                               daemon=True)
        self._server_thread.start()

    def close(self):
        """Stops every server and process and removes the namespace; safe to call more than once."""
        if self._control is not None:
            self._control.shutdown()
            self._control.server_close()
            self._control = None
        if self._server is not None:
            self._server.close_all()
            self._server = None
        for node in self._nodes:
            node.device.stop()
        self._udp_block.close()
        super().close()

    def serve_control(self, port=0, on_shutdown=None):
        """Starts the control server on 127.0.0.1:port (0: any free port) and returns its "host:port"."""
        self._control = control_http.ControlServer(self, port, on_shutdown or (lambda: None))
        self._control.thread.start()
        return self._control.address

    # Nodes.

    @property
    def nodes(self):
        with self._lock:
            return [n.describe() for n in self._nodes]

    def stop_node(self, index):
        with self._lock:
            self._node(index).device.stop()

    def start_node(self, index):
        """Brings a stopped node back with its key and UDP port, and every peer the panel allows now."""
        with self._lock:
            node = self._node(index)
            if node.device.running:
                return
            self._start_device(node)
            for key, ip in self._state.allowed_peers().items():
                node.device.set_peer(key, [f"{ip}/32"])

    def block_node(self, index):
        """Drops the node's datagrams both ways until unblock_node; the node itself keeps running."""
        with self._lock:
            self._udp_block.block(self._node(index).device.port)

    def unblock_node(self, index):
        with self._lock:
            self._udp_block.unblock(self._node(index).device.port)

    # Panel operations (see the module docstring).

    def make_invitation(self):
        return self._state.make_invitation()

    def expire_invitation(self, number):
        return self._state.expire(number)

    def register(self, number, key, name=""):
        return self._state.register(number, key, name)

    def complete_invitation(self, number):
        return self._state.complete(number)

    def set_toggles(self, never_accept_me=None, hold_done=None):
        return self._state.set_toggles(never_accept_me, hold_done)

    def invitations(self):
        return self._state.invitations()

    def devices(self):
        return self._state.devices()

    def requests(self, path=None):
        return self._state.requests(path)

    def last_request(self, path=None):
        seen = self._state.requests(path)
        return seen[-1] if seen else None

    def clear_requests(self):
        self._state.clear_requests()

    def describe(self):
        return {"namespace": self.namespace, "nodes": self.nodes, "invitations": self.invitations(),
                "devices": self.devices(), "toggles": self._state.toggles()}

    # Inside.

    def _node(self, index):
        if not 0 <= index < len(self._nodes):
            raise Refusal(404, f"no node {index}")
        return self._nodes[index]

    def _running_nodes(self):
        return [n for n in self._nodes if n.device.running]

    def _start_device(self, node):
        node.device.start(node.ip)
        netns.run(["ip", "route", "replace", CLIENT_NET, "dev", node.device.name, "table", str(node.table)],
                  ns=self.namespace)
        _wait_udp_bound(node.device.port)


def _wait_udp_bound(port):
    """wireguard-go opens its UDP socket only once it has seen its device come up; wait for that (bounded)."""
    wanted = "%04X" % port
    for _ in range(LISTEN_POLLS):
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            try:
                with open(table) as f:
                    rows = [line.split() for line in f.readlines()[1:]]
            except OSError:
                continue
            if any(len(r) > 1 and r[1].rsplit(":", 1)[-1] == wanted for r in rows):
                return
        time.sleep(LISTEN_POLL_S)
    raise HarnessError(f"wireguard-go did not open UDP port {port} within {LISTEN_POLLS * LISTEN_POLL_S:.0f} s")


# Command line.

def _up(args):
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    parent = os.getppid()
    with MockPanel(args.nodes) as p:
        control = p.serve_control(args.control_port, on_shutdown=stop.set)
        print(json.dumps({"control": control, "namespace": p.namespace, "nodes": p.nodes},
                         separators=(",", ":")), flush=True)
        deadline = time.monotonic() + args.lifetime
        while not stop.wait(WAIT_STEP_S):
            if os.getppid() != parent:
                print("mockpanel: the parent process ended; shutting down", file=sys.stderr)
                break
            if time.monotonic() >= deadline:
                print(f"mockpanel: lifetime of {args.lifetime} s is over; shutting down", file=sys.stderr)
                break
    return 0


def cleanup(everything=False):
    """Removes namespaces, wireguard-go processes, sockets and UDP blocks of runs that ended (all runs with
    everything)."""
    def stale(pid):
        return everything or (int(pid) != os.getpid() and not netns.pid_alive(int(pid)))

    killed = []
    for pid, interface in netns.wireguard_processes():
        m = netns.INTERFACE_RE.match(interface)
        if m and stale(m.group(1)):
            try:
                os.kill(pid, signal.SIGTERM)
                killed.append(pid)
            except ProcessLookupError:
                pass
    removed = [ns for ns in netns.list_ours() if stale(netns.NAMESPACE_RE.match(ns).group(1))]
    for ns in removed:
        netns.delete(ns)
    sockets = []
    try:
        for name in os.listdir(wgdevice.UAPI_DIR):
            m = netns.INTERFACE_RE.match(name.removesuffix(".sock"))
            if m and stale(m.group(1)):
                os.unlink(os.path.join(wgdevice.UAPI_DIR, name))
                sockets.append(name)
    except FileNotFoundError:
        pass
    blocks = [name for name, pid in udp_block.tables() if stale(pid)]
    for name in blocks:
        udp_block.delete_table(name)
    return {"namespaces": removed, "processes": killed, "sockets": sockets, "udp_blocks": blocks}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="panel.py", description="Mock panel with real WireGuard nodes.")
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="start the panel and run until stopped")
    up.add_argument("--nodes", type=int, default=2)
    up.add_argument("--control-port", type=int, default=0)
    up.add_argument("--lifetime", type=float, default=DEFAULT_LIFETIME_S)
    clean = sub.add_parser("cleanup", help="remove what ended runs left behind")
    clean.add_argument("--all", action="store_true")
    args = parser.parse_args(argv)
    try:
        if args.command == "up":
            if not 1 <= args.nodes <= 200:
                parser.error("--nodes: 1 to 200")
            return _up(args)
        netns.check_privileges()
        print(json.dumps(cleanup(args.all), separators=(",", ":")))
        return 0
    except (HarnessError, Refusal, OSError) as e:
        print(f"mockpanel: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
