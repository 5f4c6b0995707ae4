#!/usr/bin/python3
"""Fault soak: the fake server misbehaves in turn and the agent must come back every time.

Each cycle waits until the agent's connection is running (a check pass has reported both
devices), samples the agent's resident memory, open descriptors and threads, and then makes
the server fail in one of six ways, in turn: kill the TCP connection, stall (stop reading, so
only the keep-alive can notice), send a garbage frame, present an untrusted certificate on the
next handshake, refuse the agent on the next handshake, close cleanly. After warm-up the
resident memory must stay within +-1 MiB of its value at the end of warm-up, and descriptors
and threads must not grow.

The soak runs the soak build (CMake option TAMVIK_SOAK_TIMING: waits 20 times shorter). Before
it, the soak build is checked against the refusal rows of the back-off table (failure, failure,
refusal, failure, refusal: 2, 4, 60, 30, 60 s, here 0.1, 0.2, 3, 1.5, 3 s). Beside it, the
product build is checked against the back-off table with real waits (2, 4, 8, 16, 30 s while
the server refuses connections).

    fault_soak.py                  short mode: 48 cycles (a few minutes)
    fault_soak.py --long           1,000 cycles, for the benchmark figures (about an hour)
    fault_soak.py --cycles N --report figures.json
Exits 1 when any check fails; every wait is bounded.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Optional

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "fake-server"))

import fake_server  # noqa: E402
import testca  # noqa: E402

Reply = fake_server.Reply
TOKEN = "soak-Tok3n-0a9b"
KINDS = ("kill", "stall", "garbage", "bad-certificate", "refuse", "close")
CYCLE_TIMEOUT_S = 40.0
RSS_BAND_KB = 1024
LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|WARNING|ERROR) (.*)")
CONNECTION_LOST = re.compile(r"Connection lost \((.*)\) — reconnecting in (\d+)s")
TABLE_WAITS_S = (2, 4, 8, 16, 30)


class Failed(Exception):
    pass


def read_proc(pid: int) -> dict[str, int]:
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {
        "rss_kb": int(fields["VmRSS"].split()[0]),
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def wait_until(what: str, ready: Callable[[], Any], timeout: float,
               alive: Callable[[], None]) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        alive()
        result = ready()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


class AgentRun:
    """One copy of an agent executable in its own folder, its log on a file."""

    def __init__(self, exe: pathlib.Path, folder: pathlib.Path, ca: pathlib.Path,
                 env: dict[str, str]) -> None:
        folder.mkdir(parents=True)
        self.folder = folder
        self.exe = folder / "tamvik-agent"
        shutil.copy2(exe, self.exe)
        shutil.copy2(ca, folder / "cacert.pem")
        environ = {k: v for k, v in os.environ.items()
                   if not k.startswith("TAMVIK_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environ.update(env)
        self.log_path = folder / "stderr.log"
        self._out = open(folder / "stdout.log", "wb")
        self._err = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(self.exe)], cwd=folder, env=environ,
                                     stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err)

    def log_messages(self) -> list[tuple[str, str]]:
        """(time stamp, message) of every log line so far."""
        out = []
        for line in self.log_path.read_text(encoding="utf-8", errors="replace").splitlines():
            m = LOG_LINE.fullmatch(line)
            if m:
                out.append((m.group(1), m.group(3)))
        return out

    def count(self, pattern: re.Pattern[str]) -> int:
        return sum(1 for _, msg in self.log_messages() if pattern.fullmatch(msg))

    def alive(self) -> None:
        if self.proc.poll() is not None:
            tail = self.log_path.read_text(errors="replace")[-2000:]
            raise Failed(f"agent ended with status {self.proc.returncode}\n{tail}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._out.close()
        self._err.close()


# --- the product build against the back-off table -----------------------------------------

def check_backoff_table(exe: pathlib.Path, work: pathlib.Path, ca: pathlib.Path,
                        result: dict[str, Any]) -> None:
    """Failures only: the product build waits 2, 4, 8, 16, 30 s between attempts."""
    connecting = re.compile(r"Connecting to .*")
    try:
        with fake_server.refusing_port() as port:
            agent = AgentRun(exe, work / "product", ca, {
                "TAMVIK_SERVER_URL": f"wss://127.0.0.1:{port}/api/agent/ws",
                "TAMVIK_AGENT_TOKEN": TOKEN})
            try:
                wait_until(f"{len(TABLE_WAITS_S) + 1} connection attempts of the product build",
                           lambda: agent.count(connecting) > len(TABLE_WAITS_S),
                           sum(TABLE_WAITS_S) + 15, agent.alive)
                lines = agent.log_messages()
            finally:
                agent.stop()
        stamps = [datetime.datetime.strptime(t, "%Y-%m-%d %H:%M:%S,%f")
                  for t, msg in lines if connecting.fullmatch(msg)]
        gaps = [round((b - a).total_seconds(), 2) for a, b in zip(stamps, stamps[1:])]
        logged = [int(m.group(2)) for _, msg in lines if (m := CONNECTION_LOST.fullmatch(msg))]
        result["gaps_s"] = gaps[:len(TABLE_WAITS_S)]
        result["logged_waits_s"] = logged[:len(TABLE_WAITS_S)]
        problems = []
        if tuple(logged[:len(TABLE_WAITS_S)]) != TABLE_WAITS_S:
            problems.append(f"logged waits {logged} do not follow {TABLE_WAITS_S}")
        for want, got in zip(TABLE_WAITS_S, gaps):
            if not want - 0.05 <= got <= want + 0.6:
                problems.append(f"a wait of {got} s where the table says {want} s")
        result["ok"] = not problems
        result["problems"] = problems
    except Exception as exc:  # reported by the main thread
        result["ok"] = False
        result["problems"] = [f"{type(exc).__name__}: {exc}"]


# --- the soak build against the refusal rows of the back-off table ------------------------

# Failure, failure, refusal, failure, refusal: 2, 4, 60, 30, 60 s, twenty times shorter here.
REFUSAL_SEQUENCE = ("fail", "fail", "refuse", "fail", "refuse")
REFUSAL_WAITS_S = (2, 4, 60, 30, 60)
SOAK_DIVISOR = 20
REFUSED = re.compile(r"Server refused this agent: .*")


def check_refusal_waits(exe: pathlib.Path, work: pathlib.Path, pki: testca.TestPki,
                        result: dict[str, Any]) -> None:
    """Each wait, from the line that ends an attempt to the next "Connecting to" line."""
    connecting = re.compile(r"Connecting to .*")
    srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                 auth_reply=Reply.device_list()).start()
    try:
        srv.queue_auth_replies(*[Reply.refuse("soak refusal") if kind == "refuse"
                                 else Reply.close() for kind in REFUSAL_SEQUENCE])
        agent = AgentRun(exe, work / "refusal", pki.ca_cert, {
            "TAMVIK_SERVER_URL": srv.url, "TAMVIK_AGENT_TOKEN": TOKEN})
        try:
            wait_until(f"{len(REFUSAL_SEQUENCE) + 1} connection attempts of the soak build",
                       lambda: agent.count(connecting) > len(REFUSAL_SEQUENCE),
                       sum(REFUSAL_WAITS_S) / SOAK_DIVISOR + 20, agent.alive)
            lines = agent.log_messages()
        finally:
            agent.stop()
    finally:
        srv.stop()
    ends, gaps, last_end = [], [], None
    for stamp, msg in lines:
        t = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S,%f")
        if REFUSED.fullmatch(msg) or CONNECTION_LOST.fullmatch(msg):
            ends.append("refuse" if REFUSED.fullmatch(msg) else "fail")
            last_end = t
        elif connecting.fullmatch(msg) and last_end is not None:
            gaps.append(round((t - last_end).total_seconds(), 3))
            last_end = None
    result["attempts"] = ends[:len(REFUSAL_SEQUENCE)]
    result["gaps_s"] = gaps[:len(REFUSAL_WAITS_S)]
    problems = []
    if tuple(ends[:len(REFUSAL_SEQUENCE)]) != REFUSAL_SEQUENCE:
        problems.append(f"attempts ended {ends}, expected {REFUSAL_SEQUENCE}")
    if len(gaps) < len(REFUSAL_WAITS_S):
        problems.append(f"only {len(gaps)} waits seen")
    for product_s, got in zip(REFUSAL_WAITS_S, gaps):
        want = product_s / SOAK_DIVISOR
        # Late by a loaded machine's timer, never early; a 10 s refusal wait (0.5 s here) or
        # the 30 s cap (1.5 s) cannot pass for 60 s (3 s).
        if not want - 0.02 <= got <= want + 0.5:
            problems.append(f"a wait of {got} s where the table says {product_s} s "
                            f"({want} s in the soak build)")
    result["ok"] = not problems
    result["problems"] = problems


# --- the soak ---------------------------------------------------------------------------------

class Soak:
    def __init__(self, exe: pathlib.Path, work: pathlib.Path, pki: testca.TestPki) -> None:
        self.pki = pki
        self.tcp = fake_server.TcpListener("hold").start()
        devices = [
            {"id": 1, "name": "loopback ping", "ipAddress": "127.0.0.1", "checkType": "ping"},
            {"id": 2, "name": "loopback tcp", "ipAddress": "127.0.0.1", "checkType": "tcp",
             "port": self.tcp.port},
        ]
        self.srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                          auth_reply=Reply.device_list(devices,
                                                                       branch_name="Soak"))
        self.srv.start()
        self.agent = AgentRun(exe, work / "soak", pki.ca_cert, {
            "TAMVIK_SERVER_URL": self.srv.url, "TAMVIK_AGENT_TOKEN": TOKEN,
            "TAMVIK_HEARTBEAT_INTERVAL_SECONDS": "1", "TAMVIK_CHECK_INTERVAL_SECONDS": "2"})
        self.running_conn = 0

    def close(self) -> None:
        self.agent.stop()
        self.srv.stop()
        self.tcp.stop()

    def _running(self) -> Optional[int]:
        """Newest connection beyond the last running one on which a check pass has reported."""
        for c in reversed(self.srv.connections):
            if c.number <= self.running_conn:
                break
            if c.ws_open_at is None:
                continue
            ids = {f.obj.get("deviceId") for f in self.srv.frames_matching("status", conn=c.number)}
            if {1, 2} <= ids:
                return c.number
        return None

    def wait_running(self) -> int:
        n = wait_until("a running connection with a reported check pass", self._running,
                       CYCLE_TIMEOUT_S, self.agent.alive)
        self.running_conn = n
        return n

    def sample(self) -> dict[str, int]:
        self.agent.alive()
        return read_proc(self.agent.proc.pid)

    def fault(self, kind: str, conn: int) -> None:
        if kind == "kill":
            self.srv.drop(conn=conn, reset=True)
        elif kind == "stall":
            self.srv.freeze(conn=conn)
        elif kind == "garbage":
            self.srv.send(os.urandom(48), conn=conn)
        elif kind == "bad-certificate":
            self.srv.present_certificate(self.pki.other_ca_server.cert,
                                         self.pki.other_ca_server.key)
            self.srv.close(conn=conn)
        elif kind == "refuse":
            self.srv.queue_auth_replies(Reply.refuse("soak refusal"))
            self.srv.close(conn=conn)
        elif kind == "close":
            self.srv.close(conn=conn)
        else:
            raise ValueError(kind)

    def verify(self, kind: str, before: int, after: int, lost_before: int,
               refused_before: int) -> None:
        between = [c for c in self.srv.connections if before < c.number < after]
        lost = self.agent.count(CONNECTION_LOST) - lost_before
        refused = self.agent.count(re.compile(r"Server refused this agent: soak refusal")) \
            - refused_before
        if kind == "bad-certificate":
            if not between or any(c.tls_at is not None for c in between):
                raise Failed(f"bad-certificate cycle: expected failed handshakes between "
                             f"connections {before} and {after}, saw {between}")
        if kind == "refuse" and refused != 1:
            raise Failed(f"refuse cycle: {refused} refusal log line(s), expected 1")
        if kind != "refuse" and lost < 1:
            raise Failed(f"{kind} cycle: no 'Connection lost' log line")


def run_soak(args: argparse.Namespace, work: pathlib.Path, pki: testca.TestPki) -> dict[str, Any]:
    soak = Soak(args.agent, work, pki)
    samples: list[dict[str, int]] = []
    durations: dict[str, list[float]] = {k: [] for k in KINDS}
    figures: dict[str, Any] = {"cycles_planned": args.cycles, "warmup_cycles": args.warmup}
    try:
        conn = soak.wait_running()
        for i in range(args.cycles):
            kind = KINDS[i % len(KINDS)]
            samples.append(soak.sample())
            lost0 = soak.agent.count(CONNECTION_LOST)
            refused0 = soak.agent.count(re.compile(r"Server refused this agent: .*"))
            started = time.monotonic()
            soak.fault(kind, conn)
            try:
                new = soak.wait_running()
            except Failed as exc:
                raise Failed(f"cycle {i + 1} ({kind}): {exc}") from None
            durations[kind].append(time.monotonic() - started)
            soak.verify(kind, conn, new, lost0, refused0)
            conn = new
            if args.progress and (i + 1) % args.progress == 0:
                s = samples[-1]
                print(f"  cycle {i + 1}: rss {s['rss_kb']} kB, fds {s['fds']}, "
                      f"threads {s['threads']}", flush=True)
        samples.append(soak.sample())
        figures["cycles_done"] = args.cycles
    finally:
        figures.setdefault("cycles_done", len(samples) - 1 if samples else 0)
        figures["connections"] = len(soak.srv.connections)
        figures["connection_lost_lines"] = soak.agent.count(CONNECTION_LOST)
        soak.close()
        figures["samples"] = samples
        figures["cycle_seconds"] = {k: round(sum(v) / len(v), 2) for k, v in durations.items()
                                    if v}
    return figures


def judge(figures: dict[str, Any]) -> list[str]:
    samples = figures["samples"]
    warm = figures["warmup_cycles"]
    if len(samples) <= warm + 1:
        return [f"only {len(samples)} samples, fewer than the warm-up of {warm} cycles"]
    ref, after = samples[warm], samples[warm:]
    rss = [s["rss_kb"] for s in after]
    figures.update({
        "rss_at_warmup_kb": ref["rss_kb"], "rss_min_kb": min(rss), "rss_max_kb": max(rss),
        "fds_at_warmup": ref["fds"], "fds_max": max(s["fds"] for s in after),
        "fds_end": after[-1]["fds"],
        "threads_at_warmup": ref["threads"], "threads_max": max(s["threads"] for s in after),
        "threads_end": after[-1]["threads"],
    })
    problems = []
    if max(rss) > ref["rss_kb"] + RSS_BAND_KB or min(rss) < ref["rss_kb"] - RSS_BAND_KB:
        problems.append(f"resident memory left +-{RSS_BAND_KB} kB of {ref['rss_kb']} kB after "
                        f"warm-up: {min(rss)}..{max(rss)} kB")
    if figures["fds_max"] > ref["fds"]:
        problems.append(f"open descriptors grew from {ref['fds']} to {figures['fds_max']}")
    if figures["threads_max"] > ref["threads"]:
        problems.append(f"threads grew from {ref['threads']} to {figures['threads_max']}")
    return problems


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", type=pathlib.Path, default=REPO / "build-soak" / "tamvik-agent",
                        help="soak build of the agent (TAMVIK_SOAK_TIMING=ON)")
    parser.add_argument("--product-agent", type=pathlib.Path,
                        default=REPO / "build" / "tamvik-agent",
                        help="product build, checked against the back-off table")
    parser.add_argument("--long", action="store_true", help="1,000 cycles")
    parser.add_argument("--cycles", type=int, help="number of fault cycles (default 48)")
    parser.add_argument("--warmup", type=int, help="cycles before the memory reference")
    parser.add_argument("--no-table", action="store_true",
                        help="skip the product build's back-off table check")
    parser.add_argument("--progress", type=int, default=0, help="print a sample every N cycles")
    parser.add_argument("--report", type=pathlib.Path, help="write the figures as JSON here")
    args = parser.parse_args(argv)
    args.cycles = args.cycles or (1000 if args.long else 48)
    args.warmup = args.warmup if args.warmup is not None else max(12, args.cycles // 10)
    for exe in [args.agent] + ([] if args.no_table else [args.product_agent]):
        if not exe.is_file():
            print(f"fault soak: {exe} not found (build it first)", file=sys.stderr)
            return 1

    with tempfile.TemporaryDirectory(prefix="tamvik-soak-") as tmp:
        work = pathlib.Path(tmp)
        pki = testca.make_test_pki(work / "pki")
        table: dict[str, Any] = {}
        table_thread = None
        if not args.no_table:
            table_thread = threading.Thread(target=check_backoff_table, name="backoff-table",
                                            args=(args.product_agent, work, pki.ca_cert, table),
                                            daemon=True)
            table_thread.start()
        started = time.monotonic()
        # Four verdicts: the soak build waited as the refusal rows of the back-off table say;
        # every cycle reconnected; memory, descriptors and threads held; the product build
        # followed the back-off table.
        verdicts: dict[str, list[str]] = {"reconnect": [], "resources": []}
        figures: dict[str, Any] = {}
        refusal: dict[str, Any] = {}
        try:
            check_refusal_waits(args.agent, work, pki, refusal)
        except (Failed, AssertionError) as exc:
            refusal.update(ok=False, problems=[str(exc)])
        verdicts["refusal waits"] = [] if refusal.get("ok") else refusal.get("problems") or ["failed"]
        try:
            figures = run_soak(args, work, pki)
        except (Failed, AssertionError) as exc:  # AssertionError: a fake-server wait
            verdicts["reconnect"].append(str(exc))
        figures["refusal_waits"] = refusal
        if verdicts["reconnect"]:
            verdicts["resources"].append("not judged: the soak did not finish")
        else:
            verdicts["resources"] = judge(figures)
        if table_thread is not None:
            verdicts["backoff table"] = []
            table_thread.join(sum(TABLE_WAITS_S) + 40)
            if table_thread.is_alive():
                verdicts["backoff table"].append("the check did not finish")
            elif not table.get("ok"):
                verdicts["backoff table"] += table.get("problems") or ["failed"]
            figures["backoff_table"] = table
        figures["seconds"] = round(time.monotonic() - started, 1)

    summary = {k: v for k, v in figures.items() if k != "samples"}
    print(json.dumps(summary, indent=1))
    if args.report:
        args.report.write_text(json.dumps(figures, indent=1) + "\n")
    problems = [f"{name}: {p}" for name, found in verdicts.items() for p in found]
    for p in problems:
        print(f"FAIL {p}")
    failed = sum(1 for found in verdicts.values() if found)
    print(f"fault soak: {len(verdicts) - failed} passed, {failed} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
