"""Receipts on a real CUPS queue: a cupsd of the test's own (its configuration, spool and socket
in a temporary folder) with a printer-driver-cups-pdf queue as the default printer, which
writes each job as a PDF. The launcher, on a private Xvfb, reaches it through CUPS_SERVER; its
server is print_fixture_server.js, whose receipt page carries a token of this test. A job's
text is read from the document the queue received (cupsd keeps it): the PDF that cups-pdf
writes has passed through PostScript, whose fonts no longer map their glyphs to text. Uses port
8788 on 127.0.0.1."""

import glob
import json
import os
import pwd
import re
import secrets
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import stage_with_fixture  # noqa: E402
from window_support import Process, Xvfb, port_accepts, temp_dir, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.environ.get("QUILLORA_LAUNCHER", "")
FIXTURE = os.path.join(HERE, "print_fixture_server.js")
PORT = 8788
QUEUE = "Recibos"
CUPS_PDF_PPD = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"
NOT_A_PRINTER = "Cocina-Inexistente"


class Cups:
    """cupsd in the foreground on a Unix socket of its own, with one cups-pdf queue."""

    def __init__(self, test):
        if not real_root():
            test.skipTest("cupsd runs its filters as the lp user, which needs the real root")
        self.root = temp_dir(test)
        for folder in ("spool", "cache", "state", "log", "tmp"):
            os.makedirs(os.path.join(self.root, folder))
        # The filters run as the lp user; they write their temporary files here.
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        self.socket = os.path.join(self.root, "cups.sock")
        with open(os.path.join(self.root, "cupsd.conf"), "w") as conf:
            conf.write(f"Listen {self.socket}\nLogLevel info\nWebInterface No\nBrowsing Off\n"
                       "PreserveJobFiles Yes\nDefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n"
                       "</Location>\n")
        with open(os.path.join(self.root, "cups-files.conf"), "w") as conf:
            conf.write("".join(f"{key} {os.path.join(self.root, value)}\n" for key, value in (
                ("ServerRoot", ""), ("RequestRoot", "spool"), ("CacheDir", "cache"),
                ("StateDir", "state"), ("TempDir", "tmp"), ("ErrorLog", "log/error_log"),
                ("AccessLog", "log/access_log"), ("PageLog", "log/page_log"))))
        self.process = subprocess.Popen(
            ["cupsd", "-f", "-c", os.path.join(self.root, "cupsd.conf"),
             "-s", os.path.join(self.root, "cups-files.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        # lpstat -r ends with 0 whether or not the scheduler answers yet; only its words tell.
        wait_until(lambda: self.run("lpstat", "-r", check=False).stdout.strip()
                   == "scheduler is running", 30, "cupsd")
        self.run("lpadmin", "-p", QUEUE, "-E", "-v", "cups-pdf:/", "-P", CUPS_PDF_PPD)
        self.run("lpadmin", "-d", QUEUE)
        self.started = time.time()

    def env(self):
        return {"CUPS_SERVER": self.socket, "LC_ALL": "C"}

    def run(self, *args, check=True):
        return subprocess.run(list(args), env=dict(os.environ, **self.env()),
                              capture_output=True, text=True, check=check)

    def jobs(self):
        """Every job the queue was given, done or not, as lpstat lists them."""
        out = self.run("lpstat", "-W", "all", "-o", QUEUE, check=False).stdout
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def completed(self):
        out = self.run("lpstat", "-W", "completed", "-o", QUEUE, check=False).stdout
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)


def real_root():
    """Root of the system itself, not only of a user namespace (which maps no other user)."""
    if os.getuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as uid_map:
            return uid_map.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return False


def cups_pdf_folder(user):
    """Where cups-pdf writes a user's files: the "Out" of its configuration."""
    out = "/var/spool/cups-pdf/${USER}"
    try:
        with open("/etc/cups/cups-pdf.conf") as conf:
            for line in conf:
                if line.startswith("Out "):
                    out = line[4:].strip()
    except OSError:
        pass
    entry = pwd.getpwnam(user)
    return out.replace("${HOME}", entry.pw_dir).replace("${USER}", user)


def pdf_text(path):
    return subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True,
                          check=True).stdout


def shown():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/eventos", timeout=5) as answer:
            return json.load(answer)
    except OSError:
        return None


class PrintTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(LAUNCHER, os.X_OK), "QUILLORA_LAUNCHER must name the launcher")
        self.assertFalse(port_accepts(PORT), "port 8788 is already taken")
        self.program = stage_with_fixture(self, FIXTURE)
        self.appdata = temp_dir(self)
        self.data = os.path.join(self.appdata, "Quillora Local")
        self.token = "T" + secrets.token_hex(6)
        self.title = f"Ticket {self.token}"
        self.cups = Cups(self)
        self.x = Xvfb(1280, 1024)
        self.addCleanup(self.x.stop)
        self.addCleanup(self.explain_failure)

    def explain_failure(self):
        """On a failure, what the launcher and cupsd logged, for whoever reads the output."""
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None or (not result.failures and not result.errors):
            return
        print("--- servidor-local.log", *self.log(), sep="\n")
        try:
            with open(os.path.join(self.cups.root, "log", "error_log")) as log:
                lines = [line for line in log if "Get-Jobs" not in line and
                         not line.startswith("D ") or "[Job" in line and "ATTR" not in line]
                print("--- cupsd error_log", *lines[-60:], sep="")
        except OSError:
            pass

    # --- the launcher ------------------------------------------------------------------------

    def start(self, preferences=None):
        if preferences is not None:
            os.makedirs(self.data, exist_ok=True)
            with open(self.preferences_path(), "wb") as file:
                file.write(preferences if isinstance(preferences, bytes)
                           else json.dumps(preferences).encode())
        launcher = Process([self.program], self.x.env(
            APPDATA=self.appdata, QUILLORA_TEST_TOKEN=self.token, **self.cups.env()))
        self.addCleanup(launcher.stop)
        window = self.x.find_window("Quillora Local", timeout=60)
        wait_until(shown, 60, "the receipt page")
        return launcher, window

    def preferences_path(self):
        return os.path.join(self.data, "preferencias.json")

    def log(self):
        try:
            with open(os.path.join(self.data, "servidor-local.log"), encoding="utf-8") as log:
                return [re.sub(r"^\[\d+\] ", "", line.rstrip("\n")) for line in log]
        except FileNotFoundError:
            return []

    def others(self, window):
        found = self.x.run("xdotool", "search", "--onlyvisible", "--name", ".",
                           check=False).stdout.split()
        return [w for w in found if w != window]

    def click_page(self, window):
        left, top, width, height = self.x.geometry(window)
        self.x.click(left + width // 2, top + height // 2)

    def ctrl_p(self, window):
        self.key(window, "ctrl+p")

    def key(self, window, key):
        # Xvfb without a window manager gives the keyboard to the window under the pointer.
        left, top, width, height = self.x.geometry(window)
        self.x.run("xdotool", "mousemove", str(left + width - 40), str(top + height - 40))
        self.x.run("xdotool", "key", "--clearmodifiers", key)

    def wait_dialog(self, window, before):
        dialog = wait_until(lambda: [w for w in self.others(window) if w not in before], 30,
                            "the print dialog")
        self.assertEqual(len(dialog), 1)
        return dialog[0]

    def close_dialog(self, window, dialog, before):
        self.x.run("xdotool", "mousemove", "--window", dialog, "20", "20")
        self.x.run("xdotool", "key", "--clearmodifiers", "Escape")
        wait_until(lambda: self.others(window) == before, 30, "the dialog closed")

    def receipts(self):
        """The text of each job's document as the queue received it (cupsd keeps the files),
        for the jobs whose PDF cups-pdf has written; in the order of the jobs."""
        folder = cups_pdf_folder(pwd.getpwuid(os.getuid()).pw_name)
        found = []
        for job in self.cups.completed():
            number = int(job.rsplit("-", 1)[1])
            written = [path for path in glob.glob(os.path.join(folder, f"*-job_{number}.pdf"))
                       if os.path.getmtime(path) >= self.cups.started - 1]
            if not written:
                continue
            for path in written:
                self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
            document = os.path.join(self.cups.root, "spool", f"d{number:05d}-001")
            found.append(pdf_text(document))
        return found

    def then(self, mode):
        """What the page does right after its next window.print()."""
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/modo?valor={mode}",
                                    timeout=5) as answer:
            self.assertEqual(answer.read().decode(), mode)

    def assert_tickets(self, count):
        """`count` jobs, each the whole ticket as the page showed it when it printed."""
        texts = wait_until(lambda: len(self.receipts()) == count and self.receipts(), 60,
                           f"{count} PDFs written by the queue")
        self.assertEqual([text.split() for text in texts],
                         [["RECIBO", self.token, "Mesa", "4", "-", "Total", "4500"]] * count)
        self.assertEqual(len(self.cups.jobs()), count)

    def assert_ended_with_server(self, launcher, seconds=5):
        started = time.monotonic()
        self.assertEqual(launcher.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - started, seconds, "the launcher took too long")
        wait_until(lambda: not port_accepts(PORT), seconds, "the server's end")

    # --- the cases ---------------------------------------------------------------------------

    def test_window_print_and_ctrl_p_go_to_the_default_printer_without_a_dialog(self):
        launcher, window = self.start({"impresion_directa": True})
        before = self.others(window)
        printed = f"Impreso en {QUEUE}: {self.title}"
        for count, start in enumerate((self.click_page, self.ctrl_p), 1):
            start(window)
            wait_until(lambda: len(self.cups.completed()) == count, 60, f"job {count} done")
            wait_until(lambda: self.log().count(printed) == count, 30, "the log line")
            # No dialog came up at any time of the print.
            self.assertEqual(self.others(window), before)
        texts = wait_until(lambda: len(self.receipts()) == 2 and self.receipts(), 60,
                           "two PDFs written by the queue")
        for text in texts:
            words = text.split()
            self.assertEqual(words, ["RECIBO", self.token, "Mesa", "4", "-", "Total", "4500"])
        self.assertEqual(len(self.cups.jobs()), 2)
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def test_the_receipt_is_the_page_as_it_was_when_it_printed(self):
        # A till's page goes on at once: it clears the table, or shows the next customer.
        printed = f"Impreso en {QUEUE}: {self.title}"
        launcher, window = self.start({"impresion_directa": True})
        before = self.others(window)
        for count, (mode, moved_on) in enumerate(
                (("limpiar", {"limpiada": True}), ("siguiente", {"mostrada": "/siguiente"})), 1):
            self.then(mode)
            self.click_page(window)
            wait_until(lambda: moved_on in (shown() or []), 30, f"the page's {mode}")
            wait_until(lambda: len(self.cups.completed()) == count, 60, f"job {count} done")
            wait_until(lambda: self.log().count(printed) == count, 30, "the log line")
            self.assertEqual(self.others(window), before)
            if mode == "limpiar":
                self.key(window, "F5")
                wait_until(lambda: len([e for e in shown() if e == {"mostrada": "/"}]) == 2, 30,
                           "the ticket shown again")
        self.assert_tickets(2)
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def test_two_prints_in_a_row_are_two_whole_receipts_without_a_dialog(self):
        launcher, window = self.start({"impresion_directa": True})
        before = self.others(window)
        self.then("dos")
        self.click_page(window)
        wait_until(lambda: len(self.cups.completed()) == 2, 60, "two jobs done")
        wait_until(lambda: self.log().count(f"Impreso en {QUEUE}: {self.title}") == 2, 30,
                   "two log lines")
        self.assertEqual(self.others(window), before)
        self.assert_tickets(2)
        self.assertFalse([line for line in self.log() if "No se pudo imprimir" in line])
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def test_the_dialog_prints_the_page_as_it_was_when_it_printed(self):
        launcher, window = self.start()
        before = self.others(window)
        self.then("limpiar")
        self.click_page(window)
        dialog = self.wait_dialog(window, before)
        # The page has moved on before anyone presses Print.
        wait_until(lambda: {"limpiada": True} in shown(), 30, "the table cleared")
        self.assertEqual(self.cups.jobs(), [])
        self.x.run("xdotool", "mousemove", "--window", dialog, "20", "20")
        self.x.run("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: self.others(window) == before, 30, "the dialog closed")
        wait_until(lambda: len(self.cups.completed()) == 1, 60, "the job done")
        self.assert_tickets(1)
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def test_a_printer_that_does_not_exist_prints_nothing_and_opens_the_dialog(self):
        launcher, window = self.start({"impresion_directa": True, "impresora": NOT_A_PRINTER})
        before = self.others(window)
        self.click_page(window)
        dialog = self.wait_dialog(window, before)
        self.assertIn(f"No se pudo imprimir en {NOT_A_PRINTER}: no existe esa impresora; se abre "
                      "el diálogo de impresión.", self.log())
        self.assertEqual(self.cups.jobs(), [])
        self.close_dialog(window, dialog, before)
        self.assertEqual(self.cups.jobs(), [])
        self.assertFalse([line for line in self.log() if line.startswith("Impreso en")])
        # The fallback dialog holds nothing either: Ctrl-C ends the program while it is open.
        self.click_page(window)
        self.wait_dialog(window, before)
        launcher.signal(signal.SIGINT)
        self.assert_ended_with_server(launcher)
        self.assertIn("Señal SIGINT recibida: Quillora Local se cierra y detiene el servidor "
                      "local.", self.log())

    def test_without_the_preference_the_dialog_opens_and_sigterm_still_ends_everything(self):
        launcher, window = self.start()
        before = self.others(window)
        for start in (self.click_page, self.ctrl_p):
            start(window)
            dialog = self.wait_dialog(window, before)
            self.close_dialog(window, dialog, before)
        self.assertEqual(self.cups.jobs(), [])
        self.click_page(window)
        self.wait_dialog(window, before)
        launcher.signal(signal.SIGTERM)
        self.assert_ended_with_server(launcher)
        self.assertEqual(self.cups.jobs(), [])
        self.assertIn("Señal SIGTERM recibida: Quillora Local se cierra y detiene el servidor "
                      "local.", self.log())

    def test_a_malformed_preferences_file_is_logged_once_and_left_as_it_was(self):
        malformed = b'{\n  "impresion_directa": true,\n  "impresora": "Recibos",\n}\n'
        launcher, window = self.start(malformed)
        self.assertEqual(
            [line for line in self.log() if "preferencias.json" in line],
            [f"No se pudo usar {self.preferences_path()}: no es JSON válido (línea 4, columna 1); "
             "se usan las preferencias por defecto y el archivo no se modifica."])
        # The defaults: the dialog, no job.
        before = self.others(window)
        self.click_page(window)
        dialog = self.wait_dialog(window, before)
        self.close_dialog(window, dialog, before)
        self.assertEqual(self.cups.jobs(), [])
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)
        with open(self.preferences_path(), "rb") as file:
            self.assertEqual(file.read(), malformed)
        self.assertFalse([name for name in os.listdir(self.data) if name.endswith(".tmp")])

    def test_a_queue_that_refuses_the_job_is_reported_and_the_dialog_opens(self):
        # The printing system turns the job away (cupsreject): nothing is printed, and the
        # receipt goes to the dialog instead of being reported as printed.
        self.cups.run("cupsreject", "-r", "sin papel", QUEUE)
        launcher, window = self.start({"impresion_directa": True})
        before = self.others(window)
        self.click_page(window)
        dialog = self.wait_dialog(window, before)
        failed = [line for line in self.log() if line.startswith("No se pudo imprimir")]
        self.assertEqual(len(failed), 1, self.log())
        self.assertTrue(failed[0].startswith(f"No se pudo imprimir en {QUEUE}: la impresión falló"),
                        failed[0])
        self.assertTrue(failed[0].endswith("; se abre el diálogo de impresión."), failed[0])
        self.assertFalse([line for line in self.log() if line.startswith("Impreso en")])
        self.close_dialog(window, dialog, before)
        self.assertEqual(self.cups.jobs(), [])
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)

    def test_without_a_default_queue_nothing_prints_and_the_dialog_opens(self):
        # Deleting the default queue leaves the scheduler with a queue but no default.
        self.cups.run("lpadmin", "-p", "Cocina", "-E", "-v", "cups-pdf:/", "-P", CUPS_PDF_PPD)
        self.cups.run("lpadmin", "-x", QUEUE)
        self.assertEqual(self.cups.run("lpstat", "-d", check=False).stdout.strip(),
                         "no system default destination")
        launcher, window = self.start({"impresion_directa": True})
        before = self.others(window)
        self.click_page(window)
        dialog = self.wait_dialog(window, before)
        self.assertIn("No se pudo imprimir en la impresora predeterminada: el sistema no tiene "
                      "impresora predeterminada; se abre el diálogo de impresión.", self.log())
        self.assertFalse([line for line in self.log() if line.startswith("Impreso en")])
        self.close_dialog(window, dialog, before)
        self.assertEqual(self.cups.run("lpstat", "-W", "all", "-o", check=False).stdout, "")
        self.x.request_close(window)
        self.assertEqual(launcher.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
