"""SNMP v1/v2c end to end: a device check and a walk request answered from a real snmpd."""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from fake_server import Reply

SYS_NAME = "tamvik-e2e"


def _free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _run_snmpd(conf_text, prefix):
    """snmpd on a free loopback port with its own config; yields (port, env for the tools)."""
    if not shutil.which("snmpd") or not shutil.which("snmpwalk"):
        pytest.skip("snmpd and snmpwalk are not installed (scripts/bootstrap installs them)")
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    (work / "snmpd.conf").write_text(conf_text)
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=str(work / "state"))
    port = proc = None
    for _ in range(5):
        port = _free_udp_port()
        proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", str(work / "snmpd.conf"),
                                 f"udp:127.0.0.1:{port}"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            r = subprocess.run(["snmpget", "-v2c", "-c", "public", "-m", "", "-On", "-t", "0.3", "-r", "0",
                                f"127.0.0.1:{port}", "1.3.6.1.2.1.1.5.0"], env=env, capture_output=True,
                               text=True, timeout=5)
            if r.returncode == 0:
                break
        else:
            proc.kill()
            proc.wait(5)
            continue
        break
    else:
        pytest.fail("snmpd did not start on a loopback port")
    try:
        yield port, env
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="module")
def snmpd():
    yield from _run_snmpd(
        "rocommunity public 127.0.0.1\n"
        f"sysName {SYS_NAME}\nsysLocation lab\nsysContact ops@example.invalid\nsysServices 72\n",
        "tamvik-e2e-snmpd-")


def test_snmp_device_up_and_skip_without_community(make_server, launch, snmpd):
    port, _ = snmpd
    devices = [{"id": 1, "name": "switch", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port,
                "snmpCommunity": "public"},
               {"id": 2, "name": "nameless", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port}]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = launch(server=srv)
    status = srv.wait_for_frame("status", timeout=15)
    assert status.obj["deviceId"] == 1 and status.obj["status"] == "up"
    agent.wait_for_log("Device nameless (snmp) has no community string resolved \u2014 skipping")
    assert [f.obj["deviceId"] for f in srv.frames if f.type == "status"] == [1]


def test_walk_request_echoes_its_id_and_matches_snmpwalk(make_server, launch, snmpd):
    port, env = snmpd
    srv = make_server()
    launch(server=srv)
    srv.wait_for_frame("heartbeat")
    srv.send({"type": "snmp_walk_request", "requestId": 7, "host": "127.0.0.1", "port": str(port),
              "baseOid": "1.3.6.1.2.1.1", "community": "public"})
    reply = srv.wait_for_frame("snmp_walk_result", timeout=20).obj
    assert reply["requestId"] == 7 and "error" not in reply
    oracle = subprocess.run(["snmpwalk", "-v2c", "-c", "public", "-m", "", "-On", "-OQ", "-Oe",
                             f"127.0.0.1:{port}", "1.3.6.1.2.1.1"], env=env, capture_output=True, text=True,
                            check=True, timeout=20).stdout.splitlines()
    expected_oids = [line.split(" = ", 1)[0].lstrip(".") for line in oracle if " = " in line]
    assert [r["oid"] for r in reply["results"]] == expected_oids
    by_oid = {r["oid"]: r for r in reply["results"]}
    assert by_oid["1.3.6.1.2.1.1.5.0"]["value"] == SYS_NAME
    assert by_oid["1.3.6.1.2.1.1.7.0"] == {"oid": "1.3.6.1.2.1.1.7.0", "type": "INTEGER", "value": "72"}


@pytest.mark.parametrize("request_fields, error", [
    ({"host": "127.0.0.1", "port": "not-a-port"}, re.compile(r".*port.*")),
    ({"port": 161}, re.compile(r".*host.*")),
], ids=["bad-port", "no-host"])
def test_walk_request_failures_are_answered(make_server, launch, request_fields, error):
    srv = make_server()
    launch(server=srv)
    srv.wait_for_frame("heartbeat")
    srv.send({"type": "snmp_walk_request", **request_fields})
    reply = srv.wait_for_frame("snmp_walk_result", timeout=10)
    assert list(reply.obj) == ["type", "requestId", "results", "error"]
    assert reply.obj["requestId"] is None and reply.obj["results"] == []
    assert error.fullmatch(reply.obj["error"]), reply.obj["error"]


V3_USER = {"username": "e2e-v3", "securityLevel": "authPriv", "authProtocol": "SHA",
           "authKey": "e2e-auth-pass-7", "privProtocol": "AES", "privKey": "e2e-priv-pass-7"}


@pytest.fixture(scope="module")
def snmpd_v3():
    yield from _run_snmpd(
        "rocommunity public 127.0.0.1\n"
        f"sysName {SYS_NAME}\nsysLocation lab\nsysContact ops@example.invalid\nsysServices 72\n"
        f"createUser {V3_USER['username']} SHA {V3_USER['authKey']} AES {V3_USER['privKey']}\n"
        f"rouser {V3_USER['username']} priv\n",
        "tamvik-e2e-snmpd-v3-")


def test_snmpv3_device_up_and_walk_request(make_server, launch, snmpd_v3):
    port, env = snmpd_v3
    wrong = dict(V3_USER, authKey="not-the-auth-pass")
    devices = [{"id": 1, "name": "v3-switch", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port,
                "snmpVersion": "3", "snmpV3": V3_USER},
               {"id": 2, "name": "v3-wrong-key", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port,
                "snmpVersion": "3", "snmpV3": wrong, "check": {"recheckCount": 0}},
               {"id": 3, "name": "v3-no-credentials", "ipAddress": "127.0.0.1", "checkType": "snmp",
                "port": port, "snmpVersion": "3", "snmpCommunity": "public"}]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = launch(server=srv, secrets=(V3_USER["authKey"], V3_USER["privKey"], wrong["authKey"]))
    statuses = {f.obj["deviceId"]: f.obj for f in srv.wait_for_frames("status", count=2, timeout=20)}
    assert statuses[1]["status"] == "up" and statuses[1]["responseTimeMs"] >= 0
    assert statuses[2]["status"] == "down" and "responseTimeMs" not in statuses[2]
    agent.wait_for_log("Device v3-no-credentials (snmp v3) has no v3 credentials resolved \u2014 skipping")

    srv.send({"type": "snmp_walk_request", "requestId": "v3-walk", "host": "127.0.0.1", "port": port,
              "baseOid": "1.3.6.1.2.1.1", "version": "3", **V3_USER})
    reply = srv.wait_for_frame("snmp_walk_result", timeout=25).obj
    assert reply["requestId"] == "v3-walk" and "error" not in reply
    tool = ["snmpwalk", "-v3", "-u", V3_USER["username"], "-l", "authPriv", "-a", "SHA", "-A", V3_USER["authKey"],
            "-x", "AES", "-X", V3_USER["privKey"], "-m", "", "-On", "-OQ", f"127.0.0.1:{port}", "1.3.6.1.2.1.1"]
    oracle = subprocess.run(tool, env=env, capture_output=True, text=True, check=True, timeout=20).stdout
    expected_oids = [line.split(" = ", 1)[0].lstrip(".") for line in oracle.splitlines() if " = " in line]
    assert [r["oid"] for r in reply["results"]] == expected_oids
    by_oid = {r["oid"]: r for r in reply["results"]}
    assert by_oid["1.3.6.1.2.1.1.5.0"] == {"oid": "1.3.6.1.2.1.1.5.0", "type": "OCTET STRING", "value": SYS_NAME}

    # A failed SNMPv3 walk is an empty result, not an error.
    srv.send({"type": "snmp_walk_request", "requestId": 8, "host": "127.0.0.1", "port": port,
              "baseOid": "1.3.6.1.2.1.1", "version": "3", **wrong})
    reply = srv.wait_for_frames("snmp_walk_result", count=2, timeout=25)[1].obj
    assert reply == {"type": "snmp_walk_result", "requestId": 8, "results": []}
    assert agent.leaked_secrets() == []
