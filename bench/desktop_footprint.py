#!/usr/bin/python3
"""Resident memory of the connected agent in console mode (no display: the desktop module is
never loaded) against tray mode (Xvfb + trayer), and the time from process start to the tray
icon docking. Usage: bench/desktop_footprint.py [path/to/build]"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import fake_server  # noqa: E402
import testca  # noqa: E402
import xsession  # noqa: E402

RUNS = 5


def memory_kb(pid):
    fields = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            fields[parts[0][:-1]] = int(parts[1])
    return fields["Rss"], fields["Private_Clean"] + fields["Private_Dirty"]


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-desktop-bench-"))
    x = xsession.XSession(tray=True, label="bench")
    try:
        pki = testca.make_test_pki(work / "pki")
        devices = [{"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "ping"}]
        srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                     auth_reply=fake_server.Reply.device_list(devices, branch_name="Bench")).start()
        agent_dir = work / "agent"
        agent_dir.mkdir()
        for name in ("tamvik-agent", "tamvik-desktop.so"):
            shutil.copy2(build / name, agent_dir / name)
        shutil.copy2(pki.ca_cert, agent_dir / "cacert.pem")
        base = {k: v for k, v in os.environ.items()
                if not k.startswith("TAMVIK_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        base.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="bench-token",
                    TAMVIK_CHECK_INTERVAL_SECONDS="3600")
        results = {}
        dock_times = []
        for mode in ("console", "tray"):
            env = dict(base)
            if mode == "tray":
                env["DISPLAY"] = x.display
            samples = []
            for _ in range(RUNS):
                started = time.monotonic()
                proc = subprocess.Popen([str(agent_dir / "tamvik-agent")], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if mode == "tray":
                        xsession.wait_until("the icon to dock", lambda: x.docked_icon("tamvik-net-agent"),
                                            timeout=20, interval=0.01)
                        dock_times.append(time.monotonic() - started)
                    srv.wait_for_frame("status", after=started, timeout=30)
                    time.sleep(2)
                    samples.append(memory_kb(proc.pid))
                    maps = open(f"/proc/{proc.pid}/maps").read()
                    samples[-1] += ("libQt6" in maps,)
                finally:
                    proc.terminate()
                    proc.wait(10)
                    xsession.wait_until("the icon to go", lambda: x.docked_icon("tamvik-net-agent") is None,
                                        timeout=10)
            results[mode] = sorted(samples)[RUNS // 2]
        srv.stop()
        for mode, (rss, private, qt) in results.items():
            print(f"{mode:8s} mode: resident {rss / 1024:.1f} MiB, private {private / 1024:.1f} MiB, "
                  f"Qt mapped: {'yes' if qt else 'no'} (median of {RUNS})")
        dock_times.sort()
        print(f"start to tray icon docked: median {dock_times[RUNS // 2] * 1000:.0f} ms "
              f"(min {dock_times[0] * 1000:.0f}, max {dock_times[-1] * 1000:.0f})")
    finally:
        x.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
