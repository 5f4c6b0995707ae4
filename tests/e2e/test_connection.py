"""How connections end and come back: refusal, lost connections, back-off, TLS.

A server address that is not wss:// is refused at start-up (test_startup.py)."""

from __future__ import annotations

import re
import time

import pytest

from conftest import CONNECTION_LOST, DEVICES, fake_server

Reply = fake_server.Reply
CONNECTING = re.compile(r"Connecting to .*")


@pytest.mark.parametrize("message, reason", [
    ("  Token revoked  ", "Token revoked"),
    (fake_server.MISSING, "None"),
    (None, "None"),
], ids=["spaces-around", "absent", "null"])
def test_refusal_logged_and_next_attempt_not_soon(make_server, launch, message, reason):
    srv = make_server(auth_reply=Reply.refuse(message))
    agent = launch(server=srv)
    agent.wait_for_log(f"Server refused this agent: {reason}", level="WARNING")
    # The next attempt is due after 60 s; an ordinary failure would retry after 2 s.
    srv.assert_no_connection(1, for_seconds=5)
    assert not agent.logs(regex=CONNECTION_LOST)


LATER = "later"
FIRST = "first-reply"


@pytest.mark.parametrize("stage, action", [
    (LATER, "close"),
    (LATER, "drop"),
    (LATER, "reset"),
    (LATER, "not json{"),
    (LATER, "[1, 2]"),
    (LATER, "42"),
    (LATER, '{"type": "device_list", "devices": "x"}'),
    (FIRST, "close"),
    (FIRST, "drop"),
    (FIRST, "not json{"),
    (FIRST, "[]"),
    (FIRST, '{"type": "device_list"}'),
])
def test_connection_lost_and_agent_reconnects(make_server, launch, stage, action):
    scripts = {"close": Reply.close(), "drop": Reply.drop(), "reset": Reply.drop(reset=True)}
    first = scripts.get(action, Reply.frame(action)) if stage == FIRST else Reply.device_list(
        DEVICES)
    srv = make_server(auth_reply=Reply.device_list(DEVICES))
    srv.queue_auth_replies(first)
    agent = launch(server=srv)
    auth = srv.wait_for_frame("auth", conn=1)
    if stage == LATER:
        srv.wait_for_frame("heartbeat", conn=1)
        if action == "close":
            srv.close()
        elif action in scripts:
            srv.drop(reset=action == "reset")
        else:
            srv.send(action)
    ended = time.monotonic()
    lost = agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING")
    assert CONNECTION_LOST.fullmatch(lost.message).group(2) == "2"
    # A clean close is noticed at the next heartbeat at the latest (1 s here).
    assert lost.t - ended < 2.5, f"connection end noticed only after {lost.t - ended:.1f} s"
    again = srv.wait_for_connection(2, timeout=6)
    assert 1.8 < again.accepted_at - lost.t < 3.0
    assert srv.wait_for_frame("auth", conn=2).text == auth.text
    agent.wait_for_log("Connected (branch: None). Monitoring 2 device(s).",
                       count=1 if stage == FIRST else 2)


def test_no_first_reply_within_15_s_ends_attempt(make_server, launch):
    srv = make_server(auth_reply=Reply.stall())
    agent = launch(server=srv)
    auth = srv.wait_for_frame("auth", conn=1)
    lost = agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING", timeout=25)
    assert 14.5 < lost.t - auth.t < 17, f"gave up after {lost.t - auth.t:.1f} s"
    assert srv.wait_for_close(1, timeout=5)
    assert srv.frames_matching(conn=1) == [auth], "nothing but auth before the first reply"


@pytest.mark.parametrize("down", ["port-refuses", "server-drops-every-connection"])
def test_backoff_2_then_4_seconds_with_server_down(launch, down):
    if down == "port-refuses":
        with fake_server.refusing_port() as port:
            agent = launch(url=f"wss://127.0.0.1:{port}/api/agent/ws")
            agent.wait_for_log(regex=CONNECTING, count=3, timeout=12)
            starts = [ln.t for ln in agent.logs(regex=CONNECTING)[:3]]
    else:
        with fake_server.TcpListener("close") as listener:
            agent = launch(url=f"wss://127.0.0.1:{listener.port}/api/agent/ws")
            starts = [c.accepted_at for c in listener.wait_for_connections(3, timeout=12)]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert 1.9 < gaps[0] < 2.6 and 3.9 < gaps[1] < 4.6, f"waits between attempts: {gaps}"
    waits = [CONNECTION_LOST.fullmatch(ln.message).group(2)
             for ln in agent.logs(regex=CONNECTION_LOST)[:2]]
    assert waits == ["2", "4"]


@pytest.mark.parametrize("which", ["other_ca_server", "wrong_name"])
def test_untrusted_server_certificate_gets_no_frame(make_server, pki, launch, which):
    srv = make_server(keypair=getattr(pki, which))
    agent = launch(server=srv)
    agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING")
    srv.wait_for_connection(2, timeout=6)  # it keeps trying, and keeps refusing
    agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING", count=2)
    assert srv.frames == [], "the token must never reach a server the agent cannot trust"
    assert all(c.tls_at is None and c.ws_open_at is None for c in srv.connections)


def test_hung_server_is_detected_by_keep_alive(server, launch):
    """A server that stops reading keeps TCP up; only unanswered pings can end the connection."""
    agent = launch(server=server)
    server.wait_for_frame("heartbeat", conn=1)
    server.freeze()
    frozen = time.monotonic()
    lost = agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING", timeout=50)
    # A ping within 20 s of silence, then 20 s for its pong.
    assert 19 < lost.t - frozen < 46, f"lost after {lost.t - frozen:.1f} s"
    agent.wait_for_log("Connected (branch: None). Monitoring 0 device(s).", count=2, timeout=6)
    server.wait_for_frames("heartbeat", count=2, conn=2)


def _assert_closed_cleanly(srv, number):
    closed = srv.wait_for_close(number, timeout=6)
    assert (closed.close_code, closed.tls_close_notify) == (1000, True), closed


@pytest.mark.parametrize("cause", ["listen-task-fails", "refused", "interrupt"])
def test_agent_ends_its_connection_with_a_close_frame(make_server, launch, cause):
    """Close code 1000 and TLS close_notify, so the server can tell this from a crash (1006)."""
    srv = make_server(auth_reply=Reply.refuse("no") if cause == "refused" else Reply.device_list())
    agent = launch(server=srv)
    if cause == "refused":
        agent.wait_for_log("Server refused this agent: no", level="WARNING")
    else:
        srv.wait_for_frame("heartbeat", conn=1)
    if cause == "listen-task-fails":
        srv.send("not json{")
        agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING")
    if cause == "interrupt":
        agent.interrupt()
        assert agent.wait_exit(timeout=6) == 0
        assert agent.logs("Stopped.", level="INFO")
        assert not agent.logs(regex=CONNECTION_LOST), "a stop is no lost connection"
    _assert_closed_cleanly(srv, 1)


@pytest.mark.parametrize("cause", ["listen-task-fails", "interrupt"])
def test_close_gives_up_after_a_short_limit_when_the_server_stopped_reading(server, launch,
                                                                            cause):
    agent = launch(server=server)
    server.wait_for_frame("heartbeat", conn=1)
    server.freeze()
    if cause == "interrupt":
        asked = time.monotonic()
        agent.interrupt()
        agent.wait_exit(timeout=8)
        took = time.monotonic() - asked
    else:
        server.send("not json{")
        asked = time.monotonic()
        took = agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING", timeout=8).t - asked
    # The close frame is never answered: the agent waits its 2 s, then drops the socket.
    assert 1.5 < took < 4.5, f"ended after {took:.1f} s"
    if cause == "listen-task-fails":
        server.wait_for_frame("auth", conn=2, timeout=6)
