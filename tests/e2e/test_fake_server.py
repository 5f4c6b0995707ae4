"""The fake server itself, driven by a Python client: the e2e verdicts rest on what it records."""

from __future__ import annotations

import asyncio
import json
import socket
import ssl
import time

import pytest
import websockets
import websockets.exceptions

from conftest import fake_server

Reply = fake_server.Reply


def client_context(ca_cert) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=str(ca_cert))
    return context


def talk(url: str, ca_cert, steps, timeout: float = 5.0):
    """Connects, runs steps (async callables taking the socket), returns their results."""
    async def run():
        results = []
        async with websockets.connect(url, ssl=client_context(ca_cert), max_size=None,
                                      open_timeout=timeout, close_timeout=1) as ws:
            for step in steps:
                results.append(await asyncio.wait_for(step(ws), timeout))
        return results
    return asyncio.run(run())


def send(text):
    async def step(ws):
        await ws.send(text)
    return step


async def recv(ws):
    return await ws.recv()


async def closed(ws):
    """How the server ended the connection: (close code received, True if a close frame came)."""
    try:
        await ws.recv()
    except websockets.exceptions.ConnectionClosed as exc:
        return exc.rcvd.code if exc.rcvd else None
    return "frame"


def test_records_frames_and_answers_auth_then_sends_on_demand(server, pki):
    big = json.dumps({"type": "status", "pad": "x" * (16 * 1024 * 1024)})

    async def from_test_thread(ws):
        # send() blocks on the server's loop, so it must run off this client's loop.
        await asyncio.get_running_loop().run_in_executor(None, lambda: (
            server.send({"type": "x", "n": 1}), server.send("not json{"), server.send(b"[1]")))
        return [await ws.recv() for _ in range(3)]

    before = time.monotonic()
    results = talk(server.url, pki.ca_cert,
                   [send('{"type": "auth"}'), recv, send(big), from_test_thread])
    assert json.loads(results[1]) == {"type": "device_list", "devices": []}
    assert results[3] == ['{"type": "x", "n": 1}', "not json{", b"[1]"]
    frames = server.wait_for_frames(count=2, conn=1)
    assert [f.type for f in frames] == ["auth", "status"]
    assert frames[1].text == big
    assert before < frames[0].t <= frames[1].t
    conn = server.wait_for_close(1)
    assert conn.path == fake_server.AGENT_PATH and conn.tls_at and conn.ws_open_at
    assert [f.data for f in server.sent] == [results[1], *results[3]]


@pytest.mark.parametrize("script, expected", [
    (Reply.refuse("  no  "), ("frame", '{"type": "error", "message": "  no  "}')),
    (Reply.refuse(), ("frame", '{"type": "error"}')),
    (Reply.refuse(None), ("frame", '{"type": "error", "message": null}')),
    (Reply.device_list([{"id": 1}], branch_name="B", settings={"checkIntervalSeconds": 60}),
     ("frame", '{"type": "device_list", "devices": [{"id": 1}], "branchName": "B", '
               '"settings": {"checkIntervalSeconds": 60}}')),
    (Reply.frame([1, 2]), ("frame", "[1, 2]")),
    (Reply.close(4000, "bye"), ("closed", 4000)),
    (Reply.drop(), ("closed", None)),
    (Reply.drop(reset=True), ("closed", None)),
    (Reply.stall(), ("silent", None)),
], ids=["refuse-spaces", "refuse-no-message", "refuse-null", "device-list", "raw-array",
        "close", "drop", "reset", "stall"])
def test_auth_scripts(make_server, pki, script, expected):
    srv = make_server(auth_reply=script)

    async def outcome(ws):
        try:
            return "frame", await asyncio.wait_for(ws.recv(), 1.0)
        except asyncio.TimeoutError:
            return "silent", None
        except websockets.exceptions.ConnectionClosed as exc:
            return "closed", exc.rcvd.code if exc.rcvd else None

    assert talk(srv.url, pki.ca_cert, [send('{"type": "auth"}'), outcome])[1] == expected


def test_queued_replies_go_to_successive_connections(make_server, pki):
    srv = make_server(auth_reply=Reply.refuse("default"))
    srv.queue_auth_replies(Reply.frame("first"), Reply.frame("second"))
    got = [talk(srv.url, pki.ca_cert, [send("auth"), recv])[1] for _ in range(3)]
    assert got == ["first", "second", '{"type": "error", "message": "default"}']
    assert [f.conn for f in srv.frames] == [1, 2, 3]


@pytest.mark.parametrize("action", ["close", "drop"])
def test_test_thread_ends_the_current_connection(server, pki, action):
    async def end_it(ws):
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: server.close(4001) if action == "close" else server.drop())
        return await closed(ws)

    code = talk(server.url, pki.ca_cert, [send("auth"), recv, end_it])[2]
    assert code == (4001 if action == "close" else None)
    assert server.wait_for_close(1).close_code == (4001 if action == "close" else 1006)


def test_frozen_connection_answers_no_ping(server, pki):
    async def ping_after_freeze(ws):
        await asyncio.wait_for(await ws.ping(), 2)  # answered while the server still reads
        await asyncio.get_running_loop().run_in_executor(None, server.freeze)
        try:
            await asyncio.wait_for(await ws.ping(), 1)
        except asyncio.TimeoutError:
            return "no pong"
        finally:
            ws.transport.abort()  # a close handshake with a frozen peer would only time out
        return "pong"

    assert talk(server.url, pki.ca_cert, [send("auth"), recv, ping_after_freeze])[2] == "no pong"


def test_tcp_connections_are_counted_before_tls_and_wrong_paths_refused(server, pki):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5):
        pass
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as err:
        talk(server.url.replace("/api/agent/ws", "/other"), pki.ca_cert, [])
    assert err.value.status_code == 404
    first = server.wait_for_connection(1)
    assert first.tls_at is None and first.ws_open_at is None
    assert server.wait_for_connection(2).path == "/other"
    assert server.frames == []


def test_waits_fail_with_what_they_waited_for(server):
    with pytest.raises(AssertionError, match=r"waiting for 2 frame\(s\) of type 'heartbeat'"):
        server.wait_for_frames("heartbeat", count=2, timeout=0.2)
    with pytest.raises(AssertionError, match="TCP connection #1"):
        server.wait_for_connection(1, timeout=0.2)
    with pytest.raises(AssertionError, match="no open connection"):
        server.send({"type": "x"})
    with socket.create_connection(("127.0.0.1", server.port), timeout=5):
        with pytest.raises(AssertionError, match="no connection beyond #0"):
            server.assert_no_connection(0, for_seconds=2)


@pytest.mark.parametrize("mode", ["hold", "close", "reset"])
def test_tcp_listener(mode):
    with fake_server.TcpListener(mode) as listener:
        if mode == "hold":
            with socket.create_connection(("127.0.0.1", listener.port), timeout=5) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\n")
                listener.wait_for_connections(1)
                deadline = time.monotonic() + 5
                while listener.connections[0].data != b"GET / HTTP/1.1\r\n":
                    assert time.monotonic() < deadline, "listener did not record the bytes sent"
                    time.sleep(0.02)
        else:
            try:  # the reset may already hit the connect
                with socket.create_connection(("127.0.0.1", listener.port), timeout=5) as sock:
                    sock.settimeout(2)
                    assert sock.recv(1) == b""
            except ConnectionResetError:
                assert mode == "reset"
        assert listener.wait_for_connections(1)[0].number == 1


def test_refusing_port_refuses():
    with fake_server.refusing_port() as port:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)


def test_demo_description_hides_the_token():
    frame = fake_server.Frame(0, 1, 0.0, json.dumps({
        "type": "auth", "token": "s3cret", "agentVersion": "1.20.0", "machineId": "ab",
        "hostname": "pc"}))
    line = fake_server.describe(frame, {})
    assert "s3cret" not in line and "6 characters" in line
    status = fake_server.Frame(1, 1, 0.0, '{"type": "status", "deviceId": 3, "status": "up", '
                                          '"responseTimeMs": 12}')
    assert fake_server.describe(status, {"3": "Router"}) == "status: device 3 (Router) up 12 ms"


@pytest.mark.parametrize("ending", ["close-handshake", "tcp-abort"])
def test_records_every_wire_frame_and_how_the_client_ended(server, pki, ending):
    async def fragmented(ws):
        await ws.send(["ab", "cd"])  # a text frame without fin, then continuations
        await ws.send("one")
        await asyncio.sleep(0.2)
        if ending == "tcp-abort":
            ws.transport.abort()

    talk(server.url, pki.ca_cert, [send("auth"), recv, fragmented])
    ended = server.wait_for_close(1)
    data = [(w.opcode, w.fin, w.length) for w in server.wire if w.opcode != fake_server.OP_CLOSE]
    assert data == [(fake_server.OP_TEXT, True, 4), (fake_server.OP_TEXT, False, 2),
                    (fake_server.OP_CONTINUATION, False, 2), (fake_server.OP_CONTINUATION, True, 0),
                    (fake_server.OP_TEXT, True, 3)]
    assert [f.text for f in server.frames] == ["auth", "abcd", "one"]
    if ending == "close-handshake":
        assert (ended.close_code, ended.tls_close_notify) == (1000, True)
        assert [w.opcode for w in server.wire][-1] == fake_server.OP_CLOSE
    else:
        assert (ended.close_code, ended.tls_close_notify) == (1006, False)
