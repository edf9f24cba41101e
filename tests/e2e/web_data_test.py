"""What the pages store survives closing and reopening the program: a persistent login cookie,
localStorage and IndexedDB, through the real launcher on a private Xvfb with a server of the
test's own. Uses port 8788 on 127.0.0.1."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_view_support import LauncherCase, events, reports, wait_until  # noqa: E402


class WebDataTest(LauncherCase):
    def test_cookie_local_storage_and_indexeddb_survive_closing_and_reopening(self):
        launcher, window = self.start()
        wait_until(lambda: any(r.get("guardado") for r in reports()), 60, "values stored")
        first = [r for r in reports() if "ls" in r]
        self.assertEqual(first, [{"pagina": "/", "cookie": "", "ls": "", "idb": ""}])
        self.close(launcher, window)
        # The cookie store is a file of ours in the per-user web data folder.
        webview = os.path.join(self.appdata, "Quillora Local", "webview")
        self.assertTrue(os.path.isfile(os.path.join(webview, "cookies.sqlite")),
                        os.listdir(webview) if os.path.isdir(webview) else webview)

        launcher, window = self.start()
        found = wait_until(lambda: [r for r in reports() if "ls" in r], 60, "a report")
        self.assertEqual(found, [{"pagina": "/", "cookie": "sesion=cajero-7",
                                  "ls": "ls-tarde", "idb": "idb-tarde"}])
        # The server saw the cookie on the page request itself, too.
        self.assertEqual([e["cookie"] for e in events() if e.get("pagina") == "/"],
                         ["sesion=cajero-7"])
        self.close(launcher, window)



if __name__ == "__main__":
    unittest.main()
