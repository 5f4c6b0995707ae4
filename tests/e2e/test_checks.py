"""The check cycle end to end: real probes against local peers, statuses reaching the server."""
import contextlib
import http.server
import re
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
