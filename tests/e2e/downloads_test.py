"""Exports from the till's page land in the user's download folder, as the desktop names it in
user-dirs.dirs: a server attachment and a file the page makes itself, byte for byte; the same
export twice keeps the first file and adds a numbered one; a name that climbs out of its folder
stays in it; a type the engine cannot show is saved as well; a download that breaks off leaves
no file under its name and says why; a file that takes an export's name while the export runs
is kept as it is; the notice's button opens the folder. Each outcome is one log
line, the page on show stays, and a saved file is announced over the web view for a while.
The real launcher on a private Xvfb with a server of the test's own; uses port 8788."""

import errno
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import LauncherCase, events, wait_until  # noqa: E402
from window_support import Process, colour, near  # noqa: E402

EXPORT = b"mesa;importe\n3;4500\n" + bytes(range(256))
PAGE_EXPORT = b"caja;total\n" + bytes(255 - i for i in range(256))
PAGE_COLOUR = colour("#1d3557")
# Where the page puts what starts each download (top of each, page pixels).
EXPORT_LINK, BLOB_LINK, HOSTILE_LINK, BROKEN_LINK = 200, 300, 400, 500
# In the second column: the export that waits for the test before it ends.
WAITING_LINK = 400


class DownloadsTest(LauncherCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.appdata, "casa")
        self.downloads = os.path.join(self.home, "Bajadas")
        config = os.path.join(self.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Bajadas"\n')
        # The stand-in file manager: records each folder it is asked to open.
        self.opened = os.path.join(self.appdata, "carpetas-abiertas.txt")
        manager = os.path.join(self.appdata, "carpetas.sh")
        with open(manager, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(manager, 0o755)
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "carpetas.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Carpetas\nExec=%s %%u\n"
                    "MimeType=inode/directory;\n" % manager)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=carpetas.desktop\n")

    def start(self):
        launcher = Process([self.program], self.x.env(
            APPDATA=self.appdata, HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share")))
        self.addCleanup(launcher.stop)
        return launcher, self.x.find_window("Quillora Local", timeout=60)

    def log(self):
        path = os.path.join(self.appdata, "Quillora Local", "servidor-local.log")
        with open(path, encoding="utf-8") as f:
            return [line.split("] ", 1)[1] for line in f.read().splitlines()]

    def download_lines(self):
        return [line for line in self.log() if "escarga" in line]

    def files(self):
        return sorted(os.listdir(self.downloads)) if os.path.isdir(self.downloads) else []

    def read(self, name):
        with open(os.path.join(self.downloads, name), "rb") as f:
            return f.read()

    def opened_folders(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def click_notice_button(self, window):
        """Clicks the last control of the notice over the foot of the page: its button."""
        left, top, width, height = self.x.geometry(window)
        shot = self.x.screenshot()
        middle = left + width // 2
        rows = [y for y in range(top + height - 120, top + height)
                if not near(shot.pixel(middle, y), PAGE_COLOUR)]
        self.assertTrue(rows, "no notice at the foot of the page")
        y = (rows[0] + rows[-1]) // 2
        columns = [x for x in range(left, left + width) if not near(shot.pixel(x, y), PAGE_COLOUR)]
        self.x.click(columns[-1] - 40, y)

    def test_a_file_that_takes_the_name_meanwhile_is_kept(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the till's page")
        left, top, _, _ = self.x.geometry(window)
        self.x.click(left + 580, top + WAITING_LINK + 30)
        # Under way, under a name of its own beside the final one.
        wait_until(lambda: [n for n in self.files() if n.startswith("espera.csv.")], 30,
                   "the export under way")
        theirs = b"cierre de otro programa\n"
        with open(os.path.join(self.downloads, "espera.csv"), "wb") as f:
            f.write(theirs)
        with urllib.request.urlopen("http://127.0.0.1:8788/seguir", timeout=5):
            pass
        wait_until(lambda: self.download_lines(), 30, "the export's end")
        # Slip caught: the finished export renamed over the file that appeared meanwhile.
        self.assertEqual(self.read("espera.csv"), theirs)
        # Slip caught: the complete partial file left behind once its rename failed.
        self.assertEqual(self.files(), ["espera.csv"])
        path = os.path.join(self.downloads, "espera.csv")
        self.assertEqual(self.download_lines(),
                         [f"No se pudo guardar la descarga {path}: {os.strerror(errno.EEXIST)}"])
        self.close(launcher, window)

    def test_exports_are_saved_numbered_and_logged_and_the_page_stays(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the till's page")
        left, top, width, height = self.x.geometry(window)
        foot = (left + width // 2, top + height - 30)

        def click(control):
            self.x.click(left + 120, top + control + 30)

        # The server's export.
        click(EXPORT_LINK)
        wait_until(lambda: len(self.download_lines()) == 1, what="the first export")
        first = os.path.join(self.downloads, "ventas.csv")
        self.assertEqual(self.download_lines(), ["Descarga guardada en " + first])
        self.assertEqual(self.files(), ["ventas.csv"])
        self.assertEqual(self.read("ventas.csv"), EXPORT)
        # The notice covers the foot of the page; its button opens the folder; then it goes
        # away by itself.
        self.x.wait_for_pixels(lambda shot: not near(shot.pixel(*foot), PAGE_COLOUR), 5)
        self.click_notice_button(window)
        wait_until(lambda: self.opened_folders(), 10, "the folder opened")
        # (The desktop passes a local folder as its path.)
        self.assertEqual(self.opened_folders(), [self.downloads])
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(*foot), PAGE_COLOUR), 15)

        # The same export again: the first file stays as it was, the second is numbered.
        click(EXPORT_LINK)
        wait_until(lambda: len(self.download_lines()) == 2, what="the second export")
        second = os.path.join(self.downloads, "ventas (1).csv")
        self.assertEqual(self.download_lines()[1], "Descarga guardada en " + second)
        self.assertEqual(self.files(), ["ventas (1).csv", "ventas.csv"])
        self.assertEqual(self.read("ventas.csv"), EXPORT)
        self.assertEqual(self.read("ventas (1).csv"), EXPORT)

        # An export the page makes itself.
        click(BLOB_LINK)
        wait_until(lambda: len(self.download_lines()) == 3, what="the page's export")
        self.assertEqual(self.download_lines()[2],
                         "Descarga guardada en " + os.path.join(self.downloads, "caja.txt"))
        self.assertEqual(self.read("caja.txt"), PAGE_EXPORT)

        # A type the engine cannot show, sent without being called an attachment: saved too,
        # under the address's name (to which the engine may add an extension of its own).
        self.x.click(left + 580, top + EXPORT_LINK + 30)
        wait_until(lambda: len(self.download_lines()) == 4, what="the file of no known type")
        copy = self.download_lines()[3].rsplit("/", 1)[1]
        self.assertTrue(copy.startswith("binario"), self.download_lines()[3])
        self.assertEqual(self.download_lines()[3],
                         "Descarga guardada en " + os.path.join(self.downloads, copy))
        self.assertEqual(self.read(copy), EXPORT)

        # A suggested name that climbs out of the folder stays in it.
        click(HOSTILE_LINK)
        wait_until(lambda: len(self.download_lines()) == 5, what="the hostile export")
        # (The engine itself may add the extension of the answer's type to what it suggests.)
        self.assertIn(self.download_lines()[4],
                      ["Descarga guardada en " + os.path.join(self.downloads, name)
                       for name in ("bashrc", "bashrc.csv")])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".bashrc")))
        self.assertFalse(os.path.exists(os.path.join(self.appdata, ".bashrc")))

        # One that breaks off: logged, and nothing under its name, partial or not.
        click(BROKEN_LINK)
        wait_until(lambda: len(self.download_lines()) == 6, 60, "the broken export")
        broken = os.path.join(self.downloads, "roto.csv")
        # The network's own reason (libsoup's words for an answer cut short). Slip caught: the
        # failed export moved into place anyway, its reason then a missing partial file.
        self.assertEqual(self.download_lines()[5], "No se pudo guardar la descarga " + broken +
                         ": Connection terminated unexpectedly")
        time.sleep(0.5)
        hostile = self.download_lines()[4].rsplit("/", 1)[1]
        self.assertEqual(self.files(), sorted([hostile, copy, "caja.txt", "ventas (1).csv",
                                               "ventas.csv"]))

        # The page stayed: shown once, never left.
        self.assertEqual(len(self.shown("/")), 1)
        self.assertEqual([e["pagina"] for e in events() if "pagina" in e], ["/"])
        self.close(launcher, window)


if __name__ == "__main__":
    unittest.main()
