"""The launcher's window as the cashier left it, with the staged launcher (QUILLORA_LAUNCHER) and
its demo server: maximised or full screen (F11) at close comes back so at the next start, under a
window manager (openbox, which carries those states out); and, on a bare X server where the
window stands exactly where it is put, a stored place is used, one on no screen gives the first
start's centred window, and a move is kept when a signal ends the run. Uses port 8788."""

import json
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instance_test import WindowManager  # noqa: E402
from window_support import Process, Xvfb, temp_dir, wait_until  # noqa: E402

LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
TITLE = "Quillora Local"
OFF_SCREEN_LINE = ("La posición guardada de la ventana (2500, 300) no cae en ninguna pantalla; "
                   "la ventana se abre centrada.")


class FocusingWindowManager(WindowManager):
    """openbox giving new windows the focus, as a desktop does for a program just started."""
    CONFIG = "<openbox_config xmlns='http://openbox.org/3.4/rc'/>\n"


class WindowStateTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.appdata = temp_dir(self)
        self.data = os.path.join(self.appdata, "Quillora Local")
        self.preferences = os.path.join(self.data, "preferencias.json")
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def with_window_manager(self):
        self.assertTrue(shutil.which("openbox"), "openbox is missing (scripts/deps.sh)")
        wm = FocusingWindowManager(self.x, temp_dir(self))
        self.addCleanup(wm.stop)

    def start(self):
        launcher = Process([LAUNCHER], self.x.env(APPDATA=self.appdata))
        self.addCleanup(launcher.stop)
        return launcher, self.x.find_window(TITLE, timeout=60)

    def close(self, launcher, window):
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)

    def states(self, window):
        return self.x.run("xprop", "-id", str(window), "_NET_WM_STATE").stdout

    def stored(self):
        with open(self.preferences, encoding="utf-8") as file:
            return json.load(file).get("ventana")

    def store(self, document):
        os.makedirs(self.data, exist_ok=True)
        with open(self.preferences, "w", encoding="utf-8") as file:
            json.dump(document, file)

    def log(self):
        path = os.path.join(self.data, "servidor-local.log")
        with open(path, encoding="utf-8") as file:
            return [line.split("] ", 1)[1] for line in file.read().splitlines()]

    def test_maximised_at_close_opens_maximised(self):
        self.with_window_manager()
        launcher, window = self.start()
        self.x.maximise(window)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in self.states(window), 30,
                   "the window maximised")
        self.close(launcher, window)
        self.assertEqual(self.stored()["estado"], "maximizada")

        launcher, window = self.start()
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in self.states(window), 30,
                   "the window opened maximised")
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", self.states(window))
        self.close(launcher, window)

    def test_f11_full_screen_at_close_opens_full_screen_and_f11_leaves_it(self):
        self.with_window_manager()
        launcher, window = self.start()
        self.x.run("xdotool", "windowactivate", "--sync", str(window))
        self.x.run("xdotool", "key", "--clearmodifiers", "F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in self.states(window), 30,
                   "F11 made the window full screen")
        self.assertEqual(self.x.geometry(window), (0, 0, 1920, 1080))
        # Esc is the page's: the window stays full screen.
        self.x.run("xdotool", "key", "--clearmodifiers", "Escape")
        self.close(launcher, window)
        self.assertEqual(self.stored()["estado"], "pantalla_completa")

        launcher, window = self.start()
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in self.states(window), 30,
                   "the window opened full screen")
        self.x.run("xdotool", "windowactivate", "--sync", str(window))
        self.x.run("xdotool", "key", "--clearmodifiers", "F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in self.states(window), 30,
                   "F11 again left full screen")
        self.close(launcher, window)
        self.assertEqual(self.stored()["estado"], "normal")

    def test_a_place_on_no_screen_opens_centred_as_on_the_first_start(self):
        self.store({"ventana": {"estado": "normal", "x": 2500, "y": 300, "ancho": 1100,
                                "alto": 750}})
        launcher, window = self.start()
        # The first start's window on a 1920 x 1080 screen without a window manager.
        self.assertEqual(self.x.geometry(window), (280, 110, 1360, 860))
        self.assertIn(OFF_SCREEN_LINE, self.log())
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(), 0)

    def test_a_stored_place_is_used_and_a_move_kept_when_a_signal_ends_the_run(self):
        self.store({"tema": "oscuro", "ventana": {"estado": "normal", "x": 100, "y": 50,
                                                  "ancho": 1100, "alto": 750}})
        launcher, window = self.start()
        self.assertEqual(self.x.geometry(window), (100, 50, 1100, 750))
        self.x.run("xdotool", "windowmove", "--sync", str(window), "200", "120")
        wait_until(lambda: self.x.geometry(window)[:2] == (200, 120), 30, "the window moved")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(), 0)
        with open(self.preferences, encoding="utf-8") as file:
            self.assertEqual(json.load(file), {
                "tema": "oscuro",
                "ventana": {"estado": "normal", "x": 200, "y": 120, "ancho": 1100, "alto": 750}})


if __name__ == "__main__":
    unittest.main()
