"""Fixtures for end-to-end runs of the real agent executable against the fake server."""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Iterator, Optional

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "fake-server"))

import fake_server  # noqa: E402
import testca  # noqa: E402

AGENT_BIN = pathlib.Path(os.environ.get("TAMVIK_AGENT_BIN", REPO / "build" / "tamvik-agent"))
TOKEN = "e2e-Tok3n-5f1c9a77"
AGENT_VERSION = "1.20.0"
DESKTOP_MODULE = "tamvik-desktop.so"
DEFAULT_WAIT_S = 10.0

LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|WARNING|ERROR) (.*)")
CONNECTION_LOST = re.compile(r"Connection lost \((.*)\) — reconnecting in (\d+)s")


def expected_identity(host: Optional[str] = None) -> tuple[str, str]:
    """(machineId, hostname) as the agent must compute them, worked out independently."""
    try:
        raw = pathlib.Path("/etc/machine-id").read_text(encoding="utf-8").strip()
    except OSError:
        raw = ""
    if not raw:
        pytest.skip("/etc/machine-id is missing or empty: the identity falls back to the "
                    "hardware address, which the test cannot predict")
    if host is None:
        host = socket.gethostname() or "unknown"
    digest = hashlib.sha256(f"{raw}|{host}".encode("utf-8")).hexdigest()
    return digest[:32], host[:80]


def expected_auth(token: str, host: Optional[str] = None) -> str:
    """The auth frame, byte for byte: json.dumps writes the agent's own wire format."""
    machine_id, hostname = expected_identity(host)
    return json.dumps({"type": "auth", "token": token, "agentVersion": AGENT_VERSION,
                       "machineId": machine_id, "hostname": hostname})


# Runs the agent in its own UTS and mount namespaces (the same pid, through exec), so a test
# can give it another host name or hide /etc/machine-id without touching the machine.
_NAMESPACE_SHIM = """
import os, socket, subprocess, sys
host, hide, exe = sys.argv[1:4]
if host:
    socket.sethostname(bytes.fromhex(host))
if hide == "1":
    subprocess.run(["mount", "--bind", "/dev/null", "/etc/machine-id"], check=True, timeout=10)
os.execv(exe, [exe])
"""


def _namespace_argv(exe: pathlib.Path, hostname: Optional[bytes],
                    hide_machine_id: bool) -> list[str]:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare(1) to give the agent its own host name or machine id")
    return ["unshare", "--uts", "--mount", "--propagation", "private", "--", "/usr/bin/python3",
            "-c", _NAMESPACE_SHIM, (hostname or b"").hex(), "1" if hide_machine_id else "0",
            str(exe)]


# Loopback-only devices, so that check passes (once they exist) never leave the machine.
DEVICES = [
    {"id": 1, "name": "loopback ping", "ipAddress": "127.0.0.1", "checkType": "ping"},
    {"id": "two", "name": "loopback ping 2", "ipAddress": "127.0.0.1", "checkType": "ping"},
]


class LogLine:
    def __init__(self, t: float, raw: str) -> None:
        self.t = t  # arrival on our side, time.monotonic()
        self.raw = raw
        m = LOG_LINE.fullmatch(raw)
        self.stamp, self.level, self.message = (m.group(1), m.group(2), m.group(3)) if m \
            else (None, None, raw)

    def __repr__(self) -> str:
        return f"LogLine({self.raw!r})"


class _Pipe:
    """Collects one output stream of the agent on a thread, with arrival times per line."""

    def __init__(self, stream: Any, name: str, cond: threading.Condition) -> None:
        self.data = bytearray()
        self.lines: list[LogLine] = []
        self._partial = bytearray()
        self._stream = stream
        self._cond = cond
        self.closed = False
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        fd = self._stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    if self._partial:
                        self.lines.append(LogLine(now, self._partial.decode("utf-8", "replace")))
                        self._partial.clear()
                    self.closed = True
                    self._cond.notify_all()
                    return
                self.data += chunk
                self._partial += chunk
                while b"\n" in self._partial:
                    line, _, rest = self._partial.partition(b"\n")
                    self.lines.append(LogLine(now, line.decode("utf-8", "replace").rstrip("\r")))
                    self._partial = bytearray(rest)
                self._cond.notify_all()

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace")


class Agent:
    """One running copy of the agent in its own folder (its application and data directory)."""

    def __init__(self, folder: pathlib.Path, argv: list[str], env: dict[str, str],
                 cwd: pathlib.Path, secrets: set[str]) -> None:
        self.folder = folder
        self.config_path = folder / "config.env"
        self.error_log_path = folder / "error.log"
        self.env = env
        self.secrets = {s for s in secrets if s}
        self.exit_expected = False
        self._cond = threading.Condition()
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _Pipe(self.proc.stdout, "agent-stdout", self._cond)
        self._err = _Pipe(self.proc.stderr, "agent-stderr", self._cond)

    # output

    @property
    def stdout(self) -> str:
        with self._cond:
            return self._out.text

    @property
    def stderr(self) -> str:
        with self._cond:
            return self._err.text

    def logs(self, message: Optional[str] = None, *, regex: Optional[re.Pattern[str]] = None,
             level: Optional[str] = None, after: Optional[float] = None) -> list[LogLine]:
        with self._cond:
            lines = list(self._err.lines)
        return [ln for ln in lines
                if (message is None or ln.message == message)
                and (regex is None or regex.fullmatch(ln.message or ""))
                and (level is None or ln.level == level)
                and (after is None or ln.t > after)]

    def wait_for_log(self, message: Optional[str] = None, *,
                     regex: Optional[re.Pattern[str]] = None, level: Optional[str] = None,
                     after: Optional[float] = None, count: int = 1,
                     timeout: float = DEFAULT_WAIT_S) -> LogLine:
        """The count-th log line on stderr with exactly this message (or matching regex)."""
        if message is not None:
            what = f"log line {message!r}"
        else:
            what = f"log line matching {regex.pattern if regex else '.*'!r}"
        if level:
            what += f" at {level}"
        if count > 1:
            what += f" (occurrence {count})"

        def ready() -> Optional[LogLine]:
            found = self.logs(message, regex=regex, level=level, after=after)
            return found[count - 1] if len(found) >= count else None

        return self._wait(what, ready, timeout)

    def wait_for_stdout(self, text: str, *, count: int = 1,
                        timeout: float = DEFAULT_WAIT_S) -> str:
        return self._wait(f"{text!r} on stdout" + (f" {count} times" if count > 1 else ""),
                          lambda: self.stdout if self.stdout.count(text) >= count else None,
                          timeout)

    def _wait(self, what: str, ready: Any, timeout: float) -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = ready()
                if result:
                    return result
                if self._out.closed and self._err.closed:
                    self.proc.wait(5)
                    self.exit_expected = True  # reported here; teardown need not repeat it
                    raise AssertionError(f"agent exited with status {self.proc.returncode} "
                                         f"while waiting for {what}\n{self._tails()}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out after {timeout} s waiting for {what}\n"
                                         f"{self._tails()}")
                self._cond.wait(min(remaining, 0.2))

    def _tails(self) -> str:
        return (f"--- stderr (end) ---\n{self._err.text[-3000:]}\n"
                f"--- stdout (end) ---\n{self._out.text[-1500:]}")

    # input and process control

    def write_stdin(self, text: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def wait_exit(self, timeout: float = DEFAULT_WAIT_S) -> int:
        self.exit_expected = True
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent (pid {self.proc.pid}) still running after {timeout} s "
                                 f"waiting for it to exit\n{self._tails()}") from None
        self._out.thread.join(5)
        self._err.thread.join(5)
        return rc

    def interrupt(self) -> None:
        self.exit_expected = True
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)

    def stop(self) -> Optional[str]:
        """SIGINT, then SIGKILL by pid if it does not end within 5 s.

        Returns a description when the agent had already ended without being asked to.
        """
        died = None
        if self.proc.poll() is not None and not self.exit_expected:
            died = (f"agent in {self.folder} ended by itself with status {self.proc.returncode}"
                    f"\n{self._tails()}")
        self.exit_expected = True
        if self.proc.poll() is None:
            self.interrupt()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.close_stdin()
        self._out.thread.join(5)
        self._err.thread.join(5)
        return died

    def leaked_secrets(self) -> list[str]:
        out, err = self.stdout, self.stderr
        try:
            log = self.error_log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            log = ""
        return [s for s in self.secrets if s in out or s in err or s in log]


@pytest.fixture(scope="session")
def pki(tmp_path_factory: pytest.TempPathFactory) -> testca.TestPki:
    return testca.make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def make_server(pki: testca.TestPki) -> Iterator[Any]:
    """Starts fake servers: make_server(keypair=None, **FakeServer kwargs)."""
    servers: list[fake_server.FakeServer] = []

    def start(keypair: Optional[testca.KeyPair] = None, **kwargs: Any) -> fake_server.FakeServer:
        pair = keypair or pki.server
        srv = fake_server.FakeServer(pair.cert, pair.key, **kwargs).start()
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        srv.stop()


@pytest.fixture
def server(make_server: Any) -> fake_server.FakeServer:
    """A fake server with the trusted certificate that answers auth with an empty device list."""
    return make_server()


@pytest.fixture
def agent_binary() -> pathlib.Path:
    if not AGENT_BIN.is_file():
        pytest.skip(f"agent executable not found at {AGENT_BIN} (set TAMVIK_AGENT_BIN or build "
                    "the tamvik-agent target)")
    return AGENT_BIN


@pytest.fixture(scope="session")
def lean_agent_folder(tmp_path_factory: pytest.TempPathFactory) -> Optional[pathlib.Path]:
    """The agent and its desktop module without their debug sections, which are nine tenths
    of the executable: every launch copies them, and full copies made one e2e run write some
    16 GB. None when the build has no agent or objcopy is missing (the build's files serve)."""
    if not AGENT_BIN.is_file() or not shutil.which("objcopy"):
        return None
    folder = tmp_path_factory.mktemp("lean-agent")
    for source in (AGENT_BIN, AGENT_BIN.parent / DESKTOP_MODULE):
        if source.is_file():
            subprocess.run(["objcopy", "--strip-debug", str(source), str(folder / source.name)],
                           check=True, timeout=120)
            shutil.copymode(source, folder / source.name)
    return folder


@pytest.fixture
def launch(tmp_path: pathlib.Path, pki: testca.TestPki, agent_binary: pathlib.Path,
           lean_agent_folder: Optional[pathlib.Path]) -> Iterator[Any]:
    """Starts the agent from a fresh copy in its own folder, with the test CA as cacert.pem.

    launch(server=srv | url="...", token=TOKEN, env={NAME: value or None to unset},
           config_env=bytes written to config.env beside the copy, heartbeat="1",
           cwd=folder, secrets=extra texts that must never be printed,
           hostname=bytes for the agent's own host name, hide_machine_id=True for an empty
           /etc/machine-id; those two need root; netns=name of a network namespace to run
           the agent in, through `ip netns exec`, which keeps the pid; desktop_module=False
           leaves the desktop module out of the copy; cacert=False leaves cacert.pem out;
           argv_prefix=a command that runs the agent, given as its last argument) -> Agent
    The environment holds no inherited TAMVIK_* variable and no display (give one with
    env={"DISPLAY": ...}), so the agent runs in console mode. Every agent is stopped by pid
    at teardown; teardown fails when an agent ended by itself unasked (a crash) or printed
    its token on stdout, stderr or in error.log.
    """
    agents: list[Agent] = []

    def start(*, server: Optional[fake_server.FakeServer] = None, url: Optional[str] = None,
              token: Optional[str] = TOKEN, env: Optional[dict[str, Optional[str]]] = None,
              config_env: Optional[bytes] = None, heartbeat: Optional[str] = "1",
              cwd: Optional[pathlib.Path] = None, secrets: tuple[str, ...] = (),
              hostname: Optional[bytes] = None, hide_machine_id: bool = False,
              netns: Optional[str] = None, desktop_module: bool = True,
              cacert: bool = True, argv_prefix: Optional[list[str]] = None) -> Agent:
        folder = tmp_path / f"agent{len(agents) + 1}"
        folder.mkdir()
        source = lean_agent_folder or agent_binary.parent
        exe = folder / agent_binary.name
        shutil.copy2(source / agent_binary.name, exe)
        if cacert:
            shutil.copy2(pki.ca_cert, folder / "cacert.pem")
        module = source / DESKTOP_MODULE
        if desktop_module and module.is_file():
            shutil.copy2(module, folder / DESKTOP_MODULE)
        if config_env is not None:
            (folder / "config.env").write_bytes(config_env)
        environ = {k: v for k, v in os.environ.items()
                   if not k.startswith("TAMVIK_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        if url is None and server is not None:
            url = server.url
        settings: dict[str, Optional[str]] = {
            "TAMVIK_SERVER_URL": url,
            "TAMVIK_AGENT_TOKEN": token,
            "TAMVIK_HEARTBEAT_INTERVAL_SECONDS": heartbeat,
        }
        settings.update(env or {})
        for name, value in settings.items():
            if value is None:
                environ.pop(name, None)
            else:
                environ[name] = value
        secret_set = {s.strip() for s in (token or "", *secrets)}
        argv = [str(exe)]
        if hostname is not None or hide_machine_id:
            argv = _namespace_argv(exe, hostname, hide_machine_id)
        if argv_prefix is not None:
            argv = [*argv_prefix, *argv]
        if netns is not None:
            argv = ["ip", "netns", "exec", netns, *argv]
        agent = Agent(folder, argv, environ, cwd or folder, secret_set)
        agents.append(agent)
        return agent

    yield start
    problems = []
    for agent in agents:
        died = agent.stop()
        if died:
            problems.append(died)
        problems += [f"agent in {agent.folder} printed its token {s!r}"
                     for s in agent.leaked_secrets()]
    assert not problems, "\n".join(problems)
