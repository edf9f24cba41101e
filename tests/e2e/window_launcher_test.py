"""The staged launcher (path in QUILLORA_LAUNCHER) on a private Xvfb without a window manager:
its window, the demo page in it, and how it ends. Uses port 8788."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import Process, Xvfb, colour, near, temp_dir  # noqa: E402

LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
DEMO_BACKGROUND = colour("#0b6623")


class LauncherWindowTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.appdata = temp_dir(self)
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def start_launcher(self):
        launcher = Process([LAUNCHER], self.x.env(APPDATA=self.appdata))
        self.addCleanup(launcher.stop)
        return launcher

    def open_window(self):
        """Waits for the window and the demo page in it; checks size, place and hints."""
        window = self.x.find_window("Quillora Local", timeout=60)
        self.assertEqual(self.x.geometry(window), (280, 110, 1360, 860))
        self.assertEqual(self.x.min_size_hint(window), (1024, 700))
        # The application icon's image for the usual 32-pixel large-icon size.
        self.assertEqual(self.x.icon_size(window), (32, 32))
        try:
            self.x.wait_for_pixels(
                lambda shot: near(shot.pixel(280 + 1300, 110 + 800), DEMO_BACKGROUND),
                timeout=60)
        except AssertionError as error:
            log = os.path.join(self.appdata, "Quillora Local", "servidor-local.log")
            text = open(log, encoding="utf-8").read() if os.path.exists(log) else "(no log)"
            pixel = self.x.screenshot().pixel(280 + 1300, 110 + 800)
            raise AssertionError(f"{error}; pixel {pixel}; launcher log:\n{text}") from None
        return window

    def test_ctrl_c_ends_with_status_0(self):
        launcher = self.start_launcher()
        self.open_window()
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait(), 0)

    def test_closing_the_window_ends_with_status_0(self):
        launcher = self.start_launcher()
        window = self.open_window()
        self.x.request_close(window)
        self.assertEqual(launcher.wait(), 0)

    def test_no_display_is_fatal_and_logs_nothing(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(APPDATA=self.appdata, GDK_BACKEND="x11")
        result = subprocess.run([LAUNCHER], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertIn("No se pudo iniciar Quillora Local: no se pudo abrir la pantalla (DISPLAY=)",
                      result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.appdata, "Quillora Local",
                                                     "servidor-local.log")))


if __name__ == "__main__":
    unittest.main()
