"""The window comes back by itself: a killed or hung web process reloads the page, a crash loop
stops at our Spanish error page, a failed load leaves the cashier a way back, and a server that
has ended is said so. The real launcher on a private Xvfb, with the test's server installed
beside it; uses port 8788 on 127.0.0.1."""

import os
import signal
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import LauncherCase, wait_until  # noqa: E402
from window_support import colour, near, port_accepts  # noqa: E402

# The error page's background; the fixture's pages are dark blue.
ERROR_BACKGROUND = colour("#f3f4f6")
FIXTURE_BACKGROUND = colour("#1d3557")


def descendants(pid):
    """Every process below pid, with its command name."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        if fields[0] != "Z":
            parents[int(entry)] = (int(fields[1]), name)
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, name) in parents.items():
            if ppid == parent and child not in found:
                found[child] = name
                frontier.append(child)
    return found


class RecoveryCase(LauncherCase):
    def setUp(self):
        super().setUp()
        self.log_path = os.path.join(self.appdata, "Quillora Local", "servidor-local.log")

    def messages(self):
        try:
            with open(self.log_path, encoding="utf-8") as log:
                return [line.rstrip("\n").split("] ", 1)[-1] for line in log]
        except OSError:
            return []

    def wait_message(self, predicate, timeout=30):
        return wait_until(lambda: [m for m in self.messages() if predicate(m)], timeout,
                          "a log line")

    def web_processes(self, launcher):
        return [p for p, name in descendants(launcher.process.pid).items()
                if name.startswith("WebKitWebProces")]

    def server_processes(self, launcher):
        return [p for p, name in descendants(launcher.process.pid).items() if name == "node"]

    def kill_web_process(self, launcher, sig=signal.SIGKILL):
        processes = self.web_processes(launcher)
        self.assertTrue(processes, "no web process")
        for pid in processes:
            os.kill(pid, sig)
        return processes

    def page_colour(self, window):
        left, top, _, _ = self.x.geometry(window)
        return self.x.screenshot().pixel(left + 10, top + 10)

    def wait_colour(self, window, expected, what):
        wait_until(lambda: near(self.page_colour(window), expected, 12), 30, what)


class EngineFailureTest(RecoveryCase):
    def test_killed_web_process_reloads_and_a_third_kill_shows_the_error_page(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        servers = self.server_processes(launcher)
        self.assertEqual(len(servers), 1)

        # Each kill: the server sees the page load again, and the log says why, once.
        for count in (2, 3):
            killed = self.kill_web_process(launcher)
            wait_until(lambda: len(self.shown("/")) == count, 30, f"reload {count - 1}")
            wait_until(lambda: set(self.web_processes(launcher)) - set(killed), 30,
                       "a new web process")
        reloads = [m for m in self.messages() if m.startswith("El proceso de la página terminó")]
        self.assertEqual(reloads, ["El proceso de la página terminó (fallo del proceso); se "
                                   "vuelve a cargar http://127.0.0.1:8788/."] * 2)

        # The third within two minutes: our page, not another reload.
        self.kill_web_process(launcher)
        self.wait_message(lambda m: m == "El proceso de la página terminó (fallo del proceso) "
                          "por 3ª vez en 2 minutos; se muestra la página de error en lugar de "
                          "volver a cargar.")
        self.wait_colour(window, ERROR_BACKGROUND, "the error page")
        time.sleep(2)
        self.assertEqual(len(self.shown("/")), 3)

        # "Reintentar" (focused on arrival) brings the till back.
        self.key(window, "Return")
        wait_until(lambda: len(self.shown("/")) == 4, 30, "the page after Reintentar")
        self.wait_colour(window, FIXTURE_BACKGROUND, "the till's page")

        # None of this touched the server.
        self.assertEqual(self.server_processes(launcher), servers)
        self.close(launcher, window)

    def test_a_page_hung_for_thirty_seconds_is_ended_and_reloaded(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        hung = self.kill_web_process(launcher, signal.SIGSTOP)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in hung
                                 if os.path.exists(f"/proc/{p}")])
        started = time.monotonic()
        # The engine notices when its input goes unanswered.
        self.key(window, "a")
        self.wait_message(lambda m: m == "La página no responde: http://127.0.0.1:8788/", 30)
        self.wait_message(lambda m: m == "La página sigue sin responder tras 30 s; se termina su "
                          "proceso; se vuelve a cargar http://127.0.0.1:8788/.", 60)
        self.assertGreaterEqual(time.monotonic() - started, 30)
        wait_until(lambda: len(self.shown("/")) == 2, 30, "the page loaded again")
        for pid in hung:
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the hung process gone")
        self.close(launcher, window)


class FailedLoadTest(RecoveryCase):
    def click_zone(self, window, top):
        left, window_top, _, _ = self.x.geometry(window)
        self.x.click(left + 120, window_top + top + 30)

    def test_a_file_link_leaves_the_page_on_show(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        # The engine keeps a web page from opening a local file; whether it says so or not,
        # the till's page stays, with no page of anybody's over it.
        self.click_zone(window, 600)
        time.sleep(2)
        self.assertTrue(near(self.page_colour(window), FIXTURE_BACKGROUND, 12))
        self.assertFalse([m for m in self.messages() if m.startswith("No se pudo cargar")])
        # Still the till's page: F5 reloads it, not the file.
        self.key(window, "F5")
        wait_until(lambda: len(self.shown("/")) == 2, 30, "a reload of the till's page")
        self.close(launcher, window)

    def test_nothing_listening_shows_our_page_and_volver_returns(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        self.click_zone(window, 700)
        self.wait_message(lambda m: m.startswith("No se pudo cargar http://127.0.0.1:8789/: no "
                                                 "responde"))
        self.wait_colour(window, ERROR_BACKGROUND, "the error page")
        # Reintentar has the focus; the next button is Volver.
        self.key(window, "Tab")
        self.key(window, "Return")
        wait_until(lambda: len(self.shown("/")) == 2, 30, "back on the till's page")
        self.wait_colour(window, FIXTURE_BACKGROUND, "the till's page")
        self.close(launcher, window)

    def test_a_server_that_stops_answering_is_waited_for(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        # Ten seconds without the server, and a click on a link meanwhile.
        with urllib.request.urlopen("http://127.0.0.1:8788/pausar?ms=10000", timeout=5):
            pass
        wait_until(lambda: not port_accepts(), 10, "the server paused")
        self.click_zone(window, 100)
        self.wait_message(lambda m: m.startswith("No se pudo cargar http://127.0.0.1:8788/segunda: "
                                                 "no responde"))
        self.wait_colour(window, ERROR_BACKGROUND, "the waiting page")
        # The till comes back by itself once the server answers again.
        wait_until(lambda: self.shown("/segunda"), 40, "the second page, by itself")
        self.wait_colour(window, FIXTURE_BACKGROUND, "the till's page")
        self.assertEqual(len([m for m in self.messages() if m.startswith("No se pudo cargar")]), 1)
        self.close(launcher, window)

    def test_an_ended_server_is_said_so_and_not_restarted(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        [server] = self.server_processes(launcher)
        os.kill(server, signal.SIGKILL)
        wait_until(lambda: not port_accepts(), 10, "the server gone")
        self.key(window, "F5")
        self.wait_message(lambda m: m == "El servidor local terminó por la señal 9.")
        self.wait_colour(window, ERROR_BACKGROUND, "the page saying so")
        self.key(window, "F5")
        time.sleep(2)
        self.assertEqual(self.server_processes(launcher), [])
        self.close(launcher, window)
        ended = [m for m in self.messages() if m.startswith("El servidor local terminó")]
        self.assertEqual(ended, ["El servidor local terminó por la señal 9."])


if __name__ == "__main__":
    unittest.main()
