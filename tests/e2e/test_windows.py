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
from typing import Any, Iterator, Optional

import pytest

import fake_server
from conftest import REPO, TOKEN, Agent
from fake_server import Reply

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
    data_config=bytes for the data folder's config.env) -> Agent."""
    agents: list[Agent] = []

    def start(*, server: Optional[fake_server.FakeServer] = None, token: Optional[str] = TOKEN,
              env: Optional[dict[str, Optional[str]]] = None, config_env: Optional[bytes] = None,
              data_config: Optional[bytes] = None) -> Agent:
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
        agent = Agent(folder, [str(WINE_RUN), str(exe)], environ, folder,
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


def test_statuses_for_ping_and_tcp(make_server, win_launch):
    with tcp_listener() as open_port, fake_server.refusing_port() as closed_port:
        devices = [
            {"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "ping"},
            {"id": 2, "name": "open", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": open_port},
            {"id": 3, "name": "closed", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": closed_port,
             "check": {"recheckDelaySeconds": 0}},
            {"id": 4, "name": "telnet", "ipAddress": "127.0.0.1", "checkType": "telnet", "port": open_port},
        ]
        srv = make_server(auth_reply=Reply.device_list(devices))
        win_launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "2"})
        srv.wait_for_frames("status", count=len(devices), timeout=60)
        got = [(f.obj["deviceId"], f.obj["status"]) for f in srv.frames if f.type == "status"]
        assert got[:4] == [(1, "up"), (2, "up"), (3, "down"), (4, "up")]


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
