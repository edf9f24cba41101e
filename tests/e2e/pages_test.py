"""Our own pages (every page the launcher shows in place of an address) in a real window of the
gtk shell on Xvfb, each checked by axe-core inside the web view (pages-probe, path in
PAGES_PROBE; axe-core in AXE_JS) and read as a keyboard user meets it."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_support import Process, Xvfb, temp_dir  # noqa: E402

PROBE = os.environ.get("PAGES_PROBE", "")
AXE = os.environ.get("AXE_JS", "")

# What a screen reader user or a keyboard-only technician cannot get past.
BLOCKING = ("serious", "critical")


class OurPagesTest(unittest.TestCase):
    def test_each_page_passes_axe_and_starts_on_its_first_button(self):
        self.assertTrue(os.access(PROBE, os.X_OK), "PAGES_PROBE must name the probe program")
        self.assertTrue(os.path.isfile(AXE), "AXE_JS must name axe.min.js (scripts/axe-core.sh)")
        x = Xvfb()
        self.addCleanup(x.stop)
        probe = Process([PROBE, AXE], x.env(APPDATA=temp_dir(self)))
        self.addCleanup(probe.stop)
        probe.wait_line(lambda line: line in ("done", "page-ended") or
                        line.startswith("check-failed"), timeout=150)
        self.assertIn("done", probe.lines, "\n".join(probe.lines) + probe.stderr)

        pages = {}
        for line in probe.lines:
            if line.startswith("page "):
                name, report = line[len("page "):].split("\t", 1)
                pages[name] = json.loads(report)
        # The ended server's page and the crash-loop page are among them, and a failed load's.
        for name in ("servidor detenido", "cierres repetidos de la página",
                     "no responde (el servidor)", "error de carga (fuera)"):
            self.assertIn(name, pages)

        problems = []
        for name, page in pages.items():
            for violation in page["violations"]:
                if violation["impact"] in BLOCKING:
                    problems.append(f"{name}: {violation['id']} ({violation['impact']}: "
                                    f"{violation['help']}) en {violation['nodes']}")
            if page["lang"] != "es":
                problems.append(f"{name}: lang={page['lang']!r}, no \"es\"")
            if len(page["headings"]) != 1 or not page["headings"][0]:
                problems.append(f"{name}: encabezados h1 {page['headings']}")
            if page["mains"] != 1:
                problems.append(f"{name}: {page['mains']} regiones main")
            buttons = page["buttons"]
            if any(not text for text in buttons):
                problems.append(f"{name}: un botón sin texto en {buttons}")
            # The keyboard starts on the first button and meets the buttons in reading order,
            # and nothing else.
            if buttons and page["focus"] != buttons[0]:
                problems.append(f"{name}: el foco está en {page['focus']!r}, no en {buttons[0]!r}")
            if page["tabOrder"] != buttons:
                problems.append(f"{name}: orden del tabulador {page['tabOrder']} y no {buttons}")
        if problems:
            self.fail("\n".join(problems))


if __name__ == "__main__":
    unittest.main()
