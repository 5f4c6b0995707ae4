#!/usr/bin/python3
"""One check pass over 5,000 devices, default profile (one re-check after 10 s), with 0 %,
5 % and 20 % of them down, for the agent under test and for the agent built from an older
commit (by default the merge base with main), side by side in the same run:
  tcp-refused: "tcp" devices on 127.0.0.1, the down ones on ports bound but not listening;
  tcp-silent:  inside a namespace lab, the down ones at addresses whose packets are dropped
               (a connect runs into its 3 s time-out);
  ping-silent: inside the lab, "ping" devices; the up ones answer, the down ones are dropped.
For each run: pass time (auth reply sent to last status), the physical bound (the slowest
device's own attempts and delays), their ratio, the agent's CPU seconds over the pass (its
own threads and its reaped children, the ping processes), peak resident memory and peak
thread count. For the ping runs `fping` checks the same addresses in the same lab, and the
CPU per check of both is printed.

The older agent is built in bench/.baseline/<commit>/ (a detached git worktree and its own
build folder) unless it is there already.

Usage (root, for the lab): bench/check_pass_scale.py [--devices N] [--shares 0,5,20]
       [--scenarios tcp-refused,tcp-silent,ping-silent] [--baseline COMMIT|none] [build/tamvik-agent]
"""
import argparse
import ipaddress
import json
import os
import pathlib
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
sys.path.insert(0, str(ROOT / "bench"))
import fake_server  # noqa: E402
import testca  # noqa: E402
from checks_vs_peers import CountingServer, proc_cpu_s, sh, timed_child  # noqa: E402

RECHECK_DELAY_S = 10      # the default profile: one re-check after the effective delay
PING_TIMEOUT_S = 2        # default ping time-out; the probe kills ping at 3 s
TCP_TIMEOUT_S = 3         # tcp time-out of the default profile
# Bounds of the slowest device's own sequence: attempt, delay, attempt.
BOUND_S = {"tcp-refused": RECHECK_DELAY_S, "tcp-silent": 2 * TCP_TIMEOUT_S + RECHECK_DELAY_S,
           "ping-silent": 2 * PING_TIMEOUT_S + RECHECK_DELAY_S}

# The lab: everything inside 10.77.0.0/16 under the guard route; no namespace has a default
# route. The agent's namespace reaches the answering host and the dropping host by one
# address each; the device addresses are routed through them, so the neighbour table holds
# two entries whatever the number of devices.
GUARD = "10.77.0.0/16"
PREFIX = "tsc-"
NS_SW, NS_AGENT, NS_UP, NS_DROP = PREFIX + "sw", PREFIX + "agent", PREFIX + "up", PREFIX + "drop"
AGENT_ADDR, UP_ADDR, DROP_ADDR = "10.77.23.1", "10.77.23.2", "10.77.23.3"
UP_NET, DROP_NET = ipaddress.ip_network("10.77.64.0/19"), ipaddress.ip_network("10.77.96.0/19")
LAB_TCP_PORT = 7


def bound_for(scenario, share):
    # With nothing down the slowest device is a quick one: no bound worth a ratio.
    return float(BOUND_S[scenario]) if share else 0.0


# --- the older agent, built from git ----------------------------------------------------

def baseline_binary(commit):
    out = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", commit], check=True,
                         capture_output=True, text=True).stdout.strip()
    folder = ROOT / "bench" / ".baseline" / out
    binary = folder / "build" / "tamvik-agent"
    if binary.exists():
        return binary
    src = folder / "src"
    if not src.exists():
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(src), out], check=True)
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", str(folder))
    subprocess.run(["cmake", "-S", str(src), "-B", str(folder / "build"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTAMVIK_TESTS=OFF", "-DTAMVIK_BENCH=OFF"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder / "build"), "-j2", "--target", "tamvik-agent"], check=True,
                   env=env)
    return binary


# --- measuring one pass ---------------------------------------------------------------

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def one_pass(srv, agent_dir, devices, timeout_s):
    """Starts the agent, hands it `devices` once it has authenticated and samples it until
    every device has its status."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
    env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="x", TAMVIK_CHECK_INTERVAL_SECONDS="3600")
    srv.expect_status(len(devices))
    started = time.monotonic()
    proc = subprocess.Popen([str(agent_dir / "tamvik-agent")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_threads = 0
    try:
        auth = srv.wait_for_frame("auth", after=started, timeout=30)
        cpu0, child0 = proc_cpu_s(proc.pid)
        sent_at = time.monotonic()
        srv.send(fake_server.device_list_message(devices, branch_name="Scale"), conn=auth.conn)
        deadline = sent_at + timeout_s
        while not srv.done.wait(0.05):
            peak_threads = max(peak_threads, int(proc_status(proc.pid)["Threads"]))
            if time.monotonic() > deadline:
                raise AssertionError(f"{srv.got} of {len(devices)} statuses within {timeout_s} s")
        cpu1, child1 = proc_cpu_s(proc.pid)
        status = proc_status(proc.pid)
        peak_threads = max(peak_threads, int(status["Threads"]))
        hwm_mb = int(status["VmHWM"].split()[0]) / 1024
        frames = srv.frames_matching("status", conn=auth.conn)[:len(devices)]
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    ids = [f.obj["deviceId"] for f in frames]
    if ids != [d["id"] for d in devices]:
        raise AssertionError("statuses not in device order")
    down = {f.obj["deviceId"] for f in frames if f.obj["status"] == "down"}
    return dict(wall=frames[-1].t - sent_at, cpu=(cpu1 - cpu0) + (child1 - child0),
                own_cpu=cpu1 - cpu0, threads=peak_threads, hwm_mb=hwm_mb, down=down)


# --- tcp on loopback ------------------------------------------------------------------

class Listeners:
    """Ports that accept and drop every connection, drained by one selector loop."""

    def __init__(self, count, host="127.0.0.1"):
        self.socks = []
        for _ in range(count):
            s = socket.socket()
            s.bind((host, 0))
            s.listen(4096)
            s.setblocking(False)
            self.socks.append(s)
        self.ports = [s.getsockname()[1] for s in self.socks]
        self._stop = threading.Event()
        self._sel = selectors.DefaultSelector()
        for s in self.socks:
            self._sel.register(s, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(timeout=0.2):
                for _ in range(256):
                    try:
                        conn, _ = key.fileobj.accept()
                    except OSError:
                        break
                    conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for s in self.socks:
            s.close()


def device(i, check_type, address, port=None):
    d = {"id": i, "name": f"d{i}", "ipAddress": address, "checkType": check_type}
    if port is not None:
        d["port"] = port
    return d


def down_ids(count, share):
    step = round(100 / share) if share else 0
    return {i for i in range(1, count + 1) if step and i % step == 0}


def tcp_refused_devices(count, share, open_ports, closed_ports):
    down = down_ids(count, share)
    return [device(i, "tcp", "127.0.0.1",
                   closed_ports[i % len(closed_ports)] if i in down else open_ports[i % len(open_ports)])
            for i in range(1, count + 1)], down


# --- the namespace lab ----------------------------------------------------------------

class Lab:
    def __init__(self, up_count):
        self.made, self.guard_added, self.up_count = [], False, up_count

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
           "netns", NS_SW)
        sh("ip", "-n", NS_SW, "link", "set", f"p{index}", "master", "br0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", f"v{index}")
        sh("ip", "-n", ns, "link", "set", f"v{index}", "up")

    def _build(self):
        if "unreachable" not in sh("ip", "route", "show", GUARD).stdout:
            sh("ip", "route", "add", "unreachable", GUARD)
            self.guard_added = True
        existing = sh("ip", "netns", "list").stdout
        for name in (NS_SW, NS_AGENT, NS_UP, NS_DROP):
            if re.search(rf"^{re.escape(name)}\b", existing, re.M):
                raise AssertionError(f"namespace {name} exists already (another run?); not touching it")
        self._ns(NS_SW)
        sh("ip", "-n", NS_SW, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", NS_SW, "link", "set", "br0", "up")
        for index, (ns, addr) in enumerate(((NS_AGENT, AGENT_ADDR), (NS_UP, UP_ADDR), (NS_DROP, DROP_ADDR)), 1):
            self._ns(ns)
            self._host(ns, index, addr)
        sh("ip", "-n", NS_AGENT, "route", "add", str(UP_NET), "via", UP_ADDR)
        sh("ip", "-n", NS_AGENT, "route", "add", str(DROP_NET), "via", DROP_ADDR)
        # The answering host owns every up address; the dropping host owns none and does not
        # forward, so what is sent to a down address is dropped without an answer.
        batch = "".join(f"addr add {a}/32 dev lo\n" for a in self.up_addresses())
        subprocess.run(["ip", "-n", NS_UP, "-batch", "-"], input=batch, text=True, check=True, timeout=120)
        sh("ip", "netns", "exec", NS_DROP, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        routes = sh("ip", "-n", NS_AGENT, "route").stdout
        if "default" in routes:
            raise AssertionError(f"{NS_AGENT} has a default route: {routes}")

    def up_addresses(self):
        return [str(a) for a, _ in zip(UP_NET.hosts(), range(self.up_count))]

    def teardown(self):
        for name in reversed(self.made):
            sh("ip", "netns", "del", name, check=False)
        self.made.clear()
        if self.guard_added:
            sh("ip", "route", "del", "unreachable", GUARD, check=False)
            self.guard_added = False


def lab_devices(scenario, count, share):
    down = down_ids(count, share)
    up_addrs = [str(a) for a, _ in zip(UP_NET.hosts(), range(count))]
    drop_addrs = [str(a) for a, _ in zip(DROP_NET.hosts(), range(count))]
    kind = "ping" if scenario == "ping-silent" else "tcp"
    port = None if kind == "ping" else LAB_TCP_PORT
    return [device(i, kind, drop_addrs[i - 1] if i in down else up_addrs[i - 1], port)
            for i in range(1, count + 1)], down


def fping_run(addresses):
    """fping over the same addresses, one echo each, 2 s time-out."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as targets:
        targets.write("\n".join(addresses) + "\n")
        targets.flush()
        wall, cpu, out = timed_child(["fping", "-t", str(PING_TIMEOUT_S * 1000), "-r", "0", "-i", "1", "-f",
                                      targets.name],
                                     300)
    return dict(wall=wall, cpu=cpu, alive=len(re.findall(r" is alive", out.stdout)))


# --- running ----------------------------------------------------------------------------

def run_all(args, scenarios, shares, binaries, inside):
    """Every (scenario, share, agent) run; inside the lab's agent namespace when `inside`."""
    results = []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        # One CA for the server and every agent.
        pki = testca.make_test_pki(work / "pki")
        dirs = {}
        for name, binary in binaries.items():
            dirs[name] = work / name
            dirs[name].mkdir()
            shutil.copy2(binary, dirs[name] / "tamvik-agent")
            shutil.copy2(pki.ca_cert, dirs[name] / "cacert.pem")
        srv = CountingServer(pki.server.cert, pki.server.key, auth_reply=[]).start()
        listeners = Listeners(16)
        lab_listener = None
        if inside:
            # The up hosts' tcp port answers through the answering host's own listener.
            lab_listener = subprocess.Popen(["ip", "netns", "exec", NS_UP, "/usr/bin/python3", __file__,
                                             "--serve-port", str(LAB_TCP_PORT)], stdout=subprocess.PIPE, text=True)
            if lab_listener.stdout.readline().strip() != "ready":
                raise AssertionError("the lab's tcp listener did not start")
        closed = [socket.socket() for _ in range(16)]
        for s in closed:
            s.bind(("127.0.0.1", 0))
        closed_ports = [s.getsockname()[1] for s in closed]
        try:
            for scenario in scenarios:
                if (scenario != "tcp-refused") != inside:
                    continue
                for share in shares:
                    if scenario == "tcp-refused":
                        devices, down = tcp_refused_devices(args.devices, share, listeners.ports, closed_ports)
                    else:
                        devices, down = lab_devices(scenario, args.devices, share)
                    for name in binaries:
                        if name == "old" and (scenario not in args.baseline_scenarios.split(",")
                                              or share not in [int(x) for x in args.baseline_shares.split(",")]):
                            continue
                        if inside:
                            sh("ip", "neigh", "flush", "all")
                        r = one_pass(srv, dirs[name], devices, timeout_s=args.timeout)
                        if r.pop("down") != down:
                            raise AssertionError(f"{name} {scenario} {share} %: wrong devices down")
                        r.update(agent=name, scenario=scenario, share=share, bound=bound_for(scenario, share),
                                 checks=len(devices) + len(down))
                        results.append(r)
                        print(json.dumps(r), file=sys.stderr, flush=True)
                    if scenario == "ping-silent":
                        f = fping_run([d["ipAddress"] for d in devices])
                        if f["alive"] != len(devices) - len(down):
                            raise AssertionError(f"fping found {f['alive']} alive")
                        results.append(dict(agent="fping", scenario=scenario, share=share, wall=f["wall"],
                                            cpu=f["cpu"], own_cpu=f["cpu"], checks=len(devices), bound=0.0,
                                            threads=1, hwm_mb=0.0))
        finally:
            srv.stop()
            listeners.close()
            for s in closed:
                s.close()
            if lab_listener:
                lab_listener.terminate()
                lab_listener.wait(10)
    return results


def serve_port(port):
    """Inside the answering host: accept and drop connections on every address."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4096)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        conn.close()


def report(results):
    print(f"{'scenario':<13}{'down':>5} {'agent':<9}{'pass s':>8}{'bound s':>8}{'ratio':>7}"
          f"{'CPU s':>8}{'own CPU':>8}{'ms/check':>9}{'peak MB':>8}{'threads':>8}")
    for r in results:
        ratio = f"{r['wall'] / r['bound']:.2f}" if r["bound"] else "-"
        print(f"{r['scenario']:<13}{r['share']:>4}% {r['agent']:<9}{r['wall']:>8.1f}{r['bound']:>8.0f}{ratio:>7}"
              f"{r['cpu']:>8.2f}{r['own_cpu']:>8.2f}{1000 * r['cpu'] / r['checks']:>9.3f}{r['hwm_mb']:>8.1f}"
              f"{r['threads']:>8}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=str(ROOT / "build" / "tamvik-agent"))
    ap.add_argument("--devices", type=int, default=5000)
    ap.add_argument("--shares", default="0,5,20")
    ap.add_argument("--scenarios", default="tcp-refused,tcp-silent,ping-silent")
    # The last commit before checks stopped holding worker threads.
    ap.add_argument("--baseline", default="1a49614", help="commit of the older agent, or 'none'")
    # The older agent needs minutes per pass once devices are down (420 s for 5 % refused).
    ap.add_argument("--baseline-scenarios", default="tcp-refused")
    ap.add_argument("--baseline-shares", default="0,5")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--binaries", help=argparse.SUPPRESS)
    ap.add_argument("--serve-port", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    # A run stopped from outside (timeout(1), Ctrl+C) still takes its lab down; a lab left
    # behind makes the next run refuse to start.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.serve_port:
        serve_port(args.serve_port)
        return
    shares = [int(s) for s in args.shares.split(",")]
    scenarios = args.scenarios.split(",")
    if args.inside:
        print(json.dumps(run_all(args, scenarios, shares, json.loads(args.binaries), True)))
        return
    binaries = {"new": str(pathlib.Path(args.binary).resolve())}
    if args.baseline != "none":
        binaries["old"] = str(baseline_binary(args.baseline))
    results = run_all(args, scenarios, shares, binaries, False)
    if any(s != "tcp-refused" for s in scenarios):
        with Lab(args.devices):
            inner = subprocess.run(["ip", "netns", "exec", NS_AGENT, "/usr/bin/python3", __file__, "--inside",
                                    "--devices", str(args.devices), "--shares", args.shares,
                                    "--baseline-scenarios", args.baseline_scenarios,
                                    "--baseline-shares", args.baseline_shares, "--scenarios",
                                    args.scenarios, "--timeout", str(args.timeout), "--binaries",
                                    json.dumps(binaries)], stdout=subprocess.PIPE, text=True,
                                   timeout=len(binaries) * len(shares) * 3 * (args.timeout + 60))
            if inner.returncode != 0:
                raise AssertionError(f"the lab runs failed ({inner.returncode})")
            results += json.loads(inner.stdout.strip().splitlines()[-1])
    report(results)


if __name__ == "__main__":
    main()
