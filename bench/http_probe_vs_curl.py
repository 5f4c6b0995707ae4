#!/usr/bin/python3
"""Latency of one HTTPS check on loopback: the agent's probe against the libcurl probe it
replaced, in the same run, against the same server.

The libcurl probe is built from git (the revision before libcurl was dropped, or --old-rev)
into build/bench/http-old/, together with the same driver (bench/http_probe_driver.cpp)
that build/http_probe_driver runs for the agent's probe. The two drivers take turns, in
rounds, so that a busy machine slows both alike. The server is a threaded Python HTTPS
server with a certificate for 127.0.0.1 from the test CA. The CA file is the test CA
followed by the system's bundle, the size of the cacert.pem the agent ships (--small-ca:
the test CA alone).

Usage: bench/http_probe_vs_curl.py [--rounds N] [--checks N] [--old-rev REV] [--small-ca]
                                   [build-dir]
"""
import argparse
import http.server
import os
import pathlib
import socketserver
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
import testca  # noqa: E402

OLD_FILES = ["src/checks/probe_http.cpp", "src/checks/probes.h", "src/checks/probe_result.h", "src/app/paths.h"]


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True).stdout


def last_curl_revision():
    # The commit that took libcurl out of the probe; its parent is the last one with it.
    removed = git("log", "-1", "--format=%H", "-G", "curl/curl.h", "--", "src/checks/probe_http.cpp").strip()
    if not removed:
        sys.exit("no revision of src/checks/probe_http.cpp used libcurl")
    if "curl/curl.h" in git("show", removed + ":src/checks/probe_http.cpp"):
        return removed  # this tree still has the libcurl probe: compare against itself
    return removed + "^"


def build_old(rev, out_dir):
    tree = out_dir / "src-tree"
    tree.mkdir(parents=True, exist_ok=True)
    for f in OLD_FILES:
        target = tree / f
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(git("show", "%s:%s" % (rev, f)))
    exe = out_dir / "http_probe_driver"
    subprocess.run(["c++", "-std=c++20", "-O2", "-I", str(tree / "src"), str(ROOT / "bench" / "http_probe_driver.cpp"),
                    str(tree / "src/checks/probe_http.cpp"), "-lcurl", "-o", str(exe)], check=True)
    return exe


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def run_driver(exe, port, ca, checks):
    out = subprocess.run([str(exe), "127.0.0.1", str(port), ca, str(checks)], check=True, capture_output=True,
                         text=True, timeout=300).stdout
    rows = [line.split() for line in out.splitlines()]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]


def summary(values):
    values = sorted(values)
    return "median %.3f ms, p90 %.3f ms, mean %.3f ms" % (
        statistics.median(values), values[int(len(values) * 0.9)], statistics.fmean(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--checks", type=int, default=50)
    ap.add_argument("--old-rev")
    ap.add_argument("--small-ca", action="store_true")
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    a = ap.parse_args()
    build = pathlib.Path(a.build)
    new_exe = build / "bench" / "http_probe_driver"
    if not new_exe.exists():
        sys.exit("%s is missing: cmake --build %s --target http_probe_driver" % (new_exe, build))
    rev = a.old_rev or last_curl_revision()
    old_exe = build_old(rev, build / "bench" / "http-old")

    with tempfile.TemporaryDirectory(prefix="tamvik-httpbench-") as tmp:
        testca.make_test_pki(tmp)
        ca = os.path.join(tmp, "ca.pem")
        if not a.small_ca:
            bundle = os.path.join(tmp, "cacert.pem")
            with open(bundle, "w") as out:
                out.write(open(ca).read() + open("/etc/ssl/certs/ca-certificates.crt").read())
            ca = bundle
        server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(tmp, "server.pem"), os.path.join(tmp, "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]

        runs = {"beast": ([], []), "libcurl": ([], [])}
        for _ in range(a.rounds):
            for name, exe in (("beast", new_exe), ("libcurl", old_exe)):
                wall, elapsed = run_driver(exe, port, ca, a.checks)
                runs[name][0].extend(wall[1:])  # the first check of a process loads the CA list
                runs[name][1].extend(elapsed[1:])
        server.shutdown()

    print("one HTTPS check on loopback, %d rounds x %d checks each, %s, libcurl probe from %s" % (
        a.rounds, a.checks, "test CA only" if a.small_ca else "CA file of bundle size",
        git("rev-parse", "--short", rev).strip()))
    for name in ("beast", "libcurl"):
        print("  %-8s wall: %s" % (name, summary(runs[name][0])))
        print("  %-8s probe's elapsed: %s" % (name, summary(runs[name][1])))
    ratio = statistics.median(runs["beast"][0]) / statistics.median(runs["libcurl"][0])
    print("  beast/libcurl median wall ratio: %.3f (%s)" % (ratio, "no slower" if ratio <= 1.0 else "SLOWER"))
    return 0 if ratio <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
