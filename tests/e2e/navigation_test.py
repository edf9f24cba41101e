"""The staged launcher's navigation rules with the demo page, on a private Xvfb: a local link
stays in the window, an outside link leaves the page as it was and sends nothing to the outside
host (127.0.0.2, where a fixture answers at once), and new-window requests open no second
window but hand their address over once. A stand-in browser is registered for http only, so
https hand-overs fail for real and are logged. Uses port 8788 on 127.0.0.1 and 127.0.0.2."""

import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import (CountingServer, Process, Xvfb, colour, near, temp_dir,  # noqa: E402
                            wait_until)

LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")

# Where the demo page puts its controls (top of each, in page pixels).
LOCAL_LINK, OUTSIDE_LINK, BLANK_LINK, OPEN_BUTTON, APP_ORIGIN_LINK = 160, 220, 280, 340, 400
TRIALS_LINK = 460
# On the trials page: a mail link, a button that opens a window, one that asks for the position.
MAIL_LINK, POPUP_BUTTON, POSITION_BUTTON = 160, 220, 280
DEMO_BACKGROUND = colour("#0b6623")
# What the stand-in browser is asked to open, in order: the outside link, the target=_blank link.
HANDED_OVER = ["http://127.0.0.2:8788/docs", "http://127.0.0.1:8788/ticket"]


def page_loads():
    """The paths of the demo pages that reported their load, in order (None while the server
    does not answer)."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:8788/eventos", timeout=5) as answer:
            events = json.load(answer)
    except OSError:
        return None
    return [e.split("pagina=")[1] for e in events if "onload" in e and "pagina=" in e]



class NavigationTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        root = temp_dir(self)
        self.appdata = os.path.join(root, "appdata")
        self.opened = os.path.join(root, "abiertos.txt")
        # The stand-in browser: records each address it is asked to open.
        browser = os.path.join(root, "navegador.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(browser, 0o755)
        os.makedirs(os.path.join(root, "data", "applications"))
        os.makedirs(os.path.join(root, "config"))
        with open(os.path.join(root, "data", "applications", "navegador.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Navegador\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/mailto;\n" % browser)
        with open(os.path.join(root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=navegador.desktop\n"
                    "x-scheme-handler/mailto=navegador.desktop\n")
        # The demo page's outside host: it would answer a request at once, so a request that
        # got through would show (and change the page).
        self.outside = CountingServer("127.0.0.2", 8788)
        self.addCleanup(self.outside.stop)
        self.x = Xvfb(1920, 1080)
        self.addCleanup(self.x.stop)
        env = self.x.env(APPDATA=self.appdata,
                         XDG_DATA_HOME=os.path.join(root, "data"),
                         XDG_CONFIG_HOME=os.path.join(root, "config"))
        self.launcher = Process([LAUNCHER], env)
        self.addCleanup(self.launcher.stop)
        self.window = self.x.find_window("Quillora Local", timeout=60)
        self.left, self.top, _, _ = self.x.geometry(self.window)
        wait_until(lambda: page_loads() == ["/"], timeout=60)

    def click(self, control_top):
        self.x.click(self.left + 150, self.top + control_top + 22)

    def log(self):
        path = os.path.join(self.appdata, "Quillora Local", "servidor-local.log")
        with open(path, encoding="utf-8") as f:
            return [line.split("] ", 1)[1] for line in f.read().splitlines()]

    def failed_hand_overs(self):
        return [line for line in self.log() if line.startswith("No se pudo abrir ")]

    def browser_got(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def windows(self):
        found = self.x.run("xdotool", "search", "--onlyvisible", "--name", ".", check=False)
        return found.stdout.split()

    def test_links_and_new_windows(self):
        windows_before = self.windows()

        # An outside link: refused in the window before its request leaves, and handed over.
        self.click(OUTSIDE_LINK)
        wait_until(lambda: self.browser_got())
        self.assertEqual(self.browser_got(), ["http://127.0.0.2:8788/docs"])

        # window.open: no second window, one hand-over (failing: no https browser).
        self.click(OPEN_BUTTON)
        wait_until(lambda: len(self.failed_hand_overs()) == 1)
        self.assertTrue(self.failed_hand_overs()[0].startswith(
            "No se pudo abrir https://127.0.0.2:8788/promociones: "))

        # target=_blank, even to the local server: no second window, one hand-over.
        self.click(BLANK_LINK)
        wait_until(lambda: len(self.browser_got()) == 2)
        time.sleep(1.5)  # time for any duplicate hand-over or stray window to show
        self.assertEqual(self.browser_got(), HANDED_OVER)
        self.assertEqual(len(self.failed_hand_overs()), 1)
        self.assertEqual(self.windows(), windows_before)
        self.assertEqual(page_loads(), ["/"])  # the page stayed as it was
        self.assertEqual(self.outside.seen(), [])

        # The program's own packed page is not for the server's pages: the window keeps the
        # demo page (the start page would paint white), and nothing is handed over.
        self.click(APP_ORIGIN_LINK)
        time.sleep(1.5)
        shot = self.x.screenshot()
        self.assertTrue(near(shot.pixel(self.left + 1000, self.top + 700), DEMO_BACKGROUND))
        self.assertEqual(page_loads(), ["/"])
        self.assertEqual(self.browser_got(), HANDED_OVER)
        self.assertEqual(len(self.failed_hand_overs()), 1)

        # A local link stays in the window.
        self.click(LOCAL_LINK)
        wait_until(lambda: page_loads() == ["/", "/mesas"])
        self.assertEqual(self.browser_got(), HANDED_OVER)
        self.assertEqual(self.outside.seen(), [])
        self.assertEqual(self.windows(), windows_before)

    def beacons(self):
        with urllib.request.urlopen("http://127.0.0.1:8788/eventos", timeout=5) as answer:
            return json.load(answer)

    def test_mail_popups_and_permissions(self):
        windows_before = self.windows()
        self.click(TRIALS_LINK)
        wait_until(lambda: page_loads() == ["/", "/pruebas"])
        # The page opens a window on its own, with no click: refused, logged, handed to nobody.
        wait_until(lambda: "?emergente-sin-clic" in self.beacons())
        refused = "Ventana emergente rechazada (sin acción del usuario): " \
                  "http://127.0.0.1:8788/sin-clic"
        wait_until(lambda: refused in self.log())

        # A mail link: handed over with the address, subject and body only; the page stays.
        self.click(MAIL_LINK)
        wait_until(lambda: self.browser_got())
        self.assertEqual(self.browser_got(), ["mailto:caja@localhost?subject=Cierre&body=Total"])

        # A window opened by a click: handed over.
        self.click(POPUP_BUTTON)
        wait_until(lambda: len(self.browser_got()) == 2)
        self.assertEqual(self.browser_got()[1], "http://127.0.0.1:8788/ticket-clic")

        # The position: denied by the launcher (error 1, PERMISSION_DENIED), and logged.
        self.click(POSITION_BUTTON)
        wait_until(lambda: any(b.startswith("?posicion=") for b in self.beacons()))
        self.assertIn("?posicion=denegada-1", self.beacons())
        self.assertIn("Permiso denegado: geolocation (http://127.0.0.1:8788)", self.log())

        time.sleep(1.5)  # time for a stray hand-over or window to show
        self.assertEqual(self.log().count(refused), 1)
        self.assertEqual(len(self.browser_got()), 2)
        self.assertEqual(page_loads(), ["/", "/pruebas"])
        self.assertEqual(self.windows(), windows_before)
        self.assertEqual(self.failed_hand_overs(), [])


if __name__ == "__main__":
    unittest.main()
