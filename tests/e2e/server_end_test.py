"""The server's end seen as it happens: a killed server gives the stopped page at once, with no
load of the page's own, and Enter on its button gives a new run of the program; a server that
hands its port to a process of its own leaves the page as it is. The real launcher on a private
Xvfb, with the test's server installed beside it; uses port 8788 on 127.0.0.1."""

import json
import os
import signal
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recovery_test import ERROR_BACKGROUND, FIXTURE_BACKGROUND, RecoveryCase  # noqa: E402
from web_view_support import events, wait_until  # noqa: E402
from window_support import near  # noqa: E402


def runs_of(program):
    """The pids of the processes running this executable (zombies excluded)."""
    real = os.path.realpath(program)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == real:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class ServerEndTest(RecoveryCase):
    def test_a_killed_server_gives_the_stopped_page_and_enter_starts_a_new_run(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        [server] = self.server_processes(launcher)
        os.kill(server, signal.SIGKILL)
        killed = time.monotonic()
        # Nothing asks for the page: the end itself brings the line and the page.
        self.wait_message(lambda m: m == "El servidor local terminó por la señal 9.", 10)
        self.wait_colour(window, ERROR_BACKGROUND, "the stopped page")
        print(f"stopped page on screen {time.monotonic() - killed:.2f} s after the kill",
              file=sys.stderr)

        # Enter reaches the button only if it has the focus.
        self.key(window, "Return")
        # The status alone: the new run keeps the output pipes it was given open.
        self.assertEqual(launcher.process.wait(timeout=30), 0, self.messages())
        self.assertIn("Quillora Local se cierra: reapertura pedida por el usuario.",
                      self.messages())
        [new_run] = wait_until(lambda: runs_of(self.program), 30, "the new run")
        self.addCleanup(kill_if_running, new_run)
        self.assertNotEqual(new_run, launcher.process.pid)

        # A normal start of its own: its lines, its server, its page.
        wait_until(lambda: self.messages().count("Servidor local iniciado.") == 2, 60,
                   "the new run's server started")
        wait_until(lambda: self.messages().count("Servidor disponible.") == 2, 60,
                   "the new run's server answering")
        wait_until(lambda: self.shown("/"), 60, "the page, from the new server")
        window = self.x.find_window("Quillora Local", timeout=60)
        self.wait_colour(window, FIXTURE_BACKGROUND, "the till's page")
        self.assertEqual(runs_of(self.program), [new_run])

        self.x.request_close(window)
        wait_until(lambda: not runs_of(self.program), 30, "the new run closed")

    def test_a_server_that_hands_its_port_on_leaves_the_page(self):
        launcher, window = self.start()
        wait_until(lambda: self.shown("/"), 60, "the first page")
        with urllib.request.urlopen("http://127.0.0.1:8788/traspasar", timeout=30) as answer:
            heir = json.load(answer)["heredero"]
        self.addCleanup(kill_if_running, heir)
        self.wait_message(lambda m: m == "El servidor local terminó con el estado 0.")
        self.wait_message(lambda m: m == "El servidor local terminó, pero algo sigue "
                          "respondiendo en 127.0.0.1:8788: la página sigue como está.")
        # Told once the page was left alone: the till's page is still the one on screen.
        self.assertTrue(near(self.page_colour(window), FIXTURE_BACKGROUND, 12))
        self.assertIsNotNone(events())
        self.close(launcher, window)


if __name__ == "__main__":
    unittest.main()
