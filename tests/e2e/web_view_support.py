"""What the web view's end-to-end tests share: a copy of the staged launcher with the test's
own server (web_view_fixture_server.js) installed beside it, and that server's reports."""

import json
import os
import shutil
import unittest
import urllib.request

from window_support import Process, Xvfb, temp_dir, wait_until  # noqa: F401 (re-exported)

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
PROBE = os.environ.get("WINDOW_PROBE", "")
FIXTURE = os.path.join(HERE, "web_view_fixture_server.js")
PORT = 8788


def events(port=PORT):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/eventos", timeout=5) as answer:
            return json.load(answer)
    except OSError:
        return None


def reports(port=PORT):
    return [e["informe"] for e in events(port) or [] if "informe" in e]



def stage_with_fixture(test, fixture=FIXTURE):
    """A copy of the launcher with a fixture (by default this module's) installed as its
    server."""
    stage = temp_dir(test)
    shutil.copy2(LAUNCHER, os.path.join(stage, "quillora-local"))
    server = os.path.join(stage, "resources", "app", "local-server")
    os.makedirs(server)
    shutil.copy2(fixture, os.path.join(server, "index.js"))
    node_dir = os.path.join(stage, "resources", "node")
    os.makedirs(node_dir)
    staged_node = os.path.join(os.path.dirname(LAUNCHER), "resources", "node", "node")
    os.symlink(os.path.realpath(staged_node), os.path.join(node_dir, "node"))
    return os.path.join(stage, "quillora-local")


class LauncherCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.assertIsNone(events(), "port 8788 is already taken")
        self.program = stage_with_fixture(self)
        self.appdata = temp_dir(self)
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def start(self):
        launcher = Process([self.program], self.x.env(APPDATA=self.appdata))
        self.addCleanup(launcher.stop)
        window = self.x.find_window("Quillora Local", timeout=60)
        return launcher, window

    def close(self, launcher, window):
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def shown(self, path):
        return [r for r in reports() if r.get("pagina") == path and r.get("mostrada")]

    def key(self, window, *keys):
        # Xvfb without a window manager gives the keyboard to the window under the pointer.
        # (Without --sync: xdotool waits for a move that never comes when the pointer is there.)
        left, top, width, height = self.x.geometry(window)
        self.x.run("xdotool", "mousemove", str(left + width - 40), str(top + height - 40))
        self.x.run("xdotool", "key", "--clearmodifiers", *keys)


