"""The check cycle end to end: real probes against local peers, statuses reaching the server."""
import contextlib
import http.server
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

import fake_server
from fake_server import Reply


class _Quiet(http.server.BaseHTTPRequestHandler):
    status = 200

    def do_GET(self):  # noqa: N802 - the standard library's name
        self.send_response(self.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def web_server(status=200, tls_pair=None):
    handler = type("Handler", (_Quiet,), {"status": status})
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if tls_pair is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(tls_pair.cert), str(tls_pair.key))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    try:
        yield srv.server_address[1]
    finally:
        srv.shutdown()
        srv.server_close()


@contextlib.contextmanager
def tcp_listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    try:
        yield sock.getsockname()[1]
    finally:
        sock.close()


def statuses(srv, conn=None):
    return [f.obj for f in srv.frames if f.type == "status" and (conn is None or f.conn == conn)]


def test_every_type_reported_in_list_order_each_pass(make_server, launch, pki):
    with web_server(404) as http_port, web_server(200, pki.server) as https_port, \
            tcp_listener() as open_port, contextlib.ExitStack() as stack:
        closed_port = stack.enter_context(fake_server.refusing_port())
        devices = [
            {"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "ping"},
            {"id": "two", "name": "open", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": open_port},
            {"id": 3, "name": "closed", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": str(closed_port),
             "check": {"recheckDelaySeconds": 0}},
            {"id": 4, "name": "web 404", "ipAddress": "127.0.0.1", "checkType": "http", "port": http_port},
            {"id": 5, "name": "tls", "ipAddress": "127.0.0.1", "checkType": "https", "port": https_port},
            {"id": 6, "name": "telnet to web", "ipAddress": "127.0.0.1", "checkType": "telnet", "port": http_port},
            {"id": 7, "name": "no port", "ipAddress": "127.0.0.1", "checkType": "tcp"},
            {"id": 8, "name": "shouting", "ipAddress": "127.0.0.1", "checkType": "PING"},
            {"id": 9, "name": "no community", "ipAddress": "127.0.0.1", "checkType": "snmp"},
            {"id": 10, "name": "broken ssh", "ipAddress": "127.0.0.1", "checkType": "ssh",
             "ssh": {"username": "u"}},
        ]
        srv = make_server(auth_reply=Reply.device_list(devices))
        agent = launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "1"})
        expected = [(1, "up"), ("two", "up"), (3, "down"), (4, "up"), (5, "up"), (6, "up")]
        srv.wait_for_frames("status", count=2 * len(expected), timeout=30)
        got = [(s["deviceId"], s["status"]) for s in statuses(srv)]
        assert got[:len(expected)] == expected
        assert got[len(expected):2 * len(expected)] == expected
        for s in statuses(srv):
            if s["status"] == "up":
                assert isinstance(s["responseTimeMs"], int) and s["responseTimeMs"] >= 0
            else:
                assert "responseTimeMs" not in s
        agent.wait_for_log("Device no port (tcp) has no port configured \u2014 skipping", level="WARNING")
        agent.wait_for_log("Unknown check type 'PING' for device shouting", level="WARNING")
        agent.wait_for_log("Device no community (snmp) has no community string resolved \u2014 skipping",
                           level="WARNING")
        # A record its check cannot use is reported in the log, costs only its own status,
        # and leaves the connection up.
        agent.wait_for_log(regex=re.compile(r"Check of device broken ssh failed: .*password.*"), level="WARNING")
        assert len(srv.connections) == 1
        assert not agent.logs(regex=re.compile(r"Connection lost.*"))


def test_down_is_reverified_and_a_late_up_is_believed(make_server, launch):
    # The port starts closed and opens a little later: the re-check finds it up.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    devices = [{"id": 1, "name": "late", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": port,
                "check": {"recheckCount": 3, "recheckDelaySeconds": 1}}]
    srv = make_server(auth_reply=Reply.device_list(devices))
    try:
        launch(server=srv)
        srv.wait_for_frame("heartbeat")
        started = time.monotonic()
        time.sleep(1.5)
        probe.listen(8)
        status = srv.wait_for_frame("status", timeout=15)
        assert status.obj["status"] == "up"
        assert status.t - started >= 1.5
    finally:
        probe.close()


def test_request_devices_follows_the_refresh_interval(make_server, launch):
    srv = make_server(auth_reply=Reply.device_list([]))
    launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "1", "TAMVIK_DEVICE_REFRESH_SECONDS": "2"})
    frames = srv.wait_for_frames("request_devices", count=2, timeout=20)
    gap = frames[1].t - frames[0].t
    # Strictly more than 2 s must pass, and passes are 1 s apart.
    assert 2.0 < gap < 4.5
    assert not statuses(srv)


def test_device_list_starts_an_extra_pass(make_server, launch, pki):
    with tcp_listener() as port:
        srv = make_server(auth_reply=Reply.device_list([]))
        launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
        srv.wait_for_frame("heartbeat")
        srv.send(fake_server.device_list_message(
            [{"id": 42, "name": "new", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": port}]))
        status = srv.wait_for_frame("status", timeout=10)
        assert status.obj["deviceId"] == 42 and status.obj["status"] == "up"


def test_cert_info_after_the_start_delay(make_server, launch, pki):
    with web_server(200, pki.server) as port:
        devices = [{"id": 5, "name": "tls", "ipAddress": "127.0.0.1", "checkType": "https", "port": port},
                   {"id": 6, "name": "plain", "ipAddress": "127.0.0.1", "checkType": "http", "port": port}]
        srv = make_server(auth_reply=Reply.device_list(devices))
        launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
        opened = srv.wait_for_frame("heartbeat").t
        info = srv.wait_for_frame("cert_info", timeout=40)
        assert info.t - opened >= 19.5
        end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(pki.server.cert)],
                             capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
        expected = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.strptime(end, "%b %d %H:%M:%S %Y %Z"))
        assert info.obj["deviceId"] == 5
        assert info.obj["expiresAt"] == expected
        assert list(info.obj) == ["type", "deviceId", "expiresAt", "issuer"]
        assert [f for f in srv.frames if f.type == "cert_info"] == [info]


@contextlib.contextmanager
def accepting_listener():
    """A loopback port that accepts and drops every connection, so its backlog never fills."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(512)
    sock.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                peer, _ = sock.accept()
                peer.close()
            except OSError:
                continue

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield sock.getsockname()[1]
    finally:
        stop.set()
        thread.join(timeout=5)
        sock.close()


def test_many_refused_devices_recheck_side_by_side(make_server, launch):
    # 300 devices, 100 of them refused, 2 s re-check delay: the pass lasts about one delay,
    # not 100 delays shared out over the worker threads.
    with accepting_listener() as open_port, fake_server.refusing_port() as closed_port:
        devices = [{"id": i, "name": f"d{i}", "ipAddress": "127.0.0.1", "checkType": "tcp",
                    "port": closed_port if i % 3 == 0 else open_port,
                    "check": {"recheckCount": 1, "recheckDelaySeconds": 2}} for i in range(300)]
        srv = make_server(auth_reply=Reply.device_list(devices))
        launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
        auth = srv.wait_for_frame("auth")
        frames = srv.wait_for_frames("status", count=300, timeout=60)
        elapsed = frames[-1].t - auth.t
        assert 2.0 <= elapsed < 6.0, f"the pass took {elapsed:.1f} s"
        assert [f.obj["deviceId"] for f in frames] == list(range(300))
        assert [f.obj["status"] for f in frames] == ["down" if i % 3 == 0 else "up" for i in range(300)]


_DNS_RECORDER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    labels, i = [], 12
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode("latin-1"))
        i += 1 + data[i]
    print(".".join(labels), flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a network namespace")
def test_an_address_that_is_not_text_is_a_bad_record_and_never_looked_up(make_server, launch, tmp_path):
    # The agent, its server and a DNS recorder share a namespace that has only its loopback:
    # a look-up of "None", "True" or "{}" would reach the recorder and nothing else.
    from test_discovery import thread_in_netns
    ns = f"tck-dns-{os.getpid()}"
    guard_added = False
    etc = pathlib.Path("/etc/netns") / ns
    recorder = None
    try:
        if "unreachable" not in subprocess.run(["ip", "route", "show", "10.77.0.0/16"], capture_output=True,
                                               text=True, check=True).stdout:
            subprocess.run(["ip", "route", "add", "unreachable", "10.77.0.0/16"], check=True)
            guard_added = True
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        etc.mkdir(parents=True)
        (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        recorder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", _DNS_RECORDER],
                                    stdout=subprocess.PIPE, text=True)
        assert recorder.stdout.readline().strip() == "ready", "the DNS recorder did not start"
        queries: list[str] = []
        threading.Thread(target=lambda: queries.extend(line.strip() for line in recorder.stdout),
                         daemon=True).start()
        devices = [
            {"id": 1, "name": "null address", "ipAddress": None, "checkType": "ping"},
            {"id": 2, "name": "true address", "ipAddress": True, "checkType": "tcp", "port": 80},
            {"id": 3, "name": "object address", "ipAddress": {}, "checkType": "ping"},
            {"id": 4, "name": "good", "ipAddress": "127.0.0.1", "checkType": "ping"},
        ]
        with thread_in_netns(ns):
            srv = make_server(auth_reply=Reply.device_list(devices))
        agent = launch(server=srv, netns=ns, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "1"})
        srv.wait_for_frames("status", count=2, timeout=30)
        for name in ("null address", "true address", "object address"):
            agent.wait_for_log(regex=re.compile(rf"Check of device {name} failed: .*"), level="WARNING")
        assert {s["deviceId"] for s in statuses(srv)} == {4}
        time.sleep(1.5)  # a look-up in flight reaches the recorder within its 1 s time-out
        assert not [q for q in queries if q in ("None", "True", "{}")], queries
    finally:
        if recorder is not None:
            recorder.kill()
            recorder.wait(10)
        if etc.exists():
            shutil.rmtree(etc)
        subprocess.run(["ip", "netns", "del", ns], check=False)
        if guard_added:
            subprocess.run(["ip", "route", "del", "unreachable", "10.77.0.0/16"], check=False)
