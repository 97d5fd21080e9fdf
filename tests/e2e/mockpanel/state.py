"""What the mock panel knows: invitations, enrolled devices, test switches and the requests it has seen.

Callers are told apart by the inner address they call from, as the real panel does: an invitation's address
while a computer enrols, the device's own address afterwards. Every change of who may reach the panel goes to
the `peers` sink (add(public_key, address) / remove(public_key)), which applies it to every running node.
"""

import base64
import binascii
import collections
import json
import threading
import time

LINK_PREFIX = "lumaq-control://invite/"
HOSTS_PER_BLOCK = 254
BLOCKS = 128  # invitations take the even third octets of 10.91.0.0/16, devices the odd ones
REQUEST_LOG_SIZE = 500
NAME_MAX = 200


class Refusal(Exception):
    """A request the panel turns down: HTTP status and a short message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def json_object(text):
    """The JSON object of a request body, or a 400 refusal."""
    try:
        obj = json.loads(text)
    except ValueError:
        raise Refusal(400, "body: not JSON")
    if not isinstance(obj, dict):
        raise Refusal(400, "body: not a JSON object")
    return obj


def inner_address(number, odd):
    block, host = divmod(number - 1, HOSTS_PER_BLOCK)
    if block >= BLOCKS:
        raise Refusal(507, "the mock panel has no inner address left")
    return f"10.91.{2 * block + (1 if odd else 0)}.{host + 1}"


def valid_key(text):
    if not isinstance(text, str) or len(text) != 44:
        return False
    try:
        return len(base64.b64decode(text, validate=True)) == 32
    except (binascii.Error, ValueError):
        return False


def invitation_link(private_key, ip, nodes):
    payload = {"v": 1, "k": private_key, "i": ip,
               "n": [{"e": n["endpoint"], "k": n["public_key"], "i": n["ip"]} for n in nodes]}
    return LINK_PREFIX + base64.urlsafe_b64encode(compact(payload).encode()).rstrip(b"=").decode()


class Invitation:
    def __init__(self, number, private_key, public_key, ip, link):
        self.id = number
        self.private_key = private_key
        self.public_key = public_key
        self.ip = ip
        self.link = link
        self.state = "pending"  # "pending", "done" or "expired"
        self.device_ip = ""

    def public(self):
        """Everything but the secrets (key and link)."""
        return {"id": self.id, "ip": self.ip, "public_key": self.public_key, "state": self.state,
                "device_ip": self.device_ip}


class Device:
    def __init__(self, number, public_key, ip, name, invitation_id):
        self.id = number
        self.public_key = public_key
        self.ip = ip
        self.name = name
        self.invitation_id = invitation_id
        self.forgotten = False

    def public(self):
        return {"id": self.id, "ip": self.ip, "public_key": self.public_key, "name": self.name,
                "invitation": self.invitation_id, "forgotten": self.forgotten}


class PanelState:
    def __init__(self, nodes, peers, genkey, pubkey, lock=None):
        self._nodes = nodes  # list of {"endpoint", "public_key", "ip"}
        self._peers = peers
        self._genkey = genkey
        self._pubkey = pubkey
        self._lock = lock or threading.RLock()
        self._invitations = {}
        self._devices = {}
        self._requests = collections.deque(maxlen=REQUEST_LOG_SIZE)
        self._request_seq = 0
        self.never_accept_me = False
        self.hold_done = False

    # Invitations, as the control side makes and ends them.

    def make_invitation(self):
        with self._lock:
            number = len(self._invitations) + 1
            ip = inner_address(number, odd=False)
            private_key = self._genkey()
            inv = Invitation(number, private_key, self._pubkey(private_key), ip,
                             invitation_link(private_key, ip, self._nodes))
            self._invitations[number] = inv
            self._peers.add(inv.public_key, inv.ip)
            return inv

    def expire(self, number):
        with self._lock:
            inv = self._invitation(number)
            if inv.state != "expired":
                inv.state = "expired"
                self._peers.remove(inv.public_key)
            return inv

    def complete(self, number):
        """Marks a registered invitation done (for runs that hold "done" back after registering)."""
        with self._lock:
            inv = self._invitation(number)
            if not inv.device_ip:
                raise Refusal(409, "the invitation has no device yet")
            if inv.state == "pending":
                inv.state = "done"
            return inv

    def register(self, number, key, name):
        """What the enrolment page does: gives the device an address and lets its key reach every node."""
        with self._lock:
            inv = self._invitation(number)
            if inv.state == "expired":
                raise Refusal(410, "the invitation has expired")
            if inv.device_ip:
                raise Refusal(409, "the invitation is already used")
            if not valid_key(key):
                raise Refusal(400, "key: not a WireGuard public key")
            if not isinstance(name, str) or len(name) > NAME_MAX:
                raise Refusal(400, "name: a text of at most %d characters" % NAME_MAX)
            if any(d.public_key == key for d in self._devices.values()):
                raise Refusal(409, "a device with this key is already enrolled")
            number_dev = len(self._devices) + 1
            dev = Device(number_dev, key, inner_address(number_dev, odd=True), name, inv.id)
            self._devices[number_dev] = dev
            self._peers.add(dev.public_key, dev.ip)
            inv.device_ip = dev.ip
            if not self.hold_done:
                inv.state = "done"
            return dev

    # The panel's answers to callers inside the tunnel, by their inner address.

    def invitation_by_ip(self, ip):
        with self._lock:
            return next((i for i in self._invitations.values() if i.ip == ip and i.state != "expired"), None)

    def device_by_ip(self, ip):
        with self._lock:
            return next((d for d in self._devices.values() if d.ip == ip and not d.forgotten), None)

    def invite_status(self, ip):
        with self._lock:
            inv = self.invitation_by_ip(ip)
            if inv is None:
                raise Refusal(404, "unknown invitation")
            return {"state": inv.state, "device_ip": inv.device_ip}

    def me(self, ip):
        with self._lock:
            dev = self.device_by_ip(ip)
            if dev is None or self.never_accept_me:
                raise Refusal(401, "not an enrolled device")
            return {"id": dev.id, "name": dev.name, "device_ip": dev.ip}

    def forget(self, ip):
        """Marks the calling device forgotten; returns its public key so the caller can drop its peer later."""
        with self._lock:
            dev = self.device_by_ip(ip)
            if dev is None:
                raise Refusal(401, "not an enrolled device")
            dev.forgotten = True
            return dev.public_key

    def drop_peer(self, public_key):
        with self._lock:
            self._peers.remove(public_key)

    # What the harness needs to rebuild a node and what tests read.

    def allowed_peers(self):
        """Public key -> inner address of every key that may reach the panel now."""
        with self._lock:
            table = {i.public_key: i.ip for i in self._invitations.values() if i.state != "expired"}
            table.update({d.public_key: d.ip for d in self._devices.values() if not d.forgotten})
            return table

    def invitations(self):
        with self._lock:
            return [i.public() for i in self._invitations.values()]

    def devices(self):
        with self._lock:
            return [d.public() for d in self._devices.values()]

    def toggles(self):
        with self._lock:
            return {"never_accept_me": self.never_accept_me, "hold_done": self.hold_done}

    def set_toggles(self, never_accept_me=None, hold_done=None):
        with self._lock:
            if never_accept_me is not None:
                self.never_accept_me = bool(never_accept_me)
            if hold_done is not None:
                self.hold_done = bool(hold_done)
            return self.toggles()

    def record_request(self, node_ip, client_ip, client_port, method, target, path, query, headers):
        with self._lock:
            self._request_seq += 1
            self._requests.append({"seq": self._request_seq, "time": time.time(), "node": node_ip,
                                   "client": client_ip, "port": client_port, "method": method, "target": target,
                                   "path": path, "query": query, "headers": headers})

    def requests(self, path=None):
        with self._lock:
            return [r for r in self._requests if path is None or r["path"] == path]

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def _invitation(self, number):
        inv = self._invitations.get(number)
        if inv is None:
            raise Refusal(404, "no invitation %s" % number)
        return inv
