"""Discovery end to end in a namespace lab: the agent's own networks, range scans and MAC
tracking, run by the real agent inside a scanner namespace against a fake server in that same
namespace, with real hosts in namespaces of their own on one bridge.

The lab lives in 10.77.31.0/24 under the guard route 10.77.0.0/16; no namespace has a default
route, and every packet to a lab address is sent from inside a namespace. Needs root.
"""
from __future__ import annotations

import contextlib
import json
import ctypes
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Any, Iterator, Optional

import pytest

import fake_server
from fake_server import Reply

PREFIX = "td-"
NET = "10.77.31"
GUARDS = [("-4", "10.77.0.0/16"), ("-4", "239.255.77.0/24"), ("-6", "2001:db8:77::/120")]
SWITCH, SCANNER, BARE = PREFIX + "sw", PREFIX + "scan", PREFIX + "bare"
# A second scanner at .8 whose resolver asks a name server that never answers.
SLOW, SLOW_HOST = PREFIX + "slow", 8
# Host number -> role. The scanner itself is .1.
HOSTS = {2: "ports", 3: "deaf", 4: "snmp", 5: "named", 6: "mover"}
WIDE_ADDRESS = "10.77.33.1/16"  # a second address of the scanner, wider than a /22
OUTSIDE_NEIGHBOUR = "10.77.33.9"
SNMP = {"sysDescr": "td-lab snmp host", "sysObjectId": "1.3.6.1.4.1.8072.3.2.10", "sysName": "td-snmp-4"}
NOT_LOCAL = "That range cannot be a local network (loopback, link-local, multicast or reserved)."
TOO_LARGE = "Range too large \u2014 at most 1024 addresses (a /22) per scan."
NO_NETWORK = "Could not work out this PC's network \u2014 enter the range to scan."
BUSY = "A scan is already running on this agent \u2014 wait for it to finish."
CLONE_NEWNET = 0x40000000


def addr(n: int) -> str:
    return f"{NET}.{n}"


def mac(n: int) -> str:
    return f"02:00:00:77:31:{n:02x}"


def sh(*argv: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


def in_ns(ns: str, *argv: str, check: bool = True) -> subprocess.CompletedProcess:
    return sh("ip", "netns", "exec", ns, *argv, check=check)


_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def thread_in_netns(name: str) -> Iterator[None]:
    """Moves the calling thread (only it) into a namespace; threads it starts stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {name}")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                os._exit(70)  # never let the test go on sending from the wrong namespace
    finally:
        os.close(target)
        os.close(own)


def wait_until(what: str, ready: Any, timeout: float, step: float = 0.1) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        result = ready()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


_LISTENER = """
import socket, sys, threading
socks = []
for port in (22, 80, 443):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], port))
    s.listen(64)
    socks.append(s)
def serve(s):
    while True:
        c, _ = s.accept()
        c.close()
for s in socks:
    threading.Thread(target=serve, args=(s,), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


class Lab:
    def __init__(self) -> None:
        self.namespaces: list[str] = []
        self.guards: list[tuple[str, str]] = []
        self.procs: list[subprocess.Popen] = []
        self.etc_dirs: list[pathlib.Path] = []
        self.made_etc_netns = False
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tamvik-td-"))

    def build(self) -> None:
        for family, block in GUARDS:
            if "unreachable" not in sh("ip", family, "route", "show", block).stdout:
                sh("ip", family, "route", "add", "unreachable", block)
                self.guards.append((family, block))
        # Namespaces under this prefix belong to this module; a run that was killed leaves them.
        for line in sh("ip", "netns", "list").stdout.splitlines():
            name = line.split()[0] if line.strip() else ""
            if name.startswith(PREFIX):
                sh("ip", "netns", "del", name, check=False)
        self._ns(SWITCH)
        sh("ip", "-n", SWITCH, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", SWITCH, "link", "set", "br0", "up")
        self._host(SCANNER, 1)
        sh("ip", "-n", SCANNER, "addr", "add", WIDE_ADDRESS, "dev", "v0")
        for n in HOSTS:
            self._host(PREFIX + f"h{n}", n)
        self._host(SLOW, SLOW_HOST)
        self._ns(BARE)
        sh("ip", "-n", BARE, "link", "set", "lo", "up")
        in_ns(PREFIX + "h3", "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1")
        for ns in self.namespaces:
            routes = sh("ip", "-n", ns, "route", "show", "default").stdout + \
                sh("ip", "-n", ns, "-6", "route", "show", "default").stdout
            assert not routes.strip(), f"{ns} has a default route: {routes}"
        self._etc(SCANNER, {
            "hosts": f"127.0.0.1 localhost\n{addr(5)} printer-5.td.test\n{addr(3)} {addr(3)}\n",
            # Nothing answers here: a name the hosts file lacks fails at once, inside the lab.
            "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
            "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files\n",
        })
        self._etc(SLOW, {
            "hosts": "127.0.0.1 localhost\n",
            # Nobody owns .250: each query waits the resolver's longest time-out, inside the lab.
            "resolv.conf": f"nameserver {addr(250)}\noptions timeout:30 attempts:1\n",
            "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files dns\n",
        })
        self._listener()
        self._snmpd()

    def _ns(self, name: str) -> None:
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)

    def _host(self, ns: str, n: int) -> None:
        self._ns(ns)
        sh("ip", "link", "add", "v0", "netns", ns, "address", mac(n), "type", "veth",
           "peer", "name", f"p{n}", "netns", SWITCH)
        sh("ip", "-n", SWITCH, "link", "set", f"p{n}", "master", "br0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", f"{addr(n)}/24", "dev", "v0")
        sh("ip", "-n", ns, "link", "set", "v0", "up")

    def _etc(self, ns: str, files: dict[str, str]) -> None:
        base = pathlib.Path("/etc/netns")
        if not base.exists():
            base.mkdir()
            self.made_etc_netns = True
        d = base / ns
        d.mkdir(exist_ok=True)
        self.etc_dirs.append(d)
        for name, text in files.items():
            (d / name).write_text(text)

    def _start(self, argv: list[str], **kwargs: Any) -> subprocess.Popen:
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def _listener(self) -> None:
        proc = self._start(["ip", "netns", "exec", PREFIX + "h2", "/usr/bin/python3", "-c", _LISTENER,
                            addr(2)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline() if proc.stdout else ""
        assert line.strip() == "ready", "the port listener in h2 did not start"

    def _snmpd(self) -> None:
        conf = self.work / "snmpd.conf"
        conf.write_text(
            f"rocommunity public {NET}.0/24\n"
            "view nodescr included .1.3.6.1.2.1.1.5\n"
            f"rocommunity nodescr {NET}.0/24 -V nodescr\n"
            "view noname included .1.3.6.1.2.1.1.1\n"
            "view noname included .1.3.6.1.2.1.1.2\n"
            f"rocommunity noname {NET}.0/24 -V noname\n"
            f"sysDescr {SNMP['sysDescr']}\nsysObjectID .{SNMP['sysObjectId']}\nsysName {SNMP['sysName']}\n"
            "sysLocation lab\nsysContact ops@example.invalid\n")
        env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=str(self.work / "snmp-state"))
        proc = self._start(["ip", "netns", "exec", PREFIX + "h4", "snmpd", "-f", "-Lo", "-C", "-c", str(conf),
                            f"udp:{addr(4)}:161"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        def answers() -> bool:
            assert proc.poll() is None, "snmpd ended"
            r = in_ns(PREFIX + "h4", "snmpget", "-v2c", "-c", "public", "-m", "", "-On", "-t", "0.3", "-r",
                      "0", addr(4), "1.3.6.1.2.1.1.5.0", check=False)
            return r.returncode == 0 and SNMP["sysName"] in r.stdout
        wait_until("snmpd in h4", answers, timeout=15, step=0.2)

    def teardown(self) -> None:
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        for d in self.etc_dirs:
            shutil.rmtree(d, ignore_errors=True)
        if self.made_etc_netns:
            with contextlib.suppress(OSError):
                pathlib.Path("/etc/netns").rmdir()  # only if nobody else put a namespace there
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)
        for family, block in self.guards:
            sh("ip", family, "route", "del", "unreachable", block, check=False)
        shutil.rmtree(self.work, ignore_errors=True)

    # during tests

    def prime_neighbours(self) -> None:
        """Scanner table: the deaf host (learnt by ARP) and one static entry off the scanned /24."""
        sh("ip", "-n", SCANNER, "neigh", "flush", "all")
        in_ns(SCANNER, "ping", "-c", "1", "-W", "1", addr(3), check=False)
        sh("ip", "-n", SCANNER, "neigh", "replace", OUTSIDE_NEIGHBOUR, "lladdr", "02:00:00:77:33:09", "dev", "v0",
           "nud", "permanent")
        table = sh("ip", "-n", SCANNER, "neigh", "show").stdout
        assert re.search(rf"^{re.escape(addr(3))} .*lladdr {mac(3)}", table, re.M), table


@pytest.fixture(scope="module")
def lab() -> Iterator[Lab]:
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    for tool in ("ip", "ping", "snmpd", "snmpget"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed (scripts/bootstrap installs it)")
    lab = Lab()
    try:
        lab.build()
        yield lab
    finally:
        lab.teardown()


@pytest.fixture
def scanner(lab: Lab, make_server: Any, launch: Any) -> Any:
    """start(ns=SCANNER, **server kwargs) -> (server, agent), both inside the namespace."""
    def start(ns: str = SCANNER, env: Optional[dict] = None, **server_kwargs: Any) -> tuple[Any, Any]:
        with thread_in_netns(ns):
            srv = make_server(**server_kwargs)
        agent = launch(server=srv, netns=ns, env=env)
        srv.wait_for_frame("heartbeat", timeout=15)
        return srv, agent
    return start


def thread_names(pid: int) -> list[str]:
    names = []
    with contextlib.suppress(FileNotFoundError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                names.append(pathlib.Path(f"/proc/{pid}/task/{task}/comm").read_text().strip())
    return names


def wait_sampling_threads(srv: Any, pid: int, type_: str, where: Any, timeout: float) -> tuple[Any, dict]:
    """Waits for a frame while sampling the agent's thread names: the most seen at once per prefix."""
    most: dict[str, int] = {}
    deadline = time.monotonic() + timeout
    while True:
        found = srv.frames_matching(type_, where=where)
        if found:
            return found[0], most
        counts: dict[str, int] = {}
        for name in thread_names(pid):
            key = re.sub(r"-?\d+$", "", name)
            counts[key] = counts.get(key, 0) + 1
        for k, v in counts.items():
            most[k] = max(most.get(k, 0), v)
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {type_}; threads seen {most}")
        time.sleep(0.05)


def scan_frames(srv: Any, scan_id: Any, type_: str) -> list:
    return srv.frames_matching(type_, where=lambda f: f.obj.get("scanId") == scan_id)


def host(n: int, *, ping: bool = True, mac_: Optional[str] = None, hostname: Optional[str] = None,
         ports: tuple = (), snmp: Optional[dict] = None) -> dict:
    return {"ip": addr(n), "mac": mac_, "hostname": hostname, "ports": list(ports), "ping": ping, "snmp": snmp}


def test_local_networks_request_lists_the_namespace_networks(scanner: Any) -> None:
    srv, agent = scanner()
    srv.send({"type": "local_networks_request", "requestId": 7})
    srv.send({"type": "local_networks_request"})
    replies = srv.wait_for_frames("local_networks_result", count=2, timeout=15)
    by_id = {f.obj["requestId"]: f for f in replies}
    # Loopback is dropped, the /16 stands for the /24 around the address, no route to the
    # internet leaves discovery order.
    expected = {"type": "local_networks_result", "requestId": 7, "networks": [f"{NET}.0/24", "10.77.33.0/24"]}
    assert by_id[7].obj == expected
    assert by_id[None].text == json.dumps(dict(expected, requestId=None))


def test_scan_of_the_own_network_with_progress_and_a_busy_refusal(lab: Lab, scanner: Any) -> None:
    lab.prime_neighbours()
    srv, agent = scanner()
    t0 = time.monotonic()
    srv.send({"type": "scan_network_request", "scanId": "s1", "community": "public"})
    srv.wait_for_frame("scan_progress", timeout=10)
    t_busy = time.monotonic()
    srv.send({"type": "scan_network_request", "scanId": "s2", "cidr": f"{NET}.0/30"})
    busy = srv.wait_for_frame("scan_result", where=lambda f: f.obj.get("scanId") == "s2", timeout=5)
    assert busy.t - t_busy < 1.0
    assert busy.text == ('{"type": "scan_result", "scanId": "s2", "hosts": [], "error": '
                         '"A scan is already running on this agent \\u2014 wait for it to finish."}')

    result, threads = wait_sampling_threads(srv, agent.proc.pid, "scan_result",
                                            lambda f: f.obj.get("scanId") == "s1", timeout=60)
    wall = result.t - t0
    r = result.obj
    assert list(r) == ["type", "scanId", "cidr", "total", "hosts"]
    assert (r["cidr"], r["total"]) == (f"{NET}.0/24", 254)
    # .4 answered the sweep but was not in the table read before it: no MAC. The deaf host is
    # known from the table only; its hosts-file name equals its address, so it has none.
    assert r["hosts"] == [
        host(1),
        host(2, ports=(80, 443, 22)),
        host(3, ping=False, mac_=mac(3)),
        host(4, snmp=SNMP),
        host(5, hostname="printer-5.td.test"),
        host(6),
        host(SLOW_HOST),
    ]
    agent.wait_for_log(f"Network scan requested: {NET}.0/24")
    agent.wait_for_log(f"Network scan finished: 7 host(s) on {NET}.0/24")
    assert not agent.logs(regex=re.compile("Network scan failed.*"))

    progress = scan_frames(srv, "s1", "scan_progress")
    assert all(f.t <= result.t for f in progress)
    pings = [f for f in progress if f.obj["phase"] == "ping"]
    probes = [f for f in progress if f.obj["phase"] == "probe"]
    assert all(f.obj["total"] == 254 and (f.obj["checked"] % 16 == 0 or f.obj["checked"] == 254)
               for f in pings), [f.obj for f in pings]
    final = [f.obj for f in pings if f.obj["checked"] == 254]
    assert final == [{"type": "scan_progress", "scanId": "s1", "checked": 254, "total": 254, "found": 6,
                      "phase": "ping"}]
    spaced = [f.t for f in pings if f.obj["checked"] != 254]
    assert all(b - a > 0.7 for a, b in zip(spaced, spaced[1:])), spaced
    assert sorted(f.obj["found"] for f in probes) == [1, 2, 3, 4, 5, 6, 7]
    assert all(f.obj["checked"] == f.obj["total"] == 254 for f in probes)

    assert 0 < threads.get("scan-ping", 0) <= 64, threads
    assert 0 < threads.get("scan-probe", 0) <= 24, threads
    assert 0 < threads.get("scan-dns", 0) <= 8, threads
    # Four rounds of at most 2 s for the sweep, then one parallel probe round.
    assert wall < 20, f"scan took {wall:.1f} s"


@pytest.mark.parametrize("cidr, error", [
    ("127.0.0.0/24", NOT_LOCAL),
    ("169.254.1.0/24", NOT_LOCAL),
    ("239.255.77.0/24", NOT_LOCAL),
    ("240.0.0.0/24", NOT_LOCAL),
    ("0.0.0.0/32", NOT_LOCAL),
    ("2001:db8:77::/120", NOT_LOCAL),
    ("10.77.32.0/21", TOO_LARGE),
    ("10.77.31.0/24 x", "'10.77.31.0/24 x' does not appear to be an IPv4 or IPv6 network"),
], ids=["loopback", "link-local", "multicast", "reserved", "unspecified", "ipv6", "too-large", "not-a-network"])
def test_refused_ranges(lab: Lab, scanner: Any, cidr: str, error: str) -> None:
    srv, agent = scanner()
    srv.send({"type": "scan_network_request", "scanId": 11, "cidr": cidr})
    reply = srv.wait_for_frame("scan_result", timeout=10)
    assert reply.obj == {"type": "scan_result", "scanId": 11, "hosts": [], "error": error}
    agent.wait_for_log(f"Network scan requested: {cidr}")
    agent.wait_for_log(f"Network scan failed: {error}", level="WARNING")
    assert not srv.frames_matching("scan_progress")


def test_no_range_and_no_network_of_its_own(lab: Lab, scanner: Any) -> None:
    srv, agent = scanner(ns=BARE)
    srv.send({"type": "scan_network_request", "scanId": [1]})
    reply = srv.wait_for_frame("scan_result", timeout=10)
    assert reply.obj == {"type": "scan_result", "scanId": [1], "hosts": [], "error": NO_NETWORK}
    agent.wait_for_log(f"Network scan failed: {NO_NETWORK}", level="WARNING")
    assert not agent.logs(regex=re.compile("Network scan requested.*"))


# (cidr, community, version) -> (report cidr, total, hosts). Run one after another by one agent,
# so from the second scan on the table knows .4's MAC.
SMALL_SCANS = [
    ((addr(4), "public", "3"), (f"{addr(4)}/32", 1, [host(4, snmp=SNMP)])),
    ((f"{addr(4)}/32", "", None), (f"{addr(4)}/32", 1, [host(4, mac_=mac(4))])),
    ((f"{addr(4)}/32", "nodescr", None), (f"{addr(4)}/32", 1, [host(4, mac_=mac(4))])),
    ((f"{addr(4)}/32", "noname", "2c"),
     (f"{addr(4)}/32", 1, [host(4, mac_=mac(4), snmp=dict(SNMP, sysName=None))])),
    ((f"{addr(2)}/31", None, None), (f"{addr(2)}/31", 2, [host(2, ports=(80, 443, 22)),
                                                        host(3, ping=False, mac_=mac(3))])),
    ((f"{NET}.128/28", "public", None), (f"{NET}.128/28", 14, [])),
]


def test_small_scans(lab: Lab, scanner: Any) -> None:
    lab.prime_neighbours()
    srv, agent = scanner()
    for i, ((cidr, community, version), (want_cidr, total, hosts)) in enumerate(SMALL_SCANS):
        request = {"type": "scan_network_request", "scanId": i, "cidr": cidr}
        if community is not None:
            request["community"] = community
        if version is not None:
            request["version"] = version
        srv.send(request)
        reply = srv.wait_for_frame("scan_result", where=lambda f, i=i: f.obj.get("scanId") == i, timeout=20)
        assert reply.obj == {"type": "scan_result", "scanId": i, "cidr": want_cidr, "total": total,
                             "hosts": hosts}, request
        progress = [f.obj for f in scan_frames(srv, i, "scan_progress")]
        assert [p for p in progress if p["phase"] == "ping"][-1]["checked"] == total
        assert len([p for p in progress if p["phase"] == "probe"]) == len(hosts), progress


def test_a_scan_outlives_its_connection_and_a_slow_resolver_does_not_hold_it(lab: Lab, scanner: Any) -> None:
    # The premise: a reverse look-up in this namespace hangs far longer than the scan waits.
    with pytest.raises(subprocess.TimeoutExpired):
        subprocess.run(["ip", "netns", "exec", SLOW, "getent", "hosts", addr(2)], capture_output=True, timeout=3)
    srv, agent = scanner(ns=SLOW)
    srv.send({"type": "scan_network_request", "scanId": "lost", "community": "public"})
    srv.drop()
    # The scan runs on; over the new connection the agent is still busy with it.
    srv.wait_for_frame("heartbeat", conn=2, timeout=15)
    srv.send({"type": "scan_network_request", "scanId": "again", "cidr": addr(2)}, conn=2)
    busy = srv.wait_for_frame("scan_result", conn=2, timeout=5)
    assert busy.obj == {"type": "scan_result", "scanId": "again", "hosts": [], "error": BUSY}

    requested = agent.wait_for_log(f"Network scan requested: {NET}.0/24")
    finished = agent.wait_for_log(regex=re.compile(rf"Network scan finished: \d+ host\(s\) on {NET}\.0/24"),
                                  timeout=40)
    # Each reverse look-up would take 30 s; the scan waits 1.5 s for each, all hosts at once.
    assert finished.t - requested.t < 15, finished.t - requested.t
    # Its result could not be sent on the closed connection; that is logged, and the flag clears.
    agent.wait_for_log(regex=re.compile("Network scan failed: .*"), level="WARNING", after=finished.t - 0.01)
    assert not srv.frames_matching("scan_result", conn=2, where=lambda f: f.obj.get("scanId") == "lost")

    srv.send({"type": "scan_network_request", "scanId": "later", "cidr": addr(2)}, conn=2)
    later = srv.wait_for_frame("scan_result", where=lambda f: f.obj.get("scanId") == "later", timeout=10).obj
    assert [(h["ip"], h["hostname"], h["ports"]) for h in later["hosts"]] == [(addr(2), None, [80, 443, 22])]


def test_mac_tracking_follows_a_moved_host_and_sweeps_once_for_a_missing_one(lab: Lab, scanner: Any) -> None:
    sh("ip", "-n", SCANNER, "neigh", "flush", "all")
    check = {"recheckCount": 0, "pingTimeoutSeconds": 1}
    mover = {"id": "m1", "name": "mover", "ipAddress": addr(6), "checkType": "ping", "macAddress": mac(6),
             "check": check}
    ghost = {"id": 9, "name": "ghost", "ipAddress": addr(7), "checkType": "ping",
             "macAddress": "02:00:00:77:31:77", "check": check}
    srv, agent = scanner(env={"TAMVIK_CHECK_INTERVAL_SECONDS": "3600"},
                         auth_reply=Reply.device_list([mover, ghost]))
    first = srv.wait_for_frames("status", count=2, timeout=15)
    assert [(f.obj["deviceId"], f.obj["status"]) for f in first] == [("m1", "up"), (9, "down")]

    moved_to = f"{NET}.60"
    h6 = PREFIX + "h6"
    try:
        sh("ip", "-n", h6, "addr", "del", f"{addr(6)}/24", "dev", "v0")
        sh("ip", "-n", h6, "addr", "add", f"{moved_to}/24", "dev", "v0")
        sh("ip", "-n", SCANNER, "neigh", "flush", "all")
        # The host speaks first from its new address, so the scanner's table learns it.
        in_ns(h6, "ping", "-c", "1", "-W", "1", addr(1), check=False)
        assert mac(6) in sh("ip", "-n", SCANNER, "neigh", "show", moved_to).stdout

        t = time.monotonic()
        srv.send(fake_server.device_list_message([mover, ghost]))
        resolved, threads = wait_sampling_threads(srv, agent.proc.pid, "ip_resolved", lambda f: f.t > t,
                                                  timeout=30)
        statuses = srv.wait_for_frames("status", count=2, after=t, timeout=20)
        assert resolved.text == '{"type": "ip_resolved", "deviceId": "m1", "ip": "10.77.31.60"}'
        assert resolved.t <= statuses[0].t
        # Probed at its new address in the same pass.
        assert [(f.obj["deviceId"], f.obj["status"]) for f in statuses] == [("m1", "up"), (9, "down")]
        agent.wait_for_log(f"Device mover found by MAC {mac(6)} at {moved_to} (was {addr(6)})")
        sweep_line = f"MAC-tracked device ghost is down and not in ARP \u2014 sweeping {NET}.0/24"
        agent.wait_for_log(sweep_line)
        assert 0 < threads.get("mac-sweep", 0) <= 64, threads

        # The server takes the new address; within the sweep interval the ghost is not swept again.
        t = time.monotonic()
        srv.send(fake_server.device_list_message([dict(mover, ipAddress=moved_to), ghost]))
        srv.wait_for_frames("status", count=2, after=t, timeout=20)
        assert len(agent.logs(sweep_line)) == 1
        assert len(srv.frames_matching("ip_resolved")) == 1
        assert not agent.logs(regex=re.compile("MAC resolution failed.*"))
    finally:
        sh("ip", "-n", h6, "addr", "flush", "dev", "v0", check=False)
        sh("ip", "-n", h6, "addr", "add", f"{addr(6)}/24", "dev", "v0", check=False)
