"""The Windows installer and the agent's self-update, end to end under Wine in a real X session
(Xvfb + trayer): two installers built here from two versions of the agent, a silent install,
an update offered by the fake server and started from the tray menu, the installer replacing
and relaunching the agent, failed downloads, and a silent uninstall.

The installers carry the test CA as their cacert.pem, so that the installed agent trusts the
fake server and the local HTTPS server that publishes the second installer. The installed
agent reads its server address and token from the data folder's config.env, as it does after
a real install, because the relaunched agent gets neither from the test.

Runs when TAMVIK_WIN_AGENT and TAMVIK_WIN_AGENT_NEXT name two builds of tamvik-agent.exe and
TAMVIK_WIN_AGENT_NEXT_VERSION the second one's version (scripts/windows/test sets them).
"""

from __future__ import annotations

import functools
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
from typing import Any, Iterator

import pytest

import fake_server
import xsession
from conftest import REPO, TOKEN, Agent
from test_windows_desktop import Tray, WineDesktop, desk, has_line  # noqa: F401 (desk: a fixture)
from xsession import wait_until

WIN_AGENT = os.environ.get("TAMVIK_WIN_AGENT", "")
WIN_AGENT_NEXT = os.environ.get("TAMVIK_WIN_AGENT_NEXT", "")
NEXT_VERSION = os.environ.get("TAMVIK_WIN_AGENT_NEXT_VERSION", "")
VERSION = "1.20.0"
APP_FOLDER = r"C:\Program Files\Brindell Agent"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrindellAgent"
SWITCHES = ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/FORCECLOSEAPPLICATIONS"]
DEVICES = [{"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9}]

pytestmark = [
    pytest.mark.skipif(not (WIN_AGENT and WIN_AGENT_NEXT and NEXT_VERSION),
                       reason="needs TAMVIK_WIN_AGENT, TAMVIK_WIN_AGENT_NEXT and "
                              "TAMVIK_WIN_AGENT_NEXT_VERSION (scripts/windows/test)"),
    pytest.mark.skipif(shutil.which("makensis") is None, reason="needs makensis (Debian's nsis)"),
    pytest.mark.skipif(bool(xsession.missing_tools()), reason=f"needs {', '.join(xsession.missing_tools())}"),
]


@pytest.fixture(scope="module")
def installers(tmp_path_factory: pytest.TempPathFactory, pki: Any) -> dict[str, pathlib.Path]:
    """version -> installer, each built by scripts/package-windows with the test CA inside."""
    out = tmp_path_factory.mktemp("installers")
    built = {}
    for exe, version in ((WIN_AGENT, VERSION), (WIN_AGENT_NEXT, NEXT_VERSION)):
        app = out / f"app-{version}"
        app.mkdir()
        shutil.copy2(exe, app / "tamvik-agent.exe")
        shutil.copy2(pki.ca_cert, app / "cacert.pem")
        done = subprocess.run([str(REPO / "scripts" / "package-windows"), str(app), version, str(out)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        path = pathlib.Path(done.stdout.strip().splitlines()[-1])
        assert path.name == f"BrindellAgentSetup-{version}.exe" and path.is_file(), done.stdout
        built[version] = path
    return built


@pytest.fixture
def update_server(tmp_path: pathlib.Path, pki: Any) -> Iterator[Any]:
    """tests/peers/update_server.py on 127.0.0.1 with the test CA's server certificate; files
    put into the returned folder are served under /files/ (and /short/, cut 1000 bytes early)."""
    files = tmp_path / "published"
    files.mkdir()
    proc = subprocess.Popen(["/usr/bin/python3", str(REPO / "tests" / "peers" / "update_server.py"),
                             str(pki.server.cert), str(pki.server.key), str(files)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        port = int(proc.stdout.readline())
        assert proc.stdout.readline() == "ready\n"
        yield files, f"https://127.0.0.1:{port}"
    finally:
        assert proc.stdin is not None
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


class Machine:
    """The Wine prefix as a Windows machine: its folders, registry and programs."""

    def __init__(self, desk: WineDesktop) -> None:
        self.desk = desk
        self.user = desk.env.get("USER") or "root"
        self.drive = desk.prefix / "drive_c"

    def unix(self, windows_path: str) -> pathlib.Path:
        assert windows_path[:3].upper() == "C:\\", windows_path
        return self.drive.joinpath(*windows_path[3:].split("\\"))

    @functools.cached_property
    def temp(self) -> str:
        """The user's temporary folder, as Windows programs are told it."""
        # cmd /u writes UTF-16, whatever the console's code page.
        done = self.wine("cmd", "/u", "/c", "echo", "%TEMP%", encoding="utf-16-le")
        assert done.returncode == 0 and done.stdout.strip(), done.stdout
        return done.stdout.strip().splitlines()[-1].strip()

    @property
    def data_folder(self) -> pathlib.Path:
        return self.desk.data_folder()

    def wine(self, *argv: str, timeout: float = 60, encoding: str = "utf-8") -> subprocess.CompletedProcess:
        # Output through a file: Wine's helper processes, started by the first program of a
        # prefix, inherit a pipe and would hold it open long after the program has ended.
        with tempfile.TemporaryFile() as out:
            done = subprocess.run(["wine", *argv], env=self.desk.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode,
                                               out.read().decode(encoding, "replace"), "")

    def reg_value(self, key: str, value: str) -> str | None:
        done = self.wine("reg", "query", key, "/v", value, "/reg:64")
        if done.returncode != 0:
            return None
        m = re.search(rf"^\s*{re.escape(value)}\s+REG_\w+\s+(.*?)\s*$", done.stdout, re.M)
        assert m, done.stdout
        return m.group(1)

    def install(self, installer: pathlib.Path, log: str, *extra: str) -> None:
        # Wine quotes each argument whole: "/LOG=C:\a b\x.log", the other form the installer takes.
        done = self.wine(str(installer), *SWITCHES, *extra, f"/LOG={log}", timeout=120)
        assert done.returncode == 0, f"installer ended with {done.returncode}\n{self.log(log)}"

    def log(self, windows_path: str) -> str:
        path = self.unix(windows_path)
        return path.read_text(encoding="utf-16") if path.exists() else "(no log)"

    def configure(self, server: fake_server.FakeServer) -> bytes:
        """The data folder as the setup window leaves it, with the test server's address."""
        shutil.rmtree(self.data_folder, ignore_errors=True)
        self.data_folder.mkdir(parents=True)
        config = (f"TAMVIK_SERVER_URL={server.url}\r\nTAMVIK_AGENT_TOKEN={TOKEN}\r\n"
                  "TAMVIK_HEARTBEAT_INTERVAL_SECONDS=1\r\n").encode()
        (self.data_folder / "config.env").write_bytes(config)
        return config

    def start_installed(self) -> Agent:
        """The installed agent, started as the logon start starts it (by its Windows path)."""
        env = {k: v for k, v in self.desk.env.items() if not k.startswith("TAMVIK_")}
        return Agent(self.unix(APP_FOLDER), ["wine", f"{APP_FOLDER}\\tamvik-agent.exe"], env,
                     self.desk.prefix, {TOKEN})

    def uninstall(self, log: str) -> None:
        # The uninstaller copies itself away and returns at once: its log says when it is done.
        done = self.wine(f"{APP_FOLDER}\\uninstall.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", f"/LOG={log}")
        assert done.returncode == 0, done.stdout
        wait_until("the uninstaller to finish", lambda: "removed " in self.log(log), timeout=30)


@pytest.fixture
def machine(desk: WineDesktop) -> Iterator[Machine]:
    m = Machine(desk)
    yield m
    # Whatever a failed test left installed goes, and with it any agent it relaunched.
    if m.unix(APP_FOLDER).joinpath("uninstall.exe").exists():
        m.uninstall(f"{m.temp}\\cleanup-uninstall.log")
    for name in ("BrindellAgentUpdate.log", f"BrindellAgentSetup-{NEXT_VERSION}.exe"):
        m.unix(f"{m.temp}\\{name}").unlink(missing_ok=True)


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def click_update(tray: Tray, version: str, name: str) -> None:
    lines = tray.menu_until("the self-update item", name, lambda ls: len(ls) == 5 and has_line(ls[1:2], "now"))
    assert has_line(lines[1:2], "Update", f"v{version}", "now"), lines
    tray.choose("^now$")


def test_silent_install_then_update_from_the_tray_and_relaunch(make_server, installers, desk, machine,
                                                             update_server):
    files, base = update_server
    setup = shutil.copy2(installers[NEXT_VERSION], files / installers[NEXT_VERSION].name)
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES))
    machine.configure(srv)

    install_log = f"{machine.temp}\\install logs\\first.log"
    machine.install(installers[VERSION], install_log)
    folder = machine.unix(APP_FOLDER)
    assert sorted(p.name for p in folder.iterdir()) == ["cacert.pem", "tamvik-agent.exe", "uninstall.exe"]
    assert (folder / "tamvik-agent.exe").read_bytes() == pathlib.Path(WIN_AGENT).read_bytes()
    assert machine.reg_value(RUN_KEY, "BrindellAgent") == f'"{APP_FOLDER}\\tamvik-agent.exe"'
    assert machine.reg_value(UNINSTALL_KEY, "InstallLocation") == APP_FOLDER
    assert machine.reg_value(UNINSTALL_KEY, "DisplayVersion") == VERSION
    assert f"installed Brindell Agent {VERSION} in {APP_FOLDER}" in machine.log(install_log)

    agent = machine.start_installed()
    tray = Tray(desk, agent)
    assert srv.wait_for_frame("auth", conn=1, timeout=30).obj["agentVersion"] == VERSION

    # The digest published in upper case, as the server may send it.
    srv.send({"type": "update_available", "latestVersion": NEXT_VERSION,
              "installerUrl": f"{base}/files/{setup.name}", "installerSha256": sha256(setup).upper()})
    click_update(tray, NEXT_VERSION, "update-menu")
    agent.wait_for_log(f"update: installer v{NEXT_VERSION} started, quitting so it can replace this .exe",
                       level="INFO", timeout=60)
    # The old agent quits by itself: with the installer, or 2 s after starting it.
    try:
        rc = agent.proc.wait(30)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the old agent still runs 30 s after starting the installer\n"
                             f"{agent.stderr[-3000:]}") from None
    agent.exit_expected = True
    assert rc == 0, agent.stderr[-3000:]
    assert srv.wait_for_close(1, timeout=30).close_code == 1000

    # The installer replaced the executable and started the new version, which reconnects.
    auth = srv.wait_for_frame("auth", conn=2, timeout=60)
    assert auth.obj["agentVersion"] == NEXT_VERSION
    assert (folder / "tamvik-agent.exe").read_bytes() == pathlib.Path(WIN_AGENT_NEXT).read_bytes()
    assert machine.reg_value(UNINSTALL_KEY, "DisplayVersion") == NEXT_VERSION
    update_log = machine.log(f"{machine.temp}\\BrindellAgentUpdate.log")
    assert (f'parameters [/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /FORCECLOSEAPPLICATIONS /RELAUNCH=1 '
            f'/LOG="{machine.temp}\\BrindellAgentUpdate.log"]') in update_log, update_log
    assert f"installed Brindell Agent {NEXT_VERSION} in {APP_FOLDER}" in update_log, update_log
    assert f"starting {APP_FOLDER}\\tamvik-agent.exe" in update_log, update_log
    # What was started is what was verified, and stays where the agent put it.
    assert sha256(machine.unix(f"{machine.temp}\\{setup.name}")) == sha256(setup)
    wait_until("the relaunched agent's icon", desk.docked_icon, timeout=30)
    desk.x.screenshot("update-relaunched")
    srv.assert_no_connection(beyond=2, for_seconds=1)



def test_logon_start_and_silent_uninstall_keep_the_data_folder(make_server, installers, desk, machine):
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES))
    config = machine.configure(srv)
    machine.install(installers[VERSION], f"{machine.temp}\\first.log")
    folder = machine.unix(APP_FOLDER)
    # Wine's boot runs the Run entries, as a logon does.
    assert machine.wine("wineboot").returncode == 0
    assert srv.wait_for_frame("auth", conn=1, timeout=30).obj["agentVersion"] == VERSION
    wait_until("the icon of the agent started at logon", desk.docked_icon, timeout=30)

    # The running agent is asked to quit; the program and its logon start go, the user's data
    # stays.
    uninstall_log = f"{machine.temp}\\uninstall.log"
    machine.uninstall(uninstall_log)
    log = machine.log(uninstall_log)
    assert srv.wait_for_close(1, timeout=30).close_code == 1000, log
    assert re.search(r"the agent \(process \d+\) has quit", log), log
    wait_until("the program folder to go", lambda: not folder.exists(), timeout=15)
    assert machine.reg_value(RUN_KEY, "BrindellAgent") is None
    assert machine.reg_value(UNINSTALL_KEY, "InstallLocation") is None
    assert (machine.data_folder / "config.env").read_bytes() == config
    # Nothing starts it again.
    assert machine.wine("wineboot").returncode == 0
    srv.assert_no_connection(beyond=1, for_seconds=3)


def test_failed_downloads_start_nothing_and_leave_no_file(make_server, installers, desk, machine,
                                                          update_server):
    files, base = update_server
    setup = shutil.copy2(installers[NEXT_VERSION], files / installers[NEXT_VERSION].name)
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES))
    machine.configure(srv)
    machine.install(installers[VERSION], f"{machine.temp}\\first.log")
    agent = machine.start_installed()
    tray = Tray(desk, agent)
    srv.wait_for_frame("auth", conn=1, timeout=30)
    downloaded = machine.unix(f"{machine.temp}\\{setup.name}")

    cases = [
        # (what, address, digest, the log line that ends the attempt)
        ("wrong digest", f"{base}/files/{setup.name}", "0" * 64,
         re.compile(r"update: SHA-256 mismatch \(expected 0{64}, got " + sha256(setup) + r"\) — not running it")),
        ("cut", f"{base}/short/{setup.name}", sha256(setup), re.compile(r"update failed: .+")),
    ]
    for n, (what, url, digest, ending) in enumerate(cases, start=1):
        before = time.monotonic()
        srv.send({"type": "update_available", "latestVersion": NEXT_VERSION, "installerUrl": url,
                  "installerSha256": digest})
        click_update(tray, NEXT_VERSION, f"failed-menu-{n}")
        agent.wait_for_log(regex=ending, level="ERROR", after=before, timeout=60)
        assert not downloaded.exists(), f"{what}: the download stayed in the temporary folder"
        assert not machine.unix(f"{machine.temp}\\BrindellAgentUpdate.log").exists(), f"{what}: an installer ran"
        assert agent.proc.poll() is None, f"{what}: the agent quit"
        if what == "cut":
            # The download's own balloon may still show first: read until the failure's does.
            texts = []
            for attempt in range(8):
                text, _ = tray.balloon_text(f"failed-balloon-cut-{attempt}")
                texts.append(text)
                if re.search(r"Couldn.t download the update \(\w+Error\)", text):
                    break
                time.sleep(1.5)
            else:
                raise AssertionError(f"no failure balloon; balloons read {texts}")
        tray.balloons_gone()
    assert (machine.unix(APP_FOLDER) / "tamvik-agent.exe").read_bytes() == pathlib.Path(WIN_AGENT).read_bytes()
    srv.assert_no_connection(beyond=1, for_seconds=1)
    # The uninstaller closes the agent that is still running.
    machine.uninstall(f"{machine.temp}\\uninstall.log")
    assert agent.proc.wait(30) == 0
    agent.exit_expected = True
