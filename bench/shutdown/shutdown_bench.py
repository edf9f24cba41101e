#!/usr/bin/env python3
"""Times the staged launcher as whole processes on a private Xvfb, with the real demo server:

  close   window close request -> server process gone (pidfd readable), per run
  start   exec -> each launcher-log line appearing, against the demo server's own
          exec -> "listening" line when started by hand with the same environment

Usage: shutdown_bench.py LAUNCHER [--runs N]. Port 8788 must be free. Prints medians."""

import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from window_support import Xvfb  # noqa: E402

PORT = 8788


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def wait_log_lines(path, count, started, timeout=60):
    """Monotonic arrival time (s after `started`) of each of the first `count` log lines."""
    arrivals = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as log:
                lines = log.read().splitlines()
        except FileNotFoundError:
            lines = []
        now = time.monotonic() - started
        while len(arrivals) < min(len(lines), count):
            arrivals.append((now, lines[len(arrivals)].split("] ", 1)[1]))
        if len(arrivals) >= count:
            return arrivals
        time.sleep(0.001)
    raise RuntimeError(f"only {arrivals} within {timeout} s")


def port_in_use(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def launcher_run(x, launcher):
    """One start and close; None when another program held port 8788 meanwhile."""
    deadline = time.monotonic() + 120
    while port_in_use(PORT):
        if time.monotonic() > deadline:
            raise RuntimeError("port 8788 stays taken")
        time.sleep(0.5)
    appdata = tempfile.mkdtemp(prefix="quillora-bench-")
    log = os.path.join(appdata, "Quillora Local", "servidor-local.log")
    started = time.monotonic()
    process = subprocess.Popen([launcher], env=x.env(APPDATA=appdata),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        arrivals = wait_log_lines(log, 6, started)
        window = x.find_window("Quillora Local")
        servers = [pid for pid in children_of(process.pid) if "local-server" in cmdline(pid)]
        if len(servers) != 1:
            # Our server already gone (a zombie shows no command line): it lost port 8788
            # to another program, so this run measures nothing of ours.
            x.request_close(window)
            process.wait(timeout=10)
            return None
        pidfd = os.pidfd_open(servers[0])
        try:
            closing = time.monotonic()
            x.request_close(window)
            # Readable once the server has died, whether or not anyone reaped it yet.
            select.select([pidfd], [], [], 10)
            gone = time.monotonic() - closing
        finally:
            os.close(pidfd)
        process.wait(timeout=10)
        with open(os.path.join(appdata, "Quillora Local", "servidor-node.log")) as server_log:
            if "escuchando" not in server_log.read():
                return None  # someone else's listener answered the probe
        return arrivals, gone
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
        subprocess.run(["rm", "-rf", appdata])


def demo_run(node, script):
    appdata = tempfile.mkdtemp(prefix="quillora-bench-")
    # A port of its own: how long the server takes to listen does not depend on which.
    env = dict(os.environ, QUILLORA_PORT=str(free_port()), NODE_ENV="production",
               QUILLORA_DATA_DIR=os.path.join(appdata, "data"))
    started = time.monotonic()
    process = subprocess.Popen([node, script], env=env, stdout=subprocess.PIPE, text=True,
                               cwd=os.path.dirname(os.path.dirname(script)))
    try:
        line = process.stdout.readline()
        listening = time.monotonic() - started
        if "escuchando" not in line:
            raise RuntimeError("demo server said " + repr(line))
        return listening
    finally:
        process.kill()
        process.wait()
        subprocess.run(["rm", "-rf", appdata])


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("launcher")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    stage = os.path.dirname(os.path.abspath(args.launcher))
    node = os.path.join(stage, "resources", "node", "node")
    script = os.path.join(stage, "resources", "app", "local-server", "index.js")

    x = Xvfb(1920, 1080)
    try:
        closes, lines = [], {}
        while len(closes) < args.runs:
            run = launcher_run(x, args.launcher)
            if run is None:
                continue
            arrivals, gone = run
            closes.append(gone)
            for at, message in arrivals:
                lines.setdefault(message.split(":")[0], []).append(at)
        demo = [demo_run(node, script) for _ in range(args.runs)]
    finally:
        x.stop()

    print(f"runs: {args.runs}")
    print(f"window close -> server gone      median {ms(statistics.median(closes))}"
          f"   min {ms(min(closes))}   max {ms(max(closes))}")
    for message, times in lines.items():
        print(f"exec -> {message[:24]:<24}  median {ms(statistics.median(times))}")
    ready = statistics.median(lines["Servidor disponible."])
    started = statistics.median(lines["Servidor local iniciado."])
    listening = statistics.median(demo)
    print(f"demo server alone: exec -> listening   median {ms(listening)}")
    print(f"launcher: server start -> 'disponible'  median {ms(ready - started)}"
          f"   (probe overhead over the bare server ~ {ms(ready - started - listening)})")


if __name__ == "__main__":
    main()
