"""The desktop shell of the real executable in a real X session (Xvfb + trayer): console-mode
fallbacks, the tray icon with its title, balloons and menu, the setup window, the About
window, and the update item. Everything is checked from outside the agent: window geometry
through xwininfo, drawn texts through OCR of screenshots (kept in build/artifacts/desktop)."""

from __future__ import annotations

import pathlib
import re
import time

import pytest

import fake_server
import xsession
from xsession import XSession, find_word, lines_of, wait_until

pytestmark = pytest.mark.skipif(bool(xsession.missing_tools()),
                                reason=f"needs {', '.join(xsession.missing_tools())}")

TRAY_ID = "tamvik-net-agent"
DASHBOARD_URL = "https://app.brindell.example/app/devices"
DOWNLOAD_PAGE_URL = "https://app.brindell.example/#download"
CONTACT_EMAIL = "support@brindell.example"
DEVICES = [{"id": 1, "name": "loopback", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9},
           {"id": 2, "name": "loopback 2", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 9}]
BACKGROUND = (0x0D, 0x12, 0x14)


@pytest.fixture(scope="module")
def tray_x():
    session = XSession(tray=True, label="tray")
    yield session
    session.close()


@pytest.fixture(scope="module")
def bare_x():
    session = XSession(tray=False, label="bare")
    yield session
    session.close()


@pytest.fixture
def browser(tmp_path: pathlib.Path):
    """A stand-in for the web browser that only records the address it was given."""
    log = tmp_path / "browser.log"
    script = tmp_path / "record-browser"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
    script.chmod(0o755)

    def opened() -> list[str]:
        return log.read_text().splitlines() if log.exists() else []

    return str(script), opened


def banner_reason(agent) -> str:
    line = agent.wait_for_stdout("running in console mode").splitlines()[3]
    m = re.fullmatch(r" \(No tray icon available here — running in console mode: (.*) \)", line)
    assert m, line
    return m.group(1)


def free_display() -> str:
    for n in xsession.DISPLAYS:
        if not pathlib.Path(f"/tmp/.X{n}-lock").exists() and not pathlib.Path(f"/tmp/.X11-unix/X{n}").exists():
            return f":{n}"
    pytest.skip("no unused display number left to point at")


# --- console mode -------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["no-display", "unreachable-display", "no-tray-host", "module-deleted"])
def test_console_mode_names_why(case, server, launch, bare_x, tray_x):
    env, module, expected = {}, True, None
    if case == "no-display":
        expected = "no display (DISPLAY and WAYLAND_DISPLAY are not set)"
    elif case == "unreachable-display":
        env["DISPLAY"] = free_display()
        expected = f"cannot open display {env['DISPLAY']}"
    elif case == "no-tray-host":
        env["DISPLAY"] = bare_x.display
        expected = "no system tray is available on this desktop"
    else:
        env["DISPLAY"] = tray_x.display
        module = False
    agent = launch(server=server, env=env, desktop_module=module)
    reason = banner_reason(agent)
    if expected:
        assert reason == expected
    else:
        assert reason.startswith("desktop module not loaded: ") and "tamvik-desktop.so" in reason, reason
    # Console mode monitors all the same.
    server.wait_for_frame("heartbeat", conn=1)
    if case == "module-deleted":
        assert tray_x.docked_icon(TRAY_ID) is None


# --- tray mode ----------------------------------------------------------------------------

class Tray:
    def __init__(self, x: XSession, agent) -> None:
        self.x = x
        self.agent = agent
        self.icon = wait_until("the tray icon to dock", lambda: x.docked_icon(TRAY_ID))

    def hover_title(self, name: str) -> list[str]:
        """Lines of text near the icon while the pointer rests on it (the hover title)."""
        self.x.mouse(20, 580)
        time.sleep(0.3)
        cx, cy = self.icon.x + self.icon.width // 2, self.icon.y + self.icon.height // 2
        self.x.mouse(cx, cy)
        time.sleep(1.5)
        shot = self.x.screenshot(name)
        return lines_of(self.x.ocr(shot, (300, 0, 500, 90)))

    def open_menu(self, name: str) -> tuple[list[str], list[xsession.Word], xsession.Window]:
        before = {w.wid for w in self.x.tree()}
        self.x.mouse(self.icon.x + self.icon.width // 2, self.icon.y + self.icon.height // 2, button=3)
        menu = wait_until("the tray menu", lambda: [w for w in self.x.find_windows(".*")
                                                    if w.wid not in before and w.height > 40])[0]
        time.sleep(0.3)
        shot = self.x.screenshot(name)
        words = self.x.ocr(shot, (menu.x + 2, menu.y + 2, menu.width - 4, menu.height - 4), threshold=90)
        return lines_of(words), words, menu

    def menu_until(self, what: str, name: str, ready, tries: int = 6) -> list[str]:
        """Opens the menu until its lines satisfy ready; the menu is left open."""
        for _ in range(tries):
            lines, self.last_words, _ = self.open_menu(name)
            if ready(lines):
                return lines
            self.x.key("Escape")
            time.sleep(0.5)
        raise AssertionError(f"gave up waiting for {what}; the menu read {lines}")

    def choose(self, words: list[xsession.Word], pattern: str) -> None:
        word = find_word(words, pattern)
        assert word, f"no menu word matching {pattern!r} in {[w.text for w in words]}"
        self.x.mouse(*word.centre, button=1)

    def balloons(self) -> list[xsession.Window]:
        return [w for w in self.x.find_windows(f"^{TRAY_ID}$") if w.width > 100 and w.height < 200]

    def dismiss_balloons(self) -> None:
        """A click on a balloon closes it (it would hide the hover title)."""
        for b in self.balloons():
            self.x.mouse(b.x + b.width // 2, b.y + b.height - 8, button=1)
        wait_until("the balloons to close", lambda: not self.balloons(), timeout=12)

    def balloon_text(self, name: str) -> str:
        wait_until(f"a balloon ({name})", self.balloons)
        time.sleep(0.5)  # it is laid out and moved into place after it maps
        b = self.balloons()[0]
        shot = self.x.screenshot(name)
        return " ".join(lines_of(self.x.ocr(shot, (b.x, b.y, b.width, b.height))))


def has_line(lines: list[str], *words: str) -> bool:
    return any(all(w.lower() in line.lower() for w in words) for line in lines)


def test_tray_title_balloon_menu_and_quit(make_server, launch, tray_x, browser):
    srv = make_server(auth_reply=fake_server.Reply.stall())
    command, opened = browser
    agent = launch(server=srv, env={"DISPLAY": tray_x.display, "BROWSER": command})
    tray = Tray(tray_x, agent)
    assert "running in console mode" not in agent.stdout

    srv.wait_for_frame("auth", conn=1)
    title = tray.hover_title("title-connecting")
    assert has_line(title, "Brindell", "Agent", "Connecting"), title

    srv.send(fake_server.device_list_message(DEVICES, branch_name="Main"))
    text = tray.balloon_text("balloon")
    assert re.search(r"Brindell Agent.*Connected . monitoring 2 device\(s\)", text), text

    tray.dismiss_balloons()
    title = tray.hover_title("title-connected")
    assert has_line(title, "Main:", "Connected", "2", "device"), title

    lines, words, menu = tray.open_menu("menu")
    assert len(lines) == 4, lines
    assert has_line(lines[:1], "Brindell", "Agent")
    assert [has_line([ln], w) for ln, w in zip(lines[1:], ["Open dashboard", "About", "Quit"])] == [True] * 3
    tray.choose(words, "dashboard")
    wait_until("the browser stand-in to get the dashboard", lambda: opened() == [DASHBOARD_URL])
    assert agent.proc.poll() is None

    lines, words, menu = tray.open_menu("menu-again")
    tray.choose(words, "^Quit$")
    assert agent.wait_exit(5) == 0
    # Quit is a clean stop: the server sees a close frame and close_notify, not a crash.
    closed = srv.wait_for_close(1)
    assert (closed.close_code, closed.tls_close_notify) == (1000, True), closed
    assert tray_x.docked_icon(TRAY_ID) is None


def test_server_texts_that_look_like_markup_are_shown_as_written(make_server, launch, tray_x):
    srv = make_server(auth_reply=fake_server.Reply.refuse("<b>Bad</b> token"))
    agent = launch(server=srv, env={"DISPLAY": tray_x.display})
    tray = Tray(tray_x, agent)
    srv.wait_for_frame("auth", conn=1)
    # The balloon draws its message as plain text: markup escapes would show as such.
    text = tray.balloon_text("markup-balloon")
    assert re.search(r"<b>\s*Bad\s*</b>\s*token", text), text
    assert not re.search(r"qt>|lt;|gt;", text), text
    tray.dismiss_balloons()
    # The toolkit's own hover title would read markup: there the tags stay visible.
    title = " ".join(tray.hover_title("markup-title"))
    assert "Bad" in title and "token" in title, title
    assert re.search(r"<b>\s*Bad", title), title
    assert not re.search(r"qt>|lt;|gt;", title), title


def test_update_offer_in_menu(make_server, launch, tray_x, browser):
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES))
    command, opened = browser
    agent = launch(server=srv, env={"DISPLAY": tray_x.display, "BROWSER": command})
    tray = Tray(tray_x, agent)
    srv.wait_for_frame("auth", conn=1)
    # The connected balloon goes first, so the next one can only be the offer's.
    wait_until("the connected balloon", tray.balloons)
    tray.dismiss_balloons()

    srv.send({"type": "update_available", "latestVersion": "1.21.0",
              "installerUrl": "https://127.0.0.1:9/setup.exe", "installerSha256": "AB" * 32})
    text = tray.balloon_text("offer-balloon")
    assert "1.21.0" in text and "available" in text and "tray menu" in text, text

    lines, words, _ = tray.open_menu("menu-with-offer")
    assert len(lines) == 5, lines
    # Never a self-update on this system: the item offers the download page.
    assert has_line(lines[1:2], "Update", "available", "1.21.0"), lines
    tray.choose(words, "^available$")
    wait_until("the browser stand-in to get the download page", lambda: opened() == [DOWNLOAD_PAGE_URL])

    tray.dismiss_balloons()
    srv.send({"type": "update_available", "latestVersion": "1.22.0"})
    lines = tray.menu_until("the update item to show the second offer", "menu-second-offer",
                            lambda ls: has_line(ls[1:2], "Update", "1.22.0"))
    tray_x.key("Escape")
    assert not tray.balloons(), "a second offer must not be announced again"
    assert agent.proc.poll() is None


# --- setup window -------------------------------------------------------------------------

def setup_window(x: XSession) -> xsession.Window:
    return wait_until("the setup window", lambda: x.find_windows("^Brindell Agent — Setup$"))[0]


def test_setup_window_token_saved(server, launch, tray_x):
    agent = launch(server=server, token=None, env={"DISPLAY": tray_x.display})
    win = setup_window(tray_x)
    assert tray_x.geometry(win.wid) == (210, 195, 380, 210)
    shot = tray_x.screenshot("setup-window")
    assert tray_x.pixel(shot, 215, 200) == BACKGROUND
    lines = lines_of(tray_x.ocr(shot, (210, 195, 380, 210), dark=True))
    assert has_line(lines, "Brindell", "Agent") and has_line(lines, "Paste", "agent", "token"), lines
    assert has_line(lines, "Save", "Start"), lines

    # A blank entry is ignored: the window stays.
    tray_x.focus_and_type(win.wid, "   ")
    tray_x.key("Return")
    time.sleep(0.5)
    assert tray_x.is_viewable(win.wid) and agent.proc.poll() is None

    tray_x.focus_and_type(win.wid, " typed-Tok3n ")
    tray_x.key("Return")
    agent.wait_for_stdout("you won't be asked again")
    assert agent.config_path.read_bytes() == b"\nTAMVIK_AGENT_TOKEN=typed-Tok3n\n"
    assert not tray_x.find_windows("^Brindell Agent — Setup$")
    # The same application goes on into tray mode.
    wait_until("the tray icon to dock", lambda: tray_x.docked_icon(TRAY_ID))
    assert server.wait_for_frame("auth", conn=1).obj["token"] == "typed-Tok3n"


def test_setup_window_button_like_return(server, launch, tray_x):
    agent = launch(server=server, token=None, env={"DISPLAY": tray_x.display})
    win = setup_window(tray_x)
    shot = tray_x.screenshot("setup-button")
    button = find_word(tray_x.ocr(shot, (210, 195, 380, 210), dark=True), "^Save$")
    assert button
    tray_x.mouse(*button.centre, button=1)  # blank entry: nothing happens
    time.sleep(0.5)
    assert tray_x.is_viewable(win.wid)
    # The click gave the button the keyboard focus; the entry is the one before it.
    tray_x.focus_and_type(win.wid, "")
    tray_x.key("shift+Tab")
    tray_x.focus_and_type(win.wid, "btn-token")
    tray_x.mouse(*button.centre, button=1)
    agent.wait_for_stdout("you won't be asked again")
    assert agent.config_path.read_bytes() == b"\nTAMVIK_AGENT_TOKEN=btn-token\n"


@pytest.mark.parametrize("run", range(3))
def test_setup_window_closed_exits(launch, bare_x, run):
    agent = launch(url="wss://127.0.0.1:9/api/agent/ws", token=None, env={"DISPLAY": bare_x.display})
    win = setup_window(bare_x)
    bare_x.focus_and_type(win.wid, "typed-but-not-submitted")
    # One close request, as from the title bar's close control, and no second one.
    bare_x.close_window(win.wid)
    assert agent.wait_exit(10) == 1, "the first close request was not acted on"
    assert agent.stdout.splitlines() == ["Setup cancelled — no token entered. Exiting."]
    assert not agent.config_path.exists()


def test_setup_window_that_cannot_save_says_so(launch, bare_x):
    agent = launch(url="wss://127.0.0.1:9/api/agent/ws", token=None, env={"DISPLAY": bare_x.display})
    win = setup_window(bare_x)
    # Now that the configuration has been read: a config.env that cannot be written, even by
    # root (a link into a folder that does not exist).
    agent.config_path.symlink_to(agent.folder / "no-such-folder" / "config.env")
    bare_x.focus_and_type(win.wid, "typed-Tok3n")
    bare_x.key("Return")
    notice = wait_until("the message that the token cannot be saved",
                        lambda: [w for w in bare_x.find_windows("^Brindell Agent — Setup$") if w.wid != win.wid])
    time.sleep(0.5)
    shot = bare_x.screenshot("setup-cannot-save")
    box = notice[0]
    text = " ".join(lines_of(bare_x.ocr(shot, (box.x, box.y, box.width, box.height))))
    assert "not saved" in text, text
    assert agent.proc.poll() is None, "the agent ended before the message was read"
    bare_x.focus_and_type(box.wid, "")
    bare_x.key("Return")
    assert agent.wait_exit(10) == 1
    out = agent.stdout
    assert "config.env" in out and "The token was not saved." in out, out
    assert "typed-Tok3n" not in out
    assert not agent.error_log_path.exists(), "a folder that cannot be written to is no crash"


# --- About window -------------------------------------------------------------------------

def about_windows(x: XSession) -> list[xsession.Window]:
    return x.find_windows("^About Brindell Agent$")


def test_about_window(make_server, launch, tray_x, browser):
    srv = make_server(auth_reply=fake_server.Reply.device_list(DEVICES, branch_name="Main"))
    command, opened = browser
    agent = launch(server=srv, env={"DISPLAY": tray_x.display, "BROWSER": command})
    tray = Tray(tray_x, agent)
    srv.wait_for_frame("auth", conn=1)
    srv.send({"type": "update_available", "latestVersion": "1.21.0"})
    tray.menu_until("the offer in the menu", "about-menu", lambda ls: len(ls) == 5)
    tray.choose(tray.last_words, "^About$")
    win = wait_until("the About window", lambda: about_windows(tray_x))[0]
    assert tray_x.geometry(win.wid) == (190, 160, 420, 280)
    time.sleep(0.5)
    shot = tray_x.screenshot("about-window")
    assert tray_x.pixel(shot, 195, 165) == BACKGROUND
    words = tray_x.ocr(shot, (190, 160, 420, 280), dark=True)
    lines = lines_of(words)
    assert has_line(lines, "Version", "1.20.0") and has_line(lines, "Built", "2026-10-14"), lines
    assert has_line(lines, "Branch:", "Main") and has_line(lines, "newer", "1.21.0", "available"), lines

    support = find_word(words, "support@")
    assert support, lines
    tray_x.mouse(*support.centre, button=1)
    wait_until("the mail link to open", lambda: opened() == [f"mailto:{CONTACT_EMAIL}"])
    assert tray_x.is_viewable(win.wid)

    # A second About window beside the first; Return closes only the focused one.
    lines, words, _ = tray.open_menu("about-menu-2")
    tray.choose(words, "^About$")
    wait_until("two About windows", lambda: len(about_windows(tray_x)) == 2)
    tray_x.key("Return")
    wait_until("one About window left", lambda: len(about_windows(tray_x)) == 1)
    remaining = about_windows(tray_x)[0]
    tray_x.focus_and_type(remaining.wid, "")
    tray_x.key("Return")
    wait_until("no About window left", lambda: not about_windows(tray_x))
    assert agent.proc.poll() is None and tray_x.docked_icon(TRAY_ID) is not None
