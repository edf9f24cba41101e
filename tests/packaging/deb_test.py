"""The Debian package on this very machine: checked by lintian, installed with dpkg, the
installed program started under Xvfb on the server it carries, then removed with dpkg -r.

Run as root (dpkg), in a network namespace of its own (port 8788), by
tests/packaging/check-deb.sh. QUILLORA_DEB names the package; QUILLORA_SERVER_DIR the server
folder it was built with (the demo server by default, whose page these tests look at)."""

import configparser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from window_support import Process, Xvfb, colour, near  # noqa: E402

DEB = os.environ.get("QUILLORA_DEB", "")
SERVER_DIR = os.environ.get("QUILLORA_SERVER_DIR", os.path.join(ROOT, "demo"))
OPT = "/opt/quillora-local"
PORT = 8788
PAGE_GREEN = colour("#0b6623")
LINE = re.compile(r"\[(0|[1-9][0-9]*)\] (.*)")

# One home folder for the whole run: the user whose data the removal must leave alone.
HOME = tempfile.mkdtemp(prefix="quillora-deb-home-")
DATA = os.path.join(HOME, ".local", "share", "Quillora Local")


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def installed():
    status = run("dpkg-query", "-W", "-f=${Status}", "quillora-local", check=False).stdout
    return status == "install ok installed"


def setUpModule():
    # Not a skip: CI runs this check to prove the package, and a skip would read as a pass.
    if os.geteuid() != 0:
        raise AssertionError("dpkg needs root: run this check as root")
    if not os.path.isfile(DEB):
        raise AssertionError("QUILLORA_DEB must name the package")
    if installed():
        raise AssertionError("quillora-local is installed already; remove it before this test")
    result = run("dpkg", "-i", DEB, check=False)
    if result.returncode != 0:
        raise AssertionError("dpkg -i failed:\n" + result.stdout + result.stderr)


def tearDownModule():
    # A failed run must not leave the package on the machine.
    if installed():
        run("dpkg", "-r", "quillora-local", check=False)
    shutil.rmtree(HOME, ignore_errors=True)


def app_version():
    with open(os.path.join(ROOT, "launcher", "app.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def control_field(name):
    return run("dpkg-deb", "-f", DEB, name).stdout.strip()


def ico_images(path):
    """{size: PNG bytes} straight from the .ico's directory (a width byte of 0 means 256)."""
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<H", data, 4)[0]
    images = {}
    for index in range(count):
        width, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        images[width or 256] = data[offset:offset + length]
    return images


def tree(folder):
    """{relative path: bytes} of every file under a folder."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def user_env(x, **extra):
    """The session of a user whose data lives in the default place (no APPDATA)."""
    env = x.env(HOME=HOME, PATH="/usr/local/bin:/usr/bin:/bin", **extra)
    env.pop("APPDATA", None)
    env.pop("XDG_DATA_HOME", None)
    return env


class Session:
    """One run of the installed program on a private X server."""

    def __init__(self, test, command):
        self.test = test
        self.x = Xvfb(1920, 1080)
        test.addCleanup(self.x.stop)
        self.already = len(self.messages())
        self.process = Process([command], user_env(self.x))
        test.addCleanup(self.process.stop)

    @staticmethod
    def messages():
        try:
            with open(os.path.join(DATA, "servidor-local.log"), encoding="utf-8") as log:
                lines = log.read().splitlines()
        except FileNotFoundError:
            return []
        return [LINE.fullmatch(line).group(2) for line in lines]

    def wait_start(self, timeout=60):
        """The messages this run logged, once it logged six."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = self.messages()[self.already:]
            if len(new) >= 6:
                return new
            time.sleep(0.05)
        self.test.fail(f"the program logged {self.messages()[self.already:]} in {timeout} s")

    def close(self):
        window = self.x.find_window("Quillora Local")
        self.x.request_close(window)
        self.test.assertEqual(self.process.wait(), 0, self.process.stderr)


NORMAL_START = [
    "Recursos: " + OPT,
    "Node: " + OPT + "/resources/node/node",
    "Servidor: " + OPT + "/resources/app/local-server/index.js",
    "Datos: " + DATA + "/data",
    "Servidor local iniciado.",
    "Servidor disponible.",
]


class InstalledPackageTest(unittest.TestCase):
    def test_control_fields(self):
        version = app_version()
        self.assertEqual(os.path.basename(DEB), f"quillora-local_{version}_amd64.deb")
        self.assertEqual(control_field("Version"), version)
        depends = [d.strip() for d in control_field("Depends").split(",")]
        self.assertTrue(any(re.fullmatch(r"nodejs \(>= \d+(\.\d+)*\)", d) for d in depends),
                        depends)
        # Computed from the binaries, not listed by hand: the web engine and the C library.
        names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
        self.assertLessEqual({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0"}, names)

    def test_lintian_finds_nothing(self):
        result = run("lintian", "--fail-on", "error,warning", "--display-info", DEB,
                     check=False)
        print("\nlintian:\n" + (result.stdout or "(nada)"), file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")

    def test_layout_under_opt(self):
        program = os.path.join(OPT, "quillora-local")
        self.assertFalse(os.path.islink(program), "the resource folder follows the real path")
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        self.assertTrue(os.path.isfile(
            os.path.join(OPT, "web-extensions", "libshell-web-extension.so")))
        # The server folder, file for file.
        self.assertEqual(tree(os.path.join(OPT, "resources", "app")), tree(SERVER_DIR))
        # The runtime is Debian's Node.js, at least the version the package asks for.
        node = os.path.join(OPT, "resources", "node", "node")
        self.assertEqual(os.readlink(node), "/usr/bin/node")
        minimum = re.search(r"nodejs \(>= (\d+)", control_field("Depends")).group(1)
        major = run(node, "-p", "process.versions.node.split('.')[0]").stdout.strip()
        self.assertGreaterEqual(int(major), int(minimum))
        # The command on the PATH is the program itself.
        command = shutil.which("quillora-local", path="/usr/bin:/bin")
        self.assertIsNotNone(command)
        self.assertEqual(os.path.realpath(command), program)

    def test_menu_entry_and_icons(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read("/usr/share/applications/quillora-local.desktop", encoding="utf-8")
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Name"], "Quillora Local")
        self.assertIn("Office", desktop["Categories"].split(";"))
        executable = shutil.which(desktop["Exec"].split()[0], path="/usr/bin:/bin")
        self.assertEqual(os.path.realpath(executable), os.path.join(OPT, "quillora-local"))
        # Every image of the program's icon, at its own size, under the entry's icon name.
        images = ico_images(os.path.join(ROOT, "launcher", "icons", "icon.ico"))
        hicolor = "/usr/share/icons/hicolor"
        name = desktop["Icon"] + ".png"
        found = {int(size.split("x")[0]) for size in os.listdir(hicolor)
                 if os.path.isfile(os.path.join(hicolor, size, "apps", name))}
        self.assertEqual(found, set(images))
        for size, png in images.items():
            with open(os.path.join(hicolor, f"{size}x{size}", "apps", name), "rb") as f:
                self.assertEqual(f.read(), png, size)

    def test_installed_program_starts_its_server_and_shows_the_page(self):
        session = Session(self, os.path.join(OPT, "quillora-local"))
        self.assertEqual(session.wait_start(), NORMAL_START)
        session.x.wait_for_pixels(lambda shot: near(shot.pixel(960, 540), PAGE_GREEN))
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/eventos", timeout=5) as reply:
            self.assertIn("?onload", reply.read().decode())
        # The menu entry's window class is the one the window carries.
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read("/usr/share/applications/quillora-local.desktop", encoding="utf-8")
        window = session.x.find_window("Quillora Local")
        wm_class = session.x.run("xprop", "-id", str(window), "WM_CLASS").stdout
        self.assertIn(f'"{entry["Desktop Entry"]["StartupWMClass"]}"', wm_class)
        session.close()


class RemovalTest(unittest.TestCase):
    def test_removal_leaves_the_data_folder(self):
        # Once more through the command on the PATH: the same installation is found.
        session = Session(self, "quillora-local")
        self.assertEqual(session.wait_start(), NORMAL_START)
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/", timeout=5) as reply:
            page = reply.read().decode()
        session.close()
        before = tree(DATA)
        self.assertIn("servidor-local.log", before)
        self.assertIn(os.path.join("data", "arranques.txt"), before)
        starts = before[os.path.join("data", "arranques.txt")].decode()
        self.assertIn(f"Arranques del servidor: {starts}<", page)

        result = run("dpkg", "-r", "quillora-local", check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(installed())
        for gone in (OPT, "/usr/bin/quillora-local",
                     "/usr/share/applications/quillora-local.desktop",
                     "/usr/share/icons/hicolor/256x256/apps/quillora-local.png"):
            self.assertFalse(os.path.lexists(gone), gone)
        self.assertEqual(tree(DATA), before)


def load_tests(loader, standard_tests, pattern):
    # The removal comes last: it takes away what the other tests look at.
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(InstalledPackageTest))
    suite.addTests(loader.loadTestsFromTestCase(RemovalTest))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
