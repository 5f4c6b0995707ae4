#!/usr/bin/python3
"""HTTP and HTTPS test peer: many listeners in one process, each with one behaviour.

Usage: http_peer.py CONFIG.json
CONFIG: {"sni_log": PATH or null,
         "listeners": [{"name": N, "kind": K, "host": "127.0.0.1", "port": 0,
                        "status": 200, "cert": PEM, "key": PEM, "delay": 0.0}, ...]}
Kinds: "http" (answers every GET with `status`, TLS when cert and key are given, after
`delay` seconds; a redirect carries `location`, default "http://127.0.0.1:1/"; a TLS
handshake starts only after `handshake_delay` seconds), "stall" (accepts and never says a
word), "garbage" (writes a line that is not HTTP and closes), "stream" (headers, then a body
that never ends), "trickle" (a response whose header comes one byte every 0.1 s, 1.9 s
in all). A host with a colon listens on IPv6.
Prints "NAME PORT" per listener (PORT 0 when its address cannot be bound), then "ready". Every TLS handshake appends
"NAME SERVER_NAME" (or "NAME -" without server name indication) to sni_log. Ends when its
standard input closes, so that it never outlives the test that started it.
"""
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    sni_log = config.get("sni_log")
    log_lock = threading.Lock()

    def record_sni(name, server_name):
        if not sni_log:
            return
        with log_lock, open(sni_log, "a") as f:
            f.write("%s %s\n" % (name, server_name if server_name else "-"))
            f.flush()

    servers = []
    for listener in config["listeners"]:
        try:
            servers.append(start_listener(listener, record_sni))
        except OSError:
            # A fixed address the machine will not give us (port 443 without root): port 0.
            servers.append((listener["name"], 0))
    for name, port in servers:
        print(name, port)
    print("ready", flush=True)
    sys.stdin.read()
    os._exit(0)


class QuietServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None
    handshake_delay = 0.0

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a silent client holds no one else.
        if self.tls is not None:
            if self.handshake_delay:
                time.sleep(self.handshake_delay)
            request.settimeout(10)
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def start_listener(listener, record_sni):
    name = listener["name"]
    kind = listener["kind"]
    host = listener.get("host", "127.0.0.1")
    port = listener.get("port", 0)

    if kind == "http":
        status = listener.get("status", 200)
        delay = listener.get("delay", 0.0)
        location = listener.get("location", "http://127.0.0.1:1/")

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if delay:
                    time.sleep(delay)
                body = b"peer\n"
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", location)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server_class = QuietServer
        if ":" in host:
            class server_class(QuietServer):
                address_family = socket.AF_INET6
        server = server_class((host, port), Handler)
        server.handshake_delay = listener.get("handshake_delay", 0.0)
        if listener.get("cert"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(listener["cert"], listener["key"])
            ctx.sni_callback = lambda sslobj, server_name, c: record_sni(name, server_name)
            server.tls = ctx
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return name, server.server_address[1]

    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(64)
    held = []

    def serve():
        while True:
            conn, _ = sock.accept()
            if kind == "stall":
                held.append(conn)
            elif kind == "garbage":
                conn.sendall(b"this is not http\r\n\r\n")
                conn.close()
            elif kind == "stream":
                threading.Thread(target=stream, args=(conn,), daemon=True).start()
            elif kind == "trickle":
                threading.Thread(target=trickle, args=(conn,), daemon=True).start()

    def stream(conn):
        try:
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
            for _ in range(600):
                conn.sendall(b"x")
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            conn.close()

    def trickle(conn):
        try:
            conn.recv(4096)
            for byte in b"HTTP/1.1 204 OK\r\n\r\n":
                conn.sendall(bytes([byte]))
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return name, sock.getsockname()[1]


if __name__ == "__main__":
    main()
