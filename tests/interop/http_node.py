#!/usr/bin/env python3
"""The HTTP side of a test node, run inside the node's namespace.

GET  /             a short page
GET  /bulk?bytes=N N bytes of the deterministic body (see body_chunk)
POST /upload       reads the whole body; answers "<length> <sha256 hex>\n"
"""
import hashlib
import http.server
import socketserver
import sys
import urllib.parse

PAGE = b"hello from the node\n"
CHUNK = 65536
PATTERN = bytes(range(256)) * (CHUNK // 256)


def body_chunk(index: int) -> bytes:
    """Chunk i of the deterministic body: its 8-byte big-endian number, then
    the byte pattern 0..255 repeated, so that a lost, doubled or shifted
    chunk shows."""
    return index.to_bytes(8, "big") + PATTERN[8:]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/":
            self.answer(PAGE)
            return
        if url.path == "/bulk":
            size = int(urllib.parse.parse_qs(url.query).get("bytes", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            index = 0
            while size > 0:
                piece = body_chunk(index)[:size]
                self.wfile.write(piece)
                size -= len(piece)
                index += 1
            return
        self.send_error(404)

    def do_POST(self):
        if self.path != "/upload":
            self.send_error(404)
            return
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        total = 0
        while left > 0:
            data = self.rfile.read(min(left, 1 << 20))
            if not data:
                break
            digest.update(data)
            total += len(data)
            left -= len(data)
        self.answer(f"{total} {digest.hexdigest()}\n".encode())

    def answer(self, body: bytes):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "0.0.0.0"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    Server((address, port), Handler).serve_forever()


if __name__ == "__main__":
    main()
