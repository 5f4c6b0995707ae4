#!/usr/bin/python3
"""The same 1,000-device "tcp" pass on loopback (half the ports listening, half bound but
closed) by the Linux agent and by the cross-built Windows agent under Wine, and the time from
starting each agent to its auth frame.

A pass is timed from the auth frame's arrival to the last of the 1,000 status frames (the
device list is sent only after the auth frame, so neither agent knows a device before). The
Windows agent runs in a Wine prefix of this script's own, with a wineserver kept running for
the whole run as the tests do; its start-to-auth time therefore counts Wine's process start
but not the one-off prefix creation, which is reported on its own.

Usage: bench/windows_vs_linux.py [--reps N] [--linux build/tamvik-agent]
                                 [--windows build-windows/tamvik-agent/tamvik-agent.exe]
"""
import argparse
import os
import pathlib
import shutil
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
from checks_vs_peers import TCP_DEVICES, CountingServer, PortLab  # noqa: E402

WINE_RUN = ROOT / "scripts" / "windows" / "wine-run"


def one_pass(srv, argv, env, devices, timeout_s):
    """(start-to-auth, auth-to-last-status, ids reported up) of one agent start."""
    srv.expect_status(len(devices))
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        auth = srv.wait_for_frame("auth", after=started, timeout=60)
        srv.send(fake_server.device_list_message(devices, branch_name="Bench"), conn=auth.conn)
        if not srv.done.wait(timeout_s):
            raise AssertionError(f"{argv[-1]}: {srv.got} of {len(devices)} status frames within {timeout_s} s")
        statuses = srv.frames_matching("status", conn=auth.conn)[:len(devices)]
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(15)
    up = {f.obj["deviceId"] for f in statuses if f.obj["status"] == "up"}
    return auth.t - started, statuses[-1].t - auth.t, up


def agent_env(srv, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMVIK_")}
    env.update(TAMVIK_SERVER_URL=srv.url, TAMVIK_AGENT_TOKEN="x", TAMVIK_CHECK_INTERVAL_SECONDS="3600")
    env.update(extra)
    return env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--linux", default=str(ROOT / "build" / "tamvik-agent"))
    ap.add_argument("--windows", default=str(ROOT / "build-windows" / "tamvik-agent" / "tamvik-agent.exe"))
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-winbench-"))
    prefix = work / "wine"
    wine_env = {"WINEPREFIX": str(prefix), "WINEDEBUG": "-all", "WINEARCH": "win64"}
    wine_env_full = dict(os.environ, **wine_env)
    wine_env_full.pop("DISPLAY", None)
    lab = PortLab(TCP_DEVICES)
    srv = None
    try:
        pki = testca.make_test_pki(work / "pki")
        folders = {}
        for name, binary, exe in (("linux", args.linux, "tamvik-agent"), ("windows", args.windows, "tamvik-agent.exe")):
            d = work / name
            d.mkdir()
            shutil.copy2(binary, d / exe)
            shutil.copy2(pki.ca_cert, d / "cacert.pem")
            folders[name] = d / exe

        t0 = time.monotonic()
        quiet = dict(env=wine_env_full, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "-i"], timeout=120, check=True, **quiet)
        # wineboot's own server must end first: a second one would refuse to start beside it.
        subprocess.run(["wineserver", "-w"], timeout=60, **quiet)
        subprocess.Popen(["wineserver", "-p", "600"], start_new_session=True, **quiet)
        # Wine's helpers inherit the output of the first program: never a pipe of ours.
        subprocess.run([str(WINE_RUN), "cmd", "/c", "exit"], timeout=60, **quiet)
        prefix_s = time.monotonic() - t0

        devices, open_ids = [], set()
        for i, port in enumerate(lab.ports, start=1):
            devices.append({"id": i, "name": f"tcp-{i}", "ipAddress": "127.0.0.1", "checkType": "tcp",
                            "port": port, "macAddress": "", "check": {"recheckDelaySeconds": 0}})
            if port in lab.open_ports:
                open_ids.add(i)
        srv = CountingServer(pki.server.cert, pki.server.key, auth_reply=[]).start()
        runs = {"linux": [], "windows": []}
        for rep in range(args.reps):
            # Alternate who goes first so neither always meets a warm cache.
            order = ("linux", "windows") if rep % 2 == 0 else ("windows", "linux")
            for who in order:
                if who == "linux":
                    argv, env = [str(folders["linux"])], agent_env(srv, {})
                else:
                    argv, env = [str(WINE_RUN), str(folders["windows"])], agent_env(srv, wine_env)
                    env.pop("DISPLAY", None)
                to_auth, pass_s, up = one_pass(srv, argv, env, devices, timeout_s=120)
                if up != open_ids:
                    raise AssertionError(f"{who}: {len(up)} ports up, expected {len(open_ids)}")
                runs[who].append((to_auth, pass_s))
    finally:
        if srv:
            srv.stop()
        lab.close()
        subprocess.run(["wineserver", "-k"], env=wine_env_full, capture_output=True, timeout=30)
        shutil.rmtree(work, ignore_errors=True)

    med = {who: (statistics.median(a for a, _ in r), statistics.median(p for _, p in r)) for who, r in runs.items()}
    print(f"{TCP_DEVICES} tcp devices on 127.0.0.1, {args.reps} runs each, medians")
    print(f"  Wine prefix created and wineserver started once: {prefix_s:.1f} s")
    for who in ("linux", "windows"):
        print(f"  {who:8s} start to auth {med[who][0]:6.2f} s   pass {med[who][1]:6.2f} s   "
              f"(passes: {', '.join(f'{p:.2f}' for _, p in runs[who])})")
    print(f"  pass ratio Windows under Wine / Linux: {med['windows'][1] / med['linux'][1]:.2f}")


if __name__ == "__main__":
    main()
