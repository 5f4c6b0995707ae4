"""The Windows agent's native desktop shell under Wine, in a real X session (Xvfb + trayer):
the tray icon with its hover title, balloons and menu, the About window and Quit, and the
setup window of a first run.

Wine hands notification-area icons to an XEmbed tray host: the docked icon, its hover title
and its balloons are windows of Wine's explorer.exe (without names), the menu and the agent's
own windows are the agent's. Everything is checked from outside the agent: window classes and
geometry through the X server, drawn texts through OCR of screenshots (kept with the Linux
desktop tests' in build/artifacts/desktop).

Runs when TAMVIK_WIN_AGENT names tamvik-agent.exe (scripts/windows/test sets it); the tests
make a Wine prefix of their own, bound to their X session, and end its wineserver when done.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import time
from typing import Any, Iterator, Optional

import pytest

import fake_server
import xsession
from conftest import TOKEN, Agent
from xsession import XSession, find_word, lines_of, wait_until

WIN_AGENT = os.environ.get("TAMVIK_WIN_AGENT", "")
DEVICES = [{"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9},
           {"id": 2, "name": "loopback 2", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9}]
BACKGROUND = (0x0D, 0x12, 0x14)
SETUP_TITLE = "Brindell Agent — Setup"
CANCELLED = "Setup cancelled — no token entered. Exiting."

pytestmark = [
    pytest.mark.skipif(not WIN_AGENT, reason="needs TAMVIK_WIN_AGENT (scripts/windows/test)"),
    pytest.mark.skipif(bool(xsession.missing_tools()), reason=f"needs {', '.join(xsession.missing_tools())}"),
]


@dataclasses.dataclass
class XWindow:
    wid: int
    cls: str
    name: str
    x: int
    y: int
    width: int
    height: int
    override: bool


class WineDesktop:
    """An X session with a tray host and a Wine prefix whose desktop lives on it."""

    def __init__(self, tmp: pathlib.Path) -> None:
        self.x = XSession(tray=True, label="win")
        self.prefix = tmp / "prefix"
        self.browser_log = tmp / "browser.log"
        self.env = self.x.env()
        # Wine names the Windows user after USER, as the console tests under Wine do.
        self.env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for name in [k for k in self.env if k.startswith("TAMVIK_")]:
            del self.env[name]
        try:
            self._make_prefix(tmp)
        except BaseException:
            self.close()
            raise

    def _wine(self, *argv: str, timeout: float = 120) -> None:
        subprocess.run(list(argv), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout, check=True)

    def _make_prefix(self, tmp: pathlib.Path) -> None:
        self._wine("wineboot", "-i")
        self._wine("wineserver", "-w")
        # Without a window manager Wine waits for one to frame its windows (their X windows are
        # then client areas only, and a close takes 2 s); this way Wine draws the frames
        # itself and the windows stand where Windows would put them.
        self._wine("wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/t", "REG_SZ",
                   "/d", "N", "/f")
        # Links go to Wine's browser hand-off, which runs the first program of this list: a
        # stand-in that only records the address.
        script = tmp / "record-browser"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.browser_log}"\n')
        script.chmod(0o755)
        for value in ("Browsers", "Mailers"):
            self._wine("wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", value, "/t", "REG_SZ",
                       "/d", str(script), "/f")
        self._wine("wineserver", "-w")
        # One server for the whole module, so that each agent start does not pay for one.
        self._wine("wineserver", "-p", "300")
        self._start_desktop(tmp)

    def _start_desktop(self, tmp: pathlib.Path) -> None:
        """Wine starts its desktop process (explorer.exe, the tray's go-between) with the first
        window, and that process inherits the standard handles of the program that made the
        window: were it an agent under test, its output pipes would stay open after it ended.
        A first run of the agent with nowhere to write makes the desktop, and is closed."""
        folder = tmp / "first-run"
        folder.mkdir()
        shutil.copy2(WIN_AGENT, folder / "tamvik-agent.exe")
        shutil.copy2(pathlib.Path(WIN_AGENT).parent / "cacert.pem", folder / "cacert.pem")
        shutil.rmtree(self.data_folder(), ignore_errors=True)
        env = dict(self.env, TAMVIK_SERVER_URL="wss://127.0.0.1:9/api/agent/ws")
        proc = subprocess.Popen(["wine", str(folder / "tamvik-agent.exe")], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            win = wait_until("the first run's setup window", lambda: self.named(SETUP_TITLE), timeout=30)[0]
            self.x.close_window(win.wid)
            proc.wait(15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)

    def opened(self) -> list[str]:
        return self.browser_log.read_text().splitlines() if self.browser_log.exists() else []

    def data_folder(self) -> pathlib.Path:
        user = self.env.get("USER") or "root"
        return self.prefix / "drive_c" / "users" / user / "AppData" / "Local" / "TamvikNetAgent"

    def close(self) -> None:
        try:
            if self.prefix.exists():
                subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
        finally:
            self.x.close()

    # windows, by X class as well as by name: Wine's own windows carry none

    def windows(self) -> list[XWindow]:
        from Xlib import X, display  # Debian's python3-xlib

        d = display.Display(self.x.display)
        try:
            root = d.screen().root
            net_wm_name, utf8 = d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING")
            found: list[XWindow] = []

            def name_of(w: Any) -> str:
                # Wine gives a title beyond Latin-1 (an em dash) only in the UTF-8 property.
                prop = w.get_full_property(net_wm_name, utf8)
                if prop is not None:
                    value = prop.value
                    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
                name = w.get_wm_name()
                return name if isinstance(name, str) else ""

            def walk(w: Any) -> None:
                try:
                    children = w.query_tree().children
                except Exception:
                    return
                for c in children:
                    try:
                        attrs = c.get_attributes()
                        geometry = c.get_geometry()
                        at = c.translate_coords(root, 0, 0)
                        cls = c.get_wm_class() or ("", "")
                        name = name_of(c)
                    except Exception:
                        continue  # gone while walking the tree
                    if attrs.map_state == X.IsViewable:
                        found.append(XWindow(c.id, cls[1], name,
                                             -at.x, -at.y, geometry.width, geometry.height,
                                             bool(attrs.override_redirect)))
                    walk(c)

            walk(root)
            return found
        finally:
            d.close()

    def docked_icon(self) -> Optional[XWindow]:
        panel = self.x.find_windows("^panel$")
        if not panel:
            return None
        p = panel[0]
        for w in self.windows():
            if (w.cls == "explorer.exe" and p.x <= w.x < p.x + p.width and p.y <= w.y < p.y + p.height
                    and w.width < 64):
                return w
        return None

    def balloons(self) -> list[XWindow]:
        return [w for w in self.windows() if w.cls == "explorer.exe" and w.override and w.width > 100
                and 40 < w.height < 200]

    def named(self, name: str) -> list[XWindow]:
        return [w for w in self.windows() if w.name == name]


@pytest.fixture(scope="module")
def desk(tmp_path_factory: pytest.TempPathFactory) -> Iterator[WineDesktop]:
    d = WineDesktop(tmp_path_factory.mktemp("wine-desktop"))
    yield d
    d.close()


@pytest.fixture
def win_desktop_launch(tmp_path: pathlib.Path, pki: Any, desk: WineDesktop) -> Iterator[Any]:
    """Starts the Windows agent on the desktop from a fresh folder, with no data folder yet:
    win_desktop_launch(server=, token=) -> Agent."""
    agents: list[Agent] = []

    def start(*, server: Optional[fake_server.FakeServer] = None, url: Optional[str] = None,
              token: Optional[str] = TOKEN) -> Agent:
        folder = tmp_path / f"win{len(agents) + 1}"
        folder.mkdir()
        exe = folder / "tamvik-agent.exe"
        shutil.copy2(WIN_AGENT, exe)
        shutil.copy2(pki.ca_cert, folder / "cacert.pem")
        shutil.rmtree(desk.data_folder(), ignore_errors=True)
        environ = dict(desk.env)
        environ.update(TAMVIK_SERVER_URL=url or (server.url if server else "wss://127.0.0.1:9/api/agent/ws"),
                       TAMVIK_HEARTBEAT_INTERVAL_SECONDS="1")
        if token is not None:
            environ["TAMVIK_AGENT_TOKEN"] = token
        agent = Agent(folder, ["wine", str(exe)], environ, folder, {token} if token else set())
        agents.append(agent)
        return agent

    yield start
    problems = [p for p in (a.stop() for a in agents) if p]
    assert not problems, "\n".join(problems)


def point(x: XSession, at: tuple[int, int], button: Optional[int] = None) -> None:
    """The pointer to a place, and a click there. xdotool's synchronous move waits about 15 s
    when the pointer is in place already, so that move is left out."""
    out = x.run(["xdotool", "getmouselocation", "--shell"]).stdout
    here = tuple(int(re.search(rf"^{axis}=(-?\d+)$", out, re.M).group(1)) for axis in "XY")
    if here != at:
        x.mouse(*at)
    if button:
        x.run(["xdotool", "click", str(button)])


def has_line(lines: list[str], *words: str) -> bool:
    return any(all(w.lower() in line.lower() for w in words) for line in lines)


class Tray:
    def __init__(self, desk: WineDesktop, agent: Agent) -> None:
        self.desk = desk
        self.x = desk.x
        self.agent = agent
        self.icon = wait_until("the tray icon to dock", desk.docked_icon, timeout=30)
        self.last_words: list[xsession.Word] = []

    def centre(self) -> tuple[int, int]:
        return self.icon.x + self.icon.width // 2, self.icon.y + self.icon.height // 2

    def hover_title(self, name: str) -> list[str]:
        """Lines of the hover title, read while the pointer rests on the icon."""
        def tips() -> list[XWindow]:
            return [w for w in self.desk.windows() if w.cls == "explorer.exe" and w.override and w.height < 40
                    and w.width > 40]

        # Right after a balloon Wine may not show the title on the first rest of the pointer.
        for attempt in range(3):
            point(self.x, (20, 580))
            time.sleep(0.3)
            point(self.x, self.centre())
            try:
                tip = wait_until("the hover title", tips, timeout=3)[0]
                break
            except AssertionError:
                if attempt == 2:
                    raise
        time.sleep(0.3)
        shot = self.x.screenshot(name)
        return lines_of(self.x.ocr(shot, (tip.x, tip.y, tip.width, tip.height), scale=4))

    def open_menu(self, name: str) -> tuple[list[str], list[xsession.Word]]:
        before = {w.wid for w in self.desk.windows()}
        point(self.x, self.centre(), button=3)
        menu = wait_until("the tray menu", lambda: [w for w in self.desk.windows() if w.wid not in before
                                                    and w.cls == "tamvik-agent.exe" and w.override
                                                    and w.height > 40], timeout=10)[0]
        time.sleep(0.3)
        shot = self.x.screenshot(name)
        words = self.x.ocr(shot, (menu.x + 2, menu.y + 2, menu.width - 4, menu.height - 4), threshold=90)
        self.last_words = words
        return lines_of(words), words

    def close_menu(self) -> None:
        # Wine gives keys to the window under the pointer: a click beside the menu closes it.
        point(self.x, (20, 580), button=1)
        time.sleep(0.3)

    def menu_until(self, what: str, name: str, ready: Any, tries: int = 6) -> list[str]:
        lines: list[str] = []
        for _ in range(tries):
            lines, _ = self.open_menu(name)
            if ready(lines):
                return lines
            self.close_menu()
        raise AssertionError(f"gave up waiting for {what}; the menu read {lines}")

    def choose(self, pattern: str) -> None:
        word = find_word(self.last_words, pattern)
        assert word, f"no menu word matching {pattern!r} in {[w.text for w in self.last_words]}"
        point(self.x, word.centre, button=1)

    def balloon_text(self, name: str, after: set[int] = frozenset()) -> tuple[str, XWindow]:
        b = wait_until(f"a balloon ({name})", lambda: [w for w in self.desk.balloons() if w.wid not in after],
                       timeout=15)[0]
        time.sleep(0.5)
        shot = self.x.screenshot(name)
        return " ".join(lines_of(self.x.ocr(shot, (b.x, b.y, b.width, b.height)))), b

    def balloons_gone(self) -> None:
        # Wine keeps a balloon for at least 10 s and a click does not close it.
        wait_until("the balloons to go", lambda: not self.desk.balloons(), timeout=40, interval=0.3)


def test_tray_title_balloon_menu_about_and_quit(make_server, win_desktop_launch, desk):
    srv = make_server(auth_reply=fake_server.Reply.stall())
    agent = win_desktop_launch(server=srv)
    tray = Tray(desk, agent)
    assert "running in console mode" not in agent.stdout
    srv.wait_for_frame("auth", conn=1, timeout=30)
    title = tray.hover_title("tray-title-connecting")
    assert has_line(title, "Brindell", "Agent", "Connecting"), title

    # A branch name with "&", which Windows' labels and menus would read as a key mark.
    srv.send(fake_server.device_list_message(DEVICES, branch_name="Main & Co"))
    text, _ = tray.balloon_text("tray-balloon")
    assert re.search(r"Brindell Agent.*Connected . monitoring 2 device", text), text
    # The balloon stands where the hover title would show; Wine shows the title again once
    # the balloon has gone and the icon has had a click (here the menu's).
    tray.balloons_gone()
    lines, _ = tray.open_menu("tray-menu")
    assert len(lines) == 4, lines
    assert has_line(lines[:1], "Brindell", "Agent")
    assert [has_line([ln], w) for ln, w in zip(lines[1:], ["Open dashboard", "About", "Quit"])] == [True] * 3
    tray.close_menu()
    title = tray.hover_title("tray-title-connected")
    assert has_line(title, "Main & Co:", "Connected", "2", "device"), title
    # A plain click is no command: no menu, no window.
    before = {w.wid for w in desk.windows()}
    point(desk.x, tray.centre(), button=1)
    time.sleep(1)
    assert not [w for w in desk.windows() if w.wid not in before and w.cls == "tamvik-agent.exe"]

    srv.send({"type": "update_available", "latestVersion": "1.21.0",
              "installerUrl": "https://127.0.0.1:9/setup.exe", "installerSha256": "AB" * 32})
    text, _ = tray.balloon_text("tray-offer-balloon")
    assert "1.21.0" in text and "tray menu" in text, text
    lines = tray.menu_until("the update item", "tray-menu-offer", lambda ls: len(ls) == 5)
    assert has_line(lines[1:2], "Update", "1.21.0"), lines
    assert [has_line([ln], w) for ln, w in zip(lines[2:], ["Open dashboard", "About", "Quit"])] == [True] * 3
    tray.close_menu()

    tray.open_menu("tray-menu-about")
    tray.choose("^About$")
    about = wait_until("the About window", lambda: desk.named("About Brindell Agent"), timeout=10)[0]
    time.sleep(0.5)
    shot = desk.x.screenshot("tray-about")
    words = desk.x.ocr(shot, (about.x, about.y, about.width, about.height), dark=True)
    lines = lines_of(words)
    assert has_line(lines, "Version", "1.20.0") and has_line(lines, "Branch: Main & Co"), lines
    assert has_line(lines, "newer", "1.21.0", "available"), lines
    # A link opens the mail program through the system's browser hand-off; the window stays.
    support = find_word(words, "support@")
    assert support, lines
    point(desk.x, support.centre, button=1)
    wait_until("the mail link to open", lambda: desk.opened() == ["mailto:support@brindell.example"], timeout=15)
    assert desk.named("About Brindell Agent")

    # A second About beside the first; Return closes only the window it is pressed in.
    tray.open_menu("tray-menu-about-2")
    tray.choose("^About$")
    second = wait_until("a second About window", lambda: [w for w in desk.named("About Brindell Agent")
                                                          if w.wid != about.wid], timeout=10)[0]
    desk.x.focus_and_type(second.wid, "")
    desk.x.key("Return")
    wait_until("the first About window alone", lambda: [w.wid for w in desk.named("About Brindell Agent")]
               == [about.wid], timeout=10)
    assert agent.proc.poll() is None

    tray.open_menu("tray-menu-quit")
    tray.choose("^Quit$")
    assert agent.wait_exit(15) == 0
    # Quit is a clean stop: the server sees a close frame, not a dropped connection.
    closed = srv.wait_for_close(1)
    assert closed.close_code == 1000, closed
    wait_until("the icon to leave the tray", lambda: desk.docked_icon() is None, timeout=5)
    assert not desk.named("About Brindell Agent"), "the About window outlived the agent"


def test_server_texts_in_balloons_are_shown_as_written(make_server, win_desktop_launch, desk):
    srv = make_server(auth_reply=fake_server.Reply.refuse("R&D <b>only</b>"))
    agent = win_desktop_launch(server=srv)
    tray = Tray(desk, agent)
    srv.wait_for_frame("auth", conn=1, timeout=30)
    text, _ = tray.balloon_text("refused-balloon")
    assert re.search(r"R&D\s*<b\s*>\s*only\s*</b\s*>", text), text


@pytest.fixture(scope="module")
def send_message(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """tests/peers/win_send_message.cpp, built for Windows: messages to a window found by class."""
    exe = tmp_path_factory.mktemp("peer") / "win_send_message.exe"
    source = pathlib.Path(__file__).resolve().parents[1] / "peers" / "win_send_message.cpp"
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-O1", "-municode", "-static", "-o", str(exe), str(source),
                    "-luser32"], check=True, timeout=120, capture_output=True)
    return exe


def test_a_running_agent_is_closed_by_its_window_class(make_server, win_desktop_launch, desk, send_message):
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES, branch_name="Main"))
    agent = win_desktop_launch(server=srv)
    Tray(desk, agent)
    srv.wait_for_frame("auth", conn=1, timeout=30)

    def send(what: str) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", str(send_message), "TamvikAgentUiRoot", what], env=desk.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    # Asked whether the session may end, the agent agrees and keeps running.
    asked = send("queryendsession")
    assert (asked.returncode, asked.stdout.strip()) == (0, "1"), asked
    time.sleep(0.5)
    assert agent.proc.poll() is None
    # WM_CLOSE, as an installer sends it, ends it the way Quit does.
    closed_by = send("close")
    assert closed_by.returncode == 0, closed_by
    assert agent.wait_exit(15) == 0
    assert srv.wait_for_close(1).close_code == 1000
    wait_until("the icon to leave the tray", lambda: desk.docked_icon() is None, timeout=5)
    assert send("close").returncode == 2, "the hidden window outlived the agent"


# --- setup window ---------------------------------------------------------------------------

def setup_window(desk: WineDesktop) -> XWindow:
    return wait_until("the setup window", lambda: desk.named(SETUP_TITLE), timeout=30)[0]


def background_run(desk: WineDesktop, shot: pathlib.Path, box: tuple[int, int, int, int]) -> tuple[int, int]:
    """(offset, length) of the longest run of background pixels along a one-pixel-wide box."""
    x, y, w, h = box
    out = desk.x.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "txt:-"]).stdout
    flags = [bool(re.search(r"#0D1214\b", line, re.I)) for line in out.splitlines()[1:]]
    best_length, best_start, start = 0, 0, None
    for i, on in enumerate(flags + [False]):
        if on and start is None:
            start = i
        elif not on and start is not None:
            if i - start > best_length:
                best_length, best_start = i - start, start
            start = None
    return best_start, best_length


def client_area(desk: WineDesktop, shot: pathlib.Path, win: XWindow) -> tuple[int, int, int, int]:
    """The box of the window's background colour: its client area, frame and caption excluded.
    Read along a column and a row that no control crosses (the client's side and bottom margins)."""
    top, height = background_run(desk, shot, (win.x + 8, win.y, 1, win.height))
    left, width = background_run(desk, shot, (win.x, win.y + top + height - 8, win.width, 1))
    return win.x + left, win.y + top, width, height


def test_setup_window_on_first_run_saves_the_token_and_connects(server, win_desktop_launch, desk):
    agent = win_desktop_launch(server=server, token=None)
    win = setup_window(desk)
    # The window's corner where the middle of the 800 x 600 screen puts a 380 x 210 box, and a
    # client area of that size.
    assert (win.x, win.y) == (210, 195), win
    seen: list[tuple[int, int, int, int]] = []

    def drawn() -> Optional[pathlib.Path]:
        shot = desk.x.screenshot("setup-window")
        seen.append(client_area(desk, shot, win))
        return shot if seen[-1][2:] == (380, 210) else None

    try:
        shot = wait_until("the setup window drawn", drawn, timeout=10, interval=0.3)
    except AssertionError:
        raise AssertionError(f"the client area is not 380 x 210: {seen[-1]}") from None
    x, y, w, h = seen[-1]
    lines = lines_of(desk.x.ocr(shot, (x, y, w, h), dark=True))
    assert has_line(lines, "Brindell", "Agent") and has_line(lines, "Paste", "agent", "token"), lines
    assert has_line(lines, "Connect", "monitoring", "agent"), lines
    # The button, the one box of the accent colour below the entry, read on its own.
    out = desk.x.run(["convert", str(shot), "-crop", f"{w}x80+{x}+{y + 130}", "+repage", "-fill", "white",
                      "-opaque", "#2FE6A0", "-fill", "black", "+opaque", "white", "-format", "%@",
                      "info:"]).stdout.strip()
    m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", out)
    assert m, f"no button face below the entry: {out!r}"
    bw, bh, bx, by = (int(g) for g in m.groups())
    button = lines_of(desk.x.ocr(shot, (x + bx, y + 130 + by, bw, bh)))
    assert button == ["Save & Start"], button

    # A blank entry is ignored: the window stays.
    desk.x.focus_and_type(win.wid, "   ")
    desk.x.key("Return")
    time.sleep(0.5)
    assert desk.named(SETUP_TITLE) and agent.proc.poll() is None

    desk.x.focus_and_type(win.wid, " typed-Tok3n ")
    desk.x.key("Return")
    agent.wait_for_stdout("you won't be asked again", timeout=30)
    assert (desk.data_folder() / "config.env").read_bytes() == b"\r\nTAMVIK_AGENT_TOKEN=typed-Tok3n\r\n"
    assert not desk.named(SETUP_TITLE)
    assert server.wait_for_frame("auth", conn=1, timeout=30).obj["token"] == "typed-Tok3n"
    # The same process goes on into tray mode.
    wait_until("the tray icon to dock", desk.docked_icon, timeout=30)


@pytest.mark.parametrize("run", range(2))
def test_setup_window_closed_once_exits_without_a_token(win_desktop_launch, desk, run):
    agent = win_desktop_launch(token=None)
    win = setup_window(desk)
    desk.x.focus_and_type(win.wid, "typed-but-not-submitted")
    # One close request, as from the title bar's close control, and no second one.
    desk.x.close_window(win.wid)
    assert agent.wait_exit(10) == 1, "the first close request was not acted on"
    assert CANCELLED in agent.stdout.splitlines(), agent.stdout
    assert not (desk.data_folder() / "config.env").exists()
