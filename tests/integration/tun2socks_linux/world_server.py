#!/usr/bin/env python3
"""The far side of the test and demo world: an HTTP server and a DNS responder.

HTTP: files from --dir, /ip, which answers the address the request came from, and POST to any
path, which answers how many bytes the body had.
DNS: every question is answered with the address the query came from, so a client can see
which host asked on its behalf: a TXT question with that address as text (a resolver echo),
any other with it as an A record. Over UDP and over TCP (length-framed).
"""
import argparse
import http.server
import socket
import struct
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/ip":
            body = self.client_address[0].encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            left -= len(chunk)
        body = str(int(self.headers.get("Content-Length", "0")) - left).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def answer(query, asker):
    if len(query) < 12:
        return None
    qid, _flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    if len(question) < 5:
        return None
    header = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0)
    qtype = struct.unpack("!H", question[-4:-2])[0]
    if qtype == 16:
        text = asker.encode()
        record = b"\xc0\x0c" + struct.pack("!HHIH", 16, 1, 60, len(text) + 1) + bytes([len(text)]) + text
    else:
        record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(asker)
    return header + question + record


def serve_dns(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, 53))
    while True:
        query, asker = sock.recvfrom(4096)
        reply = answer(query, asker[0])
        if reply:
            sock.sendto(reply, asker)


def serve_dns_tcp(address):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 53))
    listener.listen(64)
    while True:
        conn, asker = listener.accept()
        threading.Thread(target=answer_tcp, args=(conn, asker[0]), daemon=True).start()


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def answer_tcp(conn, asker):
    with conn:
        conn.settimeout(10)
        try:
            head = read_exactly(conn, 2)
            query = head and read_exactly(conn, struct.unpack("!H", head)[0])
            reply = query and answer(query, asker)
            if reply:
                conn.sendall(struct.pack("!H", len(reply)) + reply)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--http", required=True, help="ADDRESS:PORT")
    parser.add_argument("--dns", action="append", default=[], help="address to answer DNS on, port 53")
    args = parser.parse_args()
    for address in args.dns:
        threading.Thread(target=serve_dns, args=(address,), daemon=True).start()
        threading.Thread(target=serve_dns_tcp, args=(address,), daemon=True).start()
    host, port = args.http.rsplit(":", 1)
    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer.request_queue_size = 512
    server = http.server.ThreadingHTTPServer((host, int(port)), lambda *a: Handler(*a, directory=args.dir))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
