"""The Debian package on this machine: build, install, the service's files and privileges, purge.

systemd is not process 1 here, so the service runs as the unit would run it: its user and
group, its capability sets, no-new-privileges, its umask and working directory, no standard
input, read from the installed unit file and applied with setpriv. The package is installed
for the module and purged at the end, also on failure; a lock keeps two runs on one machine
from installing at the same time.
"""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import grp
import hashlib
import json
import os
import pathlib
import pwd
import secrets
import shutil
import socket
import stat
import subprocess
import threading
import time
from typing import Any, Callable, Iterator, Optional

import pytest

from conftest import REPO, TOKEN, fake_server

Reply = fake_server.Reply
PKG = "tamvik-agent"
APPDIR = pathlib.Path("/opt/tamvik-agent")
EXE = APPDIR / "tamvik-agent"
CACERT = APPDIR / "cacert.pem"
UNIT_PATH = pathlib.Path("/lib/systemd/system/tamvik-agent.service")
ENV_FILE = pathlib.Path("/etc/default/tamvik-agent")
WANTS_LINK = pathlib.Path("/etc/systemd/system/multi-user.target.wants/tamvik-agent.service")
LOCK_PATH = "/tmp/tamvik-package.lock"
LOCK_WAIT_S = 900
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NETNS = "ts-svc"
GUARD = "10.77.0.0/16"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("dpkg") is None
                                or shutil.which("setpriv") is None,
                                reason="needs root, dpkg and setpriv: installs the package")


def run(argv: list[str], timeout: float = 120, **kwargs: Any) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


def installed() -> bool:
    r = run(["dpkg-query", "-W", "-f=${Status}", PKG])
    return r.returncode == 0 and "installed" in r.stdout.split()


def purge() -> subprocess.CompletedProcess:
    return run(["dpkg", "--purge", PKG], timeout=300)


def parse_unit(text: str) -> dict[str, str]:
    """The [Service] and [Install] settings of a unit file (a later line wins)."""
    section, values = "", {}
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        values[f"{section}.{key.strip()}"] = value.strip()
    return values


class Package:
    def __init__(self, deb: pathlib.Path) -> None:
        self.deb = deb
        self.unit = parse_unit(UNIT_PATH.read_text())
        self.user = pwd.getpwnam(self.unit["Service.User"])
        self.group = grp.getgrnam(self.unit["Service.Group"])

    def service_argv(self, argv: list[str], *, ambient: Optional[list[str]] = None,
                     bounding: Optional[list[str]] = None) -> list[str]:
        """argv run as the unit runs its ExecStart (capability sets may be overridden)."""
        ambient = self.unit["Service.AmbientCapabilities"].split() if ambient is None else ambient
        bounding = (self.unit["Service.CapabilityBoundingSet"].split() if bounding is None
                    else bounding)

        def caps(names: list[str]) -> str:
            return "".join(f",+{n.lower().removeprefix('cap_')}" for n in names)

        priv = ["setpriv", f"--reuid={self.user.pw_name}", f"--regid={self.group.gr_name}",
                "--init-groups", f"--inh-caps=-all{caps(ambient)}",
                f"--bounding-set=-all{caps(bounding)}"]
        if ambient:
            priv.append(f"--ambient-caps={caps(ambient)[1:]}")
        if self.unit.get("Service.NoNewPrivileges") == "yes":
            priv.append("--no-new-privs")
        umask = self.unit.get("Service.UMask", "0022")
        return ["sh", "-c", f'umask {umask} && exec "$@"', "service", *priv, *argv]

    def service_env(self, **extra: str) -> dict[str, str]:
        return {"PATH": SERVICE_PATH, "LANG": "C.UTF-8", **extra}

    def run_agent(self, env: dict[str, str], timeout: float = 30,
                  stdin: Optional[str] = None) -> subprocess.CompletedProcess:
        return subprocess.run(self.service_argv([str(EXE)]), env=self.service_env(**env),
                              cwd=self.unit["Service.WorkingDirectory"],
                              input=stdin if stdin is not None else "",
                              capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def package_lock() -> Iterator[None]:
    with open(LOCK_PATH, "w") as lock:
        deadline = time.monotonic() + LOCK_WAIT_S
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail(f"another package test held {LOCK_PATH} for {LOCK_WAIT_S} s")
                time.sleep(1)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


@pytest.fixture(scope="module")
def package() -> Iterator[Package]:
    with package_lock():
        built = run([str(REPO / "scripts" / "package")], timeout=1800, cwd=REPO)
        assert built.returncode == 0, f"scripts/package failed:\n{built.stderr[-3000:]}"
        deb = pathlib.Path(built.stdout.strip().splitlines()[-1])
        assert deb.is_file(), f"scripts/package named {deb}, which does not exist"
        if installed():  # left over by a run that was killed
            purge()
        try:
            r = run(["dpkg", "-i", str(deb)], timeout=300)
            assert r.returncode == 0, f"dpkg -i failed:\n{r.stdout}\n{r.stderr}"
            yield Package(deb)
        finally:
            if installed():
                purge()


@pytest.fixture
def clean_data_files(package: Package) -> Iterator[None]:
    """Each test starts and ends without the agent's own files in the data directory."""
    def clean() -> None:
        for name in ("config.env", "error.log", "known_hosts"):
            (APPDIR / name).unlink(missing_ok=True)
    clean()
    yield
    clean()


def package_of(path: str) -> str:
    r = run(["dpkg", "-S", os.path.realpath(path)])
    if r.returncode != 0:  # usr-merge: the library may be registered under /lib
        alt = path.replace("/usr/lib/", "/lib/", 1)
        r = run(["dpkg", "-S", alt])
    assert r.returncode == 0, f"no package owns {path}"
    return r.stdout.split(":")[0]


def needed_packages(elf: pathlib.Path) -> set[str]:
    """Packages of the libraries the file names itself (DT_NEEDED), as the loader finds them."""
    out = run(["ldd", str(elf)]).stdout
    assert "not found" not in out, f"{elf} misses libraries:\n{out}"
    where = {ln.split("=>")[0].strip(): ln.split("=>")[1].split("(")[0].strip()
             for ln in out.splitlines() if "=>" in ln}
    # The loader has a line of its own, "/lib64/ld-linux-x86-64.so.2 (0x…)"; the executable
    # names it once the C++ runtime linked into it calls the loader (unwinder, thread storage).
    where.update({os.path.basename(ln.split()[0]): ln.split()[0]
                  for ln in out.splitlines() if "=>" not in ln and ln.strip().startswith("/")})
    dynamic = run(["objdump", "-p", str(elf)]).stdout
    needed = [ln.split()[1] for ln in dynamic.splitlines() if ln.strip().startswith("NEEDED")]
    assert needed, f"objdump found no NEEDED entries in {elf}"
    return {package_of(where[n]) for n in needed}


def names(field: str) -> set[str]:
    return {dep.strip().split()[0] for dep in field.split(",") if dep.strip()}


def test_dependencies_come_from_the_executable_and_qt_is_only_recommended(package):
    fields = run(["dpkg-deb", "-f", str(package.deb), "Depends", "Recommends"]).stdout
    info = dict(ln.split(": ", 1) for ln in fields.splitlines() if ": " in ln)
    depends, recommends = names(info.get("Depends", "")), names(info.get("Recommends", ""))
    missing = needed_packages(EXE) - depends
    assert not missing, f"the executable needs {missing}, which Depends does not name"
    assert {"iputils-ping", "iproute2"} <= depends, "the agent runs ping and ip"
    assert not {d for d in depends if "qt" in d}, f"Qt in Depends: {depends}"
    # Loaded only at the first SSH or WinRM check: recommended, not depended on.
    assert {"libssh-4", "libgssapi-krb5-2", "gss-ntlmssp"} <= recommends, f"Recommends: {recommends}"
    modules = [p for p in APPDIR.iterdir() if p != EXE and p.is_file()
               and p.read_bytes()[:4] == b"\x7fELF"]
    for module in modules:
        unlisted = needed_packages(module) - depends - recommends
        assert not unlisted, f"{module.name} needs {unlisted}, neither depended on nor recommended"
    if any("qt" in p for m in modules for p in needed_packages(m)):
        assert any("qt" in r for r in recommends), f"Recommends: {recommends}"


@pytest.mark.parametrize("path, owner, group, mode", [
    (APPDIR, "root", "tamvik-agent", 0o1775),
    (EXE, "root", "root", 0o755),
    (CACERT, "root", "root", 0o644),
    (UNIT_PATH, "root", "root", 0o644),
    (ENV_FILE, "root", "root", 0o600),
])
def test_installed_files_owner_and_mode(package, path, owner, group, mode):
    st = path.stat()
    assert (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
            stat.S_IMODE(st.st_mode)) == (owner, group, mode)


def test_service_user_and_enablement(package):
    assert package.user.pw_uid < 1000, "a system user"
    assert package.user.pw_shell.endswith("nologin") and package.user.pw_dir == "/nonexistent"
    assert WANTS_LINK.is_symlink() and os.path.realpath(WANTS_LINK) == os.path.realpath(UNIT_PATH)


def test_unit_file_passes_systemd_analyze_verify(package):
    r = run(["systemd-analyze", "verify", str(UNIT_PATH)])
    assert r.returncode == 0 and "tamvik-agent" not in r.stderr, r.stderr


# Run as the service user: what it may and may not do in the application directory.
_FILE_PROBE = r"""
import errno, json, os, sys
appdir, targets = sys.argv[1], sys.argv[2:]
out = {}
def attempt(name, fn):
    try:
        fn()
        out[name] = "done"
    except OSError as e:
        out[name] = errno.errorcode[e.errno]
for t in targets:
    path = os.path.join(appdir, t)
    attempt(f"write {t}", lambda: open(path, "r+b").close())
    attempt(f"unlink {t}", lambda: os.unlink(path))
    attempt(f"chmod {t}", lambda: os.chmod(path, 0o777))
    tmp = os.path.join(appdir, f".new-{t}")
    open(tmp, "wb").close()
    attempt(f"rename over {t}", lambda: os.rename(tmp, path))
    os.unlink(tmp)
attempt("create a file", lambda: open(os.path.join(appdir, "created-by-service"), "xb").close())
print(json.dumps(out))
"""


def test_service_user_cannot_replace_program_files(package):
    targets = [p.name for p in APPDIR.iterdir() if p.is_file() and p.stat().st_uid == 0]
    assert {"tamvik-agent", "cacert.pem"} <= set(targets)
    before = {t: hashlib.sha256((APPDIR / t).read_bytes()).hexdigest() for t in targets}
    try:
        r = subprocess.run(package.service_argv(["/usr/bin/python3", "-c", _FILE_PROBE,
                                                 str(APPDIR), *targets]),
                           env=package.service_env(), capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        outcome = json.loads(r.stdout)
    finally:
        (APPDIR / "created-by-service").unlink(missing_ok=True)
    assert outcome.pop("create a file") == "done", "the service must create its data files"
    allowed = {k: v for k, v in outcome.items() if v not in ("EACCES", "EPERM")}
    assert not allowed, f"the service user could change program files: {allowed}"
    after = {t: hashlib.sha256((APPDIR / t).read_bytes()).hexdigest() for t in targets}
    assert after == before


@pytest.mark.parametrize("case, env, status, says", [
    ("no token", {}, 1, "TAMVIK_AGENT_TOKEN"),
    ("unusable setting", {"TAMVIK_AGENT_TOKEN": TOKEN, "TAMVIK_CHECK_INTERVAL_SECONDS": "often"},
     2, "TAMVIK_CHECK_INTERVAL_SECONDS"),
    ("config.env root-only", {"TAMVIK_AGENT_TOKEN": TOKEN}, 2, str(APPDIR / "config.env")),
])
def test_configuration_errors_end_with_a_status_the_unit_does_not_restart(
        package, clean_data_files, case, env, status, says):
    if case == "config.env root-only":
        (APPDIR / "config.env").write_text("TAMVIK_SERVER_URL=wss://127.0.0.1:9/api/agent/ws\n")
        os.chmod(APPDIR / "config.env", 0o600)
    r = package.run_agent(env)
    assert r.returncode == status, f"{case}: exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert says in r.stdout + r.stderr, f"{case}: the message does not name {says!r}"
    assert package.unit["Service.Restart"] == "on-failure"
    assert str(status) in package.unit["Service.RestartPreventExitStatus"].split()
    if case == "no token":
        st = (APPDIR / "error.log").stat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (package.user.pw_uid, 0o600)
        assert str(APPDIR / "config.env") in (APPDIR / "error.log").read_text()


@contextlib.contextmanager
def trusted_test_ca(pki: Any) -> Iterator[None]:
    """The installed agent trusts only its own cacert.pem: swap in the test CA for a while."""
    saved = CACERT.read_bytes()
    shutil.copyfile(pki.ca_cert, CACERT)
    try:
        yield
    finally:
        CACERT.write_bytes(saved)


@contextlib.contextmanager
def sshd_peer(tmp: pathlib.Path, password: str, ns: str, port: int = 2222) -> Iterator[int]:
    """sshd on the namespace's own 127.0.0.1, where nothing else listens."""
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "sh",
                             str(REPO / "tests" / "peers" / "sshd_peer.sh"), str(tmp), str(port),
                             "probe", password],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def listening() -> bool:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
            return True
        return False

    try:
        deadline = time.monotonic() + 10
        while not in_netns(ns, listening):
            assert proc.poll() is None, f"sshd ended: {proc.stderr.read().decode()}"
            assert time.monotonic() < deadline, "sshd did not listen within 10 s"
            time.sleep(0.1)
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


def in_netns(ns: str, fn: Callable[[], Any]) -> Any:
    """fn() on a thread inside namespace ns; sockets and threads it makes stay there."""
    result: dict[str, Any] = {}

    def enter_and_run() -> None:
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns into {ns}")
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as exc:  # handed to the caller below
            result["error"] = exc

    t = threading.Thread(target=enter_and_run, name=f"in-{ns}")
    t.start()
    t.join(30)
    assert not t.is_alive(), f"work inside namespace {ns} did not finish within 30 s"
    if "error" in result:
        raise result["error"]
    return result["value"]


def files_of(uid: int, gid: int) -> list[str]:
    """Files anywhere on the local file systems owned by the user or group, outside APPDIR."""
    found = []
    for top in ("/", "/tmp", "/var/tmp", "/run", "/dev/shm", "/home", "/root"):
        if not os.path.isdir(top):
            continue
        r = run(["find", top, "-xdev", "(", "-uid", str(uid), "-o", "-gid", str(gid), ")",
                 "-print"], timeout=300)
        found += [p for p in r.stdout.splitlines()
                  if p != str(APPDIR) and not p.startswith(str(APPDIR) + "/")]
    return sorted(set(found))


def test_agent_as_the_service_creates_only_owner_only_files_in_its_directory(
        package, clean_data_files, pki, tmp_path):
    """The installed agent under the unit's privileges, in a loopback-only namespace of its own
    (its server, its sshd and UDP 162 there): it checks, binds the trap port, writes its files."""
    password = secrets.token_hex(8)
    devices = [
        {"id": 1, "name": "loopback ping", "ipAddress": "127.0.0.1", "checkType": "ping"},
        {"id": 2, "name": "loopback ssh", "ipAddress": "127.0.0.1", "checkType": "ssh",
         "port": 0, "ssh": {"username": "probe", "password": password}},
    ]
    log = tmp_path / "agent.log"
    with loopback_namespace() as ns, sshd_peer(tmp_path / "sshd", password, ns) as ssh_port:
        devices[1]["port"] = ssh_port
        srv = in_netns(ns, lambda: fake_server.FakeServer(
            pki.server.cert, pki.server.key, auth_reply=Reply.device_list(devices)).start())
        try:
            with trusted_test_ca(pki), open(log, "wb") as out:
                # A token typed at the prompt is how config.env comes to be; the service
                # itself has no standard input.
                proc = subprocess.Popen(["ip", "netns", "exec", ns,
                                         *package.service_argv([str(EXE)])],
                                        env=package.service_env(TAMVIK_SERVER_URL=srv.url),
                                        cwd=package.unit["Service.WorkingDirectory"],
                                        stdin=subprocess.PIPE, stdout=out, stderr=out)
                try:
                    proc.stdin.write(f"{TOKEN}\n".encode())
                    proc.stdin.close()
                    auth = srv.wait_for_frame("auth", timeout=20)
                    frames = srv.wait_for_frames("status", count=2, timeout=30)
                    status = proc_status(proc.pid)
                finally:
                    proc.terminate()
                    proc.wait(20)
        finally:
            srv.stop()
    text = log.read_text(errors="replace")
    assert auth.obj["token"] == TOKEN
    assert {f.obj["deviceId"]: f.obj["status"] for f in frames} == {1: "up", 2: "up"}, \
        f"checks as the service user: {[f.text for f in frames]}\n{text[-2000:]}"
    assert "SNMP trap listener active on UDP 162." in text, text[-2000:]
    # Ambient capabilities: 10 is CAP_NET_BIND_SERVICE, 13 CAP_NET_RAW.
    assert status["NoNewPrivs"] == "1" and int(status["CapEff"], 16) == (1 << 10) | (1 << 13)
    assert status["Uid"].split()[0] == str(package.user.pw_uid)
    for name in ("config.env", "known_hosts"):
        st = (APPDIR / name).stat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (package.user.pw_uid, 0o600), name
    assert f"TAMVIK_AGENT_TOKEN={TOKEN}" in (APPDIR / "config.env").read_text()
    assert files_of(package.user.pw_uid, package.group.gr_gid) == []


def proc_status(pid: int) -> dict[str, str]:
    """/proc status of the agent: the shell and setpriv exec into it, so the pid is its own."""
    deadline = time.monotonic() + 5
    while True:
        text = pathlib.Path(f"/proc/{pid}/status").read_text()
        fields = {k: v.strip() for k, _, v in (ln.partition(":") for ln in text.splitlines())}
        if fields["Name"] == "tamvik-agent" or time.monotonic() > deadline:
            return fields
        time.sleep(0.05)


@contextlib.contextmanager
def loopback_namespace() -> Iterator[str]:
    added = run(["ip", "route", "add", "unreachable", GUARD]).returncode == 0
    run(["ip", "netns", "del", NETNS])
    try:
        assert run(["ip", "netns", "add", NETNS]).returncode == 0
        assert run(["ip", "-n", NETNS, "link", "set", "lo", "up"]).returncode == 0
        yield NETNS
    finally:
        run(["ip", "netns", "del", NETNS])
        if added:
            run(["ip", "route", "del", "unreachable", GUARD])


_BIND_162 = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", 162))
except PermissionError:
    sys.exit(13)
"""


@pytest.mark.parametrize("caps, ping_ok, bind_ok", [
    ("unit", True, True),
    (["CAP_NET_BIND_SERVICE"], False, True),
    ([], False, False),
], ids=["unit's-capabilities", "without-net-raw", "without-any"])
def test_ping_and_trap_port_need_what_the_unit_grants(package, caps, ping_ok, bind_ok):
    """In a namespace of its own (loopback only), so UDP 162 is free and sysctls are ours."""
    kw = {} if caps == "unit" else {"ambient": caps, "bounding": caps}
    with loopback_namespace() as ns:
        # Unprivileged ICMP sockets stay closed (the kernel's default), as on a stock system.
        run(["ip", "netns", "exec", ns, "sysctl", "-w", "net.ipv4.ping_group_range=1 0"])
        ping = run(["ip", "netns", "exec", ns,
                    *package.service_argv(["ping", "-c", "1", "-W", "2", "127.0.0.1"], **kw)],
                   env=package.service_env())
        bind = run(["ip", "netns", "exec", ns,
                    *package.service_argv(["/usr/bin/python3", "-c", _BIND_162], **kw)],
                   env=package.service_env())
    assert (ping.returncode == 0) == ping_ok, ping.stderr
    assert (bind.returncode == 0) == bind_ok, bind.stderr
    if not bind_ok:
        assert bind.returncode == 13, bind.stderr


def test_reinstall_then_purge_leaves_nothing_behind(package):
    # The agent's own files from a run must go too.
    for name in ("config.env", "error.log", "known_hosts"):
        (APPDIR / name).write_text("left by the agent\n")
        os.chown(APPDIR / name, package.user.pw_uid, package.group.gr_gid)
    r = run(["dpkg", "-i", str(package.deb)], timeout=300)
    assert r.returncode == 0, f"reinstall failed:\n{r.stdout}\n{r.stderr}"
    assert (APPDIR / "config.env").exists(), "a reinstall keeps the agent's token"
    r = purge()
    assert r.returncode == 0, f"purge failed:\n{r.stdout}\n{r.stderr}"
    left = [p for p in (APPDIR, UNIT_PATH, ENV_FILE, WANTS_LINK) if os.path.lexists(p)]
    assert not left, f"left after purge: {left}"
    assert run(["getent", "passwd", PKG]).returncode != 0, "the service user remains"
    assert run(["getent", "group", PKG]).returncode != 0, "the service group remains"
    assert run(["dpkg-statoverride", "--list", str(APPDIR)]).stdout == ""
    state = pathlib.Path("/var/lib/systemd/deb-systemd-helper-enabled")
    enablement = list(state.rglob("*tamvik-agent*")) if state.is_dir() else []
    assert not enablement, f"enablement state left: {enablement}"
    assert not installed()
