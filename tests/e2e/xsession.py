"""A throw-away X session for desktop tests: Xvfb, optionally an XEmbed tray host (trayer),
and what a test needs to look at it from outside the agent: window geometry from xwininfo,
screenshots from ImageMagick, text from tesseract OCR, input from xdotool."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import time
from typing import Optional

REPO = pathlib.Path(__file__).resolve().parents[2]
ARTIFACTS = pathlib.Path(os.environ.get("TAMVIK_ARTIFACTS", REPO / "build" / "artifacts" / "desktop"))
DISPLAYS = range(71, 80)
SCREEN = (800, 600)
TOOLS = ("Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "tesseract")


def missing_tools() -> list[str]:
    return [t for t in TOOLS if shutil.which(t) is None]


def wait_until(what: str, ready, timeout: float = 10.0, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = ready()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


@dataclasses.dataclass
class Window:
    wid: int
    name: str
    x: int
    y: int
    width: int
    height: int


@dataclasses.dataclass
class Word:
    text: str
    left: int
    top: int
    width: int
    height: int
    line: tuple[int, int, int]

    @property
    def centre(self) -> tuple[int, int]:
        return self.left + self.width // 2, self.top + self.height // 2


class XSession:
    """One Xvfb (and trayer when tray=True) on the first free display of :71 to :79."""

    def __init__(self, tray: bool, label: str) -> None:
        self.label = label
        self.procs: list[subprocess.Popen] = []
        self.display = ""
        try:
            self._start(tray)
        except BaseException:
            self.close()
            raise

    def _start(self, tray: bool) -> None:
        for n in DISPLAYS:
            if pathlib.Path(f"/tmp/.X{n}-lock").exists():
                continue
            # -noreset: a desktop always has some client; without one Xvfb would reset each
            # time the last test client leaves, under the feet of the next.
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                     "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            sock = pathlib.Path(f"/tmp/.X11-unix/X{n}")
            deadline = time.monotonic() + 5
            while proc.poll() is None and not sock.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            if proc.poll() is None and sock.exists():
                self.procs.append(proc)
                self.display = f":{n}"
                break
            self._end(proc)
        if not self.display:
            raise RuntimeError("no free X display among :71 to :79")
        wait_until("Xvfb to answer", lambda: self.run(["xwininfo", "-root"], check=False).returncode == 0)
        if tray:
            self.procs.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--height", "28", "--SetDockType", "true"], env=self.env(),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_until("the tray host's panel", lambda: self.find_windows("^panel$"))

    def env(self) -> dict[str, str]:
        e = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        e["DISPLAY"] = self.display
        return e

    def run(self, argv: list[str], check: bool = True, timeout: float = 20) -> subprocess.CompletedProcess:
        return subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=timeout,
                              check=check)

    @staticmethod
    def _end(proc: subprocess.Popen) -> None:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)

    def close(self) -> None:
        for proc in reversed(self.procs):
            self._end(proc)

    # windows

    def tree(self) -> list[Window]:
        # A window that goes away while xwininfo walks the tree makes it fail: ask again.
        for _ in range(5):
            r = self.run(["xwininfo", "-root", "-tree"], check=False)
            if r.returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise AssertionError(f"xwininfo -root -tree keeps failing: {r.stderr}")
        out = r.stdout
        windows = []
        pattern = re.compile(r'^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):.*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+'
                             r'\s+\+(-?\d+)\+(-?\d+)\s*$')
        for line in out.splitlines():
            m = pattern.match(line)
            if m:
                windows.append(Window(int(m.group(1), 16), m.group(2) or "", int(m.group(5)),
                                      int(m.group(6)), int(m.group(3)), int(m.group(4))))
        return windows

    def find_windows(self, name_regex: str) -> list[Window]:
        """Mapped windows whose name matches, as xwininfo reports them."""
        found = []
        for w in self.tree():
            if re.search(name_regex, w.name) and self.is_viewable(w.wid):
                found.append(w)
        return found

    def is_viewable(self, wid: int) -> bool:
        r = self.run(["xwininfo", "-id", str(wid)], check=False)
        return r.returncode == 0 and "Map State: IsViewable" in r.stdout

    def geometry(self, wid: int) -> tuple[int, int, int, int]:
        out = self.run(["xwininfo", "-id", str(wid)]).stdout

        def field(name: str) -> int:
            return int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))

        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height"))

    def docked_icon(self, name: str) -> Optional[Window]:
        """The icon window the tray host holds (a window inside trayer's panel)."""
        panel = self.find_windows("^panel$")
        if not panel:
            return None
        p = panel[0]
        for w in self.find_windows(f"^{re.escape(name)}$"):
            if p.x <= w.x < p.x + p.width and p.y <= w.y < p.y + p.height and w.width < 64:
                return w
        return None

    # input

    def mouse(self, x: int, y: int, button: Optional[int] = None) -> None:
        argv = ["xdotool", "mousemove", "--sync", str(x), str(y)]
        if button:
            argv += ["click", str(button)]
        self.run(argv)

    def focus_and_type(self, wid: int, text: str) -> None:
        self.run(["xdotool", "windowfocus", "--sync", str(wid)])
        if text:
            self.run(["xdotool", "type", "--delay", "15", text])

    def key(self, name: str) -> None:
        self.run(["xdotool", "key", name])

    def close_window(self, wid: int) -> None:
        """What a window manager's close control does: WM_DELETE_WINDOW to the client."""
        from Xlib import X, display, protocol  # Debian's python3-xlib

        d = display.Display(self.display)
        try:
            w = d.create_resource_object("window", wid)
            ev = protocol.event.ClientMessage(
                window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            w.send_event(ev, event_mask=0)
            # A round trip, not a flush: the X server can drop the last request of a client
            # that has already hung up, and the close request was then never sent at all.
            d.sync()
        finally:
            d.close()

    # pixels and text

    def screenshot(self, name: str) -> pathlib.Path:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{self.label}-{name}.png"
        self.run(["import", "-window", "root", str(path)])
        return path

    def pixel(self, shot: pathlib.Path, x: int, y: int) -> tuple[int, int, int]:
        out = self.run(["convert", str(shot), "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                        f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"]).stdout
        r, g, b = (int(v) for v in out.strip().split(","))
        return r, g, b

    def ocr(self, shot: pathlib.Path, box: tuple[int, int, int, int], scale: int = 3,
            dark: bool = False, threshold: Optional[int] = None) -> list[Word]:
        """Words inside box (x, y, width, height) of a screenshot, in screen coordinates."""
        x, y, w, h = box
        work = shot.with_name(f"{shot.stem}-ocr-{x}-{y}.png")
        argv = ["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray"]
        if dark:
            argv += ["-negate"]
        argv += ["-resize", f"{scale * 100}%"]
        if threshold is not None:
            # Greyed-out text is too faint for OCR; this turns everything darker than white to black.
            argv += ["-threshold", f"{threshold}%"]
        argv += [str(work)]
        self.run(argv)
        out = self.run(["tesseract", str(work), "-", "--psm", "6", "tsv"], timeout=60).stdout
        words = []
        for row in out.splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) < 12 or not cols[11].strip():
                continue
            left, top, width, height = (int(c) for c in cols[6:10])
            words.append(Word(cols[11].strip(), x + left // scale, y + top // scale, width // scale,
                              height // scale, (int(cols[2]), int(cols[3]), int(cols[4]))))
        return words


def lines_of(words: list[Word]) -> list[str]:
    """OCR words joined into lines, top to bottom."""
    lines: dict[tuple[int, int, int], list[Word]] = {}
    for w in words:
        lines.setdefault(w.line, []).append(w)
    ordered = sorted(lines.values(), key=lambda ws: min(w.top for w in ws))
    return [" ".join(w.text for w in sorted(ws, key=lambda w: w.left)) for ws in ordered]


def find_word(words: list[Word], pattern: str) -> Optional[Word]:
    for w in words:
        if re.search(pattern, w.text, re.IGNORECASE):
            return w
    return None
