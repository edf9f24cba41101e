"""The progress line: while the server holds its answer to the till's page, a thin amber line
shows across the top of the window, over the page on show or the empty window of the first
load, and goes once the page has come; it never takes the keyboard from the page. The real launcher
on a private Xvfb, with a server that answers when the test lets it; uses port 8788 on
127.0.0.1."""

import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import LauncherCase, events, reports, stage_with_fixture  # noqa: E402
from web_view_support import wait_until  # noqa: E402
from window_support import colour, near  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "slow_page_fixture_server.js")
LINE = colour("#ff9f1c")
PAGE = colour("#1d3557")
TYPED = colour("#2a9d8f")


def ask(path):
    with urllib.request.urlopen(f"http://127.0.0.1:8788{path}", timeout=5):
        pass


class ProgressLineTest(LauncherCase):
    def setUp(self):
        super().setUp()
        self.program = stage_with_fixture(self, FIXTURE)

    def held_requests(self):
        return len([e for e in events() or [] if "retenida" in e])

    def line_at(self, window, when, below):
        """Waits until `when` (a monotonic time), then for the line across the top, with
        `below` (a predicate on a colour) just under it."""
        left, top, width, _ = self.x.geometry(window)
        time.sleep(max(0.0, when - time.monotonic()))
        return self.x.wait_for_pixels(
            lambda shot: near(shot.pixel(left + 4, top + 1), LINE, 12)
            and below(shot.pixel(left + 4, top + 8)), timeout=5)

    def line_gone(self, window):
        left, top, _, _ = self.x.geometry(window)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(left + 4, top + 1), PAGE, 12))

    def test_the_line_shows_while_the_page_is_held_and_goes_once_it_comes(self):
        launcher, window = self.start()

        # The first load: nothing of the page yet, the line over the empty window.
        wait_until(lambda: self.held_requests() >= 1, 60, "the first page's request")
        self.line_at(window, time.monotonic() + 1.5, lambda c: not near(c, LINE, 40))
        ask("/soltar")
        wait_until(lambda: self.pages_shown(), 30, "the first page")
        self.line_gone(window)

        # F5 while the server is busy: the old page stays, the line over its top pixels only.
        ask("/retener")
        self.key(window, "F5")
        wait_until(lambda: self.held_requests() >= 2, 30, "the reload's request")
        self.line_at(window, time.monotonic() + 1.5, lambda c: near(c, PAGE, 12))

        ask("/soltar")
        wait_until(lambda: len(self.pages_shown()) == 2, 30, "the reloaded page")
        self.line_gone(window)

        # The line never took the keyboard: what is typed, with no click, reaches the page's
        # field, which turns the page green. (The engine itself gives a page whose reload is on
        # its way no keys, line or not.)
        self.key(window, "h", "o", "l", "a")
        wait_until(lambda: any(r.get("texto") == "hola" for r in reports()), 30,
                   "the typed text in the page")
        left, top, _, _ = self.x.geometry(window)
        self.x.wait_for_pixels(lambda shot: near(shot.pixel(left + 4, top + 1), TYPED, 12))
        self.close(launcher, window)

    def pages_shown(self):
        return [r for r in reports() if r.get("mostrada")]


if __name__ == "__main__":
    unittest.main()
