#!/usr/bin/python3
"""Agent-loop CPU for a burst of traps queued behind a server that paused reading.

The agent and its fake server run inside a network namespace of this script's own (loopback
only, so the agent can bind UDP 162 without clashing with the machine). The device list holds
one device at 127.0.0.1; the server stops reading, COUNT SNMPv2c linkDown traps are sent to
the agent from 127.0.0.1, then the server reads again. Reported: CPU seconds of the agent loop
thread (the main thread in console mode) from the first trap until the server has received
every status, and, as a peer from the same run, the CPU seconds of python3-websockets sending
the same COUNT status texts through one connection to a server that paused reading likewise.

Usage (root): bench/trap_send_queue.py [path/to/tamvik-agent] [COUNT]
"""
import asyncio
import ctypes
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
import fake_server  # noqa: E402
import testca  # noqa: E402

import websockets  # noqa: E402

CLONE_NEWNET = 0x40000000
GUARD = "10.77.0.0/16"
_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(ns, fn):
    """fn() on a thread inside namespace ns; threads it starts stay there."""
    out = {}

    def run():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns into {ns}")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as exc:
            out["error"] = exc

    t = threading.Thread(target=run)
    t.start()
    t.join(300)
    if t.is_alive():
        raise SystemExit(f"work inside {ns} did not finish within 300 s")
    if "error" in out:
        raise out["error"]
    return out.get("value")


def thread_cpu_s(pid, tid):
    fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def captured_trap():
    """One linkDown trap as net-snmp's snmptrap writes it, caught on a loopback port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10)
    port = sock.getsockname()[1]
    subprocess.run(["snmptrap", "-v2c", "-c", "public", f"127.0.0.1:{port}", "",
                    "1.3.6.1.6.3.1.1.5.3"], check=True, timeout=10,
                   env=dict(os.environ, MIBS=""))
    data = sock.recv(65536)
    sock.close()
    return data


def wait_until(what, ready, timeout):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def peer_websockets(srv, texts):
    """CPU seconds of python3-websockets sending `texts` on one connection while the server
    pauses reading, until the server has them all (measured on the sending thread)."""
    ctx = ssl.create_default_context(cafile=str(srv.ca))
    result = {}

    async def run():
        async with websockets.connect(srv.url, ssl=ctx, max_size=None) as ws:
            await ws.send('{"type": "auth"}')
            await ws.recv()
            before = srv.frames_matching("status")
            srv.freeze()
            started = time.thread_time()
            sends = [asyncio.ensure_future(ws.send(t)) for t in texts]
            await asyncio.sleep(0.5)
            srv.thaw()
            await asyncio.gather(*sends)
            while len(srv.frames_matching("status")) < len(before) + len(texts):
                await asyncio.sleep(0.01)
            result["cpu"] = time.thread_time() - started

    asyncio.run(run())
    return result["cpu"]


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "tamvik-agent")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 12000
    if os.geteuid() != 0:
        raise SystemExit("needs root for a network namespace")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-trapq-"))
    ns = f"tq{os.getpid() % 100000}"
    added_guard = False
    proc = srv = None
    try:
        routes = subprocess.run(["ip", "route", "show", "type", "unreachable"], capture_output=True,
                                text=True, timeout=10).stdout.split()
        if GUARD not in routes:
            subprocess.run(["ip", "route", "add", "unreachable", GUARD], check=True, timeout=10)
            added_guard = True
        subprocess.run(["ip", "netns", "add", ns], check=True, timeout=10)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True, timeout=10)
        trap = captured_trap()
        pki = testca.make_test_pki(work / "pki")
        # A closed loopback port: the device's own checks fail at once and stay quiet.
        devices = [{"id": 1, "name": "trap source", "ipAddress": "127.0.0.1", "checkType": "tcp",
                    "port": 9}]
        srv = in_netns(ns, lambda: fake_server.FakeServer(
            pki.server.cert, pki.server.key,
            auth_reply=fake_server.Reply.device_list(devices)).start())
        srv.ca = pki.ca_cert
        (work / "agent").mkdir()
        shutil.copy2(binary, work / "agent" / "tamvik-agent")
        shutil.copy2(pki.ca_cert, work / "agent" / "cacert.pem")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
        env.pop("DISPLAY", None)
        env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="bench-token",
                   TAMVIK_CHECK_INTERVAL_SECONDS="3600", TAMVIK_HEARTBEAT_INTERVAL_SECONDS="3600")
        log_path = work / "agent.log"
        log_file = open(log_path, "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, str(work / "agent" / "tamvik-agent")],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=log_file)

        def traps_logged():
            return log_path.read_bytes().count(b" INFO SNMP trap: ")
        srv.wait_for_frame("status", timeout=30)
        conn = srv.frames_matching("auth")[0].conn
        before = len(srv.frames_matching("status", conn=conn))
        srv.freeze()
        cpu0 = thread_cpu_s(proc.pid, proc.pid)
        started = time.monotonic()

        def send_traps():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for i in range(count):
                sock.sendto(trap, ("127.0.0.1", 162))
                if i % 100 == 99:
                    time.sleep(0.002)  # stays inside the listener's receive buffer
            sock.close()

        in_netns(ns, send_traps)
        # Every trap the listener took is logged before its status is posted.
        last = -1
        while traps_logged() != last:
            last = traps_logged()
            time.sleep(1)
        posted = last
        srv.thaw(conn=conn)
        wait_until(f"{posted} statuses at the server",
                   lambda: len(srv.frames_matching("status", conn=conn)) >= before + posted, 900)
        cpu = thread_cpu_s(proc.pid, proc.pid) - cpu0
        elapsed = time.monotonic() - started
        got = len(srv.frames_matching("status", conn=conn)) - before
        print(f"agent: {posted} of {count} traps taken, {got} statuses delivered; agent-loop "
              f"CPU {cpu:.2f} s, wall {elapsed:.1f} s")
        texts = [srv.frames_matching("status", conn=conn)[-1].text] * posted
        peer = in_netns(ns, lambda: peer_websockets(srv, texts))
        print(f"peer (python3-websockets, one connection, same server): {posted} sends, "
              f"sending-thread CPU {peer:.2f} s")
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        if srv is not None:
            srv.stop()
        subprocess.run(["ip", "netns", "del", ns], timeout=10)
        if added_guard:
            subprocess.run(["ip", "route", "del", "unreachable", GUARD], timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
