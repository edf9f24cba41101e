"""The Windows setup program under Wine, in a prefix and a home folder of its own: an older
version installed and used, the current one installed over it, the installed runtime serving
the installed server, the installed program without a WebView2 runtime, and the silent
uninstall; then the runtime check of an interactive install on a private X server.

Run by tests/packaging/check-windows-setup.sh, in a network namespace of its own (port 8788).
QUILLORA_SETUP names the setup program, QUILLORA_WINDOWS_STAGE the Windows stage it was built
from and QUILLORA_SERVER_DIR the server folder it carries. The steps share one Wine prefix and
run in order."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from window_support import Xvfb, port_accepts  # noqa: E402

SETUP = os.environ.get("QUILLORA_SETUP", "")
STAGE = os.environ.get("QUILLORA_WINDOWS_STAGE", "")
SERVER_DIR = os.environ.get("QUILLORA_SERVER_DIR", os.path.join(ROOT, "demo"))
# The launcher with fake WebView2 objects (tests/win32-shell/instance_probe.cpp): the program
# that stays open under Wine.
PROBE = os.environ.get("QUILLORA_INSTANCE_PROBE", "")
NSI = os.path.join(ROOT, "packaging", "windows", "quillora-local.nsi")
PORT = 8788
PRODUCT = "Quillora Local"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + PRODUCT
# The value that opens the program with the user's session.
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
WEBVIEW2_KEY = (r"HKCU\Software\Microsoft\EdgeUpdate\Clients"
                r"\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}")
OLD_VERSION = "0.9.0"

WORK = tempfile.mkdtemp(prefix="quillora-setup-")
ENV = dict(os.environ)
ENV.update({
    "HOME": os.path.join(WORK, "home"),  # the prefix's Desktop links to it
    "WINEPREFIX": os.path.join(WORK, "prefix"),
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    # No Mono or Gecko (their installers would go looking online), and no menu entries or
    # icons written into the Linux desktop from the shortcuts we make.
    "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe=d",
})
ENV.pop("DISPLAY", None)



def wine(*args, check=True, timeout=180, env=None):
    return subprocess.run(["wine", *args], env=env or ENV, capture_output=True, timeout=timeout,
                          check=check)


def settle():
    """Waits until every process of the prefix has ended (a setup program returns early)."""
    subprocess.run(["wineserver", "-w"], env=ENV, timeout=180, check=True)


def unix_path(windows_path):
    out = wine("winepath", "-u", windows_path).stdout.decode().strip()
    return out


def windows_env(name):
    return wine("cmd", "/c", f"echo %{name}%").stdout.decode().strip()


def reg_values(key):
    """{name: data} of a registry key, or None when it does not exist."""
    result = wine("reg", "query", key, check=False)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        match = re.match(r"\s+(\S.*?)\s+(REG_\w+)\s+(.*)$", line)
        if match:
            data = match.group(3).strip()
            values[match.group(1)] = int(data, 16) if match.group(2) == "REG_DWORD" else data
    return values


def tree(folder):
    """{relative path: (size, SHA-256)} of every file under a folder."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                data = f.read()
            files[os.path.relpath(path, folder)] = (len(data), hashlib.sha256(data).hexdigest())
    return files


def app_version():
    with open(os.path.join(ROOT, "launcher", "app.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def setUpModule():
    for name, value in (("QUILLORA_SETUP", SETUP), ("QUILLORA_WINDOWS_STAGE", STAGE),
                        ("QUILLORA_INSTANCE_PROBE", PROBE)):
        if not os.path.exists(value):
            raise AssertionError(f"{name} must name an existing path, not {value!r}")
    os.makedirs(ENV["HOME"])
    subprocess.run(["wineboot", "--init"], env=ENV, capture_output=True, timeout=300,
                   check=True)
    wine("reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", "win10", "/f")
    settle()
    global PROGRAMS, APPDATA, DATA, WEB_DATA, INSTALL, INSTALL_WIN, SHORTCUTS
    APPDATA = unix_path(windows_env("APPDATA"))
    DATA = os.path.join(APPDATA, PRODUCT)
    # The web view's own data (cookies, storage, cache), under the program's identifier.
    WEB_DATA = os.path.join(unix_path(windows_env("LOCALAPPDATA")), "com.quillora.local",
                            "WebView2")
    INSTALL_WIN = windows_env("LOCALAPPDATA") + "\\Programs\\" + PRODUCT
    INSTALL = unix_path(INSTALL_WIN)
    SHORTCUTS = [
        os.path.join(APPDATA, "Microsoft", "Windows", "Start Menu", "Programs",
                     PRODUCT + ".lnk"),
        os.path.join(unix_path(windows_env("USERPROFILE")), "Desktop", PRODUCT + ".lnk"),
    ]


def tearDownModule():
    subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True, check=False)
    shutil.rmtree(WORK, ignore_errors=True)


def older_setup():
    """The same setup program as an older version would have been: version 0.9.0, another
    runtime, and a server with a file the current one no longer has."""
    old = os.path.join(WORK, "old")
    stage = os.path.join(old, "stage")
    os.makedirs(os.path.join(stage, "resources", "node"))
    for name in ("quillora-local.exe", "WebView2Loader.dll"):
        shutil.copy(os.path.join(STAGE, name), stage)
    with open(os.path.join(stage, "resources", "node", "node.exe"), "wb") as f:
        f.write(b"MZ runtime of the older version")
    server = os.path.join(old, "server")
    shutil.copytree(SERVER_DIR, server)
    with open(os.path.join(server, "local-server", "retirado.js"), "w") as f:
        f.write("// only the older version had this file\n")
    setup = os.path.join(old, f"Quillora-Local-{OLD_VERSION}-setup.exe")
    subprocess.run(["makensis", "-V1", "-WX", f"-DVERSION={OLD_VERSION}", f"-DSTAGE={stage}",
                    f"-DSERVER={server}", f"-DOUTDIR={old}", NSI], check=True,
                   capture_output=True, timeout=600)
    return setup


def install(setup, *options):
    result = wine(setup, "/S", *options, check=False)
    settle()
    return result.returncode


def autostart():
    """The Run value that opens the program with the session, or None."""
    return (reg_values(RUN_KEY) or {}).get(PRODUCT)


class WindowsSetupTest(unittest.TestCase):
    maxDiff = None

    def assert_installed(self, version):
        files = tree(INSTALL)
        stage = tree(STAGE)
        node = os.path.join("resources", "node", "node.exe")
        for name in ("quillora-local.exe", "WebView2Loader.dll", node):
            self.assertEqual(files[name], stage[name], name)
        self.assertIn("desinstalar.exe", files)
        self.assertEqual(tree(os.path.join(INSTALL, "resources", "app")), tree(SERVER_DIR))
        self.assertEqual(set(files) - {"quillora-local.exe", "WebView2Loader.dll",
                                       "desinstalar.exe"},
                         {os.path.join("resources", "node", "node.exe")} |
                         {os.path.join("resources", "app", p) for p in tree(SERVER_DIR)})

        entry = reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(entry, "no uninstall entry")
        exe = INSTALL_WIN + "\\quillora-local.exe"
        self.assertEqual(entry["DisplayName"], PRODUCT)
        self.assertEqual(entry["DisplayVersion"], version)
        self.assertEqual(entry["Publisher"], "Quillora")
        self.assertEqual(entry["DisplayIcon"], exe + ",0")
        self.assertEqual(entry["UninstallString"], f'"{INSTALL_WIN}\\desinstalar.exe"')
        self.assertEqual(entry["QuietUninstallString"], f'"{INSTALL_WIN}\\desinstalar.exe" /S')
        size_kib = sum(size for size, _ in files.values()) / 1024
        self.assertLess(abs(entry["EstimatedSize"] - size_kib), 0.02 * size_kib + 8,
                        (entry["EstimatedSize"], size_kib))

        for shortcut in SHORTCUTS:
            with open(shortcut, "rb") as f:
                link = f.read()
            # The link's target, stored by the shell as the installed program's full path.
            self.assertTrue(exe.encode("utf-16-le") in link or exe.encode("latin-1") in link,
                            shortcut)

    def data_folder(self):
        """Everything of the user's: the data folder and the web view's data."""
        found = {}
        for folder in (DATA, WEB_DATA):
            if os.path.isdir(folder):
                found.update({os.path.join(folder, k): v for k, v in tree(folder).items()})
        return found

    def test_1_older_version_installed_and_used(self):
        self.assertEqual(install(older_setup()), 0)
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"], OLD_VERSION)
        # A new installation opens with the session, by the program's quoted path.
        self.assertEqual(autostart(), f'"{INSTALL_WIN}\\quillora-local.exe"')
        # And the user turns that off, as the task manager or the check box would leave it.
        wine("reg", "delete", RUN_KEY, "/v", PRODUCT, "/f")
        self.assertTrue(os.path.isfile(
            os.path.join(INSTALL, "resources", "app", "local-server", "retirado.js")))
        # The hall's data, as a launcher run of that version leaves it.
        os.makedirs(os.path.join(DATA, "data"))
        for name, text in (("servidor-local.log", "[1765000000] Recursos: C:\\viejo\n"),
                           ("servidor-node.log", "escuchando\n"),
                           (os.path.join("data", "ventas.json"), '{"mesa 3": 4500}\n')):
            with open(os.path.join(DATA, name), "w", encoding="utf-8") as f:
                f.write(text)
        # And what the web view kept of the pages: the login cookie among it.
        os.makedirs(os.path.join(WEB_DATA, "EBWebView", "Default", "Network"))
        with open(os.path.join(WEB_DATA, "EBWebView", "Default", "Network", "Cookies"), "wb") as f:
            f.write(b"SQLite format 3\0 sesion=cajero-7")

    def test_2_install_over_it_replaces_the_program_and_keeps_the_data(self):
        self.assertEqual(os.path.basename(SETUP), f"Quillora-Local-{app_version()}-setup.exe")
        before = self.data_folder()
        self.assertTrue(before)
        self.assertEqual(install(SETUP), 0)
        self.assert_installed(app_version())
        self.assertEqual(self.data_folder(), before)
        # The user's choice outlives the upgrade, either way.
        self.assertIsNone(autostart())
        wine("reg", "add", RUN_KEY, "/v", PRODUCT, "/d", f'"{INSTALL_WIN}\\quillora-local.exe"',
             "/f")
        self.assertEqual(install(SETUP), 0)
        self.assertEqual(autostart(), f'"{INSTALL_WIN}\\quillora-local.exe"')

    def test_3_installed_runtime_serves_the_installed_server(self):
        app = INSTALL_WIN + "\\resources\\app"
        env = dict(ENV, QUILLORA_PORT=str(PORT),
                   QUILLORA_DATA_DIR=windows_env("APPDATA") + "\\" + PRODUCT + "\\data",
                   NODE_ENV="production")
        server = subprocess.Popen(
            ["wine", INSTALL_WIN + "\\resources\\node\\node.exe", app + "\\local-server\\index.js"],
            env=env, cwd=unix_path(app), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            page = None
            # A wine prefix that has just been stopped can take minutes to come up again on a
            # busy machine: the bound only ends a run that would never show anything.
            deadline = time.monotonic() + 300
            while page is None and time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/", timeout=5) as reply:
                        page = reply.read().decode()
                except OSError:
                    time.sleep(0.5)
            self.assertIsNotNone(page, "the installed server never answered")
            self.assertIn("<h1>Quillora Local</h1>", page)
            self.assertIn("Arranques del servidor: 1<", page)
        finally:
            subprocess.run(["wineserver", "-k"], env=ENV, check=False)
            server.wait(timeout=30)
        with open(os.path.join(DATA, "data", "arranques.txt")) as f:
            self.assertEqual(f.read(), "1")

    def test_4_installed_program_ends_on_the_missing_webview2_runtime(self):
        before = self.data_folder()
        result = wine(INSTALL_WIN + "\\quillora-local.exe", check=False, timeout=60)
        stderr = result.stderr.decode("utf-8", errors="replace")
        self.assertEqual(result.returncode, 101, stderr)
        self.assertTrue(stderr.startswith("No se pudo iniciar Quillora Local: no está instalado "
                                          "Microsoft Edge WebView2 Runtime"), stderr)
        # Nothing started, nothing logged.
        self.assertEqual(self.data_folder(), before)

    # While the program runs (the launcher with fake WebView2 objects, as Wine has no runtime,
    # put in the installed program's place), the setup program and the uninstaller change
    # nothing; a server it left behind when it was killed is ended, and the upgrade goes on.

    def start_program(self):
        """The program, installed and open: its window on a private X server, its server up."""
        shutil.copy(PROBE, os.path.join(INSTALL, "quillora-local.exe"))
        x = Xvfb(1280, 800)
        self.addCleanup(x.stop)
        log = os.path.join(DATA, "servidor-local.log")
        lines = 0
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                lines = len(f.read().splitlines())
        program = subprocess.Popen(["wine", INSTALL_WIN + "\\quillora-local.exe"],
                                   env=dict(ENV, DISPLAY=x.display), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(program.wait, timeout=60)
        self.addCleanup(wine, "taskkill", "/F", "/IM", "quillora-local.exe", check=False)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    if any(line.endswith("] Servidor disponible.")
                           for line in f.read().splitlines()[lines:]):
                        return program
            time.sleep(0.2)
        self.fail("the program never had its server up")

    def kill_program(self, program):
        """Ends the program at once, as the task manager would: its server stays."""
        wine("taskkill", "/F", "/IM", "quillora-local.exe", check=False)
        program.wait(timeout=60)
        self.assertTrue(port_accepts(), "the server did not outlive its launcher")

    def test_4a_while_the_program_runs_nothing_is_changed(self):
        program = self.start_program()
        before, entry = tree(INSTALL), reg_values(UNINSTALL_KEY)
        self.assertEqual(wine(SETUP, "/S", check=False).returncode, 2)
        # In place, so that its own status comes back instead of its copy's: "_?=" must end
        # the command line, unquoted, which only a batch file hands over as it is.
        batch = os.path.join(WORK, "desinstalar-en-sitio.bat")
        with open(batch, "w", encoding="ascii", newline="\r\n") as f:
            f.write(f'@"{INSTALL_WIN}\\desinstalar.exe" /S _?={INSTALL_WIN}\n'
                    "@exit /b %ERRORLEVEL%\n")
        uninstall = wine("cmd", "/c", "Z:" + batch.replace("/", "\\"), check=False)
        self.assertEqual(uninstall.returncode, 2, uninstall.stdout)
        self.assertEqual(tree(INSTALL), before)
        self.assertEqual(reg_values(UNINSTALL_KEY), entry)
        self.assertTrue(port_accepts())
        self.kill_program(program)

    def test_4b_a_server_left_running_is_ended_and_the_upgrade_goes_on(self):
        self.assertTrue(port_accepts(), "no server was left by the step before")
        self.assertEqual(install(SETUP), 0)
        self.assertFalse(port_accepts())
        self.assert_installed(app_version())

    def test_4c_a_server_left_running_for_the_uninstaller(self):
        self.kill_program(self.start_program())

    def test_5_silent_uninstall_removes_the_program_and_keeps_the_data(self):
        self.assertIsNotNone(autostart(), "the step before should leave the program opening")
        before = self.data_folder()
        result = wine(INSTALL_WIN + "\\desinstalar.exe", "/S", check=False)
        self.assertEqual(result.returncode, 0)
        settle()  # the uninstaller runs on from a copy of itself
        self.assertFalse(os.path.exists(INSTALL), os.listdir(INSTALL)
                         if os.path.exists(INSTALL) else None)
        for shortcut in SHORTCUTS:
            self.assertFalse(os.path.exists(shortcut), shortcut)
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertEqual(self.data_folder(), before)
        self.assertFalse(port_accepts(), "the server left running was not ended")
        self.assertIsNone(autostart())

    def test_6_a_silent_install_with_sinarranque_does_not_open_with_the_session(self):
        self.assertEqual(install(SETUP, "/SINARRANQUE"), 0)
        self.assert_installed(app_version())
        self.assertIsNone(autostart())
        self.assertEqual(wine(INSTALL_WIN + "\\desinstalar.exe", "/S", check=False).returncode, 0)
        settle()
        self.assertFalse(os.path.exists(INSTALL))


class WebView2CheckTest(unittest.TestCase):
    """An interactive install first looks for the runtime: without one (or with the version a
    removed runtime leaves behind) it says so before anything else; with one it goes
    straight to its first page. The setup program is stopped there each time."""

    CAPTION = "Falta Microsoft Edge WebView2"
    FIRST_PAGE = "Instalación de " + PRODUCT

    def setUp(self):
        self.x = Xvfb(1280, 800)
        self.addCleanup(self.x.stop)

    def first_window(self):
        env = dict(ENV, DISPLAY=self.x.display)
        process = subprocess.Popen(["wine", SETUP], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            # A wine prefix that has just been stopped can take minutes to come up again on a
            # busy machine: the bound only ends a run that would never show anything.
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                for title in (self.CAPTION, self.FIRST_PAGE):
                    found = self.x.run("xdotool", "search", "--onlyvisible", "--name",
                                       "^" + re.escape(title) + "$", check=False)
                    if found.stdout.split():
                        return title
                time.sleep(0.2)
            self.fail("the setup program showed no window")
        finally:
            subprocess.run(["wineserver", "-k"], env=ENV, check=False)
            process.wait(timeout=30)

    def test_runtime_versions(self):
        for pv, expected in ((None, self.CAPTION), ("0.0.0.0", self.CAPTION),
                             ("120.0.2210.91", self.FIRST_PAGE)):
            with self.subTest(pv=pv):
                if pv is None:
                    wine("reg", "delete", WEBVIEW2_KEY, "/f", check=False)
                else:
                    wine("reg", "add", WEBVIEW2_KEY, "/v", "pv", "/d", pv, "/f")
                self.assertEqual(self.first_window(), expected)
        wine("reg", "delete", WEBVIEW2_KEY, "/f", check=False)
        # Stopped at its first window, the setup program left nothing behind.
        self.assertFalse(os.path.exists(INSTALL))


def load_tests(loader, standard_tests, pattern):
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(WindowsSetupTest))
    suite.addTests(loader.loadTestsFromTestCase(WebView2CheckTest))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
