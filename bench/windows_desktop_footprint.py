#!/usr/bin/python3
"""The Windows agent under Wine: resident memory of the connected agent in console mode (no
display) against tray mode (Xvfb + trayer, the native tray, setup-free start with a token), and
the time from process start to the icon docked in the tray host.

Each mode runs in a Wine prefix of its own with a wineserver kept running, as the tests do, so
a start pays for Wine's process start but not for the prefix. The figure is the agent's own
process (Wine runs the program in the process it starts); Wine's server and desktop process
are not counted. Usage: bench/windows_desktop_footprint.py [build-windows/tamvik-agent/tamvik-agent.exe]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-windows" / "tamvik-agent" / "tamvik-agent.exe")
os.environ["TAMVIK_WIN_AGENT"] = str(EXE.resolve())
sys.path.insert(0, str(ROOT / "tools" / "fake-server"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import fake_server  # noqa: E402
import testca  # noqa: E402
import xsession  # noqa: E402
from test_windows_desktop import WineDesktop  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from desktop_footprint import memory_kb  # noqa: E402

RUNS = 5


def console_prefix(work):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=str(work / "console-prefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 timeout=180, check=True)
    subprocess.run(["wineboot", "-i"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run(["wineserver", "-p", "300"], **quiet)
    return env


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-win-desktop-bench-"))
    desk = None
    console_env = None
    try:
        pki = testca.make_test_pki(work / "pki")
        devices = [{"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9}]
        srv = fake_server.FakeServer(pki.server.cert, pki.server.key,
                                     auth_reply=fake_server.Reply.device_list(devices, branch_name="Bench")).start()
        agent_dir = work / "agent"
        agent_dir.mkdir()
        shutil.copy2(EXE, agent_dir / "tamvik-agent.exe")
        shutil.copy2(pki.ca_cert, agent_dir / "cacert.pem")
        settings = dict(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="bench-token",
                        TAMVIK_CHECK_INTERVAL_SECONDS="3600")
        console_env = console_prefix(work)
        (work / "tray").mkdir()
        desk = WineDesktop(work / "tray")
        results, dock_times = {}, []
        for mode, env in (("console", console_env), ("tray", desk.env)):
            env = {k: v for k, v in env.items() if not k.startswith("TAMVIK_")}
            env.update(settings)
            samples = []
            for _ in range(RUNS):
                started = time.monotonic()
                proc = subprocess.Popen(["wine", str(agent_dir / "tamvik-agent.exe")], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    if mode == "tray":
                        xsession.wait_until("the icon to dock", desk.docked_icon, timeout=30, interval=0.02)
                        dock_times.append(time.monotonic() - started)
                    srv.wait_for_frame("status", after=started, timeout=60)
                    time.sleep(2)
                    samples.append(memory_kb(proc.pid))
                finally:
                    proc.terminate()
                    proc.wait(15)
                    if mode == "tray":
                        xsession.wait_until("the icon to go", lambda: desk.docked_icon() is None, timeout=15)
            results[mode] = sorted(samples)[RUNS // 2]
        srv.stop()
        for mode, (rss, private) in results.items():
            print(f"{mode:8s} mode: resident {rss / 1024:.1f} MiB, private {private / 1024:.1f} MiB "
                  f"(median of {RUNS})")
        dock_times.sort()
        print(f"start to tray icon docked: median {dock_times[RUNS // 2] * 1000:.0f} ms "
              f"(min {dock_times[0] * 1000:.0f}, max {dock_times[-1] * 1000:.0f})")
    finally:
        if desk:
            desk.close()
        if console_env:
            subprocess.run(["wineserver", "-k"], env=console_env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
