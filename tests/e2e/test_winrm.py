"""WinRM checks end to end: the fake Windows host proved against Debian's python3-winrm, then
the real agent checking "wmi" devices on it through the fake server."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

from fake_server import Reply

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "peers"))
from winrm_peer import PeerProcess  # noqa: E402

USERS = ["CORP:alice:S3cret! p\u00e4ss", ":bob:hunter2"]
ALICE = ("CORP\\alice", "S3cret! p\u00e4ss")
SERVICE = ("try {{ if ((Get-Service -Name '{}' -ErrorAction Stop).Status -eq 'Running') {{ exit 0 }} "
           "else {{ exit 1 }} }} catch {{ exit 1 }}")
# python3-winrm's NTLM code needs MD4, which OpenSSL 3 keeps in its legacy provider.
OPENSSL_LEGACY = textwrap.dedent("""\
    openssl_conf = openssl_init
    [openssl_init]
    providers = provider_sect
    [provider_sect]
    default = default_sect
    legacy = legacy_sect
    [default_sect]
    activate = 1
    [legacy_sect]
    activate = 1
    """)


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    """Fake Windows hosts on their own loopback addresses, started once for the module."""
    started = {}

    def get(address):
        if address not in started:
            started[address] = PeerProcess(address, str(tmp_path_factory.mktemp("winrm")), USERS, lifetime=600)
        host = started[address]
        host.set_state({})
        host.clear()
        return host

    yield get
    for h in started.values():
        h.stop()


def no_violations(host):
    assert host.events("violation") == [], "the fake host saw protocol violations"


def actions(host):
    return [e["action"] for e in host.events("request")]


def pywinrm(tmp_path, address, user, password, calls, encryption="always"):
    """Runs python3-winrm in its own interpreter (OpenSSL reads its config once, at start).
    `calls` is a list of ("ps", script) or ("cmd", command line); gives one exit code or
    exception name per call."""
    conf = tmp_path / "openssl-legacy.cnf"
    conf.write_text(OPENSSL_LEGACY)
    driver = textwrap.dedent("""\
        import json, sys, winrm
        address, user, password, encryption, calls = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
        s = winrm.Session("http://%s:5985/wsman" % address, auth=(user, password), transport="ntlm",
                          message_encryption=encryption, read_timeout_sec=15, operation_timeout_sec=10)
        out = []
        for kind, text in calls:
            try:
                r = s.run_ps(text) if kind == "ps" else s.run_cmd(text)
                out.append(r.status_code)
            except Exception as e:
                out.append(type(e).__name__)
        print(json.dumps(out))
        """)
    import json
    env = dict(os.environ, OPENSSL_CONF=str(conf))
    proc = subprocess.run(["/usr/bin/python3", "-c", driver, address, user, password, encryption,
                           json.dumps(calls)], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_reference_client_agrees_with_the_fake_host(hosts, tmp_path):
    host = hosts("127.0.7.21")
    host.set_state({"services": {"O'Brien's Service": "Running", "Spooler": "Stopped"}})
    ours = "powershell -NoProfile -NonInteractive -EncodedCommand ZQB4AGkAdAAgADMA"  # exit 3
    got = pywinrm(tmp_path, host.address, *ALICE, [
        ("ps", SERVICE.format("O''Brien''s Service")),
        ("ps", SERVICE.format("Spooler")),
        ("ps", "Get-Date; exit 3"),
        ("cmd", ours),
    ])
    assert got == [0, 1, 3, 3]
    no_violations(host)
    assert actions(host) == ["Create", "Command", "Receive", "Signal", "Delete"] * 4
    commands = [e for e in host.events("request") if e["action"] == "Command"]
    assert commands[0]["outcome"] == {"exit": 0, "service": "O'Brien's Service"}
    assert commands[3]["flags"] == ["-NoProfile", "-NonInteractive"]
    assert [a["user"] for a in host.events("auth")] == ["CORP\\alice"]

    # The host refuses a wrong password and, like a default Windows host, any message that
    # is not sealed.
    host.clear()
    assert pywinrm(tmp_path, host.address, "CORP\\alice", "wrong", [("ps", "exit 0")]) == \
        ["InvalidCredentialsError"]
    assert pywinrm(tmp_path, host.address, *ALICE, [("ps", "exit 0")], encryption="never") == \
        ["InvalidCredentialsError"]
    assert [v["detail"] for v in host.events("violation")][0].startswith("unsealed message")
    assert actions(host) == []


def statuses(srv, after=None):
    return [(f.obj["deviceId"], f.obj["status"], f.obj.get("responseTimeMs"))
            for f in srv.frames_matching("status", after=after)]


def wmi_device(ident, address, wmi, **extra):
    d = {"id": ident, "name": f"win {ident}", "ipAddress": address, "checkType": "wmi",
         "check": {"recheckDelaySeconds": 0}}
    if wmi is not None:
        d["wmi"] = wmi
    d.update(extra)
    return d


def test_agent_checks_wmi_devices(hosts, make_server, launch):
    host = hosts("127.0.7.22")
    silent = hosts("127.0.7.23")  # receives only devices whose inputs make no script
    host.set_state({"services": {"O'Brien's Service": "Running", "Spooler": "Stopped"},
                    "disks": {"C:": 12.0}})
    alice = {"username": ALICE[0], "password": ALICE[1]}
    devices = [
        wmi_device(1, host.address, {**alice, "queryType": "service", "serviceName": "O'Brien's Service"},
                   port=1),
        wmi_device(2, host.address, {**alice, "queryType": "service", "serviceName": "Spooler"}),
        wmi_device(3, host.address, {**alice, "queryType": "custom", "customCommand": "Write-Output 'x'\nexit 3"}),
        wmi_device(4, host.address, {**alice, "queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 0}),
        wmi_device(5, silent.address, {**alice, "queryType": "disk", "diskDrive": "C", "diskThresholdPercent": 0}),
        wmi_device(6, silent.address, {**alice, "queryType": "service", "serviceName": ""}),
        wmi_device(7, host.address, None),
        wmi_device(8, host.address, {"username": "bob", "queryType": "custom", "customCommand": "exit 0"}),
        wmi_device(9, host.address, {"username": "bob", "password": "not-hunter2", "queryType": "custom",
                                     "customCommand": "exit 0"}),
    ]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "1"},
                   secrets=(ALICE[1], "not-hunter2"))
    first = srv.wait_for_frames("status", count=7, timeout=30)
    got = [(f.obj["deviceId"], f.obj["status"]) for f in first]
    assert got == [(1, "up"), (2, "down"), (3, "down"), (4, "up"), (5, "down"), (6, "down"), (9, "down")]
    assert isinstance(first[0].obj["responseTimeMs"], int)
    assert "responseTimeMs" not in first[1].obj
    agent.wait_for_log("Device win 7 (wmi) has no credentials/config resolved \u2014 skipping", level="WARNING")
    agent.wait_for_log(regex=re.compile(r"Check of device win 8 failed: .*password.*"), level="WARNING")

    # The service is started: the next pass finds it running.
    host.set_state({"services": {"O'Brien's Service": "Running", "Spooler": "Running"}, "disks": {"C:": 12.0}})
    changed = time.monotonic()
    srv.wait_for_frame("status", after=changed, timeout=20,
                       where=lambda f: f.obj["deviceId"] == 2 and f.obj["status"] == "up")

    assert silent.events("connect") == []
    no_violations(host)
    scripts = [e["script"] for e in host.events("request") if e["action"] == "Command"]
    assert "Write-Output 'x'\nexit 3" in scripts
    assert SERVICE.format("O''Brien''s Service") in scripts
    assert all(e["operation_timeout"] == "PT10S" for e in host.events("request"))
    assert len(srv.connections) == 1


def test_a_script_that_never_ends_is_down_after_the_check_limit(hosts, make_server, launch):
    host = hosts("127.0.7.24")
    host.set_state({"scripts": {"while ($true) { Start-Sleep 1 }": {"stall": True}}})
    devices = [wmi_device(1, host.address, {"username": "bob", "password": "hunter2", "queryType": "custom",
                                            "customCommand": "while ($true) { Start-Sleep 1 }"})]
    srv = make_server(auth_reply=Reply.device_list(devices))
    launch(server=srv, env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"})
    status = srv.wait_for_frame("status", timeout=45)
    assert status.obj["status"] == "down"
    started = host.events("connect")[0]["t"]
    # Receives time out every 10 s and are asked again; at 30 s the check gives up.
    assert 29.5 <= status.t - started <= 36.0
    seen = actions(host)
    assert seen[:2] == ["Create", "Command"] and seen[-2:] == ["Signal", "Delete"]
    assert seen.count("Receive") == len(seen) - 4 >= 3
    no_violations(host)
