#!/usr/bin/env python3
"""Memory of a program on the gtk shell while pages throw oversized, deeply nested and
misshapen calls at the command bridge, against the same program idle.

Usage: memory.py BRIDGE_PROBE [--rounds N] [--huge MB]

bridge-probe runs the launcher's configuration in one window on a private Xvfb. Each scenario
is a fresh process on tests/shell/bridge-pages/hostile.html: "idle" makes one ordinary call
only; "local" and "remote" post the whole hostile set N times (a message of HUGE MB, one just
over the cap, calls nested 40 and 500,000 levels, calls of the wrong shape) from the
application's own page and from a remote one. Printed per scenario, in MiB: the UI process's
resident size at the end (VmRSS) and its peak (VmHWM), and the web processes' peak."""

import argparse
import os
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "config"))
from bridge_test import PAGES, ReportServer  # noqa: E402
from window_support import Process, Xvfb  # noqa: E402


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(pid):
    found = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    found.append(child)
        except OSError:
            pass
    return found


def scenario(probe_path, x, server, appdata, name, address):
    probe = Process([probe_path, "main", address, PAGES], x.env(APPDATA=appdata))
    try:
        probe.wait_line("ready")
        result = server.wait(name, timeout=600)
        time.sleep(2.0)  # let what the calls left behind be freed
        pid = probe.process.pid
        web_peak = max((status_kib(p, "VmHWM") for p in web_processes(pid)), default=0)
        return (result, status_kib(pid, "VmRSS") / 1024, status_kib(pid, "VmHWM") / 1024,
                web_peak / 1024)
    finally:
        probe.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--huge", type=int, default=64, help="largest message, MB")
    args = parser.parse_args()

    x = Xvfb()
    server = ReportServer()
    folder = tempfile.TemporaryDirectory(prefix="bridge-memory-")
    appdata = folder.name
    try:
        report = urllib.parse.quote(server.url("/report"), safe="")
        query = f"report={report}&rounds={args.rounds}&huge={args.huge}"
        scenarios = [
            ("idle", f"app://localhost/hostile.html?report={report}&rounds=0&name=idle"),
            ("local", f"app://localhost/hostile.html?{query}&name=local"),
            ("remote", server.url(f"/hostile.html?{query}&name=remote")),
        ]
        print(f"{args.rounds} round(s) of the hostile set, largest message {args.huge} MB")
        print(f"{'scenario':10} {'UI RSS':>9} {'UI peak':>9} {'web peak':>9}  last call")
        for name, address in scenarios:
            result, rss, peak, web_peak = scenario(args.probe, x, server, appdata, name, address)
            after = result.get("after", {})
            answered = "ok" if after.get("ok") else after.get("error", after)
            print(f"{name:10} {rss:9.1f} {peak:9.1f} {web_peak:9.1f}  {answered}")
    finally:
        server.stop()
        x.stop()
        folder.cleanup()


if __name__ == "__main__":
    main()
