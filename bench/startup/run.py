#!/usr/bin/env python3
"""Start-up benchmark: the staged launcher against a bare GTK + WebKitGTK program.

For each run, from exec: the time until the demo page's onload beacon reaches the demo server,
and the time until the page's pixels are on screen (one screen pixel inside the client area,
polled every 2 ms, turns the demo page's background colour). Then, two seconds later, the PSS
of the program and its WebKit processes, summed from /proc/PID/smaps_rollup. The demo server
listens on 127.0.0.1:8788 before any run starts; every program gets fresh data folders.

    run.py --launcher build/stage/quillora-local --bare build/bench/startup/bench-startup-bare
           [--runs 7]

Configurations, alternated run by run: launcher and bare, each with hardware acceleration
left to its default and turned off.
"""

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from window_support import Xvfb  # noqa: E402

DEMO_BACKGROUND = (0x0b, 0x66, 0x23)
PROBE_POINT = (280 + 1300, 110 + 800)  # inside the centred 1360x860 client area
PORT = 8788

# The demo server, loaded with a hook that prints the wall-clock time of every beacon.
SERVER_WRAPPER = r"""
const http = require('http');
const create = http.createServer;
http.createServer = (handler) => create((req, res) => {
  if (req.url.startsWith('/beacon')) {
    console.log('beacon ' + (performance.timeOrigin + performance.now()) / 1000);
  }
  handler(req, res);
});
require(process.argv[1]);
"""


class PixelProbe:
    """Reads one pixel of the root window through Xlib."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)
        value = self.x11.XGetPixel(image, 0, 0)
        self.x11.XDestroyImage(image)
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def tree_pss_mb(pid):
    """PSS of the program and its WebKit processes, in MB."""
    total = 0
    for p in descendants(pid):
        if p != pid and not comm(p).startswith("WebKit"):
            continue
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def one_run(x, probe, beacons, command, env):
    beacons.clear()
    start = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    pixels = None
    deadline = start + 60
    while time.time() < deadline:
        if probe.pixel(*PROBE_POINT) == DEMO_BACKGROUND:
            pixels = time.time() - start
            break
        time.sleep(0.002)
    while not beacons and time.time() < deadline:
        time.sleep(0.002)
    beacon = beacons[0] - start if beacons else None
    time.sleep(2.0)
    pss = tree_pss_mb(process.pid)
    tree = descendants(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    # Let the web engine's processes go before the next run starts.
    for _ in range(500):
        if not any(os.path.exists(f"/proc/{p}") and comm(p).startswith("WebKit") for p in tree):
            break
        time.sleep(0.01)
    while probe.pixel(*PROBE_POINT) == DEMO_BACKGROUND:
        time.sleep(0.01)
    return beacon, pixels, pss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    x = Xvfb(1920, 1080)
    probe = PixelProbe(x.display)
    server = subprocess.Popen(
        ["node", "-e", SERVER_WRAPPER, os.path.join(ROOT, "demo", "local-server", "index.js")],
        env=dict(os.environ, QUILLORA_PORT=str(PORT),
                 QUILLORA_DATA_DIR=tempfile.mkdtemp(prefix="bench-demo-")),
        stdout=subprocess.PIPE, text=True)
    beacons = []

    first = server.stdout.readline()
    if "escuchando" not in first:
        server.wait()
        x.stop()
        sys.exit("the demo server could not listen on port 8788 (is another one running?)")

    def read():
        for line in server.stdout:
            if line.startswith("beacon "):
                beacons.append(float(line.split()[1]))

    threading.Thread(target=read, daemon=True).start()

    configs = [
        ("launcher, acceleration default", [args.launcher], {"QUILLORA_WEBVIEW_ACCELERATION": "default"}),
        ("launcher, acceleration never", [args.launcher], {"QUILLORA_WEBVIEW_ACCELERATION": "never"}),
        ("launcher, its own choice", [args.launcher], {}),
        ("bare, acceleration default", [args.bare, f"http://127.0.0.1:{PORT}/"], {}),
        ("bare, acceleration never", [args.bare, f"http://127.0.0.1:{PORT}/"], {"BARE_ACCEL": "never"}),
    ]
    results = {name: [] for name, _, _ in configs}
    try:
        for run in range(args.runs):
            for name, command, extra in configs:
                home = tempfile.mkdtemp(prefix="bench-home-")
                env = x.env(HOME=home, APPDATA=home, XDG_DATA_HOME=home + "/data",
                            XDG_CACHE_HOME=home + "/cache", **extra)
                results[name].append(one_run(x, probe, beacons, command, env))
                shutil.rmtree(home, ignore_errors=True)
                print(f"run {run + 1} {name}: beacon {results[name][-1][0]}, "
                      f"pixels {results[name][-1][1]}, pss {results[name][-1][2]:.0f} MB",
                      file=sys.stderr)
    finally:
        server.terminate()
        x.stop()

    def median(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    summary = {name: tuple(median([r[i] for r in runs]) for i in range(3))
               for name, runs in results.items()}
    print(f"{'configuration':34} {'beacon ms':>10} {'pixels ms':>10} {'PSS MB':>8}")
    for name, (beacon, pixels, pss) in summary.items():
        print(f"{name:34} {beacon * 1000:10.0f} {pixels * 1000:10.0f} {pss:8.0f}")
    best_bare = min((v for k, v in summary.items() if k.startswith("bare")),
                    key=lambda v: v[1])
    print("ratios to the bare program's best configuration (by pixels):")
    for name, values in summary.items():
        if name.startswith("launcher"):
            print(f"  {name:32} beacon {values[0] / best_bare[0]:.3f}  "
                  f"pixels {values[1] / best_bare[1]:.3f}  PSS {values[2] / best_bare[2]:.3f}")


if __name__ == "__main__":
    main()
