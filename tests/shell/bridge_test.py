"""The application origin and the command bridge in a real web view (Xvfb, no window manager):
bridge-probe (path in BRIDGE_PROBE) runs the launcher's own configuration with test pages
packed in beside the start page; pages report what they saw to an HTTP server of this test."""

import http.server
import json
import os
import queue
import socketserver
import struct
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from window_support import Process, Xvfb, temp_dir  # noqa: E402

PROBE = os.environ.get("BRIDGE_PROBE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "bridge-pages")
START_PAGE = os.path.join(HERE, "..", "..", "frontend", "index.html")

# Shared by the pages this server hands out: calls through the message channel, reports back.
CLIENT = """
const REPORT = location.origin + "/report";
function report(name, value) {
  new Image().src = REPORT + "/" + name + "?" + encodeURIComponent(JSON.stringify(value));
}
let nextId = 1;
const waiting = new Map();
window.addEventListener("message", (event) => {
  let message;
  try { message = JSON.parse(event.data); } catch (e) { return; }
  const reply = message && message["shell:reply"];
  if (reply && waiting.has(reply.id)) { waiting.get(reply.id)(reply); waiting.delete(reply.id); }
});
function send(cmd, target, onReply) {
  const id = nextId++;
  waiting.set(id, onReply);
  (target || window).postMessage(JSON.stringify({"shell:invoke": {id, cmd, args: {}}}), "*");
  return id;
}
// The reply to a call, or "no answer" once an ordinary call sent the same way after it (the
// sentinel) has been answered: calls are answered in the order they were posted.
async function call(cmd, target) {
  let answer = "no answer";
  const id = send(cmd, target, (reply) => { answer = reply; });
  await new Promise((resolve) => send("app:name", target, resolve));
  waiting.delete(id);
  return answer;
}
"""

REMOTE = """<!doctype html><html><head><meta charset="utf-8"><title>remota</title></head><body>
<a id="origin" href="app://localhost/">origen de la aplicación</a>
<script>%s
(async () => {
  const baseline = document.createElement("iframe");
  document.body.appendChild(baseline);
  const fresh = new Set(Object.getOwnPropertyNames(baseline.contentWindow));
  const ours = ["REPORT", "report", "nextId", "waiting", "send", "call"];
  // Frame indices ("0" is the baseline frame itself) and this page's own names aside.
  const added = Object.getOwnPropertyNames(window).filter(
      (name) => !fresh.has(name) && !ours.includes(name) && !/^[0-9]+$/.test(name));
  let fetched;
  try { fetched = (await fetch("app://localhost/")).status; } catch (e) { fetched = "refused"; }
  report("remote", {title: await call("window:title"), name: await call("app:name"),
                    added, fetched, webkit: typeof window.webkit,
                    frozen: Object.isFrozen(Object.prototype)});
  // The link to the application origin, then a page of this test's server: the engine puts
  // navigations to the window in the order they start, so once the second has been put, the
  // first never will be (the probe prints each).
  document.getElementById("origin").click();
  location.href = "/after.html";
})();
</script></body></html>""" % CLIENT

FRAME = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>%s
(async () => {
  report("frame", {own: await call("window:title"), via_parent: await call("window:title", parent)});
})();
</script></body></html>""" % CLIENT


class ReportServer:
    """Serves the remote pages and collects the pages' reports."""

    def __init__(self):
        self.reports = queue.Queue()
        reports = self.reports

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path.startswith("/report/"):
                    reports.put((path[len("/report/"):], json.loads(urllib.parse.unquote(query))))
                    body, kind = b"", "image/gif"
                elif path == "/after.html":
                    body, kind = b"<!doctype html><title>after</title>", "text/html"
                elif path in ("/remote.html", "/frame.html"):
                    body = (REMOTE if path == "/remote.html" else FRAME).encode()
                    kind = "text/html; charset=utf-8"
                elif path == "/hostile.html":
                    # The same page as the packed one, from a remote origin.
                    with open(os.path.join(PAGES, "hostile.html"), "rb") as f:
                        body = f.read()
                    kind = "text/html; charset=utf-8"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait(self, name, timeout=30):
        """The report called name; other reports that come first are kept for later."""
        kept = []
        try:
            while True:
                got = self.reports.get(timeout=timeout)
                if got[0] == name:
                    return got[1]
                kept.append(got)
        except queue.Empty:
            raise AssertionError(f"no report {name!r} within {timeout} s") from None
        finally:
            for item in kept:
                self.reports.put(item)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(PROBE, os.X_OK), "BRIDGE_PROBE must name the probe program")
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.server = ReportServer()
        self.addCleanup(self.server.stop)
        self.appdata = temp_dir(self)

    def start_probe(self, label, address, **env):
        probe = Process([PROBE, label, address, PAGES], self.x.env(APPDATA=self.appdata, **env))
        self.addCleanup(probe.stop)
        probe.wait_line("ready")
        return probe

    def local_calls(self, label="main", frame=None):
        query = "report=" + urllib.parse.quote(self.server.url("/report"), safe="")
        if frame:
            query += "&frame=" + urllib.parse.quote(self.server.url(frame), safe="")
        return self.start_probe(label, "app://localhost/calls.html?" + query)

    def test_local_page_in_main_window(self):
        self.local_calls(frame="/frame.html")
        calls = self.server.wait("calls")
        self.assertEqual(calls["title"], {"id": 1, "ok": True, "value": "Bridge probe"})
        self.assertEqual(calls["version"]["value"], "1.0.0")
        # Outside the default sets: refused, and the window keeps its title.
        self.assertFalse(calls["set_title"]["ok"])
        self.assertIn("no permitida", calls["set_title"]["error"])
        self.assertFalse(calls["exit"]["ok"])
        self.assertTrue(calls["listen"]["ok"])
        self.assertTrue(calls["emit"]["ok"])
        self.assertEqual(self.server.wait("event"),
                         {"listener": calls["listen"]["value"], "event": "prueba",
                          "payload": {"mesa": 3}})
        self.assertEqual(calls["forged"], "no answer")
        self.assertEqual(calls["globals"], {"webkit": "undefined", "frozen": False})
        self.assertEqual(self.x.title(self.x.find_window("Bridge probe")), "Bridge probe")

        # A cross-origin frame inside the local page: refused on its own, and its parent
        # does not lend it the right either.
        frame = self.server.wait("frame")
        self.assertFalse(frame["own"]["ok"], frame)
        self.assertIn("remoto", frame["own"]["error"])
        self.assertFalse(frame["via_parent"]["ok"], frame)

    def test_every_path_serves_the_start_page(self):
        # What the web view itself received for each address, main resource and headers.
        paths = ["/", "/index.html", "/index", "/a/b/c"]
        addresses = ["app://localhost" + path for path in paths]
        probe = Process([PROBE, "main", addresses[0], PAGES, "--inspect", *addresses[1:]],
                        self.x.env(APPDATA=self.appdata))
        self.addCleanup(probe.stop)
        probe.wait_line("inspected")
        with open(START_PAGE, "rb") as f:
            start = f.read()
        served = [line.split(" ") for line in probe.lines if line.startswith("served ")]
        self.assertEqual([fields[1] for fields in served], addresses)
        for _, address, mime, csp, body in served:
            self.assertEqual(mime, "text/html", address)
            self.assertEqual(csp, "csp=none", address)
            self.assertEqual(bytes.fromhex(body), start, address)

    def test_another_window_label_is_refused(self):
        self.local_calls(label="caja")
        calls = self.server.wait("calls")
        self.assertFalse(calls["title"]["ok"])
        self.assertIn('"caja"', calls["title"]["error"])
        self.assertFalse(calls["version"]["ok"])

    def test_remote_page_gets_errors_no_globals_and_cannot_reach_the_origin(self):
        probe = self.start_probe("main", self.server.url("/remote.html"))
        remote = self.server.wait("remote")
        for command in ("title", "name"):
            self.assertFalse(remote[command]["ok"], remote)
            self.assertIn("remoto", remote[command]["error"])
        self.assertEqual(remote["added"], [])
        self.assertEqual(remote["fetched"], "refused")
        self.assertEqual(remote["webkit"], "undefined")
        self.assertFalse(remote["frozen"])
        # Fault caught: a remote page opening the application origin. Its link went nowhere:
        # the engine never put it to the window before the page's next navigation.
        after = "navigation " + self.server.url("/after.html")
        probe.wait_line(after)
        before = probe.lines[:probe.lines.index(after)]
        self.assertNotIn("navigation app://localhost/", before)

    def test_oversized_deep_and_misshapen_calls_leave_the_window_answering(self):
        # The same hostile page as the application's own page, as a remote page, and as a
        # remote frame inside the application's page; each then makes one ordinary call.
        report = urllib.parse.quote(self.server.url("/report"), safe="")
        remote = self.server.url(f"/hostile.html?report={report}&name=")
        frame = urllib.parse.quote(remote + "frame", safe="")
        probe = self.start_probe(
            "main", f"app://localhost/hostile.html?report={report}&name=local&frame={frame}")
        malformed = lambda id: {"id": id, "ok": False, "error": "llamada mal formada"}  # noqa: E731
        expected = {"over_cap": "no answer", "huge": "no answer", "deep": malformed(3),
                    "deep_huge": "no answer", "not_object": malformed(None),
                    "cmd_not_text": malformed(6), "args_list": malformed(7),
                    "args_text": malformed(8)}
        # Faults caught: an oversized, deep or misshapen call answered when it must be dropped,
        # or left unanswered when it must be refused, or the window no longer answering after.
        local = self.server.wait("local", timeout=60)
        self.assertEqual(local.pop("late"), [])
        self.assertEqual(local.pop("after"), {"id": 9, "ok": True, "value": "Bridge probe"})
        self.assertEqual(local, expected)
        framed = self.server.wait("frame", timeout=60)
        self.assertEqual(framed.pop("late"), [])
        self.assertEqual(framed.pop("after"), {
            "id": 9, "ok": False,
            "error": "orden no permitida para contenido remoto: window:title"})
        self.assertEqual(framed, expected)
        probe.stop()

        probe = self.start_probe("main", remote + "remote")
        alone = self.server.wait("remote", timeout=60)
        self.assertEqual(alone.pop("late"), [])
        self.assertIn("remoto", alone.pop("after")["error"])
        self.assertEqual(alone, expected)
        self.assertIsNone(probe.process.poll())
        self.assertEqual(self.x.title(self.x.find_window("Bridge probe")), "Bridge probe")

    def test_window_icon_at_the_desktop_large_icon_size(self):
        for dpi, size in ((None, 32), (144, 48)):
            with self.subTest(dpi=dpi):
                if dpi:
                    self.x.run("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                               "RESOURCE_MANAGER", f"Xft.dpi:\t{dpi}\n")
                probe = self.start_probe("main", self.server.url("/frame.html"))
                window = self.x.find_window("Bridge probe")
                self.assertEqual(self.x.icon_size(window), (size, size))
                probe.stop()


if __name__ == "__main__":
    unittest.main()
