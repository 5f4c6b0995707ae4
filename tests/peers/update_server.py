#!/usr/bin/python3
"""HTTPS server for self-update tests, on 127.0.0.1 with an ephemeral port.

Usage: update_server.py CERT KEY DIR
  GET /files/NAME     the file DIR/NAME (404 when it does not exist)
  GET /redirect/NAME  302 to /files/NAME
  GET /stall          headers and a first piece of the body, then silence
  GET /hops/N/NAME    N redirects (absolute and relative Locations in turn), then DIR/NAME
  GET /short/NAME     DIR/NAME announced 1000 bytes longer than it is, then the connection closes
  GET /nolength/NAME  DIR/NAME without a length, ended by closing the connection
  GET /huge           a Content-Length of 600 MiB, then the connection closes
Prints the port, then "ready". Ends when its standard input closes, so it never outlives
the test that started it.
"""
import http.server
import os
import pathlib
import socketserver
import ssl
import sys
import threading
import time


def main():
    cert, key, root = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/hops/0/"):
                self.path = "/files/" + self.path[len("/hops/0/"):]
            if self.path.startswith("/redirect/"):
                self.send_response(302)
                self.send_header("Location", "/files/" + self.path[len("/redirect/"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path.startswith("/files/"):
                f = root / self.path[len("/files/"):]
                if not f.is_file():
                    self.send_error(404)
                    return
                data = f.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif self.path.startswith("/hops/"):
                n, name = self.path[len("/hops/"):].split("/", 1)
                n = int(n)
                if n % 2:
                    target = "https://127.0.0.1:%d/hops/%d/%s" % (server.server_address[1], n - 1, name)
                else:
                    target = "../%d/%s" % (n - 1, name)
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path.startswith("/short/") or self.path.startswith("/nolength/"):
                kind, name = self.path[1:].split("/", 1)
                data = (root / name).read_bytes()
                self.send_response(200)
                if kind == "short":
                    self.send_header("Content-Length", str(len(data) + 1000))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
                self.close_connection = True
            elif self.path == "/huge":
                self.send_response(200)
                self.send_header("Content-Length", str(600 * 1024 * 1024))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
            elif self.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.write(b"x" * 1000)
                self.wfile.flush()
                time.sleep(30)
            else:
                self.send_error(404)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1])
    print("ready", flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
