#!/usr/bin/python3
"""One check pass of the agent against a dedicated tool doing the same probes:
  tcp:  1,000 "tcp" devices on 127.0.0.1 (half listening, half bound but closed)
        against `nmap -sT -Pn -n -p <same ports> 127.0.0.1`;
  ping: "ping" devices for the live and silent hosts of a throw-away namespace lab
        against `fping -t 2000 -r 0` of the same addresses, both run inside the lab.
The agent's pass is timed from the auth frame's arrival to its last status frame; its CPU
time comes from /proc/PID/stat before and after the pass (children included, since the
ping probe runs the system ping). The peers are timed around their whole run, CPU from
getrusage(RUSAGE_CHILDREN).

Usage (root, for the namespace lab): bench/checks_vs_peers.py [--reps N] [path/to/tamvik-agent]
"""
import argparse
import json
import os
import pathlib
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
import fake_server  # noqa: E402
import testca  # noqa: E402

TCP_DEVICES = 1000
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The namespace lab. Everything here lives in 10.77.9.0/24 under the guard route, and no
# namespace gets a default route, so a stray packet fails locally instead of leaving.
GUARD = "10.77.0.0/16"
PREFIX = "tb-"
NS_SWITCH, NS_AGENT = PREFIX + "sw", PREFIX + "agent"
AGENT_ADDR = "10.77.9.1"
HOSTS = {PREFIX + "h2": ("10.77.9.2", False),  # answers ping
         PREFIX + "h3": ("10.77.9.3", True)}   # up, but ignores echo requests
SILENT = ["10.77.9.50", "10.77.9.51"]          # nobody owns them: ARP goes unanswered
PING_ADDRS = [HOSTS[PREFIX + "h2"][0], HOSTS[PREFIX + "h3"][0]] + SILENT
FPING_TIMEOUT_MS = 2000  # the agent's default ping time-out is 2 s


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


# --- the agent ----------------------------------------------------------------------------

class CountingServer(fake_server.FakeServer):
    """Signals once `want` status frames have arrived, without a waiter re-scanning every
    recorded frame on each arrival (that would contend with the server thread)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.want = 0
        self.got = 0
        self.done = threading.Event()

    def expect_status(self, count):
        self.got = 0
        self.want = count
        self.done.clear()

    async def frame_received(self, ws, frame):
        if frame.type == "status":
            self.got += 1
            if self.got >= self.want:
                self.done.set()


def proc_cpu_s(pid):
    """Process CPU (all threads) plus that of reaped children, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3): utime, stime, cutime, cstime are fields 14..17.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / CLK_TCK, (cutime + cstime) / CLK_TCK


def threads_cpu_ns(pid):
    """Nanoseconds on CPU per live thread (schedstat), finer than stat's clock ticks."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                out[task] = int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return out


def proc_status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def agent_pass(srv, agent_dir, devices, timeout_s):
    """Starts the agent, lets it connect, hands it `devices` and measures its first pass."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
    env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="x", TAMVIK_CHECK_INTERVAL_SECONDS="3600")
    srv.expect_status(len(devices))
    started = time.monotonic()
    proc = subprocess.Popen([str(agent_dir / "tamvik-agent")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The auth reply is held back (the server's script is empty) so that the CPU reading
        # is taken before the agent knows any device.
        auth = srv.wait_for_frame("auth", after=started, timeout=20)
        cpu0, child0 = proc_cpu_s(proc.pid)
        ns0 = threads_cpu_ns(proc.pid)
        srv.send(fake_server.device_list_message(devices, branch_name="Bench"), conn=auth.conn)
        if not srv.done.wait(timeout_s):
            raise AssertionError(f"agent sent {srv.got} of {len(devices)} status frames within {timeout_s} s")
        cpu1, child1 = proc_cpu_s(proc.pid)
        ns1 = threads_cpu_ns(proc.pid)
        rss_kb, hwm_kb = proc_status_kb(proc.pid, "VmRSS"), proc_status_kb(proc.pid, "VmHWM")
        statuses = srv.frames_matching("status", conn=auth.conn)[:len(devices)]
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    up = {f.obj["deviceId"] for f in statuses if f.obj["status"] == "up"}
    # A thread that ended during the pass takes its schedstat with it; then only stat is exact.
    fine = sum(ns1.values()) - sum(ns0.get(t, 0) for t in ns1) if set(ns0) <= set(ns1) else None
    return dict(wall=statuses[-1].t - auth.t, cpu=(cpu1 - cpu0) + (child1 - child0),
                own_cpu=None if fine is None else fine / 1e9, threads=len(ns1),
                rss_kb=rss_kb, hwm_kb=hwm_kb, up=up)


def prepare_agent(binary, work):
    pki = testca.make_test_pki(work / "pki")
    agent_dir = work / "agent"
    agent_dir.mkdir()
    shutil.copy2(binary, agent_dir / "tamvik-agent")
    shutil.copy2(pki.ca_cert, agent_dir / "cacert.pem")
    return pki, agent_dir


def timed_child(argv, timeout_s):
    """Wall and CPU time of one child run, with its standard output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout_s)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out


# --- tcp on loopback ----------------------------------------------------------------------

class PortLab:
    """Half the ports listen and are drained by one accept loop (so the backlog never fills
    and every connect completes); the other half are bound without listening, so the kernel
    refuses them at once."""

    def __init__(self, count):
        self.open_socks, self.closed_socks = [], []
        for i in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            if i % 2 == 0:
                s.listen(128)
                s.setblocking(False)
                self.open_socks.append(s)
            else:
                self.closed_socks.append(s)
        self.ports = [s.getsockname()[1] for s in self.open_socks + self.closed_socks]
        self.open_ports = {s.getsockname()[1] for s in self.open_socks}
        self._stop = threading.Event()
        self._sel = selectors.DefaultSelector()
        for s in self.open_socks:
            self._sel.register(s, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(timeout=0.2):
                for _ in range(64):  # bounded drain per wake-up
                    try:
                        conn, _ = key.fileobj.accept()
                    except (BlockingIOError, OSError):
                        break
                    conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._sel.close()
        for s in self.open_socks + self.closed_socks:
            s.close()


def nmap_pass(ports):
    argv = ["nmap", "-sT", "-Pn", "-n", "-oG", "-", "-p", ",".join(map(str, sorted(ports))), "127.0.0.1"]
    wall, cpu, out = timed_child(argv, 120)
    if out.returncode != 0:
        raise AssertionError(f"nmap exited {out.returncode}: {out.stderr.strip()}")
    found = re.findall(r"(\d+)/(open|closed|filtered)/tcp", out.stdout)
    open_ports = {int(p) for p, state in found if state == "open"}
    # nmap folds the biggest group into "Ignored State: closed (N)" in grepable output.
    ignored = re.search(r"Ignored State: closed \((\d+)\)", out.stdout)
    closed = sum(1 for _, s in found if s == "closed") + (int(ignored.group(1)) if ignored else 0)
    return dict(wall=wall, cpu=cpu, open=open_ports, closed=closed)


def bench_tcp(binary, work, reps):
    lab = PortLab(TCP_DEVICES)
    try:
        pki, agent_dir = prepare_agent(binary, work)
        open_ids, devices = set(), []
        for i, port in enumerate(lab.ports, start=1):
            devices.append({"id": i, "name": f"tcp-{i}", "ipAddress": "127.0.0.1", "checkType": "tcp",
                            "port": port, "macAddress": "", "check": {"recheckDelaySeconds": 0}})
            if port in lab.open_ports:
                open_ids.add(i)
        srv = CountingServer(pki.server.cert, pki.server.key, auth_reply=[]).start()
        agent_runs, nmap_runs = [], []
        try:
            for rep in range(reps):
                # Alternate who goes first so neither always meets a warm cache.
                order = (0, 1) if rep % 2 == 0 else (1, 0)
                for who in order:
                    if who == 0:
                        r = agent_pass(srv, agent_dir, devices, timeout_s=60)
                        if r["up"] != open_ids:
                            raise AssertionError(f"agent saw {len(r['up'])} open ports, expected {len(open_ids)}")
                        agent_runs.append(r)
                    else:
                        r = nmap_pass(lab.ports)
                        if r["open"] != lab.open_ports or r["closed"] != len(lab.closed_socks):
                            raise AssertionError(f"nmap saw {len(r['open'])} open and {r['closed']} closed ports")
                        nmap_runs.append(r)
        finally:
            srv.stop()
        return agent_runs, nmap_runs
    finally:
        lab.close()


# --- ping in the namespace lab ------------------------------------------------------------

class NamespaceLab:
    def __init__(self):
        self.made = []
        self.guard_added = False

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

    def _host(self, ns, index, addr):
        sh("ip", "link", "add", f"v{index}", "netns", ns, "type", "veth", "peer", "name", f"p{index}",
           "netns", NS_SWITCH)
        sh("ip", "-n", NS_SWITCH, "link", "set", f"p{index}", "master", "br0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", f"v{index}")
        sh("ip", "-n", ns, "link", "set", f"v{index}", "up")

    def _build(self):
        if "unreachable" not in sh("ip", "route", "show", GUARD).stdout:
            sh("ip", "route", "add", "unreachable", GUARD)
            self.guard_added = True
        existing = sh("ip", "netns", "list").stdout
        for name in [NS_SWITCH, NS_AGENT, *HOSTS]:
            if re.search(rf"^{re.escape(name)}\b", existing, re.M):
                raise AssertionError(f"namespace {name} exists already (another run?); not touching it")
        self._ns(NS_SWITCH)
        sh("ip", "-n", NS_SWITCH, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", NS_SWITCH, "link", "set", "br0", "up")
        self._ns(NS_AGENT)
        self._host(NS_AGENT, 1, AGENT_ADDR)
        for index, (ns, (addr, deaf)) in enumerate(HOSTS.items(), start=2):
            self._ns(ns)
            self._host(ns, index, addr)
            if deaf:
                sh("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1")
        routes = sh("ip", "-n", NS_AGENT, "route").stdout
        if "default" in routes:
            raise AssertionError(f"{NS_AGENT} has a default route: {routes}")

    def teardown(self):
        for name in reversed(self.made):
            sh("ip", "netns", "del", name, check=False)
        self.made.clear()
        if self.guard_added:
            sh("ip", "route", "del", "unreachable", GUARD, check=False)
            self.guard_added = False


def fping_pass():
    wall, cpu, out = timed_child(["fping", "-t", str(FPING_TIMEOUT_MS), "-r", "0", *PING_ADDRS], 30)
    alive = set(re.findall(r"^(\S+) is alive", out.stdout, re.M))
    return dict(wall=wall, cpu=cpu, alive=alive)


def ping_inside(work, binary, reps):
    """Runs inside the agent's namespace: the fake server binds this namespace's 127.0.0.1."""
    pki, agent_dir = prepare_agent(binary, work)
    devices = [{"id": i, "name": f"ping-{a}", "ipAddress": a, "checkType": "ping", "macAddress": "",
                "check": {"recheckDelaySeconds": 0}} for i, a in enumerate(PING_ADDRS, start=1)]
    live = {HOSTS[PREFIX + "h2"][0]}
    srv = CountingServer(pki.server.cert, pki.server.key, auth_reply=[]).start()
    agent_runs, fping_runs = [], []
    try:
        for rep in range(reps):
            order = (0, 1) if rep % 2 == 0 else (1, 0)
            for who in order:
                # Each tool starts from an empty neighbour table, so both pay for ARP.
                sh("ip", "neigh", "flush", "all")
                if who == 0:
                    r = agent_pass(srv, agent_dir, devices, timeout_s=30)
                    seen = {PING_ADDRS[i - 1] for i in r.pop("up")}
                    if seen != live:
                        raise AssertionError(f"agent saw {sorted(seen)} up, expected {sorted(live)}")
                    agent_runs.append(r)
                else:
                    r = fping_pass()
                    if r.pop("alive") != live:
                        raise AssertionError(f"fping disagrees on who is alive: {r}")
                    fping_runs.append(r)
    finally:
        srv.stop()
    return agent_runs, fping_runs


def bench_ping(binary, work, reps):
    with NamespaceLab():
        inner = subprocess.Popen(["ip", "netns", "exec", NS_AGENT, "/usr/bin/python3", __file__,
                                  "--inside-ping", str(work), "--reps", str(reps), str(binary)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            out, _ = inner.communicate(timeout=60 + 20 * reps)
        except subprocess.TimeoutExpired:
            inner.terminate()  # its SIGTERM handler stops the agent it started
            inner.communicate(timeout=15)
            raise AssertionError("the ping pass inside the namespace did not finish in time")
        if inner.returncode != 0:
            raise AssertionError(f"the ping pass inside the namespace failed ({inner.returncode})")
        result = json.loads(out.strip().splitlines()[-1])
        return result["agent"], result["fping"]


# --- report -------------------------------------------------------------------------------

def med(runs, key):
    return statistics.median(r[key] for r in runs)


def row(label, runs, key, scale, unit):
    values = [r[key] * scale for r in runs]
    spread = f" ({min(values):.0f}-{max(values):.0f})" if len(values) > 1 else ""
    return f"{label:<44}{statistics.median(values):>9.1f} {unit}{spread}"


def report(title, agent, peer, peer_name):
    print(title)
    print(row("  agent wall, auth frame to last status", agent, "wall", 1000, "ms"))
    print(row(f"  {peer_name} wall", peer, "wall", 1000, "ms"))
    print(row("  agent CPU over the pass (incl. children)", agent, "cpu", 1000, "ms"))
    if all(r["own_cpu"] is not None for r in agent):
        print(row("  agent threads' own CPU (schedstat)", agent, "own_cpu", 1000, "ms"))
    print(row(f"  {peer_name} CPU", peer, "cpu", 1000, "ms"))
    wr = med(agent, "wall") / med(peer, "wall")
    cr = med(agent, "cpu") / med(peer, "cpu") if med(peer, "cpu") > 0 else float("inf")
    print(f"  {'ratio agent/' + peer_name + ' (medians)':<42}  wall {wr:.2f}x   CPU {cr:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=str(ROOT / "build" / "tamvik-agent"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--inside-ping", metavar="WORKDIR")
    args = ap.parse_args()
    binary = pathlib.Path(args.binary).resolve()

    if args.inside_ping:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
        agent, fping = ping_inside(pathlib.Path(args.inside_ping) / "ping", binary, args.reps)
        print(json.dumps({"agent": agent, "fping": fping}))
        return

    if os.geteuid() != 0:
        sys.exit("needs root: the ping pass builds a network namespace lab")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-bench-"))
    try:
        (work / "tcp").mkdir()
        (work / "ping").mkdir()
        tcp_agent, tcp_nmap = bench_tcp(binary, work / "tcp", args.reps)
        ping_agent, ping_fping = bench_ping(binary, work, args.reps)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    cores = os.cpu_count()
    print(f"{cores} cores, worker pool {min(32, cores + 4)} threads; median of {args.reps} runs (min-max)")
    report(f"tcp: {TCP_DEVICES} devices on 127.0.0.1, {TCP_DEVICES // 2} open, {TCP_DEVICES // 2} closed",
           tcp_agent, tcp_nmap, "nmap")
    print(f"  {'agent resident memory at end of pass':<42}{med(tcp_agent, 'rss_kb') / 1024:>9.1f} MiB"
          f" (peak {max(r['hwm_kb'] for r in tcp_agent) / 1024:.1f} MiB)")
    report(f"ping: {len(PING_ADDRS)} addresses in a namespace (1 answers, 1 ignores echo, "
           f"{len(SILENT)} unowned), time-out {FPING_TIMEOUT_MS} ms", ping_agent, ping_fping, "fping")


if __name__ == "__main__":
    main()
