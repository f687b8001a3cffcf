#!/usr/bin/env python3
"""The Windows program's window under Wine on a private X display.

usage: scripts/with-xvfb [tests/gui/in-netns] python3 tests/gui/app_window_windows.py
           --exe veyra-connect.exe --tool wine_window_tool.exe --shots DIR
           [--server LINUX_VEYRA_SERVER] [--linux-exe LINUX_VEYRA_CONNECT] CASE...

Drives the real veyra-connect.exe as a user would: pointer moves and clicks through
xdotool, the screen captured with ImageMagick and checked pixel by pixel (screenshots stay
in DIR). What the shell does from outside the program (a click on the tray icon, OK in a
message box) goes through wine_window_tool.exe in the same Wine session.

Cases: window, drag, tray, second, update, nogl, connect (needs --server and the
namespace wrapper), compare (needs --linux-exe). A case whose peer is missing ends the
run with exit code 77 (skipped); any failed check ends it with 1.
"""
import argparse
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 60.0  # a loaded 2-core machine, Wine and a software renderer
TITLE = "Veyra Connect - Client"
SCREEN_W, SCREEN_H = 1280, 800  # scripts/with-xvfb's screen

BACKGROUND = (0x1D, 0x1E, 0x20)
PANEL = (0x2C, 0x2E, 0x33)
DIVIDER = (0x3C, 0x3F, 0x44)
MUTED = (0x94, 0x9C, 0xA5)
CONNECTED = (0x55, 0xBC, 0x59)

# Window coordinates at 100 % (see tests/gui/app_window_test.cpp): the connect button, the
# status row, the card's rows, the header's buttons.
BUTTON = (113, 73, 223, 183)
STATUS = (60, 195, 280, 215)
CLOSE_AT = (994, 26)
MINIMIZE_AT = (966, 26)
CONNECT_AT = (168, 128)
FREE_AT = (600, 150)


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def near(c, o, tol=3):
    return all(abs(a - b) <= tol for a, b in zip(c, o))


def greenish(c):
    return c[1] > c[0] + 40 and c[1] > c[2] + 40


def reddish(c):
    return c[0] > c[1] + 60 and c[0] > c[2] + 60


def sh(*args, timeout=30):
    try:
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def wait_for(pred, within=PATIENCE, step=0.2):
    until = time.monotonic() + within
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= until:
            return v
        time.sleep(step)


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


class Shot:
    """A capture of the whole screen, addressed in a window's coordinates."""

    def __init__(self, png, origin):
        raw = png + ".rgb"
        if sh("import", "-window", "root", png) is None:
            raise Failure("screenshot failed")
        if sh("convert", png, "-depth", "8", "rgb:" + raw) is None:
            raise Failure("screenshot conversion failed")
        with open(raw, "rb") as f:
            self.px = f.read()
        os.remove(raw)
        if len(self.px) != SCREEN_W * SCREEN_H * 3:
            raise Failure("screenshot of unexpected size")
        self.ox, self.oy = origin

    def at(self, x, y):
        i = ((y + self.oy) * SCREEN_W + (x + self.ox)) * 3
        return tuple(self.px[i:i + 3])

    def count(self, box, pred):
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if pred(self.at(x, y)))


class Wine:
    """The Wine session of this run: the gui prefix, its server started on this display."""

    def __init__(self, root, tool):
        self.env = dict(os.environ)
        self.env["WINEPREFIX"] = os.environ.get("VEYRA_WINEPREFIX",
                                                os.path.join(root, "build", "wineprefix-gui"))
        self.env["WINEDEBUG"] = "-all"
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        self.tool = tool
        self.root = root
        # scripts/wine-run makes the prefix once (under a lock), then the server is started
        # again so that it serves this display.
        subprocess.run([os.path.join(root, "scripts", "wine-run"), tool, "ready"],
                       env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        self.stop()

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=60)

    def run_tool(self, *args, timeout=90):
        """Runs the helper; its exit code and output (through a file, see wine-run)."""
        with tempfile.TemporaryFile() as out:
            r = subprocess.run(["wine", self.tool, *args], env=self.env, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.DEVNULL, timeout=timeout, check=False)
            out.seek(0)
            return r.returncode, out.read().decode(errors="replace").replace("\r", "")


class Program:
    """A program under test with its standard output in a file."""

    def __init__(self, argv, log, env=None):
        self.log_path = log
        self.out = open(log, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        self.started = time.monotonic()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace").replace("\r", "")

    def has(self, text):
        return text in self.log()

    def wait_log(self, text, within=PATIENCE):
        return wait_for(lambda: self.has(text), within)

    def wait_exit(self, within):
        try:
            return self.proc.wait(timeout=within)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class Session:
    def __init__(self, opts):
        self.opts = opts
        self.wine = Wine(opts.root, opts.tool)
        self.programs = []
        self.checks = 0
        self.failures = []
        self.case = ""
        self.appdata = tempfile.mkdtemp(prefix="veyra-gui-")

    def close(self):
        for p in self.programs:
            p.kill()
        self.wine.stop()
        shutil.rmtree(self.appdata, ignore_errors=True)

    def check(self, ok, what):
        self.checks += 1
        if not ok:
            self.failures.append(f"{self.case}: {what}")
            print(f"FAIL {self.case}: {what}", flush=True)
        return ok

    def require(self, ok, what):
        if not self.check(ok, what):
            raise Failure(what)

    def shot_path(self, step):
        os.makedirs(self.opts.shots, exist_ok=True)
        return os.path.join(self.opts.shots, f"windows-{self.case}-{step}.png")

    # --- the client ---

    def start(self, *args, env_extra=None, name=None, version_url="http://127.0.0.1:1/version",
              singleton_port=0):
        env = dict(self.wine.env)
        env["LOCALAPPDATA"] = winpath(self.appdata)
        if env_extra:
            env.update(env_extra)
        argv = ["wine", self.opts.exe, "--voice-server", "198.51.100.7", "--host-credit",
                "host.example", "--version-url", version_url, "--singleton-port",
                str(singleton_port), *args]
        log = os.path.join(self.opts.shots, f"windows-{name or self.case}.log")
        os.makedirs(self.opts.shots, exist_ok=True)
        p = Program(argv, log, env)
        self.programs.append(p)
        return p

    def find_window(self, within=PATIENCE):
        def find():
            out = sh("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$")
            ids = out.split() if out else []
            return ids[0] if ids else None
        return wait_for(find, within)

    def window_gone(self, within=PATIENCE):
        return wait_for(lambda: not sh("xdotool", "search", "--onlyvisible", "--name",
                                       f"^{TITLE}$"), within)

    def open_window(self, *args, **kw):
        p = self.start(*args, **kw)
        win = self.find_window()
        self.require(win is not None, "no window; log:\n" + p.log())
        self.require(p.wait_log("[APP] Starting event loop."), "no event loop; log:\n" + p.log())
        return p, win

    def window_state(self):
        """The client window's state as Windows sees it: none, hidden, minimized, shown."""
        rc, out = self.wine.run_tool("window-state", TITLE)
        return out.strip() if rc == 0 else "unknown"

    def geo(self, win):
        out = sh("xdotool", "getwindowgeometry", "--shell", win) or ""
        vals = dict(re.findall(r"^(\w+)=(-?\d+)$", out, re.M))
        return tuple(int(vals.get(k, -1)) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def capture(self, win, step):
        x, y, _, _ = self.geo(win)
        return Shot(self.shot_path(step), (x, y))

    def capture_until(self, win, step, pred):
        last = [None]

        def attempt():
            last[0] = self.capture(win, step)
            return pred(last[0])
        wait_for(attempt, step=0.5)
        return last[0]

    def pointer(self, win, x, y):
        gx, gy, _, _ = self.geo(win)
        sh("xdotool", "mousemove", str(gx + x), str(gy + y))

    def click(self, win, x, y):
        self.pointer(win, x, y)
        time.sleep(0.3)
        sh("xdotool", "click", "1")

    def drag(self, win, start, by):
        self.pointer(win, *start)
        time.sleep(0.3)
        sh("xdotool", "mousedown", "1")
        time.sleep(0.3)
        sh("xdotool", "mousemove_relative", "--", str(by[0]), str(by[1]))

    def release(self):
        sh("xdotool", "mouseup", "1")

    def centred(self, win):
        x, y, w, h = self.geo(win)
        return (x, y) == ((SCREEN_W - w) // 2, (SCREEN_H - h) // 2)


def idle_panel(s):
    return s.at(5, 300) == BACKGROUND and near(s.at(45, 300), PANEL)


def shows_disconnected(s):
    side = (BUTTON[2] - BUTTON[0]) * (BUTTON[3] - BUTTON[1])
    return (s.count(BUTTON, greenish) > side // 5 and
            s.count(STATUS, lambda c: near(c, MUTED, 6)) > 10 and
            s.count(STATUS, lambda c: near(c, CONNECTED, 20)) == 0)


def shows_connected(s):
    side = (BUTTON[2] - BUTTON[0]) * (BUTTON[3] - BUTTON[1])
    return (s.count(BUTTON, reddish) > side // 5 and
            s.count(STATUS, lambda c: near(c, CONNECTED, 20)) > 10)


# --- cases ---

def case_window(t):
    """The window opens centred, 1024 x 650 and frameless, in the window's palette."""
    p, win = t.open_window()
    x, y, w, h = t.geo(win)
    t.check((w, h) == (1024, 650), f"window is {w} x {h}, not 1024 x 650")
    t.check(t.centred(win), f"window at {x},{y}, not centred")
    s = t.capture_until(win, "start", idle_panel)
    for at, colour, name in [((5, 300), BACKGROUND, "background"),
                             ((600, 100), BACKGROUND, "background"),
                             ((1019, 645), BACKGROUND, "background"),
                             ((45, 300), PANEL, "card"), ((290, 360), PANEL, "card"),
                             ((315, 300), DIVIDER, "divider"), ((315, 600), DIVIDER, "divider"),
                             ((40, 252), BACKGROUND, "card corner")]:
        t.check(near(s.at(*at), colour), f"{name} at {at} is {s.at(*at)}, not {colour}")
    # No system frame: the window's own top-left pixel is the background, not a border.
    t.check(s.at(0, 0) == BACKGROUND, f"top-left pixel {s.at(0, 0)}: a frame?")
    t.check(shows_disconnected(s), "the panel does not show DISCONNECTED with the connect picture")
    # Title text in the header: bright pixels right of the logo.
    t.check(s.count((60, 12, 200, 40), lambda c: c[0] > 150 and c[1] > 150) > 30, "no title text")
    # The application icon on the window: Wine hands the window's icon to X as
    # _NET_WM_ICON (width, height, ARGB pixels); ours is the 256 x 256 picture, where
    # Windows' default application icon would be 32 x 32.
    icon = sh("xprop", "-id", win, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON") or ""
    nums = [int(n) for n in re.findall(r"\d+", icon.split("=", 1)[-1])] if "=" in icon else []
    t.check(nums[:2] == [256, 256], f"window icon is {nums[:2]}, not the 256 x 256 picture")
    opaque = sum(1 for v in nums[2:2 + 256 * 256] if v >> 24 > 128)
    t.check(opaque > 256 * 256 // 2, f"window icon has {opaque} opaque pixels")
    t.check(p.proc.poll() is None, "the program ended")


def case_drag(t):
    """A drag on a free area moves the window; a press on the button does not."""
    p, win = t.open_window()
    x0, y0, _, _ = t.geo(win)
    t.drag(win, CONNECT_AT, (60, 40))
    time.sleep(0.5)
    t.release()
    time.sleep(1.0)
    x1, y1, _, _ = t.geo(win)
    t.check((x1, y1) == (x0, y0), f"a press on the button moved the window to {x1},{y1}")
    t.check(not p.has("button clicked"), "the press-and-move clicked the button")
    t.drag(win, FREE_AT, (40, 30))
    moved = wait_for(lambda: t.geo(win)[:2] == (x0 + 40, y0 + 30))
    t.release()
    t.check(moved, f"window at {t.geo(win)[:2]} after a drag by 40,30 from {x0},{y0}")
    time.sleep(0.3)
    sh("xdotool", "mousemove_relative", "--", "25", "25")
    time.sleep(1.0)
    t.check(t.geo(win)[:2] == (x0 + 40, y0 + 30), "the window moved after the release")


def case_tray(t):
    """Close hides the window to the tray; the tray's click brings it back, centred."""
    p, win = t.open_window()
    t.require(p.wait_log("[SYSTRAY]"), "no tray; log:\n" + p.log())
    t.click(win, *CLOSE_AT)
    t.require(p.wait_log("[APP] Window destroy event received."), "close did nothing:\n" + p.log())
    t.check(t.window_gone(), "the window is still shown after close")
    t.check(t.window_state() == "none", f"after close the window is {t.window_state()}")
    time.sleep(1.0)
    t.check(p.proc.poll() is None, f"the program ended ({p.proc.poll()}) instead of staying in "
                                   "the tray:\n" + p.log())
    t.check(not p.has("[APP] No systray open"), "closing went on to end the program")
    rc, _ = t.wine.run_tool("tray-click")
    t.require(rc == 0, "the tray's window was not found")
    again = t.find_window()
    t.require(again is not None, "the tray's click did not bring the window back:\n" + p.log())
    t.check(p.log().count("[APP] Opening main window.") == 2, "no second window opened")
    t.check(t.centred(again), "the reopened window is not centred")
    t.check(idle_panel(t.capture_until(again, "reopened", idle_panel)), "reopened window blank")


def case_second(t):
    """A second start makes the first raise its window and ends with 0."""
    port = free_port()
    p, win = t.open_window(singleton_port=port)
    # Moved away and minimised: the raise must undo both.
    t.drag(win, FREE_AT, (50, 40))
    wait_for(lambda: not t.centred(win))
    t.release()
    t.check(not t.centred(win), "the drag did not move the window")
    t.click(win, *MINIMIZE_AT)
    t.check(p.wait_log("[APP-UI] Minimize button clicked."), "minimise did nothing")
    t.check(wait_for(lambda: t.window_state() == "minimized"),
            f"after minimise the window is {t.window_state()}")
    second = t.start(singleton_port=port, name="second-instance")
    rc = second.wait_exit(PATIENCE)
    t.check(rc == 0, f"the second instance ended with {rc}, not 0:\n" + second.log())
    t.check(second.has("Another instance is already running. Exiting."), "no notice:\n" +
            second.log())
    t.check(p.wait_log("[APP] Window already open. Raising and centering."), "first not told")
    t.check(wait_for(lambda: t.window_state() == "shown"),
            f"after the second start the window is {t.window_state()}")
    back = t.find_window()
    t.require(back is not None, "the first instance's window did not come back:\n" + p.log())
    t.check(wait_for(lambda: t.centred(back)), f"the raised window at {t.geo(back)[:2]}")
    t.check(p.proc.poll() is None, "the first instance ended")


class VersionHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the library's name)
        body = b'{"version": "9.9.9"}'
        self.send_response(200 if self.path == "/version" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def case_update(t):
    """A newer version at the version service: the notice box, then exit 0, no window."""
    httpd = http.server.HTTPServer(("127.0.0.1", 0), VersionHandler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{httpd.server_address[1]}/version"
        p = t.start(version_url=url)
        rc, text = t.wine.run_tool("find-box", "Warning!", "60000")
        t.require(rc == 0, "no update notice box:\n" + p.log())
        t.check("A new version (9.9.9) is available!" in text, f"box text: {text!r}")
        t.check(p.proc.poll() is None, "the program ended with the box open")
        t.check(not t.find_window(within=1), "the window opened beside the notice")
        t.wine.run_tool("close-box", "Warning!")
        rc = p.wait_exit(PATIENCE)
        t.check(rc == 0, f"exit code {rc} after the notice, not 0")
    finally:
        httpd.shutdown()


def case_nogl(t):
    """No OpenGL 3 context: the fatal box says so, the program ends with -2."""
    # Mesa then offers OpenGL 2.1 at most, as old drivers and some remote sessions do.
    p = t.start(env_extra={"MESA_GL_VERSION_OVERRIDE": "2.1", "MESA_GLSL_VERSION_OVERRIDE": "120"})
    rc, text = t.wine.run_tool("find-box", "A fatal error occurred - please report", "60000")
    t.require(rc == 0, "no fatal box:\n" + p.log())
    t.check("no OpenGL 3 context" in text, f"box text: {text!r}")
    t.check(p.proc.poll() is None, "the program ended with the box open")
    t.wine.run_tool("close-box", "A fatal error occurred - please report")
    code = p.wait_exit(PATIENCE)
    t.check(code == 254, f"exit code {code}, not -2 (254)")
    t.check("[FATAL]" in p.log() and "no OpenGL 3 context" in p.log(), "no FATAL line:\n" +
            p.log())


def case_connect(t):
    """Connect against the Linux reference server: the handshake runs; the panel shows the
    outcome Wine allows (CONNECTED, or the failed box once the adapter bring-up stops)."""
    if not t.opts.server or not os.access(t.opts.server, os.X_OK):
        raise Skip(f"the Linux veyra-server is not built: {t.opts.server}")
    port = free_port(socket.SOCK_DGRAM)
    slog = os.path.join(t.opts.shots, f"windows-{t.case}-server.log")
    server = Program([t.opts.server, "--listen", f"127.0.0.1:{port}", "--no-tun",
                      "--version-port", "0"], slog)
    t.programs.append(server)
    t.require(server.wait_log("[SERVER] Listening on"), "server did not start:\n" + server.log())
    p, win = t.open_window("--server", f"127.0.0.1:{port}")
    t.click(win, *CONNECT_AT)
    t.require(p.wait_log("[APP-UI] Connect button clicked."), "no click:\n" + p.log())
    t.pointer(win, 600, 400)
    t.check(server.wait_log("[SERVER] Session 127.0.0.1:"), "no session at the server:\n" +
            server.log())
    t.check(p.wait_log("[CLIENT] IP Assigned: 10.8.0."), "no address assigned:\n" + p.log())

    def outcome():
        if p.has("[CONNECTOR] Connection process completed successfully."):
            return "connected"
        if p.has("[CONNECTOR] Client connection failed:"):
            return "failed"
        return None
    got = wait_for(outcome, 120)
    t.require(got is not None, "no outcome:\n" + p.log())
    if got == "connected":
        t.check(shows_connected(t.capture_until(win, "connected", shows_connected)),
                "the panel does not show CONNECTED")
    else:
        rc, text = t.wine.run_tool("find-box", "An error occurred", "60000")
        t.check(rc == 0 and "failed to establish session, after 3 retries" in text,
                f"no connection-failed box ({rc}, {text!r})")
        t.check(re.search(r"\[CLIENT\] Connection attempt 1 failed: interface create failed",
                          p.log()) is not None, "the attempts did not fail at the adapter")
        t.wine.run_tool("close-box", "An error occurred")
        t.check(wait_for(lambda: t.wine.run_tool("find-box", "An error occurred", "0")[0] == 1),
                "the box stayed open after OK")
        t.check(shows_disconnected(t.capture_until(win, "failed", shows_disconnected)),
                "the panel does not show DISCONNECTED after the failure")
    t.check(p.proc.poll() is None, "the program ended")


# Probe points for the comparison with the Linux window: palette, the button's picture,
# the status text, the card's rows, the header and the footer.
COMPARE_POINTS = [(5, 300), (600, 100), (45, 300), (290, 360), (315, 300), (40, 252),
                  (168, 128), (140, 100), (200, 160), (1000, 600)]
COMPARE_AREAS = {"button": BUTTON, "status": STATUS, "title": (60, 12, 200, 40),
                 "rows": (50, 260, 290, 345), "footer": (40, 570, 300, 620),
                 "coming soon": (330, 60, 1004, 600)}


def ink(s, box):
    return s.count(box, lambda c: not near(c, BACKGROUND, 24) and not near(c, PANEL, 24))


def case_compare(t):
    """The Windows window against the Linux one at a handful of probe points."""
    if not t.opts.linux_exe or not os.access(t.opts.linux_exe, os.X_OK):
        raise Skip(f"the Linux veyra-connect is not built: {t.opts.linux_exe}")
    env = dict(os.environ)
    log = os.path.join(t.opts.shots, "windows-compare-linux.log")
    lin = Program([t.opts.linux_exe, "--voice-server", "198.51.100.7", "--host-credit",
                   "host.example", "--version-url", "http://127.0.0.1:1/version",
                   "--singleton-port", "0"], log, env)
    t.programs.append(lin)
    lwin = t.find_window()
    t.require(lwin is not None, "no Linux window:\n" + lin.log())
    sh("xdotool", "mousemove", "5", "5")
    ls = t.capture_until(lwin, "linux", idle_panel)
    lin.kill()
    t.require(t.window_gone(), "the Linux window stayed")
    p, win = t.open_window()
    sh("xdotool", "mousemove", "5", "5")
    ws = t.capture_until(win, "windows", idle_panel)
    for at in COMPARE_POINTS:
        t.check(near(ws.at(*at), ls.at(*at), 8),
                f"at {at}: Windows {ws.at(*at)}, Linux {ls.at(*at)}")
    for name, box in COMPARE_AREAS.items():
        a, b = ink(ws, box), ink(ls, box)
        # Same fonts, same sizes: the ink of each text or picture area within a few percent.
        t.check(abs(a - b) <= max(12, 0.06 * max(a, b)),
                f"{name}: {a} drawn pixels on Windows, {b} on Linux")


CASES = {"window": case_window, "drag": case_drag, "tray": case_tray, "second": case_second,
         "update": case_update, "nogl": case_nogl, "connect": case_connect,
         "compare": case_compare}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--server")
    ap.add_argument("--linux-exe")
    ap.add_argument("cases", nargs="+", choices=sorted(CASES))
    opts = ap.parse_args()
    opts.root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if "DISPLAY" not in os.environ:
        print("app_window_windows: no DISPLAY (run through scripts/with-xvfb)", file=sys.stderr)
        return 1
    t = Session(opts)
    skipped = []
    try:
        for name in opts.cases:
            t.case = name
            start = time.monotonic()
            before = len(t.failures)
            try:
                CASES[name](t)
            except Skip as e:
                skipped.append(f"{name}: {e}")
                print(f"SKIP {name}: {e}", flush=True)
                continue
            except Failure:
                pass
            finally:
                for p in t.programs:
                    p.kill()
                t.programs.clear()
                t.window_gone(within=10)
            verdict = "ok" if len(t.failures) == before else "FAILED"
            print(f"{verdict} {name} ({time.monotonic() - start:.1f} s)", flush=True)
    finally:
        t.close()
    if t.failures:
        print(f"{len(t.failures)} of {t.checks} checks failed", flush=True)
        return 1
    if skipped:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
