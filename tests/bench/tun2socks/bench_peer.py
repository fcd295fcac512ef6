#!/usr/bin/env python3
"""Both ends of the tun2socks benchmark's traffic.

  server ADDRESS        port 9000: reads an 8-byte size, sends that many bytes, closes;
                        port 9001: echoes every byte back;
                        port 9002: reads an 8-byte size, then that many bytes, answers "done".
  download HOST SIZE [SOCKS]   prints MB/s of one download, timed until its last byte (through a SOCKS5
                               proxy HOST:PORT if given)
  upload HOST SIZE [SOCKS]     prints MB/s of one upload, timed until the far end has read it all
  latency HOST COUNT [SOCKS]   prints the median and p99 round trip of one byte, in ms
  hold HOST COUNT [SOCKS]      opens COUNT echo connections, prints "held", keeps them until stdin closes
"""
import socket
import socketserver
import struct
import sys
import threading
import time

CHUNK = b"\0" * (1 << 20)


def read_size(sock):
    """The 8-byte size a client sends first; None if it closes before."""
    data = b""
    while len(data) < 8:
        more = sock.recv(8 - len(data))
        if not more:
            return None
        data += more
    return struct.unpack("!Q", data)[0]


class Blast(socketserver.BaseRequestHandler):
    def handle(self):
        left = read_size(self.request)
        if left is None:
            return
        while left > 0:
            n = min(left, len(CHUNK))
            self.request.sendall(CHUNK[:n])
            left -= n


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class Sink(socketserver.BaseRequestHandler):
    def handle(self):
        left = read_size(self.request)
        if left is None:
            return
        buf = bytearray(1 << 20)
        while left > 0:
            n = self.request.recv_into(buf, min(left, len(buf)))
            if not n:
                return
            left -= n
        self.request.sendall(b"done")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 2048


def connect(host, port, socks):
    if not socks:
        s = socket.create_connection((host, port))
    else:
        proxy_host, proxy_port = socks.rsplit(":", 1)
        s = socket.create_connection((proxy_host, int(proxy_port)))
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
        reply = b""
        while len(reply) < 10:
            reply += s.recv(10 - len(reply))
        assert reply[1] == 0, "SOCKS refused"
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    mode, host = sys.argv[1], sys.argv[2]
    socks = sys.argv[4] if len(sys.argv) > 4 else None
    if mode == "server":
        for port, handler in ((9000, Blast), (9001, Echo), (9002, Sink)):
            threading.Thread(target=Server((host, port), handler).serve_forever, daemon=True).start()
        print("ready", flush=True)
        threading.Event().wait()
    elif mode == "download":
        size = int(sys.argv[3])
        s = connect(host, 9000, socks)
        start = time.monotonic()
        s.sendall(struct.pack("!Q", size))
        got = 0
        buf = bytearray(1 << 20)
        # Timed to the last byte, not to the close: a proxy passes the far end's close on only
        # after a wait of its own (v2ray's is seconds).
        while got < size:
            n = s.recv_into(buf)
            if not n:
                break
            got += n
        elapsed = time.monotonic() - start
        assert got == size, f"got {got} of {size}"
        print(f"{size / elapsed / 1e6:.0f}")
    elif mode == "upload":
        size = int(sys.argv[3])
        s = connect(host, 9002, socks)
        start = time.monotonic()
        s.sendall(struct.pack("!Q", size))
        left = size
        while left > 0:
            n = min(left, len(CHUNK))
            s.sendall(CHUNK[:n])
            left -= n
        assert s.recv(4) == b"done"
        elapsed = time.monotonic() - start
        print(f"{size / elapsed / 1e6:.0f}")
    elif mode == "latency":
        count = int(sys.argv[3])
        s = connect(host, 9001, socks)
        times = []
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(b"x")
            s.recv(1)
            times.append((time.perf_counter() - start) * 1000)
        times.sort()
        print(f"{times[len(times) // 2]:.3f} {times[int(len(times) * 0.99)]:.3f}")
    elif mode == "hold":
        held = [connect(host, 9001, socks) for _ in range(int(sys.argv[3]))]
        for s in held:
            s.sendall(b"x")
            s.recv(1)
        print("held", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
