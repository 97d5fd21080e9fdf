"""A WireGuard client with the kernel's TCP, in a namespace of its own: a reference peer for the mock panel.

It does what a computer with a kernel tunnel would do with an invitation: one wireguard-go device whose TUN
sits in namespace "lqc-<pid>-<seq>", one peer per node (allowed-ip the node's /32, endpoint on loopback), and
TCP from inside that namespace. Used by the harness's own test and as the comparison peer of benchmarks.
"""

import base64
import http.client
import json
import os
import socket

import netns
import wgdevice

LINK_PREFIX = "lumaq-control://invite/"
CONNECT_TIMEOUT_S = 10


def parse_link(link):
    """The payload of an invitation link as a dict ({"v","k","i","n":[{"e","k","i"}]})."""
    if not link.startswith(LINK_PREFIX):
        raise ValueError("not an invitation link")
    payload = link[len(LINK_PREFIX):]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


class KernelPeer(netns.Sandbox):
    def __init__(self, private_key, ip, nodes):
        """nodes: [{"endpoint","public_key","ip"}] (MockPanel.nodes has that form)."""
        super().__init__("c", "mockpeer-")
        self.ip = ip
        self.nodes = [{"endpoint": n["endpoint"], "public_key": n["public_key"], "ip": n["ip"]} for n in nodes]
        self._private_key = private_key
        self._device = None

    @classmethod
    def from_link(cls, link):
        data = parse_link(link)
        return cls(data["k"], data["i"], [{"endpoint": n["e"], "public_key": n["k"], "ip": n["i"]} for n in data["n"]])

    def _start(self):
        self._device = wgdevice.WgDevice(self.namespace, netns.next_interface("c"), self._private_key, 0,
                                         os.path.join(self._workdir, "peer.log"))
        self._device.start(self.ip)
        for n in self.nodes:
            self._device.set_peer(n["public_key"], [f"{n['ip']}/32"], endpoint=n["endpoint"])
        self._routes()

    def close(self):
        if self._device is not None:
            self._device.stop()
            self._device = None
        super().close()

    def set_identity(self, private_key, ip):
        """Switches to another key and inner address, as a device does once it is enrolled."""
        self._device.set_private_key(private_key)
        old, self.ip = self.ip, ip
        netns.run(["ip", "addr", "add", f"{ip}/32", "dev", self._device.name], ns=self.namespace)
        netns.run(["ip", "addr", "del", f"{old}/32", "dev", self._device.name], ns=self.namespace)
        self._routes()

    def connect(self, node_ip, port=80, timeout=CONNECT_TIMEOUT_S):
        """A TCP socket from inside the peer's namespace to node_ip:port."""
        return netns.call_in(self.namespace, lambda: socket.create_connection((node_ip, port), timeout),
                             timeout=timeout + 5)

    def request(self, node_ip, method, path, headers=None, body=None, timeout=CONNECT_TIMEOUT_S):
        """One HTTP exchange with Host "node"; returns (status, [[name, value]...], body bytes)."""
        conn = http.client.HTTPConnection("node", 80, timeout=timeout)
        conn.sock = self.connect(node_ip, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, [[k, v] for k, v in resp.getheaders()], resp.read()
        finally:
            conn.close()

    def _routes(self):
        for n in self.nodes:
            netns.run(["ip", "route", "replace", f"{n['ip']}/32", "dev", self._device.name, "src", self.ip],
                      ns=self.namespace)
