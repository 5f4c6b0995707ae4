"""Libraries only some devices need: the idle agent maps none of them, the first SSH and WinRM
checks load libssh and GSSAPI, and a library that cannot be used makes those checks down with
one warning while the agent and its other checks carry on."""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import pytest

from fake_server import Reply, device_list_message

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "peers"))
from winrm_peer import PeerProcess  # noqa: E402

WINRM_ADDRESS = "127.0.7.61"
USERS = ["CORP:carol:c4rol-pw"]
ON_DEMAND = ("libssh.so", "libgssapi_krb5.so", "libkrb5.so", "libk5crypto.so")
# Never mapped at all: ICU is linked statically, its data file not at all.
NEVER = ("libicuuc.so", "libicudata.so")


def mapped_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in parts[5]:
                libs.add(os.path.basename(parts[5]))
    return libs


def linked_libraries(exe):
    """What the executable needs at start, its own entries and theirs (ldd)."""
    out = subprocess.run(["ldd", str(exe)], capture_output=True, text=True, timeout=30, check=True).stdout
    return {os.path.basename(ln.split("=>")[1].split("(")[0].strip()) for ln in out.splitlines() if "=>" in ln}


def mapped(libs, prefix):
    return any(name.startswith(prefix) for name in libs)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tcp_device(ident, port):
    return {"id": ident, "name": f"tcp {ident}", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": port}


def ssh_device(ident, port):
    return {"id": ident, "name": f"ssh {ident}", "ipAddress": "127.0.0.1", "checkType": "ssh", "port": port,
            "ssh": {"username": "u", "password": "p"}, "check": {"recheckCount": 0}}


def wmi_device(ident):
    return {"id": ident, "name": f"win {ident}", "ipAddress": WINRM_ADDRESS, "checkType": "wmi",
            "check": {"recheckCount": 0},
            "wmi": {"username": "CORP\\carol", "password": "c4rol-pw", "queryType": "custom",
                    "customCommand": "exit 0"}}


@pytest.fixture
def winrm_host(tmp_path):
    host = PeerProcess(WINRM_ADDRESS, str(tmp_path / "winrm"), USERS, lifetime=300)
    yield host
    host.stop()


@pytest.fixture
def listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    yield sock.getsockname()[1]
    sock.close()


def test_ssh_and_winrm_libraries_load_at_their_first_check(make_server, launch, winrm_host, listener,
                                                             agent_binary):
    # A library that something linked needs anyway is mapped from the start; only the rest
    # shows whether the agent itself waits for the first check.
    linked = linked_libraries(agent_binary)
    on_demand = [p for p in ON_DEMAND if not mapped(linked, p)]
    assert "libssh.so" in on_demand, f"the executable links libssh: {sorted(linked)}"
    srv = make_server(auth_reply=Reply.device_list([tcp_device(1, listener)]))
    agent = launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"}, secrets=("c4rol-pw",))
    first = srv.wait_for_frame("status", timeout=20)
    assert first.obj["status"] == "up"
    idle = mapped_libraries(agent.proc.pid)
    assert not [p for p in on_demand + list(NEVER) if mapped(idle, p)], sorted(idle)

    # A new device list starts a pass at once, with an SSH device (nothing listens: down)
    # and a WinRM device whose host accepts the login (up, through the loaded GSSAPI).
    since = time.monotonic()
    srv.send(device_list_message([tcp_device(1, listener), ssh_device(2, closed_port()), wmi_device(3)]),
             conn=first.conn)
    got = srv.wait_for_frames("status", count=3, after=since, timeout=40)
    assert [(f.obj["deviceId"], f.obj["status"]) for f in got] == [(1, "up"), (2, "down"), (3, "up")]
    now = mapped_libraries(agent.proc.pid)
    assert mapped(now, "libssh.so") and mapped(now, "libgssapi_krb5.so"), sorted(now)
    assert not [p for p in NEVER if mapped(now, p)], sorted(now)
    assert agent.logs(level="WARNING") == []


def test_unusable_libraries_make_their_checks_down_with_one_warning(make_server, launch, winrm_host,
                                                                     listener, tmp_path, agent_binary):
    # A library by the right name that is not the right library: found first through the
    # search path, it loads, but has none of the functions. One that the executable links
    # anyway cannot be swapped so (the agent would not start): that check is left out.
    gssapi_on_demand = not mapped(linked_libraries(agent_binary), "libgssapi_krb5.so")
    fake = tmp_path / "fake-libs"
    fake.mkdir()
    zlib = pathlib.Path("/lib/x86_64-linux-gnu/libz.so.1").resolve()
    for name in ("libssh.so.4", "libgssapi_krb5.so.2") if gssapi_on_demand else ("libssh.so.4",):
        shutil.copy2(zlib, fake / name)
    devices = [tcp_device(1, listener), ssh_device(2, closed_port()), wmi_device(3)]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "1", "LD_LIBRARY_PATH": str(fake)},
                   secrets=("c4rol-pw",))
    got = srv.wait_for_frames("status", count=9, timeout=40)
    wmi = "down" if gssapi_on_demand else "up"
    assert [(f.obj["deviceId"], f.obj["status"]) for f in got] == [(1, "up"), (2, "down"), (3, wmi)] * 3
    warnings = [ln.message for ln in agent.logs(level="WARNING")]
    ssh = [w for w in warnings if w.startswith("SSH checks are off: libssh.so.4 cannot be loaded")]
    winrm = [w for w in warnings if w.startswith("WinRM checks are off: libgssapi_krb5.so.2 cannot be loaded")]
    assert len(ssh) == 1 and "ssh_new" in ssh[0], warnings
    if gssapi_on_demand:
        assert len(winrm) == 1 and "gss_display_status" in winrm[0], warnings
        # The host was never asked to log anyone in.
        assert winrm_host.events("request") == []
    assert agent.proc.poll() is None


def test_the_cpp_runtime_is_linked_in_without_its_stream_and_locale_code(agent_binary):
    # One stream or std::filesystem call in the agent links the runtime's locale machinery,
    # about 900 kB of it, into every agent's resident memory.
    linked = linked_libraries(agent_binary)
    assert not [p for p in ("libstdc++.so", "libgcc_s.so") if mapped(linked, p)], sorted(linked)
    symbols = subprocess.run(["nm", "-C", "--defined-only", str(agent_binary)], capture_output=True, text=True,
                             timeout=60).stdout
    if not symbols:
        pytest.skip("the executable has no symbol table")
    linked_in = {name for name in ("std::ios_base::Init::Init()", "std::locale::_Impl::_Impl(unsigned long)")
                 if name in symbols}
    assert not linked_in, f"linked into the executable: {sorted(linked_in)}"
