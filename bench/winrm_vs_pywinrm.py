#!/usr/bin/python3
"""One WinRM service check (login, then Create, Command, Receive, Signal, Delete) against the
fake Windows host, done by the agent's own client (bench_winrm, check_wmi) and by Debian's
python3-winrm running the same script with the same settings (NTLM, sealed messages, a new
session per check). Measured: one check at a time, and twenty at once (the agent on its
worker pool, python3-winrm on twenty threads). Both run in the same invocation against one
fake host on 127.0.7.41.

Usage: bench/winrm_vs_pywinrm.py [--reps N] [path/to/bench_winrm]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from winrm_peer import PeerProcess  # noqa: E402

ADDRESS = "127.0.7.41"
USER, PASSWORD = "CORP\\bench", "b3nch pass"
SERVICE = "Spooler"
SCRIPT = ("try { if ((Get-Service -Name 'Spooler' -ErrorAction Stop).Status -eq 'Running') { exit 0 } "
          "else { exit 1 } } catch { exit 1 }")
OPENSSL_LEGACY = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
"""

PYWINRM_DRIVER = textwrap.dedent("""\
    import json, sys, threading, time, winrm
    address, user, password, script, reps = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    def one():
        s = winrm.Session("http://%s:5985/wsman" % address, auth=(user, password), transport="ntlm",
                          message_encryption="always", read_timeout_sec=15, operation_timeout_sec=10)
        return s.run_ps(script).status_code == 0
    failures, single, twenty = 0, [], []
    for _ in range(reps):
        t = time.monotonic()
        failures += 0 if one() else 1
        single.append((time.monotonic() - t) * 1000)
    for _ in range(reps):
        results = []
        threads = [threading.Thread(target=lambda: results.append(one())) for _ in range(20)]
        t = time.monotonic()
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        twenty.append((time.monotonic() - t) * 1000)
        failures += 20 - sum(1 for r in results if r)
    print(json.dumps({"single_ms": single, "twenty_ms": twenty, "failures": failures}))
    """)


def run(argv, env=None):
    proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("driver", nargs="?", default=str(ROOT / "build" / "bench" / "bench_winrm"))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="winrm-bench-") as tmp:
        conf = pathlib.Path(tmp) / "openssl-legacy.cnf"
        conf.write_text(OPENSSL_LEGACY)
        host = PeerProcess(ADDRESS, tmp + "/host", [f"CORP:bench:{PASSWORD}"],
                           {"services": {SERVICE: "Running"}}, lifetime=900)
        try:
            ours = run([a.driver, ADDRESS, USER, PASSWORD, SERVICE, str(a.reps)])
            ref = run(["/usr/bin/python3", "-c", PYWINRM_DRIVER, ADDRESS, USER, PASSWORD, SCRIPT, str(a.reps)],
                      env=dict(os.environ, OPENSSL_CONF=str(conf)))
            violations = host.events("violation")
        finally:
            host.stop()
    if ours["failures"] or ref["failures"] or violations:
        sys.exit(f"failures: agent {ours['failures']}, python3-winrm {ref['failures']}, "
                 f"violations {violations[:3]}")
    print(f"reps {a.reps}, worker pool {ours['pool']} threads, fake host on {ADDRESS}")
    for key, what in (("single_ms", "one check"), ("twenty_ms", "20 checks at once")):
        m_ours, m_ref = statistics.median(ours[key]), statistics.median(ref[key])
        print(f"{what:18s} agent median {m_ours:8.1f} ms (min {min(ours[key]):.1f})   "
              f"python3-winrm median {m_ref:8.1f} ms (min {min(ref[key]):.1f})   ratio {m_ref / m_ours:.2f}x")


if __name__ == "__main__":
    main()
