"""Start-up of the real executable: token, config files, settings, banner, Ctrl+C."""

from __future__ import annotations

import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import CONNECTION_LOST, DEVICES, TOKEN, expected_auth, fake_server

RULE = "=" * 60
INTRO = (f"{RULE}\n Brindell Agent — first-time setup\n{RULE}\n\n"
         "Find your agent token on the Brindell dashboard, under\n"
         "'Connect your monitoring agent'.\n\n")
PROMPT = "Paste your agent token: "


def saved_line(agent) -> str:
    path = os.path.join(os.path.realpath(agent.folder), "config.env")
    return f"Saved to {path} — you won't be asked again on this machine.\n"


@pytest.mark.parametrize("env_token, sent_token", [
    (TOKEN, TOKEN),
    (f"  \t{TOKEN} \t ", TOKEN),
    (' tök"en\\—\U0001F600 ', 'tök"en\\—\U0001F600'),
    # Pasted from a web page: no-break, ideographic and em spaces are white space too.
    (f"\u00a0\u3000{TOKEN}\u2003\u00a0", TOKEN),
], ids=["plain", "spaces-around", "escaped-characters", "unicode-spaces-around"])
def test_auth_frame_byte_for_byte_with_token_from_environment(server, launch, env_token,
                                                              sent_token):
    agent = launch(server=server, token=env_token)
    frame = server.wait_for_frame(conn=1)
    assert not frame.binary
    assert frame.text == expected_auth(sent_token)
    assert PROMPT not in agent.stdout
    assert not agent.config_path.exists(), "a token from the environment must not be saved"


@pytest.mark.parametrize("existing, expected_mode, expected_content", [
    (None, 0o600, b"\nTAMVIK_AGENT_TOKEN=typed-Tok-91\n"),
    # An existing file keeps its mode and its lines; the token still starts a line of its own.
    (b"TAMVIK_HEARTBEAT_INTERVAL_SECONDS=1", 0o644,
     b"TAMVIK_HEARTBEAT_INTERVAL_SECONDS=1\nTAMVIK_AGENT_TOKEN=typed-Tok-91\n"),
], ids=["new-file", "existing-file-without-final-newline"])
def test_token_typed_at_prompt_after_empty_line_is_saved(server, launch, existing,
                                                         expected_mode, expected_content):
    agent = launch(server=server, token=None, config_env=existing, secrets=("typed-Tok-91",))
    if existing is not None:
        agent.config_path.chmod(0o644)
    agent.wait_for_stdout(PROMPT)
    agent.write_stdin("\n")
    agent.wait_for_stdout(PROMPT, count=2)
    agent.write_stdin("  typed-Tok-91 \n")
    assert server.wait_for_frame("auth", conn=1).text == expected_auth("typed-Tok-91")
    agent.wait_for_stdout(saved_line(agent))
    assert agent.stdout.startswith(INTRO + PROMPT + PROMPT + saved_line(agent))
    assert agent.config_path.read_bytes() == expected_content
    assert stat.S_IMODE(agent.config_path.stat().st_mode) == expected_mode


def test_stdin_at_end_without_token_writes_error_log_and_exits_1(launch):
    with fake_server.refusing_port() as port:
        agent = launch(url=f"wss://127.0.0.1:{port}/api/agent/ws", token=None)
        agent.close_stdin()
        assert agent.wait_exit() == 1
    assert agent.stdout.startswith(INTRO + PROMPT)
    log = agent.error_log_path.read_text(encoding="utf-8")
    # The diagnostic ends with a line break; the error log adds one more to divide entries.
    assert log.endswith("\n\n") and log.strip(), f"error.log holds {log!r}"
    assert log[:-1] in agent.stdout, "the diagnostic text must also be printed on stdout"
    assert not agent.config_path.exists()


@pytest.mark.parametrize("config, env, sent_token", [
    (b"TAMVIK_AGENT_TOKEN=file-token\n", {"TAMVIK_AGENT_TOKEN": "env-token"}, "env-token"),
    (b"TAMVIK_AGENT_TOKEN=first\nTAMVIK_AGENT_TOKEN=second\n", {"TAMVIK_AGENT_TOKEN": None},
     "second"),
    # The URL is used exactly as found, so a CR left on it would break the connection.
    (b"TAMVIK_AGENT_TOKEN=crlf-token\r\nTAMVIK_SERVER_URL={url}\r\n",
     {"TAMVIK_AGENT_TOKEN": None, "TAMVIK_SERVER_URL": None}, "crlf-token"),
], ids=["environment-beats-file", "later-line-wins", "crlf-lines"])
def test_config_file_beside_executable(server, launch, config, env, sent_token):
    agent = launch(server=server, config_env=config.replace(b"{url}", server.url.encode()),
                   env=env, secrets=("file-token", "first", "second", "crlf-token"))
    assert server.wait_for_frame("auth", conn=1).text == expected_auth(sent_token)
    assert server.connections[0].path == "/api/agent/ws"
    agent.wait_for_log(f"Connecting to {server.url}", level="INFO")


@pytest.mark.parametrize("where", ["empty-variable-in-environment", "stray-dotenv-in-cwd"])
def test_token_prompt_not_bypassed(server, launch, tmp_path, where):
    """An empty variable is still set, so the file must not fill it; .env files are never read."""
    if where == "empty-variable-in-environment":
        agent = launch(server=server, token="", config_env=b"TAMVIK_AGENT_TOKEN=file-token\n",
                       secrets=("file-token", "typed-token"))
    else:
        work = tmp_path / "parent" / "work"
        work.mkdir(parents=True)
        stray = b"TAMVIK_AGENT_TOKEN=stray-token\nTAMVIK_SERVER_URL=wss://127.0.0.1:9/x\n"
        (work / ".env").write_bytes(stray)
        (work.parent / ".env").write_bytes(stray)
        agent = launch(server=server, token=None, cwd=work,
                       secrets=("stray-token", "typed-token"))
    agent.wait_for_stdout(PROMPT)
    agent.write_stdin("typed-token\n")
    assert server.wait_for_frame("auth", conn=1).text == expected_auth("typed-token")


@pytest.mark.parametrize("name, value, source", [
    ("TAMVIK_CHECK_INTERVAL_SECONDS", "abc", "env"),
    ("TAMVIK_CHECK_INTERVAL_SECONDS", "0", "env"),
    ("TAMVIK_CHECK_INTERVAL_SECONDS", "99999999999999999999", "env"),
    ("TAMVIK_CHECK_INTERVAL_SECONDS", "", "env"),
    ("TAMVIK_HEARTBEAT_INTERVAL_SECONDS", "-5", "env"),
    ("TAMVIK_DEVICE_REFRESH_SECONDS", "1.5", "env"),
    ("TAMVIK_METRICS_INTERVAL_SECONDS", "12abc", "config"),
    # Above the documented maximum of 86400 s: too large for a timer, it would fire at once.
    ("TAMVIK_HEARTBEAT_INTERVAL_SECONDS", "9223372037", "env"),
    ("TAMVIK_CHECK_INTERVAL_SECONDS", "86401", "env"),
    ("TAMVIK_DEVICE_REFRESH_SECONDS", "9223372037", "config"),
    ("TAMVIK_METRICS_INTERVAL_SECONDS", "86401", "env"),
])
def test_bad_interval_refused_before_token_prompt(launch, name, value, source):
    if source == "env":
        agent = launch(url="wss://127.0.0.1:9/api/agent/ws", token=None, env={name: value})
    else:
        agent = launch(url="wss://127.0.0.1:9/api/agent/ws", token=None,
                       config_env=f"{name}={value}\n".encode())
    assert agent.wait_exit() == 2
    lines = agent.stderr.splitlines()
    assert len(lines) == 1, f"expected one line on stderr, got {agent.stderr!r}"
    assert name in lines[0] and value in lines[0]
    assert PROMPT not in agent.stdout
    assert not agent.error_log_path.exists()
    if source == "env":
        assert not agent.config_path.exists()


def test_console_banner(server, launch):
    agent = launch(server=server)
    server.wait_for_frame("heartbeat", conn=1)
    agent.stop()
    lines = agent.stdout.split("\n")
    assert lines[:3] == [RULE, " Brindell Agent", f" Connecting to {server.url}"]
    assert re.fullmatch(r" \(No tray icon available here — running in console mode: .* \)",
                        lines[3]), lines[3]
    assert lines[4:7] == [" Close this window to stop monitoring.", RULE, ""]


@pytest.mark.parametrize("state", ["connected", "awaiting-first-reply", "backing-off",
                                   "refused"])
def test_ctrl_c_logs_stopped(make_server, launch, state):
    if state == "backing-off":
        with fake_server.refusing_port() as port:
            agent = launch(url=f"wss://127.0.0.1:{port}/api/agent/ws")
            agent.wait_for_log(regex=CONNECTION_LOST, level="WARNING")
    else:
        reply = {"connected": fake_server.Reply.device_list(),
                 "awaiting-first-reply": fake_server.Reply.stall(),
                 "refused": fake_server.Reply.refuse("no")}[state]
        srv = make_server(auth_reply=reply)
        agent = launch(server=srv)
        srv.wait_for_frame("auth", conn=1)
        if state == "connected":
            srv.wait_for_frame("heartbeat", conn=1)
        if state == "refused":
            agent.wait_for_log("Server refused this agent: no", level="WARNING")
    agent.interrupt()
    assert agent.wait_exit(timeout=5) == 0
    last = agent.logs()[-1]
    assert (last.level, last.message) == ("INFO", "Stopped."), agent.stderr[-500:]


@pytest.mark.parametrize("url", ["ws://127.0.0.1:{port}/api/agent/ws",
                                 "https://127.0.0.1:{port}/api/agent/ws", "", "wss://:{port}/x"],
                         ids=["plain-ws", "https", "empty", "no-host"])
def test_unusable_server_url_refused_before_token_prompt(launch, url):
    with fake_server.TcpListener("hold") as listener:
        url = url.format(port=listener.port)
        agent = launch(url=url, token=None)
        assert agent.wait_exit() == 2
        assert listener.connections == [], "nothing may travel to such an address"
    lines = agent.stderr.splitlines()
    assert len(lines) == 1, f"expected one line on stderr, got {agent.stderr!r}"
    assert lines[0].startswith(f"Invalid value for TAMVIK_SERVER_URL: '{url}' ("), lines[0]
    assert PROMPT not in agent.stdout
    assert not agent.config_path.exists() and not agent.error_log_path.exists()


def test_missing_ca_list_refused_before_token_prompt(server, launch):
    agent = launch(server=server, token=None, cacert=False)
    assert agent.wait_exit() == 2
    assert str(agent.folder / "cacert.pem") in agent.stderr, agent.stderr
    assert PROMPT not in agent.stdout
    assert not agent.config_path.exists()
    assert server.connections == []


def test_without_proc_the_working_directory_is_not_taken_for_the_agent_folder(
        server, launch, pki, tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare(1) to hide /proc from the agent")
    # A working directory that would, if read, send the agent to a server with a token.
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.env").write_text(f"TAMVIK_SERVER_URL={server.url}\n"
                                     "TAMVIK_AGENT_TOKEN=cwd-token\n")
    shutil.copy2(pki.ca_cert, work / "cacert.pem")
    hide_proc = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 'mount -t tmpfs none /proc && exec "$0"']
    agent = launch(token=None, cwd=work, argv_prefix=hide_proc, secrets=("cwd-token",))
    assert agent.wait_exit() == 2
    assert "/proc/self/exe" in agent.stderr, agent.stderr
    assert server.connections == []
    assert PROMPT not in agent.stdout


STAND_IN_PING = """#!/bin/sh
env > "$PING_ENV_OUT.tmp" && mv "$PING_ENV_OUT.tmp" "$PING_ENV_OUT"
exit 1
"""


@pytest.mark.parametrize("source", ["environment", "config-file", "prompt"])
def test_token_reaches_no_child_process(make_server, launch, tmp_path, source):
    """A stand-in ping on the search path records the environment the agent gives it."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "ping").write_text(STAND_IN_PING)
    (bindir / "ping").chmod(0o755)
    recorded = tmp_path / "ping.env"
    token = f"child-Tok-{source}"
    env = {"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "PING_ENV_OUT": str(recorded)}
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES[:1]))
    if source == "environment":
        agent = launch(server=srv, token=token, env=env)
    elif source == "config-file":
        agent = launch(server=srv, token=None, env=env,
                       config_env=f"TAMVIK_AGENT_TOKEN={token}\n".encode(), secrets=(token,))
    else:
        agent = launch(server=srv, token=None, env=env, secrets=(token,))
        agent.wait_for_stdout(PROMPT)
        agent.write_stdin(f"{token}\n")
    assert srv.wait_for_frame("auth", conn=1).text == expected_auth(token)
    deadline = time.monotonic() + 20
    while not recorded.exists():
        assert time.monotonic() < deadline, "the stand-in ping never ran"
        assert agent.proc.poll() is None, agent.stderr
        time.sleep(0.1)
    child_env = recorded.read_text()
    assert f"PING_ENV_OUT={recorded}" in child_env, "not the agent's child"
    assert token not in child_env
    assert "TAMVIK_AGENT_TOKEN" not in child_env
    assert f"TAMVIK_SERVER_URL={srv.url}" in child_env, "the other settings stay"


@pytest.mark.parametrize("closed", ["stdout", "stderr", "both"])
def test_closed_output_pipes_do_not_stop_the_agent(make_server, agent_binary, lean_agent_folder, pki,
                                                   tmp_path, closed):
    """As when the agent's output is piped into a pager that has quit."""
    folder = tmp_path / "agent"
    folder.mkdir()
    exe = folder / agent_binary.name
    shutil.copy2((lean_agent_folder or agent_binary.parent) / agent_binary.name, exe)
    shutil.copy2(pki.ca_cert, folder / "cacert.pem")
    srv = make_server(auth_reply=fake_server.Reply.device_list())
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TAMVIK_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"TAMVIK_SERVER_URL": srv.url, "TAMVIK_AGENT_TOKEN": TOKEN,
                "TAMVIK_HEARTBEAT_INTERVAL_SECONDS": "1"})
    pipes = {}
    for name in ("stdout", "stderr"):
        if closed in (name, "both"):
            read_end, write_end = os.pipe()
            os.close(read_end)  # closed before the agent writes its first line
            pipes[name] = write_end
        else:
            pipes[name] = subprocess.DEVNULL
    proc = subprocess.Popen([str(exe)], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                            stdout=pipes["stdout"], stderr=pipes["stderr"])
    for fd in pipes.values():
        if isinstance(fd, int) and fd >= 0:
            os.close(fd)
    try:
        # The banner and the "Connecting to" line came before auth; every reconnect logs more.
        srv.wait_for_frames("heartbeat", count=2, conn=1)
        srv.close(conn=1)
        srv.wait_for_frames("heartbeat", count=2, conn=2, timeout=15)
        assert proc.poll() is None, f"the agent ended with status {proc.returncode}"
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
            raise
    assert status == 0, f"ended with status {status} after Ctrl+C"
    assert not (folder / "error.log").exists()
