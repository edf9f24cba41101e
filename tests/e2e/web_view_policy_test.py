"""One web-view policy, set before the first page: the window's keys reload, zoom and go back,
the inspector's keys do nothing, and the context menu keeps only editing, spelling and Reload.
On a private Xvfb with a server of the test's own; uses port 8788 on 127.0.0.1."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import (FIXTURE, PORT, PROBE, LauncherCase, events,  # noqa: E402
                              reports, wait_until)
from window_support import Process, Xvfb  # noqa: E402


class WindowKeysTest(LauncherCase):
    def test_reload_history_zoom_and_inspector_keys(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        width = int(self.shown("/")[0]["ancho"])

        # F5 and Ctrl+R load the page again from the server.
        self.key(window, "F5")
        wait_until(lambda: len(self.shown("/")) == 2, what="a reload by F5")
        self.key(window, "ctrl+r")
        wait_until(lambda: len(self.shown("/")) == 3, what="a reload by Ctrl+R")

        # Ctrl+plus makes the page's CSS pixels larger, so fewer fit; Ctrl+0 restores them.
        def widths():
            return [int(r["ancho"]) for r in reports() if "ancho" in r and "mostrada" not in r]
        self.key(window, "ctrl+plus")
        wait_until(lambda: widths() and widths()[-1] < width, what="zooming in")
        self.key(window, "ctrl+0")
        wait_until(lambda: widths()[-1] == width, what="zoom back to 100 %")
        self.key(window, "ctrl+minus")
        wait_until(lambda: widths()[-1] > width, what="zooming out")
        self.key(window, "ctrl+0")
        wait_until(lambda: widths()[-1] == width, what="zoom back to 100 %")

        # F12 and Ctrl+Shift+I open nothing: no window, no inspector docked in this one (which
        # would take room from the page and resize it).
        windows = self.x.run("xdotool", "search", "--onlyvisible", "--name", ".").stdout.split()
        resizes = len(widths())
        self.key(window, "F12")
        self.key(window, "ctrl+shift+i")
        time.sleep(1.5)
        self.assertEqual(
            self.x.run("xdotool", "search", "--onlyvisible", "--name", ".").stdout.split(),
            windows)
        self.assertEqual(len(widths()), resizes)

        # Alt+Left comes back from a second page, Alt+Right goes there again.
        left, top, _, _ = self.x.geometry(window)
        self.x.click(left + 120, top + 130)
        wait_until(lambda: self.shown("/segunda"), what="the second page")
        self.key(window, "alt+Left")
        wait_until(lambda: len(self.shown("/")) == 4, what="back to the first page")
        self.key(window, "alt+Right")
        wait_until(lambda: len(self.shown("/segunda")) == 2, what="forward to the second page")
        self.close(launcher, window)

    def test_ctrl_p_and_the_pages_print_open_the_print_dialog(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")

        def others():
            found = self.x.run("xdotool", "search", "--onlyvisible", "--name", ".",
                               check=False).stdout.split()
            return [w for w in found if w != window]

        before = others()
        left, top, _, _ = self.x.geometry(window)
        for start in (lambda: self.key(window, "ctrl+p"),
                      lambda: self.x.click(left + 580, top + 330)):
            start()
            dialog = wait_until(lambda: [w for w in others() if w not in before], 30,
                                "the print dialog")
            self.assertEqual(len(dialog), 1)
            # The keyboard goes to the window under the pointer (no window manager here).
            self.x.run("xdotool", "mousemove", "--window", dialog[0], "20", "20")
            self.x.run("xdotool", "key", "--clearmodifiers", "Escape")
            wait_until(lambda: others() == before, 30, "the dialog closed")
        # The page was only printed, never left or reloaded.
        self.assertEqual(len(self.shown("/")), 1)
        self.close(launcher, window)


class ZoomKeptTest(LauncherCase):
    """The zoom a cashier chose stays: on the server's next page and after a restart."""

    def first_width(self, path):
        """The page's CSS width when it first showed (each start has a server of its own)."""
        wait_until(lambda: self.shown(path), 60, f"{path} shown")
        return int(self.shown(path)[0]["ancho"])

    def last_width(self):
        return [int(r["ancho"]) for r in reports() if "ancho" in r][-1]

    def test_ctrl_plus_twice_then_ctrl_0_each_outlive_a_restart(self):
        launcher, window = self.start()
        normal = self.first_width("/")
        self.key(window, "ctrl+plus")
        wait_until(lambda: self.last_width() < normal, what="zooming in once")
        once = self.last_width()
        self.key(window, "ctrl+plus")
        wait_until(lambda: self.last_width() < once, what="zooming in twice")
        enlarged = self.last_width()

        # The server's next page shows at the same zoom.
        left, top, _, _ = self.x.geometry(window)
        self.x.click(left + 120, top + 130)
        self.assertEqual(self.first_width("/segunda"), enlarged)
        self.close(launcher, window)

        # And so does the first page after a restart, from its first paint.
        launcher, window = self.start()
        self.assertEqual(self.first_width("/"), enlarged)
        self.key(window, "ctrl+0")
        wait_until(lambda: self.last_width() == normal, what="zoom back to 100 %")
        self.close(launcher, window)

        launcher, window = self.start()
        self.assertEqual(self.first_width("/"), normal)
        self.close(launcher, window)


# Items that open, download, save or inspect: none may be offered.
FORBIDDEN = {
    "WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK", "WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW",
    "WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK",
    "WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW",
    "WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK",
    "WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW", "WEBKIT_CONTEXT_MENU_ACTION_GO_BACK",
    "WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD", "WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT",
}


class ContextMenuTest(unittest.TestCase):
    """Through the window probe, which reports the menu the shell leaves, right-clicking the
    fixture's /menu page: over empty space, a link, an image and a text field."""

    def setUp(self):
        self.assertTrue(os.access(PROBE, os.X_OK), "WINDOW_PROBE must name the probe")
        self.assertIsNone(events(), "port 8788 is already taken")
        server = subprocess.Popen(["node", FIXTURE, str(PORT)], stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        wait_until(lambda: events() is not None, what="the fixture server")
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)

    def test_only_editing_spelling_and_reload_are_offered(self):
        probe = Process([PROBE, f"http://127.0.0.1:{PORT}/menu", "--report-context-menu"],
                        self.x.env())
        self.addCleanup(probe.stop)
        window = self.x.find_window("Quillora Local", timeout=60)
        wait_until(lambda: any(r.get("pagina") == "/menu" and r.get("mostrada")
                               for r in reports()), 60, "the menu page")
        left, top, _, _ = self.x.geometry(window)

        def menus():
            return [line.split()[1:] for line in probe.lines if line.startswith("context-menu")]

        def menu_at(x, y):
            before = len(menus())
            self.x.run("xdotool", "mousemove", "--sync", str(left + x), str(top + y),
                       "click", "3")
            wait_until(lambda: len(menus()) > before, what="a context menu")
            self.assertEqual(len(menus()), before + 1)
            return set(menus()[-1])

        empty = menu_at(900, 700)
        link = menu_at(100, 130)
        image = menu_at(100, 230)
        self.x.run("xdotool", "mousemove", "--sync", str(left + 100), str(top + 330),
                   "click", "--repeat", "3", "1")  # selects the field's text
        field = menu_at(100, 330)

        for menu in (empty, link, image, field):
            self.assertFalse(menu & FORBIDDEN, menu)
        self.assertEqual(empty, {"WEBKIT_CONTEXT_MENU_ACTION_RELOAD"})
        self.assertIn("WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD", link)
        self.assertIn("WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD", image)
        self.assertTrue({"WEBKIT_CONTEXT_MENU_ACTION_CUT", "WEBKIT_CONTEXT_MENU_ACTION_COPY",
                         "WEBKIT_CONTEXT_MENU_ACTION_PASTE",
                         "WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL"} <= field, field)


if __name__ == "__main__":
    unittest.main()
