#!/usr/bin/env python3
"""Start-up benchmark: cold and warm starts of the launcher beside a bare GTK + WebKitGTK
program and, when Debian's chromium is installed, `chromium --app` on the same page.

Every program starts with fresh data folders under its own Xvfb screen (1920x1080), with
hardware acceleration off (the launcher decides that itself on a machine without a GPU; the
bare program gets BARE_ACCEL=never; chromium gets --disable-gpu). Figures per start, from exec:

  available  the launcher log's "Servidor disponible." line (the log is polled every 2 ms);
             for the demo server alone, the first accepted connection on 127.0.0.1:8788
  pixels     one screen pixel inside the client area turns the demo page's background
             colour (polled every 2 ms); "load" below is this moment
  PSS        the whole process tree, summed from /proc/PID/smaps_rollup, two seconds after load
  CPU        time on a CPU of the whole tree's threads in the ten seconds after load, from
             each thread's scheduler statistics (nanoseconds: the 10 ms tick counters of
             /proc/PID/stat, rounded per process, swing a few-process tree by tens of ms);
             a thread that ends inside the window is not counted

Configurations, alternated round by round so that the machine's changing load spreads over
all of them:

  server alone      the demo server, exec until it accepts a connection (nothing else runs)
  launcher, cold    nothing on port 8788: the launcher starts its own (staged) server
  launcher, warm    the benchmark's demo server is already up
  bare, warm        the bare program on http://127.0.0.1:8788/, server up
  chromium, warm    chromium --app on the same address, server up

Port 8788 must be free; run it in a network namespace of its own on a shared machine:

    unshare -rn sh -c 'ip link set lo up && exec bench/startup/run.py \\
        --launcher build/stage/quillora-local --bare build/bench/startup/bench-startup-bare'
"""

import argparse
import ctypes
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from window_support import Xvfb  # noqa: E402

DEMO_BACKGROUND = (0x0b, 0x66, 0x23)
WINDOW = (280, 110, 1360, 860)  # the centred 1360x860 client area on a 1920x1080 screen
PROBE_POINT = (WINDOW[0] + 1300, WINDOW[1] + 800)
PORT = 8788
ADDRESS = f"http://127.0.0.1:{PORT}/"
PSS_DELAY = 2.0
CPU_WINDOW = 10.0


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


def process_table():
    """pid -> (parent pid, user + system ticks) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            table[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
        except (OSError, IndexError, ValueError):
            continue
    return table


def tree(pid, table=None):
    table = process_table() if table is None else table
    children = {}
    for child, (parent, _) in table.items():
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return [p for p in found if p in table]


def tree_cpu_ns(pid):
    """Nanoseconds on a CPU so far of each living thread of the tree, by thread id."""
    used = {}
    for p in tree(pid):
        try:
            threads = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                with open(f"/proc/{p}/task/{thread}/schedstat") as f:
                    used[int(thread)] = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                continue
    return used


def tree_pss_mb(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_port_closed(timeout=15):
    deadline = time.time() + timeout
    while port_open():
        if time.time() > deadline:
            sys.exit("port 8788 stayed open")
        time.sleep(0.01)


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def start_demo_server(data):
    return subprocess.Popen(
        ["node", os.path.join(ROOT, "demo", "local-server", "index.js")],
        env=dict(os.environ, QUILLORA_PORT=str(PORT), QUILLORA_DATA_DIR=data),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def server_alone():
    """exec -> the first accepted connection, in seconds."""
    data = tempfile.mkdtemp(prefix="bench-demo-")
    start = time.time()
    server = start_demo_server(data)
    while not port_open():
        if server.poll() is not None or time.time() - start > 30:
            sys.exit("the demo server did not listen")
        time.sleep(0.001)
    listening = time.time() - start
    stop(server)
    wait_port_closed()
    shutil.rmtree(data, ignore_errors=True)
    return {"available": listening}


def program_run(probe, command, env, log=None):
    """One start of a windowed program: the figures of the module's docstring."""
    start = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    available = pixels = None
    deadline = start + 60
    while time.time() < deadline and pixels is None:
        if log is not None and available is None:
            try:
                with open(log, encoding="utf-8") as f:
                    if "Servidor disponible." in f.read():
                        available = time.time() - start
            except OSError:
                pass
        if probe.pixel(*PROBE_POINT) == DEMO_BACKGROUND:
            pixels = time.time() - start
        time.sleep(0.002)
    result = {"available": available, "pixels": pixels, "pss": None, "cpu": None}
    if pixels is not None:
        loaded = time.time()
        before = tree_cpu_ns(process.pid)
        time.sleep(max(0.0, loaded + PSS_DELAY - time.time()))
        result["pss"] = tree_pss_mb(process.pid)
        time.sleep(max(0.0, loaded + CPU_WINDOW - time.time()))
        after = tree_cpu_ns(process.pid)
        result["cpu"] = sum(t - before.get(thread, 0) for thread, t in after.items()) / 1e6
    stop(process)
    while probe.pixel(*PROBE_POINT) == DEMO_BACKGROUND:
        time.sleep(0.01)
    return result


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, help="the staged quillora-local")
    parser.add_argument("--bare", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--warmup", type=int, default=1,
                        help="rounds run first and not counted: the first start of each program "
                        "reads it from disk and builds font and shader caches")
    args = parser.parse_args()
    if port_open():
        sys.exit("something already listens on 127.0.0.1:8788")

    x = Xvfb(1920, 1080)
    probe = PixelProbe(x.display)
    homes = []

    def fresh_env(**extra):
        home = tempfile.mkdtemp(prefix="bench-home-")
        homes.append(home)
        return home, x.env(HOME=home, APPDATA=home, XDG_DATA_HOME=home + "/data",
                           XDG_CACHE_HOME=home + "/cache", XDG_CONFIG_HOME=home + "/config",
                           **extra)

    def launcher():
        home, env = fresh_env()
        return program_run(probe, [args.launcher], env,
                           log=os.path.join(home, "Quillora Local", "servidor-local.log"))

    def bare():
        _, env = fresh_env(BARE_ACCEL="never")
        return program_run(probe, [args.bare, ADDRESS], env)

    def chromium():
        home, env = fresh_env()
        command = [args.chromium, f"--app={ADDRESS}", f"--user-data-dir={home}/chromium",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--disable-gpu",
                   f"--window-position={WINDOW[0]},{WINDOW[1]}",
                   f"--window-size={WINDOW[2]},{WINDOW[3]}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        return program_run(probe, command, env)

    cold = [("server alone", server_alone), ("launcher, cold", launcher)]
    warm = [("launcher, warm", launcher), ("bare, warm", bare)]
    if args.chromium:
        warm.append(("chromium --app, warm", chromium))
    results = {name: [] for name, _ in cold + warm}
    loads = []
    try:
        for run in range(args.warmup + args.runs):
            with open("/proc/loadavg") as f:
                loads.append(float(f.read().split()[0]))
            for name, measure in cold:
                results[name].append(measure())
                wait_port_closed()
            data = tempfile.mkdtemp(prefix="bench-demo-")
            server = start_demo_server(data)
            while not port_open():
                time.sleep(0.01)
            try:
                for name, measure in warm:
                    results[name].append(measure())
            finally:
                stop(server)
                wait_port_closed()
                shutil.rmtree(data, ignore_errors=True)
            label = "warm-up" if run < args.warmup else f"round {run + 1 - args.warmup}"
            for name, _ in cold + warm:
                r = results[name][-1]
                print(f"{label} {name}: " + ", ".join(
                    f"{k} {v:.3f}" for k, v in r.items() if v is not None), file=sys.stderr)
    finally:
        x.stop()
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)

    loads = loads[args.warmup:]
    summary = {name: {k: median([r.get(k) for r in runs[args.warmup:]])
                      for k in ("available", "pixels", "pss", "cpu")}
               for name, runs in results.items()}
    print(f"{args.runs} alternated rounds, medians; 1-minute load average at each round's "
          f"start: {', '.join(f'{v:.1f}' for v in loads)}")
    print(f"{'configuration':24} {'available ms':>12} {'pixels ms':>10} {'PSS MB':>8} "
          f"{'CPU ms':>8}")
    for name, s in summary.items():
        print(f"{name:24} {s['available'] * 1000:12.0f} {s['pixels'] * 1000:10.0f} "
              f"{s['pss']:8.0f} {s['cpu']:8.0f}")

    server, cold_l = summary["server alone"], summary["launcher, cold"]
    warm_l, bare_w = summary["launcher, warm"], summary["bare, warm"]
    print("targets:")
    print(f"  warm pixels / bare pixels                    {warm_l['pixels'] / bare_w['pixels']:.3f}"
          "  (<= 0.95)")
    print(f"  warm PSS / bare PSS                          {warm_l['pss'] / bare_w['pss']:.3f}"
          "  (<= 1.05)")
    print(f"  cold pixels / (server listening + bare)      "
          f"{cold_l['pixels'] / (server['available'] + bare_w['pixels']):.3f}  (<= 0.85)")
    print(f"  cold available - server listening           "
          f"{(cold_l['available'] - server['available']) * 1000:.0f} ms  (<= 260 ms)")
    print(f"  launcher tree CPU in 10 s after load         cold {cold_l['cpu']:.0f} ms, "
          f"warm {warm_l['cpu']:.0f} ms  (<= 20 ms)")


if __name__ == "__main__":
    main()
