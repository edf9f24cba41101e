"""Helpers for the window tests: a private Xvfb, processes with their output collected,
window geometry from xwininfo/xprop, screenshots read as raw RGB, clicks, and the window
manager's close request sent by hand (most of these tests run without a window manager), and the
maximise request a window manager carries out."""

import ctypes
import http.server
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time


class Xvfb:
    """An X server of its own on a free display number, for one test."""

    def __init__(self, width=1920, height=1080):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report a display number")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.width, self.height = width, height

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = self.display
        env["GDK_BACKEND"] = "x11"
        env.update(extra)
        return env

    def run(self, *args, check=True):
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                              check=check)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    # --- windows -------------------------------------------------------------------------

    def find_window(self, title, timeout=30):
        """The id of the mapped window with exactly this title."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.run("xdotool", "search", "--onlyvisible", "--name",
                             "^" + re.escape(title) + "$", check=False)
            ids = found.stdout.split()
            if ids:
                return int(ids[0])
            time.sleep(0.1)
        raise AssertionError(f"no window titled {title!r} within {timeout} s")

    def geometry(self, window):
        """(x, y, width, height) of the window's client area on the screen."""
        info = self.run("xwininfo", "-id", str(window)).stdout

        def field(name):
            return int(re.search(re.escape(name) + r":\s+(-?\d+)", info).group(1))

        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def min_size_hint(self, window):
        hints = self.run("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", hints)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def title(self, window):
        out = self.run("xprop", "-id", str(window), "_NET_WM_NAME").stdout
        match = re.search(r'= "(.*)"', out)
        return match.group(1) if match else None

    def icon_size(self, window):
        """(width, height) of the one image in the window's _NET_WM_ICON, or None."""
        out = self.run("xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON").stdout
        numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
        if len(numbers) < 2 or len(numbers) != 2 + numbers[0] * numbers[1]:
            return None
        return numbers[0], numbers[1]

    def screenshot(self):
        """The whole screen as a Screenshot."""
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                             env=self.env(), capture_output=True, check=True).stdout
        return Screenshot(raw, self.width, self.height)

    def wait_for_pixels(self, predicate, timeout=30):
        """Polls screenshots until predicate(shot) holds; returns that screenshot."""
        deadline = time.monotonic() + timeout
        shot = None
        while time.monotonic() < deadline:
            shot = self.screenshot()
            if predicate(shot):
                return shot
            time.sleep(0.2)
        raise AssertionError("the screen never showed what was expected")

    def click(self, x, y):
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def maximise(self, window):
        """Asks the window manager to maximise the window, as its title bar's button does."""
        self._client_message(window, b"_NET_WM_STATE",
                             [1, b"_NET_WM_STATE_MAXIMIZED_VERT", b"_NET_WM_STATE_MAXIMIZED_HORZ",
                              1], to_root=True)

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user closes a window."""
        self._client_message(window, b"WM_PROTOCOLS", [b"WM_DELETE_WINDOW", 0])

    def _client_message(self, window, message_type, data, to_root=False):
        """A ClientMessage about `window` (atoms given as bytes, numbers as they are), sent to the
        window itself or, as requests to the window manager go, to the root window."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 24)]  # an XEvent is larger than this member

        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError("cannot open " + self.display)
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = x11.XInternAtom(display, message_type, 0)
        event.format = 32
        for i, value in enumerate(data):
            event.data[i] = x11.XInternAtom(display, value, 0) if isinstance(value, bytes) else value
        if to_root:
            mask = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
            x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, mask,
                           ctypes.byref(event))
        else:
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)


class Screenshot:
    def __init__(self, raw, width, height):
        self.raw, self.width, self.height = raw, width, height

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])


def colour(hex_text):
    return tuple(int(hex_text[i:i + 2], 16) for i in (1, 3, 5))


def near(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


class Process:
    """A child process whose stdout lines are collected as they come."""

    def __init__(self, args, env, cwd=None):
        self.process = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self.lines = []
        self.stderr = ""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def _read_err(self):
        self.stderr = self.process.stderr.read()

    def wait_line(self, predicate, timeout=30):
        """The first line matching predicate (a str means 'equal to')."""
        test = (lambda line: line == predicate) if isinstance(predicate, str) else predicate
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if test(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such line within {timeout} s; got {self.lines}")
                self._cond.wait(left)

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._err_reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def stop(self):
        """Ends the process group if it still runs (a failed test must not leave it behind)."""
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not self.process.stdout.closed:
            self.wait(timeout=10)


def port_accepts(port=8788):
    """Whether something accepts connections on 127.0.0.1:port (the server's own, by default)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(condition, timeout=30, what="condition"):
    """The condition's first true value, asked every 0.2 s; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"{what} not met within {timeout} s")


def temp_dir(test):
    path = tempfile.mkdtemp(prefix="quillora-e2e-")
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


class CountingServer:
    """An HTTP server on a loopback address that answers every request at once with a small
    red page and records it as "METHOD /path" (and "+N bytes" when a body came): a stand-in
    for an outside host, whose silence shows that nothing reached it."""

    def __init__(self, host="127.0.0.2", port=0):
        requests = self.requests = []
        lock = self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with lock:
                    requests.append(f"{self.command} {self.path}" +
                                    (f" +{len(body)} bytes" if body else ""))
                page = b"<!doctype html><body style='background:#d12020'></body>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
