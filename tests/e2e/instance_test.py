"""One Quillora Local per user and installation: the staged launcher (QUILLORA_LAUNCHER) started
again while it runs, on a real X server with a window manager (openbox, so that minimising and
the active window mean what they do on a desktop) and the real demo server.

A second start ends with status 0 after one log line, starts no server, leaves the running
server's log alone and opens no window; the running window comes forward instead, whether it
was already up or still to come."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from supervision_test import (  # noqa: E402
    LINE, STAGE, become_subreaper, children_of, cmdline)
from window_support import Process, Xvfb, port_accepts, temp_dir  # noqa: E402

LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
DEMO_SCRIPT = os.path.join(STAGE, "resources", "app", "local-server", "index.js")
DEMO_LINE = "Servidor de demostración escuchando en http://127.0.0.1:8788/\n"
SHOWN = "Quillora Local ya está abierto; se muestra su ventana."
TITLE = "Quillora Local"


def node_servers(script):
    """Every process on this machine that runs `script` with node."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            args = cmdline(int(entry))
            if len(args) >= 2 and script in args[1:]:
                found.append(int(entry))
    return found


class WindowManager:
    """openbox on the test's X server, up once it has announced itself on the root window. New
    windows do not take the focus by themselves (as where the window manager keeps the user's
    current program in front), so a window is active only when it asked to be."""

    CONFIG = ("<openbox_config xmlns='http://openbox.org/3.4/rc'>"
              "<focus><focusNew>no</focusNew></focus></openbox_config>\n")

    def __init__(self, x, folder):
        self.x = x
        config = os.path.join(folder, "rc.xml")
        with open(config, "w", encoding="utf-8") as rc:
            rc.write(self.CONFIG)
        self.process = subprocess.Popen(["openbox", "--sm-disable", "--config-file", config],
                                        env=x.env(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if "window id" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                    check=False).stdout:
                return
            time.sleep(0.1)
        raise AssertionError("openbox did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class InstanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.assertTrue(shutil.which("openbox"), "openbox is missing (scripts/deps.sh)")
        self.assertFalse(port_accepts(), "port 8788 is already taken")
        self.appdata = temp_dir(self)
        self.runtime = temp_dir(self)
        os.chmod(self.runtime, 0o700)
        self.data = os.path.join(self.appdata, "Quillora Local")
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)
        self.wm = WindowManager(self.x, temp_dir(self))
        self.addCleanup(self.wm.stop)

    def start(self, launcher=LAUNCHER, **env):
        process = Process([launcher], self.x.env(APPDATA=self.appdata,
                                                 XDG_RUNTIME_DIR=self.runtime, **env))
        self.addCleanup(process.stop)
        return process

    def messages(self):
        path = os.path.join(self.data, "servidor-local.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as log:
            return [LINE.fullmatch(line).group(2) for line in log.read().splitlines()]

    def wait_for(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"{what} within {timeout} s; log: {self.messages()}")

    def wait_message(self, message, timeout=30):
        self.wait_for(lambda: message in self.messages(), f"no {message!r}", timeout)

    def node_log(self):
        with open(os.path.join(self.data, "servidor-node.log"), encoding="utf-8") as log:
            return log.read()

    def windows(self):
        found = self.x.run("xdotool", "search", "--onlyvisible", "--name",
                           "^" + re.escape(TITLE) + "$", check=False)
        return [int(w) for w in found.stdout.split()]

    def active_window(self):
        out = self.x.run("xdotool", "getactivewindow", check=False).stdout.strip()
        return int(out) if out else None

    def map_state(self, window):
        info = self.x.run("xwininfo", "-id", str(window)).stdout
        return re.search(r"Map State:\s+(\w+)", info).group(1)

    def second_start(self, launcher=LAUNCHER):
        """Starts the launcher again and checks how that start ends."""
        before = len(self.messages())
        second = self.start(launcher, DESKTOP_STARTUP_ID="prueba-instancia_TIME0")
        self.assertEqual(second.wait(timeout=30), 0, second.stderr)
        self.assertEqual(second.stderr, "")
        self.assertEqual(self.messages()[before:], [SHOWN])
        return second

    def assert_one_window_in_front(self):
        window = self.wait_for(lambda: self.windows(), "no window")[0]
        self.wait_for(lambda: self.active_window() == window and
                      self.map_state(window) == "IsViewable",
                      "the window did not come to the front")
        self.assertEqual(self.windows(), [window])
        return window

    def close_and_check_the_server_ends(self, launcher, window, server):
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, status = os.waitpid(server, os.WNOHANG)
            if pid == server:
                self.assertEqual(os.WTERMSIG(status), signal.SIGKILL)
                break
            time.sleep(0.02)
        else:
            self.fail("the server outlived its launcher")
        self.assertFalse(port_accepts())

    def test_second_start_brings_the_minimised_window_forward(self):
        first = self.start()
        self.wait_message("Servidor disponible.")
        window = self.wait_for(lambda: self.windows(), "no window")[0]
        [server] = [pid for pid in children_of(first.process.pid)
                    if DEMO_SCRIPT in cmdline(pid)]
        self.wait_for(lambda: self.node_log() == DEMO_LINE, "the server said nothing")
        # The cashier has put the till away.
        self.x.run("xdotool", "windowminimize", "--sync", str(window))
        self.wait_for(lambda: self.map_state(window) != "IsViewable", "not minimised")
        self.assertNotEqual(self.active_window(), window)

        self.second_start()

        self.assertEqual(self.assert_one_window_in_front(), window)
        self.assertEqual(node_servers(DEMO_SCRIPT), [server])
        self.assertEqual(self.node_log(), DEMO_LINE)
        # Once more, with the window up and in front already.
        self.second_start()
        self.assertEqual(self.assert_one_window_in_front(), window)
        self.assertEqual(node_servers(DEMO_SCRIPT), [server])
        self.close_and_check_the_server_ends(first, window, server)

    def slow_installation(self):
        """A copy of the stage whose server says one line at once and listens 4 s later."""
        folder = temp_dir(self)
        shutil.copy2(LAUNCHER, os.path.join(folder, "quillora-local"))
        shutil.copytree(os.path.join(STAGE, "web-extensions"),
                        os.path.join(folder, "web-extensions"))
        os.makedirs(os.path.join(folder, "resources", "node"))
        os.symlink(os.path.realpath(os.path.join(STAGE, "resources", "node", "node")),
                   os.path.join(folder, "resources", "node", "node"))
        script_dir = os.path.join(folder, "resources", "app", "local-server")
        os.makedirs(script_dir)
        with open(os.path.join(script_dir, "index.js"), "w", encoding="utf-8") as script:
            script.write("console.log('arrancando');\n"
                         f"setTimeout(() => require({DEMO_SCRIPT!r}), 4000);\n")
        return folder, os.path.join(script_dir, "index.js")

    def test_second_start_during_the_wait_has_the_window_come_up_in_front(self):
        folder, script = self.slow_installation()
        launcher = os.path.join(folder, "quillora-local")
        first = self.start(launcher)
        self.wait_message("Servidor local iniciado.")
        self.wait_for(lambda: self.node_log() == "arrancando\n", "the server said nothing")
        [server] = [pid for pid in children_of(first.process.pid) if script in cmdline(pid)]
        self.assertEqual(self.windows(), [])

        self.second_start(launcher)

        self.assertNotIn("Servidor disponible.", self.messages(), "the wait was over already")
        self.assertEqual(self.windows(), [], "the second start opened a window")
        # Meanwhile the cashier works in another program, which the window manager would
        # otherwise leave in front when the till's window comes up.
        decoy = subprocess.Popen(["xmessage", "-title", "otro programa", "otro programa"],
                                 env=self.x.env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(decoy.wait, timeout=10)
        self.addCleanup(decoy.terminate)
        other = self.x.find_window("otro programa")
        self.x.run("xdotool", "windowactivate", "--sync", str(other))
        self.assertNotIn("Servidor disponible.", self.messages(), "the wait was over already")
        window = self.assert_one_window_in_front()
        self.assertEqual(self.messages()[-2:], [SHOWN, "Servidor disponible."])
        self.assertEqual(node_servers(script), [server])
        self.wait_for(lambda: self.node_log() == "arrancando\n" + DEMO_LINE,
                      f"the server's log changed: {self.node_log()!r}")
        self.close_and_check_the_server_ends(first, window, server)

    def test_a_hung_instance_is_reported_and_nothing_starts(self):
        first = self.start()
        self.wait_message("Servidor disponible.")
        window = self.wait_for(lambda: self.windows(), "no window")[0]
        [server] = [pid for pid in children_of(first.process.pid)
                    if DEMO_SCRIPT in cmdline(pid)]
        os.kill(first.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: first.process.poll() is None and
                        first.process.send_signal(signal.SIGCONT))

        before = len(self.messages())
        second = self.start()
        self.assertEqual(second.wait(timeout=30), 1)
        unanswered = "Quillora Local ya está abierto pero no responde; no se abre otra vez."
        self.assertEqual(second.stderr, unanswered + "\n")
        self.assertEqual(self.messages()[before:], [unanswered])
        self.assertEqual(node_servers(DEMO_SCRIPT), [server])

        os.kill(first.process.pid, signal.SIGCONT)
        self.assertEqual(self.windows(), [window])
        self.close_and_check_the_server_ends(first, window, server)

    def test_a_killed_instance_does_not_block_the_next_start(self):
        first = self.start()
        self.wait_message("Servidor disponible.")
        self.wait_for(lambda: self.windows(), "no window")
        [server] = [pid for pid in children_of(first.process.pid)
                    if DEMO_SCRIPT in cmdline(pid)]
        first.process.kill()
        first.wait()
        self.wait_for(lambda: os.waitpid(server, os.WNOHANG)[0] == server, "server left")
        [lock] = glob.glob(os.path.join(self.runtime, "Quillora-Local-*", "instancia.lock"))

        before = len(self.messages())
        again = self.start()
        self.wait_for(lambda: "Servidor disponible." in self.messages()[before:],
                      "the next start did not start")
        self.assertEqual(self.messages()[before], "Recursos: " + STAGE)
        self.assertNotIn(SHOWN, self.messages())
        self.assertTrue(os.path.exists(lock))
        window = self.wait_for(lambda: self.windows(), "no window")[0]
        [server] = [pid for pid in children_of(again.process.pid)
                    if DEMO_SCRIPT in cmdline(pid)]
        self.close_and_check_the_server_ends(again, window, server)


class TwoUsersTest(unittest.TestCase):
    """Two users (two uids and HOMEs, no runtime folder) start the same installation on one X
    server; each launcher runs in a network namespace of its own, so that each can have its
    server on port 8788. Needs real root (CI runs as root) to switch users and namespaces."""

    USERS = (64101, 64102)

    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        uid = str(self.USERS[0])
        if (os.geteuid() != 0 or
                subprocess.run(["unshare", "-n", "true"]).returncode != 0 or
                subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                "--clear-groups", "true"]).returncode != 0):
            self.skipTest("needs real root: other uids and network namespaces")
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def start_as(self, uid):
        home = temp_dir(self)
        os.chown(home, uid, uid)
        env = {"DISPLAY": self.x.display, "GDK_BACKEND": "x11", "HOME": home,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        args = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                "env", "-i"] + [f"{k}={v}" for k, v in env.items()] + [LAUNCHER]
        process = Process(args, env=dict(os.environ))
        self.addCleanup(process.stop)
        return process, os.path.join(home, ".local", "share", "Quillora Local")

    @staticmethod
    def messages(data):
        path = os.path.join(data, "servidor-local.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as log:
            return [LINE.fullmatch(line).group(2) for line in log.read().splitlines()]

    def wait_started(self, data):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if "Servidor disponible." in self.messages(data):
                return
            time.sleep(0.05)
        self.fail(f"no start in {data}: {self.messages(data)}")

    def windows(self):
        found = self.x.run("xdotool", "search", "--onlyvisible", "--name",
                           "^" + re.escape(TITLE) + "$", check=False)
        return [int(w) for w in found.stdout.split()]

    def test_each_user_has_a_lock_of_their_own(self):
        first, first_data = self.start_as(self.USERS[0])
        self.wait_started(first_data)
        second, second_data = self.start_as(self.USERS[1])
        self.wait_started(second_data)

        for data in (first_data, second_data):
            self.assertEqual(self.messages(data)[-2:],
                             ["Servidor local iniciado.", "Servidor disponible."])
            self.assertNotIn(SHOWN, self.messages(data))
        deadline = time.monotonic() + 60
        while len(self.windows()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        windows = self.windows()
        self.assertEqual(len(windows), 2)
        self.assertEqual(len(node_servers(DEMO_SCRIPT)), 2)
        for window in windows:
            self.x.request_close(window)
        self.assertEqual(first.wait(), 0)
        self.assertEqual(second.wait(), 0)


if __name__ == "__main__":
    unittest.main()
