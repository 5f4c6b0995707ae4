#!/usr/bin/python3
"""Resident memory of the connected, idle agent holding 1,000 devices, and the time from
process start to the auth frame; with it the shared libraries the idle agent has mapped and
where its resident memory sits (heap, thread stacks, anonymous arenas, each library); and as the
floor under it, the same figures for bench/tls_floor.c, a C program that only holds one verified
TLS connection to the same server through the same libraries; and the agent as shipped, with
Debian's CA list as its cacert.pem and one https device besides.
Usage: bench/agent_footprint.py [path/to/tamvik-agent] [NAME=VALUE ...]"""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
import fake_server  # noqa: E402
import testca  # noqa: E402


def memory_kb(pid):
    """Rss, Pss and private (clean + dirty) kB from smaps_rollup."""
    fields = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            fields[parts[0][:-1]] = int(parts[1])
    return fields["Rss"], fields["Pss"], fields["Private_Clean"] + fields["Private_Dirty"]


def resident_by_mapping(pid):
    """Rss kB per mapped file (libraries by name), heap, stacks and anonymous memory."""
    totals = {}
    name = None
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$")
    for line in open(f"/proc/{pid}/smaps"):
        m = header.match(line)
        if m:
            path = m.group(1).strip()
            name = os.path.basename(path) if path.startswith("/") else (path or "[anonymous]")
            totals.setdefault(name, 0)
        elif line.startswith("Rss:") and name is not None:
            totals[name] += int(line.split()[1])
    return totals


def mapped_libraries(pid):
    libs = set()
    for line in open(f"/proc/{pid}/maps"):
        parts = line.split()
        if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
            libs.add(os.path.basename(parts[5]))
    return sorted(libs)


def run_idle(exe, env, srv, statuses):
    """Starts the agent, waits for its auth frame and the first pass's statuses, lets it settle
    and measures it. Returns (seconds to the auth frame, the status frames, (Rss, Pss, private),
    mapped libraries, resident by mapping, threads)."""
    started = time.monotonic()
    conn_before = len(srv.connections)
    proc = subprocess.Popen([str(exe)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        auth = srv.wait_for_frame("auth", after=started, timeout=20)
        got = srv.wait_for_frames("status", count=statuses, conn=auth.conn, timeout=60)
        time.sleep(3)
        measured = (auth.t - started, got, memory_kb(proc.pid), mapped_libraries(proc.pid),
                    resident_by_mapping(proc.pid), len(os.listdir(f"/proc/{proc.pid}/task")))
    finally:
        proc.terminate()
        proc.wait(10)
    assert len(srv.connections) == conn_before + 1
    return measured


def measure_floor(work, srv, ca_file):
    """Memory of bench/tls_floor.c connected to the server, or None where no C compiler is."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        print("floor: not measured (no C compiler)")
        return None
    exe = work / "tls_floor"
    subprocess.run([cc, "-O2", str(ROOT / "bench" / "tls_floor.c"), "-o", str(exe), "-lssl", "-lcrypto"],
                   check=True, timeout=120)
    proc = subprocess.Popen([str(exe), srv.host, str(srv.port), str(ca_file)], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        assert line.strip() == "connected", f"tls_floor: {line!r}"
        time.sleep(3)
        return (*memory_kb(proc.pid), resident_by_mapping(proc.pid))
    finally:
        proc.kill()
        proc.wait(10)


def measure_as_shipped(work, pki, devices, first_server, env):
    """The same idle agent with the CA list it ships and one https device (the first server)."""
    bundle = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
    if not bundle.exists():
        print("as shipped: not measured (no system CA list)")
        return None
    web = {"id": len(devices) + 1, "name": "web", "ipAddress": "127.0.0.1", "checkType": "https",
           "port": first_server.port, "macAddress": "", "check": {"recheckCount": 0}}
    srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                 auth_reply=fake_server.Reply.device_list(devices + [web], branch_name="Bench")).start()
    folder = work / "shipped"
    folder.mkdir()
    shutil.copy2(work / "agent" / "tamvik-agent", folder / "tamvik-agent")
    (folder / "cacert.pem").write_text(pathlib.Path(pki.ca_cert).read_text() + bundle.read_text())
    try:
        _, got, memory, _, _, threads = run_idle(folder / "tamvik-agent", dict(env, TAMVIK_SERVER_URL=srv.url), srv,
                                                 len(devices) + 1)
    finally:
        srv.stop()
    assert [f.obj["status"] for f in got if f.obj["deviceId"] == web["id"]] == ["up"], "the https check failed"
    return (*memory, threads)


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "tamvik-agent")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-bench-"))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    port = listener.getsockname()[1]

    def accept_and_close():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.close()

    import threading
    threading.Thread(target=accept_and_close, daemon=True).start()
    try:
        pki = testca.make_test_pki(work / "pki")
        devices = [{"id": i, "name": f"device-{i}", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": port,
                    "macAddress": "", "check": {"pingTimeoutSeconds": 2, "recheckCount": 1}}
                   for i in range(1, 1001)]
        srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                     auth_reply=fake_server.Reply.device_list(devices, branch_name="Bench")).start()
        (work / "agent").mkdir()
        shutil.copy2(binary, work / "agent" / "tamvik-agent")
        shutil.copy2(pki.ca_cert, work / "agent" / "cacert.pem")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
        env.update(dict(a.split("=", 1) for a in sys.argv[2:]))
        env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="bench-token",
                   TAMVIK_CHECK_INTERVAL_SECONDS="3600")
        samples = []
        for _ in range(5):
            to_auth, _, (rss, pss, private), libraries, by_mapping, threads = run_idle(
                work / "agent" / "tamvik-agent", env, srv, len(devices))
            samples.append(to_auth)
        floor = measure_floor(work, srv, work / "agent" / "cacert.pem")
        shipped = measure_as_shipped(work, pki, devices, srv, env)
        srv.stop()
        samples.sort()
        print(f"start to auth frame: median {samples[2] * 1000:.1f} ms (min {samples[0] * 1000:.1f}, "
              f"max {samples[-1] * 1000:.1f}) over 5 starts")
        print(f"memory, connected and idle with 1000 devices after its first pass: resident {rss / 1024:.1f} MiB, "
              f"proportional {pss / 1024:.1f} MiB, private {private / 1024:.1f} MiB, {threads} threads")
        print(f"mapped libraries ({len(libraries)}): {' '.join(libraries)}")
        biggest = sorted(by_mapping.items(), key=lambda kv: -kv[1])[:int(os.environ.get("FOOTPRINT_TOP", "12"))]
        print("resident by mapping: " + ", ".join(f"{name} {kb} kB" for name, kb in biggest))
        if floor:
            f_rss, f_pss, f_private, f_by_mapping = floor
            print(f"floor, bench/tls_floor.c (one verified TLS connection through the same OpenSSL and C "
                  f"library, measured the same way): resident {f_rss / 1024:.1f} MiB, proportional "
                  f"{f_pss / 1024:.1f} MiB, private {f_private / 1024:.1f} MiB; the agent is "
                  f"{(rss - f_rss) / 1024:.1f} MiB above it ({rss / f_rss:.2f}x)")
            top = sorted(f_by_mapping.items(), key=lambda kv: -kv[1])[:6]
            print("floor resident by mapping: " + ", ".join(f"{name} {kb} kB" for name, kb in top))
        if shipped:
            s_rss, s_pss, s_private, s_threads = shipped
            print(f"as shipped (Debian's CA list as cacert.pem, and one https device besides): resident "
                  f"{s_rss / 1024:.1f} MiB, proportional {s_pss / 1024:.1f} MiB, private {s_private / 1024:.1f} MiB, "
                  f"{s_threads} threads")
    finally:
        listener.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
