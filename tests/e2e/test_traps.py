"""The trap listener end to end: the agent and its fake server inside a test network namespace,
where the agent can bind UDP 162, and real traps from net-snmp's snmptrap and snmpinform sent
from a second namespace joined to it by a veth pair. Nothing here has a route out."""
from __future__ import annotations

import ctypes
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Iterator

import pytest

from fake_server import FakeServer, Reply

CLONE_NEWNET = 0x40000000
GUARD = "10.77.0.0/16"
AGENT_IP, DEVICE_IP, STRANGER_IP = "10.77.21.1", "10.77.21.2", "10.77.21.3"
BIND_WARNING = ("SNMP trap listener disabled — could not bind UDP 162 (Address already in use). "
                "This usually means the agent isn't running with administrator/root privileges. "
                "Regular polling is unaffected; you just won't get instant trap-triggered alerts.")

_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, timeout=10, capture_output=True)


def in_netns(ns: str, fn: Callable[[], Any]) -> Any:
    """fn() on a thread that has entered namespace ns; sockets it makes, and threads it starts,
    stay in that namespace."""
    result: dict[str, Any] = {}

    def run() -> None:
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns into {ns}")
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as exc:  # handed to the caller below
            result["error"] = exc

    t = threading.Thread(target=run, name=f"in-{ns}")
    t.start()
    t.join(30)
    if t.is_alive():
        raise AssertionError(f"work inside namespace {ns} did not finish within 30 s")
    if "error" in result:
        raise result["error"]
    return result["value"]


class Lab:
    """Namespace `agent_ns` (10.77.21.1, the agent and its server) joined by a veth pair to
    `device_ns` (10.77.21.2 and .3, the trap senders); `spare_ns` stands alone."""

    def __init__(self) -> None:
        tag = os.getpid() % 100000
        self.agent_ns, self.device_ns, self.spare_ns = f"tt-a{tag}", f"tt-d{tag}", f"tt-s{tag}"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-traps-"))
        self.added_guard = False
        self.made: list[str] = []

    def up(self) -> None:
        routes = subprocess.run(["ip", "route", "show", "type", "unreachable"], capture_output=True,
                                text=True, timeout=10).stdout.split()
        if GUARD not in routes:
            _ip("route", "add", "unreachable", GUARD)
            self.added_guard = True
        for ns in (self.agent_ns, self.device_ns, self.spare_ns):
            _ip("netns", "add", ns)
            self.made.append(ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        _ip("link", "add", "tta", "netns", self.agent_ns, "type", "veth", "peer", "name", "ttd", "netns",
            self.device_ns)
        _ip("-n", self.agent_ns, "addr", "add", f"{AGENT_IP}/24", "dev", "tta")
        _ip("-n", self.device_ns, "addr", "add", f"{DEVICE_IP}/24", "dev", "ttd")
        _ip("-n", self.device_ns, "addr", "add", f"{STRANGER_IP}/24", "dev", "ttd")
        _ip("-n", self.agent_ns, "link", "set", "tta", "up")
        _ip("-n", self.device_ns, "link", "set", "ttd", "up")

    def down(self) -> None:
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], timeout=10, capture_output=True)
        if self.added_guard:
            subprocess.run(["ip", "route", "del", "unreachable", GUARD], timeout=10, capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def send(self, tool: str, *args: str, source: str = DEVICE_IP, expect_exit: int = 0) -> None:
        """Runs snmptrap/snmpinform inside the device namespace, to the agent's UDP 162."""
        argv = ["ip", "netns", "exec", self.device_ns, tool, "-m", "", f"--clientaddr={source}", *args]
        env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=str(self.work / "snmp"))
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=15)
        assert r.returncode == expect_exit, f"{' '.join(argv)} exited {r.returncode}: {r.stderr}"


@pytest.fixture(scope="module")
def lab() -> Iterator[Lab]:
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    for tool in ("ip", "snmptrap", "snmpinform"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/bootstrap installs it)")
    lab = Lab()
    try:
        lab.up()
        yield lab
    finally:
        lab.down()


@pytest.fixture
def netns_run(pki: Any, launch: Any) -> Iterator[Any]:
    """netns_run(ns, devices) -> (server, agent): a fake server on the namespace's 127.0.0.1 and
    the agent inside the same namespace."""
    servers: list[FakeServer] = []

    def run(ns: str, devices: list[dict]) -> tuple[FakeServer, Any]:
        srv = in_netns(ns, lambda: FakeServer(pki.server.cert, pki.server.key,
                                              auth_reply=Reply.device_list(devices)).start())
        servers.append(srv)
        return srv, launch(server=srv, netns=ns)

    yield run
    for srv in servers:
        srv.stop()


def _snmp(name: str, ip: str, **extra: Any) -> dict:
    # No community: the check pass skips these devices and sends nothing anywhere.
    return {"name": name, "ipAddress": ip, "checkType": "snmp", **extra}


_TRAP_LINE = re.compile(r"SNMP trap: .*")


def status(device_id: Any, value: str) -> str:
    return json.dumps({"type": "status", "deviceId": device_id, "status": value})


def trap_log(value: str, device: str) -> str:
    return f"SNMP trap: {DEVICE_IP} -> {value} (device {device})"


def test_traps_from_a_known_address_become_statuses(lab: Lab, netns_run: Any) -> None:
    devices = [_snmp("by host name", "localhost", id="host"), _snmp("router", DEVICE_IP, id=7),
               _snmp("router twin", DEVICE_IP, id=8)]
    srv, agent = netns_run(lab.agent_ns, devices)
    agent.wait_for_log("SNMP trap listener active on UDP 162.", level="INFO")
    srv.wait_for_frame("heartbeat", conn=1)

    v1 = ["snmptrap", "-v1", "-c", "unknown-community", f"{AGENT_IP}:162", "1.3.6.1.4.1.8072",
          DEVICE_IP]
    v2 = ["snmptrap", "-v2c", "-c", "another", f"{AGENT_IP}:162", ""]
    # None of these may give a status: kinds without one, an inform, a stranger's address.
    lab.send(*v1, "6", "17", "")
    for oid in ("1.3.6.1.6.3.1.1.5.0", "1.3.6.1.6.3.1.1.5.7", "1.3.6.1.4.1.8072.2.3.0.1"):
        lab.send(*v2, oid)
    lab.send("snmpinform", "-v2c", "-c", "public", "-t", "1", "-r", "0", f"{AGENT_IP}:162", "",
             "1.3.6.1.6.3.1.1.5.4", expect_exit=1)
    lab.send(*v1, "2", "0", "", source=STRANGER_IP)
    # Then the ones that do, each with its own community.
    lab.send(*v1, "2", "0", "")
    lab.send(*v1, "3", "0", "")
    for oid in ("1.3.6.1.6.3.1.1.5.3", "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.6.3.1.1.5.1",
                "1.3.6.1.6.3.1.1.5.5"):
        lab.send(*v2, oid)

    expected = ["down", "up", "down", "up", "up", "down"]
    srv.wait_for_frames("status", count=len(expected), conn=1)
    time.sleep(1)  # anything extra would have arrived by now
    assert [f.text for f in srv.frames_matching("status")] == [status(7, s) for s in expected]
    assert [ln.message for ln in agent.logs(regex=_TRAP_LINE)] == [trap_log(s, "router") for s in expected]

    # While the agent waits out a refusal no connection is up: the trap is logged, then dropped.
    srv.queue_auth_replies(Reply.refuse("maintenance"))
    srv.close(conn=1)
    agent.wait_for_log("Server refused this agent: maintenance", level="WARNING", timeout=15)
    lab.send(*v1, "2", "0", "")
    agent.wait_for_log(trap_log("down", "router"), count=expected.count("down") + 1)
    time.sleep(1)
    assert len(srv.frames_matching("status")) == len(expected)


def test_port_162_taken_warns_once_and_checks_go_on(lab: Lab, netns_run: Any) -> None:
    def hold_162() -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 162))
        return s

    holder = in_netns(lab.spare_ns, hold_162)
    try:
        listener = in_netns(lab.spare_ns, lambda: socket.create_server(("127.0.0.1", 0)))
        port = listener.getsockname()[1]
        srv, agent = netns_run(lab.spare_ns, [{"id": 1, "name": "local tcp", "ipAddress": "127.0.0.1",
                                               "checkType": "tcp", "port": port}])
        first = srv.wait_for_frame("status", conn=1, timeout=15)
        assert first.obj == {"type": "status", "deviceId": 1, "status": "up",
                             "responseTimeMs": first.obj["responseTimeMs"]}
        srv.close(conn=1)
        srv.wait_for_frame("status", conn=2, timeout=20)
        warnings = agent.logs(BIND_WARNING, level="WARNING")
        assert len(warnings) == 1, agent.stderr[-2000:]
        assert not agent.logs("SNMP trap listener active on UDP 162.")
        listener.close()
    finally:
        holder.close()
