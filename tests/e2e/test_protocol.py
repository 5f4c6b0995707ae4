"""The conversation on one connection: heartbeats, device lists, branch name, ignored frames."""

from __future__ import annotations

import json
import re
import time

import pytest

from conftest import CONNECTION_LOST, DEVICES, fake_server

Reply = fake_server.Reply
HEARTBEAT = '{"type": "heartbeat"}'
CONNECTED = re.compile(r"Connected \(.*")


@pytest.mark.parametrize("setting, interval", [("1", 1.0), (" +2 ", 2.0)])
def test_heartbeat_at_once_then_every_interval(server, launch, setting, interval):
    launch(server=server, heartbeat=setting)
    beats = server.wait_for_frames("heartbeat", count=3, conn=1, timeout=3 * interval + 5)
    assert [b.text for b in beats] == [HEARTBEAT] * 3
    replied = server.sent[0].t
    assert beats[0].t - replied < 0.5, "the first heartbeat must follow the first reply at once"
    gaps = [later.t - earlier.t for earlier, later in zip(beats, beats[1:])]
    assert all(interval - 0.15 < g < interval + 0.5 for g in gaps), gaps


BIG_PAD = "x" * (16 * 1024 * 1024)


@pytest.mark.parametrize("reply, line", [
    (Reply.device_list(DEVICES, branch_name="Main"),
     "Connected (branch: Main). Monitoring 2 device(s)."),
    (Reply.device_list(), "Connected (branch: None). Monitoring 0 device(s)."),
    (Reply.device_list(DEVICES[:1], branch_name=""),
     "Connected (branch: None). Monitoring 1 device(s)."),
    (Reply.device_list(DEVICES, branch_name="Zürich — Süd"),
     "Connected (branch: Zürich — Süd). Monitoring 2 device(s)."),
    # A device list of thousands of records comes as one frame of many MiB.
    (Reply.device_list(DEVICES, branch_name="Big", notes=BIG_PAD),
     "Connected (branch: Big). Monitoring 2 device(s)."),
], ids=["branch", "no-branch", "empty-branch", "non-ascii-branch", "16-MiB-frame"])
def test_first_device_list(make_server, launch, reply, line):
    srv = make_server(auth_reply=reply)
    agent = launch(server=srv)
    agent.wait_for_log(line, level="INFO", timeout=20)
    srv.wait_for_frame("heartbeat", conn=1)
    assert not agent.logs(regex=CONNECTION_LOST)


LATER_LIST = fake_server.device_list_message(DEVICES + [dict(DEVICES[0], id=3)])


@pytest.mark.parametrize("frame", [
    LATER_LIST,
    json.dumps(LATER_LIST).encode(),
    '{"type": "heartbeat", "type": "device_list", "devices": [1, 2, 3]}',
], ids=["text", "binary-frame", "duplicate-key-last-wins"])
def test_later_device_list_updates(make_server, launch, frame):
    srv = make_server(auth_reply=Reply.device_list(DEVICES, branch_name="Main"))
    agent = launch(server=srv)
    agent.wait_for_log("Connected (branch: Main). Monitoring 2 device(s).")
    srv.send(frame)
    update = agent.wait_for_log("Device list updated: 3 device(s).", level="INFO")
    srv.wait_for_frame("heartbeat", conn=1, after=update.t)
    assert len(agent.logs(regex=CONNECTED)) == 1
    assert not agent.logs(regex=CONNECTION_LOST)


def test_first_reply_of_another_type_runs_without_connected_line(make_server, launch):
    srv = make_server(auth_reply=Reply.frame({"type": "welcome"}))
    agent = launch(server=srv)
    srv.wait_for_frames("heartbeat", count=2, conn=1)
    srv.send(fake_server.device_list_message(DEVICES[:1], branch_name="Late"))
    agent.wait_for_log("Device list updated: 1 device(s).", level="INFO")
    assert not agent.logs(regex=CONNECTED)


@pytest.mark.parametrize("empty", ["", None, fake_server.MISSING],
                         ids=["empty-text", "null", "absent"])
def test_empty_branch_name_keeps_previous(make_server, launch, empty):
    srv = make_server(auth_reply=Reply.device_list(branch_name=empty))
    srv.queue_auth_replies(Reply.device_list(DEVICES, branch_name="North"))
    agent = launch(server=srv)
    agent.wait_for_log("Connected (branch: North). Monitoring 2 device(s).")
    srv.send(fake_server.device_list_message(DEVICES[:1], branch_name="South"))
    agent.wait_for_log("Device list updated: 1 device(s).")
    srv.send(fake_server.device_list_message(DEVICES, branch_name=empty))
    agent.wait_for_log("Device list updated: 2 device(s).")
    srv.close()
    agent.wait_for_log("Connected (branch: South). Monitoring 0 device(s).", timeout=15)


def test_device_list_without_devices_still_applies_branch_name(make_server, launch):
    srv = make_server(auth_reply=Reply.device_list(branch_name=""))
    srv.queue_auth_replies(Reply.device_list(DEVICES, branch_name="North"))
    agent = launch(server=srv)
    agent.wait_for_log("Connected (branch: North). Monitoring 2 device(s).")
    srv.send({"type": "device_list", "branchName": "East"})
    agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING")
    agent.wait_for_log("Connected (branch: East). Monitoring 0 device(s).", timeout=15)
    assert not agent.logs(regex=re.compile(r"Device list updated.*"))


@pytest.mark.parametrize("frame", [
    {"type": "no_such_type", "devices": []},
    {"devices": [], "branchName": "X"},
    {"type": 7},
    {"type": "error", "message": "an error after the first reply"},
], ids=["unknown-type", "no-type", "type-not-text", "late-error"])
def test_ignored_frames_keep_the_connection(server, launch, frame):
    agent = launch(server=server)
    server.wait_for_frame("heartbeat", conn=1)
    server.send(frame)
    sent_at = time.monotonic()
    server.wait_for_frames("heartbeat", count=2, conn=1, after=sent_at)
    assert len(server.connections) == 1
    assert not agent.logs(regex=CONNECTION_LOST)
    assert not agent.logs(regex=re.compile(r"Server refused.*"))


@pytest.mark.parametrize("size", [6_000, 70_000], ids=["16-bit-length", "64-bit-length"])
def test_every_message_is_one_text_frame(server, launch, size):
    """A long reply (the request id is echoed) goes out as one text frame with fin set, as
    does every other message; nothing arrives as a continuation."""
    request_id = "r" * size
    launch(server=server)
    server.wait_for_frame("heartbeat", conn=1)
    server.send({"type": "local_networks_request", "requestId": request_id})
    reply = server.wait_for_frame("local_networks_result", conn=1, timeout=20)
    assert json.loads(reply.text)["requestId"] == request_id
    server.wait_for_frame("heartbeat", conn=1, after=reply.t)
    data = [w for w in server.wire if w.conn == 1 and w.opcode in (
        fake_server.OP_CONTINUATION, fake_server.OP_TEXT, fake_server.OP_BINARY)]
    messages = server.frames_matching(conn=1)
    assert [(w.opcode, w.fin) for w in data] == [(fake_server.OP_TEXT, True)] * len(messages)
    assert [w.length for w in data] == [len(m.text.encode()) for m in messages]
    assert max(w.length for w in data) > size


def _memory_kib(pid: int) -> dict[str, int]:
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def test_a_huge_list_of_junk_costs_a_small_multiple_is_given_back_and_floods_no_log(server, launch):
    """16 MiB of one-digit devices: each becomes a value of its own while the list is held,
    so some multiple of the frame is unavoidable; it must stay bounded, come back once a
    small list replaces it, and the bad records must not flood the log."""
    agent = launch(server=server, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
    server.wait_for_frame("heartbeat", conn=1)
    before = _memory_kib(agent.proc.pid)
    count = (8 << 20) + 1
    frame = '{"type": "device_list", "devices": [' + "0," * (count - 1) + "0]}"
    server.send(frame)
    agent.wait_for_log(f"Device list updated: {count} device(s).", level="INFO", timeout=60)
    server.send(fake_server.device_list_message(DEVICES))
    agent.wait_for_log("Device list updated: 2 device(s).", level="INFO", timeout=60)
    time.sleep(1)
    after = _memory_kib(agent.proc.pid)
    frame_kib = len(frame) >> 10
    grown = after["VmHWM"] - before["VmRSS"]
    print(f"frame {frame_kib} KiB, peak grew by {grown} KiB ({grown / frame_kib:.1f}x), "
          f"resident {before['VmRSS']} -> {after['VmRSS']} KiB")
    assert grown < 16 * frame_kib, (before, after)
    assert after["VmRSS"] < before["VmRSS"] + 8 * 1024, (before, after)
    bad = agent.logs(regex=re.compile(r"Check of device \(unnamed\) failed: .*"), level="WARNING")
    assert len(bad) == 100, len(bad)
    assert agent.logs(f"{count - 100} more device record(s) cannot be checked and are skipped", level="WARNING")
