"""The navigation gate of the gtk shell from outside, on a private Xvfb: where its socket lies,
who may reach it, what a flood of connections costs the program, what a page loads when its web
process cannot reach the gate, and how the window decides when there is no gate. Uses
window-probe against a node server on a free loopback port.

Run without a network namespace of its own (nothing here uses a fixed port), so that a second
user can be made with setpriv where the test runs as root."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import Process, Xvfb, colour, near, temp_dir, wait_until  # noqa: E402

PROBE = os.environ.get("WINDOW_PROBE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
START, SECOND = colour("#2a7fff"), colour("#1fa34a")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def decide(page, address):
    """A question in the gate's own format, deadline far ahead."""
    body = page.to_bytes(8, "little") + (2**62).to_bytes(8, "little") + address.encode()
    return len(body).to_bytes(4, "little") + body


def web_processes(pid):
    """The web engine's page processes started by pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except (OSError, ValueError):
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        if int(fields[1]) == pid and fields[0] != "Z" and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def closed_without_answer(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class GateTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(PROBE, os.X_OK), "WINDOW_PROBE must name the probe program")
        root = temp_dir(self)
        self.appdata = os.path.join(root, "appdata")
        self.runtime = os.path.join(root, "run")
        os.mkdir(self.runtime, 0o700)
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.server = Process(["node", os.path.join(HERE, "window_fixture_server.js")],
                              os.environ)
        self.addCleanup(self.server.stop)
        self.port = int(self.server.wait_line(lambda l: l.startswith("port ")).split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def start_probe(self, *options, **env):
        probe = Process([PROBE, self.base + "/", *options],
                        self.x.env(APPDATA=self.appdata, **env))
        self.addCleanup(probe.stop)
        window = self.x.find_window("Quillora Local")
        self.left, self.top, _, _ = self.x.geometry(window)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(self.left + 1300, self.top + 800),
                                                 START))
        self.server.wait_line("GET /beacon?onload")
        return probe

    def gate_socket(self, folder):
        names = [n for n in os.listdir(folder) if n.startswith("quillora-local-gate-")]
        self.assertEqual(len(names), 1, os.listdir(folder))
        return os.path.join(folder, names[0])

    def test_socket_is_private_and_strangers_get_nothing(self):
        probe = self.start_probe(XDG_RUNTIME_DIR=self.runtime)
        path = self.gate_socket(self.runtime)
        self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(self.runtime).st_mode), 0o700)
        # Listed by its path, not as an abstract name that file permissions would not cover.
        with open("/proc/net/unix") as f:
            listed = [l.split()[-1] for l in f if len(l.split()) > 7]
        self.assertIn(path, listed)
        self.assertFalse([n for n in listed if n.startswith("@") and "quillora" in n])

        # Same user, no token: closed at once, whatever it sends, and nothing is asked.
        for first in (b"x" * 64 + decide(1, self.base + "/second"), decide(1, "http://127.0.0.2/")):
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                s.sendall(first)
                self.assertTrue(closed_without_answer(s))

        # A flood of idle connections: no thread per connection, and the page still works.
        before = threads(probe.process.pid)
        flood = []
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(path)
            except (BlockingIOError, ConnectionRefusedError, OSError):
                pass
            flood.append(s)
        time.sleep(1.0)
        during = threads(probe.process.pid)
        self.assertLessEqual(during, before + 2, (before, during))
        self.x.click(self.left + 150, self.top + 500)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(self.left + 1300, self.top + 800),
                                                 SECOND))
        for s in flood:
            s.close()
        hooks = [l for l in probe.lines if l.startswith("navigation")]
        self.assertEqual(hooks, [f"navigation allowed {self.base}/",
                                 f"navigation allowed {self.base}/second"])

        # Another user cannot even reach the socket.
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to be another user")
        other = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
             "-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])",
             path], capture_output=True, text=True, timeout=30)
        if "setresuid" in other.stderr or "setresgid" in other.stderr:
            self.skipTest("this system does not let the test change user: " + other.stderr)
        self.assertNotEqual(other.returncode, 0)
        self.assertIn("PermissionError", other.stderr)

    def test_a_web_process_that_cannot_reach_the_gate_loads_nothing(self):
        probe = self.start_probe("--reload-ended-page", XDG_RUNTIME_DIR=self.runtime)
        # The page and its frame (each sends a beacon once loaded) are all the server sees.
        wait_until(lambda: self.server.lines.count("GET /beacon?onload") == 2, 30, "the frame")
        served = list(self.server.lines)
        # The running web process keeps its connection; the next one finds no gate.
        os.unlink(self.gate_socket(self.runtime))
        killed = web_processes(probe.process.pid)
        self.assertTrue(killed, "no web process")
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        probe.wait_line("page-ended")
        # The reload has finished (failed, here) once a load finishes after the kill; had its
        # request left, the server would have printed it before answering.

        def reload_finished():
            lines = list(probe.lines)
            return "load-finished" in lines[lines.index("page-ended"):]
        wait_until(reload_finished, 30, "the reload's end")
        # Slip caught: the web process letting the load through when it cannot ask the gate.
        self.assertEqual(self.server.lines, served)
        self.assertEqual([l for l in probe.lines if l.startswith("navigation")],
                         [f"navigation allowed {self.base}/"])

    def test_without_a_private_runtime_folder_the_gate_goes_to_our_own(self):
        os.chmod(self.runtime, 0o755)  # not private: not used
        self.start_probe(XDG_RUNTIME_DIR=self.runtime)
        folder = os.path.join(self.appdata, "Quillora Local", "puerta-navegacion")
        self.gate_socket(folder)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual([n for n in os.listdir(self.runtime) if "quillora" in n], [])

    def test_without_a_gate_the_window_decides_and_says_so(self):
        # The gate's folder cannot be made: a file stands in its place.
        os.makedirs(os.path.join(self.appdata, "Quillora Local"))
        with open(os.path.join(self.appdata, "Quillora Local", "puerta-navegacion"), "w"):
            pass
        probe = Process([PROBE, self.base + "/"],
                        self.x.env(APPDATA=self.appdata, XDG_RUNTIME_DIR=""))
        self.addCleanup(probe.stop)
        window = self.x.find_window("Quillora Local")
        left, top, _, _ = self.x.geometry(window)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(left + 1300, top + 800), START))
        notices = [l for l in probe.lines if l.startswith("notice ")]
        self.assertEqual(len(notices), 1, probe.lines)
        self.assertTrue(notices[0].startswith("notice No se pudo crear la puerta de navegación ("))
        # A refused link: the page stays; an allowed one: it loads.
        self.x.click(left + 150, top + 350)
        probe.wait_line(f"navigation refused http://localhost:{self.port}/outside")
        time.sleep(1.0)
        self.assertTrue(near(self.x.screenshot().pixel(left + 1300, top + 800), START))
        self.x.click(left + 150, top + 500)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(left + 1300, top + 800), SECOND))
        self.assertNotIn("GET /outside", self.server.lines)


if __name__ == "__main__":
    unittest.main()
