"""The staged launcher (path in QUILLORA_LAUNCHER) on a real X server with the real demo server:
what it logs while starting the server, and that it ends the server when it exits.

This process makes itself a child subreaper, so a server orphaned by the launcher becomes our
child: waiting for it tells how it ended (SIGKILL from the launcher) and that nothing of it
stays behind."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import Process, Xvfb, colour, near, port_accepts, temp_dir  # noqa: E402

LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
STAGE = os.path.dirname(LAUNCHER)
PORT = 8788
PAGE_GREEN = colour("#0b6623")
LINE = re.compile(r"\[(0|[1-9][0-9]*)\] (.*)")
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [part.decode(errors="replace") for part in f.read().split(b"\0")[:-1]]
    except OSError:
        return []



class SupervisionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.assertFalse(port_accepts(), "port 8788 is already taken")
        self.appdata = temp_dir(self)
        self.data = os.path.join(self.appdata, "Quillora Local")
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def start(self, launcher=LAUNCHER):
        process = Process([launcher], self.x.env(APPDATA=self.appdata))
        self.addCleanup(process.stop)
        return process

    def messages(self):
        """The launcher log as (time, message) pairs."""
        try:
            with open(os.path.join(self.data, "servidor-local.log"), encoding="utf-8") as log:
                lines = log.read().splitlines()
        except FileNotFoundError:
            return []
        pairs = []
        for line in lines:
            match = LINE.fullmatch(line)
            self.assertIsNotNone(match, line)
            pairs.append((int(match.group(1)), match.group(2)))
        return pairs

    def wait_messages(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pairs = self.messages()
            if len(pairs) >= count:
                return pairs
            time.sleep(0.05)
        self.fail(f"fewer than {count} log lines within {timeout} s: {self.messages()}")

    def server_of(self, launcher):
        """The launcher's one child, the node server started from the stage."""
        script = os.path.join(STAGE, "resources", "app", "local-server", "index.js")
        servers = [pid for pid in children_of(launcher.process.pid) if script in cmdline(pid)]
        self.assertEqual(len(servers), 1, children_of(launcher.process.pid))
        self.addCleanup(self.kill_leftover, servers[0])
        return servers[0]

    @staticmethod
    def kill_leftover(pid):
        # Once orphaned to us the server is out of the launcher's process group.
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def reap(self, server, timeout=10):
        """The wait status of the server, orphaned to us once the launcher has exited."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(server, os.WNOHANG)
            if pid == server:
                return status
            time.sleep(0.02)
        self.fail(f"server {server} still runs {timeout} s after the launcher exited")

    def assert_killed_by_launcher(self, server):
        """The server ended by SIGKILL, and nothing of it stays."""
        status = self.reap(server)
        self.assertTrue(os.WIFSIGNALED(status), status)
        self.assertEqual(os.WTERMSIG(status), signal.SIGKILL)
        self.assertFalse(os.path.exists(f"/proc/{server}"))
        self.assertFalse(port_accepts())

    def normal_start(self):
        launcher = self.start()
        pairs = self.wait_messages(6)
        self.assertEqual([message for _, message in pairs], [
            "Recursos: " + STAGE,
            "Node: " + os.path.join(STAGE, "resources", "node", "node"),
            "Servidor: " + os.path.join(STAGE, "resources", "app", "local-server", "index.js"),
            "Datos: " + os.path.join(self.data, "data"),
            "Servidor local iniciado.",
            "Servidor disponible.",
        ])
        window = self.x.find_window("Quillora Local")
        return launcher, window, self.server_of(launcher)

    def test_normal_start_shows_the_page_and_closing_kills_the_server(self):
        launcher, window, server = self.normal_start()
        # The page itself fills the window and ran its script against the server.
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(960, 540), PAGE_GREEN))
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/eventos", timeout=5) as reply:
            self.assertIn("?onload", reply.read().decode())
        with open(os.path.join(self.data, "servidor-node.log"), encoding="utf-8") as log:
            self.assertEqual(log.read(), "Servidor de demostración escuchando en "
                             f"http://127.0.0.1:{PORT}/\n")

        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)
        self.assert_killed_by_launcher(server)
        self.assertEqual(len(self.messages()), 6, "the exit logs nothing")

    def test_ctrl_c_kills_the_server(self):
        launcher, _, server = self.normal_start()
        # To the launcher alone: a terminal's Ctrl-C would reach the server too, and this is
        # about the launcher ending it.
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait(), 0)
        self.assert_killed_by_launcher(server)

    def test_losing_the_display_ends_the_server(self):
        launcher, _, server = self.normal_start()
        # As at a session logout: the X server goes away under the running launcher, which
        # ends at once without its exit event (GTK's own status 1, as before).
        self.x.process.kill()
        self.x.process.wait(timeout=10)
        self.assertEqual(launcher.wait(), 1)
        self.assert_killed_by_launcher(server)
        self.assertEqual(len(self.messages()), 6, "the ending logs nothing")

    def test_server_that_died_on_its_own_is_logged_with_its_status(self):
        launcher, window, server = self.normal_start()
        os.kill(server, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while port_accepts() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(port_accepts())

        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)
        # The launcher reaped it and said how it ended; nothing else was logged.
        self.assertFalse(os.path.exists(f"/proc/{server}"))
        self.assertEqual([m for _, m in self.wait_messages(7)][6:],
                         ["El servidor local terminó por la señal 15."])

    def bare_launcher(self):
        """The launcher binary alone in a folder: no installation beside it."""
        folder = temp_dir(self)
        copy = os.path.join(folder, "quillora-local")
        shutil.copy2(LAUNCHER, copy)
        return folder, copy

    def test_no_installation_times_out_and_still_opens_the_window(self):
        folder, copy = self.bare_launcher()
        launcher = self.start(copy)
        first = self.wait_messages(2)
        self.assertEqual([m for _, m in first], [
            "Recursos: " + folder,
            "ERROR: no se encontró el servidor dentro de " + folder,
        ])
        pairs = self.wait_messages(3, timeout=60)
        self.assertEqual(pairs[2][1], "El servidor local no respondió a tiempo.")
        self.assertIn(pairs[2][0] - pairs[1][0], range(44, 50))
        window = self.x.find_window("Quillora Local")
        # Nothing was started: the launcher's children are the web view's own processes.
        for child in children_of(launcher.process.pid):
            self.assertFalse(os.path.basename(cmdline(child)[0]).startswith("node"),
                             cmdline(child))

        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)

    def test_foreign_listener_counts_as_available_at_once(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", PORT))
        listener.listen(16)
        self.addCleanup(listener.close)

        folder, copy = self.bare_launcher()
        launcher = self.start(copy)
        pairs = self.wait_messages(3)
        self.assertEqual([m for _, m in pairs], [
            "Recursos: " + folder,
            "ERROR: no se encontró el servidor dentro de " + folder,
            "Servidor disponible.",
        ])
        window = self.x.find_window("Quillora Local")
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)

    def mapped_files(self, pid):
        with open(f"/proc/{pid}/maps") as maps:
            return maps.read()

    def test_the_web_engine_is_opened_at_run_time_not_linked(self):
        # Linked, the engine's libraries would be loaded (and relocated) before main() runs,
        # that is before the server is started.
        needed = subprocess.run(["readelf", "-d", LAUNCHER], check=True, capture_output=True,
                                text=True).stdout
        self.assertIn("libgtk-3.so", needed)
        self.assertNotIn("libwebkit2gtk", needed)
        launcher, window, server = self.normal_start()
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(960, 540), PAGE_GREEN))
        self.assertIn("libwebkit2gtk", self.mapped_files(launcher.process.pid))
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)

    @unittest.skipIf(any(name.startswith("renderD") and
                         os.access(os.path.join("/dev/dri", name), os.R_OK | os.W_OK)
                         for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri")
                                      else [])),
                     "a GPU render node is reachable: the engine may use GL here")
    def test_without_a_gpu_no_software_gl_is_loaded_for_the_window(self):
        launcher, window, server = self.normal_start()
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(960, 540), PAGE_GREEN))
        self.assertNotIn("swrast_dri", self.mapped_files(launcher.process.pid))

        # The engine's switches reach the engine's own processes, not the server: that gets
        # the environment the launcher was given.
        def environment(pid):
            with open(f"/proc/{pid}/environ", "rb") as f:
                return dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0")
                            if b"=" in entry)
        web = [pid for pid in children_of(launcher.process.pid)
               if any("WebKitWebProcess" in part for part in cmdline(pid))]
        self.assertTrue(web, children_of(launcher.process.pid))
        self.assertEqual(environment(web[0]).get("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null")
        self.assertEqual(environment(web[0]).get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1")
        given = environment(launcher.process.pid)
        self.assertEqual({k: v for k, v in environment(server).items() if k.startswith("WEBKIT_")},
                         {k: v for k, v in given.items() if k.startswith("WEBKIT_")})
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)


if __name__ == "__main__":
    unittest.main()
