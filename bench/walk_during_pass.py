#!/usr/bin/python3
"""How long an SNMP walk takes while a check pass has devices waiting to re-check, against the
same walk on an idle agent, in the same run.

An snmpd on a loopback port serves the walks. The idle agent has no devices. The busy agent
gets `--waiting` tcp devices on ports that refuse: each one's first attempt fails at once,
then it waits out the default profile's 10 s re-check delay. Walks are sent one at a time
inside that window (none in the first second, none after the first status arrives, so the
agent is truly waiting for every re-check while a walk runs). Both agents run at the same
time and the walks alternate between them, so a shared machine's load falls on both alike.
Each walk's time is from the request sent to the result received at the fake server.
`--waiting 0` is the control: two idle agents.

Usage: bench/walk_during_pass.py [--waiting 500] [--passes 4] [--oid 1.3.6.1.2.1] [build/tamvik-agent]
"""
import argparse
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
sys.path.insert(0, str(ROOT / "bench"))
import fake_server  # noqa: E402
import testca  # noqa: E402

RECHECK_DELAY_S = 10  # the default profile's re-check delay
WINDOW_S = (1.0, RECHECK_DELAY_S - 1.5)  # walks start inside this part of the wait


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_snmpd(work):
    conf = work / "snmpd.conf"
    conf.write_text("rocommunity public 127.0.0.1\nsysName walk-bench\n")
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=str(work / "state"))
    port = free_udp_port()
    proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", str(conf), f"udp:127.0.0.1:{port}"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["snmpget", "-v2c", "-c", "public", "-m", "", "-t", "0.3", "-r", "0",
                            f"127.0.0.1:{port}", "1.3.6.1.2.1.1.5.0"], env=env, capture_output=True, timeout=5)
        if r.returncode == 0:
            return proc, port
    proc.kill()
    proc.wait(5)
    raise SystemExit("snmpd did not answer on its loopback port")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def start_agent(binary, srv):
    started = time.monotonic()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
    env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="x", TAMVIK_CHECK_INTERVAL_SECONDS="3600")
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    auth = srv.wait_for_frame("auth", after=started, timeout=30)
    return proc, auth.conn


def one_walk(srv, conn, request_id, snmp_port, oid):
    sent = time.monotonic()
    srv.send({"type": "snmp_walk_request", "requestId": request_id, "host": "127.0.0.1", "port": snmp_port,
              "baseOid": oid, "community": "public"}, conn=conn)
    reply = srv.wait_for_frame("snmp_walk_result", conn=conn, after=sent, timeout=30,
                               where=lambda f: f.obj.get("requestId") == request_id)
    if "error" in reply.obj or not reply.obj.get("results"):
        raise SystemExit(f"walk failed: {reply.text[:200]}")
    return reply.t - sent, len(reply.obj["results"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=str(ROOT / "build" / "tamvik-agent"))
    ap.add_argument("--waiting", type=int, default=500)
    ap.add_argument("--passes", type=int, default=4)
    ap.add_argument("--oid", default="1.3.6.1.2.1")
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-walkbench-"))
    pki = testca.make_test_pki(work / "pki")
    snmpd, snmp_port = start_snmpd(work)
    # The agent trusts only the cacert.pem beside it: a folder of its own with the test CA.
    (work / "agent").mkdir()
    binary = str(work / "agent" / "tamvik-agent")
    shutil.copy2(args.binary, binary)
    shutil.copy2(pki.ca_cert, work / "agent" / "cacert.pem")
    # Bound but not listening: a connect is refused at once.
    closed = []
    for _ in range(16):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        closed.append(s)
    devices = [{"id": i, "name": f"d{i}", "ipAddress": "127.0.0.1", "checkType": "tcp",
                "port": closed[i % len(closed)].getsockname()[1]} for i in range(1, args.waiting + 1)]
    idle, busy, oids = [], [], 0
    request_id = 0
    try:
        for n in range(args.passes):
            # Both agents run at once and the walks alternate between them, so both see the
            # same load of the (shared) machine.
            idle_srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                              auth_reply=fake_server.Reply.device_list([])).start()
            busy_srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                              auth_reply=fake_server.Reply.stall()).start()
            idle_agent = busy_agent = None
            try:
                idle_agent, idle_conn = start_agent(binary, idle_srv)
                idle_srv.wait_for_frame("heartbeat", conn=idle_conn, timeout=90)
                busy_agent, busy_conn = start_agent(binary, busy_srv)
                # Every device is refused once and then waits out its re-check delay.
                busy_srv.send(fake_server.device_list_message(devices, branch_name="Walk"), conn=busy_conn)
                listed = time.monotonic()
                time.sleep(WINDOW_S[0])
                counted = 0
                while time.monotonic() - listed < WINDOW_S[1]:
                    request_id += 1
                    took_idle, oids = one_walk(idle_srv, idle_conn, request_id, snmp_port, args.oid)
                    request_id += 1
                    took_busy, oids = one_walk(busy_srv, busy_conn, request_id, snmp_port, args.oid)
                    if busy_srv.frames_matching("status", conn=busy_conn):
                        break  # the re-checks have begun: this pair no longer counts
                    idle.append(took_idle)
                    busy.append(took_busy)
                    counted += 1
                print(f"pass {n + 1}: {counted} walk pairs while {args.waiting} devices waited", flush=True)
            finally:
                for agent in (idle_agent, busy_agent):
                    if agent is not None:
                        stop(agent)
                idle_srv.stop()
                busy_srv.stop()
    finally:
        stop(snmpd)
        for s in closed:
            s.close()
        shutil.rmtree(work, ignore_errors=True)

    if not idle or not busy:
        raise SystemExit("no walk measured")
    mi, mb = statistics.median(idle), statistics.median(busy)
    print(f"walk of {args.oid} ({oids} values), {len(idle)} pairs; idle agent: median {mi * 1000:.1f} ms, "
          f"fastest {min(idle) * 1000:.1f} ms; with {args.waiting} devices waiting to re-check: median "
          f"{mb * 1000:.1f} ms, fastest {min(busy) * 1000:.1f} ms; busy/idle medians {mb / mi:.2f}, "
          f"fastest {min(busy) / min(idle):.2f} (target 0.8-1.2)")

if __name__ == "__main__":
    main()
