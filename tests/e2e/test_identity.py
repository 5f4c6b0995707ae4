"""The identity in auth when the system's host name or machine id is unusual (needs root)."""

from __future__ import annotations

import contextlib
import ctypes
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
from typing import Iterator

import pytest

from conftest import TOKEN, expected_auth, fake_server


def test_non_ascii_host_name_is_escaped_and_hashed_as_utf8(server, launch):
    launch(server=server, hostname="büro-pc".encode("utf-8"))
    assert server.wait_for_frame("auth", conn=1).text == expected_auth(TOKEN, host="büro-pc")


def test_host_name_that_is_not_utf8_still_gives_valid_json(server, launch):
    launch(server=server, hostname=b"pc-\xff\xfe")
    frame = server.wait_for_frame("auth", conn=1)
    assert frame.text.isascii(), frame.text
    auth = json.loads(frame.text)
    assert auth["hostname"] == "pc-\ufffd\ufffd"
    assert re.fullmatch(r"[0-9a-f]{32}", auth["machineId"]), auth["machineId"]


def hardware_address_ids(host: str) -> set[str]:
    """Every machine id the hardware-address fallback may give: one per non-zero MAC here."""
    ids = set()
    for path in pathlib.Path("/sys/class/net").glob("*/address"):
        mac = path.read_text().strip()
        if re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", mac) and int(mac.replace(":", ""), 16):
            raw = f"node:{int(mac.replace(':', ''), 16)}"
            ids.add(hashlib.sha256(f"{raw}|{host}".encode()).hexdigest()[:32])
    return ids


def test_empty_machine_id_falls_back_to_hardware_address(make_server, launch):
    candidates = hardware_address_ids("e2e-host")
    if not candidates:
        pytest.skip("no network interface with a hardware address on this machine")
    srv = make_server()
    srv.queue_auth_replies(fake_server.Reply.close())
    launch(server=srv, hostname=b"e2e-host", hide_machine_id=True)
    first = srv.wait_for_frame("auth", conn=1)
    second = srv.wait_for_frame("auth", conn=2)
    machine_id = json.loads(first.text)["machineId"]
    assert machine_id in candidates, f"{machine_id} is no digest of a local hardware address"
    assert second.text == first.text, "the identity must stay the same across connections"


CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def thread_in_netns(name: str) -> Iterator[None]:
    """Moves the calling thread (only it) into a namespace; threads it starts stay there."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {name}")
        try:
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                os._exit(70)  # never let the test go on from the wrong namespace
    finally:
        os.close(target)
        os.close(own)


def run(*argv: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


@pytest.fixture
def bare_netns() -> Iterator[str]:
    """A namespace of our own with only lo and no route anywhere."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and ip(8) for a network namespace")
    name = f"tvk-id-{os.getpid()}"
    guard = "unreachable" not in run("ip", "route", "show", "10.77.0.0/16").stdout
    if guard:
        run("ip", "route", "add", "unreachable", "10.77.0.0/16")
    run("ip", "netns", "del", name, check=False)
    run("ip", "netns", "add", name)
    try:
        run("ip", "-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        run("ip", "netns", "del", name, check=False)
        if guard:
            run("ip", "route", "del", "unreachable", "10.77.0.0/16", check=False)


def test_hardware_address_fallback_ignores_interfaces_that_appear_later(make_server, launch,
                                                                         bare_netns):
    """Without /etc/machine-id a container's bridge or a VPN must not change the identity."""
    first_mac, later_mac = "02:00:00:77:00:01", "02:00:00:77:00:03"
    # veth pairs with both ends inside the namespace: no device behind them, so they are
    # ranked by name, and the pair added later comes first.
    run("ip", "-n", bare_netns, "link", "add", "tvkd1", "address", first_mac, "type", "veth",
        "peer", "name", "tvkd2", "address", "02:00:00:77:00:02")
    with thread_in_netns(bare_netns):
        srv = make_server()
    srv.queue_auth_replies(fake_server.Reply.close())
    launch(server=srv, netns=bare_netns, hostname=b"e2e-host", hide_machine_id=True)
    first = srv.wait_for_frame("auth", conn=1)
    run("ip", "-n", bare_netns, "link", "add", "tvka0", "address", later_mac, "type", "veth",
        "peer", "name", "tvka1", "address", "02:00:00:77:00:04")
    second = srv.wait_for_frame("auth", conn=2, timeout=15)
    raw = f"node:{int(first_mac.replace(':', ''), 16)}"
    expected = hashlib.sha256(f"{raw}|e2e-host".encode()).hexdigest()[:32]
    assert json.loads(first.text)["machineId"] == expected
    assert second.text == first.text, "the identity must not follow a new interface"
