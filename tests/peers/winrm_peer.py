#!/usr/bin/python3
"""A fake Windows host for WinRM checks: WS-Management over HTTP on one loopback address.

It does what a default Windows host demands: the "Negotiate" login, performed for real with
NTLM through python3-gssapi (gss-ntlmssp acceptor, users from an NTLM_USER_FILE), and only
sealed SOAP messages afterwards (AllowUnencrypted=false). Every envelope is checked (action,
resource URI, MessageID, OperationTimeout, the ShellId selector, the CommandId of Receive
and Signal); a message that breaks a rule is recorded as a violation and answered with a
fault. The EncodedCommand of each Command is decoded and its script gets a scripted outcome.

State file (JSON, re-read whenever it changes):
  {"services": {"Spooler": "Running", ...},      service script: exit 0 when Running, else 1
   "disks": {"C:": 42.5, ...},                   disk script: exit 0 when free % >= threshold
   "scripts": {"<exact script>": {"exit": 3} | {"fault": true} | {"stall": true} |
               {"hang": true}},
   "receive_rounds": 1}                          Receives answered Running before Done
  Any other script exits with the number of its trailing "exit N", else 0. "fault" answers
  the Command with a fault; "stall" answers every Receive with the TimedOut fault after the
  message's OperationTimeout; "hang" never answers a Receive.

Record file: one JSON object per line, e.g. {"event": "connect"}, {"event": "auth", "ok":
true, "user": "CORP\\alice"}, {"event": "request", "action": "Command", ...},
{"event": "violation", "detail": "..."}.

Usage: winrm_peer.py --address 127.0.7.N --users FILE --state FILE --record FILE
                     [--port 5985] [--lifetime SECONDS]
Prints "ready" on standard output once it listens; ends when standard input closes or the
lifetime has passed.
"""
from __future__ import annotations

import argparse
import base64
import http.server
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from typing import Any, Optional

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "w": "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd",
    "rsp": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell",
}
SHELL_URI = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd"
ACTIONS = {
    "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create": "Create",
    "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete": "Delete",
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command": "Command",
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive": "Receive",
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal": "Signal",
}
RESPONSE_ACTIONS = {
    "Create": "http://schemas.xmlsoap.org/ws/2004/09/transfer/CreateResponse",
    "Delete": "http://schemas.xmlsoap.org/ws/2004/09/transfer/DeleteResponse",
    "Command": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandResponse",
    "Receive": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/ReceiveResponse",
    "Signal": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/SignalResponse",
}
TERMINATE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate"
DONE = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done"
RUNNING = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Running"
PROTOCOL = "application/HTTP-SPNEGO-session-encrypted"
BOUNDARY = b"--Encrypted Boundary"
TIMED_OUT_CODE = "2150858793"
NTLM_OID = "1.3.6.1.4.1.311.2.2.10"
QUOTES = "'\u2018\u2019\u201a\u201b"

SERVICE_RE = re.compile(r"try \{ if \(\(Get-Service -Name '(.*)' -ErrorAction Stop\)\.Status -eq 'Running'\) "
                        r"\{ exit 0 \} else \{ exit 1 \} \} catch \{ exit 1 \}", re.S)
DISK_RE = re.compile(r"try \{ \$d = Get-WmiObject Win32_LogicalDisk -Filter \"DeviceID='([A-Za-z]:)'\" "
                     r"-ErrorAction Stop; if \(\(\(\$d\.FreeSpace / \$d\.Size\) \* 100\) -ge (-?\d+)\) "
                     r"\{ exit 0 \} else \{ exit 1 \} \} catch \{ exit 1 \}")
COMMAND_RE = re.compile(r"powershell((?: -(?:NoProfile|NonInteractive))*) -EncodedCommand ([A-Za-z0-9+/=]+)",
                        re.I)
TRAILING_EXIT_RE = re.compile(r"exit\s+(-?\d+)\s*$")
DURATION_RE = re.compile(r"PT(\d+(?:\.\d+)?)S")


def ps_unquote(text: str) -> Optional[str]:
    """The value of a single-quoted PowerShell string's inside; None when a quote stands alone
    (the string would have ended there)."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c in QUOTES:
            if i + 1 < len(text) and text[i + 1] in QUOTES:
                out.append(c)
                i += 2
                continue
            return None
        out.append(c)
        i += 1
    return "".join(out)


class Host:
    """What the fake host knows: state from the test, open shells, and the record."""

    def __init__(self, state_path: str, record_path: str) -> None:
        self.state_path = state_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self._state: dict[str, Any] = {}
        self._state_stamp: Any = None
        self.shells: dict[str, dict[str, Any]] = {}
        self.stopping = threading.Event()

    def record(self, **event: Any) -> None:
        event["t"] = time.monotonic()
        line = json.dumps(event) + "\n"
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line)

    def state(self) -> dict[str, Any]:
        with self.lock:
            try:
                st = os.stat(self.state_path)
                stamp = (st.st_mtime_ns, st.st_size)
            except OSError:
                return self._state
            if stamp != self._state_stamp:
                try:
                    with open(self.state_path, encoding="utf-8") as f:
                        self._state = json.load(f)
                    self._state_stamp = stamp
                except (OSError, ValueError):
                    pass  # half written: keep the last good state
            return self._state

    def outcome(self, script: str) -> dict[str, Any]:
        st = self.state()
        scripted = st.get("scripts", {}).get(script)
        if scripted is not None:
            return dict(scripted)
        m = SERVICE_RE.fullmatch(script)
        if m:
            name = ps_unquote(m.group(1))
            if name is None:
                return {"exit": 1, "violation": "unbalanced quote in the service name"}
            running = st.get("services", {}).get(name) == "Running"
            return {"exit": 0 if running else 1, "service": name}
        m = DISK_RE.fullmatch(script)
        if m:
            drive, threshold = m.group(1).upper(), int(m.group(2))
            disks = {k.upper(): v for k, v in st.get("disks", {}).items()}
            if drive not in disks:
                return {"exit": 1, "drive": drive}
            return {"exit": 0 if disks[drive] >= threshold else 1, "drive": drive}
        m = TRAILING_EXIT_RE.search(script)
        return {"exit": int(m.group(1)) if m else 0}


def frame(token: bytes, plain_len: int) -> bytes:
    return (BOUNDARY + b"\r\n\tContent-Type: " + PROTOCOL.encode() + b"\r\n"
            b"\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" + str(plain_len).encode() +
            b"\r\n" + BOUNDARY + b"\r\n\tContent-Type: application/octet-stream\r\n" +
            struct.pack("<I", 16) + token + BOUNDARY + b"--\r\n")


def unframe(body: bytes) -> list[tuple[bytes, int]]:
    """(token, plain length) of every sealed part; ValueError when the framing is wrong."""
    parts = []
    pos = 0
    if not body.startswith(BOUNDARY + b"\r\n"):
        raise ValueError("body does not start with the boundary")
    pos = len(BOUNDARY) + 2
    while True:
        end = body.index(BOUNDARY + b"\r\n", pos)
        header = body[pos:end]
        m = re.search(rb"Length=(\d+)", header)
        if not m or PROTOCOL.encode() not in header:
            raise ValueError("first part lacks the protocol or Length")
        length = int(m.group(1))
        pos = end + len(BOUNDARY) + 2
        ctype = b"\tContent-Type: application/octet-stream\r\n"
        if not body.startswith(ctype, pos):
            raise ValueError("second part is not application/octet-stream")
        pos += len(ctype)
        (sig_len,) = struct.unpack("<I", body[pos:pos + 4])
        if sig_len != 16:
            raise ValueError(f"signature length {sig_len}")
        pos += 4
        token = body[pos:pos + 16 + length]
        if len(token) != 16 + length:
            raise ValueError("sealed part shorter than its Length")
        parts.append((token, length))
        pos += 16 + length
        if body[pos:] == BOUNDARY + b"--\r\n":
            return parts
        if not body.startswith(BOUNDARY + b"\r\n", pos):
            raise ValueError("no boundary after the sealed part")
        pos += len(BOUNDARY) + 2


def envelope(action: str, relates_to: str, body: str) -> bytes:
    return (f'<s:Envelope xml:lang="en-US" xmlns:s="{NS["s"]}" xmlns:a="{NS["a"]}" '
            f'xmlns:x="http://schemas.xmlsoap.org/ws/2004/09/transfer" xmlns:w="{NS["w"]}" '
            f'xmlns:rsp="{NS["rsp"]}" xmlns:p="http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd">'
            f'<s:Header><a:Action>{action}</a:Action><a:MessageID>uuid:{uuid.uuid4()}</a:MessageID>'
            f'<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>'
            f'<a:RelatesTo>{relates_to}</a:RelatesTo></s:Header><s:Body>{body}</s:Body></s:Envelope>'
            ).encode("utf-8")


def fault_envelope(relates_to: str, subcode: str, code: str, text: str) -> bytes:
    return envelope(
        "http://schemas.dmtf.org/wbem/wsman/1/wsman/fault", relates_to,
        f'<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:{subcode}</s:Value>'
        f'</s:Subcode></s:Code><s:Reason><s:Text xml:lang="en-US">{text}</s:Text></s:Reason>'
        f'<s:Detail><f:WSManFault xmlns:f="http://schemas.microsoft.com/wbem/wsman/1/wsmanfault" '
        f'Code="{code}" Machine="fake-host"><f:Message>{text}</f:Message></f:WSManFault></s:Detail>'
        f'</s:Fault>')


class Violation(Exception):
    pass


def make_handler(host: Host) -> type:
    import gssapi

    ntlm = gssapi.OID.from_int_seq(NTLM_OID)
    acceptor = gssapi.Credentials(usage="accept", mechs=[ntlm])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "Microsoft-HTTPAPI/2.0"
        sys_version = ""

        def setup(self) -> None:
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.ctx: Any = None
            self.authed = False
            self.user = ""
            self.conn_id = str(uuid.uuid4())[:8]
            host.record(event="connect", conn=self.conn_id, peer=self.client_address[0])

        def log_message(self, *args: Any) -> None:
            pass

        # ---- HTTP plumbing

        def _send(self, status: int, body: bytes = b"", ctype: Optional[str] = None,
                  extra: Optional[dict[str, str]] = None) -> None:
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            # Head and body in one write, as HTTP.sys sends them: split writes meet the
            # client's delayed ACK and cost 40 ms an exchange.
            self._headers_buffer.append(b"\r\n" + body)
            self.flush_headers()

        def _refuse_login(self) -> None:
            self.ctx, self.authed = None, False
            self._send(401, extra={"WWW-Authenticate": "Negotiate"})

        def _send_sealed(self, status: int, soap: bytes) -> None:
            token = self.ctx.wrap(soap, True).message
            self._send(status, frame(token, len(soap)),
                       f'multipart/encrypted;protocol="{PROTOCOL}";boundary="Encrypted Boundary"')

        def do_POST(self) -> None:  # noqa: N802 - the standard library's name
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path != "/wsman":
                host.record(event="violation", conn=self.conn_id, detail=f"path {self.path}")
                self._send(404)
                return
            auth = self.headers.get("Authorization")
            if auth:
                scheme, _, token = auth.partition(" ")
                if scheme.lower() != "negotiate":
                    host.record(event="violation", conn=self.conn_id, detail=f"scheme {scheme}")
                    self._refuse_login()
                    return
                if self.authed or self.ctx is None:
                    self.ctx = gssapi.SecurityContext(creds=acceptor, usage="accept")
                    self.authed = False
                try:
                    out = self.ctx.step(base64.b64decode(token))
                except Exception as e:  # a wrong password shows here
                    host.record(event="auth", conn=self.conn_id, ok=False, detail=str(e)[:200])
                    self._refuse_login()
                    return
                if not self.ctx.complete:
                    self._send(401, extra={"WWW-Authenticate": "Negotiate " + base64.b64encode(out).decode()})
                    return
                self.authed = True
                self.user = str(self.ctx.initiator_name).rstrip("\x00")
                host.record(event="auth", conn=self.conn_id, ok=True, user=self.user)
            if not self.authed:
                self._send(401, extra={"WWW-Authenticate": "Negotiate"})
                return
            if not body:
                self._send(200)
                return
            ctype = self.headers.get("Content-Type", "")
            if "multipart/encrypted" not in ctype or f'protocol="{PROTOCOL}"' not in ctype:
                host.record(event="violation", conn=self.conn_id, detail=f"unsealed message ({ctype})")
                self._send(401, extra={"WWW-Authenticate": "Negotiate"})
                self.authed, self.ctx = False, None
                return
            try:
                plain = b""
                for token, plain_len in unframe(body):
                    piece = self.ctx.unwrap(token)
                    if not piece.encrypted or len(piece.message) != plain_len:
                        raise ValueError("part not sealed or of the wrong length")
                    plain += piece.message
            except Exception as e:
                host.record(event="violation", conn=self.conn_id, detail=f"bad sealed body: {e}")
                self._send(400)
                self.close_connection = True
                return
            self._soap(plain)

        # ---- WS-Management

        def _soap(self, plain: bytes) -> None:
            message_id = ""
            try:
                root = ET.fromstring(plain)
                if root.tag != f"{{{NS['s']}}}Envelope":
                    raise Violation("not a SOAP 1.2 envelope")
                hdr = root.find("s:Header", NS)
                body = root.find("s:Body", NS)
                if hdr is None or body is None:
                    raise Violation("no Header or Body")
                message_id = (hdr.findtext("a:MessageID", "", NS) or "").strip()
                if not re.fullmatch(r"uuid:[0-9A-Fa-f-]{36}", message_id):
                    raise Violation(f"MessageID {message_id!r}")
                action = ACTIONS.get((hdr.findtext("a:Action", "", NS) or "").strip())
                if action is None:
                    raise Violation(f"Action {hdr.findtext('a:Action', '', NS)!r}")
                if (hdr.findtext("w:ResourceURI", "", NS) or "").strip() != SHELL_URI:
                    raise Violation("ResourceURI")
                to = (hdr.findtext("a:To", "", NS) or "").strip()
                if not to.endswith("/wsman"):
                    raise Violation(f"To {to!r}")
                optimeout = (hdr.findtext("w:OperationTimeout", "", NS) or "").strip()
                m = DURATION_RE.fullmatch(optimeout)
                if not m:
                    raise Violation(f"OperationTimeout {optimeout!r}")
                event: dict[str, Any] = {"event": "request", "conn": self.conn_id, "action": action,
                                         "operation_timeout": optimeout, "user": self.user}
                shell_id = None
                if action != "Create":
                    sel = [s for s in hdr.findall("w:SelectorSet/w:Selector", NS) if s.get("Name") == "ShellId"]
                    if len(sel) != 1:
                        raise Violation(f"{action} without one ShellId selector")
                    shell_id = (sel[0].text or "").strip()
                    with host.lock:
                        known = shell_id in host.shells
                    if not known:
                        raise Violation(f"{action} for unknown shell {shell_id!r}")
                    event["shell_id"] = shell_id
                handler = getattr(self, "_" + action.lower())
                status, reply = handler(body, shell_id, message_id, event, float(m.group(1)))
            except (Violation, ET.ParseError) as e:
                host.record(event="violation", conn=self.conn_id, detail=str(e))
                status, reply = 500, fault_envelope(message_id or "uuid:none", "InvalidParameter", "87", str(e))
            if status is None:
                return  # hang: the client gives up and closes the connection
            self._send_sealed(status, reply)

        def _create(self, body: ET.Element, shell_id: Any, mid: str, event: dict, _t: float) -> tuple:
            shell = body.find("rsp:Shell", NS)
            if shell is None or shell.findtext("rsp:InputStreams", None, NS) is None:
                raise Violation("Create without rsp:Shell streams")
            sid = str(uuid.uuid4()).upper()
            with host.lock:
                host.shells[sid] = {"user": self.user, "commands": {}}
            event["shell_id"] = sid
            host.record(**event)
            return 200, envelope(
                RESPONSE_ACTIONS["Create"], mid,
                f'<x:ResourceCreated><a:Address>http://fake-host:5985/wsman</a:Address><a:ReferenceParameters>'
                f'<w:ResourceURI>{SHELL_URI}</w:ResourceURI><w:SelectorSet><w:Selector Name="ShellId">{sid}'
                f'</w:Selector></w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>'
                f'<rsp:Shell><rsp:ShellId>{sid}</rsp:ShellId><rsp:State>Connected</rsp:State></rsp:Shell>')

        def _command(self, body: ET.Element, sid: str, mid: str, event: dict, _t: float) -> tuple:
            line = (body.findtext("rsp:CommandLine/rsp:Command", "", NS) or "").strip()
            args = body.findtext("rsp:CommandLine/rsp:Arguments", None, NS)
            if args:
                line += " " + args.strip()
            m = COMMAND_RE.fullmatch(line)
            if not m:
                raise Violation(f"Command line {line[:120]!r}")
            try:
                script = base64.b64decode(m.group(2), validate=True).decode("utf-16-le")
            except ValueError as e:
                raise Violation(f"EncodedCommand does not decode: {e}")
            outcome = host.outcome(script)
            cid = str(uuid.uuid4()).upper()
            with host.lock:
                host.shells[sid]["commands"][cid] = {"outcome": outcome, "receives": 0}
            event.update(command_id=cid, command_line=line, flags=m.group(1).split(), script=script,
                         outcome=outcome)
            host.record(**event)
            if "violation" in outcome:
                host.record(event="violation", conn=self.conn_id, detail=outcome["violation"])
            if outcome.get("fault"):
                return 500, fault_envelope(mid, "AccessDenied", "5", "Access is denied.")
            return 200, envelope(RESPONSE_ACTIONS["Command"], mid,
                                 f"<rsp:CommandResponse><rsp:CommandId>{cid}</rsp:CommandId></rsp:CommandResponse>")

        def _command_of(self, element: Optional[ET.Element], sid: str, what: str) -> tuple[str, dict]:
            cid = (element.get("CommandId") if element is not None else None) or ""
            with host.lock:
                cmd = host.shells[sid]["commands"].get(cid)
            if cmd is None:
                raise Violation(f"{what} for unknown command {cid!r}")
            return cid, cmd

        def _receive(self, body: ET.Element, sid: str, mid: str, event: dict, optimeout: float) -> tuple:
            cid, cmd = self._command_of(body.find("rsp:Receive/rsp:DesiredStream", NS), sid, "Receive")
            event["command_id"] = cid
            host.record(**event)
            outcome = cmd["outcome"]
            cmd["receives"] += 1
            if outcome.get("hang"):
                self._wait_for_close(limit=120.0)
                return None, b""
            if outcome.get("stall"):
                if self._wait_for_close(limit=min(optimeout, 60.0)):
                    return None, b""
                return 500, fault_envelope(mid, "TimedOut", TIMED_OUT_CODE,
                                           "The WS-Management service cannot complete the operation within "
                                           "the time specified in OperationTimeout.")
            rounds = int(host.state().get("receive_rounds", 1))
            out = base64.b64encode(f"round {cmd['receives']}\r\n".encode()).decode()
            streams = f'<rsp:Stream Name="stdout" CommandId="{cid}">{out}</rsp:Stream>'
            if cmd["receives"] < rounds:
                state = f'<rsp:CommandState CommandId="{cid}" State="{RUNNING}"/>'
            else:
                streams += (f'<rsp:Stream Name="stdout" CommandId="{cid}" End="true"></rsp:Stream>'
                            f'<rsp:Stream Name="stderr" CommandId="{cid}" End="true"></rsp:Stream>')
                state = (f'<rsp:CommandState CommandId="{cid}" State="{DONE}">'
                         f'<rsp:ExitCode>{outcome.get("exit", 0)}</rsp:ExitCode></rsp:CommandState>')
            return 200, envelope(RESPONSE_ACTIONS["Receive"], mid,
                                 f"<rsp:ReceiveResponse>{streams}{state}</rsp:ReceiveResponse>")

        def _signal(self, body: ET.Element, sid: str, mid: str, event: dict, _t: float) -> tuple:
            sig = body.find("rsp:Signal", NS)
            cid, _ = self._command_of(sig, sid, "Signal")
            code = (sig.findtext("rsp:Code", "", NS) or "").strip()
            if code != TERMINATE:
                raise Violation(f"Signal code {code!r}")
            event["command_id"] = cid
            host.record(**event)
            return 200, envelope(RESPONSE_ACTIONS["Signal"], mid, "<rsp:SignalResponse/>")

        def _delete(self, body: ET.Element, sid: str, mid: str, event: dict, _t: float) -> tuple:
            with host.lock:
                host.shells.pop(sid, None)
            host.record(**event)
            return 200, envelope(RESPONSE_ACTIONS["Delete"], mid, "")

        def _wait_for_close(self, limit: float) -> bool:
            """Sleeps up to `limit` seconds; True when the client closed the connection first."""
            deadline = time.monotonic() + limit
            sock = self.connection
            while not host.stopping.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                ready, _, _ = select.select([sock], [], [], min(left, 0.2))
                if ready:
                    try:
                        if sock.recv(1, socket.MSG_PEEK) == b"":
                            host.record(event="client_closed", conn=self.conn_id)
                            self.close_connection = True
                            return True
                    except OSError:
                        self.close_connection = True
                        return True
                    time.sleep(0.05)  # data, not a close: a client that sends early
            return True

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--port", type=int, default=5985)
    ap.add_argument("--users", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--lifetime", type=float, default=600.0)
    a = ap.parse_args()
    if not a.address.startswith("127."):
        sys.exit("the fake WinRM host listens on loopback only")
    os.environ["NTLM_USER_FILE"] = a.users
    host = Host(a.state, a.record)
    srv = Server((a.address, a.port), make_handler(host))

    def end_when_stdin_closes() -> None:
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    threading.Timer(a.lifetime, lambda: os._exit(0)).start()
    print("ready", flush=True)
    srv.serve_forever(poll_interval=0.2)


class PeerProcess:
    """Starts the fake host as a child process for a test, and reads what it recorded."""

    def __init__(self, address: str, folder: str, users: list[str], state: Optional[dict] = None,
                 lifetime: float = 300.0) -> None:
        self.address = address
        os.makedirs(folder, exist_ok=True)
        self.users_path = os.path.join(folder, "ntlm_users")
        self.state_path = os.path.join(folder, "state.json")
        self.record_path = os.path.join(folder, "record.jsonl")
        with open(self.users_path, "w", encoding="utf-8") as f:
            f.write("".join(u + "\n" for u in users))
        open(self.record_path, "w").close()
        self.set_state(state or {})
        self.stderr = open(os.path.join(folder, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), "--address", address, "--users", self.users_path,
             "--state", self.state_path, "--record", self.record_path, "--lifetime", str(lifetime)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        ready = select.select([self.proc.stdout], [], [], 15.0)[0]
        line = self.proc.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self.stop()
            raise RuntimeError(f"fake WinRM host on {address} did not start: "
                               f"{open(self.stderr.name, 'rb').read()[-2000:]!r}")

    def set_state(self, state: dict) -> None:
        tmp = self.state_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_path)

    def events(self, event: Optional[str] = None, **match: Any) -> list[dict]:
        out = []
        with open(self.record_path, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                e = json.loads(line)
                if (event is None or e["event"] == event) and all(e.get(k) == v for k, v in match.items()):
                    out.append(e)
        return out

    def clear(self) -> None:
        open(self.record_path, "w").close()

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self.stderr.close()


if __name__ == "__main__":
    main()
