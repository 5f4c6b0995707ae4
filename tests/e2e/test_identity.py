"""The identity in auth when the system's host name or machine id is unusual (needs root)."""

from __future__ import annotations

import hashlib
import json
import pathlib
import re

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
