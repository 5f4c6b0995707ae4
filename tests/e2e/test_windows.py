"""The cross-built Windows agent, run under Wine against the fake server.

Runs only when TAMVIK_WIN_AGENT names tamvik-agent.exe and WINEPREFIX a Wine prefix of the
caller's own, run as the user named by USER (scripts/windows/test sets them up with the user
"Zoë", so that the per-user folders hold a non-ASCII name); otherwise every test here is
skipped. Wine sets LOCALAPPDATA itself from the prefix's profile, so that is the data folder's
parent in every test here.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time
from typing import Any, Iterator, Optional

import pytest

import fake_server
from conftest import REPO, TOKEN, Agent
from fake_server import Reply
from test_checks import web_server
from test_traps import AGENT_IP, DEVICE_IP, Lab, in_netns, lab  # noqa: F401 - module-scoped lab
from test_snmp import SYS_NAME, V3_USER, snmpd, snmpd_v3  # noqa: F401 - module-scoped peers
from test_winrm import ALICE, hosts, wmi_device  # noqa: F401 - module-scoped fake WinRM hosts

WIN_AGENT = os.environ.get("TAMVIK_WIN_AGENT", "")
WINE_RUN = REPO / "scripts" / "windows" / "wine-run"
AGENT_VERSION = "1.20.0"
PROMPT = "Paste your agent token: "

pytestmark = pytest.mark.skipif(not WIN_AGENT or not os.environ.get("WINEPREFIX"),
                                reason="needs TAMVIK_WIN_AGENT and WINEPREFIX (scripts/windows/test)")


def prefix() -> pathlib.Path:
    return pathlib.Path(os.environ["WINEPREFIX"])


def machine_guid() -> str:
    """MachineGuid as the prefix's registry file holds it, read without Wine."""
    text = (prefix() / "system.reg").read_text(encoding="utf-8", errors="replace")
    section = re.search(r"^\[Software\\\\Microsoft\\\\Cryptography\][^\n]*\n(.*?)(?:\n\n|\Z)", text,
                        re.S | re.M)
    assert section, "no Cryptography key in the prefix's system.reg"
    value = re.search(r'^"MachineGuid"="([^"]+)"', section.group(1), re.M)
    assert value, "no MachineGuid in the prefix's system.reg"
    return value.group(1)


def expected_auth(token: str) -> str:
    host = socket.gethostname()
    machine_id = hashlib.sha256(f"{machine_guid()}|{host}".encode("utf-8")).hexdigest()[:32]
    return json.dumps({"type": "auth", "token": token, "agentVersion": AGENT_VERSION,
                       "machineId": machine_id, "hostname": host[:80]})


def user_name() -> str:
    return os.environ.get("USER") or "root"


def data_folder() -> pathlib.Path:
    return prefix() / "drive_c" / "users" / user_name() / "AppData" / "Local" / "TamvikNetAgent"


def data_folder_windows() -> str:
    return f"C:\\users\\{user_name()}\\AppData\\Local\\TamvikNetAgent"


@pytest.fixture
def win_launch(tmp_path: pathlib.Path, pki: Any) -> Iterator[Any]:
    """Starts the Windows agent from a fresh folder with no data folder yet: win_launch(server=,
    token=, env=, config_env=bytes for the legacy config.env beside the exe,
    data_config=bytes for the data folder's config.env, netns=a network namespace to run
    it in) -> Agent."""
    agents: list[Agent] = []

    def start(*, server: Optional[fake_server.FakeServer] = None, token: Optional[str] = TOKEN,
              env: Optional[dict[str, Optional[str]]] = None, config_env: Optional[bytes] = None,
              data_config: Optional[bytes] = None, netns: Optional[str] = None) -> Agent:
        folder = tmp_path / f"win{len(agents) + 1}"
        folder.mkdir()
        exe = folder / "tamvik-agent.exe"
        shutil.copy2(WIN_AGENT, exe)
        shutil.copy2(pki.ca_cert, folder / "cacert.pem")
        if config_env is not None:
            (folder / "config.env").write_bytes(config_env)
        shutil.rmtree(data_folder(), ignore_errors=True)
        if data_config is not None:
            data_folder().mkdir(parents=True)
            (data_folder() / "config.env").write_bytes(data_config)
        environ = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
        settings: dict[str, Optional[str]] = {
            "TAMVIK_SERVER_URL": server.url if server else None,
            "TAMVIK_AGENT_TOKEN": token,
            "TAMVIK_HEARTBEAT_INTERVAL_SECONDS": "1",
            "WINEDEBUG": "-all",
        }
        settings.update(env or {})
        for name, value in settings.items():
            if value is None:
                environ.pop(name, None)
            else:
                environ[name] = value
        argv = [str(WINE_RUN), str(exe)]
        if netns is not None:
            # `ip netns exec` keeps the pid, so the agent can still be interrupted by it.
            argv = ["ip", "netns", "exec", netns, *argv]
        agent = Agent(folder, argv, environ, folder,
                      {s.strip() for s in (token or "",) if s})
        agents.append(agent)
        return agent

    yield start
    problems = [p for p in (a.stop() for a in agents) if p]
    assert not problems, "\n".join(problems)


@contextlib.contextmanager
def tcp_listener() -> Iterator[int]:
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    try:
        yield sock.getsockname()[1]
    finally:
        sock.close()


def test_auth_frame_byte_for_byte_with_the_prefixs_machine_guid(server, win_launch):
    win_launch(server=server)
    frame = server.wait_for_frame("auth", conn=1, timeout=30)
    assert frame.text == expected_auth(TOKEN)


def test_typed_token_saved_with_crlf_under_local_app_data(server, win_launch):
    agent = win_launch(server=server, token=None)
    agent.wait_for_stdout(PROMPT, timeout=30)
    agent.write_stdin("\r\n")
    agent.wait_for_stdout(PROMPT, count=2)
    agent.write_stdin("  typed-Tok-77 \r\n")
    assert server.wait_for_frame("auth", conn=1, timeout=30).text == expected_auth("typed-Tok-77")
    config = data_folder() / "config.env"
    saved = f"Saved to {data_folder_windows()}\\config.env \u2014 you won't be asked again on this machine."
    agent.wait_for_stdout(saved)
    assert config.read_bytes() == b"\r\nTAMVIK_AGENT_TOKEN=typed-Tok-77\r\n"
    assert not (agent.folder / "config.env").exists(), "the legacy file beside the exe is read only"


def test_legacy_config_beside_the_exe_wins_over_the_data_folder(server, win_launch):
    agent = win_launch(server=server, token=None, data_config=b"TAMVIK_AGENT_TOKEN=from-data-folder\r\n",
                       config_env=b"TAMVIK_AGENT_TOKEN=from-legacy\r\n")
    assert server.wait_for_frame("auth", conn=1, timeout=30).text == expected_auth("from-legacy")
    assert PROMPT not in agent.stdout


def test_token_only_in_the_legacy_file_creates_no_data_file(server, win_launch):
    agent = win_launch(server=server, token=None, config_env=b"TAMVIK_AGENT_TOKEN=only-legacy\n")
    assert server.wait_for_frame("auth", conn=1, timeout=30).text == expected_auth("only-legacy")
    assert data_folder().is_dir(), "the data folder is created at start-up"
    assert not (data_folder() / "config.env").exists()
    assert PROMPT not in agent.stdout


@pytest.mark.parametrize("value", ["abc", ""], ids=["not-a-number", "empty"])
def test_bad_setting_exits_2_with_one_line(server, win_launch, value):
    agent = win_launch(server=server, env={"TAMVIK_CHECK_INTERVAL_SECONDS": value})
    assert agent.wait_exit(30) == 2
    lines = agent.stderr.splitlines()
    assert len(lines) == 1 and "TAMVIK_CHECK_INTERVAL_SECONDS" in lines[0], agent.stderr
    assert not server.connections


def test_statuses_for_ping_tcp_http_and_https(make_server, win_launch, pki):
    with tcp_listener() as open_port, fake_server.refusing_port() as closed_port, \
            web_server(404) as http_port, web_server(200, pki.server) as https_port:
        devices = [
            {"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "ping"},
            {"id": 2, "name": "open", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": open_port},
            {"id": 3, "name": "closed", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": closed_port,
             "check": {"recheckDelaySeconds": 0}},
            {"id": 4, "name": "telnet", "ipAddress": "127.0.0.1", "checkType": "telnet", "port": open_port},
            {"id": 5, "name": "web 404", "ipAddress": "127.0.0.1", "checkType": "http", "port": http_port},
            {"id": 6, "name": "tls", "ipAddress": "127.0.0.1", "checkType": "https", "port": https_port},
            {"id": 7, "name": "no web", "ipAddress": "127.0.0.1", "checkType": "http", "port": closed_port,
             "check": {"recheckDelaySeconds": 0}},
        ]
        srv = make_server(auth_reply=Reply.device_list(devices))
        win_launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "2"})
        srv.wait_for_frames("status", count=len(devices), timeout=60)
        got = [(f.obj["deviceId"], f.obj["status"]) for f in srv.frames if f.type == "status"]
        assert got[:len(devices)] == [(1, "up"), (2, "up"), (3, "down"), (4, "up"), (5, "up"), (6, "up"),
                                      (7, "down")]


SSH_USER, SSH_PASSWORD = "tamvikwin", "W1ne-pass \u00e4"


@pytest.fixture(scope="module")
def sshd(tmp_path_factory: pytest.TempPathFactory) -> Iterator[int]:
    """A throw-away sshd on loopback whose test user exists only in its own mount namespace."""
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs root and sshd")
    work = tmp_path_factory.mktemp("sshd")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = open(work / "sshd.log", "wb")
    proc = subprocess.Popen(["/bin/sh", str(REPO / "tests" / "peers" / "sshd_peer.sh"), str(work), str(port),
                             SSH_USER, SSH_PASSWORD], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                break
            time.sleep(0.2)
        else:
            pytest.fail("sshd did not start: " + (work / "sshd.log").read_text(errors="replace"))
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        log.close()


def test_ssh_login_keeps_known_hosts_in_the_data_folder(make_server, win_launch, sshd):
    devices = [
        {"id": 1, "name": "ssh ok", "ipAddress": "127.0.0.1", "checkType": "ssh", "port": sshd,
         "ssh": {"username": SSH_USER, "password": SSH_PASSWORD}},
        {"id": 2, "name": "ssh wrong", "ipAddress": "127.0.0.1", "checkType": "ssh", "port": sshd,
         "ssh": {"username": SSH_USER, "password": "not-it"}, "check": {"recheckCount": 0}},
    ]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = win_launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
    agent.secrets |= {SSH_PASSWORD, "not-it"}
    got = {f.obj["deviceId"]: f.obj["status"] for f in srv.wait_for_frames("status", count=2, timeout=60)}
    assert got == {1: "up", 2: "down"}
    known = (data_folder() / "known_hosts").read_text()
    assert f"[127.0.0.1]:{sshd} ssh-ed25519 " in known, known


def test_snmp_v2c_and_v3_statuses_and_walks(make_server, win_launch, snmpd, snmpd_v3):
    port2, _ = snmpd
    port3, _ = snmpd_v3
    devices = [
        {"id": 1, "name": "v2c", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port2,
         "snmpCommunity": "public"},
        {"id": 2, "name": "v3", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port3,
         "snmpVersion": "3", "snmpV3": V3_USER},
        {"id": 3, "name": "v3 wrong", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port3,
         "snmpVersion": "3", "snmpV3": dict(V3_USER, authKey="not-the-auth-pass"), "check": {"recheckCount": 0}},
    ]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = win_launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
    agent.secrets |= {V3_USER["authKey"], V3_USER["privKey"], "not-the-auth-pass"}
    got = {f.obj["deviceId"]: f.obj["status"] for f in srv.wait_for_frames("status", count=3, timeout=60)}
    assert got == {1: "up", 2: "up", 3: "down"}
    walks = [({"type": "snmp_walk_request", "requestId": 7, "host": "127.0.0.1", "port": str(port2),
               "baseOid": "1.3.6.1.2.1.1", "community": "public"}, 7),
             ({"type": "snmp_walk_request", "requestId": "v3-walk", "host": "127.0.0.1", "port": port3,
               "baseOid": "1.3.6.1.2.1.1", "version": "3", **V3_USER}, "v3-walk")]
    for request, rid in walks:
        srv.send(request)
        reply = srv.wait_for_frame("snmp_walk_result", timeout=30,
                                   where=lambda f, rid=rid: f.obj["requestId"] == rid).obj
        assert "error" not in reply, reply
        by_oid = {r["oid"]: r for r in reply["results"]}
        assert by_oid["1.3.6.1.2.1.1.5.0"]["value"] == SYS_NAME
        assert by_oid["1.3.6.1.2.1.1.7.0"] == {"oid": "1.3.6.1.2.1.1.7.0", "type": "INTEGER", "value": "72"}


def test_winrm_service_check_through_the_systems_ntlm(make_server, win_launch, hosts):
    host = hosts("127.0.7.32")
    host.set_state({"services": {"Spooler": "Running", "W32Time": "Stopped"}})
    alice = {"username": ALICE[0], "password": ALICE[1]}
    devices = [
        wmi_device(1, host.address, {**alice, "queryType": "service", "serviceName": "Spooler"}),
        wmi_device(2, host.address, {**alice, "queryType": "service", "serviceName": "W32Time"}),
        wmi_device(3, host.address, {"username": ALICE[0], "password": "wrong", "queryType": "service",
                                     "serviceName": "Spooler"}),
    ]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = win_launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
    agent.secrets |= {ALICE[1], "wrong"}
    got = {f.obj["deviceId"]: f.obj["status"] for f in srv.wait_for_frames("status", count=3, timeout=90)}
    assert got == {1: "up", 2: "down", 3: "down"}
    assert host.events("violation") == [], "the fake host saw protocol violations"
    # The service check went through sealed NTLM messages, not a refused handshake.
    assert [e for e in host.events("request") if e["action"] == "Command"], host.events("request")


def test_local_networks_result_from_ipconfig(server, win_launch):
    win_launch(server=server)
    server.wait_for_frame("heartbeat", timeout=30)
    server.send({"type": "local_networks_request", "requestId": 5})
    reply = server.wait_for_frame("local_networks_result", timeout=30)
    assert reply.obj["requestId"] == 5
    # Wine's ipconfig lists 127.0.0.1 without a mask: no candidate, so an empty list.
    assert reply.obj["networks"] == [] or all(re.fullmatch(r"\d+\.\d+\.\d+\.\d+/\d+", n)
                                              for n in reply.obj["networks"])
    assert "error" not in reply.obj


def test_ctrl_c_closes_the_connection_and_ends_with_stopped(server, win_launch):
    # Wine turns the SIGINT of the agent's process into the console's CTRL_C_EVENT, the
    # event Ctrl+C raises on Windows.
    agent = win_launch(server=server)
    server.wait_for_frame("heartbeat", conn=1, timeout=30)
    agent.interrupt()
    assert agent.wait_exit(timeout=10) == 0, agent.stderr[-500:]
    closed = server.wait_for_close(1, timeout=6)
    assert (closed.close_code, closed.tls_close_notify) == (1000, True), closed
    last = agent.logs()[-1]
    assert (last.level, last.message) == ("INFO", "Stopped."), agent.stderr[-500:]


@pytest.fixture
def netns_prefix(lab: Lab, tmp_path: pathlib.Path) -> Iterator[str]:
    """A Wine prefix whose wineserver runs inside the lab's agent namespace. Wine's server
    creates every socket of its processes, so the server's namespace is the agent's; a
    hard-linked copy of the run's prefix gets a server of its own in a moment."""
    copy = tmp_path / "netns-prefix"
    subprocess.run(["cp", "-al", str(prefix()), str(copy)], check=True, timeout=60)
    env = dict(os.environ, WINEPREFIX=str(copy))
    server = subprocess.Popen(["ip", "netns", "exec", lab.agent_ns, "wineserver", "-f", "-p"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield str(copy)
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(5)


def test_snmp_traps_become_statuses_inside_a_namespace(lab, netns_prefix, win_launch, pki):
    # Traps come from snmptrap in the lab's second namespace to UDP 162 of the first, where no
    # other listener can hold the port.
    devices = [{"id": 7, "name": "router", "ipAddress": DEVICE_IP, "checkType": "snmp"}]
    srv = in_netns(lab.agent_ns, lambda: fake_server.FakeServer(
        pki.server.cert, pki.server.key, auth_reply=Reply.device_list(devices)).start())
    try:
        agent = win_launch(server=srv, netns=lab.agent_ns, env={"WINEPREFIX": netns_prefix})
        agent.wait_for_log("SNMP trap listener active on UDP 162.", level="INFO", timeout=30)
        srv.wait_for_frame("heartbeat", conn=1, timeout=30)
        v1 = ["snmptrap", "-v1", "-c", "unknown-community", f"{AGENT_IP}:162", "1.3.6.1.4.1.8072", DEVICE_IP]
        lab.send(*v1, "2", "0", "")
        lab.send("snmptrap", "-v2c", "-c", "another", f"{AGENT_IP}:162", "", "1.3.6.1.6.3.1.1.5.4")
        srv.wait_for_frames("status", count=2, conn=1, timeout=30)
        assert [f.obj for f in srv.frames_matching("status")] == [
            {"type": "status", "deviceId": 7, "status": "down"}, {"type": "status", "deviceId": 7, "status": "up"}]
        assert [ln.message for ln in agent.logs(regex=re.compile(r"SNMP trap: .*"))] == [
            f"SNMP trap: {DEVICE_IP} -> down (device router)", f"SNMP trap: {DEVICE_IP} -> up (device router)"]
    finally:
        srv.stop()
