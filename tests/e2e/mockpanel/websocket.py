"""A minimal WebSocket: the opening handshake's accept value, frames both ways, and an echo loop.

Frames are echoed one by one with their own FIN bit and opcode, so fragmented messages come back fragmented
the same way. `encode_frame` with a mask and `read_frame` also serve test clients.
"""

import base64
import hashlib
import os
import struct

ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
DATA_OPS = (OP_CONT, OP_TEXT, OP_BINARY)
MAX_PAYLOAD = 16 << 20
MAX_FRAMES = 100_000
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_TOO_BIG = 1009


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + ACCEPT_GUID).encode()).digest()).decode()


def encode_frame(opcode, payload, fin=True, mask=False):
    """One frame; clients must mask (mask=True), servers must not."""
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + _unmask(payload, key)


def read_frame(rfile, max_payload=MAX_PAYLOAD):
    """Returns (fin, opcode, masked, payload); raises EOFError on a closed stream, ValueError on a bad frame."""
    b0, b1 = _read_exact(rfile, 2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", _read_exact(rfile, 2))
    elif n == 127:
        (n,) = struct.unpack("!Q", _read_exact(rfile, 8))
    if n > max_payload:
        raise OverflowError(f"frame of {n} bytes")
    masked = bool(b1 & 0x80)
    key = _read_exact(rfile, 4) if masked else b""
    payload = _read_exact(rfile, n)
    return bool(b0 & 0x80), b0 & 0x0F, masked, _unmask(payload, key) if masked else payload


def echo(rfile, wfile):
    """Echoes data frames, answers pings, and answers a close with a close; ends after that or on any fault."""
    for _ in range(MAX_FRAMES):
        try:
            fin, opcode, masked, payload = read_frame(rfile)
        except EOFError:
            return
        except OverflowError:
            _send(wfile, encode_frame(OP_CLOSE, struct.pack("!H", CLOSE_TOO_BIG)))
            return
        if not masked or (opcode not in DATA_OPS and opcode not in (OP_CLOSE, OP_PING, OP_PONG)):
            _send(wfile, encode_frame(OP_CLOSE, struct.pack("!H", CLOSE_PROTOCOL_ERROR)))
            return
        if opcode == OP_CLOSE:
            _send(wfile, encode_frame(OP_CLOSE, payload[:2]))
            return
        if opcode == OP_PING:
            _send(wfile, encode_frame(OP_PONG, payload))
        elif opcode in DATA_OPS:
            _send(wfile, encode_frame(opcode, payload, fin=fin))


def _send(wfile, data):
    wfile.write(data)
    wfile.flush()


def _read_exact(rfile, n):
    data = rfile.read(n) if n else b""
    if len(data) < n:
        raise EOFError("stream closed inside a frame")
    return data


def _unmask(data, key):
    if not data:
        return data
    # XOR with the 4-byte key repeated, done on whole integers for speed on large frames.
    reps = (len(data) + 3) // 4
    full = int.from_bytes(data + b"\0" * (reps * 4 - len(data)), "big") ^ int.from_bytes(key * reps, "big")
    return full.to_bytes(reps * 4, "big")[: len(data)]
