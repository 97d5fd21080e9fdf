"""Test control: drops a node's WireGuard datagrams on the host loopback, both ways, with an nftables table of
this run's own (only the blocked nodes' UDP ports match). The table exists only while a port is blocked."""

import os
import re

import netns

TABLE_PREFIX = "lqp_block_"
TABLE_RE = re.compile(r"^table inet (%s(\d+))$" % TABLE_PREFIX)


def tables():
    """(name, pid of its run) of every block table there is, for the clean-up of ended runs."""
    out = netns.run(["nft", "list", "tables"], check=False)
    return [(m.group(1), int(m.group(2))) for m in map(TABLE_RE.match, out.splitlines()) if m]


def delete_table(name):
    netns.run(["nft", "delete", "table", "inet", name], check=False)


class UdpBlock:
    def __init__(self):
        self._table = f"{TABLE_PREFIX}{os.getpid()}"
        self._ports = set()

    def block(self, port):
        if not self._ports:
            self._make_table()
        if port not in self._ports:
            self._nft(f"add element inet {self._table} ports {{ {port} }}")
            self._ports.add(port)

    def unblock(self, port):
        if port not in self._ports:
            return
        self._ports.discard(port)
        if not self._ports:
            self.close()
            return
        self._nft(f"delete element inet {self._table} ports {{ {port} }}")

    def close(self):
        self._ports.clear()
        delete_table(self._table)

    def _make_table(self):
        t = self._table
        self._nft(f"add table inet {t}\n"
                  f"add set inet {t} ports {{ type inet_service; }}\n"
                  f"add chain inet {t} out {{ type filter hook output priority 0; policy accept; }}\n"
                  f"add rule inet {t} out oifname \"lo\" udp dport @ports drop\n"
                  f"add rule inet {t} out oifname \"lo\" udp sport @ports drop\n")

    @staticmethod
    def _nft(script):
        netns.run(["nft", "-f", "-"], stdin=script)
