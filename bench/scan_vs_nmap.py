#!/usr/bin/python3
"""The agent's scan of a /24 against nmap doing the same work: `nmap -sn` for the sweep, then
`nmap -sT -p <the scan's 14 ports>` of the hosts it found. Everything runs inside a throw-away
namespace lab in 10.77.35.0/24 (guard route 10.77.0.0/16, no default route anywhere): the agent,
its fake server and nmap all inside the scanner namespace.

The agent's scan is timed from the request leaving the fake server to the scan_result's
arrival, split at the final ping report (checked == total) into sweep and probe phase.

Usage (root): bench/scan_vs_nmap.py [--reps N] [path/to/tamvik-agent]
"""
import argparse
import contextlib
import ctypes
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
import fake_server  # noqa: E402
import testca  # noqa: E402

GUARD = "10.77.0.0/16"
NET = "10.77.35"
PREFIX = "tdb-"
SWITCH, SCANNER = PREFIX + "sw", PREFIX + "scan"
LIVE = [2, 3, 4, 5, 6, 7, 8, 9]  # host numbers that exist; .2 listens on 22, 80 and 443
SCAN_PORTS = [80, 443, 22, 23, 3389, 9100, 554, 8080, 8443, 445, 631, 515, 21, 8291]
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

LISTENER = """
import socket, sys, threading
for port in (22, 80, 443):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], port)); s.listen(64)
    threading.Thread(target=lambda s=s: [s.accept()[0].close() for _ in iter(int, 1)], daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=60)


@contextlib.contextmanager
def thread_in_netns(name):
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                os._exit(70)
    finally:
        os.close(target)
        os.close(own)


class Lab:
    def __init__(self):
        self.made, self.procs, self.guard_added, self.etc = [], [], False, None

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.teardown()
            raise
        return self

    def __exit__(self, *exc):
        self.teardown()

    def _ns(self, name):
        sh("ip", "netns", "add", name)
        self.made.append(name)

    def _host(self, ns, n):
        self._ns(ns)
        sh("ip", "link", "add", "v0", "netns", ns, "type", "veth", "peer", "name", f"p{n}", "netns", SWITCH)
        sh("ip", "-n", SWITCH, "link", "set", f"p{n}", "master", "br0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{NET}.{n}/24", "dev", "v0")
        sh("ip", "-n", ns, "link", "set", "v0", "up")

    def _build(self):
        if "unreachable" not in sh("ip", "route", "show", GUARD).stdout:
            sh("ip", "route", "add", "unreachable", GUARD)
            self.guard_added = True
        existing = sh("ip", "netns", "list").stdout
        if re.search(rf"^{re.escape(PREFIX)}", existing, re.M):
            raise SystemExit(f"namespaces {PREFIX}* exist already (another run?); not touching them")
        self._ns(SWITCH)
        sh("ip", "-n", SWITCH, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", SWITCH, "link", "set", "br0", "up")
        self._host(SCANNER, 1)
        for n in LIVE:
            self._host(f"{PREFIX}h{n}", n)
        for ns in self.made:
            assert not sh("ip", "-n", ns, "route", "show", "default").stdout.strip(), ns
        # Reverse names from the hosts file only, so no look-up leaves the lab.
        self.etc = pathlib.Path("/etc/netns") / SCANNER
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "nsswitch.conf").write_text("passwd: files\ngroup: files\nhosts: files\n")
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")
        p = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}h2", "/usr/bin/python3", "-c", LISTENER, f"{NET}.2"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "ready"

    def teardown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)
        if self.etc:
            shutil.rmtree(self.etc, ignore_errors=True)
            with contextlib.suppress(OSError):
                self.etc.parent.rmdir()
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        if self.guard_added:
            sh("ip", "route", "del", "unreachable", GUARD, check=False)


def agent_scan(srv, conn, scan_id):
    t0 = time.monotonic()
    srv.send({"type": "scan_network_request", "scanId": scan_id, "cidr": f"{NET}.0/24"}, conn=conn)
    result = srv.wait_for_frame("scan_result", where=lambda f: f.obj.get("scanId") == scan_id, timeout=120)
    final_ping = srv.frames_matching("scan_progress", where=lambda f: f.obj.get("scanId") == scan_id
                                     and f.obj["phase"] == "ping" and f.obj["checked"] == f.obj["total"])
    sweep_end = final_ping[0].t
    alive = {h["ip"] for h in result.obj["hosts"]}
    open_ports = {(h["ip"], p) for h in result.obj["hosts"] for p in h["ports"]}
    return dict(wall=result.t - t0, sweep=sweep_end - t0, probe=result.t - sweep_end, alive=alive,
                open=open_ports)


def nmap_scan():
    t0 = time.monotonic()
    sweep = sh("ip", "netns", "exec", SCANNER, "nmap", "-sn", "-n", "-oG", "-", f"{NET}.0/24")
    t1 = time.monotonic()
    alive = set(re.findall(r"^Host: (\S+) .*Status: Up", sweep.stdout, re.M))
    ports = sh("ip", "netns", "exec", SCANNER, "nmap", "-sT", "-Pn", "-n", "-oG", "-", "-p",
               ",".join(map(str, SCAN_PORTS)), *sorted(alive))
    t2 = time.monotonic()
    open_ports = set()
    for line in ports.stdout.splitlines():
        m = re.match(r"Host: (\S+) .*Ports: (.*)", line)
        if m:
            open_ports |= {(m.group(1), int(p)) for p, state in re.findall(r"(\d+)/(\w+)/tcp", m.group(2))
                           if state == "open"}
    return dict(wall=t2 - t0, sweep=t1 - t0, probe=t2 - t1, alive=alive, open=open_ports)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=str(ROOT / "build" / "tamvik-agent"))
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root for the namespace lab")
    for tool in ("ip", "ping", "nmap"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-scanbench-"))
    try:
        pki = testca.make_test_pki(work / "pki")
        agent_dir = work / "agent"
        agent_dir.mkdir()
        shutil.copy2(args.binary, agent_dir / "tamvik-agent")
        shutil.copy2(pki.ca_cert, agent_dir / "cacert.pem")
        expected = {f"{NET}.{n}" for n in [1, *LIVE]}
        with Lab():
            with thread_in_netns(SCANNER):
                srv = fake_server.FakeServer(pki.server.cert, pki.server.key).start()
            env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
            env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="bench")
            agent = subprocess.Popen(["ip", "netns", "exec", SCANNER, str(agent_dir / "tamvik-agent")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                conn = srv.wait_for_frame("heartbeat", timeout=20).conn
                agent_runs, nmap_runs = [], []
                for rep in range(args.reps):
                    for who in ((0, 1) if rep % 2 == 0 else (1, 0)):
                        # Each tool starts from an empty neighbour table, so both pay for ARP.
                        sh("ip", "-n", SCANNER, "neigh", "flush", "all")
                        r = agent_scan(srv, conn, rep) if who == 0 else nmap_scan()
                        if r["alive"] != expected or r["open"] != {(f"{NET}.2", p) for p in (22, 80, 443)}:
                            raise AssertionError(f"{'agent' if who == 0 else 'nmap'} found {sorted(r['alive'])} "
                                                 f"with {sorted(r['open'])}")
                        (agent_runs if who == 0 else nmap_runs).append(r)
            finally:
                agent.terminate()
                agent.wait(10)
                srv.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def med(runs, key):
        return statistics.median(r[key] for r in runs)

    print(f"scan of {NET}.0/24 ({len(expected)} hosts alive, 254 addresses), median of {args.reps} runs")
    print(f"{'':28}{'wall s':>8}{'sweep s':>9}{'probe s':>9}")
    for name, runs in (("agent scan_network", agent_runs), ("nmap -sn + nmap -sT -p", nmap_runs)):
        print(f"{name:28}{med(runs, 'wall'):8.2f}{med(runs, 'sweep'):9.2f}{med(runs, 'probe'):9.2f}")
    print(f"ratio agent/nmap (wall): {med(agent_runs, 'wall') / med(nmap_runs, 'wall'):.2f}x")
    print("sweep bound: 254 pings / 64 threads = 4 rounds of 1 s (silent address, ping -W 1), "
          "at most 2 s each (time limit): 4-8 s")


if __name__ == "__main__":
    main()
