"""The gtk shell on a real X server (Xvfb, no window manager): a program that opens one window
through the shell (window-probe, path in WINDOW_PROBE) against a node server on loopback."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import CountingServer, Process, Xvfb, colour, near, temp_dir  # noqa: E402

PROBE = os.environ.get("WINDOW_PROBE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
START, SECOND, OUTSIDE, FRAME = (colour(c) for c in ("#2a7fff", "#1fa34a", "#d12020", "#f0c020"))


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(PROBE, os.X_OK), "WINDOW_PROBE must name the probe program")
        self.appdata = temp_dir(self)

    def start_x(self, width=1920, height=1080):
        x = Xvfb(width, height)
        self.addCleanup(x.stop)
        return x

    def start_server(self):
        server = Process(["node", os.path.join(HERE, "window_fixture_server.js")], os.environ)
        self.addCleanup(server.stop)
        port = int(server.wait_line(lambda line: line.startswith("port ")).split()[1])
        return server, port

    def start_probe(self, x, *args):
        probe = Process([PROBE, *args], x.env(APPDATA=self.appdata))
        self.addCleanup(probe.stop)
        return probe

    def hook_lines(self, probe):
        return [line for line in probe.lines if line.startswith(("navigation", "new-window"))]

    def test_window_size_place_hints_page_and_sigint(self):
        x = self.start_x()
        server, port = self.start_server()
        home = f"http://127.0.0.1:{port}/"
        probe = self.start_probe(x, f"http://127.0.0.1:{port}")
        probe.wait_line("ready")
        self.assertIn("monitor 1920x1080 scale 1.000000", probe.lines)

        window = x.find_window("Quillora Local")
        self.assertEqual(x.title(window), "Quillora Local")
        self.assertEqual(x.geometry(window), (280, 110, 1360, 860))
        self.assertEqual(x.min_size_hint(window), (1024, 700))

        # The page itself, not a blank or white view: its colour fills the client area.
        x.wait_for_pixels(lambda shot: near(shot.pixel(280 + 1300, 110 + 800), START) and
                          near(shot.pixel(280 + 650, 110 + 20), START))
        server.wait_line("GET /beacon?onload")
        # The frame from the refused host loaded inside the page and never reached the hook.
        server.wait_line("GET /frame")
        x.wait_for_pixels(lambda shot: near(shot.pixel(280 + 650, 110 + 200), FRAME))
        self.assertEqual(self.hook_lines(probe), ["navigation allowed " + home])
        # The WebKit data of the web view goes below the per-user base folder.
        self.assertTrue(os.path.isdir(os.path.join(self.appdata, "Quillora Local", "webview")))

        probe.signal(signal.SIGINT)
        self.assertEqual(probe.wait(), 0)
        self.assertEqual(probe.lines[-1], "exit")
        self.assertEqual(probe.lines.count("exit"), 1)

    def test_warm_engine_serves_the_first_window(self):
        x = self.start_x()
        server, port = self.start_server()
        home = f"http://127.0.0.1:{port}/"
        probe = self.start_probe(x, f"http://127.0.0.1:{port}", "--warm")
        probe.wait_line("ready")
        # Before any window: the engine's own processes already run.
        warm = dict(line.split()[1:] for line in probe.lines if line.startswith("warm "))
        self.assertIn("WebKitWebProces", warm)
        self.assertIn("WebKitNetworkPr", warm)

        x.find_window("Quillora Local")
        x.wait_for_pixels(lambda shot: near(shot.pixel(280 + 1300, 110 + 800), START))
        server.wait_line("GET /beacon?onload")
        # The first address loaded, and the first the server was asked for, is the page's.
        self.assertEqual(self.hook_lines(probe)[0], "navigation allowed " + home)
        self.assertEqual(server.lines[1], "GET /")
        # The page went to the warm web process; no second one was started for it.
        web_processes = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except (OSError, ValueError):
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            if parent == probe.process.pid and comm == "WebKitWebProces":
                web_processes.append(entry)
        self.assertEqual(web_processes, [warm["WebKitWebProces"]])

    def test_hooks_then_close_request(self):
        x = self.start_x()
        server, port = self.start_server()
        base = f"http://127.0.0.1:{port}"
        probe = self.start_probe(x, base + "/")
        window = x.find_window("Quillora Local")
        left, top, _, _ = x.geometry(window)
        x.wait_for_pixels(lambda shot: near(shot.pixel(left + 1300, top + 800), START))
        server.wait_line("GET /beacon?onload")

        # target=_blank link and window.open(): one new-window call each, no navigation call,
        # and no second window.
        x.click(left + 150, top + 50)
        probe.wait_line(f"new-window {base}/ticket")
        x.click(left + 150, top + 200)
        probe.wait_line(f"new-window {base}/popup")
        # A main-frame link to a host the hook refuses: asked once, and the page stays.
        x.click(left + 150, top + 350)
        probe.wait_line(f"navigation refused http://localhost:{port}/outside")
        time.sleep(1.0)
        shot = x.screenshot()
        self.assertTrue(near(shot.pixel(left + 1300, top + 800), START),
                        shot.pixel(left + 1300, top + 800))
        # An allowed link: asked once, and the new page shows.
        x.click(left + 150, top + 500)
        x.wait_for_pixels(lambda shot: near(shot.pixel(left + 1300, top + 800), SECOND))

        self.assertEqual(self.hook_lines(probe), [
            f"navigation allowed {base}/",
            f"new-window {base}/ticket",
            f"new-window {base}/popup",
            f"navigation refused http://localhost:{port}/outside",
            f"navigation allowed {base}/second",
        ])
        self.assertEqual(x.run("xdotool", "search", "--onlyvisible", "--name", ".",
                               check=False).stdout.split(), [str(window)])
        self.assertNotIn("GET /ticket", server.lines)
        self.assertNotIn("GET /popup", server.lines)
        # The refused host is this very server under another name: its request never came.
        self.assertNotIn("GET /outside", server.lines)

        x.request_close(window)
        self.assertEqual(probe.wait(), 0)
        self.assertEqual(probe.lines[-1], "exit")
        self.assertEqual(probe.lines.count("exit"), 1)

    def test_frames_navigating_while_the_main_frame_leaves(self):
        # Frames inside the page navigate the whole time the main frame tries to leave for a
        # refused host: the hook hears of the main frame's own address every time, never of a
        # frame's, and the page stays.
        x = self.start_x()
        server, port = self.start_server()
        base = f"http://127.0.0.1:{port}"
        refused = [f"navigation refused http://localhost:{port}/outside?{n}" for n in range(1, 11)]
        probe = self.start_probe(x, base + "/race")
        probe.wait_line(lambda line: line == refused[-1] or "/frame" in line)
        time.sleep(1.0)
        self.assertEqual(self.hook_lines(probe), ["navigation allowed " + base + "/race"] + refused)

    def test_refused_main_frame_loads_never_reach_the_outside_host(self):
        # A link, a location change, a form GET and a form POST towards an outside host: each is
        # refused before its request leaves, and the page on show stays. The outside host's
        # frame inside the page shows that host does hear what is sent to it.
        x = self.start_x()
        server, port = self.start_server()
        outside = CountingServer("127.0.0.2")
        self.addCleanup(outside.stop)
        to = f"127.0.0.2:{outside.port}"
        start = f"http://127.0.0.1:{port}/leave?to={to}"
        probe = self.start_probe(x, start)
        window = x.find_window("Quillora Local")
        left, top, _, _ = x.geometry(window)
        x.wait_for_pixels(lambda shot: near(shot.pixel(left + 1300, top + 800), START))
        server.wait_line("GET /beacon?onload")
        deadline = time.monotonic() + 30
        while outside.seen() != ["GET /frame"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(outside.seen(), ["GET /frame"])

        attempts = [(0, f"http://{to}/link"), (150, f"http://{to}/location"),
                    (300, f"http://{to}/form-get?mesa=3"), (450, f"http://{to}/form-post")]
        for block_top, address in attempts:
            with self.subTest(address=address):
                x.click(left + 150, top + block_top + 50)
                probe.wait_line("navigation refused " + address)
        time.sleep(1.0)
        self.assertEqual(outside.seen(), ["GET /frame"])
        self.assertEqual(self.hook_lines(probe), ["navigation allowed " + start] +
                         ["navigation refused " + address for _, address in attempts])
        shot = x.screenshot()
        self.assertTrue(near(shot.pixel(left + 1300, top + 800), START),
                        shot.pixel(left + 1300, top + 800))
        self.assertEqual(server.lines.count("GET /beacon?onload"), 1)

    def test_a_saved_file_is_announced_politely_and_the_page_keeps_the_keys(self):
        x = self.start_x()
        server, port = self.start_server()
        folder = temp_dir(self)
        probe = self.start_probe(x, f"http://127.0.0.1:{port}/export", "--save-downloads", folder)
        probe.wait_line("download cierre-de-caja.csv")
        line = probe.wait_line(lambda line: line.startswith("notice-a11y "))
        # Read through ATK in the window's own process, as a screen reader gets it: a polite
        # notification named by its text, whose button is named, and the keyboard still on the
        # page underneath.
        self.assertEqual(line, "notice-a11y role=notification live=polite focus=web-view "
                               "button=Abrir carpeta name=Guardado cierre-de-caja.csv")
        with open(os.path.join(folder, "cierre-de-caja.csv")) as saved:
            self.assertEqual(saved.read(), "mesa;importe\n3;12.50\n")

    def test_small_screen_shrinks_window_and_sigterm(self):
        # 1280x720 without a window manager (no title bar): the 1360x860 request shrinks to the
        # work area less the 16-pixel margin, and stays centred.
        x = self.start_x(1280, 720)
        server, port = self.start_server()
        probe = self.start_probe(x, f"http://127.0.0.1:{port}/", "--min", "1024", "566.4")
        window = x.find_window("Quillora Local")
        self.assertEqual(x.geometry(window), (8, 8, 1264, 704))
        # A fractional minimum is rounded up, never down.
        self.assertEqual(x.min_size_hint(window), (1024, 567))

        probe.signal(signal.SIGTERM)
        self.assertEqual(probe.wait(), 0)
        self.assertEqual(probe.lines[-1], "exit")

    def test_failing_setup_is_fatal_without_exit_event(self):
        x = self.start_x()
        probe = self.start_probe(x, "http://127.0.0.1:9/", "--fail-setup", "ventana imposible")
        self.assertEqual(probe.wait(), 101)
        self.assertIn("ventana imposible", probe.stderr)
        self.assertEqual(probe.lines, ["setup"])

    def test_no_display_fails_the_build(self):
        unused = Xvfb()
        display = unused.display
        unused.stop()
        for value, shown in ((None, "DISPLAY="), (display, "DISPLAY=" + display)):
            with self.subTest(display=value):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env["GDK_BACKEND"] = "x11"
                if value is not None:
                    env["DISPLAY"] = value
                result = subprocess.run([PROBE, "http://127.0.0.1:9/"], env=env,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 101)
                self.assertIn("no se pudo abrir la pantalla (" + shown + ")", result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
